/*
 * Copies a strided box out of a tensor: along each dimension, output index i reads input index
 * start + i * stride. inferShapes checks that the whole box lies inside the input, and both
 * kernels depend on that because they read at computed offsets unchecked. Two further queries,
 * contiguousPart and isChannelRange, recognise slices that are simply a region of the input.
 * layoutUse builds on the second one, and createKernel refuses channels-last operands. The kernels
 * keep a reference to the op, which must outlive them.
 */
#include "slice.h"

#include <cstring>
#include <stdexcept>

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

// Element strides of a dense tensor.
std::vector<int64_t> stridesOf(Dims const& d) {
  std::vector<int64_t> strides(d.nbDims, 1);
  for (int32_t i = d.nbDims - 2; i >= 0; --i) strides[i] = strides[i + 1] * d.d[i + 1];
  return strides;
}

// Input offset of the first element of output row `row` (all indices but the last).
int64_t rowSource(SliceOp const& op, std::vector<int64_t> const& inStrides, int64_t row) {
  // For an input of (4, 6) with start (1, 0), size (2, 3) and stride (2, 2), row 1 has index 1 in
  // dimension 0 and so begins at (1 + 1 * 2) * 6 = 18. FastSlice then steps by 2 and reads 18, 20
  // and 22.
  int64_t offset = 0;
  int32_t const last = op.size.nbDims - 1;
  for (int32_t i = last - 1; i >= 0; --i) {
    int64_t index = row % op.size.d[i];
    row /= op.size.d[i];
    offset += (op.start.d[i] + index * op.stride.d[i]) * inStrides[i];
  }
  return offset + int64_t{op.start.d[last]} * inStrides[last];
}

class ReferenceSlice : public Kernel {
 public:
  ReferenceSlice(SliceOp const& op, Dims in) : op_(op), inStrides_(stridesOf(in)) {}

  void run(RunArgs const& args) override {
    int64_t const total = volume(op_.size);
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t at = 0; at < total; ++at) {
        int64_t rest = at, offset = 0;
        // Peels the output indices off the position from the last dimension, the fastest, to the
        // first, adding each one's share of the input offset.
        for (int32_t i = op_.size.nbDims - 1; i >= 0; --i) {
          int64_t index = rest % op_.size.d[i];
          rest /= op_.size.d[i];
          offset += (op_.start.d[i] + index * op_.stride.d[i]) * inStrides_[i];
        }
        args.out[0].sample(n)[at] = args.in[0].sample(n)[offset];
      }
  }

 private:
  SliceOp const& op_;
  std::vector<int64_t> inStrides_;
};

class FastSlice : public Kernel {
 public:
  FastSlice(SliceOp const& op, Dims in) : op_(op), inStrides_(stridesOf(in)) {}

  void run(RunArgs const& args) override {
    int32_t const last = op_.size.nbDims - 1;
    int64_t const length = op_.size.d[last], rows = volume(op_.size) / length;
    int64_t const step = op_.stride.d[last];
    parallelEach(args.batch, rows, loopTeam(rows * length * args.batch), [&](int32_t n, int64_t r) {
      float const* src = args.in[0].sample(n) + rowSource(op_, inStrides_, r);
      float* dst = args.out[0].sample(n) + r * length;
      // With step 1 the row is adjacent in the input and can be copied as a block; any other step,
      // including a negative one, needs the loop.
      if (step == 1) {
        std::memcpy(dst, src, length * sizeof(float));
      } else {
        for (int64_t i = 0; i < length; ++i) dst[i] = src[i * step];
      }
    });
  }

 private:
  SliceOp const& op_;
  std::vector<int64_t> inStrides_;
};

}  // namespace

std::string SliceOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  Dims const& d = in[0];
  if (start.nbDims != d.nbDims || size.nbDims != d.nbDims || stride.nbDims != d.nbDims)
    return cat("start ", str(start), ", size ", str(size), " and stride ", str(stride),
               " must each have the rank of the input ", str(d));
  for (int32_t i = 0; i < d.nbDims; ++i) {
    if (size.d[i] < 1) return cat("the size ", str(size), " is not positive along dimension ", i);
    // Indices move evenly from first to last, so checking the two ends covers everything between
    // them, for negative strides too: start 5, size 3 and stride -2 read 5, 3, 1. The 64-bit
    // product keeps large sizes and strides from overflowing before the range test.
    int64_t first = start.d[i], last = first + int64_t{size.d[i] - 1} * stride.d[i];
    if (first < 0 || first >= d.d[i] || last < 0 || last >= d.d[i])
      return cat("slice out of range: along dimension ", i, " it reads elements ", first, " to ", last,
                 " of an input of extent ", d.d[i], " (input ", str(d), ", start ", str(start), ", size ", str(size),
                 ", stride ", str(stride), ")");
  }
  out = {size};
  return {};
}

bool SliceOp::contiguousPart(Dims const& in, int64_t& offset) const {
  // Leading dimensions of one element, then one dimension taken with stride 1, then whole ones.
  std::vector<int64_t> strides = stridesOf(in);
  int32_t i = 0;
  offset = 0;
  // An input of (4, 6, 5) with start (1, 2, 0), size (1, 3, 5) and strides of 1 skips dimension 0
  // with offset 30, then adds 2 * 5 for dimension 1. The output is the 15 elements from offset 40.
  // The loop stops before the last dimension so that i is still a valid index afterwards.
  for (; i < in.nbDims - 1 && size.d[i] == 1; ++i) offset += start.d[i] * strides[i];
  // A stride has no effect on a dimension of one element, so it is ignored there. On a false
  // return, offset may already hold a partial sum and must not be used.
  if (stride.d[i] != 1 && size.d[i] != 1) return false;
  offset += start.d[i] * strides[i];
  for (++i; i < in.nbDims; ++i)
    if (start.d[i] != 0 || size.d[i] != in.d[i] || (stride.d[i] != 1 && size.d[i] != 1)) return false;
  return true;
}

bool SliceOp::isChannelRange(Dims const& in) const {
  // Dimension 0 may be any consecutive range; the loop then requires height and width to be taken
  // whole.
  if (in.nbDims != 3 || (stride.d[0] != 1 && size.d[0] != 1)) return false;
  for (int32_t i = 1; i < 3; ++i)
    if (start.d[i] != 0 || size.d[i] != in.d[i] || (stride.d[i] != 1 && size.d[i] != 1)) return false;
  return true;
}

// Only as a view: a channel range of a channels-last value is a strided view of it.
LayoutUse SliceOp::layoutUse(Shapes const& in, Shapes const&) const {
  return isChannelRange(in[0]) ? LayoutUse::kUniform : LayoutUse::kPlainOnly;
}

void SliceOp::save(PlanWriter& w) const {
  w.dims(start);
  w.dims(size);
  w.dims(stride);
}

std::unique_ptr<Op> SliceOp::load(PlanReader& r) {
  auto op = std::make_unique<SliceOp>();
  op->start = r.dims("slice start");
  op->size = r.dims("slice size");
  op->stride = r.dims("slice stride");
  return op;
}

std::unique_ptr<Kernel> SliceOp::createKernel(KernelSetup const&) const {
  // Both kernels derive their offsets from dense strides in dimension order, which do not describe
  // a channels-last buffer.
  if (channelsLast()) throw std::logic_error("a channels-last slice runs only as a view of its input");
  if (reference_) return std::make_unique<ReferenceSlice>(*this, in_[0]);
  return std::make_unique<FastSlice>(*this, in_[0]);
}

}  // namespace nvinfer_cpu
