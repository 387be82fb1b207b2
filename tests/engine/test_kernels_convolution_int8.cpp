// The integer convolution kernels against the reference loops on the same descriptor: integer
// sums that must come out equal, and the float epilogue (bias, SiLU, residual) within rounding,
// for channels off whole groups and vectors, padding at the zero point's level, channel views,
// plain maps out of 1 x 1 layers, a second sample through the same kernel, and several thread
// counts.

#include <cpu_features.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kernels/conv_int8_reference.h"
#include "kernels/x86/conv_int8_vnni.h"
#include "ops/convolution_int8.h"
#include "square_window.h"
#include "threads.h"

namespace {

using nvinfer_cpu::ConvDesc;
using nvinfer_cpu::ConvKernel;

struct Int8KernelCase {
  int32_t C, H, W, K, size, stride;
  int32_t zeroPoint;
  bool bias, residual, silu;
  int64_t gap = 0;  // floats between a channels-last pixel's channels and the next pixel's
  bool plainOut = false;
};

std::string describe(Int8KernelCase const& c) {
  return std::to_string(c.C) + " x " + std::to_string(c.H) + " x " + std::to_string(c.W) + " -> " +
         std::to_string(c.K) + ", " + std::to_string(c.size) + " x " + std::to_string(c.size) + " stride " +
         std::to_string(c.stride) + ", zero point " + std::to_string(c.zeroPoint) + ", gap " + std::to_string(c.gap) +
         (c.plainOut ? ", plain out" : "");
}

// Printed as its shape rather than as bytes.
void PrintTo(Int8KernelCase const& c, std::ostream* os) { *os << describe(c); }

ConvDesc descOf(Int8KernelCase const& c) {
  ConvDesc d = engine_test::squareWindow(c.C, c.H, c.W, c.K, c.size, c.stride);
  d.srcPixel = c.C + c.gap;
  d.dstPixel = c.plainOut ? 0 : c.K + c.gap;
  d.residual = c.residual;
  d.residualPixel = c.residual ? c.K + 2 * c.gap : 0;
  d.activation.fn = c.silu ? nvinfer_cpu::Fn::kSILU : nvinfer_cpu::Fn::kNONE;
  return d;
}

// Plain maps (C, pixels) channels-last, pixelStride floats apart, NaN in the gaps so that a kernel
// that reads them shows.
std::vector<float> laidOut(std::vector<float> const& plain, int64_t C, int64_t pixels, int64_t pixelStride) {
  std::vector<float> out(static_cast<size_t>(pixels * pixelStride), std::nanf(""));
  for (int64_t c = 0; c < C; ++c)
    for (int64_t p = 0; p < pixels; ++p) out[p * pixelStride + c] = plain[c * pixels + p];
  return out;
}

// One sample of a channels-last source through k; the gaps of a channels-last destination must stay
// as they were.
std::vector<float> runChannelsLast(ConvKernel const& k, ConvDesc const& d, std::vector<float> const& src,
                                   std::vector<float> const& residual) {
  int64_t const outPixels = d.OH * d.OW;
  std::vector<float> in = laidOut(src, d.C, d.H * d.W, d.srcPixel);
  std::vector<float> res = d.residual ? laidOut(residual, d.K, outPixels, d.residualPixel) : std::vector<float>{};
  std::vector<float> out(static_cast<size_t>(outPixels * (d.dstPixel > 0 ? d.dstPixel : d.K)), -7.0f);
  std::vector<uint8_t> scratch(k.scratchBytes() + 1);
  k.run({in.data(), out.data(), d.residual ? res.data() : nullptr, scratch.data()});
  if (d.dstPixel == 0) return out;
  std::vector<float> plain(static_cast<size_t>(d.K * outPixels));
  for (int64_t p = 0; p < outPixels; ++p) {
    for (int64_t c = 0; c < d.K; ++c) plain[c * outPixels + p] = out[p * d.dstPixel + c];
    for (int64_t c = d.K; c < d.dstPixel; ++c) EXPECT_EQ(out[p * d.dstPixel + c], -7.0f) << "gap written";
  }
  return plain;
}

std::vector<float> runPlain(ConvKernel const& k, ConvDesc const& d, std::vector<float> const& src,
                            std::vector<float> const& residual) {
  std::vector<float> out(static_cast<size_t>(d.K * d.OH * d.OW));
  std::vector<int16_t> scratch(k.scratchBytes() / sizeof(int16_t) + 1);
  k.run({src.data(), out.data(), d.residual ? residual.data() : nullptr, scratch.data()});
  return out;
}

// The VNNI kernel against the reference, on two samples in turn. Unit steps (input scale 1, weight
// scale 1) and no epilogue make the output the integer sums themselves, which must be equal;
// otherwise the results agree within rounding.
void expectMatchesTheReference(Int8KernelCase c, bool integerSums) {
  if (integerSums) c.bias = c.residual = c.silu = false;
  ConvDesc d = descOf(c);
  std::mt19937 random(static_cast<unsigned>(c.C * 131 + c.H * 17 + c.K + c.stride));
  std::uniform_int_distribution<int> weight(-127, 127);
  std::uniform_real_distribution<float> real(-1.0f, 1.0f);
  int64_t const taps = int64_t{c.size} * c.size;
  std::vector<int8_t> kernel(static_cast<size_t>(d.K * d.C * taps));
  for (int8_t& w : kernel) w = static_cast<int8_t>(weight(random));
  std::vector<float> scales(static_cast<size_t>(d.K)), bias(static_cast<size_t>(d.K));
  for (int64_t k = 0; k < d.K; ++k) {
    scales[k] = integerSums ? 1.0f : 0.002f * (1.0f + 0.5f * real(random));
    bias[k] = 0.3f * real(random);
  }
  if (c.bias) d.bias = bias.data();
  float const inputScale = integerSums ? 1.0f : 1.0f / 90;
  nvinfer_cpu::ConvInt8Weights const q{kernel.data(), scales.data(), inputScale, c.zeroPoint};
  auto weights = std::make_shared<nvinfer_cpu::Int8PanelWeights const>(nvinfer_cpu::arrangeInt8ForProduct(d, q));
  std::unique_ptr<ConvKernel> const vnni = nvinfer_cpu::convInt8Vnni(d, weights);
  ConvDesc plain = d;
  plain.srcPixel = plain.dstPixel = plain.residualPixel = 0;
  std::unique_ptr<ConvKernel> const reference = nvinfer_cpu::convInt8Reference(plain, q);

  for (int sample = 0; sample < 2; ++sample) {
    SCOPED_TRACE("sample " + std::to_string(sample));
    // Levels across the whole range, some saturating at both ends.
    std::vector<float> src(static_cast<size_t>(d.C * d.H * d.W));
    for (float& x : src) x = (real(random) * 150.0f + static_cast<float>(128 - c.zeroPoint)) * inputScale;
    std::vector<float> residual(static_cast<size_t>(d.K * d.OH * d.OW));
    for (float& x : residual) x = real(random);
    std::vector<float> const got = runChannelsLast(*vnni, d, src, residual);
    std::vector<float> const want = runPlain(*reference, plain, src, residual);
    if (integerSums) {
      ASSERT_EQ(got.size(), want.size());
      int64_t differing = 0;
      for (size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i];
      EXPECT_EQ(differing, 0) << "of " << got.size() << " sums";
    } else {
      EXPECT_LE(engine_test::maxRelativeError(got, want), 2e-5);
    }
  }
}

bool hasVnni() { return host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512Vnni); }

