/*
 * Makes engines from plans and answers questions about them. The runtime object passes plan bytes
 * to Engine::load, which parses them and gives the graph to Engine::create; that checks the graph,
 * plans its memory and prepares each layer. The finished engine reports its bindings by index or
 * name, writes its graph back out as a plan, and creates execution contexts.
 */
#include "runtime.h"

#include <nvinfer_cpu.h>

#include <algorithm>

#include "context.h"
#include "factories.h"
#include "host_memory.h"
#include "log.h"
#include "ops/ops.h"
#include "plan.h"
#include "text.h"
#include "threads.h"

namespace nvinfer_cpu {

std::unique_ptr<Engine> Engine::load(nvinfer1::ILogger* logger, void const* data, size_t size, std::string& error) {
  std::unique_ptr<Graph> graph = readPlan(static_cast<uint8_t const*>(data), size, error);
  if (!graph) return nullptr;
  return create(logger, std::move(*graph), error);
}

std::unique_ptr<Engine> Engine::create(nvinfer1::ILogger* logger, Graph graph, std::string& error) {
  auto engine = std::make_unique<Engine>();
  engine->logger_ = logger;
  engine->graph_ = std::move(graph);
  Graph& g = engine->graph_;
  // The check comes before all other use of the graph, because the memory plan and the shapes read
  // below rest on it.
  if (std::string problem = g.check(); !problem.empty()) {
    error = cat("the plan is malformed: ", problem);
    return nullptr;
  }
  // Read once, so that the memory plan and all layers agree even if the switch changes meanwhile.
  bool const reference = referenceKernels();
  engine->plan_ = planMemory(g, !reference);
  // oneDNN fixes the threads of a convolution when it is created.
  ThreadLimit const limit(cudart_cpu::availableThreads());
  for (int32_t i = 0; i < static_cast<int32_t>(g.nodes.size()); ++i) {
    Node& node = g.nodes[i];
    Shapes in, out;
    for (int32_t v : node.inputs) in.push_back(g.shapes[v]);
    for (int32_t v : node.outputs) out.push_back(g.shapes[v]);
    if (auto* plugin = dynamic_cast<PluginOp*>(node.op.get()))
      if (std::string problem = plugin->initialize(in, out, g.maxBatch); !problem.empty()) {
        error = cat(describe(g, i), ": ", problem);
        return nullptr;
      }
    // A layer learns its pixel strides, and a convolution its BF16 flag, before prepare(), which
    // gets neither as an argument. Plugins are initialised earlier still, so that a refusal ends
    // the load before their preparation.
    node.op->place(engine->plan_.pixelStrides(node.inputs), engine->plan_.pixelStrides(node.outputs));
    if (auto* conv = dynamic_cast<ConvolutionOp*>(node.op.get())) conv->bf16 = g.bf16;
    node.op->prepare(in, out, reference);
  }
  return engine;
}

int32_t Engine::getNbLayers() const noexcept {
  // Elided layers do not run: of 10 layers with 3 elided, 7 are counted.
  return static_cast<int32_t>(std::count(plan_.elided.begin(), plan_.elided.end(), false));
}

int32_t Engine::getNbBindings() const noexcept {
  return static_cast<int32_t>(graph_.inputs.size() + graph_.outputs.size());
}

// Inputs are numbered first, then outputs. With 2 inputs and 1 output, index 2 is outputs[0],
// while 3 and negative indices give -1, which callers use as the mark for no such binding.
int32_t Engine::bindingValue(int32_t index) const {
  int32_t const inputs = static_cast<int32_t>(graph_.inputs.size());
  if (index < 0 || index >= getNbBindings()) return -1;
  return index < inputs ? graph_.inputs[index].value : graph_.outputs[index - inputs];
}

// Searches the bindings in index order, so inputs are found before outputs. Names of inner tensors
// are not found and give -1, as does null.
int32_t Engine::getBindingIndex(char const* name) const noexcept {
  if (name == nullptr) return -1;
  for (int32_t i = 0; i < getNbBindings(); ++i)
    if (graph_.valueNames[bindingValue(i)] == name) return i;
  return -1;
}

char const* Engine::getBindingName(int32_t index) const noexcept {
  int32_t v = bindingValue(index);
  // The pointer leads into the engine's own graph, so it is valid no longer than the engine.
  return v < 0 ? nullptr : graph_.valueNames[v].c_str();
}

bool Engine::bindingIsInput(int32_t index) const noexcept {
  return index >= 0 && index < static_cast<int32_t>(graph_.inputs.size());
}

nvinfer1::Dims Engine::getBindingDimensions(int32_t index) const noexcept {
  int32_t v = bindingValue(index);
  // An unknown index is reported by a dimension count of -1.
  return v < 0 ? nvinfer1::Dims{-1, {}} : graph_.shapes[v];
}

nvinfer1::DataType Engine::getBindingDataType(int32_t) const noexcept { return nvinfer1::DataType::kFLOAT; }

nvinfer1::TensorFormat Engine::getBindingFormat(int32_t) const noexcept { return nvinfer1::TensorFormat::kLINEAR; }

nvinfer1::Dims Engine::getTensorShape(char const* name) const noexcept {
  // An unknown name becomes index -1, and so the same -1 dimension count.
  return getBindingDimensions(getBindingIndex(name));
}

nvinfer1::DataType Engine::getTensorDataType(char const*) const noexcept { return nvinfer1::DataType::kFLOAT; }

nvinfer1::TensorIOMode Engine::getTensorIOMode(char const* name) const noexcept {
  int32_t index = getBindingIndex(name);
  if (index < 0) return nvinfer1::TensorIOMode::kNONE;
  return bindingIsInput(index) ? nvinfer1::TensorIOMode::kINPUT : nvinfer1::TensorIOMode::kOUTPUT;
}

nvinfer1::IHostMemory* Engine::serialize() const noexcept {
  // The plan holds the graph alone. The memory plan and the prepared state of the layers are not
  // stored; create() builds them anew after loading.
  return guarded(logger_, "serialize", static_cast<nvinfer1::IHostMemory*>(nullptr),
                 [&] { return new HostMemory(writePlan(graph_)); });
}

nvinfer1::IExecutionContext* Engine::createExecutionContext() noexcept {
  return guarded(logger_, "createExecutionContext", static_cast<nvinfer1::IExecutionContext*>(nullptr),
                 [&]() -> nvinfer1::IExecutionContext* {
                   // The context stays in a unique_ptr until setUp() succeeds, so a failed setup
                   // or an exception destroys it. After release() it belongs to the caller.
                   auto context = std::make_unique<Context>(*this);
                   if (std::string problem = context->setUp(); !problem.empty()) {
                     report(logger_, Severity::kERROR, cat("createExecutionContext: ", problem));
                     return nullptr;
                   }
                   return context.release();
                 });
}

namespace {

class Runtime final : public nvinfer1::IRuntime {
 public:
  explicit Runtime(nvinfer1::ILogger* logger) : logger_(logger) {}

  nvinfer1::ICudaEngine* deserializeCudaEngine(void const* blob, std::size_t size) noexcept override {
    return guarded(logger_, "deserializeCudaEngine", static_cast<nvinfer1::ICudaEngine*>(nullptr), [&] {
      std::string error;
      std::unique_ptr<Engine> engine = Engine::load(logger_, blob, size, error);
      if (!engine) report(logger_, Severity::kERROR, cat("deserializeCudaEngine: ", error));
      // After a failed load the pointer is empty and release() returns null, so the caller gets
      // null and the reason is in the log.
      return engine.release();
    });
  }
  nvinfer1::ILogger* getLogger() const noexcept override { return logger_; }

 private:
  nvinfer1::ILogger* logger_;
};

}  // namespace

nvinfer1::IRuntime* createRuntime(nvinfer1::ILogger* logger) { return new Runtime(logger); }

}  // namespace nvinfer_cpu
