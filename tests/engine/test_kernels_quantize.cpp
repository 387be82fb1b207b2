// The quantisation of integer convolutions' sources against its reference, level for level:
// values at half a level (rounded to even), beyond the range at both ends, infinities and NaN,
// runs of every length around the vectors' width, and the bytes after a run left as they were.

#include <cpu_features.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_variants.h"
#include "kernels/quantize_u8.h"

namespace {

using nvinfer_cpu::QuantizeU8;
using Variant = KernelVariant<nvinfer_cpu::QuantizeU8Kernel>;

class QuantizeU8Test : public testing::TestWithParam<Variant> {};

// Values at each quarter level from -50 to 300, halves among them, then the values no range
// holds, and random ones; at a scale whose inverse is not exact, values whose level a fused
// multiply-add would round the other way (the product rounded first lands on the other side of a
// half level).
std::vector<float> quantizeSources(float scale, int32_t zeroPoint) {
  float const inf = std::numeric_limits<float>::infinity(), inverse = 1.0f / scale;
  auto const zero = static_cast<float>(zeroPoint);
  std::vector<float> src;
  for (int32_t q = -200; q <= 1200; ++q) src.push_back((static_cast<float>(q) / 4 - zeroPoint) * scale);
  for (float v : {inf, -inf, std::nanf(""), 1e30f, -1e30f, 0.0f, -0.0f}) src.push_back(v);
  std::vector<float> const random = uniformValues(333, -300 * scale, 300 * scale, 9);
  src.insert(src.end(), random.begin(), random.end());
  // Near each half level, a few units in the last place apart: where the product's rounding
  // decides the level.
  size_t fused = 0;
  for (int32_t level = -zeroPoint; level < 256 - zeroPoint; ++level) {
    float x = (static_cast<float>(level) + 0.5f) * scale;
    for (int32_t step = 0; step < 8; ++step, x = std::nextafter(x, inf)) {
      volatile float const product = x * inverse;
      if (std::nearbyint(product + zero) != std::nearbyint(std::fma(x, inverse, zero)) && fused++ < 40)
        src.push_back(x);
    }
  }
  return src;
}

TEST_P(QuantizeU8Test, GivesTheReferencesLevels) {
  KORVANE_SKIP_ABOVE_TABLE(GetParam());
  int32_t const zeroPoint = 37;
  uint8_t const kUnset = 0xa5;
  for (float scale : {0.25f, 0.0371f}) {
    std::vector<float> const src = quantizeSources(scale, zeroPoint);
    for (int64_t count : std::vector<int64_t>{0, 1, 7, 15, 16, 17, 31, 33, 48, 80, static_cast<int64_t>(src.size())})
      for (int64_t first : {int64_t{0}, int64_t{3}}) {
        if (first + count > static_cast<int64_t>(src.size())) continue;
        std::vector<uint8_t> got(count + 16, kUnset), want = got;
        GetParam().function(QuantizeU8{src.data() + first, got.data(), count, 1.0f / scale, zeroPoint});
        nvinfer_cpu::quantize_u8_reference(QuantizeU8{src.data() + first, want.data(), count, 1.0f / scale, zeroPoint});
        for (int64_t i = 0; i < count + 16; ++i)
          ASSERT_EQ(int{got[i]}, int{want[i]}) << "value " << i << " of " << count << " from " << first << " at scale "
                                               << scale << ": " << (i < count ? src[first + i] : 0.0f);
      }
  }
}

// At a scale whose inverse is not exact, the sources hold values a fused multiply-add would
// quantise otherwise.
TEST(QuantizeU8Sources, HoldValuesThatTellAFusedMultiplyAddApart) {
  EXPECT_GT(quantizeSources(0.0371f, 37).size(), quantizeSources(0.25f, 37).size());
}

// The reference itself, on values whose levels are known: half to even, then saturation.
TEST(QuantizeU8Reference, RoundsHalfToEvenAndSaturates) {
  std::vector<float> const src{0.5f, 1.5f, 2.5f, -0.6f, -200.0f, 254.5f, 255.5f, 1e9f};
  std::vector<uint8_t> got(src.size());
  nvinfer_cpu::quantize_u8_reference(QuantizeU8{src.data(), got.data(), static_cast<int64_t>(src.size()), 1.0f, 0});
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 2, 2, 0, 0, 254, 255, 255}));
  nvinfer_cpu::quantize_u8_reference(QuantizeU8{src.data(), got.data(), 3, 2.0f, 10});
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 3), (std::vector<uint8_t>{11, 13, 15}));
}

// Channels-last pixels into levels of whole groups of four: each pixel's values as the reference
// gives them, the bytes up to the next pixel at the zero point's level, nothing written past the
// last pixel.
TEST(QuantizeU8Pixels, GivesTheReferencesLevelsAndPadsWithTheZeroPoint) {
  if (!host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512)) GTEST_SKIP() << "needs AVX-512";
  int32_t const zeroPoint = 201;
  uint8_t const kUnset = 0xa5;
  float const scale = 0.0371f;
  std::vector<float> const src = quantizeSources(scale, zeroPoint);
  struct Shape {
    int64_t channels, srcPixel, dstPixel;
  };
  for (Shape const& s : {Shape{16, 16, 16}, Shape{13, 20, 16}, Shape{5, 5, 8}, Shape{3, 7, 4}, Shape{30, 32, 32},
                         Shape{64, 80, 64}}) {
    int64_t const pixels = static_cast<int64_t>(src.size()) / s.srcPixel;
    std::vector<uint8_t> got(static_cast<size_t>(pixels * s.dstPixel + 16), kUnset);
    nvinfer_cpu::quantize_u8_pixels_avx512(QuantizeU8{src.data(), got.data(), s.channels, 1.0f / scale, zeroPoint},
                                           pixels, s.srcPixel, s.dstPixel);
    std::vector<uint8_t> want(got.size(), kUnset);
    for (int64_t p = 0; p < pixels; ++p) {
      nvinfer_cpu::quantize_u8_reference(
          QuantizeU8{src.data() + p * s.srcPixel, want.data() + p * s.dstPixel, s.channels, 1.0f / scale, zeroPoint});
      for (int64_t c = s.channels; c < s.dstPixel; ++c) want[p * s.dstPixel + c] = static_cast<uint8_t>(zeroPoint);
    }
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(int{got[i]}, int{want[i]}) << "byte " << i << " of " << s.channels << " channels, " << s.srcPixel
                                           << " floats and " << s.dstPixel << " levels a pixel";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, QuantizeU8Test,
    testing::Values(Variant{"quantize_u8_avx512", nvinfer_cpu::quantize_u8_avx512, host_cpu::Isa::kAvx512},
                    Variant{"quantize_u8_baseline", nvinfer_cpu::quantize_u8_baseline, host_cpu::Isa::kBaseline}),
    variantName<nvinfer_cpu::QuantizeU8Kernel>);

}  // namespace
