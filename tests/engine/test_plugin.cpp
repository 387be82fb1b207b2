/*
 * Builds a scaling layer from named fields or from 12 serialized bytes, and runs it on batches.
 * configurePlugin must set the per-sample element count before enqueue or serialize, since a new
 * plugin holds 0. Cloning and serializing carry that count along, while the namespace of a
 * deserialized plugin comes from its creator.
 */
#include "test_plugin.h"

#include <cuda_runtime.h>

#include <cstring>

namespace engine_test {
namespace {

__global__ void accumulate(float const* in, float* out, float factor, int32_t count) {
  int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  // The last block may reach past the end: count 100 gives 2 blocks of 64, so indices 100 to 127
  // do nothing.
  if (i < count) out[i] += factor * in[i];
}

}  // namespace

int32_t ScalePlugin::enqueue(int32_t batchSize, void const* const* inputs, void* const* outputs, void*,
                             cudaStream_t stream) noexcept {
  int32_t const count = batchSize * volume_;
  auto* out = static_cast<float*>(outputs[0]);
  // accumulate only adds, so the output must start at zero; sharing one stream keeps the memset
  // and the launches in order.
  if (cudaMemsetAsync(out, 0, count * sizeof(float), stream) != cudaSuccess) return 1;
  for (int32_t i = 0; i < inputs_; ++i)
    if (cudart_cpu::launch(accumulate, dim3((count + 63) / 64), dim3(64), 0, stream,
                           static_cast<float const*>(inputs[i]), out, factor_, count) != cudaSuccess)
      return 1;
  return 0;
}

void ScalePlugin::serialize(void* buffer) const noexcept {
  auto* bytes = static_cast<char*>(buffer);
  // The offsets 0, 4 and 8 must match deserializePlugin, and the total getSerializationSize.
  std::memcpy(bytes, &factor_, 4);
  std::memcpy(bytes + 4, &inputs_, 4);
  std::memcpy(bytes + 8, &volume_, 4);
}

nvinfer1::IPluginV2IOExt* ScalePlugin::clone() const noexcept {
  auto* copy = new ScalePlugin(factor_, inputs_);
  // The constructor leaves this at 0, with which the copy would process no elements.
  copy->volume_ = volume_;
  copy->setPluginNamespace(namespace_.c_str());
  return copy;
}

void ScalePlugin::configurePlugin(nvinfer1::PluginTensorDesc const* in, int32_t, nvinfer1::PluginTensorDesc const*,
                                  int32_t) noexcept {
  volume_ = 1;
  // Dimensions 4, 8, 18 give 576.
  for (int32_t i = 0; i < in[0].dims.nbDims; ++i) volume_ *= in[0].dims.d[i];
}

nvinfer1::IPluginV2* ScalePluginCreator::createPlugin(char const*, nvinfer1::PluginFieldCollection const* fc) noexcept {
  // Defaults for absent fields; a repeated name takes its last value.
  float factor = 1.0f;
  int32_t inputs = 1;
  for (int32_t i = 0; i < fc->nbFields; ++i) {
    if (std::strcmp(fc->fields[i].name, "factor") == 0) factor = *static_cast<float const*>(fc->fields[i].data);
    if (std::strcmp(fc->fields[i].name, "inputs") == 0) inputs = *static_cast<int32_t const*>(fc->fields[i].data);
  }
  auto* plugin = new ScalePlugin(factor, inputs);
  plugin->setPluginNamespace(namespace_.c_str());
  return plugin;
}

nvinfer1::IPluginV2* ScalePluginCreator::deserializePlugin(char const*, void const* data, size_t length) noexcept {
  if (length != 12) return nullptr;
  float factor;
  int32_t inputs, volume;
  std::memcpy(&factor, data, 4);
  std::memcpy(&inputs, static_cast<char const*>(data) + 4, 4);
  std::memcpy(&volume, static_cast<char const*>(data) + 8, 4);
  if (inputs < 1 || inputs > 8 || volume < 1) return nullptr;
  // A single dimension of the stored volume makes configurePlugin's product return that same
  // volume.
  nvinfer1::PluginTensorDesc desc{nvinfer1::Dims{1, {volume}}, nvinfer1::DataType::kFLOAT,
                                  nvinfer1::TensorFormat::kLINEAR, -1.0f};
  auto* plugin = new ScalePlugin(factor, inputs);
  plugin->configurePlugin(&desc, 1, nullptr, 0);
  plugin->setPluginNamespace(namespace_.c_str());
  return plugin;
}

}  // namespace engine_test
