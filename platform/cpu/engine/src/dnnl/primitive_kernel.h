#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../op.h"
#include "primitive.h"

namespace nvinfer_cpu {

// The fast kernel of a DnnlPrimitive: per sample of the batch, one execution. pixels holds
// the pixel strides of the layer's inputs, then its output (0 for plain). A tensor laid out as
// the primitive wants it is used in place; any other goes through a reorder into scratch memory.
std::unique_ptr<Kernel> dnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
                                   std::vector<int64_t> const& inPixels, int64_t outPixels);

}  // namespace nvinfer_cpu
