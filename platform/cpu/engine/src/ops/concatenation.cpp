/*
 * Joins tensors along one axis by copying runs of floats. inferShapes checks that the inputs agree
 * outside the axis and sums their extents along it, and createKernel then turns the shapes into
 * copy offsets. Channels-last tensors are joined pixel by pixel, plain ones block by block, either
 * in a serial reference loop or in pieces shared among threads. The kernels skip inputs marked as
 * in place, yet count their extent in the offsets of those that follow.
 */
#include "concatenation.h"

#include <algorithm>
#include <cstring>

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

// The output is, for each index of the dimensions before the axis, the inputs' blocks in order.
struct Blocks {
  // The number of index combinations before the axis, 1 when the axis is 0.
  int64_t outer;
  std::vector<int64_t> block;  // per input: its extent along the axis times the inner volume
  int64_t outBlock;
};

// Inputs of (2, 3, 4) and (2, 5, 4) along axis 1 give outer 2, an inner volume of 4, blocks of 12
// and 20 and an outBlock of 32, the sum of the blocks.
Blocks blocksOf(Shapes const& in, Dims const& out, int32_t axis) {
  Blocks b{volume(out, 0, axis), {}, 0};
  int64_t const inner = volume(out, axis + 1, out.nbDims);
  for (Dims const& d : in) b.block.push_back(d.d[axis] * inner);
  b.outBlock = out.d[axis] * inner;
  return b;
}

class ReferenceConcatenation : public Kernel {
 public:
  ReferenceConcatenation(Blocks blocks, std::vector<bool> inPlace)
      : b_(std::move(blocks)), inPlace_(std::move(inPlace)) {}

  void run(RunArgs const& args) override {
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t o = 0; o < b_.outer; ++o) {
        int64_t at = o * b_.outBlock;
        for (size_t i = 0; i < b_.block.size(); ++i) {
          if (!inPlace_[i]) {
            float const* src = args.in[i].sample(n) + o * b_.block[i];
            for (int64_t k = 0; k < b_.block[i]; ++k) args.out[0].sample(n)[at + k] = src[k];
          }
          // Advances for an input in place too, or the later inputs would land on top of its
          // range.
          at += b_.block[i];
        }
      }
  }

 private:
  Blocks b_;
  std::vector<bool> inPlace_;
};

// The inputs' blocks in pieces, so that the threads share a large block too (the head's 80 rows
// of class logits, 2 MB, took one thread 0.5 ms).
class FastConcatenation : public Kernel {
 public:
  // The pieces describe one index of the outer dimensions; run shifts them for the others. A first
  // input with a block of 40000 floats becomes pieces of 16384, 16384 and 7232, and the second
  // input's pieces start at 40000 in the output.
  FastConcatenation(Blocks blocks, std::vector<bool> const& inPlace) : b_(std::move(blocks)) {
    int64_t at = 0;
    for (size_t i = 0; i < b_.block.size(); ++i) {
      // The in-place test stands in the loop's condition, so such an input yields no piece.
      for (int64_t from = 0; !inPlace[i] && from < b_.block[i]; from += kPieceFloats)
        pieces_.push_back(Piece{static_cast<int32_t>(i), from, at + from, std::min(kPieceFloats, b_.block[i] - from)});
      at += b_.block[i];
    }
  }

  void run(RunArgs const& args) override {
    int64_t const pieces = static_cast<int64_t>(pieces_.size());
    // Pieces of all outer indices are numbered in one range: with 3 pieces, task 7 is piece 1 of
    // outer index 2. The pieces write disjoint ranges of the output, so their order does not
    // matter.
    parallelEach(args.batch, b_.outer * pieces, loopTeam(b_.outer * b_.outBlock * args.batch),
                 [&](int32_t n, int64_t at) {
                   int64_t const o = at / pieces;
                   Piece const& p = pieces_[at % pieces];
                   std::memcpy(args.out[0].sample(n) + o * b_.outBlock + p.to,
                               args.in[p.input].sample(n) + o * b_.block[p.input] + p.from, p.floats * sizeof(float));
                 });
  }

 private:
  static constexpr int64_t kPieceFloats = 16 * 1024;
  struct Piece {
    int32_t input;
    int64_t from, to, floats;  // within the input's block and the output's
  };
  Blocks b_;
  std::vector<Piece> pieces_;
};

