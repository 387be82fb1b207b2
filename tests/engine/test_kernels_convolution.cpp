// The convolution kernels alone, each against the reference convolution on the same descriptor:
// shapes at their edges (maps that are not whole vectors or tiles, channel views, plain maps in or
// out, residuals, SiLU), and the implementation list's choice for each on AVX-512 and below it.

#include <cpu_features.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kernels/conv1x1_plane_sums.h"
#include "kernels/conv_reference.h"
#include "kernels/deconv_reference.h"
#include "kernels/x86/conv1x1_avx512.h"
#include "kernels/x86/conv1x1_bf16_avx512.h"
#include "kernels/x86/conv3x3_direct_avx512.h"
#include "kernels/x86/conv3x3_strided_avx512.h"
#include "kernels/x86/conv3x3s1_winograd_avx512.h"
#include "kernels/x86/deconv_tiled_avx512.h"
#include "kernels/x86/panel_product_avx512.h"
#include "square_window.h"
#include "ops/convolution_list.h"
#include "threads.h"

namespace {

using nvinfer_cpu::ConvDesc;
using nvinfer_cpu::ConvKernel;
using nvinfer_cpu::PanelWeights;

struct KernelCase {
  char const* kernel;  // the implementation list's name
  int32_t C, H, W, K, size, stride;
  bool plainIn, plainOut, residual, silu;
  int64_t gap = 0;  // floats between a channels-last pixel's channels and the next pixel's
};

ConvDesc descOf(KernelCase const& c) {
  ConvDesc d = engine_test::squareWindow(c.C, c.H, c.W, c.K, c.size, c.stride);
  d.srcPixel = c.plainIn ? 0 : c.C + c.gap;
  d.dstPixel = c.plainOut ? 0 : c.K + c.gap;
  d.residual = c.residual;
  d.residualPixel = c.residual ? c.K + c.gap : 0;
  d.activation.fn = c.silu ? nvinfer_cpu::Fn::kSILU : nvinfer_cpu::Fn::kNONE;
  return d;
}

std::vector<float> uniform(int64_t n, float scale, std::mt19937& random) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = u(random);
  return v;
}

// Plain maps (C, pixels) in the layout of pixelStride (0: plain), with NaN in the gaps so that a
// kernel that reads them shows.
std::vector<float> laidOut(std::vector<float> const& plain, int64_t C, int64_t pixels, int64_t pixelStride) {
  if (pixelStride == 0) return plain;
  std::vector<float> out(static_cast<size_t>(pixels * pixelStride), std::nanf(""));
  for (int64_t c = 0; c < C; ++c)
    for (int64_t p = 0; p < pixels; ++p) out[p * pixelStride + c] = plain[c * pixels + p];
  return out;
}

std::vector<float> plainOf(std::vector<float> const& laid, int64_t C, int64_t pixels, int64_t pixelStride) {
  if (pixelStride == 0) return laid;
  std::vector<float> out(static_cast<size_t>(C * pixels));
  for (int64_t c = 0; c < C; ++c)
    for (int64_t p = 0; p < pixels; ++p) out[c * pixels + p] = laid[p * pixelStride + c];
  return out;
}

