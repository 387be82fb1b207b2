#pragma once

// 3 x 3 convolutions of stride 2 or more, padded by one, on channels-last tensors of many
// channels as an implicit matrix product: for a tile of output pixels along a row and a panel of
// output channels held in registers, one product over the input channels for each tap, its rows
// the input pixels the tap reaches (a stride apart). Taps that fall outside the input are skipped,
// so nothing is padded or copied. Made for AVX-512; other processors keep oneDNN's convolution.

#include <memory>
#include <vector>

#include "ops.h"

namespace nvinfer_cpu {

// The convolution of (C, H, W) into (K, H', W') runs here (when it fits our own kernels at all:
// see ownKernelFits).
bool stridedProductApplies(ConvolutionOp const& op, Dims in);

// With op's weights arranged by arrangeForProduct in RowOrder::kTapChannel; reads its bias and
// activation while it runs: op outlives its kernels.
std::unique_ptr<Kernel> stridedProductKernel(ConvolutionOp const& op, Dims in, Dims out,
                                             std::shared_ptr<PanelWeights const> weights,
                                             std::vector<int64_t> const& inPixels, int64_t outPixels);

}  // namespace nvinfer_cpu
