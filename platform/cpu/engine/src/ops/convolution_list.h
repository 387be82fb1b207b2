#pragma once

// The convolution's implementation list (convolution_implementations.h).

#include <dnnl.hpp>

#include "convolution.h"

namespace nvinfer_cpu {

ConvImplementations<ConvolutionOp> const& convolutionImplementations();

// oneDNN's convolution of the layer, its weights packed for it and its activation and residual
// fused; null when oneDNN has none. Its source and weights in `products` (f32 or bf16), its sums,
// bias and destination in FP32.
std::shared_ptr<DnnlPrimitive> convolutionPrimitive(ConvolutionOp const& op, ConvDesc const& d,
                                                    dnnl::memory::data_type products = dnnl::memory::data_type::f32);

}  // namespace nvinfer_cpu
