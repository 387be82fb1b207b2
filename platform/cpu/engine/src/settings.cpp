// The CPU engine's own switches and introspection.

#include <nvinfer_cpu.h>

#include <algorithm>
#include <atomic>

#include "ops/ops.h"
#include "plan.h"
#include "runtime.h"

namespace nvinfer_cpu {
namespace {

// Atomic, so one thread may flip a switch while another reads it. Engine::load takes its own copy
// of the reference setting, so a change applies to later loads and not to an engine already
// prepared.
std::atomic<bool> reference{false};
std::atomic<bool> optimizations{true};

}  // namespace

void setReferenceKernels(bool on) { reference = on; }
bool referenceKernels() { return reference; }
void setGraphOptimizations(bool on) { optimizations = on; }
bool graphOptimizations() { return optimizations; }

// The cast to a reference throws std::bad_cast when the engine is another implementation of the
// interface.
EngineStats engineStats(nvinfer1::ICudaEngine const& engine) {
  auto const& e = dynamic_cast<Engine const&>(engine);
  MemoryPlan const& plan = e.memoryPlan();
  int32_t primitives = 0, winograd = 0, pointwise = 0, direct = 0, strided = 0;
  int64_t plainWeights = 0;
  for (Node const& node : e.graph().nodes) {
    primitives += node.op->usesPrimitive();
    Op const* op = node.op.get();
    Blob const* kernel = nullptr;
    if (auto const* conv = dynamic_cast<ConvolutionOp const*>(op)) {
      kernel = &conv->kernel;
      // The comparisons add 0 or 1, and ownKernel yields a single kind, so a convolution raises at
      // most one of these four counters. Two kinds share the pointwise counter, which
      // deconvolutions with an own kernel raise as well.
      winograd += conv->ownKernel() == ConvolutionOp::OwnKernel::kWinograd;
      pointwise += conv->ownKernel() == ConvolutionOp::OwnKernel::kPointwise ||
                   conv->ownKernel() == ConvolutionOp::OwnKernel::kPlaneSums;
      direct += conv->ownKernel() == ConvolutionOp::OwnKernel::kDirect;
      strided += conv->ownKernel() == ConvolutionOp::OwnKernel::kStridedProduct;
    }
    if (auto const* deconv = dynamic_cast<DeconvolutionOp const*>(op)) {
      kernel = &deconv->kernel;
      pointwise += deconv->ownKernel();
    }
    if (auto const* fc = dynamic_cast<FullyConnectedOp const*>(op)) kernel = &fc->kernel;
    // A kernel whose data() is null adds nothing, so the total covers the plain weights held at
    // the time of the call.
    if (kernel != nullptr && kernel->data() != nullptr) plainWeights += kernel->size();
  }
  auto const channelsLast =
      std::count_if(plan.pixelStride.begin(), plan.pixelStride.end(), [](int64_t p) { return p > 0; });
  // The initializers are positional and must follow the member order of EngineStats. The plan
  // counts floats, while the sizes reported here are bytes: 1000 floats become 4000.
  return EngineStats{e.getNbLayers(),
                     plan.copyLayers,
                     primitives,
                     winograd,
                     pointwise,
                     direct,
                     strided,
                     static_cast<std::size_t>(plan.arenaFloats) * sizeof(float),
                     static_cast<std::size_t>(plan.unplannedFloats) * sizeof(float),
                     static_cast<int32_t>(channelsLast),
                     static_cast<std::size_t>(plainWeights) * sizeof(float)};
}

std::map<std::string, double> layerFlops(nvinfer1::ICudaEngine const& engine) {
  auto const& e = dynamic_cast<Engine const&>(engine);
  Graph const& g = e.graph();
  std::map<std::string, double> flops;
  for (Node const& node : g.nodes) {
    Dims const& in = g.shapes[node.inputs[0]];
    Dims const& out = g.shapes[node.outputs[0]];
    // A multiplication and an addition for each kernel value at each position: a kernel of 432
    // values over a 320 x 320 output gives 2 * 432 * 102400 = 88473600. A deconvolution applies
    // its kernel once per input position, hence the input extents there. Other layer types get no
    // entry.
    if (auto const* conv = dynamic_cast<ConvolutionOp const*>(node.op.get()))
      flops[node.name] = 2.0 * static_cast<double>(conv->kernel.size()) * out.d[1] * out.d[2];
    else if (auto const* deconv = dynamic_cast<DeconvolutionOp const*>(node.op.get()))
      flops[node.name] = 2.0 * static_cast<double>(deconv->kernel.size()) * in.d[1] * in.d[2];
  }
  return flops;
}

void resealPlan(std::vector<uint8_t>& plan) { resealPlan(plan.data(), plan.size()); }

}  // namespace nvinfer_cpu
