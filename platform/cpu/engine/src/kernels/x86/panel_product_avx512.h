#pragma once

// Building blocks of our own AVX-512 convolution kernels: the product of rows of A (pixels or tiles, a row of `depth`
// channels each) and B (depth rows of output channels in whole vectors), held in registers R rows by NV vectors at a
// time and handed to a store; and what a store makes of a sum for a channels-last output.

#include <cudart_cpu.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../bf16_pairs.h"
#include "../conv_kernel.h"
#include "../panel_weights.h"
#include "silu_avx512.h"

namespace nvinfer_cpu {

// Lanes [0, left) of a vector.
inline __mmask16 laneMask(int64_t left) { return left >= kLanes ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1); }

// Pixels of a block of a 1 x 1 product keep their inputs within this many floats, a quarter of a
// core's second-level cache, so that they stay there while the block goes through the outputs.
constexpr int64_t kPixelBlockFloats = 64 * 1024;

// The blocks (first, count) that a kernel's team takes rows of its products in: several per thread,
// each of at least `minimum` rows where there are that many, and of at most `largest` (a block's
// share of the cache).
std::vector<std::pair<int64_t, int64_t>> productBlocks(int64_t rows, int64_t minimum, int64_t largest, int team);

// acc[r][v] += sum over c < depth of A[r * lda + c] B[c * ldb + 16 v ..] for rows r < R.
template <int R, int NV>
KORVANE_AVX512 inline void accumulateTile(__m512 (*acc)[NV], float const* A, int64_t lda, float const* B, int64_t ldb,
                                          int64_t depth) {
  if constexpr (R > 0)
    for (int64_t c = 0; c < depth; ++c) {
      __m512 b[NV];
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) b[v] = _mm512_loadu_ps(B + c * ldb + kLanes * v);
#pragma GCC unroll 32
      for (int r = 0; r < R; ++r) {
        __m512 const a = _mm512_set1_ps(A[r * lda + c]);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
      }
    }
}

// store(r, v, sum) for the 16 NV outputs of rows r < R: sum over c < depth of A[r][c] B[c][16 v ..].
template <int R, int NV, typename Store>
KORVANE_AVX512 inline void productTile(float const* A, int64_t lda, float const* B, int64_t ldb, int64_t depth,
                                       Store const& store) {
  __m512 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  accumulateTile<R, NV>(acc, A, lda, B, ldb, depth);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) store(r, v, acc[r][v]);
}

// Rows [0, rows) of A times the NV vectors of B, R rows at a time and the rest in one go; store
// takes (row, vector, sum).
template <int NV, typename Store>
KORVANE_AVX512 void productRows(int64_t rows, float const* A, int64_t lda, float const* B, int64_t ldb, int64_t depth,
                                Store const& store) {
  constexpr int R = NV == 4 ? 6 : 8;  // R x NV sums and NV vectors of B fill the 32 registers
  int64_t r = 0;
  auto const from = [&](int64_t first) {
    return [&store, first](int row, int v, __m512 sum) KORVANE_AVX512 { store(first + row, v, sum); };
  };
  for (; r + R <= rows; r += R) productTile<R, NV>(A + r * lda, lda, B, ldb, depth, from(r));
  float const* rest = A + r * lda;
  switch (rows - r) {
    case 7:
      return productTile<7, NV>(rest, lda, B, ldb, depth, from(r));
    case 6:
      return productTile<6, NV>(rest, lda, B, ldb, depth, from(r));
    case 5:
      return productTile<5, NV>(rest, lda, B, ldb, depth, from(r));
    case 4:
      return productTile<4, NV>(rest, lda, B, ldb, depth, from(r));
    case 3:
      return productTile<3, NV>(rest, lda, B, ldb, depth, from(r));
    case 2:
      return productTile<2, NV>(rest, lda, B, ldb, depth, from(r));
    case 1:
      return productTile<1, NV>(rest, lda, B, ldb, depth, from(r));
    default:
      return;
  }
}

// f(std::integral_constant<int, NV>) for NV = vectors, from 1 up to Most.
template <int Most, typename F>
KORVANE_AVX512 inline void withVectors(int64_t vectors, F const& f) {
  if constexpr (Most > 1)
    if (vectors < Most) return withVectors<Most - 1>(vectors, f);
  f(std::integral_constant<int, Most>{});
}

// The bfloat16 products: A's and B's 32-bit elements are pairs of bfloat16 (two input channels),
// and one instruction adds both of a pair's products to each of 16 FP32 sums.
#define KORVANE_AVX512_BF16 __attribute__((target("avx512f,fma,avx512bw,avx512vl,avx512bf16")))

// acc[r][v] += sum over pairs p < depth of A[r * lda + p] . B[p * ldb + 16 v ..] for rows r < R.
template <int R, int NV>
KORVANE_AVX512_BF16 inline void accumulateTile(__m512 (*acc)[NV], uint32_t const* A, int64_t lda, uint32_t const* B,
                                               int64_t ldb, int64_t depth) {
  for (int64_t p = 0; p < depth; ++p) {
    __m512bh b[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) b[v] = (__m512bh)_mm512_loadu_si512(B + p * ldb + kLanes * v);
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
      __m512bh const a = (__m512bh)_mm512_set1_epi32(static_cast<int>(A[r * lda + p]));
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], a, b[v]);
    }
  }
}

