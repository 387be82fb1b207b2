// The softmax's vector kernels against the reference: runs of one position to the widest, axes of
// one value and more, values far apart (where e^x must not overflow), and the gaps between the
// rows of a run left as they were.

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_variants.h"
#include "kernels/softmax_f32.h"

namespace {

using nvinfer_cpu::SoftmaxF32;
using Variant = KernelVariant<nvinfer_cpu::SoftmaxF32Kernel>;

class Softmax : public testing::TestWithParam<Variant> {};

TEST_P(Softmax, MatchesTheReference) {
  KORVANE_SKIP_ABOVE_TABLE(GetParam());
  struct Shape {
    int64_t extent, width, gap;
    float spread;  // inputs in [-spread, spread]
  } const shapes[] = {{1, 1, 0, 1.0f},    {4, 5, 3, 4.0f},     {16, 16, 0, 10.0f},
                      {17, 33, 7, 90.0f}, {64, 256, 1, 30.0f}, {3, 256, 0, 200.0f}};
  float const kUnset = -7.0f;
  for (Shape const& s : shapes) {
    int64_t const stride = s.width + s.gap;
    std::vector<float> const src = uniformValues(s.extent * stride, -s.spread, s.spread, 5);
    std::vector<float> got(src.size(), kUnset), want = got;
    SoftmaxF32 p{src.data(), got.data(), s.extent, stride, s.width};
    GetParam().function(p);
    p.dst = want.data();
    nvinfer_cpu::softmax_f32_reference(p);
    for (int64_t i = 0; i < s.width; ++i) {
      double sum = 0.0;
      for (int64_t k = 0; k < s.extent; ++k) {
        float const g = got[k * stride + i], w = want[k * stride + i];
        EXPECT_NEAR(g, w, 4e-7f * w + 1e-30f) << "value " << k << " at " << i << " of " << s.extent << " x " << s.width;
        sum += g;
      }
      EXPECT_NEAR(sum, 1.0, 1e-5) << "at " << i << " of " << s.extent << " x " << s.width;
    }
    for (int64_t k = 0; k < s.extent; ++k)
      for (int64_t i = s.width; i < stride; ++i)
        EXPECT_EQ(got[k * stride + i], kUnset) << "gap " << i << " of row " << k;
  }
}

// As the reference's std::exp: a NaN among a position's values makes its results NaN; -infinity
// gives (next to) nothing and leaves the others their share.
TEST_P(Softmax, CarriesNanAndInfinity) {
  KORVANE_SKIP_ABOVE_TABLE(GetParam());
  float const inf = std::numeric_limits<float>::infinity();
  // Positions 0 and 1 of a run of 2 over an axis of 3 values: (NaN, 1, 2) and (-inf, 1, 2).
  std::vector<float> const src = {std::nanf(""), -inf, 1.0f, 1.0f, 2.0f, 2.0f};
  std::vector<float> got(src.size());
  GetParam().function(SoftmaxF32{src.data(), got.data(), 3, 2, 2});
  for (int64_t k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(got[k * 2])) << "value " << k;
  float const e = std::exp(-1.0f);
  EXPECT_LT(got[1], 1e-37f);  // e^x holds x at -87 at the least
  EXPECT_NEAR(got[3], e / (1.0f + e), 1e-6f);
  EXPECT_NEAR(got[5], 1.0f / (1.0f + e), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, Softmax,
    testing::Values(Variant{"softmax_f32_avx512", nvinfer_cpu::softmax_f32_avx512, host_cpu::Isa::kAvx512},
                    Variant{"softmax_f32_baseline", nvinfer_cpu::softmax_f32_baseline, host_cpu::Isa::kBaseline}),
    variantName<nvinfer_cpu::SoftmaxF32Kernel>);

}  // namespace
