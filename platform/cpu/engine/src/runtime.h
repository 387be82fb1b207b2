#pragma once

// A loaded plan: the checked graph, its memory plan, and the layers prepared for this CPU.

#include <NvInferRuntime.h>

#include <memory>
#include <string>

#include "graph.h"
#include "memory_plan.h"

namespace nvinfer_cpu {

class Engine final : public nvinfer1::ICudaEngine {
 public:
  // Null, with the reason in error, for anything but an intact plan whose plugins can be restored.
  static std::unique_ptr<Engine> load(nvinfer1::ILogger* logger, void const* data, size_t size, std::string& error);
  // The same for a graph in memory, as its plan would load: the builder's own passes run graphs
  // without writing and reading their plans.
  static std::unique_ptr<Engine> create(nvinfer1::ILogger* logger, Graph graph, std::string& error);

  int32_t getNbBindings() const noexcept override;
  int32_t getBindingIndex(char const* name) const noexcept override;
  char const* getBindingName(int32_t index) const noexcept override;
  bool bindingIsInput(int32_t index) const noexcept override;
  nvinfer1::Dims getBindingDimensions(int32_t index) const noexcept override;
  nvinfer1::DataType getBindingDataType(int32_t index) const noexcept override;
  nvinfer1::TensorFormat getBindingFormat(int32_t index) const noexcept override;
  int32_t getMaxBatchSize() const noexcept override { return graph_.maxBatch; }
  char const* getName() const noexcept override { return graph_.name.c_str(); }
  // Layers that run: views of other layers' results are not counted.
  int32_t getNbLayers() const noexcept override;
  bool hasImplicitBatchDimension() const noexcept override { return true; }
  int32_t getNbIOTensors() const noexcept override { return getNbBindings(); }
  char const* getIOTensorName(int32_t index) const noexcept override { return getBindingName(index); }
  nvinfer1::Dims getTensorShape(char const* name) const noexcept override;
  nvinfer1::DataType getTensorDataType(char const* name) const noexcept override;
  nvinfer1::TensorIOMode getTensorIOMode(char const* name) const noexcept override;
  nvinfer1::IHostMemory* serialize() const noexcept override;
  nvinfer1::IExecutionContext* createExecutionContext() noexcept override;

  Graph const& graph() const { return graph_; }
  MemoryPlan const& memoryPlan() const { return plan_; }
  nvinfer1::ILogger* logger() const { return logger_; }
  // Value id of binding index.
  int32_t bindingValue(int32_t index) const;

 private:
  nvinfer1::ILogger* logger_ = nullptr;
  Graph graph_;
  MemoryPlan plan_;
};

}  // namespace nvinfer_cpu
