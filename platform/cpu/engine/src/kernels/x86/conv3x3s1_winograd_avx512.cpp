#include "conv3x3s1_winograd_avx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "../../dnnl/bands.h"
#include "../../threads.h"
#include "panel_product_avx512.h"

namespace nvinfer_cpu {
namespace {

// A block of tiles keeps its transformed inputs and products within this many floats, about half
// of a core's second-level cache.
constexpr int64_t kBlockFloats = 128 * 1024;
// Rows of one product kernel: fewer tiles than this in a block make its products slow.
constexpr int64_t kMinimumTiles = 6;
// Offset between the matrices of the points of a block, so that they do not fall into one cache set.
constexpr int64_t kSkew = kLanes;
// Each transform takes its values x[0], x[s], ... and writes y[0], y[ys], ...

// F(2 x 2, 3 x 3) on the points 0, 1, -1 and infinity: its transforms add and halve only.
struct TwoByTwo {
  static constexpr int kTile = 2;
  static constexpr int64_t kDepth = std::numeric_limits<int64_t>::max();  // one sum over the channels

  // Bᵀ d: four values into four.
  KORVANE_AVX512 static void input(__m512 const* d, int s, __m512* t, int ts) {
    t[0] = _mm512_sub_ps(d[0], d[2 * s]);
    t[ts] = _mm512_add_ps(d[s], d[2 * s]);
    t[2 * ts] = _mm512_sub_ps(d[2 * s], d[s]);
    t[3 * ts] = _mm512_sub_ps(d[s], d[3 * s]);
  }

  // Aᵀ m: four values into two.
  KORVANE_AVX512 static void output(__m512 const* m, int s, __m512* o, int os) {
    o[0] = _mm512_add_ps(_mm512_add_ps(m[0], m[s]), m[2 * s]);
    o[os] = _mm512_sub_ps(_mm512_sub_ps(m[s], m[2 * s]), m[3 * s]);
  }

  // G g: three values into four.
  KORVANE_AVX512 static void weight(__m512 const* g, int s, __m512* u, int us) {
    __m512 const half = _mm512_set1_ps(0.5f), sum = _mm512_add_ps(g[0], g[2 * s]);
    u[0] = g[0];
    u[us] = _mm512_mul_ps(half, _mm512_add_ps(sum, g[s]));
    u[2 * us] = _mm512_mul_ps(half, _mm512_sub_ps(sum, g[s]));
    u[3 * us] = g[2 * s];
  }
};

// F(4 x 4, 3 x 3) on the points 0, 1/2, -1/2, 2, -2 and infinity: with 1 and -1 in place of ±1/2
// the outputs weigh the products' rounding 1.6 times as much. Bᵀ keeps the integers of the
// interpolation, G its fractions, Aᵀ the powers of the points.
struct FourByFour {
  static constexpr int kTile = 4;
  // The products sum this many input channels at a time, then add the partial sums: one running
  // sum over 64 to 256 channels rounded 1.3 to 2.2 times as much.
  static constexpr int64_t kDepth = 32;

  // Bᵀ d: six values into six.
  KORVANE_AVX512 static void input(__m512 const* d, int s, __m512* t, int ts) {
    __m512 const two = _mm512_set1_ps(2.0f), four = _mm512_set1_ps(4.0f), seventeen = _mm512_set1_ps(17.0f);
    __m512 const d1 = d[s], d2 = d[2 * s], d3 = d[3 * s], d4 = d[4 * s];
    __m512 const odd = _mm512_fmsub_ps(four, d3, d1), even = _mm512_fmsub_ps(four, d4, d2);
    t[0] = _mm512_fnmadd_ps(seventeen, d2, _mm512_mul_ps(four, _mm512_add_ps(d[0], d4)));
    t[ts] = _mm512_fmsub_ps(four, _mm512_fmadd_ps(two, d2, d1), _mm512_fmadd_ps(two, d4, d3));
    t[2 * ts] = _mm512_fmadd_ps(four, _mm512_fmsub_ps(two, d2, d1), _mm512_fnmadd_ps(two, d4, d3));
    t[3 * ts] = _mm512_fmadd_ps(two, odd, even);
    t[4 * ts] = _mm512_fnmadd_ps(two, odd, even);
    t[5 * ts] = _mm512_fnmadd_ps(seventeen, d3, _mm512_mul_ps(four, _mm512_add_ps(d1, d[5 * s])));
  }