// The kernel of that name with the weights it takes, arranged from the plain ones.
std::unique_ptr<ConvKernel> kernelNamed(std::string const& name, ConvDesc const& d, std::vector<float> const& kernel) {
  using namespace nvinfer_cpu;
  int64_t const taps = int64_t{d.window.kernel[0]} * d.window.kernel[1];
  auto arranged = [&](RowOrder order) {
    return std::make_shared<PanelWeights const>(arrangeForProduct(kernel.data(), d.K, d.C, taps, order));
  };
  if (name == "conv1x1_plane_sums") return conv1x1PlaneSums(d, kernel.data());
  auto pairs = [&] { return std::make_shared<Bf16PairWeights const>(arrangeBf16Pairs(kernel.data(), d.K, d.C, taps)); };
  if (name == "conv1x1_bf16_avx512") return conv1x1Bf16Avx512(d, pairs());
  if (name == "conv3x3_bf16_avx512") return conv3x3Bf16Avx512(d, pairs());
  if (name == "conv1x1_avx512") return conv1x1Avx512(d, arranged(RowOrder::kChannelTap));
  if (name == "conv3x3_direct_avx512") return conv3x3DirectAvx512(d, arranged(RowOrder::kChannelTap));
  if (name == "conv3x3_strided_avx512") return conv3x3StridedAvx512(d, arranged(RowOrder::kTapChannel));
  WinogradTile const tile = name.find("_f4_") != std::string::npos ? WinogradTile::kF4 : WinogradTile::kF2;
  if (name.find("bf16") != std::string::npos)
    return conv3x3s1WinogradBf16Avx512(tile, d,
                                       conv3x3s1WinogradBf16Weights(tile, *arranged(RowOrder::kChannelTap), d.C, d.K));
  return conv3x3s1WinogradAvx512(tile, d, conv3x3s1WinogradWeights(tile, *arranged(RowOrder::kChannelTap), d.C, d.K));
}

// The kernel's output, as plain maps.
std::vector<float> runKernel(ConvKernel const& k, ConvDesc const& d, std::vector<float> const& src,
                             std::vector<float> const& residual) {
  int64_t const outPixels = d.OH * d.OW;
  std::vector<float> in = laidOut(src, d.C, d.H * d.W, d.srcPixel);
  std::vector<float> res = d.residual ? laidOut(residual, d.K, outPixels, d.residualPixel) : std::vector<float>{};
  std::vector<float> out(static_cast<size_t>(d.dstPixel == 0 ? d.K * outPixels : outPixels * d.dstPixel), -7.0f);
  PanelWeights scratch(k.scratchBytes() / sizeof(float) + 1);
  k.run({in.data(), out.data(), d.residual ? res.data() : nullptr, scratch.data()});
  return plainOf(out, d.K, outPixels, d.dstPixel);
}

bool needsAvx512(std::string const& kernel) { return kernel.find("avx512") != std::string::npos; }

// Random weights and inputs for the case.
struct Operands {
  std::vector<float> kernel, bias, src, residual;
};
Operands operandsOf(KernelCase const& c, ConvDesc const& d) {
  std::mt19937 random(static_cast<unsigned>(c.C * 131 + c.H * 17 + c.K));
  Operands o;
  o.kernel = uniform(d.K * d.C * c.size * c.size, 1.5f / std::sqrt(float(c.C * c.size * c.size)), random);
  o.bias = uniform(d.K, 0.2f, random);
  o.src = uniform(d.C * d.H * d.W, 1.0f, random);
  o.residual = uniform(d.K * d.OH * d.OW, 1.0f, random);
  return o;
}

// The reference convolution of d on plain maps.
std::vector<float> referenceOf(ConvDesc const& d, std::vector<float> const& kernel, std::vector<float> const& src,
                               std::vector<float> const& residual) {
  ConvDesc plain = d;
  plain.srcPixel = plain.dstPixel = plain.residualPixel = 0;
  return runKernel(*nvinfer_cpu::convReference(plain, kernel.data()), plain, src, residual);
}

// The kernel of the case against the reference convolution, on random weights and inputs.
// The kernel's results, checked against the reference.
std::vector<float> expectMatchesTheReference(KernelCase const& c) {
  ConvDesc d = descOf(c);
  Operands const o = operandsOf(c, d);
  d.bias = o.bias.data();
  std::vector<float> got = runKernel(*kernelNamed(c.kernel, d, o.kernel), d, o.src, o.residual);
  EXPECT_LE(engine_test::maxRelativeError(got, referenceOf(d, o.kernel, o.src, o.residual)), 2e-5);
  return got;
}

