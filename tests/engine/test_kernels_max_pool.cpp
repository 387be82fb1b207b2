// The channels-last max pooling's vector kernels against the reference, bit for bit: windows
// padded on either side or not at all, strided, rows wider than the kernels' strip of columns,
// channels that fill no whole vector or more than one chunk, pixels wider than their channels,
// and a band of rows.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel_variants.h"
#include "kernels/max_pool_f32.h"

namespace {

using nvinfer_cpu::MaxPoolF32;
using Variant = KernelVariant<nvinfer_cpu::MaxPoolF32Kernel>;

class MaxPool : public testing::TestWithParam<Variant> {};

struct Case {
  char const* name;
  int64_t channels, height, width;
  int32_t kernel[2], stride[2], pre[2], post[2];
  int64_t srcGap, dstGap;  // floats past the channels of each pixel
  int64_t first, end;      // output rows, -1: all
};

int64_t outExtent(int64_t extent, int32_t kernel, int32_t stride, int32_t pre, int32_t post) {
  return (extent + pre + post - kernel) / stride + 1;
}

float const kUnset = -7.5f;

// The case's pooling by the variant and by the reference, each on its own copy of the output.
void pool(Case const& c, std::vector<float> const& src, Variant const& variant, std::vector<float>& got,
          std::vector<float>& want) {
  int64_t const OH = outExtent(c.height, c.kernel[0], c.stride[0], c.pre[0], c.post[0]);
  int64_t const OW = outExtent(c.width, c.kernel[1], c.stride[1], c.pre[1], c.post[1]);
  int64_t const dstPixel = c.channels + c.dstGap;
  got.assign(OH * OW * dstPixel, kUnset);
  want = got;
  MaxPoolF32 p{src.data(),
               got.data(),
               c.channels,
               c.height,
               c.width,
               OW,
               c.channels + c.srcGap,
               dstPixel,
               {c.kernel[0], c.kernel[1]},
               {c.stride[0], c.stride[1]},
               {c.pre[0], c.pre[1]}};
  int64_t const first = c.first < 0 ? 0 : c.first, end = c.end < 0 ? OH : c.end;
  variant.function(p, first, end);
  p.dst = want.data();
  nvinfer_cpu::max_pool_f32_reference(p, first, end);
}

TEST_P(MaxPool, MatchesTheReferenceBitForBit) {
  KORVANE_SKIP_ABOVE_TABLE(GetParam());
  Case const cases[] = {
      {"SppfWindow", 128, 20, 20, {5, 5}, {1, 1}, {2, 2}, {2, 2}, 0, 0, -1, -1},
      {"PartialVectorAndGaps", 37, 9, 11, {5, 5}, {1, 1}, {2, 2}, {2, 2}, 19, 5, -1, -1},
      {"Stride2Pad1", 48, 15, 13, {3, 3}, {2, 2}, {1, 1}, {1, 1}, 0, 3, -1, -1},
      {"UnpaddedRectangle", 16, 7, 12, {2, 4}, {2, 3}, {0, 0}, {0, 0}, 0, 0, -1, -1},
      {"PaddingOnOneSide", 20, 8, 9, {3, 3}, {1, 1}, {2, 0}, {0, 2}, 4, 0, -1, -1},
      {"StrideBeyondTheWindow", 17, 10, 13, {2, 2}, {3, 4}, {1, 1}, {0, 0}, 0, 0, -1, -1},
      {"RowsWiderThanAStrip", 32, 4, 600, {3, 9}, {1, 1}, {1, 4}, {1, 4}, 0, 1, -1, -1},
      {"StridedRowsWiderThanAStrip", 3, 3, 700, {1, 7}, {1, 3}, {0, 3}, {0, 3}, 1, 0, -1, -1},
      {"OneBandOfRows", 64, 12, 10, {5, 5}, {1, 1}, {2, 2}, {2, 2}, 0, 0, 3, 8},
      {"ChannelsOfTwoChunks", 300, 6, 7, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 4, 2, -1, -1},
      {"OnePixel", 5, 1, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, 0, 0, -1, -1},
  };
  for (Case const& c : cases) {
    std::vector<float> const src = uniformValues((c.height * c.width) * (c.channels + c.srcGap), -3.0f, 3.0f, 11);
    std::vector<float> got, want;
    pool(c, src, GetParam(), got, want);
    int64_t differ = 0, first = -1;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && differ++ == 0) first = static_cast<int64_t>(i);
    EXPECT_EQ(differ, 0) << c.name << ": first at " << first << ", " << got[first] << " for " << want[first];
    // Rows outside the band, and the gaps between pixels, stay as they were.
    int64_t unset = 0;
    for (float v : want) unset += v == kUnset;
    EXPECT_EQ(std::count(got.begin(), got.end(), kUnset), unset) << c.name;
  }
}

// As the reference, which starts from -FLT_MAX: a NaN is never the maximum, and a window of
// -infinity gives -FLT_MAX.
TEST_P(MaxPool, PassesOverNanAsTheReferenceDoes) {
  KORVANE_SKIP_ABOVE_TABLE(GetParam());
  float const inf = std::numeric_limits<float>::infinity();
  Case const c{"Nan", 18, 1, 3, {1, 2}, {1, 1}, {0, 1}, {0, 0}, 0, 0, -1, -1};
  // Pixels (NaN..., 1...), (-inf...) and (2...): channel 17 of the first pixel is 1 instead.
  std::vector<float> src(3 * 18);
  for (int64_t ch = 0; ch < 18; ++ch) {
    src[ch] = ch == 17 ? 1.0f : std::nanf("");
    src[18 + ch] = -inf;
    src[36 + ch] = 2.0f;
  }
  std::vector<float> got, want;
  pool(c, src, GetParam(), got, want);
  for (int64_t ch = 0; ch < 18; ++ch) {
    EXPECT_EQ(got[ch], ch == 17 ? 1.0f : -FLT_MAX) << "channel " << ch << " of the padded first window";
    EXPECT_EQ(got[18 + ch], ch == 17 ? 1.0f : -FLT_MAX) << "channel " << ch << " of NaN and -infinity";
    EXPECT_EQ(got[36 + ch], 2.0f) << "channel " << ch;
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, MaxPool,
    testing::Values(Variant{"max_pool_f32_avx512", nvinfer_cpu::max_pool_f32_avx512, host_cpu::Isa::kAvx512},
                    Variant{"max_pool_f32_baseline", nvinfer_cpu::max_pool_f32_baseline, host_cpu::Isa::kBaseline}),
    variantName<nvinfer_cpu::MaxPoolF32Kernel>);

}  // namespace
