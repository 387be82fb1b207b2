#include "max_pool_f32.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace nvinfer_cpu {
namespace {

// The vectors of each build, of its native width: wider ones the compiler splits element by element.
using Avx512 = float __attribute__((vector_size(64)));
using Sse = float __attribute__((vector_size(16)));

template <typename Lanes>
constexpr int64_t kLanes = sizeof(Lanes) / sizeof(float);

// kept = std::max(kept, p[0, n)) lane by lane (maxps); lanes past n are left as they are.
// Vectors pass by reference: by value their calling convention would depend on the target.
template <typename Lanes>
[[gnu::always_inline]] inline void keepLarger(Lanes& kept, float const* p, int64_t n) {
  Lanes v = kept;
  std::memcpy(&v, p, static_cast<size_t>(n) * sizeof(float));
  kept = kept < v ? v : kept;
}

template <typename Lanes>
[[gnu::always_inline]] inline void keepLarger(Lanes& kept, Lanes const& v) {
  kept = kept < v ? v : kept;
}

// The window of output index o along an axis of `extent`, clipped to the input.
struct Span {
  int64_t begin, end;
};
Span window(int64_t o, int32_t kernel, int32_t stride, int32_t pre, int64_t extent) {
  int64_t const first = o * stride - pre;
  return {std::max<int64_t>(first, 0), std::min<int64_t>(first + kernel, extent)};
}

// Vectors of the maxima down a strip's columns: 32 KB on the stack for AVX-512.
constexpr int64_t kColumnVectors = 512;
constexpr int64_t kChunkVectors = kColumnVectors / kMaxPoolWindowWidth;  // channels taken together

// f(v, n) for vectors v of a chunk of `channels`, n lanes each: all kLanes but the last's.
template <typename Lanes, typename F>
[[gnu::always_inline]] inline void eachVector(int64_t channels, F const& f) {
  int64_t const whole = channels / kLanes<Lanes>;
  for (int64_t v = 0; v < whole; ++v) f(v, kLanes<Lanes>);
  if (int64_t const tail = channels - whole * kLanes<Lanes>; tail > 0) f(whole, tail);
}

// Channels [c, c + channels) of output row oy, strip by strip. The loops run along the channels
// of a pixel, contiguous in memory and independent of one another. Maxima start from -FLT_MAX,
// as the reference's do, so that NaNs (never greater) are passed over alike; padded columns hold
// -FLT_MAX.
template <typename Lanes>
[[gnu::always_inline]] inline void poolChunk(MaxPoolF32 const& p, int64_t oy, int64_t c, int64_t channels) {
  int64_t const vectors = (channels + kLanes<Lanes> - 1) / kLanes<Lanes>;
  int32_t const k = p.kernel[1], s = p.stride[1];
  Lanes column[kColumnVectors];
  Lanes const lowest = Lanes{} - FLT_MAX;
  Span const rows = window(oy, p.kernel[0], p.stride[0], p.pre[0], p.height);
  // Output pixels whose windows lie within the input pixels the column holds.
  int64_t const pixels = kColumnVectors / vectors;
  int64_t const strip = std::max<int64_t>(1, (pixels - k) / s + 1);
  float* const out = p.dst + oy * p.outWidth * p.dstPixelStride + c;
  for (int64_t ox = 0; ox < p.outWidth; ox += strip) {
    int64_t const outputs = std::min(strip, p.outWidth - ox);
    int64_t const first = ox * s - p.pre[1], span = (outputs - 1) * s + k;  // column i is input x = first + i
    int64_t const begin = std::max<int64_t>(0, -first), end = std::min(span, p.width - first);
    std::fill(column, column + span * vectors, lowest);
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      float const* row = p.src + (y * p.width + first) * p.srcPixelStride + c;
      for (int64_t i = begin; i < end; ++i) {
        Lanes* m = column + i * vectors;
        float const* pixel = row + i * p.srcPixelStride;
        eachVector<Lanes>(channels, [&](int64_t v, int64_t n) { keepLarger(m[v], pixel + v * kLanes<Lanes>, n); });
      }
    }
    for (int64_t o = 0; o < outputs; ++o) {
      Lanes const* m = column + o * s * vectors;
      float* pixel = out + (ox + o) * p.dstPixelStride;
      eachVector<Lanes>(channels, [&](int64_t v, int64_t n) {
        Lanes result = m[v];
        for (int32_t j = 1; j < k; ++j) keepLarger(result, m[j * vectors + v]);
        std::memcpy(pixel + v * kLanes<Lanes>, &result, static_cast<size_t>(n) * sizeof(float));
      });
    }
  }
}

template <typename Lanes>
[[gnu::always_inline]] inline void poolRows(MaxPoolF32 const& p, int64_t first, int64_t end) {
  int64_t const chunk = kChunkVectors * kLanes<Lanes>;
  for (int64_t oy = first; oy < end; ++oy)
    for (int64_t c = 0; c < p.channels; c += chunk) poolChunk<Lanes>(p, oy, c, std::min(chunk, p.channels - c));
}

}  // namespace

__attribute__((target("avx512f"))) void max_pool_f32_avx512(MaxPoolF32 const& p, int64_t first, int64_t end) {
  poolRows<Avx512>(p, first, end);
}

void max_pool_f32_baseline(MaxPoolF32 const& p, int64_t first, int64_t end) { poolRows<Sse>(p, first, end); }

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
