/*
 * Declares the softmax operation, whose one setting is the axis to normalise along; the output
 * keeps the input's shape.
 */
#pragma once

// The softmax layer.

#include <cstdint>
#include <memory>
#include <string>

#include "../op.h"

namespace nvinfer_cpu {

class SoftMaxOp : public Op {
 public:
  // Counted from 0 over the input's dimensions; inferShapes rejects negative values rather than
  // counting from the end.
  int32_t axis = 0;

  OpKind kind() const override { return OpKind::kSoftMax; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<SoftMaxOp>(*this); }
  char const* kindName() const override { return "softmax"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  char const* implementation() const override;
};

}  // namespace nvinfer_cpu
