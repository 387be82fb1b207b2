#pragma once

// FP32 values to the u8 levels of integer convolutions' sources: round(x * inverseScale +
// zeroPoint), half to even, saturated to 0..255, as oneDNN's reorder computes it. The vector
// kernels, for AVX-512 and the baseline instruction set, and the reference beside them.

#include <cstdint>

namespace nvinfer_cpu {

struct QuantizeU8 {
  float const* src;
  uint8_t* dst;
  int64_t count;
  float inverseScale;
  int32_t zeroPoint;
};

// The same levels as the reference, bit for bit: a multiplication and an addition rounded each, no
// fused multiply-add.
using QuantizeU8Kernel = void (*)(QuantizeU8 const& p);
void quantize_u8_avx512(QuantizeU8 const& p);
void quantize_u8_baseline(QuantizeU8 const& p);
void quantize_u8_reference(QuantizeU8 const& p);

// Channels-last pixels: p.count values of each of `pixels` pixels, srcPixel floats apart, into
// levels dstPixel bytes apart (dstPixel >= p.count, within the same 16 values), the bytes past
// the values the zero point's level, the level of 0.
void quantize_u8_pixels_avx512(QuantizeU8 const& p, int64_t pixels, int64_t srcPixel, int64_t dstPixel);

// The widest kernel the feature table allows.
QuantizeU8Kernel quantizeU8Kernel();

}  // namespace nvinfer_cpu
