// The activation functions' vector loop against the reference, for every function the plan can
// hold: lengths off the width of any vector, in place and not, and the ends of the float range.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_variants.h"
#include "kernels/activation.h"

namespace {

using nvinfer_cpu::Activation;
using nvinfer_cpu::Fn;

class ActivationLoop : public testing::TestWithParam<Fn> {};

TEST_P(ActivationLoop, MatchesTheReference) {
  Activation const a{GetParam(), 0.3f, 1.7f};
  float const inf = std::numeric_limits<float>::infinity();
  for (int64_t n : {1, 7, 37, 1000}) {
    std::vector<float> src = uniformValues(n, -12.0f, 12.0f, 7);
    src[0] = n > 1 ? -inf : inf;
    std::vector<float> want(n), got(n, -1.0f);
    nvinfer_cpu::activation_f32_reference(a, src.data(), want.data(), n);
    nvinfer_cpu::activation_f32_baseline(a, src.data(), got.data(), n);
    std::vector<float> inPlace = src;
    nvinfer_cpu::activation_f32_baseline(a, inPlace.data(), inPlace.data(), n);
    for (int64_t i = 0; i < n; ++i) {
      // Infinities and NaNs exactly, finite values within an ulp or two.
      auto const close = [&](float value) {
        return value == want[i] || (std::isnan(value) && std::isnan(want[i])) ||
               std::fabs(value - want[i]) <= 2e-7f * std::fabs(want[i]) + 1e-30f;
      };
      EXPECT_TRUE(close(got[i])) << got[i] << " for x = " << src[i] << ", not " << want[i] << ", of " << n;
      EXPECT_TRUE(close(inPlace[i])) << inPlace[i] << " in place for x = " << src[i] << ", not " << want[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ActivationLoop,
                         testing::Values(Fn::kNONE, Fn::kSILU, Fn::kRELU, Fn::kSIGMOID, Fn::kTANH, Fn::kLEAKY_RELU,
                                         Fn::kELU, Fn::kSELU, Fn::kSOFTSIGN, Fn::kSOFTPLUS, Fn::kCLIP,
                                         Fn::kHARD_SIGMOID, Fn::kSCALED_TANH, Fn::kTHRESHOLDED_RELU));

}  // namespace
