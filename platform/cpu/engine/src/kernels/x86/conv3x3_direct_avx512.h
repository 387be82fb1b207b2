#pragma once

// 3 x 3 convolutions of stride 1 or 2, padded by one, into channels-last outputs from
// channels-last inputs or from an image's plain maps, computed directly: a tile of output pixels
// along a row by all the output channels held in registers while the taps and input channels
// pass, each input value broadcast from memory. Taps that fall outside the input are skipped, so
// nothing is padded or copied.

#include <memory>

#include "../conv_kernel.h"
#include "../panel_weights.h"

namespace nvinfer_cpu {

// Vectors of output channels a layer may have: all of them stay in registers.
constexpr int kConv3x3DirectMostVectors = 3;

// d: a 3 x 3 window of stride 1 or 2 (the same on both axes), padded by one, one group, no
// activation or SiLU, at most kConv3x3DirectMostVectors vectors of output channels, a
// channels-last output. weights: d's arranged by arrangeForProduct.
std::unique_ptr<ConvKernel> conv3x3DirectAvx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights);

}  // namespace nvinfer_cpu
