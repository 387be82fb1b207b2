/*
 * Adapts a kernel that handles one sample to the engine's batch interface, and tests window shapes
 * for the implementation lists. The adapter owns the kernel but only refers to the scratch pool,
 * which must outlive it.
 */
#include "convolution_implementations.h"

namespace nvinfer_cpu {
namespace {

class PerSample : public Kernel {
 public:
  PerSample(std::unique_ptr<ConvKernel const> k, KernelSetup const& setup, bool residual)
      : k_(std::move(k)), scratch_(*setup.scratch), residual_(residual) {
    // Reserved when the kernel is built, so that run only has to fetch the buffer.
    if (size_t const bytes = k_->scratchBytes(); bytes > 0) scratch_.reserve(ScratchPool::kPrimitive, bytes);
  }

  void run(RunArgs const& args) override {
    // The samples run one after another because they share a single scratch buffer.
    for (int32_t n = 0; n < args.batch; ++n)
      k_->run(ConvOperands{args.in[0].sample(n), args.out[0].sample(n), residual_ ? args.in[1].sample(n) : nullptr,
                           scratch_.get(ScratchPool::kPrimitive)});
  }

 private:
  std::unique_ptr<ConvKernel const> k_;
  ScratchPool& scratch_;
  bool residual_;
};

}  // namespace

bool squareWindow(ConvDesc const& d, int32_t size, int32_t stride, int32_t pad) {
  Window const& w = d.window;
  for (int a = 0; a < 2; ++a)
    if (w.kernel[a] != size || (stride > 0 ? w.stride[a] != stride : w.stride[a] < 2) ||
        (size > 1 && w.dilation[a] != 1) || w.pre[a] != pad || w.post[a] != pad)
      return false;
  return true;
}

std::unique_ptr<Kernel> perSample(std::unique_ptr<ConvKernel const> k, KernelSetup const& setup, bool residual) {
  return std::make_unique<PerSample>(std::move(k), setup, residual);
}

}  // namespace nvinfer_cpu
