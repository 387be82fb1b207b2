#pragma once

// The plan file: a header (magic, format version, payload size, checksum of the payload), then a
// payload of three sections: the graph, the weight blobs it refers to, and its plugins as
// (type, version, namespace, bytes). Numbers are little-endian.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph.h"

namespace nvinfer_cpu {

// Version 2 added the network's name, version 3 the BF16 flag; older plans still load, with an
// empty name and in FP32.
constexpr uint32_t kPlanVersion = 3;

std::vector<uint8_t> writePlan(Graph const& graph);

// The graph, not yet checked; null with the reason in error. Plugins are restored through the
// registered creators.
std::unique_ptr<Graph> readPlan(uint8_t const* data, size_t size, std::string& error);

// Makes the stored checksum match the payload.
void resealPlan(uint8_t* data, size_t size);

}  // namespace nvinfer_cpu
