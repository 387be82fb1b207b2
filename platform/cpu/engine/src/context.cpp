/*
 * Runs an engine's layers on a CUDA stream of the CPU runtime. setUp must succeed first: it
 * allocates the activation arena, the plugin workspace and a private stream, and makes a kernel or
 * plugin instance for the nodes that need one. enqueue checks its arguments, resolves each value
 * to an address in the arena or a binding, and walks the nodes in order, gathering built-in layers
 * into steps that are issued together whenever a plugin or the end of the graph is reached.
 * execute does the same on the private stream and waits. Issued work points back into the context,
 * so the destructor first waits for the streams used.
 */
#include "context.h"

#include <cudart_cpu.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "dnnl/engine.h"
#include "log.h"
#include "ops/ops.h"
#include "text.h"
#include "threads.h"

namespace nvinfer_cpu {
namespace {

using Clock = std::chrono::steady_clock;

float millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<float, std::milli>(Clock::now() - start).count();
}

}  // namespace

Context::Context(Engine const& engine) : engine_(engine), dnnlStream_(cpuEngine()) {}

// The order matters: plugins and memory go only after the streams have drained, and the private
// stream, which is among the used ones after execute, goes last. It also copes with a setUp that
// stopped halfway, as members not yet reached are still null.
Context::~Context() {
  // Work issued on a stream may still refer to this context.
  for (cudaStream_t stream : usedStreams_) cudaStreamSynchronize(stream);
  for (nvinfer1::IPluginV2* plugin : plugins_)
    if (plugin != nullptr) {
      plugin->terminate();
      plugin->destroy();
    }
  cudaFree(arena_);
  cudaFree(workspace_);
  if (ownStream_ != nullptr) cudaStreamDestroy(ownStream_);
}

std::string Context::setUp() {
  Graph const& g = engine_.graph();
  MemoryPlan const& plan = engine_.memoryPlan();
  int64_t const bytes = plan.arenaFloats * static_cast<int64_t>(sizeof(float));
  if (bytes > 0 && cudaMalloc(reinterpret_cast<void**>(&arena_), bytes) != cudaSuccess)
    return cat("cannot allocate ", bytes, " bytes of activation memory");
  size_t workspace = 0;
  // Some oneDNN primitives fix their threads when created from their descriptor, as here.
  ThreadLimit const limit(cudart_cpu::availableThreads());
  // Both lists are indexed by node. An entry left null in both marks a node that issueAll skips.
  kernels_.resize(g.nodes.size());
  plugins_.assign(g.nodes.size(), nullptr);
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    Op const& op = *g.nodes[i].op;
    if (auto const* pluginOp = dynamic_cast<PluginOp const*>(&op)) {
      plugins_[i] = pluginOp->plugin->clone();
      if (plugins_[i] == nullptr)
        return cat(describe(g, static_cast<int32_t>(i)), ": the plugin's clone() returned null");
      if (int32_t status = plugins_[i]->initialize(); status != 0) {
        // Destroyed and cleared here because the destructor would otherwise call terminate on an
        // instance that never initialized.
        plugins_[i]->destroy();
        plugins_[i] = nullptr;
        return cat(describe(g, static_cast<int32_t>(i)), ": the plugin failed to initialize (status ", status, ")");
      }
      // One block serves all the plugins, so it takes the largest request and not the sum: 1000
      // and 4000 bytes give 4000. Sizing it for the maximum batch covers the smaller ones.
      workspace = std::max(workspace, plugins_[i]->getWorkspaceSize(g.maxBatch));
    } else if (!plan.elided[i]) {
      kernels_[i] = op.createKernel(KernelSetup{plan.inPlace[i], &scratch_});
    }
  }
  // Has to follow the loop, in which each kernel was given a pointer to this pool.
  if (std::string problem = scratch_.allocate(); !problem.empty()) return problem;
  if (workspace > 0 && cudaMalloc(&workspace_, workspace) != cudaSuccess)
    return cat("cannot allocate ", workspace, " bytes of plugin workspace");
  if (cudaStreamCreate(&ownStream_) != cudaSuccess) return "cannot create a stream";
  return {};
}

bool Context::fail(std::string const& message) const {
  report(engine_.logger(), Severity::kERROR, message);
  return false;
}

