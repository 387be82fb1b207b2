#include "conv_int8_vnni.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "../../dnnl/bands.h"
#include "../quantize_u8.h"
#include "panel_product_avx512.h"
#include "transpose_avx512.h"

#define KORVANE_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni,fma")))

namespace nvinfer_cpu {
namespace {

// GCC 12 takes the undefined pass-through operand of these intrinsics for an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Input channels a vpdpbusd lane sums.
constexpr int64_t kGroup = 4;

// Output pixels of a tile for NV vectors of output channels: R x NV sums and NV vectors of
// weights fill the 32 registers.
constexpr int tilePixels(int NV) { return NV == 4 ? 6 : 8; }

// The levels a block of output pixels reads stay within this many bytes, a quarter of a core's
// second-level cache, while the panels pass over them.
constexpr int64_t kBlockBytes = 256 * 1024;

// A thread for every this many integer operations: a vpdpbusd does four times an FMA's, so that
// a thread gets as many instructions as one of the FP32 kernels.
constexpr int64_t kOpsPerThread = 4 * kFlopsPerBandThread;

// Pixels of a plain output computed channels-last at a time, then written map by map, as the
// FP32 1 x 1 kernel does.
constexpr int64_t kPlainPiece = 64;

// Source levels for a thread to quantise.
constexpr int64_t kLevelsPerThread = cudart_cpu::kElementsPerThread;

// What every tile of a layer shares: the padded source's shape in levels.
struct Geometry {
  int64_t Cp;   // channels of a padded pixel, whole groups
  int64_t row;  // levels between padded rows
  int64_t lda;  // levels between the input pixels of a tap for neighbouring output pixels
  int64_t kernelH, kernelW;
};

// R output pixels from `pixel` on, their tap (0, 0) at level `at` of the padded source, NV vectors
// of the panel's output maps from k on.
template <int R, int NV>
KORVANE_AVX512_VNNI void tile(Geometry const& g, uint8_t const* src, int64_t at, int64_t pixel, int8_t const* panel,
                              int64_t width, int64_t k, Int8PanelWeights const& w, OutputPixels const& out) {
  __m512i acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_si512();
  // Along a row of taps the padded pixels lie one after the other, and so do their weights: one run
  // of groups per row of the window (on 16 channels, three times as long as a tap's).
  int64_t const groups = g.kernelW * g.Cp / kGroup;
  for (int64_t ky = 0; ky < g.kernelH; ++ky) {
    uint8_t const* a = src + at + ky * g.row;
    int8_t const* b = panel + ky * groups * kGroup * width;
    for (int64_t c = 0; c < groups; ++c) {
      __m512i bv[NV];
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) bv[v] = _mm512_loadu_si512(b + (c * width + kLanes * v) * kGroup);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        int32_t four;
        std::memcpy(&four, a + r * g.lda + c * kGroup, sizeof four);
        __m512i const av = _mm512_set1_epi32(four);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_dpbusd_epi32(acc[r][v], av, bv[v]);
      }
    }
  }
  // Dequantised as oneDNN's integer convolutions do it, the bias added in steps before the
  // scaling, so that a plan gives the results it gave on them but for rounding further down.
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) {
    int64_t const map = k + kLanes * v;
    __m512i const zero = _mm512_loadu_si512(w.zeroSums.data() + map);
    __m512 const step = _mm512_loadu_ps(w.steps.data() + map), bias = _mm512_loadu_ps(w.biasSteps.data() + map);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m512 const sum = _mm512_add_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(acc[r][v], zero)), bias);
      out.store(pixel + r, map, _mm512_mul_ps(sum, step));
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// tile<n, NV> for n = 1 .. R.
template <int NV, int R = tilePixels(NV)>
KORVANE_AVX512_VNNI void tileOf(int64_t n, Geometry const& g, uint8_t const* src, int64_t at, int64_t pixel,
                                int8_t const* panel, int64_t width, int64_t k, Int8PanelWeights const& w,
                                OutputPixels const& out) {
  if constexpr (R > 1)
    if (n < R) return tileOf<NV, R - 1>(n, g, src, at, pixel, panel, width, k, w, out);
  tile<R, NV>(g, src, at, pixel, panel, width, k, w, out);
}