  // Aᵀ m: six values into four.
  KORVANE_AVX512 static void output(__m512 const* m, int s, __m512* o, int os) {
    __m512 const sumHalf = _mm512_add_ps(m[s], m[2 * s]), differenceHalf = _mm512_sub_ps(m[s], m[2 * s]);
    __m512 const sumTwo = _mm512_add_ps(m[3 * s], m[4 * s]), differenceTwo = _mm512_sub_ps(m[3 * s], m[4 * s]);
    o[0] = _mm512_add_ps(_mm512_add_ps(m[0], sumHalf), sumTwo);
    o[os] = _mm512_fmadd_ps(_mm512_set1_ps(0.5f), differenceHalf, _mm512_mul_ps(_mm512_set1_ps(2.0f), differenceTwo));
    o[2 * os] = _mm512_fmadd_ps(_mm512_set1_ps(0.25f), sumHalf, _mm512_mul_ps(_mm512_set1_ps(4.0f), sumTwo));
    o[3 * os] = _mm512_add_ps(
        _mm512_fmadd_ps(_mm512_set1_ps(0.125f), differenceHalf, _mm512_mul_ps(_mm512_set1_ps(8.0f), differenceTwo)),
        m[5 * s]);
  }

  // G g: three values into six.
  KORVANE_AVX512 static void weight(__m512 const* g, int s, __m512* u, int us) {
    __m512 const quarter = _mm512_set1_ps(0.25f), twice = _mm512_add_ps(g[s], g[s]);
    __m512 const half = _mm512_fmadd_ps(_mm512_set1_ps(4.0f), g[0], g[2 * s]);  // for ±1/2
    __m512 const two = _mm512_fmadd_ps(_mm512_set1_ps(4.0f), g[2 * s], g[0]);   // for ±2
    u[0] = _mm512_mul_ps(quarter, g[0]);
    u[us] = _mm512_mul_ps(_mm512_set1_ps(1.0f / 15), _mm512_add_ps(half, twice));
    u[2 * us] = _mm512_mul_ps(_mm512_set1_ps(1.0f / 15), _mm512_sub_ps(half, twice));
    u[3 * us] = _mm512_mul_ps(_mm512_set1_ps(1.0f / 120), _mm512_add_ps(two, twice));
    u[4 * us] = _mm512_mul_ps(_mm512_set1_ps(1.0f / 120), _mm512_sub_ps(two, twice));
    u[5 * us] = _mm512_mul_ps(quarter, g[2 * s]);
  }
};

// U[point] = (G g Gᵀ)[point] for every point of F's tiles, C x Kp in panels of kDepth input
// channels, from the arranged weights g (C x 3 x 3 rows); vectors [begin, end) of 16 output
// channels of one input channel each.
template <typename F>
KORVANE_AVX512 void transformWeightVectors(PanelWeights const& g, int64_t C, int64_t Kp, float* U, int64_t begin,
                                           int64_t end) {
  constexpr int kSide = F::kTile + 2;
  int64_t const vectors = Kp / kLanes;
  for (int64_t at = begin; at < end; ++at) {
    int64_t const c = at / vectors, k = at % vectors * kLanes;
    __m512 w[9], t[3 * kSide];
    for (int i = 0; i < 9; ++i) w[i] = _mm512_loadu_ps(g.data() + panelOffset(Kp, 9 * C, c * 9 + i, k));
    for (int x = 0; x < 3; ++x) F::weight(w + x, 3, t + x, 3);  // columns: t[kSide][3]
    int64_t const c0 = c / F::kDepth * F::kDepth;
    float* const to = U + c0 * Kp + panelOffset(Kp, std::min(F::kDepth, C - c0), c - c0, k);
    for (int y = 0; y < kSide; ++y) {
      __m512 u[kSide];
      F::weight(t + 3 * y, 1, u, 1);
      for (int x = 0; x < kSide; ++x) _mm512_storeu_ps(to + (y * kSide + x) * C * Kp, u[x]);
    }
  }
}

template <typename F>
std::shared_ptr<PanelWeights const> transformWeights(PanelWeights const& g, int64_t C, int64_t K) {
  constexpr int64_t kPoints = (F::kTile + 2) * (F::kTile + 2);
  int64_t const Kp = roundUp(K, kLanes);
  auto U = std::make_shared<PanelWeights>(kPoints * C * Kp);
  cudart_cpu::parallelFor(C * (Kp / kLanes), loopTeam(kPoints * C * Kp, 4), [&](int64_t begin, int64_t end) {
    transformWeightVectors<F>(g, C, Kp, U->data(), begin, end);
  });
  return U;
}

// Blocks of fewer panels than this stay whole: at 15 threads on Zen 5, layers of 128 output
// channels in two parts took 1.03 to 1.05 times the whole blocks' time on 20 x 20 and 40 x 40
// maps, as each part transforms its block's inputs anew; 256 in four parts took 0.9 times.
constexpr int64_t kLeastPanelsToPart = 4;

// Where `blocks` are fewer than the team wants (kBandsPerThread a thread), each block's Kp output
// channels, if they fill enough panels, in parts of whole panels too, so that more parts share the
// team and each reads only its panels of the transformed weights (a block reads them all): the
// first output channel of every part, then Kp.
std::vector<int64_t> outputParts(int64_t blocks, int64_t Kp, int team) {
  int64_t const panels = (Kp + kPanel - 1) / kPanel, wanted = int64_t{team} * kBandsPerThread;
  bool const split = team > 1 && panels >= kLeastPanelsToPart;
  int64_t const parts = split ? std::min(panels, (wanted + blocks - 1) / blocks) : 1;
  std::vector<int64_t> edges;
  for (int64_t part = 0; part < parts; ++part) edges.push_back(part * panels / parts * kPanel);
  edges.push_back(Kp);
  return edges;
}

// Where a thread keeps the transformed inputs V[point][tile][c] and the products M[point][tile][k]
// of a block's tiles, and the floats between one point's matrix and the next.
struct PointMatrices {
  float* V;
  float* M;
  int64_t vStride, mStride;
};

template <typename F>
class Conv3x3s1WinogradAvx512 : public ConvKernel {
  // Each block of tiles reads all of a point's weights, the team's blocks them over and over: where
  // a point's weights (C x K) are at least its tiles' inputs and products (tiles x (C + K)), and
  // the layer's are as large as a network's that outgrow the last-level cache, a team transforms
  // all tiles first, then shares the products point by point, each point's weights read once, and
  // transforms the outputs last. On Zen 5 with the weights out of cache, 256 -> 256 at 20 x 20 took
  // 0.68 times the blocks' time at 4 threads, 0.55 to 0.73 at 15; 512 -> 64 and 128 -> 128 at
  // 20 x 20 ran level, 40 x 40 maps 1.03 to 1.58 times, the three steps waiting on each other's
  // slowest thread. From cache the blocks win at 15 threads (256 -> 256 at 20 x 20 in 0.77 times
  // the steps' time; 128 -> 128 at 7 x 7, 1 MB of weights in yolov8n-cls, which keeps them all
  // cached, 0.67 times).
  static constexpr int64_t kStagedWeightFloats = int64_t{1} << 20;
  bool weightsOutweighTiles(int64_t tiles) const {
    return C_ * K_ >= tiles * (C_ + K_) && kPoints * C_ * K_ >= kStagedWeightFloats;
  }