std::vector<TensorRef> Context::tensors(void* const* bindings) const {
  Graph const& g = engine_.graph();
  MemoryPlan const& plan = engine_.memoryPlan();
  std::vector<TensorRef> refs(g.valueNames.size(), TensorRef{nullptr, 0});
  for (size_t v = 0; v < refs.size(); ++v) {
    // Storage belongs to the root value; v lies at an offset, in floats, within it. A caller's
    // buffer takes precedence over the arena, and a value with neither keeps a null reference.
    int32_t const root = plan.root[v];
    float* base = plan.binding[root] >= 0       ? static_cast<float*>(bindings[plan.binding[root]])
                  : plan.arenaOffset[root] >= 0 ? arena_ + plan.arenaOffset[root]
                                                : nullptr;
    if (base != nullptr)
      refs[v] = TensorRef{base + plan.offset[v], plan.batchStride(g, static_cast<int32_t>(v)), plan.pixelStride[v]};
  }
  return refs;
}

// Hands the gathered steps over as one piece of work and leaves the list empty for the next run of
// layers. The work may start after this returns, so it owns the steps and takes the profiler set
// at issue time. What it refers to, such as the kernels, names, arena and bindings, must stay
// valid until the stream has passed it.
bool Context::issue(cudaStream_t stream, int32_t batch, std::vector<Step>& steps) {
  if (steps.empty()) return true;
  cudaError_t status =
      cudart_cpu::enqueueHostWork(stream, [this, batch, profiler = profiler_, work = std::move(steps)] {
        // The outcome is dropped here, so a true from enqueue means that the layers were issued,
        // not that they ran without error.
        guarded(engine_.logger(), "running a layer", false, [&] {
          ThreadLimit const limit(cudart_cpu::availableThreads());
          for (Step const& step : work) {
            Clock::time_point const start = Clock::now();
            step.kernel->run(RunArgs{batch, step.in.data(), step.out.data(), dnnlStream_});
            if (profiler != nullptr) profiler->reportLayerTime(step.name, millisecondsSince(start));
          }
          return true;
        });
      });
  // A moved-from vector has no guaranteed content; clearing makes it surely empty before the
  // caller adds to it again.
  steps.clear();
  return status == cudaSuccess || fail(cat("enqueue: issuing work failed (", cudaGetErrorName(status), ")"));
}

// Places on the stream, in this order, the start mark, the copies into staging, the plugin's own
// work, the copies back and the end mark. The built-in steps before this node must already be
// issued.
bool Context::issuePlugin(cudaStream_t stream, int32_t batch, int32_t node, std::vector<TensorRef> const& refs) {
  Graph const& g = engine_.graph();
  Node const& n = g.nodes[node];
  std::vector<int64_t> const& staging = engine_.memoryPlan().staging[node];
  std::vector<void const*> inputs;
  std::vector<void*> outputs;
  // Values that are not dense for the batch go through their staging blocks.
  struct Copy {
    TensorRef value;
    float* dense;
    int64_t count;
  };
  std::vector<Copy> in, out;
  for (size_t k = 0; k < n.inputs.size() + n.outputs.size(); ++k) {
    bool const isInput = k < n.inputs.size();
    int32_t const v = isInput ? n.inputs[k] : n.outputs[k - n.inputs.size()];
    float* pointer = refs[v].data;
    // The staging list runs over the inputs and then the outputs, as k does. A negative entry
    // means that the plugin gets the value's own address.
    if (staging[k] >= 0) {
      pointer = arena_ + staging[k];
      (isInput ? in : out).push_back(Copy{refs[v], pointer, volume(g.shapes[v])});
    }
    if (isInput)
      inputs.push_back(pointer);
    else
      outputs.push_back(pointer);
  }
  // Samples lie back to back on the dense side: with 12 floats per sample and a batch of 3 they
  // start at 0, 12 and 24. The returned work owns its list of copies, as the local vectors are
  // gone when it runs.
  auto copier = [batch](std::vector<Copy> copies, bool toDense) {
    return [batch, copies = std::move(copies), toDense] {
      for (Copy const& c : copies)
        for (int32_t b = 0; b < batch; ++b) {
          float* dense = c.dense + b * c.count;
          if (toDense)
            std::memcpy(dense, c.value.sample(b), c.count * sizeof(float));
          else
            std::memcpy(c.value.sample(b), dense, c.count * sizeof(float));
        }
    };
  };
  // The plugin's own work runs on the stream between these two marks, staging copies included.
  auto start = std::make_shared<Clock::time_point>();
  if (profiler_ != nullptr && cudart_cpu::enqueueHostWork(stream, [start] { *start = Clock::now(); }) != cudaSuccess)
    return fail("enqueue: issuing work failed");
  if (!in.empty() && cudart_cpu::enqueueHostWork(stream, copier(std::move(in), true)) != cudaSuccess)
    return fail("enqueue: issuing work failed");
  // The pointer arrays live only until this function returns, so a plugin must read them during
  // the call, not from work it launches.
  if (int32_t status = plugins_[node]->enqueue(batch, inputs.data(), outputs.data(), workspace_, stream); status != 0)
    return fail(cat("enqueue: ", describe(g, node), " failed (status ", status, ")"));
  if (!out.empty() && cudart_cpu::enqueueHostWork(stream, copier(std::move(out), false)) != cudaSuccess)
    return fail("enqueue: issuing work failed");
  if (profiler_ != nullptr && cudart_cpu::enqueueHostWork(stream, [start, profiler = profiler_, name = n.name.c_str()] {
                                profiler->reportLayerTime(name, millisecondsSince(*start));
                              }) != cudaSuccess)
    return fail("enqueue: issuing work failed");
  return true;
}

