#include "conv1x1_avx512.h"

#include "../../dnnl/bands.h"
#include "panel_product_avx512.h"
#include "transpose_avx512.h"

namespace nvinfer_cpu {
namespace {

// Rows of one product kernel.
constexpr int64_t kMinimumPixels = 8;
// Pixels of a plain output computed channels-last at a time, then written map by map (as 16 x 16
// transposes: gathering the maps' values took three times as long as the product on the head's
// layers, and so did oneDNN's layers).
constexpr int64_t kPlainPiece = 64;

class Conv1x1Avx512 : public ConvKernel {
 public:
  Conv1x1Avx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights)
      : d_(d), weights_(std::move(weights)), pixels_(d.H * d.W) {
    team_ = cudart_cpu::teamSize(2 * pixels_ * d_.C * d_.K, kFlopsPerBandThread);
    blocks_ = productBlocks(pixels_, kMinimumPixels, kPixelBlockFloats / d_.C, team_);
  }

  size_t scratchBytes() const override {
    return d_.dstPixel == 0 ? sizeof(float) * pieceFloats() * cudart_cpu::availableThreads() : 0;
  }

  void run(ConvOperands const& x) const override {
    runBlocks(d_, x, blocks_, team_,
              [this, &x](float const* src, int64_t first, int64_t count, OutputPixels const& out) {
                multiply(src, first, count, out, static_cast<float*>(x.scratch));
              });
  }

 private:
  KORVANE_AVX512 void multiply(float const* src, int64_t first, int64_t count, OutputPixels const& out,
                               float* scratch) const {
    int64_t const Kp = roundUp(d_.K, kLanes);
    if (d_.dstPixel > 0) {
      product(count, src + first * d_.srcPixel, d_.srcPixel, weights_->data(), d_.C, Kp,
              [&out, first](int64_t row, int64_t k, __m512 sum) KORVANE_AVX512 { out.store(first + row, k, sum); });
      return;
    }
    OutputPixels piece = out;
    piece.dst = scratch + pieceFloats() * cudart_cpu::poolThread();
    piece.dstPixel = Kp;
    for (int64_t done = 0; done < count; done += kPlainPiece) {
      int64_t const pixels = std::min(kPlainPiece, count - done);
      product(pixels, src + (first + done) * d_.srcPixel, d_.srcPixel, weights_->data(), d_.C, Kp,
              [&piece](int64_t row, int64_t k, __m512 sum) KORVANE_AVX512 { piece.store(row, k, sum); });
      rowsToMaps(piece.dst, pixels, Kp, d_.K, out.dst + first + done, pixels_);
    }
  }

  int64_t pieceFloats() const { return kPlainPiece * roundUp(d_.K, kLanes); }

  ConvDesc d_;
  std::shared_ptr<PanelWeights const> weights_;
  int64_t pixels_;
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first pixel, pixels)
};

}  // namespace

std::unique_ptr<ConvKernel> conv1x1Avx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights) {
  return std::make_unique<Conv1x1Avx512>(d, std::move(weights));
}

}  // namespace nvinfer_cpu
