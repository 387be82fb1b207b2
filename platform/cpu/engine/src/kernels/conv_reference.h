#pragma once

// The convolution in plain loops, on plain maps: what every other kernel is checked against.

#include <memory>

#include "conv_kernel.h"

namespace nvinfer_cpu {

// kernel: K x C/groups x kh x kw, read while the kernel runs.
std::unique_ptr<ConvKernel> convReference(ConvDesc const& d, float const* kernel);

}  // namespace nvinfer_cpu
