#include "conv3x3_strided_avx512.h"

#include <algorithm>
#include <array>
#include <utility>

#include "../../dnnl/bands.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {
namespace {

// Output pixels of a tile for NV vectors of output channels: R x NV sums and NV vectors of
// weights fill the 32 registers.
constexpr int tilePixels(int NV) { return NV == 4 ? 6 : 8; }

// Output rows of a block read their input rows within this many floats, so that they stay in the
// second-level cache while the panels pass over them.
constexpr int64_t kBlockFloats = 64 * 1024;

// What every tile of a layer shares.
struct Geometry {
  int64_t C;         // the depth of a tap: input channels, or pairs of them
  int64_t srcPixel;  // elements between input pixels
  int64_t srcRow;    // and input rows
  int64_t kernelW;   // taps along a row
  int64_t taps;
};

// The taps of one tile that fall inside the input, its first output pixel and the step to the
// next: along a row, or down a column (the edge columns of rows with all their taps inside).
template <typename T>
struct Tile {
  T const* src;  // the input sample, as the products take it
  int64_t at;    // elements from src to the input pixel of tap (0, 0), which may lie outside
  int64_t kyFirst, kyLast, kxFirst, kxLast;
  int64_t pixel;
  int64_t lda;        // elements between the input pixels of a tap
  int64_t pixelStep;  // output pixels between the tile's pixels
};

// The R output pixels of the tile, NV vectors of the panel's output channels from k on: a
// product of depth C for each tap inside, over its weights' rows ([tap][c]) one after the other.
template <int R, int NV>
KORVANE_AVX512 void tile(Geometry const& g, Tile<float> const& t, float const* panel, int64_t width, int64_t k,
                         OutputPixels const& out) {
  __m512 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  for (int64_t ky = t.kyFirst; ky <= t.kyLast; ++ky)
    for (int64_t kx = t.kxFirst; kx <= t.kxLast; ++kx)
      accumulateTile<R, NV>(acc, t.src + (t.at + ky * g.srcRow + kx * g.srcPixel), t.lda,
                            panel + (ky * g.kernelW + kx) * g.C * width, width, g.C);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) out.store(t.pixel + r * t.pixelStep, k + kLanes * v, acc[r][v]);
}

// The same on pairs of bfloat16, depth g.C pairs of input channels a tap: a twin, as the sums
// stay in registers only where the whole tile is compiled for bfloat16 instructions.
template <int R, int NV>
KORVANE_AVX512_BF16 void tile(Geometry const& g, Tile<uint32_t> const& t, uint32_t const* panel, int64_t width,
                              int64_t k, OutputPixels const& out) {
  __m512 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  for (int64_t ky = t.kyFirst; ky <= t.kyLast; ++ky)
    for (int64_t kx = t.kxFirst; kx <= t.kxLast; ++kx)
      accumulateTile<R, NV>(acc, t.src + (t.at + ky * g.srcRow + kx * g.srcPixel), t.lda,
                            panel + (ky * g.kernelW + kx) * g.C * width, width, g.C);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) out.store(t.pixel + r * t.pixelStep, k + kLanes * v, acc[r][v]);
}

template <typename T>
using TileFn = void (*)(Geometry const&, Tile<T> const&, T const*, int64_t, int64_t, OutputPixels const&);

template <typename T, int NV, int... R>
constexpr std::array<TileFn<T>, sizeof...(R)> tilesOf(std::integer_sequence<int, R...>) {
  return {&tile<R + 1, NV>...};
}

// Tiles<T, NV>::of[R - 1] for R = 1 .. tilePixels(NV).
template <typename T, int NV>
struct Tiles {
  static constexpr std::array<TileFn<T>, tilePixels(NV)> of =
      tilesOf<T, NV>(std::make_integer_sequence<int, tilePixels(NV)>{});
};

// What the products take: FP32 inputs as they are, C of them a tap, and weights arranged by
// arrangeForProduct.
struct Fp32Operands {
  using Element = float;
  using Weights = PanelWeights;
  static int64_t depth(ConvDesc const& d) { return d.C; }
  static int64_t pixel(ConvDesc const& d) { return d.srcPixel; }
  static size_t scratchBytes(ConvDesc const&) { return 0; }
  static float const* source(ConvDesc const&, ConvOperands const& x, int) { return x.src; }
};

// Or pairs of bfloat16: the sample rounded once into scratch, as all its tiles read every input
// pixel several times, and weights arranged by arrangeBf16Pairs.
struct Bf16Operands {
  using Element = uint32_t;
  using Weights = Bf16PairWeights;
  static int64_t depth(ConvDesc const& d) { return channelPairs(d.C); }
  static int64_t pixel(ConvDesc const& d) { return channelPairs(d.C); }
  static size_t scratchBytes(ConvDesc const& d) { return sizeof(uint32_t) * d.H * d.W * channelPairs(d.C); }
  static uint32_t const* source(ConvDesc const& d, ConvOperands const& x, int team) {
    auto* pairs = static_cast<uint32_t*>(x.scratch);
    cudart_cpu::parallelFor(d.H * d.W, team, [&](int64_t begin, int64_t end) KORVANE_AVX512_BF16 {
      toBf16Pairs(x.src + begin * d.srcPixel, d.srcPixel, d.C, end - begin, pairs + begin * channelPairs(d.C));
    });
    return pairs;
  }
};

// The taps [first, last] of a window axis that fall inside an input of `size` for output o.
std::pair<int64_t, int64_t> tapsInside(int64_t o, int64_t stride, int64_t pre, int64_t taps, int64_t size) {
  int64_t const origin = o * stride - pre;
  return {std::max<int64_t>(0, -origin), std::min(taps, size - origin) - 1};
}

