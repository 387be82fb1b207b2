/*
 * Declares the concatenation layer, whose single parameter is the axis; shapes are checked first,
 * and the kernel is then built from the stored shapes and placement.
 */
#pragma once

// The concatenation layer.

#include <cstdint>
#include <memory>
#include <string>

#include "../op.h"

namespace nvinfer_cpu {

class ConcatenationOp : public Op {
 public:
  // Counts from the sample's first dimension, without the batch: 0 is the channels of (C, H, W).
  int32_t axis = 0;

  OpKind kind() const override { return OpKind::kConcatenation; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ConcatenationOp>(*this); }
  char const* kindName() const override { return "concatenation"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

}  // namespace nvinfer_cpu