bool Context::enqueue(int32_t batchSize, void* const* bindings, cudaStream_t stream,
                      cudaEvent_t* inputConsumed) noexcept {
  return guarded(engine_.logger(), "enqueue", false,
                 [&] { return issueAll(batchSize, bindings, stream, inputConsumed); });
}

bool Context::issueAll(int32_t batchSize, void* const* bindings, cudaStream_t stream, cudaEvent_t* inputConsumed) {
  Graph const& g = engine_.graph();
  if (batchSize < 1 || batchSize > g.maxBatch)
    return fail(cat("enqueue: the batch size ", batchSize, " is outside 1 to the engine's maximum ", g.maxBatch));
  if (bindings == nullptr) return fail("enqueue: the bindings array is null");
  for (int32_t i = 0; i < engine_.getNbBindings(); ++i)
    if (bindings[i] == nullptr)
      return fail(cat("enqueue: binding ", i, " '", engine_.getBindingName(i), "' has no buffer"));
  if (inputConsumed != nullptr) return fail("enqueue: the CPU engine has no events; pass null for inputConsumed");
  // Checked before any plugin sees the stream.
  if (cudaError_t status = cudart_cpu::enqueueHostWork(stream, [] {}); status != cudaSuccess)
    return fail(cat("enqueue: the stream is not one of the CUDA runtime (", cudaGetErrorName(status), ")"));
  // Recorded before any layer is issued, so the destructor waits for this stream even if a later
  // node fails and leaves part of the run on it.
  usedStreams_.insert(stream);

  std::vector<TensorRef> const refs = tensors(bindings);
  std::vector<Step> steps;
  for (int32_t i = 0; i < static_cast<int32_t>(g.nodes.size()); ++i) {
    Node const& node = g.nodes[i];
    if (plugins_[i] != nullptr) {
      // The pending layers go first because the plugin puts its work on the stream during its own
      // enqueue. With nodes A, B, plugin, C this issues A and B together, then the plugin, and C
      // after the loop.
      if (!issue(stream, batchSize, steps) || !issuePlugin(stream, batchSize, i, refs)) return false;
      continue;
    }
    if (!kernels_[i]) continue;  // a view: nothing to run
    Step step{kernels_[i].get(), node.name.c_str(), {}, {}};
    for (int32_t v : node.inputs) step.in.push_back(refs[v]);
    for (int32_t v : node.outputs) step.out.push_back(refs[v]);
    steps.push_back(std::move(step));
  }
  return issue(stream, batchSize, steps);
}

// Waiting here means the outputs are in the bindings when this returns true.
bool Context::execute(int32_t batchSize, void* const* bindings) noexcept {
  if (!enqueue(batchSize, bindings, ownStream_, nullptr)) return false;
  return cudaStreamSynchronize(ownStream_) == cudaSuccess || fail("execute: synchronising the stream failed");
}

}  // namespace nvinfer_cpu
