#pragma once

// The 8-bit integer form of a convolution, which INT8 calibration gives every convolution whose
// source tensor has a scale. Source and result stay FP32 tensors like everywhere else in the
// graph: the source is quantised on the way in to unsigned levels (round(x / inputScale +
// zeroPoint), saturated to u8, so that a range mostly above zero, as after SiLU, gets nearly all
// 256 levels), the weights once per loaded engine, per output map, and the integer sums of
// weights and (level - zeroPoint) come out dequantised, plus the FP32 bias, then the fused
// activation and residual sum. Padding is real zero, the level zeroPoint.

#include <cstdint>
#include <memory>
#include <vector>

#include "convolution.h"

namespace nvinfer_cpu {

struct DnnlPrimitive;
struct Int8PanelWeights;

// Built on a convolution's fields rather than derived from it: passes that rewrite convolutions
// do not apply to this kind.
class ConvolutionInt8Op : public Op {
 public:
  ConvolutionOp conv;
  float inputScale = 0.0f;
  int32_t zeroPoint = 0;
  // Per output map, the |w| at which its weights saturate, chosen at build time: the one of least
  // squared error, since a rare large weight would otherwise coarsen the steps of all the others.
  std::vector<float> weightClips;

  ConvolutionInt8Op();
  // weightClips from op's kernel.
  ConvolutionInt8Op(ConvolutionOp const& op, float scale, int32_t zero);
  ~ConvolutionInt8Op() override;
  OpKind kind() const override { return OpKind::kConvolutionInt8; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ConvolutionInt8Op>(*this); }
  char const* kindName() const override { return "int8 convolution"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  // Like a float convolution: its primitive quantises a source of either layout on the way in.
  LayoutUse layoutUse(Shapes const&, Shapes const&) const override { return LayoutUse::kEach; }
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override;
  char const* implementation() const override { return chosen_ ? chosen_->name : nullptr; }

  // Adds to the bias, per output map, the mean error of the integer sums over the calibration
  // data: the FP32 weights on the source channels' means less the quantised weights on the means
  // of their levels' values (padding, zero in both, left out). Weights quantise as on this
  // processor. False, leaving the layer as it was, when there is not one mean per source channel.
  bool correctBias(std::vector<float> const& means, std::vector<float> const& levelMeans);

  // Set by prepare: weights as integers, K x C/groups x kh x kw, and per output map the real
  // value of one integer step.
  std::vector<int8_t> const& quantizedKernel() const { return quantized_; }
  std::vector<float> const& weightScales() const { return weightScales_; }

  struct Prepared {
    std::shared_ptr<DnnlPrimitive> primitive;
    std::shared_ptr<Int8PanelWeights const> arranged;  // for our own kernels
  };
  ConvDesc desc() const;
  // oneDNN's integer convolution of the prepared shapes, its weights packed; null when it has none.
  std::shared_ptr<DnnlPrimitive> primitive() const;

 private:
  void quantizeWeights();
  std::vector<int8_t> quantized_;
  std::vector<float> weightScales_;
  ConvImplementation<ConvolutionInt8Op> const* chosen_ = nullptr;
  Prepared prepared_;
};

// The integer convolution's implementations, fastest first.
ConvImplementations<ConvolutionInt8Op> const& int8ConvolutionImplementations();

}  // namespace nvinfer_cpu
