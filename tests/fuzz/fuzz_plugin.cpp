// libFuzzer target for the output layer's deserializing constructor, reached through its creator in
// the plugin registry as a plan does. The constructor ends the process on bad data, so the target
// first asks the same check without ending (deserializationProblem) and hands only accepted data to
// the creator; refused data is the constructor's fatal check, covered by the plugin suite. What is
// accepted must answer its queries, clone, and write itself back as it was read.

#include <NvInfer.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/yololayer.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  if (!nvinfer1::YoloLayerPlugin::deserializationProblem(bytes.data(), size).empty()) return 0;
  nvinfer1::IPluginCreator* creator = getPluginRegistry()->getPluginCreator("YoloLayer_TRT", "1");
  if (creator == nullptr) __builtin_trap();
  nvinfer1::IPluginV2* plugin = creator->deserializePlugin("fuzz", bytes.data(), size);
  if (plugin == nullptr || plugin->getSerializationSize() != size) __builtin_trap();
  std::vector<uint8_t> again(size);
  plugin->serialize(again.data());
  // The two flag bytes at the end are written back as 0 or 1.
  for (size_t i = size - 2; i < size; ++i) bytes[i] = bytes[i] != 0;
  if (std::memcmp(again.data(), bytes.data(), size) != 0) __builtin_trap();
  nvinfer1::Dims const out = plugin->getOutputDimensions(0, nullptr, 0);
  if (out.nbDims != 3 || out.d[0] < 1) __builtin_trap();
  nvinfer1::IPluginV2* copy = plugin->clone();
  if (copy == nullptr || copy->getSerializationSize() != size) __builtin_trap();
  copy->destroy();
  plugin->destroy();
  return 0;
}
