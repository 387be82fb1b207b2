/*
 * Declares the layer that combines two tensors element by element; its one parameter of its own is
 * the operation, which is all that save writes and load reads back.
 */
#pragma once

// The element-wise layer.

#include <NvInfer.h>

#include <memory>
#include <string>

#include "../op.h"

namespace nvinfer_cpu {

// Two inputs of one rank; an extent of 1 broadcasts.
class ElementWiseOp : public Op {
 public:
  nvinfer1::ElementWiseOperation operation = nvinfer1::ElementWiseOperation::kSUM;

  OpKind kind() const override { return OpKind::kElementWise; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ElementWiseOp>(*this); }
  char const* kindName() const override { return "element-wise"; }
  // Returns an empty string on success and sets out; otherwise returns the reason and leaves out
  // alone.
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

}  // namespace nvinfer_cpu
