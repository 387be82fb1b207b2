#pragma once

// 1 x 1 convolutions of stride 1 on channels-last tensors as a matrix product, pixels by input
// channels times input by output channels, in blocks of pixels; channel views are read and
// written in place. Made for AVX-512; other processors keep oneDNN's convolution.

#include <memory>
#include <vector>

#include "ops.h"

namespace nvinfer_cpu {

// A 1 x 1 window of stride 1 without padding: the convolution of (C, H, W) into (K, H, W) runs
// here when it fits our own kernels at all (see ownKernelFits), or as plane sums.
bool pointwiseApplies(ConvolutionOp const& op);

// With op's weights arranged by arrangeForProduct; reads its bias and activation while it runs:
// op outlives its kernels.
std::unique_ptr<Kernel> pointwiseKernel(ConvolutionOp const& op, Dims in, std::shared_ptr<PanelWeights const> weights,
                                        KernelSetup const& setup, std::vector<int64_t> const& inPixels,
                                        int64_t outPixels);

}  // namespace nvinfer_cpu
