/*
 * Resizes by nearest neighbour, with each output index mapped back to an input index in every
 * dimension separately. The reference kernel works the mapping out anew for each value; the two
 * fast kernels tabulate it per dimension in their constructors and then only look up and copy. All
 * three go through nearest, so they choose the same input values. createKernel picks among them by
 * the reference flag and the tensor layout.
 */
#include "resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

// Rounds o / scale down and clamps it to the last input index. With scale 2, output 5 reads input
// 2. The clamp is needed because output sizes are given apart from the scales: 7 outputs from 3
// inputs at scale 2 would have output 6 read input 3.
int32_t nearest(int64_t o, float scale, int32_t extent) {
  return std::min(static_cast<int32_t>(std::floor(static_cast<float>(o) / scale)), extent - 1);
}

// Elements between neighbours along each dimension of a plain tensor: (2, 3, 4) gives 12, 4, 1.
std::vector<int64_t> stridesOf(Dims const& d) {
  std::vector<int64_t> strides(d.nbDims, 1);
  for (int32_t i = d.nbDims - 2; i >= 0; --i) strides[i] = strides[i + 1] * d.d[i + 1];
  return strides;
}

class ReferenceResize : public Kernel {
 public:
  ReferenceResize(ResizeOp const& op, Dims in) : op_(op), in_(in), inStrides_(stridesOf(in)) {}

  void run(RunArgs const& args) override {
    Dims const& out = op_.outputDims;
    int64_t const total = volume(out);
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t at = 0; at < total; ++at) {
        // Peels the coordinates off the flat output index, last dimension first. In an output of
        // (2, 3, 4), index 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1: position (1, 1, 1).
        int64_t rest = at, offset = 0;
        for (int32_t i = out.nbDims - 1; i >= 0; --i) {
          offset += nearest(rest % out.d[i], op_.scales[i], in_.d[i]) * inStrides_[i];
          rest /= out.d[i];
        }
        args.out[0].sample(n)[at] = args.in[0].sample(n)[offset];
      }
  }

 private:
  ResizeOp const& op_;
  Dims in_;
  std::vector<int64_t> inStrides_;
};

// Per dimension, the input offset of every output index; rows of the last dimension gather.
class FastResize : public Kernel {
 public:
  FastResize(ResizeOp const& op, Dims in) : out_(op.outputDims) {
    std::vector<int64_t> strides = stridesOf(in);
    for (int32_t i = 0; i < out_.nbDims; ++i) {
      tables_.emplace_back(out_.d[i]);
      // The stride is already multiplied in, so an input position is a plain sum of one entry per
      // table.
      for (int32_t o = 0; o < out_.d[i]; ++o) tables_[i][o] = nearest(o, op.scales[i], in.d[i]) * strides[i];
    }
  }

  void run(RunArgs const& args) override {
    int32_t const last = out_.nbDims - 1;
    int64_t const length = out_.d[last], rows = volume(out_) / length;
    // The last dimension has stride 1, so these entries serve directly as offsets within an input
    // row.
    std::vector<int64_t> const& columns = tables_[last];
    parallelEach(args.batch, rows, loopTeam(rows * length * args.batch), [&](int32_t n, int64_t r) {
      int64_t rest = r, offset = 0;
      // Splits the row number into the coordinates of the leading dimensions. For a tensor of rank
      // 1 there is a single row and the loop does not run.
      for (int32_t i = last - 1; i >= 0; --i) {
        offset += tables_[i][rest % out_.d[i]];
        rest /= out_.d[i];
      }
      float const* src = args.in[0].sample(n) + offset;
      float* dst = args.out[0].sample(n) + r * length;
      for (int64_t i = 0; i < length; ++i) dst[i] = src[columns[i]];
    });
  }

 private:
  // A copy, like the tables: this kernel does not touch the op after construction.
  Dims out_;
  std::vector<std::vector<int64_t>> tables_;
};

