#pragma once

// Deconvolutions whose windows tile the output (stride = kernel, no padding, dilation or
// groups), on our own matrix product: every input pixel times the weights of the maps of all
// its tile positions, each sum stored straight into its output pixel. Channels-last operands,
// output maps in whole vectors, AVX-512.

#include <memory>
#include <vector>

#include "ops.h"
#include "panel_weights.h"

namespace nvinfer_cpu {

// The 1x1 convolution's weights (position-major maps, arranged for the product) and their biases.
struct TileProduct {
  PanelWeights weights;
  std::vector<float> bias;
};

bool tileProductApplies(int32_t outputMaps, int64_t inPixels, int64_t outPixels);

// For input (C, H, W) into (K, H kh, W kw) with tile kh x kw.
std::unique_ptr<Kernel> tileProductKernel(std::shared_ptr<TileProduct const> product, Dims in, Dims out,
                                          int32_t const (&tile)[2], int64_t inPixels, int64_t outPixels);

}  // namespace nvinfer_cpu
