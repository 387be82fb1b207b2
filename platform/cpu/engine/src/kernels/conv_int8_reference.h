#pragma once

// The 8-bit integer convolution in plain loops, on plain maps: the source quantised to unsigned
// levels (round(x / inputScale + zeroPoint), saturated to u8), the integer sums of the weights and
// (level - zeroPoint) dequantised per output map, then the bias, activation and residual.

#include <cstdint>
#include <memory>

#include "conv_kernel.h"

namespace nvinfer_cpu {

struct ConvInt8Weights {
  int8_t const* kernel;  // K x C/groups x kh x kw
  float const* scales;   // per output map, the real value of one integer step
  float inputScale;
  int32_t zeroPoint;
};

// Reads q's arrays while the kernel runs.
std::unique_ptr<ConvKernel> convInt8Reference(ConvDesc const& d, ConvInt8Weights const& q);

}  // namespace nvinfer_cpu
