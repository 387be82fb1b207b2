#include "max_pool_f32.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace nvinfer_cpu {
namespace {

constexpr int64_t kLanes = 16;  // channels taken together: one AVX-512 vector, four SSE ones
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// kept = std::max(kept, p[0, n)) lane by lane (maxps); lanes past n are left as they are.
// Vectors pass by reference: by value their calling convention would depend on the target.
[[gnu::always_inline]] inline void keepLarger(Lanes& kept, float const* p, int64_t n) {
  Lanes v = kept;
  std::memcpy(&v, p, static_cast<size_t>(n) * sizeof(float));
  kept = kept < v ? v : kept;
}

[[gnu::always_inline]] inline void keepLarger(Lanes& kept, Lanes const& v) { kept = kept < v ? v : kept; }

// The window of output index o along an axis of `extent`, clipped to the input.
struct Span {
  int64_t begin, end;
};
Span window(int64_t o, int32_t kernel, int32_t stride, int32_t pre, int64_t extent) {
  int64_t const first = o * stride - pre;
  return {std::max<int64_t>(first, 0), std::min<int64_t>(first + kernel, extent)};
}

// Channels [c, c + lanes) of output row oy, strip by strip. Each loop runs over pixels whose
// maxima are independent, so that the maxps do not wait on one another. Maxima start from
// -FLT_MAX, as the reference's do, so that NaNs (never greater) are passed over alike, and
// padded columns hold -FLT_MAX.
template <bool kFull>
[[gnu::always_inline]] inline void poolBlock(MaxPoolF32 const& p, int64_t oy, int64_t c, int64_t lanes) {
  int64_t const n = kFull ? kLanes : lanes;
  int32_t const k = p.kernel[1], s = p.stride[1];
  Lanes column[kMaxPoolStripPixels], result[kMaxPoolStripPixels];
  Lanes const lowest = Lanes{} - FLT_MAX;
  Span const rows = window(oy, p.kernel[0], p.stride[0], p.pre[0], p.height);
  // Output pixels whose windows lie within kMaxPoolStripPixels input pixels.
  int64_t const strip = std::max<int64_t>(1, (kMaxPoolStripPixels - k) / s + 1);
  float* const out = p.dst + oy * p.outWidth * p.dstPixelStride + c;
  for (int64_t ox = 0; ox < p.outWidth; ox += strip) {
    int64_t const outputs = std::min(strip, p.outWidth - ox);
    int64_t const first = ox * s - p.pre[1], span = (outputs - 1) * s + k;  // column i is input x = first + i
    int64_t const begin = std::max<int64_t>(0, -first), end = std::min(span, p.width - first);
    std::fill(column, column + span, lowest);
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      float const* v = p.src + (y * p.width + first) * p.srcPixelStride + c;
      for (int64_t i = begin; i < end; ++i) keepLarger(column[i], v + i * p.srcPixelStride, n);
    }
    for (int64_t o = 0; o < outputs; ++o) result[o] = column[o * s];
    for (int32_t j = 1; j < k; ++j)
      for (int64_t o = 0; o < outputs; ++o) keepLarger(result[o], column[o * s + j]);
    for (int64_t o = 0; o < outputs; ++o)
      std::memcpy(out + (ox + o) * p.dstPixelStride, &result[o], static_cast<size_t>(n) * sizeof(float));
  }
}

[[gnu::always_inline]] inline void poolRows(MaxPoolF32 const& p, int64_t first, int64_t end) {
  for (int64_t oy = first; oy < end; ++oy) {
    int64_t c = 0;
    for (; c + kLanes <= p.channels; c += kLanes) poolBlock<true>(p, oy, c, kLanes);
    if (c < p.channels) poolBlock<false>(p, oy, c, p.channels - c);
  }
}

}  // namespace

__attribute__((target("avx512f"))) void max_pool_f32_avx512(MaxPoolF32 const& p, int64_t first, int64_t end) {
  poolRows(p, first, end);
}

void max_pool_f32_baseline(MaxPoolF32 const& p, int64_t first, int64_t end) { poolRows(p, first, end); }

void max_pool_f32_reference(MaxPoolF32 const& p, int64_t first, int64_t end) {
  for (int64_t oy = first; oy < end; ++oy)
    for (int64_t ox = 0; ox < p.outWidth; ++ox)
      for (int64_t c = 0; c < p.channels; ++c) {
        Span const rows = window(oy, p.kernel[0], p.stride[0], p.pre[0], p.height);
        Span const columns = window(ox, p.kernel[1], p.stride[1], p.pre[1], p.width);
        float maximum = -FLT_MAX;
        for (int64_t y = rows.begin; y < rows.end; ++y)
          for (int64_t x = columns.begin; x < columns.end; ++x)
            maximum = std::max(maximum, p.src[(y * p.width + x) * p.srcPixelStride + c]);
        p.dst[(oy * p.outWidth + ox) * p.dstPixelStride + c] = maximum;
      }
}

}  // namespace nvinfer_cpu
