#pragma once

// 3 x 3 convolutions of stride 1 on channels-last tensors by Winograd's algorithm, each block of
// outputs (a tile) as one matrix product over the channels per point: F(4 x 4, 3 x 3) on maps of
// 28 x 28 or more (36 multiplications per input and output channel for 16 outputs, against 144
// directly), F(2 x 2, 3 x 3) on smaller ones (16 for 4), where the 36 points' weights outweigh the
// products. Made for AVX-512; other processors keep oneDNN's direct convolution.

#include <memory>
#include <vector>

#include "ops.h"

namespace nvinfer_cpu {

// The convolution of (C, H, W) into (K, H, W), padded by one on every side, runs here (when it
// fits our own kernels at all: see ownKernelFits).
bool winogradApplies(ConvolutionOp const& op, Dims in);

// op's weights, arranged by arrangeForProduct, transformed for the kernel: once, when the plan is
// loaded, since every run reads all of them (on many threads, each its own copy of the transform).
std::shared_ptr<PanelWeights const> winogradWeights(ConvolutionOp const& op, Dims in, PanelWeights const& arranged);

// With op's weights from winogradWeights; reads its bias and activation while it runs: op
// outlives its kernels.
std::unique_ptr<Kernel> winogradKernel(ConvolutionOp const& op, Dims in, std::shared_ptr<PanelWeights const> weights,
                                       KernelSetup const& setup, std::vector<int64_t> const& inPixels,
                                       int64_t outPixels);

}  // namespace nvinfer_cpu
