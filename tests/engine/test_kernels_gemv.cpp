// The matrix-vector products against their reference: row counts around the block of eight, inner
// sizes around each width of vector, several vectors with strides wider than they are, and a range
// of rows that leaves the others as they were.

#include <cmath>
#include <vector>

#include "kernel_variants.h"
#include "kernels/gemv_f32.h"

namespace {

using nvinfer_cpu::GemvF32;
using Variant = KernelVariant<nvinfer_cpu::GemvF32Kernel>;

struct Shape {
  int64_t rows, inner;
  int32_t count;
  int64_t begin, end;  // the rows computed
  bool bias;
};

class Gemv : public testing::TestWithParam<Variant> {};

TEST_P(Gemv, MatchesTheReference) {
  KORVANE_SKIP_ABOVE_TABLE(GetParam());
  Shape const shapes[] = {{1, 1, 1, 0, 1, true},     {7, 3, 1, 0, 7, false},     {8, 16, 2, 0, 8, true},
                          {9, 17, 3, 0, 9, true},    {20, 33, 1, 3, 19, true},   {24, 100, 4, 8, 24, false},
                          {17, 255, 2, 0, 17, true}, {40, 1024, 1, 16, 40, true}};
  float const kUnset = -12345.0f;
  for (Shape const& s : shapes) {
    int64_t const srcStride = s.inner + 3, dstStride = s.rows + 5;
    std::vector<float> const matrix = uniformValues(s.rows * s.inner, -1.0f, 1.0f, 1);
    std::vector<float> const bias = uniformValues(s.rows, -1.0f, 1.0f, 2);
    std::vector<float> const src = uniformValues(s.count * srcStride, -2.0f, 2.0f, 3);
    std::vector<float> got(s.count * dstStride, kUnset), want = got;
    GemvF32 p{matrix.data(), s.bias ? bias.data() : nullptr, s.inner, s.count, src.data(), srcStride, got.data(),
              dstStride};
    GetParam().function(p, s.begin, s.end);
    p.dst = want.data();
    nvinfer_cpu::gemv_f32_reference(p, s.begin, s.end);
    for (int32_t v = 0; v < s.count; ++v)
      for (int64_t r = 0; r < dstStride; ++r) {
        float const g = got[v * dstStride + r], w = want[v * dstStride + r];
        // The sums differ only in their order: within a few units of the largest term's rounding.
        double magnitude = 1.0;
        if (r < s.rows)
          for (int64_t i = 0; i < s.inner; ++i)
            magnitude += std::fabs(matrix[r * s.inner + i] * src[v * srcStride + i]);
        EXPECT_NEAR(g, w, 4e-7 * magnitude) << "vector " << v << " row " << r << " of " << s.rows << " x " << s.inner
                                            << ", rows " << s.begin << " to " << s.end;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, Gemv,
    testing::Values(Variant{"gemv_f32_avx512", nvinfer_cpu::gemv_f32_avx512, host_cpu::Isa::kAvx512},
                    Variant{"gemv_f32_avx2", nvinfer_cpu::gemv_f32_avx2, host_cpu::Isa::kAvx2},
                    Variant{"gemv_f32_baseline", nvinfer_cpu::gemv_f32_baseline, host_cpu::Isa::kBaseline}),
    variantName<nvinfer_cpu::GemvF32Kernel>);

}  // namespace
