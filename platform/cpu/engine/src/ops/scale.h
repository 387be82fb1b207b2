#pragma once

// The scale layer.

#include <NvInfer.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../op.h"

namespace nvinfer_cpu {

// (x * scale + shift) ^ power; an empty list means 1, 0 and 1.
class ScaleOp : public Op {
 public:
  nvinfer1::ScaleMode mode = nvinfer1::ScaleMode::kUNIFORM;
  int32_t channelAxis = 0;
  Blob shift;
  Blob scale;
  Blob power;

  OpKind kind() const override { return OpKind::kScale; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ScaleOp>(*this); }
  char const* kindName() const override { return "scale"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // Number of coefficients each non-empty list must hold for this input.
  int64_t coefficients(Dims const& in) const;
};

}  // namespace nvinfer_cpu