// A bfloat16 kernel of the case: on the input and weights rounded to bfloat16 the reference's
// results but for the order of the sums, and on the values themselves a bfloat16's rounding away.
// The Winograd kernels round the transformed inputs and weights instead, which their transforms
// then mix: on rounded values theirs is a second rounding away, and well off FP32's sums. The 4 x 4
// tiles' output transform weighs the products by up to 8 (0.03 to 0.054 on these cases, the 2 x 2
// tiles' 0.004 to 0.009).
void expectMatchesTheReferenceInBf16(KernelCase const& c) {
  std::string const name = c.kernel;
  bool const winograd = name.find("winograd") != std::string::npos;
  double const most = !winograd ? 0.02 : name.find("_f4_") != std::string::npos ? 0.08 : 0.015;
  ConvDesc d = descOf(c);
  d.bf16 = true;
  Operands const o = operandsOf(c, d);
  d.bias = o.bias.data();
  std::vector<float> const got = runKernel(*kernelNamed(c.kernel, d, o.kernel), d, o.src, o.residual);
  using engine_test::bf16;
  double const rounded = engine_test::maxRelativeError(got, referenceOf(d, bf16(o.kernel), bf16(o.src), o.residual));
  double const error = engine_test::maxRelativeError(got, referenceOf(d, o.kernel, o.src, o.residual));
  EXPECT_LE(rounded, winograd ? most : 2e-5);
  EXPECT_LE(error, most);
  EXPECT_GT(error, winograd ? 1e-3 : 0.0) << "not computed on bfloat16";
}

class ConvolutionKernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ConvolutionKernels, MatchTheReference) {
  KernelCase const c = GetParam();
  if (needsAvx512(c.kernel) && !host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512))
    GTEST_SKIP() << c.kernel << " needs AVX-512";
  expectMatchesTheReference(c);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EachKernel, ConvolutionKernels,
    ::testing::Values(
        //          kernel                          C    H   W   K  size s  plainIn plainOut residual silu  gap
        KernelCase{"conv1x1_plane_sums",           16,  9, 37,  1, 1, 1, true,  true,  false, false},
        KernelCase{"conv1x1_plane_sums",            7, 33, 40,  4, 1, 1, true,  true,  false, false},
        KernelCase{"conv1x1_avx512",               24,  7, 11, 40, 1, 1, false, false, true,  true,  5},
        KernelCase{"conv1x1_avx512",               64, 13, 13, 80, 1, 1, false, true,  false, false},
        KernelCase{"conv1x1_avx512",                3,  1,  5,  1, 1, 1, false, true,  false, true},
        KernelCase{"conv3x3_direct_avx512",         3, 19, 21, 16, 3, 2, true,  false, false, true},
        KernelCase{"conv3x3_direct_avx512",        16, 20, 25, 40, 3, 1, false, false, true,  true,  3},
        KernelCase{"conv3x3_direct_avx512",        16, 17,  1, 16, 3, 2, false, false, false, false},
        KernelCase{"conv3x3_strided_avx512",       32, 34, 33, 64, 3, 2, false, false, false, true},
        KernelCase{"conv3x3_strided_avx512",       64, 18, 20, 72, 3, 2, false, false, true,  false, 8},
        KernelCase{"conv3x3s1_winograd_f4_avx512", 16, 29, 30, 24, 3, 1, false, false, true,  true,  2},
        KernelCase{"conv3x3s1_winograd_f4_avx512", 96, 40, 28, 32, 3, 1, false, false, false, false},
        KernelCase{"conv3x3s1_winograd_f2_avx512", 40,  7,  9, 33, 3, 1, false, false, false, true},
        KernelCase{"conv3x3s1_winograd_f2_avx512", 64, 14, 15, 64, 3, 1, false, false, true,  false, 16}),
    [](::testing::TestParamInfo<KernelCase> const& info) {
      return std::string(info.param.kernel) + "_" + std::to_string(info.index);
    });
// clang-format on

