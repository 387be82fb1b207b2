#pragma once

// The convolution family's implementations, each kind's as an ordered list, fastest first: the
// first entry that applies to a layer on this processor and readies it at load (oneDNN may still
// turn a shape down) runs the layer. Every list ends with the reference, which always does.

#include <memory>
#include <vector>

#include "../kernels/conv_kernel.h"
#include "../op.h"

namespace host_cpu {
struct CpuFeatures;
}

namespace nvinfer_cpu {

// The layer as a convolution kernel takes it: shapes, window, the operands' placement (the pixel
// strides of input, residual and output) and what follows the sums.
ConvDesc convolutionDesc(Dims in, Dims out, Window const& window, int32_t groups, std::vector<int64_t> const& inPixels,
                         int64_t outPixels, float const* bias, Activation activation, bool residual);

template <typename Layer>
struct ConvImplementation {
  using Prepared = typename Layer::Prepared;
  char const* name;
  bool (*applies)(ConvDesc const& d, host_cpu::CpuFeatures const& cpu);
  // At load: weights arranged or packed for the kernels into p; false hands the layer on.
  bool (*prepare)(Layer const& layer, ConvDesc const& d, Prepared& p);
  std::unique_ptr<Kernel> (*create)(Layer const& layer, ConvDesc const& d, Prepared const& p, KernelSetup const& setup);
};

template <typename Layer>
using ConvImplementations = std::vector<ConvImplementation<Layer>>;

// The entry that runs a layer on a processor of these features, with what it prepared in p: the
// reference (the last) when asked for, otherwise the first that applies and prepares.
template <typename Layer>
ConvImplementation<Layer> const& chooseImplementation(ConvImplementations<Layer> const& list, Layer const& layer,
                                                      ConvDesc const& d, host_cpu::CpuFeatures const& cpu,
                                                      bool reference, typename Layer::Prepared& p) {
  for (size_t i = 0; i + 1 < list.size() && !reference; ++i) {
    if (list[i].applies(d, cpu) && list[i].prepare(layer, d, p)) return list[i];
    p = {};
  }
  list.back().prepare(layer, d, p);
  return list.back();
}

// The layer's kernel: k on each sample of the batch (with the second input as the residual), its
// scratch reserved in the context's pool.
std::unique_ptr<Kernel> perSample(std::unique_ptr<ConvKernel const> k, KernelSetup const& setup, bool residual);

}  // namespace nvinfer_cpu
