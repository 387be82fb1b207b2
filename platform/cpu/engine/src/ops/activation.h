#pragma once

// Point-wise activation functions: the activation layer, and the activation a convolution
// carries once one is fused into it.

#include <NvInfer.h>

#include "../kernels/activation.h"
#include "../op.h"

namespace nvinfer_cpu {

Activation fromLayer(nvinfer1::ActivationType type, float alpha, float beta);
void saveActivation(PlanWriter& w, Activation const& a);
Activation loadActivation(PlanReader& r);

// out[i] = activate(in[i]) over n values; one branch per call so that the loop vectorises.
void activateRange(Activation const& a, float const* in, float* out, int64_t n);

}  // namespace nvinfer_cpu
