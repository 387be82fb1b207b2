#pragma once

// From a network definition to a graph: every layer checked, weights copied, plugins serialized.

#include <memory>
#include <string>

#include "graph.h"
#include "network.h"

namespace nvinfer_cpu {

struct BuildSettings {
  int32_t maxBatch;
  size_t maxWorkspace;
};

// Null, with what is wrong and where in error, for a network that cannot be built.
std::unique_ptr<Graph> lower(Network const& network, BuildSettings const& settings, std::string& error);

}  // namespace nvinfer_cpu
