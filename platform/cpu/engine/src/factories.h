/*
 * Declares the two factories that the exported C entry points call.
 */
#pragma once

#include <NvInfer.h>

namespace nvinfer_cpu {

nvinfer1::IRuntime* createRuntime(nvinfer1::ILogger* logger);
nvinfer1::IBuilder* createBuilder(nvinfer1::ILogger* logger);

}  // namespace nvinfer_cpu