  static constexpr int kTile = F::kTile;             // outputs of a tile, per axis
  static constexpr int kSide = kTile + 2;            // its inputs, per axis
  static constexpr int64_t kPoints = kSide * kSide;  // its transformed inputs
  static constexpr int64_t kDepth = F::kDepth;

 public:
  Conv3x3s1WinogradAvx512(ConvDesc const& d, std::shared_ptr<PanelWeights const> weights)
      : d_(d),
        weights_(std::move(weights)),
        C_(d.C),
        H_(d.H),
        W_(d.W),
        K_(d.K),
        Cs_(roundUp(C_, kLanes)),
        Kp_(roundUp(K_, kLanes)),
        srcPixel_(d.srcPixel) {
    tilesX_ = (W_ + kTile - 1) / kTile;
    int64_t const tiles = tilesX_ * ((H_ + kTile - 1) / kTile);
    int64_t const perTile = kPoints * (Cs_ + Kp_);
    team_ = cudart_cpu::teamSize(2 * kPoints * tiles * C_ * K_, kFlopsPerBandThread);
    blocks_ = productBlocks(tiles, kMinimumTiles, kBlockFloats / perTile, team_);
    partEdges_ = outputParts(static_cast<int64_t>(blocks_.size()), Kp_, team_);
    parts_ = static_cast<int64_t>(partEdges_.size()) - 1;
    int64_t most = 0;
    for (auto const& [first, count] : blocks_) most = std::max(most, count);
    vStride_ = most * Cs_ + kSkew;
    mStride_ = most * Kp_ + kSkew;
    threadFloats_ = roundUp(kPoints * (vStride_ + mStride_), kLanes);
    staged_ = team_ > 1 && weightsOutweighTiles(tiles);
    if (staged_) {
      tiles_ = tiles;
      productPanels_ = (Kp_ + kPanel - 1) / kPanel;
      int64_t const wanted = int64_t{team_} * kBandsPerThread, perBlock = kPoints * productPanels_;
      productTiles_ =
          evenParts(tiles, std::clamp((wanted + perBlock - 1) / perBlock, int64_t{1}, tiles / kMinimumTiles));
    }
  }