class Int8VnniKernel : public ::testing::TestWithParam<Int8KernelCase> {};

// clang-format off
std::vector<Int8KernelCase> const kCases{
    //             C    H   W   K  size s  zp   bias  residual silu  gap plainOut
    Int8KernelCase{32, 13, 11, 48, 1, 1, 128, true,  false, true},
    Int8KernelCase{ 7,  5,  9, 17, 1, 1,  3,  true,  true,  false, 5},
    Int8KernelCase{130, 4,  6, 70, 1, 1, 200, false, false, false, 2},
    Int8KernelCase{20,  9, 13, 33, 1, 1,  60, true,  false, true,  4, true},
    Int8KernelCase{16, 12, 10, 32, 3, 1, 250, true,  true,  true},
    Int8KernelCase{ 5, 13,  7,  9, 3, 1,  0,  true,  false, false, 3},
    Int8KernelCase{ 3,  2,  2, 20, 3, 1,  77, true,  false, true},
    Int8KernelCase{24, 11, 12, 40, 3, 2, 128, true,  false, true,  4},
    Int8KernelCase{33, 10,  9, 64, 3, 2,  9,  false, true,  false},
};
// clang-format on

TEST_P(Int8VnniKernel, SumsEqualTheReferences) {
  if (!hasVnni()) GTEST_SKIP() << "needs AVX-512 VNNI";
  expectMatchesTheReference(GetParam(), true);
}

