#pragma once

#include <NvInfer.h>

#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "config.h"

// Weight name to values. Every block is malloc'ed and owned by the network build that loaded the
// map; the engine only borrows the values until the plan is serialized.
using WeightMap = std::map<std::string, nvinfer1::Weights>;

// The longest token a weights file may hold: names are far shorter, values 8 hexadecimal digits.
constexpr size_t kMaxWeightsToken = 1024;

// Reads a .wts file: a blob count, then per blob its name, its size and that many float bit patterns
// in hexadecimal. A file that cannot be read as such, holds a value that is not finite, or ends
// inside its last value ends the process naming the file, blob and value.
WeightMap loadWeights(const std::string file);

// The reader behind loadWeights, for content from any stream; `where` names it in reports. False
// for content that is not such a file, with the report in `error` and the map left empty.
bool readWeights(std::streambuf& source, const std::string& where, WeightMap& weightMap, std::string& error);

// Folds the batch norm `lname` (.weight, .bias, .running_mean, .running_var) into one per-channel
// scale layer; the folded blocks join the map under .scale, .shift and .power.
nvinfer1::IScaleLayer* addBatchNorm2d(nvinfer1::INetworkDefinition* network, WeightMap& weightMap,
                                      nvinfer1::ITensor& input, std::string lname, float eps);

// Convolution without bias, folded batch norm, then x * sigmoid(x).
nvinfer1::IElementWiseLayer* convBnSiLU(nvinfer1::INetworkDefinition* network, WeightMap& weightMap,
                                        nvinfer1::ITensor& input, int ch, int k, int s, int p, std::string lname);

// Two 3x3 convolutions; the block input is added back when shortcut is set and c1 == c2.
nvinfer1::ILayer* bottleneck(nvinfer1::INetworkDefinition* network, WeightMap& weightMap, nvinfer1::ITensor& input,
                             int c1, int c2, bool shortcut, float e, std::string lname);

// Cross-stage block whose every bottleneck output joins the final concatenation.
nvinfer1::IElementWiseLayer* C2F(nvinfer1::INetworkDefinition* network, WeightMap& weightMap, nvinfer1::ITensor& input,
                                 int c1, int c2, int n, bool shortcut, float e, std::string lname);

// Cross-stage block whose bottlenecks run in series on one half.
nvinfer1::IElementWiseLayer* C2(nvinfer1::INetworkDefinition* network, WeightMap& weightMap, nvinfer1::ITensor& input,
                                int c1, int c2, int n, bool shortcut, float e, std::string lname);

// Spatial pyramid pooling by three chained k x k max-pools.
nvinfer1::IElementWiseLayer* SPPF(nvinfer1::INetworkDefinition* network, WeightMap& weightMap, nvinfer1::ITensor& input,
                                  int c1, int c2, int k, std::string lname);

// Turns the (64, grid) box logits of one scale into (4, grid) side distances in grid units.
nvinfer1::IShuffleLayer* DFL(nvinfer1::INetworkDefinition* network, WeightMap& weightMap, nvinfer1::ITensor& input,
                             int ch, int grid, int k, int s, int p, std::string lname);

// Appends the output layer ("YoloLayer_TRT") fed by the head tensor of each scale, with the stride
// of each input in px_arry. The class channels of every input, the keypoints of pose networks and
// the network's input size default to the library's constants; the builders pass their model's.
nvinfer1::IPluginV2Layer* addYoLoLayer(nvinfer1::INetworkDefinition* network,
                                       std::vector<nvinfer1::IConcatenationLayer*> dets, const int* px_arry,
                                       int px_arry_num, bool is_segmentation, bool is_pose, int class_count = kNumClass,
                                       int numberofpoints = kNumberOfPoints, int input_w = kInputW,
                                       int input_h = kInputH);
