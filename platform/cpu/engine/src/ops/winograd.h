#pragma once

// 3 x 3 convolutions of stride 1 on channels-last tensors by Winograd's F(2 x 2, 3 x 3): each
// 2 x 2 block of outputs (a tile) takes 16 multiplications per input and output channel instead
// of 36, as 16 matrix products over the channels. Its transforms add and halve only, so it rounds
// about as the direct convolution does (F(4 x 4, 3 x 3), with 4 times fewer, rounds 5 to 10 times
// worse). Made for AVX-512; other processors keep oneDNN's direct convolution.

#include <memory>
#include <vector>

#include "ops.h"

namespace nvinfer_cpu {

// The convolution of (C, H, W) into (K, H, W), padded by one on every side, runs here (when it
// fits our own kernels at all: see ownKernelFits).
bool winogradApplies(ConvolutionOp const& op, Dims in);

// With op's weights arranged by arrangeForProduct; reads its bias and activation while it runs:
// op outlives its kernels.
std::unique_ptr<Kernel> winogradKernel(ConvolutionOp const& op, Dims in, std::shared_ptr<PanelWeights const> weights,
                                       KernelSetup const& setup, std::vector<int64_t> const& inPixels,
                                       int64_t outPixels);

}  // namespace nvinfer_cpu
