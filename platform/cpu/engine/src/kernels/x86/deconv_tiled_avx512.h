#pragma once

// Deconvolutions whose windows tile the output (stride = kernel, no padding, dilation or
// groups), on our own matrix product: every input pixel times the weights of the maps of all
// its tile positions, each sum stored straight into its output pixel.

#include <memory>
#include <vector>

#include "../conv_kernel.h"
#include "../panel_weights.h"

namespace nvinfer_cpu {

// The 1x1 convolution's weights (position-major maps, arranged for the product) and their biases.
struct TileProduct {
  PanelWeights weights;
  std::vector<float> bias;
};

// d: input (C, H, W) into (K, H kh, W kw) with window kh x kw of stride kh x kw, channels-last
// operands, K in whole vectors; its bias and activation are not read (the product's bias is).
std::unique_ptr<ConvKernel> deconvTiledAvx512(ConvDesc const& d, std::shared_ptr<TileProduct const> product);

}  // namespace nvinfer_cpu
