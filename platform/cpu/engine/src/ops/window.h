#pragma once

// Sliding-window geometry of convolution, deconvolution and pooling: the padding modes resolved
// into explicit padding before and after, per spatial axis (height, width).

#include <NvInfer.h>

#include <string>

#include "../kernels/conv_window.h"
#include "../plan_io.h"

namespace nvinfer_cpu {

// As the layer's setters left it.
struct WindowSettings {
  nvinfer1::Dims kernel;
  nvinfer1::Dims stride;
  nvinfer1::Dims prePadding;
  nvinfer1::Dims postPadding;
  nvinfer1::Dims dilation;
  nvinfer1::PaddingMode mode;
};

WindowSettings defaultWindow(nvinfer1::Dims kernel);

// Resolve the settings for an input of height and width in[0], in[1]; empty on success.
std::string resolveForward(WindowSettings const& s, int32_t const in[2], Window& w);
std::string resolveTransposed(WindowSettings const& s, int32_t const in[2], Window& w);

// Empty when every field is in range; checked again for windows read from a plan.
std::string windowProblem(Window const& w);

void saveWindow(PlanWriter& writer, Window const& w);
Window loadWindow(PlanReader& r);

}  // namespace nvinfer_cpu
