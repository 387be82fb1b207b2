#pragma once

// The activation layer's parameters as the network gives them and the plan stores them.

#include <NvInfer.h>

#include "../kernels/activation.h"
#include "../op.h"

namespace nvinfer_cpu {

Activation fromLayer(nvinfer1::ActivationType type, float alpha, float beta);
void saveActivation(PlanWriter& w, Activation const& a);
Activation loadActivation(PlanReader& r);

}  // namespace nvinfer_cpu