TEST_P(Int8VnniKernel, EpilogueMatchesTheReference) {
  if (!hasVnni()) GTEST_SKIP() << "needs AVX-512 VNNI";
  expectMatchesTheReference(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Int8VnniKernel, ::testing::ValuesIn(kCases),
                         [](::testing::TestParamInfo<Int8KernelCase> const& info) {
                           return std::to_string(info.param.size) + "x" + std::to_string(info.param.size) + "s" +
                                  std::to_string(info.param.stride) + "_" + std::to_string(info.index);
                         });

// Layers large enough for a team, cut into blocks of pixels across rows and panels of output maps,
// at several thread counts.
TEST(Int8VnniKernelSplits, MatchTheReferenceOnEveryTeam) {
  if (!hasVnni()) GTEST_SKIP() << "needs AVX-512 VNNI";
  // clang-format off
  for (Int8KernelCase const& c : {
           //             C    H   W   K  size s  zp   bias  residual silu  gap
           Int8KernelCase{128, 20, 20, 200, 1, 1, 100, true, true,  true,  3},
           Int8KernelCase{ 64, 30, 31,  32, 1, 1, 128, true, false, false, 0, true},
           Int8KernelCase{ 64, 40, 40,  64, 3, 1, 128, true, false, true},
           Int8KernelCase{ 48, 33, 31,  96, 3, 2,  20, true, true,  false, 8},
       })
    // clang-format on
    for (int const threads : {1, 2, 4, 15})
      for (bool const integerSums : {true, false}) {
        SCOPED_TRACE(describe(c) + " on " + std::to_string(threads) + " threads");
        nvinfer_cpu::ThreadLimit const limit(threads);
        expectMatchesTheReference(c, integerSums);
      }
}

// The implementation list takes the cases above to the VNNI kernel where the feature table has
// VNNI, and to oneDNN below it; windows the kernel does not compute (dilated, 5 x 5, padding other
// than half the window, groups, plain maps out of a 3 x 3, a plain source) stay on oneDNN.
TEST(Int8ConvolutionImplementations, ChooseTheVnniKernelOnlyForItsShapesAndInstructions) {
  auto const firstApplying = [](ConvDesc const& d, host_cpu::Isa isa) {
    for (auto const& entry : nvinfer_cpu::int8ConvolutionImplementations())
      if (entry.applies(d, host_cpu::CpuFeatures{isa})) return std::string(entry.name);
    return std::string("none");
  };
  for (Int8KernelCase const& c : kCases) {
    SCOPED_TRACE(describe(c));
    EXPECT_EQ(firstApplying(descOf(c), host_cpu::Isa::kAvx512Vnni), "conv_int8_vnni_avx512");
    EXPECT_EQ(firstApplying(descOf(c), host_cpu::Isa::kAvx512), "onednn");
  }
  Int8KernelCase const windowed{16, 12, 10, 32, 3, 1, 128, true, false, true};
  ConvDesc dilated = descOf(windowed);
  dilated.window.dilation[0] = dilated.window.dilation[1] = 2;
  ConvDesc unpadded = descOf(windowed);
  unpadded.window.pre[1] = 0;
  ConvDesc grouped = descOf(windowed);
  grouped.groups = 2;
  ConvDesc plainOut = descOf(windowed);
  plainOut.dstPixel = 0;
  ConvDesc plainIn = descOf(windowed);
  plainIn.srcPixel = 0;
  Int8KernelCase const wide{16, 12, 10, 32, 5, 1, 128, true, false, true};
  for (ConvDesc const& d : {dilated, unpadded, grouped, plainOut, plainIn, descOf(wide)})
    EXPECT_EQ(firstApplying(d, host_cpu::Isa::kAvx512Bf16), "onednn")
        << d.window.kernel[0] << " x " << d.window.kernel[1] << ", dilation " << d.window.dilation[0] << ", groups "
        << d.groups << ", pixels " << d.srcPixel << " / " << d.dstPixel;
  EXPECT_EQ(nvinfer_cpu::int8ConvolutionImplementations().back().name, std::string("reference"));
}

}  // namespace
