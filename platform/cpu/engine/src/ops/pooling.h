/*
 * Declares the pooling layer: the settings a plan stores, and beside them the implementation that
 * prepare picks for the current shapes.
 */
#pragma once

// The pooling layer.

#include <NvInfer.h>

#include <memory>
#include <string>

#include "../op.h"
#include "implementation_list.h"
#include "window.h"

namespace nvinfer_cpu {

struct DnnlPrimitive;
struct PoolingDesc;

// Copyable as a whole: a clone takes over the chosen implementation as well and shares the readied
// primitive through its shared pointer.
class PoolingOp : public Op {
 public:
  nvinfer1::PoolingType type = nvinfer1::PoolingType::kMAX;
  Window window{};
  // Has an effect only for kMAX_AVERAGE_BLEND, where it must lie in [0, 1].
  float blendFactor = 0.0f;
  // Averages divide by the input cells under the window when true, by the full window area when
  // false.
  bool excludePadding = true;

  PoolingOp();
  ~PoolingOp() override;
  OpKind kind() const override { return OpKind::kPooling; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<PoolingOp>(*this); }
  char const* kindName() const override { return "pooling"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override;
  char const* implementation() const override;

  struct Prepared {
    std::shared_ptr<DnnlPrimitive> primitive;  // oneDNN's, readied at load
  };

 private:
  PoolingDesc desc() const;

  // Points into a static list, so it is not owned and may be copied freely; null until prepare.
  Implementation<PoolingOp, PoolingDesc, Prepared> const* chosen_ = nullptr;
  Prepared prepared_;
};

}  // namespace nvinfer_cpu
