#pragma once

// The shuffle layer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../op.h"

namespace nvinfer_cpu {

// First transpose, reshape to fixed dimensions, second transpose.
class ShuffleOp : public Op {
 public:
  std::vector<int32_t> first;  // one entry per input dimension
  Dims reshape{};
  std::vector<int32_t> second;  // one entry per reshaped dimension

  OpKind kind() const override { return OpKind::kShuffle; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ShuffleOp>(*this); }
  char const* kindName() const override { return "shuffle"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // The output holds the input's elements in their order.
  bool isReshapeOnly(Dims const& in) const;
};

}  // namespace nvinfer_cpu
