#pragma once

#include "graph.h"

namespace nvinfer_cpu {

// Rewrites a checked graph for the CPU, keeping its results: removes layers no output needs,
// folds channel scales into the convolution before them, and fuses into convolutions the
// activation after them (x * sigmoid(x) included) and a residual sum. The graph stays checked.
void optimize(Graph& graph);

}  // namespace nvinfer_cpu
