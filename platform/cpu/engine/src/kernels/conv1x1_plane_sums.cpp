#include "conv1x1_plane_sums.h"

#include <algorithm>

#include "../threads.h"

namespace nvinfer_cpu {
namespace {

// Pixels summed at a time, their sums kept in the first-level cache.
constexpr int64_t kPiece = 1024;

class Conv1x1PlaneSums : public ConvKernel {
 public:
  Conv1x1PlaneSums(ConvDesc const& d, float const* kernel) : d_(d), kernel_(kernel), pixels_(d.H * d.W) {}

  void run(ConvOperands const& x) const override {
    int64_t const pieces = (pixels_ + kPiece - 1) / kPiece;
    cudart_cpu::parallelFor(pieces, loopTeam(pixels_ * d_.C * d_.K), [&](int64_t begin, int64_t end) {
      for (int64_t piece = begin; piece < end; ++piece) {
        int64_t const first = piece * kPiece, count = std::min(kPiece, pixels_ - first);
        for (int64_t k = 0; k < d_.K; ++k) sum(x.src + first, x.dst + k * pixels_ + first, count, k);
      }
    });
  }

 private:
  // Output map k for `count` pixels, the input maps added in order as the reference kernel does.
  void sum(float const* src, float* dst, int64_t count, int64_t k) const {
    float const* w = kernel_ + k * d_.C;
    float acc[kPiece];
    std::fill(acc, acc + count, d_.bias ? d_.bias[k] : 0.0f);
    for (int64_t c = 0; c < d_.C; ++c) {
      float const* map = src + c * pixels_;
      for (int64_t i = 0; i < count; ++i) acc[i] += w[c] * map[i];
    }
    std::copy(acc, acc + count, dst);
  }

  ConvDesc d_;
  float const* kernel_;
  int64_t pixels_;
};

}  // namespace

std::unique_ptr<ConvKernel> conv1x1PlaneSums(ConvDesc const& d, float const* kernel) {
  return std::make_unique<Conv1x1PlaneSums>(d, kernel);
}

}  // namespace nvinfer_cpu
