#pragma once

// The fully connected layer, and the implementation that runs it (the list in fully_connected.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../op.h"
#include "implementation_list.h"

namespace nvinfer_cpu {

struct DnnlPrimitive;

// The layer's product as its kernels take it: `rows` vectors of `inner` values per sample, and
// the operands' placement.
struct FullyConnectedDesc {
  int64_t rows, inner;
  std::vector<int64_t> inPixels;
  int64_t outPixels;
};

// The last three input dimensions flatten into one vector per leading index; output (..., K, 1, 1).
class FullyConnectedOp : public Op {
 public:
  int32_t outputs = 0;
  Blob kernel;
  Blob bias;

  FullyConnectedOp();
  ~FullyConnectedOp() override;
  OpKind kind() const override { return OpKind::kFullyConnected; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<FullyConnectedOp>(*this); }
  char const* kindName() const override { return "fully connected"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override;
  char const* implementation() const override { return chosen_ ? chosen_->name : nullptr; }

  struct Prepared {
    // oneDNN's inner product, with the weights packed for it (then the only copy).
    std::shared_ptr<DnnlPrimitive> primitive;
  };
  FullyConnectedDesc desc() const;

 private:
  Implementation<FullyConnectedOp, FullyConnectedDesc, Prepared> const* chosen_ = nullptr;
  Prepared prepared_;
};

}  // namespace nvinfer_cpu
