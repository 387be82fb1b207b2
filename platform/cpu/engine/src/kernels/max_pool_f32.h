#pragma once

// Max pooling of channels-last maps, separable: the maximum down each window's rows at every input
// pixel of a strip, then across each window's columns. Built for AVX-512 and for the baseline
// instruction set, with the reference beside it.

#include <cstdint>

namespace nvinfer_cpu {

// Pixel (y, x) of the input holds its channels at src[(y * width + x) * srcPixelStride], those of
// the output at dst[(y * outWidth + x) * dstPixelStride]; the strides may exceed the channels.
struct MaxPoolF32 {
  float const* src;
  float* dst;
  int64_t channels, height, width, outWidth;
  int64_t srcPixelStride, dstPixelStride;
  int32_t kernel[2], stride[2], pre[2];  // rows, then columns
};

// The widest window across the vector kernels take: the maxima down a strip's columns stay on
// the stack.
constexpr int32_t kMaxPoolWindowWidth = 32;

// Output rows [first, end). Padding is never the maximum; a NaN never is either, as in the
// reference, which starts from -FLT_MAX. Among zeros of both signs either may be kept.
using MaxPoolF32Kernel = void (*)(MaxPoolF32 const& p, int64_t first, int64_t end);
void max_pool_f32_avx512(MaxPoolF32 const& p, int64_t first, int64_t end);
void max_pool_f32_baseline(MaxPoolF32 const& p, int64_t first, int64_t end);
// Window by window, row-major within each, as the pooling layer's reference kernel.
void max_pool_f32_reference(MaxPoolF32 const& p, int64_t first, int64_t end);

}  // namespace nvinfer_cpu
