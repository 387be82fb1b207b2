#pragma once

// 1 x 1 convolutions of stride 1 on channels-last inputs as a matrix product, pixels by input
// channels times input by output channels, in blocks of pixels; channel views are read and
// written in place, and a plain output is written map by map.

#include <memory>

#include "../conv_kernel.h"
#include "../panel_weights.h"

namespace nvinfer_cpu {

// d: a 1 x 1 window of stride 1 without padding, one group, no activation or SiLU, a channels-last
// input. weights: d's arranged by arrangeForProduct.
std::unique_ptr<ConvKernel> conv1x1Avx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights);

}  // namespace nvinfer_cpu
