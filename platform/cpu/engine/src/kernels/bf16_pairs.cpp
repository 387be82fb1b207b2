/*
 * Rounds FP32 weights to bfloat16 and packs channels 2i and 2i+1 into one 32-bit word.
 */
#include "bf16_pairs.h"

#include <cstring>

namespace nvinfer_cpu {

uint32_t bf16Bits(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Ties go to even: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
  return (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
}

Bf16PairWeights arrangeBf16Pairs(float const* kernel, int64_t K, int64_t C, int64_t taps) {
  int64_t const Kp = roundUp(K, kLanes), pairs = channelPairs(C);
  // Zeros let the halves be OR-ed in and pad an odd C.
  Bf16PairWeights arranged(taps * pairs * Kp, 0u);
  for (int64_t k = 0; k < K; ++k)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < taps; ++t)
        arranged[panelOffset(Kp, taps * pairs, t * pairs + c / 2, k)] |= bf16Bits(kernel[(k * C + c) * taps + t])
                                                                         << (16 * (c % 2));
  return arranged;
}

}  // namespace nvinfer_cpu
