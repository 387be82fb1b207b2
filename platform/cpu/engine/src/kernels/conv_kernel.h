#pragma once

// What a convolution kernel is given: the layer's shapes and window, where each operand keeps
// its pixels, and what happens to a sum before it is stored; and the one call every kernel of a
// convolution answers, for one sample.

#include <cstddef>
#include <cstdint>

#include "activation.h"
#include "conv_window.h"

namespace nvinfer_cpu {

// Input (C, H, W), output (K, OH, OW); dst = activation(conv + bias) + residual.
struct ConvDesc {
  int64_t C, H, W;
  int64_t K, OH, OW;
  Window window;
  int32_t groups = 1;
  // Floats between the channels of a pixel and those of the next: channels-last operands, 0 for
  // plain maps.
  int64_t srcPixel = 0, dstPixel = 0, residualPixel = 0;
  float const* bias = nullptr;  // K values, or none
  Activation activation;
  bool residual = false;
  bool bf16 = false;  // the plan allows bfloat16 inputs and weights, summed in FP32
};

// One sample's operands.
struct ConvOperands {
  float const* src;
  float* dst;
  float const* residual;  // the output's shape, or null
  void* scratch;          // scratchBytes() of the kernel's own
};

class ConvKernel {
 public:
  virtual ~ConvKernel() = default;
  // Shared by the kernel's threads; one run at a time.
  virtual size_t scratchBytes() const { return 0; }
  virtual void run(ConvOperands const& x) const = 0;
};

}  // namespace nvinfer_cpu
