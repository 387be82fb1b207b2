#pragma once

// 3 x 3 convolutions of stride 1 or 2, padded by one, of few channels, into channels-last tensors
// from channels-last ones or from an image's plain maps, computed directly: a tile of output
// pixels along a row by a panel of output channels held in registers while the taps and input
// channels pass, each input value broadcast from memory. Taps that fall outside the input are
// skipped, so nothing is padded or copied. Made for AVX-512; other processors keep oneDNN's
// convolution.

#include <memory>
#include <vector>

#include "ops.h"

namespace nvinfer_cpu {

// The convolution of (C, H, W), channels-last or plain, into (K, H', W') runs here (when it fits
// our own kernels at all: see ownKernelFits).
bool directApplies(ConvolutionOp const& op, Dims in, bool plainInput);

// With op's weights arranged by arrangeForProduct; reads its bias and activation while it runs:
// op outlives its kernels.
std::unique_ptr<Kernel> directKernel(ConvolutionOp const& op, Dims in, Dims out,
                                     std::shared_ptr<PanelWeights const> weights, std::vector<int64_t> const& inPixels,
                                     int64_t outPixels);

}  // namespace nvinfer_cpu
