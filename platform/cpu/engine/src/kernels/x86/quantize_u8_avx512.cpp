#include <immintrin.h>

#include "../quantize_u8.h"

#define KORVANE_AVX512 __attribute__((target("avx512f")))

namespace nvinfer_cpu {

// GCC 12 takes the undefined pass-through operand of these intrinsics for an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

// The rounding-mode forms are built-in calls, which the compiler does not contract into a fused
// multiply-add (it does with the plain ones, and some levels would come out otherwise).
KORVANE_AVX512 inline __m512i levels(__m512 x, __m512 inverse, __m512 zero) {
  __m512 const level =
      _mm512_add_round_ps(_mm512_mul_round_ps(x, inverse, _MM_FROUND_CUR_DIRECTION), zero, _MM_FROUND_CUR_DIRECTION);
  return _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(level, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
}

}  // namespace

// Sixteen values a vector, the last few under a mask: sources of 16, 48 or 80 channels per pixel
// take no scalar loop.
KORVANE_AVX512 void quantize_u8_avx512(QuantizeU8 const& p) {
  __m512 const inverse = _mm512_set1_ps(p.inverseScale), zero = _mm512_set1_ps(static_cast<float>(p.zeroPoint));
  int64_t i = 0;
  for (; i + 16 <= p.count; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.dst + i),
                     _mm512_cvtepi32_epi8(levels(_mm512_loadu_ps(p.src + i), inverse, zero)));
  if (i < p.count) {
    auto const rest = static_cast<__mmask16>((1u << (p.count - i)) - 1);
    _mm512_mask_cvtepi32_storeu_epi8(p.dst + i, rest, levels(_mm512_maskz_loadu_ps(rest, p.src + i), inverse, zero));
  }
}

// Lanes [0, left) of a vector, none for left <= 0.
inline __mmask16 lanes(int64_t left) {
  return left >= 16 ? 0xFFFF : left <= 0 ? 0 : static_cast<__mmask16>((1u << left) - 1);
}

// A pixel's values and its padding in one pass: lanes past the values load 0, whose level is the
// zero point. Per pixel calls of the kernel above cost det-n's 16-channel 3 x 3 at 160 x 160 a
// sixth of its time on one thread (315 us against 271).
KORVANE_AVX512 void quantize_u8_pixels_avx512(QuantizeU8 const& p, int64_t pixels, int64_t srcPixel, int64_t dstPixel) {
  __m512 const inverse = _mm512_set1_ps(p.inverseScale), zero = _mm512_set1_ps(static_cast<float>(p.zeroPoint));
  for (int64_t i = 0; i < pixels; ++i) {
    float const* src = p.src + i * srcPixel;
    uint8_t* dst = p.dst + i * dstPixel;
    for (int64_t c = 0; c < dstPixel; c += 16)
      _mm512_mask_cvtepi32_storeu_epi8(dst + c, lanes(dstPixel - c),
                                       levels(_mm512_maskz_loadu_ps(lanes(p.count - c), src + c), inverse, zero));
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace nvinfer_cpu
