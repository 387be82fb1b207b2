/*
 * Combines two tensors of one rank element by element, repeating an input along dimensions where
 * its extent is 1. inferShapes checks the operands and gives the output shape, layoutUse decides
 * where channels-last tensors are accepted, and createKernel picks a single-threaded reference or
 * a kernel that hands rows to a team. The fast kernel spells out four operators so that each gets
 * its own loop, and takes the others from apply, which the reference uses throughout. Kernels hold
 * copies of the operation and shapes, not a reference to the op.
 */
#include "elementwise.h"

#include <algorithm>
#include <cmath>

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

using nvinfer1::ElementWiseOperation;

float apply(ElementWiseOperation op, float a, float b) {
  switch (op) {
    case ElementWiseOperation::kSUM:
      return a + b;
    case ElementWiseOperation::kPROD:
      return a * b;
    case ElementWiseOperation::kMAX:
      return std::max(a, b);
    case ElementWiseOperation::kMIN:
      return std::min(a, b);
    case ElementWiseOperation::kSUB:
      return a - b;
    case ElementWiseOperation::kDIV:
      return a / b;
    case ElementWiseOperation::kPOW:
      return std::pow(a, b);
    case ElementWiseOperation::kFLOOR_DIV:
      // Rounds towards minus infinity, not towards zero: -7 / 2 gives -4.
      return std::floor(a / b);
    default:
      return 0.0f;
  }
}

// Offset in an input of the output element whose leading indices (all but the last) are `row`.
int64_t rowOffset(Dims const& input, Dims const& out, int64_t row) {
  // Strides follow the input's own extents, so a broadcast dimension adds no offset and leaves the
  // stride unchanged. For input (3, 1, 5), output (3, 4, 5) and row 6, the middle index 2 is
  // dropped and the first index 1 adds 5, so the row starts at 5.
  int64_t offset = 0, stride = input.d[input.nbDims - 1];
  for (int32_t i = out.nbDims - 2; i >= 0; --i) {
    int64_t index = row % out.d[i];
    row /= out.d[i];
    if (input.d[i] != 1) offset += index * stride;
    stride *= input.d[i];
  }
  return offset;
}

// Takes no pixel strides: it indexes each sample as a plain tensor without gaps.
class ReferenceElementWise : public Kernel {
 public:
  ReferenceElementWise(ElementWiseOperation op, Shapes in, Dims out) : op_(op), in_(std::move(in)), out_(out) {}

  void run(RunArgs const& args) override {
    int64_t const total = volume(out_);
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t at = 0; at < total; ++at) {
        // Decompose the output index; each input reads index 0 along its broadcast dimensions.
        int64_t rest = at, offsetA = 0, offsetB = 0, strideA = 1, strideB = 1;
        for (int32_t i = out_.nbDims - 1; i >= 0; --i) {
          int64_t index = rest % out_.d[i];
          rest /= out_.d[i];
          if (in_[0].d[i] != 1) offsetA += index * strideA;
          if (in_[1].d[i] != 1) offsetB += index * strideB;
          strideA *= in_[0].d[i];
          strideB *= in_[1].d[i];
        }
        args.out[0].sample(n)[at] = apply(op_, args.in[0].sample(n)[offsetA], args.in[1].sample(n)[offsetB]);
      }
  }

 private:
  ElementWiseOperation op_;
  Shapes in_;
  Dims out_;
};

