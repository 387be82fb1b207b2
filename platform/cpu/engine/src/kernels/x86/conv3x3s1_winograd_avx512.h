#pragma once

// 3 x 3 convolutions of stride 1 on channels-last tensors by Winograd's algorithm, each block of
// outputs (a tile) as one matrix product over the channels per point: F(4 x 4, 3 x 3) takes 36
// multiplications per input and output channel for 16 outputs, against 144 directly;
// F(2 x 2, 3 x 3) 16 for 4, with 16 points' weights against 36.

#include <memory>

#include "../bf16_pairs.h"
#include "../conv_kernel.h"
#include "../panel_weights.h"

namespace nvinfer_cpu {

// Outputs of a tile per axis.
enum class WinogradTile { kF2 = 2, kF4 = 4 };

// Weights arranged by arrangeForProduct (C x 3 x 3 rows of K output channels), transformed for
// the kernel: once, when the plan is loaded, since every run reads all of them.
std::shared_ptr<PanelWeights const> conv3x3s1WinogradWeights(WinogradTile tile, PanelWeights const& arranged, int64_t C,
                                                             int64_t K);

// d: a 3 x 3 window of stride 1 padded by one, one group, no activation or SiLU, channels-last
// operands. weights: from conv3x3s1WinogradWeights for the same tile.
std::unique_ptr<ConvKernel> conv3x3s1WinogradAvx512(WinogradTile tile, ConvDesc const& d,
                                                    std::shared_ptr<PanelWeights const> weights);

// For BF16 plans on processors with bfloat16 products: the same kernel with the transformed
// inputs and weights rounded to bfloat16 pairs of channels for the products, their sums and the
// transforms in FP32.
std::shared_ptr<Bf16PairWeights const> conv3x3s1WinogradBf16Weights(WinogradTile tile, PanelWeights const& arranged,
                                                                    int64_t C, int64_t K);
std::unique_ptr<ConvKernel> conv3x3s1WinogradBf16Avx512(WinogradTile tile, ConvDesc const& d,
                                                        std::shared_ptr<Bf16PairWeights const> weights);

}  // namespace nvinfer_cpu