// Channels-last (C, H, W): each output pixel copies, or gathers when the channels are resized
// too, the channels of its nearest input pixel.
class ChannelsLastResize : public Kernel {
 public:
  ChannelsLastResize(ResizeOp const& op, Dims in, int64_t inPixels, int64_t outPixels)
      : out_(op.outputDims), inWidth_(in.d[2]), inPixels_(inPixels), outPixels_(outPixels) {
    // Plain indices here, unlike FastResize's tables; run multiplies them by the pixel stride and
    // the row width.
    for (int32_t i = 0; i < 3; ++i) {
      tables_[i].resize(out_.d[i]);
      for (int32_t o = 0; o < out_.d[i]; ++o) tables_[i][o] = nearest(o, op.scales[i], in.d[i]);
    }
    // Stops at the first channel that is not its own source. When all are, the output channels are
    // a leading run of the input's and a pixel can be copied in one piece.
    for (int32_t c = 0; c < out_.d[0] && sameChannels_; ++c) sameChannels_ = tables_[0][c] == c;
  }

  void run(RunArgs const& args) override {
    int32_t const C = out_.d[0], OH = out_.d[1], OW = out_.d[2];
    std::vector<int64_t> const& channels = tables_[0];
    parallelEach(args.batch, OH, loopTeam(int64_t{C} * OH * OW * args.batch), [&](int32_t n, int64_t oy) {
      float const* row = args.in[0].sample(n) + tables_[1][oy] * inWidth_ * inPixels_;
      float* dst = args.out[0].sample(n) + int64_t{oy} * OW * outPixels_;
      // Steps by the pixel stride but writes C floats, so when the output is a view of some
      // channels of a wider tensor, the others keep their values.
      for (int32_t ox = 0; ox < OW; ++ox, dst += outPixels_) {
        float const* src = row + tables_[2][ox] * inPixels_;
        if (sameChannels_) {
          std::memcpy(dst, src, C * sizeof(float));
        } else {
          for (int32_t c = 0; c < C; ++c) dst[c] = src[channels[c]];
        }
      }
    });
  }

 private:
  Dims out_;
  int64_t inWidth_, inPixels_, outPixels_;
  std::vector<int64_t> tables_[3];  // per dimension, the input index of each output index
  bool sameChannels_ = true;
};

}  // namespace

std::string ResizeOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  if (outputDims.nbDims != in[0].nbDims)
    return cat("the output dimensions ", str(outputDims), " do not have the rank of the input ", str(in[0]));
  if (std::string problem = shapeProblem(outputDims); !problem.empty()) return cat("output ", problem);
  if (static_cast<int32_t>(scales.size()) != in[0].nbDims)
    return cat(scales.size(), " scales for an input of rank ", in[0].nbDims);
  // The negated comparison also refuses NaN, and the second test infinity. nearest divides by the
  // scale, so zero must not pass either.
  for (float s : scales)
    if (!(s > 0.0f) || !std::isfinite(s)) return cat("the scale ", s, " is not positive");
  out = {outputDims};
  return {};
}

void ResizeOp::save(PlanWriter& w) const {
  w.dims(outputDims);
  w.u32(static_cast<uint32_t>(scales.size()));
  for (float s : scales) w.f32(s);
}

std::unique_ptr<Op> ResizeOp::load(PlanReader& r) {
  auto op = std::make_unique<ResizeOp>();
  op->outputDims = r.dims("resize output dimensions");
  uint32_t n = r.u32("resize scale count");
  // Checked before the loop so that a damaged count cannot make it read on and on. Whether the
  // count matches the input's rank is left to inferShapes.
  if (n > static_cast<uint32_t>(Dims::MAX_DIMS)) {
    r.fail(cat("a resize has ", n, " scales"));
    return op;
  }
  for (uint32_t i = 0; i < n; ++i) op->scales.push_back(r.f32("resize scale"));
  return op;
}

// The channels-last kernel is written for exactly (C, H, W), so other ranks stay plain.
LayoutUse ResizeOp::layoutUse(Shapes const& in, Shapes const&) const {
  return in[0].nbDims == 3 ? LayoutUse::kUniform : LayoutUse::kPlainOnly;
}

// The reference flag is tested first and so overrides the faster kernels.
std::unique_ptr<Kernel> ResizeOp::createKernel(KernelSetup const&) const {
  if (reference_) return std::make_unique<ReferenceResize>(*this, in_[0]);
  if (channelsLast()) return std::make_unique<ChannelsLastResize>(*this, in_[0], inPixels_[0], outPixels_[0]);
  return std::make_unique<FastResize>(*this, in_[0]);
}

}  // namespace nvinfer_cpu
