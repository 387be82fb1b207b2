#pragma once

// Weights for bfloat16 products: two input channels' weights rounded to bfloat16 and paired in
// one 32-bit element (the lower half the even channel), as the processor's bfloat16 dot products
// take them.

#include <cstdint>
#include <vector>

#include "panel_weights.h"

namespace nvinfer_cpu {

using Bf16PairWeights = std::vector<uint32_t, LineAllocator<uint32_t>>;

// The nearest bfloat16 of x, ties to even, in the lower 16 bits.
uint32_t bf16Bits(float x);

// Input channels of a pair, the last one of an odd count paired with a zero.
inline int64_t channelPairs(int64_t C) { return (C + 1) / 2; }

// Weights K x C x taps as B of depth taps x channelPairs(C) ([tap][pair] rows) in panels as
// arrangeForProduct lays them, with K padded to whole vectors of zeros.
Bf16PairWeights arrangeBf16Pairs(float const* kernel, int64_t K, int64_t C, int64_t taps);

}  // namespace nvinfer_cpu
