#pragma once

// 1 x 1 convolutions of stride 1 on channels-last tensors as the FP32 kernel's product in blocks
// of pixels, on bfloat16: a block's inputs rounded into scratch once, the weights at load, the
// sums in FP32.

#include <memory>

#include "../bf16_pairs.h"
#include "../conv_kernel.h"

namespace nvinfer_cpu {

// d: a 1 x 1 window of stride 1 without padding, one group, no activation or SiLU, channels-last
// operands. weights: d's arranged by arrangeBf16Pairs.
std::unique_ptr<ConvKernel> conv1x1Bf16Avx512(ConvDesc const& d, std::shared_ptr<Bf16PairWeights const> weights);

}  // namespace nvinfer_cpu
