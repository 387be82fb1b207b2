#pragma once

// The deconvolution in plain loops, on plain maps: what every other kernel is checked against.

#include <memory>

#include "conv_kernel.h"

namespace nvinfer_cpu {

// d: input (C, H, W) into (K, OH, OW), no activation or residual. kernel: C x K/groups x kh x kw,
// read while the kernel runs.
std::unique_ptr<ConvKernel> deconvReference(ConvDesc const& d, float const* kernel);

}  // namespace nvinfer_cpu
