// The vector x sigmoid(x) that our own convolution kernels fuse, against the same function in
// double precision: its relative error, which grows with |x| as x log2 e is rounded, and the
// values at the ends of the float range.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/x86/silu_avx512.h"

namespace {

KORVANE_AVX512 std::vector<float> vectorSilu(std::vector<float> x) {
  x.resize((x.size() + 15) / 16 * 16, 0.0f);
  for (size_t i = 0; i < x.size(); i += 16) _mm512_storeu_ps(&x[i], nvinfer_cpu::silu(_mm512_loadu_ps(&x[i])));
  return x;
}

TEST(VectorSilu, StaysWithinAFewUnitsInTheLastPlace) {
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "needs AVX-512";
  std::vector<float> x;
  for (int i = -(1 << 20); i <= (1 << 20); ++i) x.push_back(40.0f * static_cast<float>(i) / (1 << 20));
  std::vector<float> const got = vectorSilu(x);
  double worst = 0.0, at = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    double const want = x[i] / (1.0 + std::exp(-double{x[i]}));
    if (std::fabs(want) < 1e-30) continue;
    double const error = std::fabs(got[i] - want) / std::fabs(want) / (3e-7 + 1e-7 * std::fabs(x[i]));
    if (error > worst) worst = error, at = x[i];
  }
  EXPECT_LE(worst, 1.0) << "at x = " << at;
}

struct EndCase {
  float x, want;
};

TEST(VectorSilu, KeepsTheEndsOfTheRange) {
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "needs AVX-512";
  float const inf = std::numeric_limits<float>::infinity();
  std::vector<EndCase> const cases = {{0.0f, 0.0f},
                                      {88.0f, 88.0f},
                                      {100.0f, 100.0f},
                                      {1e30f, 1e30f},
                                      {-100.0f, 0.0f},
                                      {-1e30f, 0.0f},
                                      {-88.0f, float(-88.0 * std::exp(-88.0))},
                                      {-87.0f, float(-87.0 * std::exp(-87.0))}};
  std::vector<float> x;
  for (EndCase const& c : cases) x.push_back(c.x);
  std::vector<float> const got = vectorSilu(x);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NEAR(got[i], cases[i].want, 1e-6f * std::fabs(cases[i].want) + 1e-37f) << "x = " << cases[i].x;
  // As the reference's x * sigmoid(x): infinity stays, NaN stays NaN, and -infinity times 0 is NaN.
  std::vector<float> const infinite = vectorSilu({inf, std::nanf(""), -inf});
  EXPECT_EQ(infinite[0], inf);
  EXPECT_TRUE(std::isnan(infinite[1]));
  EXPECT_TRUE(std::isnan(infinite[2]));
}

}  // namespace