// Along the channels of channels-last tensors: per pixel, each input's channels into their range
// of the output's.
class ChannelsLastConcatenation : public Kernel {
 public:
  // inPixels and outPixels are the floats from one pixel to the next. They step through the
  // tensors, while the channel counts set how much is copied, so a stride may be larger than the
  // channels it holds.
  ChannelsLastConcatenation(Shapes const& in, Dims const& out, std::vector<int64_t> inPixels, int64_t outPixels,
                            std::vector<bool> inPlace)
      : pixels_(int64_t{out.d[1]} * out.d[2]), inPixels_(std::move(inPixels)), outPixels_(outPixels) {
    int64_t at = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      // Inputs of 64, 32 and 32 channels are copied to offsets 0, 64 and 96 of the output's pixel.
      if (!inPlace[i]) copies_.push_back({static_cast<int32_t>(i), at, in[i].d[0]});
      at += in[i].d[0];
    }
  }

  void run(RunArgs const& args) override {
    parallelEach(args.batch, pixels_, loopTeam(pixels_ * outPixels_ * args.batch), [&](int32_t n, int64_t p) {
      float* out = args.out[0].sample(n) + p * outPixels_;
      for (Copy const& c : copies_) {
        float const* in = args.in[c.input].sample(n) + p * inPixels_[c.input];
        std::memcpy(out + c.offset, in, c.channels * sizeof(float));
      }
    });
  }

 private:
  struct Copy {
    int32_t input;
    int64_t offset, channels;
  };
  int64_t pixels_;
  std::vector<int64_t> inPixels_;
  int64_t outPixels_;
  std::vector<Copy> copies_;
};

}  // namespace

std::string ConcatenationOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.empty()) return "has no inputs";
  Dims result = in[0];
  if (axis < 0 || axis >= result.nbDims) return cat("the axis ", axis, " is not a dimension of the input ", str(in[0]));
  // Summed in 64 bits, so that many large extents cannot overflow before the limit is checked and
  // the total narrowed to 32 bits.
  int64_t total = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    bool matches = in[i].nbDims == result.nbDims;
    // The extents along the axis may differ. Inputs with another number of dimensions fail before
    // their extents are compared.
    for (int32_t k = 0; matches && k < result.nbDims; ++k) matches = k == axis || in[i].d[k] == result.d[k];
    if (!matches)
      return cat("input ", i, " ", str(in[i]), " does not match input 0 ", str(in[0]), " outside the axis ", axis);
    total += in[i].d[axis];
  }
  if (total > kMaxVolume) return "the output is too large";
  result.d[axis] = static_cast<int32_t>(total);
  if (std::string problem = shapeProblem(result); !problem.empty()) return cat("output ", problem);
  out = {result};
  return {};
}

void ConcatenationOp::save(PlanWriter& w) const { w.i32(axis); }

std::unique_ptr<Op> ConcatenationOp::load(PlanReader& r) {
  auto op = std::make_unique<ConcatenationOp>();
  op->axis = r.i32("concatenation axis");
  return op;
}

// Channels-last has a kernel only for joining the channels of a (C, H, W) tensor; other axes and
// ranks need the plain layout.
LayoutUse ConcatenationOp::layoutUse(Shapes const&, Shapes const& out) const {
  return axis == 0 && out[0].nbDims == 3 ? LayoutUse::kUniform : LayoutUse::kPlainOnly;
}

std::unique_ptr<Kernel> ConcatenationOp::createKernel(KernelSetup const& setup) const {
  std::vector<bool> inPlace = setup.inputInPlace;
  // The setup's list may be shorter than the inputs; those it leaves out are copied.
  inPlace.resize(in_.size(), false);
  if (!reference_ && channelsLast())
    return std::make_unique<ChannelsLastConcatenation>(in_, out_[0], inPixels_, outPixels_[0], std::move(inPlace));
  Blocks blocks = blocksOf(in_, out_[0], axis);
  if (reference_) return std::make_unique<ReferenceConcatenation>(std::move(blocks), std::move(inPlace));
  return std::make_unique<FastConcatenation>(std::move(blocks), inPlace);
}

}  // namespace nvinfer_cpu
