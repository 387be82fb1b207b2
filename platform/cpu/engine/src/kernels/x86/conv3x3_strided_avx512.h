#pragma once

// 3 x 3 convolutions of stride 2 or more, padded by one, on channels-last tensors as an implicit
// matrix product: for a tile of output pixels along a row and a panel of output channels held in
// registers, one product over the input channels for each tap, its rows the input pixels the tap
// reaches (a stride apart). Taps that fall outside the input are skipped, so nothing is padded or
// copied.

#include <memory>

#include "../bf16_pairs.h"
#include "../conv_kernel.h"
#include "../panel_weights.h"

namespace nvinfer_cpu {

// d: a 3 x 3 window of stride 2 or more, padded by one, one group, no activation or SiLU,
// channels-last operands. weights: d's arranged by arrangeForProduct in RowOrder::kTapChannel.
std::unique_ptr<ConvKernel> conv3x3StridedAvx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights);

// The same on bfloat16, of any stride (the tiles of stride 1 reach neighbouring pixels): the
// input rounded into scratch once a sample, the sums in FP32. weights: d's arranged by
// arrangeBf16Pairs.
std::unique_ptr<ConvKernel> conv3x3Bf16Avx512(ConvDesc const& d, std::shared_ptr<Bf16PairWeights const> weights);

}  // namespace nvinfer_cpu
