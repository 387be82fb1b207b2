/*
 * Computes a transposed convolution on plain maps by scattering: each input value is multiplied by
 * the kernel and added to the output positions it reaches. Output maps start at their bias, and
 * overlapping windows accumulate in dst itself, which therefore holds partial sums until the loops
 * end.
 */
#include "deconv_reference.h"

#include <algorithm>

namespace nvinfer_cpu {
namespace {

class DeconvReference : public ConvKernel {
 public:
  DeconvReference(ConvDesc const& d, float const* kernel) : d_(d), kernel_(kernel) {}

  void run(ConvOperands const& x) const override {
    int32_t const C = static_cast<int32_t>(d_.C), H = static_cast<int32_t>(d_.H), W = static_cast<int32_t>(d_.W);
    int32_t const K = static_cast<int32_t>(d_.K), OH = static_cast<int32_t>(d_.OH), OW = static_cast<int32_t>(d_.OW);
    int32_t const Cg = C / d_.groups, Kg = K / d_.groups;
    Window const& w = d_.window;
    float const* src = x.src;
    float* dst = x.dst;
    // Must precede the scatter, which only adds; outputs that no window reaches keep the bias
    // alone.
    for (int32_t k = 0; k < K; ++k)
      std::fill(dst + int64_t{k} * OH * OW, dst + int64_t{k + 1} * OH * OW, d_.bias ? d_.bias[k] : 0.0f);
    for (int32_t c = 0; c < C; ++c) {
      // First output map of the group that input channel c feeds.
      int32_t const k0 = (c / Cg) * Kg;
      for (int32_t iy = 0; iy < H; ++iy)
        for (int32_t ix = 0; ix < W; ++ix) {
          float const v = src[(int64_t{c} * H + iy) * W + ix];
          for (int32_t kk = 0; kk < Kg; ++kk)
            for (int32_t i = 0; i < w.kernel[0]; ++i) {
              // The forward window's mapping with input and output swapped: at stride 2, padding 1
              // and dilation 1, input row 3 starts at output row 5, while row 0 starts at -1,
              // which is cropped.
              int32_t oy = iy * w.stride[0] - w.pre[0] + i * w.dilation[0];
              if (oy < 0 || oy >= OH) continue;
              for (int32_t j = 0; j < w.kernel[1]; ++j) {
                int32_t ox = ix * w.stride[1] - w.pre[1] + j * w.dilation[1];
                if (ox < 0 || ox >= OW) continue;
                // Weights are indexed by input channel first, then by output map within the group.
                dst[(int64_t{k0 + kk} * OH + oy) * OW + ox] +=
                    v * kernel_[((int64_t{c} * Kg + kk) * w.kernel[0] + i) * w.kernel[1] + j];
              }
            }
        }
    }
  }

 private:
  ConvDesc d_;
  float const* kernel_;
};

}  // namespace

std::unique_ptr<ConvKernel> deconvReference(ConvDesc const& d, float const* kernel) {
  return std::make_unique<DeconvReference>(d, kernel);
}

}  // namespace nvinfer_cpu
