#include "conv3x3_direct_avx512.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "../../dnnl/bands.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {
namespace {

constexpr int64_t kSide = 3;  // taps per axis

// Output pixels of a tile of stride S for NV vectors of output channels: R x NV sums, the 3 NV
// weights of one input channel and tap row, and the input value fill the 32 registers; of stride
// 2, fewer, so that the 2 R + 1 input pixels of a tap row need few address registers.
constexpr int tilePixels(int S, int NV) { return NV == 1 ? (S == 1 ? 24 : 16) : NV == 2 ? 12 : 7; }

// The layer's output channels in vectors, all in one pass over the input.
constexpr int kMostVectors = kConv3x3DirectMostVectors;

// What every tile of a layer shares.
struct Geometry {
  int64_t C;           // input channels
  int64_t srcChannel;  // floats between input channels: 1 channels-last, a map's for plain maps
  int64_t srcPixel;    // between input pixels
  int64_t srcRow;      // and input rows
  int64_t outWidth;
};

Geometry geometry(ConvDesc const& d) {
  if (d.srcPixel == 0) return Geometry{d.C, d.H * d.W, 1, d.W, d.OW};
  return Geometry{d.C, 1, d.srcPixel, d.W * d.srcPixel, d.OW};
}

// One output row.
struct Row {
  float const* src;  // the input sample
  int64_t y;
  int64_t kyFirst, kyLast;  // the taps that fall inside the input
  float const* weights;     // [c][tap] rows of `width` output channels
  int64_t width;
};

// f(std::integral_constant<int, i>) for i = 0 .. N - 1, unrolled.
template <typename F, int... I>
KORVANE_AVX512 inline void forEach(F const& f, std::integer_sequence<int, I...>) {
  (f(std::integral_constant<int, I>{}), ...);
}

// The sums, bias included, of `pixels` output pixels from `pixel` on, NV vectors of output
// channels each; out of line, as every tile's size has a copy of the code that calls it.
__attribute__((noinline)) KORVANE_AVX512 void store(OutputPixels out, int64_t pixel, int pixels, int NV,
                                                    __m512 const* sums) {
  out.bias = nullptr;
  for (int r = 0; r < pixels; ++r)
    for (int v = 0; v < NV; ++v) out.store(pixel + r, kLanes * v, sums[r * NV + v]);
}

// The float at base + Offset pixels in every lane, with the bytes of 1, 3, 5 and 7 pixels in
// odd[]; Masked: zero in the lanes outside mask, which read nothing. Written out because GCC gives
// each of a tile's strided addresses a register of its own and spills most of them.
template <int Offset, bool Masked>
KORVANE_AVX512 inline __m512 broadcastPixel(std::uintptr_t base, int64_t const (&odd)[4], __mmask16 mask) {
  static_assert(Offset >= 0 && Offset < 8, "an offset of 0 to 7 pixels");
  constexpr int index = Offset % 2 ? Offset / 2 : Offset == 6 ? 1 : 0;  // 2, 4 = 1 x 2, 1 x 4; 6 = 3 x 2
  constexpr int scale = Offset % 2 ? 1 : Offset == 6 ? 2 : Offset;
  __m512 v;
  if constexpr (Offset == 0 && Masked)
    asm("vbroadcastss (%1), %0%{%2%}%{z%}" : "=v"(v) : "r"(base), "Yk"(mask));
  else if constexpr (Offset == 0)
    asm("vbroadcastss (%1), %0" : "=v"(v) : "r"(base));
  else if constexpr (Masked)
    asm("vbroadcastss (%1,%2,%c3), %0%{%4%}%{z%}" : "=v"(v) : "r"(base), "r"(odd[index]), "i"(scale), "Yk"(mask));
  else
    asm("vbroadcastss (%1,%2,%c3), %0" : "=v"(v) : "r"(base), "r"(odd[index]), "i"(scale));
  return v;
}

// Output pixels x .. x + R - 1 of the row, stride S. Each input value of a tap row is taken once
// for the taps that reach it (three of stride 1, one or two of stride 2); the first and the last
// input pixel are read as zero where they fall outside the row (left, right).
template <int S, int R, int NV>
KORVANE_AVX512 void tile(Geometry const& g, Row const& row, int64_t x, bool left, bool right, OutputPixels const& out) {
  constexpr int J = S * (R - 1) + kSide;  // input pixels of a tap row
  constexpr int groups = (J + 7) / 8;     // of 8 pixels, one address register each
  // The sums start from the bias, as the reference kernel's do: with the bias added last, the
  // segmentation pipeline's masks moved by 0.0020 from their reference (on oneDNN 0.0016), though
  // the layers were as close to their sums in double precision.
  __m512 bias[NV], acc[R][NV];
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v)
    bias[v] =
        out.bias ? _mm512_maskz_loadu_ps(laneMask(out.K - kLanes * v), out.bias + kLanes * v) : _mm512_setzero_ps();
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = bias[v];
  int64_t const pixel = sizeof(float) * g.srcPixel;
  int64_t const odd[4] = {pixel, 3 * pixel, 5 * pixel, 7 * pixel};
  __mmask16 const first = left ? 0 : 0xFFFF, last = right ? 0 : 0xFFFF;
  int64_t const ldb = kSide * kSide * row.width;
  for (int64_t ky = row.kyFirst; ky <= row.kyLast; ++ky) {
    // Input pixel j of the tap row at column S x - 1 + j; addresses as integers, as the first may
    // lie before the input.
    std::uintptr_t base[groups];
    auto const line = reinterpret_cast<std::uintptr_t>(row.src + (row.y * S - 1 + ky) * g.srcRow);
#pragma GCC unroll 8
    for (int m = 0; m < groups; ++m) base[m] = line + (S * x - 1 + 8 * m) * pixel;
    float const* b = row.weights + kSide * ky * row.width;
    for (int64_t c = 0; c < g.C; ++c) {
      __m512 w[kSide][NV];
#pragma GCC unroll 3
      for (int kx = 0; kx < kSide; ++kx)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) w[kx][v] = _mm512_loadu_ps(b + c * ldb + kx * row.width + kLanes * v);
      // Input pixel j (an integral constant) into the sums its taps reach.
      auto const take = [&](auto jc, __m512 a) KORVANE_AVX512 {
        constexpr int j = decltype(jc)::value;
#pragma GCC unroll 3
        for (int kx = 0; kx < kSide; ++kx) {
          int const r = (j - kx) / S;
          if ((j - kx) % S != 0 || r < 0 || r >= R) continue;
#pragma GCC unroll 4
          for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(a, w[kx][v], acc[r][v]);
        }
      };
      forEach(
          [&](auto jc) KORVANE_AVX512 {
            constexpr int j = decltype(jc)::value;
            std::uintptr_t const at = base[j / 8] + sizeof(float) * c * g.srcChannel;
            if constexpr (j == 0)
              take(jc, broadcastPixel<0, true>(at, odd, first));
            else if constexpr (j == J - 1)
              take(jc, broadcastPixel<j % 8, true>(at, odd, last));
            else
              take(jc, broadcastPixel<j % 8, false>(at, odd, 0));
          },
          std::make_integer_sequence<int, J>{});
    }
  }
  __m512 sums[R * NV];
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) sums[r * NV + v] = acc[r][v];
  store(out, row.y * g.outWidth + x, R, NV, sums);
}

