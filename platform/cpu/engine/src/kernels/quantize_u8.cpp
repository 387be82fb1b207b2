/*
 * Converts floats to saturated u8 levels, with a scalar loop as the reference, an SSE2 version
 * taking 16 values a step, and a selector that picks a kernel from the host's feature table.
 */
#include "quantize_u8.h"

#include <cpu_features.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace nvinfer_cpu {

void quantize_u8_reference(QuantizeU8 const& p) {
  auto const zero = static_cast<float>(p.zeroPoint);
  for (int64_t i = 0; i < p.count; ++i) {
    float const q = std::nearbyint(p.src[i] * p.inverseScale + zero);
    p.dst[i] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, q)));
  }
}

// Clamped before the conversion, which turns values beyond the int32 range into INT32_MIN; the
// conversion rounds half to even in the default rounding mode.
void quantize_u8_baseline(QuantizeU8 const& p) {
  __m128 const inverse = _mm_set1_ps(p.inverseScale), zero = _mm_set1_ps(static_cast<float>(p.zeroPoint));
  __m128 const lo = _mm_set1_ps(0.0f), hi = _mm_set1_ps(255.0f);
  // With the bound as second operand, maxps turns a NaN into 0, as std::max(0.0f, q) does in the
  // reference.
  auto four = [&](int64_t i) {
    __m128 const level = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p.src + i), inverse), zero);
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(level, lo), hi));
  };
  int64_t i = 0;
  // Both packs keep the order of the values, and their saturation changes nothing after the clamp
  // to 0..255.
  for (; i + 16 <= p.count; i += 16)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(p.dst + i),
        _mm_packus_epi16(_mm_packs_epi32(four(i), four(i + 4)), _mm_packs_epi32(four(i + 8), four(i + 12))));
  // Finishes the last 0 to 15 values: a count of 37 leaves 5.
  quantize_u8_reference({p.src + i, p.dst + i, p.count - i, p.inverseScale, p.zeroPoint});
}

QuantizeU8Kernel quantizeU8Kernel() {
  return host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512) ? quantize_u8_avx512 : quantize_u8_baseline;
}

}  // namespace nvinfer_cpu
