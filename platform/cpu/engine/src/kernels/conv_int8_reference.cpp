/*
 * Computes an 8-bit integer convolution on plain maps, one output value at a time. A run first
 * turns the whole float source into int16 offsets in the caller's scratch buffer, then sums
 * weights times offsets in int32 through windowSum, and returns to float only for the scale, bias,
 * activation and residual.
 */
#include "conv_int8_reference.h"

#include <algorithm>
#include <cmath>

namespace nvinfer_cpu {
namespace {

// As oneDNN's reorder does it: the level rounded to nearest even, then saturated; as an offset
// from the zero point.
int16_t quantizeSource(float x, float inverseScale, float zeroPoint) {
  float const q = std::nearbyint(x * inverseScale + zeroPoint);
  // Clamping comes before the subtraction, so the offset is that of a real u8 level: with zero
  // point 128 and inverse scale 10, x = 20 gives 328, saturates to 255 and is stored as 127.
  return static_cast<int16_t>(std::min(255.0f, std::max(0.0f, q)) - zeroPoint);
}

class ConvInt8Reference : public ConvKernel {
 public:
  ConvInt8Reference(ConvDesc const& d, ConvInt8Weights const& q) : d_(d), q_(q) {}

  // The source's levels less the zero point: padding adds nothing.
  size_t scratchBytes() const override { return sizeof(int16_t) * static_cast<size_t>(d_.C * d_.H * d_.W); }

  void run(ConvOperands const& x) const override {
    int32_t const C = static_cast<int32_t>(d_.C), H = static_cast<int32_t>(d_.H), W = static_cast<int32_t>(d_.W);
    int32_t const K = static_cast<int32_t>(d_.K), OH = static_cast<int32_t>(d_.OH), OW = static_cast<int32_t>(d_.OW);
    int32_t const Cg = C / d_.groups, Kg = K / d_.groups;
    Window const& w = d_.window;
    float const inverse = 1.0f / q_.inputScale, zero = static_cast<float>(q_.zeroPoint);
    auto* const source = static_cast<int16_t*>(x.scratch);
    for (int64_t i = 0; i < d_.C * d_.H * d_.W; ++i) source[i] = quantizeSource(x.src[i], inverse, zero);
    for (int32_t k = 0; k < K; ++k) {
      // First input channel of k's group: with C = 8, K = 4 and 2 groups, k = 3 reads channels
      // from 4 on.
      int32_t const c0 = (k / Kg) * Cg;
      float const step = q_.inputScale * q_.scales[k];
      for (int32_t oy = 0; oy < OH; ++oy)
        for (int32_t ox = 0; ox < OW; ++ox) {
          // Starts from integer zero because the bias is a real value, added after scaling.
          int32_t const acc = windowSum(w, q_.kernel + int64_t{k} * Cg * w.kernel[0] * w.kernel[1],
                                        source + int64_t{c0} * H * W, Cg, H, W, oy, ox, int32_t{0});
          float const y = static_cast<float>(acc) * step + (d_.bias ? d_.bias[k] : 0.0f);
          int64_t at = (int64_t{k} * OH + oy) * OW + ox;
          x.dst[at] = activate(d_.activation, y) + (x.residual ? x.residual[at] : 0.0f);
        }
    }
  }

 private:
  ConvDesc d_;
  ConvInt8Weights q_;
};

}  // namespace

std::unique_ptr<ConvKernel> convInt8Reference(ConvDesc const& d, ConvInt8Weights const& q) {
  return std::make_unique<ConvInt8Reference>(d, q);
}

}  // namespace nvinfer_cpu