  size_t scratchBytes() const override {
    if (staged_) return sizeof(float) * kPoints * (tiles_ * (Cs_ + Kp_) + 2 * kSkew);
    return sizeof(float) * threadFloats_ * cudart_cpu::availableThreads();
  }

  void run(ConvOperands const& x) const override {
    if (staged_) return runStaged(x);
    float const* const U = weights_->data();
    auto* const perThread = static_cast<float*>(x.scratch);
    OutputPixels const out = OutputPixels::of(d_, x);
    cudart_cpu::parallelFor(static_cast<int64_t>(blocks_.size()) * parts_, team_, [&](int64_t begin, int64_t end) {
      float* V = perThread + threadFloats_ * cudart_cpu::poolThread();
      PointMatrices const m{V, V + kPoints * vStride_, vStride_, mStride_};
      int64_t held = -1;  // the block whose inputs V holds: a range takes the parts of a block in turn
      for (int64_t at = begin; at < end; ++at) {
        auto const [first, count] = blocks_[at / parts_];
        int64_t const k0 = partEdges_[at % parts_], k1 = partEdges_[at % parts_ + 1];
        if (at / parts_ != held) transformInputs(x.src, first, count, m);
        held = at / parts_;
        for (int64_t p = 0; p < kPoints; ++p) multiplyPoint(U, m, p, k0, k1, count);
        transformOutputs(m, first, count, k0, std::min(K_, k1), out);
      }
    });
  }

 private:
  // The three steps one after the other, each shared by the whole team: every tile's transformed
  // inputs, the products point by point, the outputs.
  void runStaged(ConvOperands const& x) const {
    float const* const U = weights_->data();
    auto* const V = static_cast<float*>(x.scratch);
    PointMatrices const all{V, V + kPoints * (tiles_ * Cs_ + kSkew), tiles_ * Cs_ + kSkew, tiles_ * Kp_ + kSkew};
    auto const from = [&all, this](int64_t first) {
      return PointMatrices{all.V + first * Cs_, all.M + first * Kp_, all.vStride, all.mStride};
    };
    OutputPixels const out = OutputPixels::of(d_, x);
    cudart_cpu::parallelFor(
        tiles_, team_, [&](int64_t begin, int64_t end) { transformInputs(x.src, begin, end - begin, from(begin)); });
    int64_t const blocks = static_cast<int64_t>(productTiles_.size());
    cudart_cpu::parallelFor(kPoints * blocks * productPanels_, team_, [&](int64_t begin, int64_t end) {
      for (int64_t at = begin; at < end; ++at) {
        auto const [first, count] = productTiles_[at / productPanels_ % blocks];
        int64_t const k0 = at % productPanels_ * kPanel;
        multiplyPoint(U, from(first), at / productPanels_ / blocks, k0, std::min(Kp_, k0 + kPanel), count);
      }
    });
    cudart_cpu::parallelFor(tiles_, team_, [&](int64_t begin, int64_t end) {
      transformOutputs(from(begin), begin, end - begin, 0, K_, out);
    });
  }

  // V[point][tile][c] = (Bᵀ d B)[point] for the kSide x kSide input d of each tile from `first`,
  // zero outside the input.
  KORVANE_AVX512 void transformInputs(float const* src, int64_t first, int64_t count, PointMatrices const& m) const {
    for (int64_t i = 0; i < count; ++i) {
      int64_t const y0 = (first + i) / tilesX_ * kTile - 1, x0 = (first + i) % tilesX_ * kTile - 1;
      unsigned rows = 0, columns = 0;
      for (int j = 0; j < kSide; ++j) {
        rows |= unsigned(y0 + j >= 0 && y0 + j < H_) << j;
        columns |= unsigned(x0 + j >= 0 && x0 + j < W_) << j;
      }
      for (int64_t c = 0; c < C_; c += kLanes) {
        __mmask16 const mask = laneMask(C_ - c);
        __m512 t[kPoints];
        for (int y = 0; y < kSide; ++y) {
          __m512 d[kSide];
          for (int x = 0; x < kSide; ++x)
            d[x] = ((rows >> y) & (columns >> x) & 1u)
                       ? _mm512_maskz_loadu_ps(mask, src + ((y0 + y) * W_ + x0 + x) * srcPixel_ + c)
                       : _mm512_setzero_ps();
          F::input(d, 1, t + y, kSide);  // t[x][y]
        }
        for (int x = 0; x < kSide; ++x) {
          __m512 v[kSide];
          F::input(t + kSide * x, 1, v, 1);
          for (int y = 0; y < kSide; ++y) _mm512_storeu_ps(m.V + (y * kSide + x) * m.vStride + i * Cs_ + c, v[y]);
        }
      }
    }
  }

