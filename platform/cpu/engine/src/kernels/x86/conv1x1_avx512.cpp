#include "conv1x1_avx512.h"

#include "../../dnnl/bands.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {
namespace {

// Rows of one product kernel.
constexpr int64_t kMinimumPixels = 8;
// Pixels of a plain output computed channels-last at a time, then written map by map (as 16 x 16
// transposes: gathering the maps' values took three times as long as the product on the head's
// layers, and so did oneDNN's layers).
constexpr int64_t kPlainPiece = 64;

// GCC 12 takes the undefined pass-through operand of these intrinsics for an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Rows r[i] of 16 values into columns: r[j][i] = old r[i][j].
KORVANE_AVX512 inline void transpose16(__m512* r) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
      toMaps(piece.dst, pixels, Kp, out.dst + first + done);
    }
  }

  // Rows of Kp channels for `pixels` pixels into the plain maps at dst, 16 pixels of 16 maps at a time.
  KORVANE_AVX512 void toMaps(float const* rows, int64_t pixels, int64_t Kp, float* dst) const {
    for (int64_t k = 0; k < d_.K; k += kLanes)
      for (int64_t p = 0; p < pixels; p += kLanes) {
        __m512 r[kLanes];
        for (int i = 0; i < kLanes; ++i)
          r[i] = _mm512_maskz_loadu_ps(p + i < pixels ? 0xFFFF : 0, rows + (p + i) * Kp + k);
        transpose16(r);
        __mmask16 const mask = laneMask(pixels - p);
        for (int j = 0; j < kLanes && k + j < d_.K; ++j) _mm512_mask_storeu_ps(dst + (k + j) * pixels_ + p, mask, r[j]);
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
