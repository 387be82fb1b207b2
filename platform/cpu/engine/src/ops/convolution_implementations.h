#pragma once

// What the convolution family's implementation lists (implementation_list.h) share.

#include <memory>
#include <vector>

#include "../kernels/conv_kernel.h"
#include "../op.h"
#include "implementation_list.h"

namespace nvinfer_cpu {

// The layer as a convolution kernel takes it: shapes, window, the operands' placement (the pixel
// strides of input, residual and output) and what follows the sums.
ConvDesc convolutionDesc(Dims in, Dims out, Window const& window, int32_t groups, std::vector<int64_t> const& inPixels,
                         int64_t outPixels, float const* bias, Activation activation, bool residual);

// A square window of this size and stride on both axes (stride 0: any of 2 or more), padded by
// `pad` on every side, not dilated (a 1 x 1 window has nothing to dilate).
bool squareWindow(ConvDesc const& d, int32_t size, int32_t stride, int32_t pad);

// The family's lists choose by the kernel's descriptor, and keep what their entries readied in the
// layer's Prepared.
template <typename Layer>
using ConvImplementation = Implementation<Layer, ConvDesc, typename Layer::Prepared>;
template <typename Layer>
using ConvImplementations = Implementations<Layer, ConvDesc, typename Layer::Prepared>;

// The layer's kernel: k on each sample of the batch (with the second input as the residual), its
// scratch reserved in the context's pool.
std::unique_ptr<Kernel> perSample(std::unique_ptr<ConvKernel const> k, KernelSetup const& setup, bool residual);

}  // namespace nvinfer_cpu
