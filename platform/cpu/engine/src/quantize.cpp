#include "quantize.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "threads.h"

namespace nvinfer_cpu {
namespace {

// Clamped before the conversion, which turns values beyond the int32 range into INT32_MIN; the
// conversion rounds half to even in the default rounding mode.
__m128i toLevels(float const* src, __m128 inverse, __m128 zero) {
  __m128 const lo = _mm_set1_ps(0.0f), hi = _mm_set1_ps(255.0f);
  auto four = [&](int i) {
    __m128 const level = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(src + i), inverse), zero);
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(level, lo), hi));
  };
  return _mm_packus_epi16(_mm_packs_epi32(four(0), four(4)), _mm_packs_epi32(four(8), four(12)));
}

}  // namespace

void quantizeChannelsLast(float const* src, int64_t pixels, int64_t channels, int64_t pixelStride, float inverseScale,
                          int32_t zeroPoint, uint8_t* dst) {
  auto const zero = static_cast<float>(zeroPoint);
  __m128 const inverse = _mm_set1_ps(inverseScale), shift = _mm_set1_ps(zero);
  parallelEach(1, pixels, loopTeam(pixels * channels), [&](int32_t, int64_t p) {
    float const* from = src + p * pixelStride;
    uint8_t* to = dst + p * channels;
    int64_t c = 0;
    for (; c + 16 <= channels; c += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + c), toLevels(from + c, inverse, shift));
    for (; c < channels; ++c) {
      float const q = std::nearbyint(from[c] * inverseScale + zero);
      to[c] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, q)));
    }
  });
}

}  // namespace nvinfer_cpu
