#include "gemv_f32.h"

#include <cstring>

namespace nvinfer_cpu {
namespace {

// Rows [r, r + R) times one vector, with sums in vectors of the given lanes: one register each
// where the instruction set has vectors of that width.
template <int Lanes, int R>
[[gnu::always_inline]] inline void blockTimesVector(GemvF32 const& p, int64_t r, float const* src, float* dst) {
  // A typedef: GCC 12 drops vector_size from an alias that depends on a template parameter.
  typedef float Vector __attribute__((vector_size(Lanes * sizeof(float))));
  float const* rows = p.matrix + r * p.inner;
  Vector sums[R] = {};
  int64_t const whole = p.inner / Lanes * Lanes;
  for (int64_t i = 0; i < whole; i += Lanes) {
    Vector x, w;
    std::memcpy(&x, src + i, sizeof x);  // no alignment to rely on
    for (int k = 0; k < R; ++k) {
      std::memcpy(&w, rows + k * p.inner + i, sizeof w);
      sums[k] += w * x;
    }
  }
  for (int k = 0; k < R; ++k) {
    float lanes[Lanes];
    std::memcpy(lanes, &sums[k], sizeof lanes);
    for (int width = Lanes / 2; width > 0; width /= 2)
      for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
    float sum = lanes[0];
    for (int64_t i = whole; i < p.inner; ++i) sum += rows[k * p.inner + i] * src[i];
    dst[r + k] = (p.bias ? p.bias[r + k] : 0.0f) + sum;
  }
}

// Rows from r on, R at a time while R are left, each block for every vector: its rows come from
// memory once and from the cache for the others. Returns the first row left.
template <int Lanes, int R>
[[gnu::always_inline]] inline int64_t blocksTimesVectors(GemvF32 const& p, int64_t r, int64_t end) {
  for (; r + R <= end; r += R)
    for (int32_t v = 0; v < p.count; ++v)
      blockTimesVector<Lanes, R>(p, r, p.src + v * p.srcStride, p.dst + v * p.dstStride);
  return r;
}

template <int Lanes>
[[gnu::always_inline]] inline void rowsTimesVectors(GemvF32 const& p, int64_t begin, int64_t end) {
  blocksTimesVectors<Lanes, 1>(p, blocksTimesVectors<Lanes, kGemvRowBlock>(p, begin, end), end);
}

}  // namespace

__attribute__((target("avx512f"))) void gemv_f32_avx512(GemvF32 const& p, int64_t begin, int64_t end) {
  rowsTimesVectors<16>(p, begin, end);
}

__attribute__((target("avx2,fma"))) void gemv_f32_avx2(GemvF32 const& p, int64_t begin, int64_t end) {
  rowsTimesVectors<8>(p, begin, end);
}

void gemv_f32_baseline(GemvF32 const& p, int64_t begin, int64_t end) { rowsTimesVectors<4>(p, begin, end); }

void gemv_f32_reference(GemvF32 const& p, int64_t begin, int64_t end) {
  for (int32_t v = 0; v < p.count; ++v)
    for (int64_t r = begin; r < end; ++r) {
      float const* src = p.src + v * p.srcStride;
      float acc = p.bias ? p.bias[r] : 0.0f;
      for (int64_t i = 0; i < p.inner; ++i) acc += p.matrix[r * p.inner + i] * src[i];
      p.dst[v * p.dstStride + r] = acc;
    }
}

}  // namespace nvinfer_cpu