using TileFn = void (*)(Geometry const&, Row const&, int64_t, bool, bool, OutputPixels const&);

template <int S, int NV, int... R>
constexpr std::array<TileFn, sizeof...(R)> tilesOf(std::integer_sequence<int, R...>) {
  return {&tile<S, R + 1, NV>...};
}

// Tiles<S, NV>::of[R - 1] for R = 1 .. tilePixels(S, NV).
template <int S, int NV>
struct Tiles {
  static constexpr std::array<TileFn, tilePixels(S, NV)> of =
      tilesOf<S, NV>(std::make_integer_sequence<int, tilePixels(S, NV)>{});
};

// Pixels [x, x + pixels) of every row in one tile.
struct Span {
  int64_t x, pixels;
  bool left, right;
};

class Conv3x3DirectAvx512 : public ConvKernel {
 public:
  Conv3x3DirectAvx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights)
      : d_(d),
        weights_(std::move(weights)),
        g_{geometry(d)},
        stride_(d.window.stride[0]),
        vectors_(roundUp(d.K, kLanes) / kLanes) {
    bool const rightEdge = stride_ * (d.OW - 1) + 1 >= d.W;
    int64_t const pixels = tilePixels(static_cast<int>(stride_), static_cast<int>(vectors_));
    for (auto [x, n] : evenParts(d.OW, (d.OW + pixels - 1) / pixels))
      spans_.push_back(Span{x, n, x == 0, rightEdge && x + n == d.OW});
    team_ = cudart_cpu::teamSize(2 * kSide * kSide * g_.C * d.K * d.OH * d.OW, kFlopsPerBandThread);
    blocks_ = productBlocks(d.OH, 1, d.OH, team_);
  }

  void run(ConvOperands const& x) const override {
    runBlocks(d_, x, blocks_, team_, [this](float const* src, int64_t first, int64_t count, OutputPixels const& out) {
      convolveRows(src, first, count, out);
    });
  }

 private:
  // Output rows [first, first + count).
  KORVANE_AVX512 void convolveRows(float const* src, int64_t first, int64_t count, OutputPixels const& out) const {
    withVectors<kMostVectors>(vectors_, [&](auto nv) KORVANE_AVX512 {
      constexpr int NV = decltype(nv)::value;
      TileFn const* tiles = stride_ == 1 ? Tiles<1, NV>::of.data() : Tiles<2, NV>::of.data();
      for (int64_t y = first; y < first + count; ++y) {
        Row const row{
            src, y, y == 0 ? 1 : 0, std::min<int64_t>(kSide - 1, d_.H - y * stride_), weights_->data(), kLanes * NV,
        };
        for (Span const& s : spans_) tiles[s.pixels - 1](g_, row, s.x, s.left, s.right, out);
      }
    });
  }

  ConvDesc d_;
  std::shared_ptr<PanelWeights const> weights_;
  Geometry g_;
  int64_t stride_, vectors_;
  std::vector<Span> spans_;  // the tiles of every row
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first output row, rows)
};

}  // namespace

std::unique_ptr<ConvKernel> conv3x3DirectAvx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights) {
  return std::make_unique<Conv3x3DirectAvx512>(d, std::move(weights));
}

}  // namespace nvinfer_cpu
