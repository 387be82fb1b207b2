/*
 * Splits a layer's pixels into blocks and runs each as one matrix product over paired inputs. The
 * constructor settles the thread team, the blocks and the largest block's size; run changes none
 * of them. Each block is packed into the calling thread's slice of scratch and multiplied from
 * there, so x.scratch must hold scratchBytes().
 */
#include "conv1x1_bf16_avx512.h"

#include <algorithm>

#include "../../dnnl/bands.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {
namespace {

// Rows of one product kernel.
constexpr int64_t kMinimumPixels = 8;

class Conv1x1Bf16Avx512 : public ConvKernel {
 public:
  Conv1x1Bf16Avx512(ConvDesc const& d, std::shared_ptr<Bf16PairWeights const> weights)
      : d_(d), weights_(std::move(weights)), pairs_(channelPairs(d.C)) {
    int64_t const pixels = d.H * d.W;
    team_ = cudart_cpu::teamSize(2 * pixels * d_.C * d_.K, kFlopsPerBandThread);
    blocks_ = productBlocks(pixels, kMinimumPixels, kPixelBlockFloats / d_.C, team_);
    // The largest block sizes every slice: with blocks of 40 and 24 pixels and 16 pairs a pixel, a
    // slice is 640 elements and thread 2 starts at element 1280.
    for (auto const& block : blocks_) blockPixels_ = std::max(blockPixels_, block.second);
  }

  size_t scratchBytes() const override {
    // Counts available threads rather than team_, because run picks the slice by poolThread().
    return sizeof(uint32_t) * blockPairs() * static_cast<size_t>(cudart_cpu::availableThreads());
  }

  void run(ConvOperands const& x) const override {
    runBlocks(
        d_, x, blocks_, team_, [this, &x](float const* src, int64_t first, int64_t count, OutputPixels const& out) {
          multiply(src, first, count, out, static_cast<uint32_t*>(x.scratch) + blockPairs() * cudart_cpu::poolThread());
        });
  }

 private:
  KORVANE_AVX512_BF16 void multiply(float const* src, int64_t first, int64_t count, OutputPixels const& out,
                                    uint32_t* pairs) const {
    toBf16Pairs(src + first * d_.srcPixel, d_.srcPixel, d_.C, count, pairs);
    // Packed rows count from the block's start, so first is added back: row 3 of a block from
    // pixel 64 goes to pixel 67.
    product(count, pairs, pairs_, weights_->data(), pairs_, roundUp(d_.K, kLanes),
            [&out, first](int64_t row, int64_t k, __m512 sum) KORVANE_AVX512 { out.store(first + row, k, sum); });
  }

  // A thread's block of inputs in pairs.
  size_t blockPairs() const { return static_cast<size_t>(blockPixels_ * pairs_); }

  ConvDesc d_;
  std::shared_ptr<Bf16PairWeights const> weights_;
  int64_t pairs_;
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first pixel, pixels)
  int64_t blockPixels_ = 0;                          // the most of a block
};

}  // namespace

std::unique_ptr<ConvKernel> conv1x1Bf16Avx512(ConvDesc const& d, std::shared_ptr<Bf16PairWeights const> weights) {
  return std::make_unique<Conv1x1Bf16Avx512>(d, std::move(weights));
}

}  // namespace nvinfer_cpu
