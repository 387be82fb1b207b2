// The CPU engine's own switches and introspection.

#include <nvinfer_cpu.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ops/ops.h"
#include "plan.h"
#include "runtime.h"

namespace nvinfer_cpu {
namespace {

// Shared by the whole process, and atomic so that threads may switch and read it. Engine::create
// reads it once per engine, so a change affects engines created later, not existing ones.
std::atomic<bool> reference{false};
// This only stores the choice: optimize() does not look at it, so whoever calls that must ask
// graphOptimizations() first.
std::atomic<bool> optimizations{true};

// The count each of our own kernels' entries adds to.
struct Counted {
  char const* implementation;
  // A pointer to a member, so that one loop can raise whichever counter an entry names.
  int32_t EngineStats::*count;
};
// The names must match what implementation() returns to the letter; a name without an entry here
// adds to none of these counts. Several names may share a counter, as both Winograd variants do.
constexpr Counted kCounted[] = {
    {"conv3x3s1_winograd_f4_avx512", &EngineStats::winogradLayers},
    {"conv3x3s1_winograd_f2_avx512", &EngineStats::winogradLayers},
    {"conv1x1_avx512", &EngineStats::pointwiseLayers},
    {"conv1x1_plane_sums", &EngineStats::pointwiseLayers},
    {"deconv_tiled_avx512", &EngineStats::pointwiseLayers},
    {"conv3x3_direct_avx512", &EngineStats::directLayers},
    {"conv3x3_strided_avx512", &EngineStats::stridedLayers},
};

}  // namespace

void setReferenceKernels(bool on) { reference = on; }
bool referenceKernels() { return reference; }
void setGraphOptimizations(bool on) { optimizations = on; }
bool graphOptimizations() { return optimizations; }

EngineStats engineStats(nvinfer1::ICudaEngine const& engine) {
  // The cast is to a reference, so an engine of another class throws std::bad_cast.
  auto const& e = dynamic_cast<Engine const&>(engine);
  MemoryPlan const& plan = e.memoryPlan();
  EngineStats stats{};
  int64_t plainWeights = 0;
  for (Node const& node : e.graph().nodes) {
    Op const* op = node.op.get();
    stats.primitiveLayers += op->usesPrimitive();
    if (char const* implementation = op->implementation())
      for (Counted const& c : kCounted)
        if (std::strcmp(c.implementation, implementation) == 0) ++(stats.*c.count);
    Blob const* kernel = nullptr;
    if (auto const* conv = dynamic_cast<ConvolutionOp const*>(op)) kernel = &conv->kernel;
    if (auto const* deconv = dynamic_cast<DeconvolutionOp const*>(op)) kernel = &deconv->kernel;
    if (auto const* fc = dynamic_cast<FullyConnectedOp const*>(op)) kernel = &fc->kernel;
    // Counts kernels whose plain values are still in memory. One with null data adds nothing,
    // whatever size it reports.
    if (kernel != nullptr && kernel->data() != nullptr) plainWeights += kernel->size();
  }
  auto const channelsLast =
      std::count_if(plan.pixelStride.begin(), plan.pixelStride.end(), [](int64_t p) { return p > 0; });
  stats.layers = e.getNbLayers();
  stats.copyLayers = plan.copyLayers;
  // The memory plan counts in floats, the statistics in bytes: 1000 floats become 4000 bytes.
  stats.activationBytes = static_cast<std::size_t>(plan.arenaFloats) * sizeof(float);
  stats.unplannedBytes = static_cast<std::size_t>(plan.unplannedFloats) * sizeof(float);
  stats.channelsLastValues = static_cast<int32_t>(channelsLast);
  stats.plainWeightBytes = static_cast<std::size_t>(plainWeights) * sizeof(float);
  return stats;
}
std::map<std::string, double> layerFlops(nvinfer1::ICudaEngine const& engine) {
  auto const& e = dynamic_cast<Engine const&>(engine);
  Graph const& g = e.graph();
  std::map<std::string, double> flops;
  for (Node const& node : g.nodes) {
    Dims const& in = g.shapes[node.inputs[0]];
    Dims const& out = g.shapes[node.outputs[0]];
    // Each weight is used once per output pixel, and a multiplication and an addition make 2
    // operations. A 3x3 kernel from 16 to 32 maps has 4608 weights; on an 80x80 output that gives
    // 2 * 4608 * 6400 = 58982400. A deconvolution applies its weights once per input pixel, so
    // there the input size counts. Biases and other layers are left out.
    if (auto const* conv = dynamic_cast<ConvolutionOp const*>(node.op.get()))
      flops[node.name] = 2.0 * static_cast<double>(conv->kernel.size()) * out.d[1] * out.d[2];
    else if (auto const* deconv = dynamic_cast<DeconvolutionOp const*>(node.op.get()))
      flops[node.name] = 2.0 * static_cast<double>(deconv->kernel.size()) * in.d[1] * in.d[2];
  }
  return flops;
}

std::vector<std::pair<std::string, std::string>> layerImplementations(nvinfer1::ICudaEngine const& engine) {
  std::vector<std::pair<std::string, std::string>> names;
  // Follows the node order and skips layers whose implementation() is null, so the list can be
  // shorter than the graph.
  for (Node const& node : dynamic_cast<Engine const&>(engine).graph().nodes)
    if (char const* implementation = node.op->implementation()) names.emplace_back(node.name, implementation);
  return names;
}

void resealPlan(std::vector<uint8_t>& plan) { resealPlan(plan.data(), plan.size()); }

}  // namespace nvinfer_cpu