// The FP32 tile's twin: its sums stay in registers only where the whole tile is compiled for
// bfloat16 instructions, which the FP32 one must run without.
template <int R, int NV, typename Store>
KORVANE_AVX512_BF16 inline void productTile(uint32_t const* A, int64_t lda, uint32_t const* B, int64_t ldb,
                                            int64_t depth, Store const& store) {
  __m512 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  accumulateTile<R, NV>(acc, A, lda, B, ldb, depth);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) store(r, v, acc[r][v]);
}

// As the FP32 rows, the last tile of fewer rows chosen by withVectors.
template <int NV, typename Store>
KORVANE_AVX512_BF16 void productRows(int64_t rows, uint32_t const* A, int64_t lda, uint32_t const* B, int64_t ldb,
                                     int64_t depth, Store const& store) {
  constexpr int R = NV == 4 ? 6 : 8;
  for (int64_t r = 0; r < rows; r += R)
    withVectors<R>(std::min<int64_t>(R, rows - r), [&](auto tile) KORVANE_AVX512_BF16 {
      productTile<decltype(tile)::value, NV>(A + r * lda, lda, B, ldb, depth,
                                             [&store, r](int row, int v, __m512 sum)
                                                 KORVANE_AVX512 { store(r + row, v, sum); });
    });
}

// Pixels [0, pixels) of src, C channels each and srcPixel floats apart, as pairs of bfloat16
// (nearest, ties to even) channelPairs(C) elements apart at dst; an odd last channel pairs with 0.
KORVANE_AVX512_BF16 inline void toBf16Pairs(float const* src, int64_t srcPixel, int64_t C, int64_t pixels,
                                            uint32_t* dst) {
  int64_t const pairs = channelPairs(C);
  for (int64_t p = 0; p < pixels; ++p)
    for (int64_t c = 0; c < C; c += 2 * kLanes) {
      float const* in = src + p * srcPixel + c;
      __m512 const low = _mm512_maskz_loadu_ps(laneMask(C - c), in);
      __m512 const high = _mm512_maskz_loadu_ps(laneMask(std::max<int64_t>(0, C - c - kLanes)), in + kLanes);
      _mm512_mask_storeu_epi32(dst + p * pairs + c / 2, laneMask(pairs - c / 2),
                               (__m512i)_mm512_cvtne2ps_pbh(high, low));
    }
}

// Rows [0, rows) of A times the panel of B (Kp output channels in panels) from output channel
// k0 on; store takes (row, first output channel, sum).
// T: float, or uint32_t for pairs of bfloat16 (depth counting pairs).
template <typename T, typename Store>
KORVANE_AVX512 void productPanel(int64_t rows, T const* A, int64_t lda, T const* B, int64_t depth, int64_t Kp,
                                 int64_t k0, Store const& store) {
  int64_t const width = panelWidth(Kp, k0);
  T const* panel = B + k0 * depth;
  auto const at = [&store, k0](int64_t row, int u, __m512 sum) KORVANE_AVX512 { store(row, k0 + kLanes * u, sum); };
  withVectors<kPanel / kLanes>(width / kLanes, [&](auto nv) KORVANE_AVX512 {
    productRows<decltype(nv)::value>(rows, A, lda, panel, width, depth, at);
  });
}

// Rows [0, rows) of A times B of Kp output channels in panels, panel by panel; store as above.
template <typename T, typename Store>
KORVANE_AVX512 void product(int64_t rows, T const* A, int64_t lda, T const* B, int64_t depth, int64_t Kp,
                            Store const& store) {
  for (int64_t k0 = 0; k0 < Kp; k0 += kPanel) productPanel(rows, A, lda, B, depth, Kp, k0, store);
}

// A convolution's output, channels-last: activation(sum + bias) + residual for output channels
// k .. k + 15 (those below K) of a pixel.
struct OutputPixels {
  float* dst;
  int64_t dstPixel;
  int64_t K;
  float const* bias;      // or null
  bool silu;              // the activation, otherwise none
  float const* residual;  // or null
  int64_t residualPixel;

  static OutputPixels of(ConvDesc const& d, ConvOperands const& x) {
    return OutputPixels{x.dst, d.dstPixel, d.K, d.bias, d.activation.fn == Fn::kSILU, x.residual, d.residualPixel};
  }

  KORVANE_AVX512 void store(int64_t pixel, int64_t k, __m512 sum) const {
    __mmask16 const mask = laneMask(K - k);
    if (bias) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(mask, bias + k));
    if (silu) sum = nvinfer_cpu::silu(sum);
    if (residual) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(mask, residual + pixel * residualPixel + k));
    _mm512_mask_storeu_ps(dst + pixel * dstPixel + k, mask, sum);
  }
};

// block(src, first, count, out) for every block (first, count) of a kernel's products on one
// sample, the blocks shared by `team` threads.
template <typename Block>
void runBlocks(ConvDesc const& d, ConvOperands const& x, std::vector<std::pair<int64_t, int64_t>> const& blocks,
               int team, Block const& block) {
  OutputPixels const out = OutputPixels::of(d, x);
  cudart_cpu::parallelFor(static_cast<int64_t>(blocks.size()), team, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) block(x.src, blocks[b].first, blocks[b].second, out);
  });
}

}  // namespace nvinfer_cpu
