#pragma once

// The deconvolution layer: its parameters, and the implementation that runs it (the list in
// deconvolution.cpp).

#include <memory>
#include <string>
#include <vector>

#include "../op.h"
#include "convolution_implementations.h"
#include "window.h"

namespace nvinfer_cpu {

struct DnnlPrimitive;
struct TileProduct;

// Input (C, H, W), output (K, H', W'); kernel C x K/groups x kh x kw.
class DeconvolutionOp : public Op {
 public:
  int32_t outputMaps = 0;
  int32_t groups = 1;
  Window window{};
  Blob kernel;
  Blob bias;

  DeconvolutionOp();
  ~DeconvolutionOp() override;
  OpKind kind() const override { return OpKind::kDeconvolution; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<DeconvolutionOp>(*this); }
  char const* kindName() const override { return "deconvolution"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override;
  char const* implementation() const override { return chosen_ ? chosen_->name : nullptr; }

  // The weights (maps x C) and biases of the 1x1 convolution that gives, per input pixel, the
  // maps of every tile position.
  void tileMaps(int32_t C, std::vector<float>& weights, std::vector<float>& biases) const;
  int64_t tileMapCount() const { return int64_t{outputMaps} * window.kernel[0] * window.kernel[1]; }
  std::shared_ptr<DnnlPrimitive> tileConvolution(Dims const& in) const;

  struct Prepared {
    std::shared_ptr<DnnlPrimitive> primitive;  // tiled: the 1x1 convolution of tileConvolution
    std::shared_ptr<TileProduct const> product;
  };
  ConvDesc desc() const;

 private:
  // The layer's kernel back from the tile maps' weights.
  std::vector<float> kernelFromTileMaps(std::vector<float> const& weights, int32_t C) const;
  ConvImplementation<DeconvolutionOp> const* chosen_ = nullptr;
  Prepared prepared_;
};

}  // namespace nvinfer_cpu