// Kernels whose work the team splits by its size, at several thread counts: the 1 x 1 kernel's
// blocks of pixels, into the maps of a plain output too, and the Winograd kernel's blocks of
// tiles, whose output channels it splits into parts of whole panels where the blocks are too few
// for the team, or, where a point's weights outweigh its tiles' values, whose steps the team
// takes one after the other (on one thread the blocks): many tiles and whole panels, few tiles,
// output channels that are not whole panels or vectors, a residual and a gap. The strided kernel's
// blocks of output rows on more channels than the implementation list gives it today: 20 and 7
// rows into 4 panels, the last of part of a vector, 4 rows into 9 panels, stride 3. Every split
// sums in the one thread's order, so that a plan gives the same results on every team.
TEST(ConvolutionKernelSplits, MatchTheReferenceOnEveryTeam) {
  if (!host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512)) GTEST_SKIP() << "needs AVX-512";
  // clang-format off
  for (KernelCase const& c : {
           //          kernel                          C    H   W   K  size s  plainIn plainOut residual silu  gap
           KernelCase{"conv3x3s1_winograd_f4_avx512", 48, 21, 21, 200, 3, 1, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f2_avx512", 64, 10, 13, 260, 3, 1, false, false, true,  false, 16},
           KernelCase{"conv3x3s1_winograd_f2_avx512", 96, 20, 19, 256, 3, 1, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f2_avx512",256, 20, 20, 256, 3, 1, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f2_avx512",256,  7,  7, 256, 3, 1, false, false, true,  true},
           KernelCase{"conv3x3s1_winograd_f2_avx512",256,  9, 11, 264, 3, 1, false, false, true,  false, 5},
           KernelCase{"conv3x3s1_winograd_f4_avx512",176, 28, 29, 170, 3, 1, false, false, true,  true,  3},
           KernelCase{"conv1x1_avx512",              256,  7,  7, 320, 1, 1, false, false, true,  true,  3},
           KernelCase{"conv1x1_avx512",              256,  8,  8, 250, 1, 1, false, true,  false, false},
           KernelCase{"conv1x1_avx512",              128, 20, 20, 200, 1, 1, false, false, false, true},
           KernelCase{"conv3x3_strided_avx512",      128, 40, 40, 256, 3, 2, false, false, false, true},
           KernelCase{"conv3x3_strided_avx512",       96, 13, 11, 200, 3, 2, false, false, true,  false, 5},
           KernelCase{"conv3x3_strided_avx512",      256,  8,  9, 520, 3, 2, false, false, true,  true},
           KernelCase{"conv3x3_strided_avx512",       72, 17, 16, 130, 3, 3, false, false, false, true,  3},
       })
    // clang-format on
    {
      std::vector<float> alone;
      for (int const threads : {1, 2, 4, 15}) {
        SCOPED_TRACE(std::string(c.kernel) + " " + std::to_string(c.C) + " x " + std::to_string(c.H) + " x " +
                     std::to_string(c.W) + " -> " + std::to_string(c.K) + " on " + std::to_string(threads) +
                     " threads");
        nvinfer_cpu::ThreadLimit const limit(threads);
        std::vector<float> const got = expectMatchesTheReference(c);
        if (threads == 1) alone = got;
        EXPECT_TRUE(got == alone) << "other results than on one thread";
      }
    }
}

