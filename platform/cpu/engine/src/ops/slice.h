#pragma once

// The slice layer.

#include <cstdint>
#include <memory>
#include <string>

#include "../op.h"

namespace nvinfer_cpu {

// Every element read lies inside the input.
class SliceOp : public Op {
 public:
  Dims start{};
  Dims size{};
  Dims stride{};

  OpKind kind() const override { return OpKind::kSlice; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<SliceOp>(*this); }
  char const* kindName() const override { return "slice"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // True when the output is one contiguous run of the input, which then starts at offset.
  bool contiguousPart(Dims const& in, int64_t& offset) const;
  // True when the output is consecutive whole channels of a (C, H, W) input.
  bool isChannelRange(Dims const& in) const;
};

}  // namespace nvinfer_cpu
