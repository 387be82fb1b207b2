/*
 * Holds what all layer kinds share: the scratch buffers of a context, the record of operand shapes
 * and layouts, and the step from a kind read from a plan to the loader of its class. Scratch is
 * sized first and allocated once, so reservations have to come before allocate. Layouts arrive
 * through place and shapes through prepare, which fills in whatever place left out.
 */
#include "op.h"

#include <algorithm>
#include <cstdlib>

#include "ops/convolution_int8.h"
#include "ops/ops.h"
#include "text.h"

namespace nvinfer_cpu {

// Keeps the largest request rather than the sum, since kernels running one at a time can reuse the
// same buffer: 100 bytes, then 40, leaves 100.
void ScratchPool::reserve(Slot slot, size_t bytes) { sizes_[slot] = std::max(sizes_[slot], bytes); }

void ScratchPool::Free::operator()(void* p) const { std::free(p); }

std::string ScratchPool::allocate() {
  for (int slot = 0; slot < kSlots; ++slot) {
    // A slot nobody reserved stays null, and get returns null for it.
    if (sizes_[slot] == 0) continue;
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128.
    size_t const bytes = (sizes_[slot] + 63) / 64 * 64;
    buffers_[slot].reset(std::aligned_alloc(64, bytes));
    if (!buffers_[slot]) return cat("cannot allocate ", bytes, " bytes of kernel scratch memory");
  }
  return {};
}

// Sums the sizes as reserved, before allocate rounds them up.
size_t ScratchPool::bytes() const {
  size_t total = 0;
  for (size_t size : sizes_) total += size;
  return total;
}

LayoutUse Op::layoutUse(Shapes const&, Shapes const&) const { return LayoutUse::kPlainOnly; }

void Op::place(std::vector<int64_t> inPixels, std::vector<int64_t> outPixels) {
  inPixels_ = std::move(inPixels);
  outPixels_ = std::move(outPixels);
}

bool Op::channelsLast() const {
  auto any = [](std::vector<int64_t> const& v) {
    return std::any_of(v.begin(), v.end(), [](int64_t p) { return p > 0; });
  };
  return any(inPixels_) || any(outPixels_);
}

void Op::prepare(Shapes const& in, Shapes const& out, bool reference) {
  in_ = in;
  out_ = out;
  // Strides set by place survive the resize; an op that was never placed gets zeros, so all its
  // operands count as plain.
  inPixels_.resize(in.size(), 0);
  outPixels_.resize(out.size(), 0);
  reference_ = reference;
}

std::unique_ptr<Op> loadOp(OpKind kind, PlanReader& r) {
  switch (kind) {
    case OpKind::kConvolution:
      return ConvolutionOp::load(r);
    case OpKind::kDeconvolution:
      return DeconvolutionOp::load(r);
    case OpKind::kPooling:
      return PoolingOp::load(r);
    case OpKind::kFullyConnected:
      return FullyConnectedOp::load(r);
    case OpKind::kScale:
      return ScaleOp::load(r);
    case OpKind::kActivation:
      return ActivationOp::load(r);
    case OpKind::kElementWise:
      return ElementWiseOp::load(r);
    case OpKind::kConcatenation:
      return ConcatenationOp::load(r);
    case OpKind::kSlice:
      return SliceOp::load(r);
    case OpKind::kShuffle:
      return ShuffleOp::load(r);
    case OpKind::kResize:
      return ResizeOp::load(r);
    case OpKind::kSoftMax:
      return SoftMaxOp::load(r);
    case OpKind::kPlugin:
      return PluginOp::load(r);
    // Still has a case of its own so that an older plan fails with a reason the user can act on.
    case OpKind::kSymmetricInt8:
      r.fail("an integer convolution of signed sources, which this engine no longer runs; build the INT8 plan again");
      return nullptr;
    case OpKind::kConvolutionInt8:
      return ConvolutionInt8Op::load(r);
  }
  return nullptr;
}

}  // namespace nvinfer_cpu
