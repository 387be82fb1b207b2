#include "plane_sums.h"

#include <algorithm>

#include "../threads.h"
#include "pointwise.h"

namespace nvinfer_cpu {
namespace {

// Output maps up to which every one of them passing over all the input maps stays cheap.
constexpr int32_t kMostMaps = 4;
// Pixels summed at a time, their sums kept in the first-level cache.
constexpr int64_t kPiece = 1024;

class PlaneSumsKernel : public Kernel {
 public:
  PlaneSumsKernel(ConvolutionOp const& op, Dims in) : op_(op), C_(in.d[0]), pixels_(int64_t{in.d[1]} * in.d[2]) {}

  void run(RunArgs const& args) override {
    int64_t const pieces = (pixels_ + kPiece - 1) / kPiece;
    int const team = loopTeam(pixels_ * C_ * op_.outputMaps * args.batch);
    parallelEach(args.batch, pieces, team, [&](int32_t n, int64_t piece) {
      int64_t const begin = piece * kPiece, count = std::min(kPiece, pixels_ - begin);
      float const* src = args.in[0].sample(n) + begin;
      float* dst = args.out[0].sample(n) + begin;
      for (int32_t k = 0; k < op_.outputMaps; ++k) sum(src, dst + k * pixels_, count, k);
    });
  }

 private:
  // Output map k for `count` pixels, the input maps added in order as the reference kernel does.
  void sum(float const* src, float* dst, int64_t count, int32_t k) const {
    float const* w = op_.kernel.data() + int64_t{k} * C_;
    float acc[kPiece];
    std::fill(acc, acc + count, op_.bias.empty() ? 0.0f : op_.bias[k]);
    for (int32_t c = 0; c < C_; ++c) {
      float const* map = src + c * pixels_;
      for (int64_t i = 0; i < count; ++i) acc[i] += w[c] * map[i];
    }
    std::copy(acc, acc + count, dst);
  }

  ConvolutionOp const& op_;
  int64_t C_, pixels_;
};

}  // namespace

bool planeSumsApply(ConvolutionOp const& op, int64_t inPixels, int64_t outPixels) {
  return pointwiseApplies(op) && inPixels == 0 && outPixels == 0 && op.groups == 1 && op.outputMaps <= kMostMaps &&
         op.activation.fn == Fn::kNONE && !op.residual;
}

std::unique_ptr<Kernel> planeSumsKernel(ConvolutionOp const& op, Dims in) {
  return std::make_unique<PlaneSumsKernel>(op, in);
}

}  // namespace nvinfer_cpu