  // M[point] = V[point] U[point] for `count` tiles, output channels [k0, k1) of whole panels,
  // kDepth input channels at a time.
  KORVANE_AVX512 void multiplyPoint(float const* U, PointMatrices const& m, int64_t p, int64_t k0, int64_t k1,
                                    int64_t count) const {
    float* Mp = m.M + p * m.mStride;
    float const* Vp = m.V + p * m.vStride;
    int64_t const ldm = Kp_;
    for (int64_t c0 = 0; c0 < C_; c0 += std::min(kDepth, C_)) {
      bool const add = c0 > 0;
      auto const store = [Mp, ldm, add](int64_t row, int64_t k, __m512 sum) KORVANE_AVX512 {
        float* at = Mp + row * ldm + k;
        _mm512_storeu_ps(at, add ? _mm512_add_ps(_mm512_loadu_ps(at), sum) : sum);
      };
      for (int64_t k = k0; k < k1; k += kPanel)
        productPanel(count, Vp + c0, Cs_, U + p * C_ * Kp_ + c0 * Kp_, std::min(kDepth, C_ - c0), Kp_, k, store);
    }
  }

  // The kTile x kTile outputs Aᵀ m A of every tile from `first`, output channels [k0, k1), into out.
  KORVANE_AVX512 void transformOutputs(PointMatrices const& m, int64_t first, int64_t count, int64_t k0, int64_t k1,
                                       OutputPixels const& out) const {
    for (int64_t i = 0; i < count; ++i) {
      int64_t const y0 = (first + i) / tilesX_ * kTile, x0 = (first + i) % tilesX_ * kTile;
      int64_t const rows = std::min<int64_t>(kTile, H_ - y0), columns = std::min<int64_t>(kTile, W_ - x0);
      for (int64_t k = k0; k < k1; k += kLanes) {
        __m512 t[kTile * kSide], o[kTile * kTile];
        for (int x = 0; x < kSide; ++x) {
          __m512 v[kSide];
          for (int y = 0; y < kSide; ++y) v[y] = _mm512_loadu_ps(m.M + (y * kSide + x) * m.mStride + i * Kp_ + k);
          F::output(v, 1, t + x, kSide);  // t[kTile][kSide]
        }
        for (int y = 0; y < kTile; ++y) F::output(t + kSide * y, 1, o + kTile * y, 1);
        for (int64_t y = 0; y < rows; ++y)
          for (int64_t x = 0; x < columns; ++x) out.store((y0 + y) * W_ + x0 + x, k, o[kTile * y + x]);
      }
    }
  }

  ConvDesc d_;
  std::shared_ptr<PanelWeights const> weights_;  // transformed
  int64_t C_, H_, W_, K_, Cs_, Kp_;
  int64_t srcPixel_;
  int64_t tilesX_ = 0;
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first tile, tiles)
  std::vector<int64_t> partEdges_;                   // of every block's output channels: outputParts
  int64_t parts_ = 1;
  int64_t vStride_ = 0, mStride_ = 0, threadFloats_ = 0;
  bool staged_ = false;
  int64_t tiles_ = 0, productPanels_ = 0;
  std::vector<std::pair<int64_t, int64_t>> productTiles_;
};

}  // namespace

std::shared_ptr<PanelWeights const> conv3x3s1WinogradWeights(WinogradTile tile, PanelWeights const& arranged, int64_t C,
                                                             int64_t K) {
  return tile == WinogradTile::kF4 ? transformWeights<FourByFour>(arranged, C, K)
                                   : transformWeights<TwoByTwo>(arranged, C, K);
}

std::unique_ptr<ConvKernel> conv3x3s1WinogradAvx512(WinogradTile tile, ConvDesc const& d,
                                                    std::shared_ptr<PanelWeights const> weights) {
  if (tile == WinogradTile::kF4) return std::make_unique<Conv3x3s1WinogradAvx512<FourByFour>>(d, std::move(weights));
  return std::make_unique<Conv3x3s1WinogradAvx512<TwoByTwo>>(d, std::move(weights));
}

}  // namespace nvinfer_cpu
