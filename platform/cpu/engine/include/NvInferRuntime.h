#pragma once

// Loading and running built engines.

#include "NvInferRuntimeCommon.h"

namespace nvinfer1 {

class IExecutionContext;

// Receives the time of each layer of a run, in execution order, once the layer has run.
class IProfiler {
 public:
  virtual void reportLayerTime(char const* layerName, float ms) noexcept = 0;
  virtual ~IProfiler() noexcept = default;
};

enum class TensorIOMode : int32_t {
  kNONE = 0,
  kINPUT = 1,
  kOUTPUT = 2,
};

// A loaded plan. Bindings are the network inputs in the order they were added, then the outputs
// in the order they were marked. Dimensions exclude the implicit batch dimension.
class ICudaEngine {
 public:
  virtual ~ICudaEngine() noexcept = default;

  virtual int32_t getNbBindings() const noexcept = 0;
  // -1 when no binding has that name.
  virtual int32_t getBindingIndex(char const* name) const noexcept = 0;
  // Null for an index out of range.
  virtual char const* getBindingName(int32_t bindingIndex) const noexcept = 0;
  virtual bool bindingIsInput(int32_t bindingIndex) const noexcept = 0;
  // nbDims is -1 for an index out of range.
  virtual Dims getBindingDimensions(int32_t bindingIndex) const noexcept = 0;
  virtual DataType getBindingDataType(int32_t bindingIndex) const noexcept = 0;
  virtual TensorFormat getBindingFormat(int32_t bindingIndex) const noexcept = 0;
  virtual int32_t getMaxBatchSize() const noexcept = 0;
  // The name of the network it was built from.
  virtual char const* getName() const noexcept = 0;
  virtual int32_t getNbLayers() const noexcept = 0;
  virtual bool hasImplicitBatchDimension() const noexcept = 0;

  // The same bindings, addressed by name.
  virtual int32_t getNbIOTensors() const noexcept = 0;
  virtual char const* getIOTensorName(int32_t index) const noexcept = 0;
  virtual Dims getTensorShape(char const* tensorName) const noexcept = 0;
  virtual DataType getTensorDataType(char const* tensorName) const noexcept = 0;
  virtual TensorIOMode getTensorIOMode(char const* tensorName) const noexcept = 0;

  // A plan that loads again to the same engine.
  virtual IHostMemory* serialize() const noexcept = 0;
  virtual IExecutionContext* createExecutionContext() noexcept = 0;
};

// Per-inference state of one engine: activation memory and the plugins' own instances. One
// context serves one stream at a time.
class IExecutionContext {
 public:
  virtual ~IExecutionContext() noexcept = default;

  // Runs the network and waits for it. False, with a logged reason, when it cannot run.
  virtual bool execute(int32_t batchSize, void* const* bindings) noexcept = 0;
  // Issues the network on the stream and returns. Slot i of bindings is the device buffer of
  // binding i. False, with a logged reason, for a batch size above the engine's maximum, a null
  // binding or a stream the runtime does not know. inputConsumed is not supported and must be null.
  virtual bool enqueue(int32_t batchSize, void* const* bindings, cudaStream_t stream,
                       cudaEvent_t* inputConsumed) noexcept = 0;

  // Runs issued while a profiler is set report each layer's time to it, from the thread that runs
  // the stream's work. Null turns profiling off. The profiler must outlive those runs.
  virtual void setProfiler(IProfiler* profiler) noexcept = 0;
  virtual IProfiler* getProfiler() const noexcept = 0;

  virtual ICudaEngine const& getEngine() const noexcept = 0;
  virtual void setName(char const* name) noexcept = 0;
  virtual char const* getName() const noexcept = 0;
};

class IRuntime {
 public:
  virtual ~IRuntime() noexcept = default;
  // Null, with one logged line saying why, for anything that is not a whole, intact plan of this
  // engine, or whose plugins have no registered creator.
  virtual ICudaEngine* deserializeCudaEngine(void const* blob, std::size_t size) noexcept = 0;
  virtual ILogger* getLogger() const noexcept = 0;
};

}  // namespace nvinfer1

extern "C" TENSORRTAPI void* createInferRuntime_INTERNAL(void* logger, int32_t version) noexcept;

namespace nvinfer1 {

inline IRuntime* createInferRuntime(ILogger& logger) noexcept {
  return static_cast<IRuntime*>(createInferRuntime_INTERNAL(&logger, NV_TENSORRT_VERSION));
}

}  // namespace nvinfer1