// Our bfloat16 kernels on channel counts off pairs and vectors, output channels in several
// panels, residuals, SiLU and channel views (gaps between pixels), at several thread counts.
TEST(Bf16ConvolutionKernels, MatchTheReferenceWithinBf16Rounding) {
  if (!host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512Bf16)) GTEST_SKIP() << "needs bfloat16 products";
  // clang-format off
  for (KernelCase const& c : {
           //          kernel                   C    H   W   K  size s  plainIn plainOut residual silu  gap
           KernelCase{"conv1x1_bf16_avx512",   23,  7, 11, 40, 1, 1, false, false, true,  true,  5},
           KernelCase{"conv1x1_bf16_avx512",   17,  9,  9, 16, 1, 1, false, false, false, false},
           KernelCase{"conv1x1_bf16_avx512",    1,  3,  5, 33, 1, 1, false, false, false, true},
           KernelCase{"conv1x1_bf16_avx512",   64, 13, 13, 80, 1, 1, false, false, true,  false, 16},
           KernelCase{"conv1x1_bf16_avx512",  128, 20, 20, 200, 1, 1, false, false, false, true},
           KernelCase{"conv1x1_bf16_avx512",  256,  7,  7, 320, 1, 1, false, false, true,  true,  3},
           KernelCase{"conv3x3_bf16_avx512",   32, 34, 33, 64, 3, 2, false, false, false, true},
           KernelCase{"conv3x3_bf16_avx512",   23, 18, 20, 40, 3, 2, false, false, true,  false, 5},
           KernelCase{"conv3x3_bf16_avx512",   16, 17,  1, 16, 3, 2, false, false, false, false},
           KernelCase{"conv3x3_bf16_avx512",   64, 20, 20, 72, 3, 1, false, false, true,  true,  8},
           KernelCase{"conv3x3_bf16_avx512",   17,  7,  9, 130, 3, 1, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f2_bf16_avx512",  40,  7,  9,  33, 3, 1, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f2_bf16_avx512",  33, 14, 15,  64, 3, 1, false, false, true,  false, 16},
           KernelCase{"conv3x3s1_winograd_f2_bf16_avx512", 256, 20, 20, 256, 3, 1, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f2_bf16_avx512", 256,  9, 11, 264, 3, 1, false, false, true,  false, 5},
           KernelCase{"conv3x3s1_winograd_f4_bf16_avx512",  16, 29, 30,  24, 3, 1, false, false, true,  true,  2},
           KernelCase{"conv3x3s1_winograd_f4_bf16_avx512",  95, 40, 28,  32, 3, 1, false, false, false, false},
           KernelCase{"conv3x3s1_winograd_f4_bf16_avx512", 176, 28, 29, 170, 3, 1, false, false, true,  true,  3},
           KernelCase{"conv3x3_bf16_avx512",  130,  9, 10, 300, 3, 2, false, false, true,  true,  3},
       })
    // clang-format on
    for (int const threads : {1, 4, 15}) {
      SCOPED_TRACE(std::string(c.kernel) + " " + std::to_string(c.C) + " x " + std::to_string(c.H) + " x " +
                   std::to_string(c.W) + " -> " + std::to_string(c.K) + " on " + std::to_string(threads) + " threads");
      nvinfer_cpu::ThreadLimit const limit(threads);
      expectMatchesTheReferenceInBf16(c);
    }
}

KORVANE_AVX512 void roundVector(float const* in, uint16_t* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), nvinfer_cpu::roundToBf16(_mm512_loadu_ps(in)));
}

// The Winograd kernels round their transformed inputs 16 at a time as the weights are rounded one
// by one: to the nearest, ties to even, below the halfway point down, infinities out of range.
TEST(Bf16Rounding, VectorsRoundAsSingleValues) {
  if (!host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512)) GTEST_SKIP() << "needs AVX-512";
  float const ulp = std::ldexp(1.0f, -7), half = ulp / 2, below = std::ldexp(1.0f, -20);
  float const in[16] = {1.0f,
                        1.0f + half,
                        1.0f + ulp + half,
                        1.0f + half + below,
                        1.0f + half - below,
                        -(1.0f + ulp + half),
                        0.0f,
                        -0.0f,
                        3.4e38f,
                        -3.4e38f,
                        1e-40f,
                        -3.14159f,
                        65504.0f,
                        0.1f,
                        7.0f / 3,
                        -1e-3f};
  uint16_t out[16];
  roundVector(in, out);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], nvinfer_cpu::bf16Bits(in[i])) << "of " << in[i];
  EXPECT_EQ(out[1], nvinfer_cpu::bf16Bits(1.0f)) << "a tie goes to the even neighbour";
  EXPECT_EQ(out[2], nvinfer_cpu::bf16Bits(1.0f + 2 * ulp)) << "a tie goes to the even neighbour";
}

