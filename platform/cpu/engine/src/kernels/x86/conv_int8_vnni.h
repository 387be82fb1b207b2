#pragma once

// Integer convolutions on processors with AVX-512 VNNI: u8 source levels times s8 weights summed
// four at a time in 32 bits (vpdpbusd), channels-last in and mostly out. The source is quantised once per
// layer into scratch, padded with the zero point's level, so that every window is whole and the
// zero point comes out of each output map's sum as one precomputed term:
// sum w (u - zp) = sum w u - zp sum w.

#include <cstdint>
#include <memory>
#include <vector>

#include "../conv_int8_reference.h"
#include "../conv_kernel.h"
#include "../panel_weights.h"

namespace nvinfer_cpu {

// Weights of an integer convolution arranged for the products: output maps padded to whole
// vectors of zeros and held in panels as the FP32 kernels hold them, each panel tap by tap, input
// channels in groups of four (padded with zeros) whose four weights lie together for every map:
// [panel][tap][channel / 4][map of the panel][4].
struct Int8PanelWeights {
  std::vector<int8_t, LineAllocator<int8_t>> packed;
  // Per output map, padded to whole vectors: zp times the sum of its weights, the real value of
  // one step of the sum (the input scale times the weight scale), and the bias in such steps.
  std::vector<int32_t> zeroSums;
  std::vector<float> steps, biasSteps;
  float inverseScale;  // of the source's levels
  int32_t zeroPoint;
};

// d's weights from q (K x C x kh x kw), one group, and its bias.
Int8PanelWeights arrangeInt8ForProduct(ConvDesc const& d, ConvInt8Weights const& q);

// d: one group, a window without dilation, no activation or SiLU, a channels-last source and
// residual; a channels-last destination, or plain maps for a 1 x 1 window of stride 1 without
// padding or residual.
std::unique_ptr<ConvKernel> convInt8Vnni(ConvDesc const& d, std::shared_ptr<Int8PanelWeights const> weights);

}  // namespace nvinfer_cpu
