/*
 * Computes a 1 x 1 convolution block by block, each block of pixels going through all output
 * channels before the next. The constructor settles the team and the split into blocks once, from
 * the shape, and every run reuses them. run hands the blocks to runBlocks, which calls back into
 * multiply, and multiply passes each vector of sums to the OutputPixels it was given.
 */
#include "pointwise.h"

#include "../dnnl_util.h"
#include "../threads.h"
#include "avx512_convolution.h"

namespace nvinfer_cpu {
namespace {

// A block of pixels keeps its inputs within this many floats, a quarter of a core's second-level
// cache, so that they stay there while the block goes through the output channels.
constexpr int64_t kBlockFloats = 64 * 1024;
// Rows of one product kernel.
constexpr int64_t kMinimumPixels = 8;

class PointwiseKernel : public Kernel {
 public:
  PointwiseKernel(ConvolutionOp const& op, Dims in, std::shared_ptr<std::vector<float> const> weights,
                  std::vector<int64_t> const& inPixels, int64_t outPixels)
      : op_(op),
        weights_(std::move(weights)),
        C_(in.d[0]),
        K_(op.outputMaps),
        srcPixel_(inPixels[0]),
        residualPixel_(op.residual ? inPixels.at(1) : 0),
        dstPixel_(outPixels) {
    int64_t const pixels = int64_t{in.d[1]} * in.d[2];
    // A multiply and an add count as two operations: 6400 pixels from 64 into 128 channels make 2
    // x 6400 x 64 x 128, about 105 million.
    team_ = cudart_cpu::teamSize(2 * pixels * C_ * K_, kFlopsPerBandThread);
    // The block limit shrinks as the input channels grow: with 256 of them it is 65536 / 256 = 256
    // pixels.
    blocks_ = productBlocks(pixels, kMinimumPixels, kBlockFloats / C_, team_);
  }

  void run(RunArgs const& args) override {
    runBlocks(op_, args, blocks_, team_, dstPixel_, residualPixel_,
              [this](float const* src, int64_t first, int64_t count, OutputPixels const& out) {
                multiply(src, first, count, out);
              });
  }

 private:
  KORVANE_AVX512 void multiply(float const* src, int64_t first, int64_t count, OutputPixels const& out) const {
    // The product works in whole vectors, so the output channels are rounded up to a multiple of
    // kLanes.
    int64_t const Kp = roundUp(K_, kLanes);
    // Rows are counted from the start of the block, so first is added back to store each at its
    // pixel in the whole map.
    product(count, src + first * srcPixel_, srcPixel_, weights_->data(), C_, Kp,
            [&out, first](int64_t row, int64_t k, __m512 sum) KORVANE_AVX512 { out.store(first + row, k, sum); });
  }

  ConvolutionOp const& op_;
  std::shared_ptr<std::vector<float> const> weights_;
  int64_t C_, K_;
  int64_t srcPixel_, residualPixel_, dstPixel_;
  int team_ = 1;
  std::vector<std::pair<int64_t, int64_t>> blocks_;  // (first pixel, pixels)
};

}  // namespace

// Dilation is not looked at, since a window of a single element has nothing to spread.
bool pointwiseApplies(ConvolutionOp const& op) {
  Window const& w = op.window;
  for (int a = 0; a < 2; ++a)
    if (w.kernel[a] != 1 || w.stride[a] != 1 || w.pre[a] != 0 || w.post[a] != 0) return false;
  return true;
}

std::unique_ptr<Kernel> pointwiseKernel(ConvolutionOp const& op, Dims in, std::shared_ptr<std::vector<float> const> weights,
                                        KernelSetup const&, std::vector<int64_t> const& inPixels, int64_t outPixels) {
  return std::make_unique<PointwiseKernel>(op, in, std::move(weights), inPixels, outPixels);
}

}  // namespace nvinfer_cpu
