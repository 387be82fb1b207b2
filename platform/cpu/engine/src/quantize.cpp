#include "quantize.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "threads.h"

namespace nvinfer_cpu {
namespace {

// Clamped before the conversion, which turns values beyond the int32 range into INT32_MIN; the
// conversion rounds half to even in the default rounding mode.
__m128i toIntegers(float const* src, __m128 inverse) {
  __m128 const lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f);
  auto four = [&](int i) {
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(src + i), inverse), lo), hi));
  };
  return _mm_packs_epi16(_mm_packs_epi32(four(0), four(4)), _mm_packs_epi32(four(8), four(12)));
}

}  // namespace

void quantizeChannelsLast(float const* src, int64_t pixels, int64_t channels, int64_t pixelStride, float inverseScale,
                          int8_t* dst) {
  __m128 const inverse = _mm_set1_ps(inverseScale);
  parallelEach(1, pixels, loopTeam(pixels * channels), [&](int32_t, int64_t p) {
    float const* from = src + p * pixelStride;
    int8_t* to = dst + p * channels;
    int64_t c = 0;
    for (; c + 16 <= channels; c += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + c), toIntegers(from + c, inverse));
    for (; c < channels; ++c) {
      float const q = std::nearbyint(from[c] * inverseScale);
      to[c] = static_cast<int8_t>(std::min(127.0f, std::max(-128.0f, q)));
    }
  });
}

}  // namespace nvinfer_cpu
