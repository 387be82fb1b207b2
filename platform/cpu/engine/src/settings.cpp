// The CPU engine's own switches and introspection.

#include <nvinfer_cpu.h>

#include <atomic>

#include "plan.h"
#include "runtime.h"

namespace nvinfer_cpu {
namespace {

std::atomic<bool> reference{false};
std::atomic<bool> optimizations{true};

}  // namespace

void setReferenceKernels(bool on) { reference = on; }
bool referenceKernels() { return reference; }
void setGraphOptimizations(bool on) { optimizations = on; }
bool graphOptimizations() { return optimizations; }

EngineStats engineStats(nvinfer1::ICudaEngine const& engine) {
  auto const& e = dynamic_cast<Engine const&>(engine);
  MemoryPlan const& plan = e.memoryPlan();
  int32_t primitives = 0;
  for (Node const& node : e.graph().nodes) primitives += node.op->usesPrimitive();
  return EngineStats{e.getNbLayers(), plan.copyLayers, primitives,
                     static_cast<std::size_t>(plan.arenaFloats) * sizeof(float),
                     static_cast<std::size_t>(plan.unplannedFloats) * sizeof(float)};
}

void resealPlan(std::vector<uint8_t>& plan) { resealPlan(plan.data(), plan.size()); }

}  // namespace nvinfer_cpu