// The outputs [first, second) along an axis of `outputs` whose taps all fall inside, one run of them.
std::pair<int64_t, int64_t> innerRun(int64_t outputs, int64_t stride, int64_t pre, int64_t taps, int64_t size) {
  auto const inside = [&](int64_t o) {
    return tapsInside(o, stride, pre, taps, size) == std::pair<int64_t, int64_t>{0, taps - 1};
  };
  int64_t first = 0;
  while (first < outputs && !inside(first)) ++first;
  int64_t second = first;
  while (second < outputs && inside(second)) ++second;
  return {first, second};
}

template <typename Operands>
class Conv3x3StridedAvx512 : public ConvKernel {
  using T = typename Operands::Element;

 public:
  Conv3x3StridedAvx512(ConvDesc const& d, std::shared_ptr<typename Operands::Weights const> weights)
      : d_(d),
        weights_(std::move(weights)),
        g_{Operands::depth(d), Operands::pixel(d), d.W * Operands::pixel(d), d.window.kernel[1],
           int64_t{d.window.kernel[0]} * d.window.kernel[1]},
        innerRows_(innerRun(d.OH, d.window.stride[0], d.window.pre[0], d.window.kernel[0], d.H)),
        innerColumns_(innerRun(d.OW, d.window.stride[1], d.window.pre[1], d.window.kernel[1], d.W)),
        Kp_(roundUp(d.K, kLanes)) {
    for (int64_t x = 0; x < d.OW; ++x)
      if (x < innerColumns_.first || x >= innerColumns_.second) edgeColumns_.push_back(x);
    team_ = cudart_cpu::teamSize(2 * g_.taps * g_.C * d.K * d.OH * d.OW, kFlopsPerBandThread);
    blocks_ = productBlocks(d.OH, 1, kBlockFloats / (d.window.stride[0] * g_.srcRow), team_);
  }

  size_t scratchBytes() const override { return Operands::scratchBytes(d_); }

  void run(ConvOperands const& x) const override {
    T const* src = Operands::source(d_, x, team_);
    runBlocks(d_, x, blocks_, team_, [this, src](float const*, int64_t first, int64_t count, OutputPixels const& out) {
      convolveRows(src, first, count, out);
    });
  }

 private:
  // The tile from output pixel (y, x) along its row, with the taps inside.
  Tile<T> tileAt(T const* src, int64_t y, int64_t x) const {
    Window const& w = d_.window;
    auto const [kyFirst, kyLast] = tapsInside(y, w.stride[0], w.pre[0], w.kernel[0], d_.H);
    auto const [kxFirst, kxLast] = tapsInside(x, w.stride[1], w.pre[1], w.kernel[1], d_.W);
    return Tile<T>{src,
                   (y * w.stride[0] - w.pre[0]) * g_.srcRow + (x * w.stride[1] - w.pre[1]) * g_.srcPixel,
                   kyFirst,
                   kyLast,
                   kxFirst,
                   kxLast,
                   y * d_.OW + x,
                   w.stride[1] * g_.srcPixel,
                   1};
  }

  // Output rows [first, first + count), panel by panel. The edge columns (taps outside the
  // input) of rows whose taps all fall inside go down the column a tile at a time, as a tile of
  // one pixel costs a pass over the panel.
  KORVANE_AVX512 void convolveRows(T const* src, int64_t first, int64_t count, OutputPixels const& out) const {
    int64_t const columnFirst = std::max(first, innerRows_.first);
    int64_t const columnEnd = std::max(columnFirst, std::min(first + count, innerRows_.second));
    for (int64_t k0 = 0; k0 < Kp_; k0 += kPanel) {
      int64_t const width = panelWidth(Kp_, k0);
      T const* panel = weights_->data() + k0 * g_.C * g_.taps;
      withVectors<kPanel / kLanes>(width / kLanes, [&](auto nv) KORVANE_AVX512 {
        constexpr int NV = decltype(nv)::value;
        constexpr int R = tilePixels(NV);
        TileFn<T> const* tiles = Tiles<T, NV>::of.data();
        for (int64_t y = first; y < first + count; ++y) {
          for (int64_t x = innerColumns_.first; x < innerColumns_.second; x += R)
            tiles[std::min<int64_t>(R, innerColumns_.second - x) - 1](g_, tileAt(src, y, x), panel, width, k0, out);
          if (y >= columnFirst && y < columnEnd) continue;
          for (int64_t x : edgeColumns_) tiles[0](g_, tileAt(src, y, x), panel, width, k0, out);
        }
        for (int64_t x : edgeColumns_)
          for (int64_t y = columnFirst; y < columnEnd; y += R) {
            Tile<T> t = tileAt(src, y, x);
            t.lda = d_.window.stride[0] * g_.srcRow;
            t.pixelStep = d_.OW;
            tiles[std::min<int64_t>(R, columnEnd - y) - 1](g_, t, panel, width, k0, out);
          }
      });
    }
  }

  ConvDesc d_;
  std::shared_ptr<typename Operands::Weights const> weights_;
  Geometry g_;
  std::pair<int64_t, int64_t> innerRows_, innerColumns_;  // the outputs with every tap inside
  std::vector<int64_t> edgeColumns_;                      // and the other columns
  int64_t Kp_;
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first output row, rows)
};

}  // namespace

std::unique_ptr<ConvKernel> conv3x3StridedAvx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights) {
  return std::make_unique<Conv3x3StridedAvx512<Fp32Operands>>(d, std::move(weights));
}

std::unique_ptr<ConvKernel> conv3x3Bf16Avx512(ConvDesc const& d, std::shared_ptr<Bf16PairWeights const> weights) {
  return std::make_unique<Conv3x3StridedAvx512<Bf16Operands>>(d, std::move(weights));
}

}  // namespace nvinfer_cpu
