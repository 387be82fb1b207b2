#pragma once

// Channels-last rows of a product's results into plain maps, 16 pixels of 16 maps at a time.

#include <cstdint>

#include "../panel_weights.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {

// GCC 12 takes the undefined pass-through operand of these intrinsics for an uninitialised value
// (at -O1, inlined into some callers, for certain): the unpacks take a zero one, under a full mask.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Rows r[i] of 16 values into columns: r[j][i] = old r[i][j].
KORVANE_AVX512 inline void transpose16(__m512* r) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_ps(0xFFFF, r[i], r[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Rows of Kp channels for `pixels` pixels into the K plain maps at dst, maps `mapFloats` apart.
KORVANE_AVX512 inline void rowsToMaps(float const* rows, int64_t pixels, int64_t Kp, int64_t K, float* dst,
                                      int64_t mapFloats) {
  for (int64_t k = 0; k < K; k += kLanes)
    for (int64_t p = 0; p < pixels; p += kLanes) {
      __m512 r[kLanes];
      for (int i = 0; i < kLanes; ++i)
        r[i] = _mm512_maskz_loadu_ps(p + i < pixels ? 0xFFFF : 0, rows + (p + i) * Kp + k);
      transpose16(r);
      __mmask16 const mask = laneMask(pixels - p);
      for (int j = 0; j < kLanes && k + j < K; ++j) _mm512_mask_storeu_ps(dst + (k + j) * mapFloats + p, mask, r[j]);
    }
}

}  // namespace nvinfer_cpu