// The bfloat16 kernels take a layer only on a BF16 plan and a processor with bfloat16 products;
// otherwise it goes to the FP32 kernel as before.
TEST(ConvolutionImplementations, ChooseBf16KernelsOnlyOnBf16PlansWithTheirInstructions) {
  auto const firstApplying = [](ConvDesc const& d, host_cpu::Isa isa) {
    for (auto const& entry : nvinfer_cpu::convolutionImplementations())
      if (entry.applies(d, host_cpu::CpuFeatures{isa})) return std::string(entry.name);
    return std::string("none");
  };
  struct Choice {
    KernelCase c;
    char const* bf16;  // on a BF16 plan with bfloat16 products
    char const* fp32;  // otherwise
  };
  // clang-format off
  for (Choice const& choice : {
           Choice{{"", 64, 13, 13, 80, 1, 1, false, false, true, true, 4}, "conv1x1_bf16_avx512", "conv1x1_avx512"},
           Choice{{"", 32, 34, 33, 64, 3, 2, false, false, false, true}, "conv3x3_bf16_avx512", "conv3x3_strided_avx512"},
           // The Winograd tiles multiply less than direct products, on bfloat16 pairs too; few channels stay direct.
           Choice{{"", 64, 20, 20, 72, 3, 1, false, false, true, true}, "conv3x3s1_winograd_f2_bf16_avx512", "conv3x3s1_winograd_f2_avx512"},
           Choice{{"", 32, 40, 40, 32, 3, 1, false, false, false, true}, "conv3x3s1_winograd_f4_bf16_avx512", "conv3x3s1_winograd_f4_avx512"},
           Choice{{"", 128, 7, 7, 128, 3, 1, false, false, false, true}, "conv3x3s1_winograd_f2_bf16_avx512", "conv3x3s1_winograd_f2_avx512"},
           Choice{{"", 24, 20, 20, 64, 3, 1, false, false, false, true}, "conv3x3_bf16_avx512", "onednn"},
           Choice{{"", 16, 19, 21, 16, 3, 2, false, false, false, true}, "conv3x3_direct_avx512", "conv3x3_direct_avx512"},
       }) {
    // clang-format on
    ConvDesc d = descOf(choice.c);
    EXPECT_EQ(firstApplying(d, host_cpu::Isa::kAvx512Bf16), choice.fp32);
    d.bf16 = true;
    EXPECT_EQ(firstApplying(d, host_cpu::Isa::kAvx512Bf16), choice.bf16);
    EXPECT_EQ(firstApplying(d, host_cpu::Isa::kAvx512Vnni), choice.fp32);
  }
}

