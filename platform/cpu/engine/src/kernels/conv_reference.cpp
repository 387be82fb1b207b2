/*
 * Computes a float convolution on plain maps by gathering: each output value is one windowSum over
 * the input planes of its group, then activated and given its residual. Runs on the calling thread
 * and needs no scratch.
 */
#include "conv_reference.h"

namespace nvinfer_cpu {
namespace {

class ConvReference : public ConvKernel {
 public:
  ConvReference(ConvDesc const& d, float const* kernel) : d_(d), kernel_(kernel) {}

  void run(ConvOperands const& x) const override {
    int32_t const C = static_cast<int32_t>(d_.C), H = static_cast<int32_t>(d_.H), W = static_cast<int32_t>(d_.W);
    int32_t const K = static_cast<int32_t>(d_.K), OH = static_cast<int32_t>(d_.OH), OW = static_cast<int32_t>(d_.OW);
    int32_t const Cg = C / d_.groups, Kg = K / d_.groups;
    Window const& w = d_.window;
    for (int32_t k = 0; k < K; ++k) {
      // Output maps of a group share its Cg input planes: with C = 6, K = 4 and 2 groups, maps 2
      // and 3 start at plane 3.
      int32_t const c0 = (k / Kg) * Cg;
      for (int32_t oy = 0; oy < OH; ++oy)
        for (int32_t ox = 0; ox < OW; ++ox) {
          // The bias seeds the sum, so it is the first term in the rounding order.
          float const acc = windowSum(w, kernel_ + int64_t{k} * Cg * w.kernel[0] * w.kernel[1],
                                      x.src + int64_t{c0} * H * W, Cg, H, W, oy, ox, d_.bias ? d_.bias[k] : 0.0f);
          int64_t at = (int64_t{k} * OH + oy) * OW + ox;
          x.dst[at] = activate(d_.activation, acc) + (x.residual ? x.residual[at] : 0.0f);
        }
    }
  }

 private:
  ConvDesc d_;
  float const* kernel_;
};

}  // namespace

std::unique_ptr<ConvKernel> convReference(ConvDesc const& d, float const* kernel) {
  return std::make_unique<ConvReference>(d, kernel);
}

}  // namespace nvinfer_cpu