// sa and sb act only as flags: nonzero steps through the row one value at a time, zero repeats the
// first value. Testing them outside the loops leaves each loop a single access pattern, and two
// repeated operands need f only once.
template <typename F>
void rowLoop(float const* a, int64_t sa, float const* b, int64_t sb, float* out, int64_t n, F f) {
  if (sa && sb) {
    for (int64_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  } else if (sa) {
    float const bv = *b;
    for (int64_t i = 0; i < n; ++i) out[i] = f(a[i], bv);
  } else if (sb) {
    float const av = *a;
    for (int64_t i = 0; i < n; ++i) out[i] = f(av, b[i]);
  } else {
    float const v = f(*a, *b);
    std::fill(out, out + n, v);
  }
}

// Rows of the last dimension, each with the two inputs either stepping or broadcast. Channels-last
// operands of one shape are rows of channels, one per pixel, each operand with its own pixel stride.
class FastElementWise : public Kernel {
 public:
  FastElementWise(ElementWiseOperation op, Shapes in, Dims out, std::vector<int64_t> pixels)
      : op_(op), in_(std::move(in)), out_(out), pixels_(std::move(pixels)) {
    same_ = sameDims(in_[0], out_) && sameDims(in_[1], out_);
    channelsLast_ = pixels_[2] > 0;
    bool const dense =
        !channelsLast_ || (pixels_[0] == out_.d[0] && pixels_[1] == out_.d[0] && pixels_[2] == out_.d[0]);
    // Without broadcasting or gaps between pixels, a sample is one long row. For (3, 4, 5), that
    // is 1 row of 60; channels-last with a pixel stride of 8 gives 20 rows of 3, so the gaps are
    // skipped; a plain broadcast gives 12 rows of 5.
    length_ = same_ && dense ? volume(out_) : channelsLast_ ? out_.d[0] : out_.d[out_.nbDims - 1];
    rows_ = volume(out_) / length_;
  }

  void run(RunArgs const& args) override {
    int32_t const last = out_.nbDims - 1;
    // An extent of 1 means repetition only when the shapes differ. Two inputs of (3, 4, 1) form
    // one row of 12, where a step of 0 would repeat the first value throughout.
    int64_t const sa = !same_ && in_[0].d[last] == 1 ? 0 : 1;
    int64_t const sb = !same_ && in_[1].d[last] == 1 ? 0 : 1;
    parallelEach(args.batch, rows_, loopTeam(rows_ * length_ * args.batch), [&](int32_t n, int64_t r) {
      float const* a = args.in[0].sample(n) + (channelsLast_ ? r * pixels_[0] : rowOffset(in_[0], out_, r));
      float const* b = args.in[1].sample(n) + (channelsLast_ ? r * pixels_[1] : rowOffset(in_[1], out_, r));
      float* out = args.out[0].sample(n) + (channelsLast_ ? r * pixels_[2] : r * length_);
      switch (op_) {
        case ElementWiseOperation::kSUM:
          rowLoop(a, sa, b, sb, out, length_, [](float x, float y) { return x + y; });
          break;
        case ElementWiseOperation::kPROD:
          rowLoop(a, sa, b, sb, out, length_, [](float x, float y) { return x * y; });
          break;
        case ElementWiseOperation::kSUB:
          rowLoop(a, sa, b, sb, out, length_, [](float x, float y) { return x - y; });
          break;
        case ElementWiseOperation::kDIV:
          rowLoop(a, sa, b, sb, out, length_, [](float x, float y) { return x / y; });
          break;
        // Maximum, minimum, power and floor division go through apply's switch for each element
        // computed.
        default: {
          ElementWiseOperation const op = op_;
          rowLoop(a, sa, b, sb, out, length_, [op](float x, float y) { return apply(op, x, y); });
        }
      }
    });
  }

 private:
  ElementWiseOperation op_;
  Shapes in_;
  Dims out_;
  std::vector<int64_t> pixels_;  // inputs, then output
  bool same_ = false, channelsLast_ = false;
  int64_t length_ = 1, rows_ = 1;
};

}  // namespace

std::string ElementWiseOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 2) return cat("takes 2 inputs, not ", in.size());
  // Relies on the order of the enum, in which kFLOOR_DIV is the last arithmetic operation.
  if (operation > ElementWiseOperation::kFLOOR_DIV)
    return "logical and comparison operations are not supported by the CPU engine, which computes floats";
  if (in[0].nbDims != in[1].nbDims) return cat("the inputs ", str(in[0]), " and ", str(in[1]), " differ in rank");
  Dims result = in[0];
  for (int32_t i = 0; i < in[0].nbDims; ++i) {
    if (in[0].d[i] != in[1].d[i] && in[0].d[i] != 1 && in[1].d[i] != 1)
      return cat("the inputs ", str(in[0]), " and ", str(in[1]), " do not broadcast along dimension ", i);
    // Extents that differ include a 1 here, so the larger is the output's: (3, 1, 5) with (1, 4,
    // 5) gives (3, 4, 5).
    result.d[i] = std::max(in[0].d[i], in[1].d[i]);
  }
  out = {result};
  return {};
}

void ElementWiseOp::save(PlanWriter& w) const { w.u32(static_cast<uint32_t>(operation)); }

std::unique_ptr<Op> ElementWiseOp::load(PlanReader& r) {
  auto op = std::make_unique<ElementWiseOp>();
  op->operation = r.enumeration("element-wise operation", ElementWiseOperation::kLESS);
  return op;
}

// The fast kernel's channels-last path steps by pixel and applies no broadcast offsets, so any
// broadcasting, or a rank other than 3, requires plain tensors.
LayoutUse ElementWiseOp::layoutUse(Shapes const& in, Shapes const& out) const {
  bool const oneShape = out[0].nbDims == 3 && sameDims(in[0], out[0]) && sameDims(in[1], out[0]);
  return oneShape ? LayoutUse::kUniform : LayoutUse::kPlainOnly;
}

std::unique_ptr<Kernel> ElementWiseOp::createKernel(KernelSetup const&) const {
  if (reference_) return std::make_unique<ReferenceElementWise>(operation, in_, out_[0]);
  return std::make_unique<FastElementWise>(operation, in_, out_[0],
                                           std::vector<int64_t>{inPixels_[0], inPixels_[1], outPixels_[0]});
}

}  // namespace nvinfer_cpu
