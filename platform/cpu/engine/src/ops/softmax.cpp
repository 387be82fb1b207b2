#include <algorithm>
#include <cmath>

#include "../text.h"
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

// Blocks of neighbouring positions of the inner dimensions, reduced together so that every loop
// runs along contiguous memory.
class FastSoftMax : public Kernel {
 public:
  explicit FastSoftMax(Layout l) : l_(l) {}

  void run(RunArgs const& args) override {
    constexpr int64_t kBlock = 256;
    int64_t const blocks = (l_.inner + kBlock - 1) / kBlock;
#pragma omp parallel for collapse(3) if (l_.outer * l_.extent * l_.inner * args.batch > 32768)
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t o = 0; o < l_.outer; ++o)
        for (int64_t b = 0; b < blocks; ++b) {
          int64_t const begin = b * kBlock, width = std::min(kBlock, l_.inner - begin);
          float const* src = args.in[0].sample(n) + o * l_.extent * l_.inner + begin;
          float* dst = args.out[0].sample(n) + o * l_.extent * l_.inner + begin;
          float maximum[kBlock], sum[kBlock];
          std::copy(src, src + width, maximum);
          for (int64_t k = 1; k < l_.extent; ++k)
            for (int64_t i = 0; i < width; ++i) maximum[i] = std::max(maximum[i], src[k * l_.inner + i]);
          std::fill(sum, sum + width, 0.0f);
          for (int64_t k = 0; k < l_.extent; ++k)
            for (int64_t i = 0; i < width; ++i) {
              float e = std::exp(src[k * l_.inner + i] - maximum[i]);
              dst[k * l_.inner + i] = e;
              sum[i] += e;
            }
          for (int64_t k = 0; k < l_.extent; ++k)
            for (int64_t i = 0; i < width; ++i) dst[k * l_.inner + i] /= sum[i];
        }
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
