#pragma once

// The builder's INT8 step. Every convolution's source tensor gets a scale: from the calibrator's
// cache when that names them all, otherwise from running the FP32 graph over the calibrator's
// batches, after which the new table goes to writeCalibrationCache. Convolutions with a scale
// become integer convolutions, their bias corrected by the mean error of their sums over the
// calibration data on FP32 sources; everything else stays FP32.

#include <NvInfer.h>

#include <string>

#include "graph.h"

namespace nvinfer_cpu {

// Empty on success; the reason, for the builder to report, otherwise. The graph stays checked.
std::string quantize(Graph& graph, nvinfer1::IInt8Calibrator& calibrator, nvinfer1::ILogger* logger);

}  // namespace nvinfer_cpu
