/*
 * Computes (x * scale + shift) ^ power with one coefficient for the whole tensor, one per channel,
 * or one per element from the channel axis on. inferShapes has to accept the input first, because
 * it checks the axis and the list lengths that the kernels later index unchecked. createKernel
 * folds the input shape into outer, channel and inner extents and passes them to a plain reference
 * kernel or a threaded one. Both kernels keep a reference to the op and read its lists while they
 * run, so the op must outlive them.
 */
#include "scale.h"

#include <cmath>

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

using nvinfer1::ScaleMode;

// Element (outer, c, inner) of the input with the channel axis in the middle.
struct Layout {
  int64_t outer, channels, inner;
};

Layout layoutOf(Dims const& d, int32_t axis) {
  return Layout{volume(d, 0, axis), d.d[axis], volume(d, axis + 1, d.nbDims)};
}

// An empty list yields the identity and a list of one value serves every index. Otherwise index
// must be below the list's size, which the length check in inferShapes ensures.
float coefficient(Blob const& list, int64_t index, float identity) {
  return list.empty() ? identity : list[list.size() == 1 ? 0 : index];
}

class ReferenceScale : public Kernel {
 public:
  ReferenceScale(ScaleOp const& op, Layout layout) : op_(op), l_(layout) {}

  void run(RunArgs const& args) override {
    for (int32_t n = 0; n < args.batch; ++n) {
      float const* src = args.in[0].sample(n);
      float* dst = args.out[0].sample(n);
      for (int64_t o = 0; o < l_.outer; ++o)
        for (int64_t c = 0; c < l_.channels; ++c)
          for (int64_t i = 0; i < l_.inner; ++i) {
            // With outer 3, channels 4 and inner 5, element (1, 2, 3) sits at (1 * 4 + 2) * 5 + 3
            // = 33. Its elementwise coefficient is number 2 * 5 + 3 = 13: the outer index plays no
            // part, so each outer block reuses the same 20 values.
            int64_t at = (o * l_.channels + c) * l_.inner + i;
            int64_t index = op_.mode == ScaleMode::kUNIFORM   ? 0
                            : op_.mode == ScaleMode::kCHANNEL ? c
                                                              : c * l_.inner + i;
            float v = src[at] * coefficient(op_.scale, index, 1.0f) + coefficient(op_.shift, index, 0.0f);
            dst[at] = std::pow(v, coefficient(op_.power, index, 1.0f));
          }
    }
  }

 private:
  ScaleOp const& op_;
  Layout l_;
};

// Applies (x * a + b) ^ p to runs of values that share, or step through, their coefficients.
class FastScale : public Kernel {
 public:
  FastScale(ScaleOp const& op, Layout layout) : op_(op), l_(layout) {}

  void run(RunArgs const& args) override {
    bool const elementwise = op_.mode == ScaleMode::kELEMENTWISE;
    // Runs of constant coefficients (uniform, channel) or of one coefficient per element.
    int64_t const runs = elementwise ? l_.outer : l_.outer * l_.channels;
    int64_t const length = elementwise ? l_.channels * l_.inner : l_.inner;
    // Runs are numbered across outer blocks and channels, so r % channels recovers the channel:
    // with 4 channels, run 6 is channel 2 of outer block 1. Each run writes its own stretch of the
    // output, so the threads share no output element.
    parallelEach(args.batch, runs, loopTeam(runs * length * args.batch), [&](int32_t n, int64_t r) {
      float const* src = args.in[0].sample(n) + r * length;
      float* dst = args.out[0].sample(n) + r * length;
      if (elementwise)
        perElement(src, dst, length);
      else
        constant(src, dst, length, op_.mode == ScaleMode::kUNIFORM ? 0 : r % l_.channels);
    });
  }

 private:
  void constant(float const* src, float* dst, int64_t length, int64_t index) const {
    float const a = coefficient(op_.scale, index, 1.0f), b = coefficient(op_.shift, index, 0.0f);
    for (int64_t i = 0; i < length; ++i) dst[i] = src[i] * a + b;
    // The power takes a second pass over dst, so that the costly pow is skipped altogether when
    // there is no power list.
    if (!op_.power.empty()) {
      float const p = op_.power[index];
      for (int64_t i = 0; i < length; ++i) dst[i] = std::pow(dst[i], p);
    }
  }

  // The coefficient index starts again at 0 for each run, because an elementwise run is one whole
  // outer block and a non-empty list holds exactly one block of values.
  void perElement(float const* src, float* dst, int64_t length) const {
    float const* a = op_.scale.empty() ? nullptr : op_.scale.data();
    float const* b = op_.shift.empty() ? nullptr : op_.shift.data();
    for (int64_t i = 0; i < length; ++i) dst[i] = src[i] * (a ? a[i] : 1.0f) + (b ? b[i] : 0.0f);
    if (!op_.power.empty())
      for (int64_t i = 0; i < length; ++i) dst[i] = std::pow(dst[i], op_.power[i]);
  }

  ScaleOp const& op_;
  Layout l_;
};

}  // namespace

int64_t ScaleOp::coefficients(Dims const& in) const {
  switch (mode) {
    case ScaleMode::kUNIFORM:
      return 1;
    case ScaleMode::kCHANNEL:
      return in.d[channelAxis];
    case ScaleMode::kELEMENTWISE:
      // An input of (3, 4, 5) with channel axis 1 needs 4 * 5 = 20 values here, against 4 in
      // channel mode.
      return volume(in, channelAxis, in.nbDims);
  }
  return 0;
}

std::string ScaleOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  // Must precede coefficients(), which uses the axis as an index into the dimensions.
  if (channelAxis < 0 || channelAxis >= in[0].nbDims)
    return cat("the channel axis ", channelAxis, " is not a dimension of the input ", str(in[0]));
  int64_t const expected = coefficients(in[0]);
  struct Named {
    char const* name;
    Blob const& list;
  };
  for (Named n : {Named{"shift", shift}, Named{"scale", scale}, Named{"power", power}})
    if (!n.list.empty() && static_cast<int64_t>(n.list.size()) != expected)
      return cat(n.name, " weights hold ", n.list.size(), " values; expected none or ", expected,
                 mode == ScaleMode::kUNIFORM   ? " (uniform mode)"
                 : mode == ScaleMode::kCHANNEL ? " (one per channel)"
                                               : " (one per element)");
  out = {in[0]};
  return {};
}

void ScaleOp::save(PlanWriter& w) const {
  w.u32(static_cast<uint32_t>(mode));
  w.i32(channelAxis);
  w.weights(shift);
  w.weights(scale);
  w.weights(power);
}

// Reads the fields in the order save writes them; the two have to change together.
std::unique_ptr<Op> ScaleOp::load(PlanReader& r) {
  auto op = std::make_unique<ScaleOp>();
  op->mode = r.enumeration("scale mode", ScaleMode::kELEMENTWISE);
  op->channelAxis = r.i32("channel axis");
  op->shift = r.weights("shift weights");
  op->scale = r.weights("scale weights");
  op->power = r.weights("power weights");
  return op;
}

std::unique_ptr<Kernel> ScaleOp::createKernel(KernelSetup const&) const {
  Layout layout = layoutOf(in_[0], channelAxis);
  if (reference_) return std::make_unique<ReferenceScale>(*this, layout);
  return std::make_unique<FastScale>(*this, layout);
}

}  // namespace nvinfer_cpu
