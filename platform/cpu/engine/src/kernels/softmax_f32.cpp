#include "softmax_f32.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nvinfer_cpu {
namespace {

// e^x within two units in the last place, in plain arithmetic that the compiler vectorises (the
// library's expf is a call per value). x is first held where 2^n is a normal float, by masks on
// its bits: compares and selects of floats would keep the loop scalar, and NaN stays NaN. Rounding
// x / ln 2 through a large constant then gives both the power of two and its bits, with no
// conversion to int.
inline float vectorExp(float x) {
  constexpr int32_t kLowest = int32_t(0xC2AE0000u);  // -87.0f
  constexpr int32_t kHighest = 0x42B00000;           // 88.0f
  constexpr int32_t kMinusInfinity = int32_t(0xFF800000u);
  constexpr int32_t kInfinity = 0x7F800000;
  int32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Negative floats order by their bits as signed integers in reverse; NaNs lie beyond infinity.
  int32_t const low = -int32_t((bits > kLowest) & (bits <= kMinusInfinity));
  int32_t const high = -int32_t((bits > kHighest) & (bits <= kInfinity));
  bits = (bits & ~(low | high)) | (kLowest & low) | (kHighest & high);
  float held;
  std::memcpy(&held, &bits, sizeof held);

  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  float const t = held * 1.44269504f + kRound;
  float const n = t - kRound;
  float const r = (held - n * 0.693359375f) + n * 2.12194440e-4f;  // x - n ln 2 in two parts
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  float const mantissa = p * r * r + r + 1.0f;
  uint32_t tBits, roundBits;
  std::memcpy(&tBits, &t, sizeof tBits);
  std::memcpy(&roundBits, &kRound, sizeof roundBits);
  uint32_t const powerBits = (tBits - roundBits + 127u) << 23;
  float power;
  std::memcpy(&power, &powerBits, sizeof power);
  return mantissa * power;
}

// The run's positions reduced together, so that every loop runs along contiguous memory. Built for
// AVX-512 too, where this loop takes a third of the time it takes in the baseline's four lanes.
[[gnu::always_inline]] inline void reduceRun(SoftmaxF32 const& p) {
  float maximum[kSoftmaxRun], sum[kSoftmaxRun];
  int64_t const width = p.width, stride = p.stride;
  std::copy(p.src, p.src + width, maximum);
  for (int64_t k = 1; k < p.extent; ++k) {
    float const* row = p.src + k * stride;
    for (int64_t i = 0; i < width; ++i) maximum[i] = std::max(maximum[i], row[i]);
  }
  std::fill(sum, sum + width, 0.0f);
  for (int64_t k = 0; k < p.extent; ++k)
    for (int64_t i = 0; i < width; ++i) {
      float e = vectorExp(p.src[k * stride + i] - maximum[i]);
      p.dst[k * stride + i] = e;
      sum[i] += e;
    }
  // One division per position; the products differ from quotients by at most an ulp.
  for (int64_t i = 0; i < width; ++i) sum[i] = 1.0f / sum[i];
  for (int64_t k = 0; k < p.extent; ++k)
    for (int64_t i = 0; i < width; ++i) p.dst[k * stride + i] *= sum[i];
}

}  // namespace

__attribute__((target("avx512f"))) void softmax_f32_avx512(SoftmaxF32 const& p) { reduceRun(p); }

void softmax_f32_baseline(SoftmaxF32 const& p) { reduceRun(p); }

void softmax_f32_reference(SoftmaxF32 const& p) {
  for (int64_t i = 0; i < p.width; ++i) {
    float const* src = p.src + i;
    float* dst = p.dst + i;
    float maximum = src[0];
    for (int64_t k = 1; k < p.extent; ++k) maximum = std::max(maximum, src[k * p.stride]);
    float sum = 0.0f;
    for (int64_t k = 0; k < p.extent; ++k) sum += std::exp(src[k * p.stride] - maximum);
    for (int64_t k = 0; k < p.extent; ++k) dst[k * p.stride] = std::exp(src[k * p.stride] - maximum) / sum;
  }
}

}  // namespace nvinfer_cpu
