#pragma once

// The activation our own convolution kernels fuse, sixteen lanes at a time.

#include <immintrin.h>

#define KORVANE_AVX512 __attribute__((target("avx512f,fma")))

namespace nvinfer_cpu {

// GCC 12 takes the undefined pass-through operand of these intrinsics for an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// x sigmoid(x) = x / (1 + e^-x), with e^-x = 2^n 2^f for n = round(-x log2 e) and a polynomial for
// 2^f, |f| <= 1/2 (minimax, of relative error 1.5e-7), accurate to a few units in the last place.
// scalef takes 2^n beyond the float range to infinity or zero, so only x = +infinity needs holding
// (its f would be NaN). It is every layer's activation: on yolov8n-cls it took 7% of the time.
KORVANE_AVX512 inline __m512 silu(__m512 x) {
  __m512 const e = _mm512_max_ps(_mm512_mul_ps(x, _mm512_set1_ps(-1.44269504088896341f)), _mm512_set1_ps(-150.0f));
  __m512 const n = _mm512_roundscale_ps(e, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 const f = _mm512_sub_ps(e, n);
  __m512 p = _mm512_set1_ps(1.327647129e-3f);
  for (float c : {9.675540961e-3f, 5.550713092e-2f, 2.402212024e-1f, 6.931469440e-1f, 1.000000119f})
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(c));
  return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), _mm512_scalef_ps(p, n)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace nvinfer_cpu
