/*
 * Multiplies each input row by the weights of all maps of its tiles and stores every 16-lane sum,
 * plus its bias, straight into the output. The constructor sizes the team, cuts the input rows
 * into blocks and tabulates where each vector of maps lands; run only reads that state. Input row
 * y alone writes output rows y * tileH_ up to the next tile, so threads never meet in the output.
 */
#include "deconv_tiled_avx512.h"

#include "../../dnnl/bands.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {
namespace {

class DeconvTiledAvx512 : public ConvKernel {
 public:
  DeconvTiledAvx512(ConvDesc const& d, std::shared_ptr<TileProduct const> product)
      : product_(std::move(product)),
        C_(d.C),
        H_(d.H),
        W_(d.W),
        K_(d.K),
        tileH_(d.window.kernel[0]),
        tileW_(d.window.kernel[1]),
        OW_(d.OW),
        srcPixel_(d.srcPixel),
        dstPixel_(d.dstPixel) {
    team_ = cudart_cpu::teamSize(2 * H_ * W_ * C_ * maps(), kFlopsPerBandThread);
    blocks_ = productBlocks(H_, 1, std::max<int64_t>(1, kPixelBlockFloats / (W_ * C_)), team_);
    // Where vector v of the maps lands from its tile's first output pixel: map (i * kw + j) * K + k
    // is channel k of the pixel i rows and j columns into the tile.
    for (int64_t map = 0; map < maps(); map += kLanes) {
      // With K_ = 16 and a 2 x 2 tile, map 48 is position 3, channel 0: one row down and one
      // column across, so its offset is (OW_ + 1) * dstPixel_.
      int64_t const position = map / K_, k = map % K_;
      vectorOffset_.push_back(((position / tileW_) * OW_ + position % tileW_) * dstPixel_ + k);
    }
  }

  void run(ConvOperands const& x) const override {
    cudart_cpu::parallelFor(static_cast<int64_t>(blocks_.size()), team_, [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b)
        for (int64_t y = blocks_[b].first; y < blocks_[b].first + blocks_[b].second; ++y) multiplyRow(x.src, x.dst, y);
    });
  }

 private:
  int64_t maps() const { return K_ * tileH_ * tileW_; }

  KORVANE_AVX512 void multiplyRow(float const* src, float* dst, int64_t y) const {
    float* row = dst + y * tileH_ * OW_ * dstPixel_;
    float const* bias = product_->bias.data();
    int64_t const* offset = vectorOffset_.data();
    int64_t const step = tileW_ * dstPixel_;
    product(W_, src + y * W_ * srcPixel_, srcPixel_, product_->weights.data(), C_, maps(),
            [=](int64_t x, int64_t map, __m512 sum) KORVANE_AVX512 {
              // Both load and store are full width: if K_ were not a multiple of 16, a vector
              // would straddle two tile positions.
              _mm512_storeu_ps(row + x * step + offset[map / kLanes], _mm512_add_ps(sum, _mm512_loadu_ps(bias + map)));
            });
  }

  std::shared_ptr<TileProduct const> product_;
  int64_t C_, H_, W_, K_, tileH_, tileW_, OW_;
  int64_t srcPixel_, dstPixel_;
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first row, rows)
  std::vector<int64_t> vectorOffset_;
};

}  // namespace

std::unique_ptr<ConvKernel> deconvTiledAvx512(ConvDesc const& d, std::shared_ptr<TileProduct const> product) {
  return std::make_unique<DeconvTiledAvx512>(d, std::move(product));
}

}  // namespace nvinfer_cpu