// A deconvolution whose 2 x 2 windows tile the output, channels-last in and out.
TEST(DeconvolutionKernels, TiledMatchesTheReference) {
  if (!host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512)) GTEST_SKIP() << "needs AVX-512";
  for (int32_t const gap : {0, 5}) {
    ConvDesc d{};
    d.C = 24, d.H = 5, d.W = 7, d.K = 32, d.OH = 10, d.OW = 14;
    d.window = nvinfer_cpu::Window{{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}};
    d.srcPixel = d.C + gap, d.dstPixel = d.K + gap;
    std::mt19937 random(static_cast<unsigned>(gap + 1));
    std::vector<float> const kernel = uniform(d.C * d.K * 4, 0.3f, random), bias = uniform(d.K, 0.2f, random);
    std::vector<float> const src = uniform(d.C * d.H * d.W, 1.0f, random);
    d.bias = bias.data();
    // Map (i * 2 + j) * K + k of input channel c: the kernel's weight [c][k][i][j].
    int64_t const maps = d.K * 4;
    std::vector<float> weights(static_cast<size_t>(maps * d.C)), biases(static_cast<size_t>(maps));
    for (int64_t c = 0; c < d.C; ++c)
      for (int64_t k = 0; k < d.K; ++k)
        for (int64_t t = 0; t < 4; ++t) {
          weights[(t * d.K + k) * d.C + c] = kernel[(c * d.K + k) * 4 + t];
          biases[t * d.K + k] = bias[k];
        }
    auto product = std::make_shared<nvinfer_cpu::TileProduct const>(
        nvinfer_cpu::TileProduct{nvinfer_cpu::arrangeForProduct(weights.data(), maps, d.C, 1), biases});
    std::vector<float> const got = runKernel(*nvinfer_cpu::deconvTiledAvx512(d, product), d, src, {});
    ConvDesc plain = d;
    plain.srcPixel = plain.dstPixel = 0;
    std::vector<float> const want = runKernel(*nvinfer_cpu::deconvReference(plain, kernel.data()), plain, src, {});
    EXPECT_LE(engine_test::maxRelativeError(got, want), 2e-5) << "gap " << gap;
  }
}

// The implementation list takes each case above to its kernel on AVX-512, and to oneDNN (or the
// plane sums, which any processor runs) below it.
TEST(ConvolutionImplementations, ChooseEachKernelOnlyWhereItsInstructionsRun) {
  auto const firstApplying = [](ConvDesc const& d, host_cpu::Isa isa) {
    for (auto const& entry : nvinfer_cpu::convolutionImplementations())
      if (entry.applies(d, host_cpu::CpuFeatures{isa})) return std::string(entry.name);
    return std::string("none");
  };
  for (KernelCase const& c : {
           KernelCase{"conv1x1_plane_sums", 16, 9, 37, 1, 1, 1, true, true, false, false},
           KernelCase{"conv1x1_avx512", 64, 13, 13, 80, 1, 1, false, true, false, false},
           KernelCase{"conv3x3_direct_avx512", 3, 19, 21, 16, 3, 2, true, false, false, true},
           KernelCase{"conv3x3_strided_avx512", 32, 34, 33, 64, 3, 2, false, false, false, true},
           KernelCase{"conv3x3s1_winograd_f4_avx512", 16, 29, 30, 24, 3, 1, false, false, true, true},
           KernelCase{"conv3x3s1_winograd_f2_avx512", 40, 7, 9, 33, 3, 1, false, false, false, true},
       }) {
    ConvDesc const d = descOf(c);
    EXPECT_EQ(firstApplying(d, host_cpu::Isa::kAvx512), c.kernel);
    EXPECT_EQ(firstApplying(d, host_cpu::Isa::kAvx2), needsAvx512(c.kernel) ? "onednn" : c.kernel) << c.kernel;
  }
  // Below the thresholds: 3 x 3 maps of 6 x 6 (Winograd's smallest is 7 x 7), a stride-2 layer of
  // 15 x 15 outputs, a grouped 1 x 1 convolution.
  ConvDesc small = descOf({"", 64, 6, 6, 64, 3, 1, false, false, false, true});
  EXPECT_EQ(firstApplying(small, host_cpu::Isa::kAvx512), "onednn");
  ConvDesc strided = descOf({"", 32, 30, 30, 64, 3, 2, false, false, false, true});
  EXPECT_EQ(firstApplying(strided, host_cpu::Isa::kAvx512), "onednn");
  ConvDesc grouped = descOf({"", 64, 13, 13, 80, 1, 1, false, false, false, false});
  grouped.groups = 2;
  EXPECT_EQ(firstApplying(grouped, host_cpu::Isa::kAvx512), "onednn");
  EXPECT_EQ(nvinfer_cpu::convolutionImplementations().back().name, std::string("reference"));
}

}  // namespace
