/*
 * Copies a graph and loads the copy so that chosen inner tensors can be read back after a run.
 * open() must succeed before observe(), which fills the input buffers, executes and copies the
 * requested values to the host.
 */
#include "calibration_observer.h"

#include <utility>

namespace nvinfer_cpu {

std::unique_ptr<Graph> copyOf(Graph const& g, int32_t batch) {
  auto c = std::make_unique<Graph>();
  c->maxBatch = batch;
  c->optimized = g.optimized;
  c->valueNames = g.valueNames;
  c->inputs = g.inputs;
  c->outputs = g.outputs;
  // Cloned ops let toIntegers replace layers in the copy while g keeps its own.
  for (Node const& node : g.nodes) c->nodes.push_back(Node{node.name, node.op->clone(), node.inputs, node.outputs});
  return c;
}

Observer::~Observer() {
  for (void* p : pointers_) cudaFree(p);
}

std::string Observer::open(Graph const& g, std::vector<int32_t> const& values, int32_t batch,
                           nvinfer1::ILogger* logger) {
  // Only the pointer is kept, and observe() reads names and shapes through it, so g must outlive
  // the observer.
  g_ = &g;
  values_ = values;
  batch_ = batch;
  std::unique_ptr<Graph> observing = copyOf(g, batch);
  // Network inputs and existing outputs are skipped because they already have a binding.
  for (int32_t v : values)
    if (g.producer[v] >= 0 && !g.isOutput(v)) observing->outputs.push_back(v);
  if (std::string problem = observing->check(); !problem.empty())
    return cat("with the calibrator's batch size ", batch, ": ", problem);
  std::string error;
  engine_ = Engine::create(logger, std::move(*observing), error);
  if (!engine_) return cat("the network for calibration does not load: ", error);
  context_.reset(engine_->createExecutionContext());
  if (!context_) return "the network for calibration has no execution context";
  for (int32_t i = 0; i < engine_->getNbBindings(); ++i) {
    size_t const bytesNeeded = static_cast<size_t>(volume(engine_->getBindingDimensions(i))) * batch * sizeof(float);
    // The null entry comes first so that, if the allocation fails, the destructor has a null to
    // free, which cudaFree ignores.
    pointers_.push_back(nullptr);
    if (cudaMalloc(&pointers_.back(), bytesNeeded) != cudaSuccess)
      return cat("cannot allocate ", bytesNeeded, " bytes for the calibration tensor '", engine_->getBindingName(i),
                 "'");
  }
  return {};
}

}  // namespace nvinfer_cpu
