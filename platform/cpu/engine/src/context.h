#pragma once

// An execution context: activation memory, the kernels of every layer and the plugins' own
// instances, for one engine. enqueue issues the layers in order on the caller's stream:
// consecutive built-in layers as one piece of host work, plugins through their own enqueue at
// issue time, so that their launches land on the stream between the layers around them.

#include <NvInferRuntime.h>

#include <dnnl.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "op.h"
#include "runtime.h"

namespace nvinfer_cpu {

class Context final : public nvinfer1::IExecutionContext {
 public:
  explicit Context(Engine const& engine);
  ~Context() override;

  // Allocates and prepares everything a run needs; the reason on failure.
  std::string setUp();

  bool execute(int32_t batchSize, void* const* bindings) noexcept override;
  bool enqueue(int32_t batchSize, void* const* bindings, cudaStream_t stream,
               cudaEvent_t* inputConsumed) noexcept override;
  nvinfer1::ICudaEngine const& getEngine() const noexcept override { return engine_; }
  void setProfiler(nvinfer1::IProfiler* profiler) noexcept override { profiler_ = profiler; }
  nvinfer1::IProfiler* getProfiler() const noexcept override { return profiler_; }
  void setName(char const* name) noexcept override { name_ = name == nullptr ? "" : name; }
  char const* getName() const noexcept override { return name_.c_str(); }

 private:
  // One built-in layer of a run, with the tensors of that run.
  struct Step {
    Kernel* kernel;
    char const* name;
    std::vector<TensorRef> in, out;
  };

  bool fail(std::string const& message) const;
  bool issueAll(int32_t batchSize, void* const* bindings, cudaStream_t stream, cudaEvent_t* inputConsumed);
  std::vector<TensorRef> tensors(void* const* bindings) const;
  bool issue(cudaStream_t stream, int32_t batch, std::vector<Step>& steps);
  bool issuePlugin(cudaStream_t stream, int32_t batch, int32_t node, std::vector<TensorRef> const& refs);

  Engine const& engine_;
  std::string name_;
  nvinfer1::IProfiler* profiler_ = nullptr;
  std::vector<std::unique_ptr<Kernel>> kernels_;  // per node; null for plugins and views
  std::vector<nvinfer1::IPluginV2*> plugins_;     // per node; this context's instances
  ScratchPool scratch_;
  float* arena_ = nullptr;
  void* workspace_ = nullptr;
  cudaStream_t ownStream_ = nullptr;
  dnnl::stream dnnlStream_;
  std::set<cudaStream_t> usedStreams_;
};

}  // namespace nvinfer_cpu
