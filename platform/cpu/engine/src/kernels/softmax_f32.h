#pragma once

// Softmax along one axis of a tensor, at a run of consecutive positions of the dimensions after
// it: the vector kernel, built for AVX-512 and for the baseline instruction set, and the reference
// beside it.

#include <cstdint>

namespace nvinfer_cpu {

// Position i of the run holds value k of the axis at src[k * stride + i], its result at
// dst[k * stride + i].
struct SoftmaxF32 {
  float const* src;
  float* dst;
  int64_t extent;  // values along the axis
  int64_t stride;  // floats between them
  int64_t width;   // positions of the run
};

// The widest run the vector kernels take at once: their sums for it stay on the stack.
constexpr int64_t kSoftmaxRun = 256;

// Runs of at most kSoftmaxRun positions, e^x taken in plain arithmetic within two units in the last
// place.
using SoftmaxF32Kernel = void (*)(SoftmaxF32 const& p);
void softmax_f32_avx512(SoftmaxF32 const& p);
void softmax_f32_baseline(SoftmaxF32 const& p);
// Any width, one position at a time, through std::exp.
void softmax_f32_reference(SoftmaxF32 const& p);

}  // namespace nvinfer_cpu
