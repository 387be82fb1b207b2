#pragma once

// 1 x 1 convolutions of plain maps into a few plain maps, each output map the weighted sum of the
// input maps along contiguous pixels: the DFL's expected bin, 16 probability maps into one. oneDNN
// ran that layer at about 1 GFLOP/s, on one thread. Plain loops, which the compiler vectorises.

#include <memory>

#include "conv_kernel.h"

namespace nvinfer_cpu {

// d: a 1 x 1 window of stride 1 without padding, one group, plain operands, no activation or
// residual. kernel: K x C, read while the kernel runs.
std::unique_ptr<ConvKernel> conv1x1PlaneSums(ConvDesc const& d, float const* kernel);

}  // namespace nvinfer_cpu
