#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "../text.h"
#include "../threads.h"
#include "ops.h"

namespace nvinfer_cpu {
namespace {

struct Layout {
  int64_t outer, extent, inner;
};

class ReferenceSoftMax : public Kernel {
 public:
  explicit ReferenceSoftMax(Layout l) : l_(l) {}

  void run(RunArgs const& args) override {
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t o = 0; o < l_.outer; ++o)
        for (int64_t i = 0; i < l_.inner; ++i) {
          float const* src = args.in[0].sample(n) + o * l_.extent * l_.inner + i;
          float* dst = args.out[0].sample(n) + o * l_.extent * l_.inner + i;
          float maximum = src[0];
          for (int64_t k = 1; k < l_.extent; ++k) maximum = std::max(maximum, src[k * l_.inner]);
          float sum = 0.0f;
          for (int64_t k = 0; k < l_.extent; ++k) sum += std::exp(src[k * l_.inner] - maximum);
          for (int64_t k = 0; k < l_.extent; ++k) dst[k * l_.inner] = std::exp(src[k * l_.inner] - maximum) / sum;
        }
  }

 private:
  Layout l_;
};

// e^x within two units in the last place, in plain arithmetic that the compiler vectorises (the
// library's expf is a call per value). x is first held where 2^n is a normal float, by masks on
// its bits: compares and selects of floats would keep the loop scalar, and NaN stays NaN. Rounding
// x / ln 2 through a large constant then gives both the power of two and its bits, with no
// conversion to int.
inline float vectorExp(float x) {
  constexpr int32_t kLowest = int32_t(0xC2AE0000u);  // -87.0f
  constexpr int32_t kHighest = 0x42B00000;           // 88.0f
  constexpr int32_t kMinusInfinity = int32_t(0xFF800000u);
  constexpr int32_t kInfinity = 0x7F800000;
  int32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Negative floats order by their bits as signed integers in reverse; NaNs lie beyond infinity.
  int32_t const low = -int32_t((bits > kLowest) & (bits <= kMinusInfinity));
  int32_t const high = -int32_t((bits > kHighest) & (bits <= kInfinity));
  bits = (bits & ~(low | high)) | (kLowest & low) | (kHighest & high);
  float held;
  std::memcpy(&held, &bits, sizeof held);

  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  float const t = held * 1.44269504f + kRound;
  float const n = t - kRound;
  float const r = (held - n * 0.693359375f) + n * 2.12194440e-4f;  // x - n ln 2 in two parts
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  float const mantissa = p * r * r + r + 1.0f;
  uint32_t tBits, roundBits;
  std::memcpy(&tBits, &t, sizeof tBits);
  std::memcpy(&roundBits, &kRound, sizeof roundBits);
  uint32_t const powerBits = (tBits - roundBits + 127u) << 23;
  float power;
  std::memcpy(&power, &powerBits, sizeof power);
  return mantissa * power;
}

// Positions [begin, begin + width) of the inner dimensions of one outer index, reduced together
// so that every loop runs along contiguous memory. Built for AVX-512 too, where this loop takes a
// third of the time it takes in the baseline's four lanes.
constexpr int64_t kBlock = 256;
[[gnu::always_inline]] inline void reduceBlock(Layout const& l, float const* src, float* dst, int64_t width) {
  float maximum[kBlock], sum[kBlock];
  std::copy(src, src + width, maximum);
  for (int64_t k = 1; k < l.extent; ++k) {
    float const* row = src + k * l.inner;
    for (int64_t i = 0; i < width; ++i) maximum[i] = std::max(maximum[i], row[i]);
  }
  std::fill(sum, sum + width, 0.0f);
  for (int64_t k = 0; k < l.extent; ++k)
    for (int64_t i = 0; i < width; ++i) {
      float e = vectorExp(src[k * l.inner + i] - maximum[i]);
      dst[k * l.inner + i] = e;
      sum[i] += e;
    }
  // One division per position; the products differ from quotients by at most an ulp.
  for (int64_t i = 0; i < width; ++i) sum[i] = 1.0f / sum[i];
  for (int64_t k = 0; k < l.extent; ++k)
    for (int64_t i = 0; i < width; ++i) dst[k * l.inner + i] *= sum[i];
}

__attribute__((target("avx512f"))) void withAvx512(Layout const& l, float const* src, float* dst, int64_t width) {
  reduceBlock(l, src, dst, width);
}

void withBaseline(Layout const& l, float const* src, float* dst, int64_t width) { reduceBlock(l, src, dst, width); }

// Chosen here rather than by target_clones: its resolver runs while the library is relocated,
// before any sanitizer runtime has started, and instrumented it crashes there.
void softmaxBlock(Layout const& l, float const* src, float* dst, int64_t width) {
  if (__builtin_cpu_supports("avx512f")) return withAvx512(l, src, dst, width);
  withBaseline(l, src, dst, width);
}

class FastSoftMax : public Kernel {
 public:
  explicit FastSoftMax(Layout l) : l_(l) {}

  void run(RunArgs const& args) override {
    int64_t const blocks = (l_.inner + kBlock - 1) / kBlock;
    int const team = loopTeam(l_.outer * l_.extent * l_.inner * args.batch, kTranscendentalCost);
    parallelEach(args.batch, l_.outer * blocks, team, [&](int32_t n, int64_t at) {
      int64_t const o = at / blocks, begin = at % blocks * kBlock;
      int64_t const offset = o * l_.extent * l_.inner + begin;
      softmaxBlock(l_, args.in[0].sample(n) + offset, args.out[0].sample(n) + offset,
                   std::min(kBlock, l_.inner - begin));
    });
  }

 private:
  Layout l_;
};

}  // namespace

std::string SoftMaxOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  if (axis < 0 || axis >= in[0].nbDims) return cat("the axis ", axis, " is not a dimension of the input ", str(in[0]));
  out = {in[0]};
  return {};
}

void SoftMaxOp::save(PlanWriter& w) const { w.i32(axis); }

std::unique_ptr<Op> SoftMaxOp::load(PlanReader& r) {
  auto op = std::make_unique<SoftMaxOp>();
  op->axis = r.i32("softmax axis");
  return op;
}

std::unique_ptr<Kernel> SoftMaxOp::createKernel(KernelSetup const&) const {
  Dims const& d = in_[0];
  Layout l{volume(d, 0, axis), d.d[axis], volume(d, axis + 1, d.nbDims)};
  if (reference_) return std::make_unique<ReferenceSoftMax>(l);
  return std::make_unique<FastSoftMax>(l);
}

}  // namespace nvinfer_cpu
