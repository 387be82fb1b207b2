#pragma once

// Controls and introspection that only the CPU engine offers, for tests, benchmarks and fuzzers.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "NvInfer.h"

namespace nvinfer_cpu {

// Engines deserialized while this is on run every layer on the plain reference kernels instead of
// oneDNN and the engine's own fast loops. Off by default.
void setReferenceKernels(bool on);
bool referenceKernels();

// Builds while this is off keep the graph as defined: no folded scales, no fused activations or
// residual sums, a copy for every concatenation and slice. On by default.
void setGraphOptimizations(bool on);
bool graphOptimizations();

// Builds under a configuration with this on write a BF16 plan: on processors with AVX512_BF16
// (and KORVANE_MAX_CPU_ISA not below it) its convolutions round their inputs and weights to
// bfloat16 and sum in FP32; elsewhere it runs in FP32 as any plan. Not with kINT8. Off in a new
// or reset configuration.
void setBf16(nvinfer1::IBuilderConfig& config, bool on);
bool bf16(nvinfer1::IBuilderConfig const& config);

struct EngineStats {
  int32_t layers;               // layers after fusion, as getNbLayers counts them
  int32_t copyLayers;           // concatenations, slices and shuffles that still move data
  int32_t primitiveLayers;      // layers running on a oneDNN primitive or one of our own kernels
  int32_t winogradLayers;       // of those, 3 x 3 convolutions on our Winograd kernel
  int32_t pointwiseLayers;      // and 1 x 1 convolutions on our own kernels (the matrix
                                // product, the plane sums, the tiling deconvolutions)
  int32_t directLayers;         // and 3 x 3 convolutions of few channels on our direct kernel
  int32_t stridedLayers;        // and strided convolutions of more channels on our tap product
  std::size_t activationBytes;  // per context, for the largest batch
  std::size_t unplannedBytes;   // what the activations would take with no memory reuse
  int32_t channelsLastValues;   // tensors kept channels-last (views of others included)
  std::size_t plainWeightBytes;  // kernels of convolutions, deconvolutions and fully connected
                                 // layers still held as the plan stores them
};
EngineStats engineStats(nvinfer1::ICudaEngine const& engine);

// Floating-point operations per sample of each convolution and deconvolution layer that runs, by
// layer name; a multiply-add counts as two.
std::map<std::string, double> layerFlops(nvinfer1::ICudaEngine const& engine);

// The entry of its kind's implementation list that runs each layer that has one (convolutions:
// "conv3x3s1_winograd_f4_avx512", ..., "onednn", "reference"): (layer name, entry) in the order
// the layers run.
std::vector<std::pair<std::string, std::string>> layerImplementations(nvinfer1::ICudaEngine const& engine);

// A profiler that keeps every reported time per layer, in the order layers first report, and
// prints them as a table: median and mean per run, share of the summed medians.
class LayerTimes final : public nvinfer1::IProfiler {
 public:
  void reportLayerTime(char const* layerName, float ms) noexcept override;
  void clear() { layers_.clear(); }
  // Sum of the per-layer medians, in milliseconds.
  double totalMedian() const;
  // With flops (per run, by layer name), a GFLOP/s column for the layers it names; with
  // implementations (by layer name, as layerImplementations gives them), a column naming each
  // layer's.
  void print(std::ostream& out, std::map<std::string, double> const& flops = {},
             std::map<std::string, std::string> const& implementations = {}) const;

 private:
  struct Layer {
    std::string name;
    std::vector<float> ms;
  };
  std::vector<Layer> layers_;
};

// Rewrites the checksum of a plan so that it matches its content: lets a fuzzer reach the
// parser behind the checksum. Does nothing to a buffer too short to hold a plan header.
void resealPlan(std::vector<uint8_t>& plan);

}  // namespace nvinfer_cpu
