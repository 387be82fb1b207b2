#pragma once

// The convolution layer: its parameters, and the implementation that runs it (convolution_list.cpp).

#include <memory>
#include <string>
#include <vector>

#include "../kernels/bf16_pairs.h"
#include "../kernels/conv_kernel.h"
#include "../kernels/panel_weights.h"
#include "../op.h"
#include "activation.h"
#include "convolution_implementations.h"
#include "window.h"

namespace nvinfer_cpu {

struct DnnlPrimitive;

// Input (C, H, W), optionally a residual of the output's shape; output (K, H', W').
// Kernel K x C/groups x kh x kw. activation(conv + bias) + residual.
class ConvolutionOp : public Op {
 public:
  int32_t outputMaps = 0;
  int32_t groups = 1;
  Window window{};
  Blob kernel;
  Blob bias;
  Activation activation;
  bool residual = false;
  bool bf16 = false;  // the plan's, not saved with the layer

  ConvolutionOp();
  ~ConvolutionOp() override;
  OpKind kind() const override { return OpKind::kConvolution; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ConvolutionOp>(*this); }
  char const* kindName() const override { return "convolution"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override;
  char const* implementation() const override { return chosen_ ? chosen_->name : nullptr; }

  // The fields load reads, for kinds built on this one.
  void loadFields(PlanReader& r);

  // What the implementation that runs the layer readied at load.
  struct Prepared {
    std::shared_ptr<DnnlPrimitive> primitive;
    // Our own kernels' weights arranged for their product (then the only copy), rows in this order.
    std::shared_ptr<PanelWeights const> arranged;
    RowOrder order = RowOrder::kChannelTap;
    std::shared_ptr<PanelWeights const> transformed;  // the Winograd kernels' weights as they multiply them
    std::shared_ptr<Bf16PairWeights const> pairs;     // our bfloat16 kernels' weights
  };
  // With the placement of prepare.
  ConvDesc desc() const;

 private:
  // oneDNN runs it with its activation fused.
  bool hasFastKernel() const;
  ConvImplementation<ConvolutionOp> const* chosen_ = nullptr;
  Prepared prepared_;
};

}  // namespace nvinfer_cpu
