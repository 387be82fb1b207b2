#pragma once

// The resize layer.

#include <memory>
#include <string>
#include <vector>

#include "../op.h"

namespace nvinfer_cpu {

// Nearest neighbour: output index o reads input index floor(o / scale), clamped.
class ResizeOp : public Op {
 public:
  Dims outputDims{};
  std::vector<float> scales;  // one per dimension

  OpKind kind() const override { return OpKind::kResize; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ResizeOp>(*this); }
  char const* kindName() const override { return "resize"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

}  // namespace nvinfer_cpu
