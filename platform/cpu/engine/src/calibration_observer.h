#pragma once

// Runs of a graph over the calibrator's batches, kept on the host, for the values of some of its
// tensors: the calibration, the bias correction and the sensitivity search each take one or more.

#include <NvInfer.h>
#include <cuda_runtime_api.h>

#include <memory>
#include <string>
#include <vector>

#include "graph.h"
#include "runtime.h"
#include "text.h"

namespace nvinfer_cpu {

// A copy of the graph, for batches of the calibrator's size.
std::unique_ptr<Graph> copyOf(Graph const& g, int32_t batch);

// The calibrator's batches, each input of each kept on the host to be run more than once.
using Batches = std::vector<std::vector<std::vector<float>>>;

// A graph run for some of its values: loaded with them among its outputs, with a device buffer
// for every binding.
class Observer {
 public:
  ~Observer();

  std::string open(Graph const& g, std::vector<int32_t> const& values, int32_t batch, nvinfer1::ILogger* logger);

  // Runs each batch and gives visit the batch's index, each value's index in values and the
  // value's batch as host floats, in the order of values.
  template <typename Visit>
  std::string observe(Batches const& batches, Visit visit) {
    return observe(batches, 0, batches.size(), visit);
  }
  // The same for the batches [from, to).
  template <typename Visit>
  std::string observe(Batches const& batches, size_t from, size_t to, Visit visit) {
    std::vector<float> host;
    for (size_t b = from; b < to; ++b) {
      for (size_t i = 0; i < batches[b].size(); ++i)
        if (cudaMemcpy(pointers_[i], batches[b][i].data(), batches[b][i].size() * sizeof(float),
                       cudaMemcpyHostToDevice) != cudaSuccess)
          return cat("cannot copy calibration batch ", b, " to the device");
      if (!context_->execute(batch_, pointers_.data())) return cat("running calibration batch ", b, " failed");
      for (size_t k = 0; k < values_.size(); ++k) {
        std::string const& name = g_->valueNames[values_[k]];
        host.resize(static_cast<size_t>(volume(g_->shapes[values_[k]])) * batch_);
        if (cudaMemcpy(host.data(), pointers_[engine_->getBindingIndex(name.c_str())], host.size() * sizeof(float),
                       cudaMemcpyDeviceToHost) != cudaSuccess)
          return cat("cannot read the tensor '", name, "' of calibration batch ", b);
        visit(b, k, host);
      }
    }
    return {};
  }

 private:
  Graph const* g_ = nullptr;
  std::vector<int32_t> values_;
  int32_t batch_ = 1;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<nvinfer1::IExecutionContext> context_;
  std::vector<void*> pointers_;
};

}  // namespace nvinfer_cpu