class ConvInt8Vnni : public ConvKernel {
 public:
  ConvInt8Vnni(ConvDesc const& d, std::shared_ptr<Int8PanelWeights const> weights)
      : d_(d), weights_(std::move(weights)), Kp_(roundUp(d.K, kLanes)) {
    Window const& w = d.window;
    // A 1 x 1 window of stride 1 without padding reads pixel p for output p: its outputs are one
    // long row, so that tiles run across the rows, and a block quantises the pixels it reads.
    flat_ = w.kernel[0] == 1 && w.kernel[1] == 1 && w.stride[0] == 1 && w.stride[1] == 1 && w.pre[0] == 0 &&
            w.pre[1] == 0 && w.post[0] == 0 && w.post[1] == 0;
    outColumns_ = flat_ ? d.OH * d.OW : d.OW;
    paddedRows_ = d.H + w.pre[0] + w.post[0];
    paddedColumns_ = d.W + w.pre[1] + w.post[1];
    int64_t const Cp = roundUp(d.C, kGroup);
    g_ = Geometry{Cp, paddedColumns_ * Cp, w.stride[1] * Cp, w.kernel[0], w.kernel[1]};
    int64_t const pixels = d.OH * d.OW;
    team_ = cudart_cpu::teamSize(2 * int64_t{w.kernel[0]} * w.kernel[1] * d.C * d.K * pixels, kOpsPerThread);
    quantizeTeam_ = cudart_cpu::teamSize(d.C * d.H * d.W, kLevelsPerThread);
    // Windows share their source rows, quantised beforehand: their blocks go panel by panel to the
    // team, so that small maps of many output maps still give every thread its share.
    panelParts_ = flat_ ? 1 : (Kp_ + kPanel - 1) / kPanel;
    int const blockTeam = static_cast<int>(std::max<int64_t>(1, team_ / panelParts_));
    int64_t const levelsPerPixel = std::max<int64_t>(1, Cp * w.stride[0] * w.stride[1]);
    blocks_ = productBlocks(pixels, tilePixels(1), kBlockBytes / levelsPerPixel, blockTeam);
  }

  // The levels, then for a plain output a piece of rows for every thread.
  size_t scratchBytes() const override {
    return static_cast<size_t>(piecesAt() + (d_.dstPixel == 0 ? pieceBytes() * cudart_cpu::availableThreads() : 0));
  }

  void run(ConvOperands const& x) const override {
    auto* const levels = static_cast<uint8_t*>(x.scratch);
    if (!flat_)
      cudart_cpu::parallelFor(paddedRows_, quantizeTeam_, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) quantizeRow(x.src, r, levels);
      });
    OutputPixels out = OutputPixels::of(d_, x);
    out.bias = nullptr;  // added with the scaling
    int64_t const items = static_cast<int64_t>(blocks_.size()) * panelParts_;
    cudart_cpu::parallelFor(items, team_, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        auto const [first, count] = blocks_[i / panelParts_];
        if (flat_) quantizePixels(x.src, first, count, levels);
        int64_t const k0 = flat_ ? 0 : i % panelParts_ * kPanel;
        if (d_.dstPixel > 0)
          convolvePixels(levels, first, count, k0, flat_ ? Kp_ : k0 + kPanel, 0, out);
        else
          convolveIntoMaps(levels, first, count, out, levels + piecesAt() + pieceBytes() * cudart_cpu::poolThread());
      }
    });
  }

 private:
  // Where the pieces start, on a cache line, and how long each is.
  int64_t piecesAt() const { return roundUp(paddedRows_ * g_.row, 64); }
  int64_t pieceBytes() const { return static_cast<int64_t>(sizeof(float)) * kPlainPiece * Kp_; }

  // Padded row r of the source's levels: the zero point's level outside the input and in the
  // channels past C (whose weights are zero).
  void quantizeRow(float const* src, int64_t r, uint8_t* levels) const {
    uint8_t* const row = levels + r * g_.row;
    auto const zero = static_cast<uint8_t>(weights_->zeroPoint);
    int64_t const y = r - d_.window.pre[0];
    if (y < 0 || y >= d_.H) {
      std::memset(row, zero, static_cast<size_t>(g_.row));
      return;
    }
    int64_t const left = d_.window.pre[1], inputPixels = d_.W;
    std::memset(row, zero, static_cast<size_t>(left * g_.Cp));
    std::memset(row + (left + inputPixels) * g_.Cp, zero,
                static_cast<size_t>((paddedColumns_ - left - inputPixels) * g_.Cp));
    quantize(src + y * d_.W * d_.srcPixel, inputPixels, row + left * g_.Cp);
  }

  // Pixels [first, first + count) of an unpadded source into their levels.
  void quantizePixels(float const* src, int64_t first, int64_t count, uint8_t* levels) const {
    quantize(src + first * d_.srcPixel, count, levels + first * g_.Cp);
  }

  // `pixels` consecutive source pixels into their levels at dst.
  void quantize(float const* src, int64_t pixels, uint8_t* dst) const {
    QuantizeU8 const values{src, dst, d_.C, weights_->inverseScale, weights_->zeroPoint};
    if (d_.srcPixel == d_.C && g_.Cp == d_.C)
      quantize_u8_avx512({src, dst, pixels * d_.C, values.inverseScale, values.zeroPoint});
    else
      quantize_u8_pixels_avx512(values, pixels, d_.srcPixel, g_.Cp);
  }

  // Output pixels [first, first + count) of a 1 x 1 window into plain maps, a piece of pixels at a
  // time through rows of channels in `piece`.
  void convolveIntoMaps(uint8_t const* levels, int64_t first, int64_t count, OutputPixels const& out,
                        uint8_t* piece) const {
    OutputPixels rows = out;
    rows.dst = reinterpret_cast<float*>(piece);
    rows.dstPixel = Kp_;
    for (int64_t done = 0; done < count; done += kPlainPiece) {
      int64_t const pixels = std::min(kPlainPiece, count - done);
      convolvePixels(levels, first + done, pixels, 0, Kp_, first + done, rows);
      rowsToMaps(rows.dst, pixels, Kp_, d_.K, out.dst + first + done, d_.OH * d_.OW);
    }
  }

  // Output pixels [first, first + count) of the output maps [kBegin, kEnd), panel by panel, in tiles
  // along the output rows; out takes pixel p as p - base.
  KORVANE_AVX512_VNNI void convolvePixels(uint8_t const* levels, int64_t first, int64_t count, int64_t kBegin,
                                          int64_t kEnd, int64_t base, OutputPixels const& out) const {
    Int8PanelWeights const& w = *weights_;
    for (int64_t k0 = kBegin; k0 < std::min(kEnd, Kp_); k0 += kPanel) {
      int64_t const width = panelWidth(Kp_, k0);
      int8_t const* panel = w.packed.data() + k0 * g_.kernelH * g_.kernelW * g_.Cp;
      withVectors<kPanel / kLanes>(width / kLanes, [&](auto nv) KORVANE_AVX512_VNNI {
        constexpr int NV = decltype(nv)::value;
        for (int64_t p = first; p < first + count;) {
          int64_t const y = p / outColumns_, x = p % outColumns_;
          int64_t const n = std::min<int64_t>({tilePixels(NV), outColumns_ - x, first + count - p});
          int64_t const at = y * d_.window.stride[0] * g_.row + x * g_.lda;
          tileOf<NV>(n, g_, levels, at, p - base, panel, width, k0, w, out);
          p += n;
        }
      });
    }
  }

  ConvDesc d_;
  std::shared_ptr<Int8PanelWeights const> weights_;
  int64_t Kp_;
  Geometry g_{};
  bool flat_ = false;
  int64_t outColumns_ = 0, paddedRows_ = 0, paddedColumns_ = 0;
  int64_t panelParts_ = 1;  // the items of a block: one, or one per panel
  int team_ = 1, quantizeTeam_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first output pixel, pixels)
};

}  // namespace

