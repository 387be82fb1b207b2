#pragma once

// FP32 to u8 for the sources of integer convolutions: round(x * inverseScale + zeroPoint), half
// to even, saturated, as oneDNN's reorder computes it but several times faster on channels-last
// values.

#include <cstdint>

namespace nvinfer_cpu {

// pixels pixels of `channels` values each, pixelStride floats apart in src, written densely
// (channels-last) to dst.
void quantizeChannelsLast(float const* src, int64_t pixels, int64_t channels, int64_t pixelStride, float inverseScale,
                          int32_t zeroPoint, uint8_t* dst);

}  // namespace nvinfer_cpu
