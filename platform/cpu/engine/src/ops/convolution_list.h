#pragma once

// The convolution's implementation list (convolution_implementations.h).

#include "convolution.h"

namespace nvinfer_cpu {

ConvImplementations<ConvolutionOp> const& convolutionImplementations();

// oneDNN's convolution of the layer, its weights packed for it and its activation and residual
// fused; null when oneDNN has none.
std::shared_ptr<DnnlPrimitive> convolutionPrimitive(ConvolutionOp const& op, ConvDesc const& d);

}  // namespace nvinfer_cpu
