#pragma once

// Products of a matrix, row-major as a fully connected layer's weights are in the plan, with
// vectors: a few rows at a time, each row's sum kept in vector lanes, then added across them.
// Built for AVX-512, for AVX2 with FMA and for the baseline instruction set; the reference beside
// them, in plain loops.

#include <cstdint>

namespace nvinfer_cpu {

struct GemvF32 {
  float const* matrix;  // rows of `inner` values, one after another
  float const* bias;    // one per row, or null
  int64_t inner;
  int32_t count;     // vectors
  float const* src;  // vector v at src + v * srcStride
  int64_t srcStride;
  float* dst;  // its products at dst + v * dstStride
  int64_t dstStride;
};

// The rows a product takes at a time, each read as a stream of its own: eight keep more reads
// from memory in flight than four. Rows split among threads at multiples of this leave a
// remainder only at the end.
constexpr int64_t kGemvRowBlock = 8;

// dst[v][r] = bias[r] + sum over i of matrix[r][i] src[v][i], for rows r in [begin, end) and every
// vector v.
using GemvF32Kernel = void (*)(GemvF32 const& p, int64_t begin, int64_t end);
void gemv_f32_avx512(GemvF32 const& p, int64_t begin, int64_t end);
void gemv_f32_avx2(GemvF32 const& p, int64_t begin, int64_t end);
void gemv_f32_baseline(GemvF32 const& p, int64_t begin, int64_t end);
// One sum at a time, in the order of i.
void gemv_f32_reference(GemvF32 const& p, int64_t begin, int64_t end);

}  // namespace nvinfer_cpu
