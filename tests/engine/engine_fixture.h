#pragma once

// Helpers of the engine suites: a logger that keeps what it is told, a network under
// construction with weights it keeps alive, building, loading and running on host vectors.

#include <NvInfer.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <nvinfer_cpu.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace engine_test {

using nvinfer1::Dims;
using Severity = nvinfer1::ILogger::Severity;

class CapturingLogger : public nvinfer1::ILogger {
 public:
  void log(Severity severity, char const* msg) noexcept override { messages.emplace_back(severity, msg); }
  // Lines of that severity, joined.
  std::string text(Severity severity) const;
  int count(Severity severity) const;
  void clear() { messages.clear(); }

  std::vector<std::pair<Severity, std::string>> messages;
};

// Engine-owned objects released with delete, as the interface says.
template <typename T>
using Owned = std::unique_ptr<T>;

class Net {
 public:
  Net();

  nvinfer1::INetworkDefinition& operator*() { return *network; }
  nvinfer1::INetworkDefinition* operator->() { return network.get(); }
  nvinfer1::ITensor* input(Dims dims, char const* name = "input");
  void output(nvinfer1::ITensor* tensor, char const* name = "output");
  // FP32 weights whose values stay alive as long as the network.
  nvinfer1::Weights weights(std::vector<float> values);
  nvinfer1::Weights randomWeights(int64_t count, float scale = 0.5f);
  static nvinfer1::Weights none() { return nvinfer1::Weights{nvinfer1::DataType::kFLOAT, nullptr, 0}; }
  // The plan bytes; empty when the build failed.
  std::vector<uint8_t> build();

  CapturingLogger logger;
  Owned<nvinfer1::IBuilder> builder;
  Owned<nvinfer1::IBuilderConfig> config;
  Owned<nvinfer1::INetworkDefinition> network;
  std::mt19937 random{1234};

 private:
  std::vector<std::unique_ptr<std::vector<float>>> kept_;
};

Owned<nvinfer1::ICudaEngine> load(std::vector<uint8_t> const& plan, CapturingLogger& logger, bool reference = false);

// The plan a loaded engine writes again; empty when serialize gives nothing.
std::vector<uint8_t> serialized(nvinfer1::ICudaEngine& engine);

// Runs the engine on host inputs (one vector per input binding, batch samples each) and returns
// the output bindings, through device buffers and a stream.
std::vector<std::vector<float>> run(nvinfer1::ICudaEngine& engine, std::vector<std::vector<float>> const& inputs,
                                    int32_t batch = 1);

std::vector<float> randomValues(int64_t count, std::mt19937& random, float scale = 1.0f);
int64_t volume(Dims const& d);

// Each value as the nearest bfloat16, ties to even: what the BF16 products take of FP32 values.
std::vector<float> bf16(std::vector<float> v);

// Largest |a - b| / (1 + |b|) over the two vectors, which must be of equal size.
double maxRelativeError(std::vector<float> const& a, std::vector<float> const& b);

// Builds the network that `define` makes on an input of the given dimensions, runs it on the
// reference and the fast kernels on the same random input, and expects equal results, with the
// given number of layers on oneDNN primitives in the fast engine.
void expectFastMatchesReference(Dims inputDims, std::function<nvinfer1::ITensor*(Net&, nvinfer1::ITensor*)> define,
                                int32_t primitives, int32_t batch = 2, double tolerance = 1e-4);

}  // namespace engine_test
