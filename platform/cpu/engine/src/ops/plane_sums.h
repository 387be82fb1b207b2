#pragma once

// 1 x 1 convolutions of plain maps into a few plain maps, each output map the weighted sum of the
// input maps along contiguous pixels: the DFL's expected bin, 16 probability maps into one. oneDNN
// ran that layer at about 1 GFLOP/s, on one thread.

#include <memory>

#include "ops.h"

namespace nvinfer_cpu {

bool planeSumsApply(ConvolutionOp const& op, int64_t inPixels, int64_t outPixels);

// Reads op's weights and bias while it runs: op outlives its kernels.
std::unique_ptr<Kernel> planeSumsKernel(ConvolutionOp const& op, Dims in);

}  // namespace nvinfer_cpu