Int8PanelWeights arrangeInt8ForProduct(ConvDesc const& d, ConvInt8Weights const& q) {
  int64_t const K = d.K, C = d.C, taps = int64_t{d.window.kernel[0]} * d.window.kernel[1];
  int64_t const Kp = roundUp(K, kLanes), Cp = roundUp(C, kGroup);
  Int8PanelWeights w;
  w.packed.assign(static_cast<size_t>(Kp * taps * Cp), 0);
  w.zeroSums.assign(static_cast<size_t>(Kp), 0);
  w.steps.assign(static_cast<size_t>(Kp), 0.0f);
  w.biasSteps.assign(static_cast<size_t>(Kp), 0.0f);
  w.inverseScale = 1.0f / q.inputScale;
  w.zeroPoint = q.zeroPoint;
  for (int64_t k = 0; k < K; ++k) {
    int64_t const k0 = k / kPanel * kPanel, width = panelWidth(Kp, k0);
    int32_t sum = 0;
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < taps; ++t) {
        int8_t const v = q.kernel[(k * C + c) * taps + t];
        sum += v;
        w.packed[static_cast<size_t>(k0 * taps * Cp + ((t * Cp / kGroup + c / kGroup) * width + (k - k0)) * kGroup +
                                     c % kGroup)] = v;
      }
    w.zeroSums[static_cast<size_t>(k)] = q.zeroPoint * sum;
    w.steps[static_cast<size_t>(k)] = q.inputScale * q.scales[k];
    if (d.bias) w.biasSteps[static_cast<size_t>(k)] = d.bias[k] / w.steps[static_cast<size_t>(k)];
  }
  return w;
}

std::unique_ptr<ConvKernel> convInt8Vnni(ConvDesc const& d, std::shared_ptr<Int8PanelWeights const> weights) {
  return std::make_unique<ConvInt8Vnni>(d, std::move(weights));
}

}  // namespace nvinfer_cpu
