#pragma once

#include <NvInfer.h>

#include <string>

#include "block.h"
#include "plan_info.h"

// Channel count x scaled by gw, rounded up to a multiple of divisor, capped at max_channels.
int get_width(int x, float gw, int max_channels, int divisor = 8);
// Repeat count x scaled by gd, rounded half to even, at least 1.
int get_depth(int x, float gd);

// strides[i] = reference_size / height of the output of conv_layers[i], for i < size.
void calculateStrides(nvinfer1::IElementWiseLayer** conv_layers, int size, int reference_size, int* strides);

// Network builders: each loads the weights file, defines its network, builds it into a plan with
// maximum batch kBatchSize, a 16 MiB workspace and FP16 (INT8 as well with the options'
// calibrator), frees every weight block and returns the plan (null when the engine refused the
// network, with its reason logged). The class count comes from the weights, the input size from
// the options; the plan's network name records them (plan_info.h).
nvinfer1::IHostMemory* buildEngineYolov8Det(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                            nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                            int& max_channels,
                                            const korvane::BuildOptions& options = korvane::BuildOptions());
nvinfer1::IHostMemory* buildEngineYolov8DetP6(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                              nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                              int& max_channels,
                                              const korvane::BuildOptions& options = korvane::BuildOptions());
nvinfer1::IHostMemory* buildEngineYolov8DetP2(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                              nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                              int& max_channels,
                                              const korvane::BuildOptions& options = korvane::BuildOptions());
nvinfer1::IHostMemory* buildEngineYolov8Cls(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                            nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                            const korvane::BuildOptions& options = korvane::BuildOptions());
nvinfer1::IHostMemory* buildEngineYolov8Seg(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                            nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                            int& max_channels,
                                            const korvane::BuildOptions& options = korvane::BuildOptions());
nvinfer1::IHostMemory* buildEngineYolov8Pose(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                             nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                             int& max_channels,
                                             const korvane::BuildOptions& options = korvane::BuildOptions());
nvinfer1::IHostMemory* buildEngineYolov8PoseP6(nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config,
                                               nvinfer1::DataType dt, const std::string& wts_path, float& gd, float& gw,
                                               int& max_channels,
                                               const korvane::BuildOptions& options = korvane::BuildOptions());

// The networks of the builders above, defined into an empty implicit-batch network from a loaded
// weight map, without building; for tools and tests that inspect a network's shapes. Returns what
// the plan would record, but its precision.
enum class Yolov8Network { kDet, kDetP6, kDetP2, kCls, kSeg, kPose, kPoseP6 };
korvane::PlanInfo defineYolov8Network(Yolov8Network kind, nvinfer1::INetworkDefinition* network, WeightMap& weightMap,
                                      nvinfer1::DataType dt, float gd, float gw, int max_channels,
                                      const korvane::BuildOptions& options = korvane::BuildOptions());
