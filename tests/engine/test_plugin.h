#pragma once

// A plugin for the engine suites: output = factor x (sum of its inputs), computed by a kernel
// launched on the stream after a memset of the output, like the library's own output layer.

#include <NvInfer.h>

#include <string>

namespace engine_test {

class ScalePlugin : public nvinfer1::IPluginV2IOExt {
 public:
  ScalePlugin(float factor, int32_t inputs) : factor_(factor), inputs_(inputs) {}

  char const* getPluginType() const noexcept override { return "KorvaneTestScale"; }
  char const* getPluginVersion() const noexcept override { return "1"; }
  int32_t getNbOutputs() const noexcept override { return 1; }
  nvinfer1::Dims getOutputDimensions(int32_t, nvinfer1::Dims const* inputs, int32_t) noexcept override {
    return inputs[0];
  }
  int32_t initialize() noexcept override { return 0; }
  void terminate() noexcept override {}
  size_t getWorkspaceSize(int32_t) const noexcept override { return 0; }
  int32_t enqueue(int32_t batchSize, void const* const* inputs, void* const* outputs, void* workspace,
                  cudaStream_t stream) noexcept override;
  size_t getSerializationSize() const noexcept override { return 12; }
  void serialize(void* buffer) const noexcept override;
  void destroy() noexcept override { delete this; }
  nvinfer1::IPluginV2IOExt* clone() const noexcept override;
  void setPluginNamespace(char const* ns) noexcept override { namespace_ = ns; }
  char const* getPluginNamespace() const noexcept override { return namespace_.c_str(); }
  nvinfer1::DataType getOutputDataType(int32_t, nvinfer1::DataType const*, int32_t) const noexcept override {
    return nvinfer1::DataType::kFLOAT;
  }
  bool isOutputBroadcastAcrossBatch(int32_t, bool const*, int32_t) const noexcept override { return false; }
  bool canBroadcastInputAcrossBatch(int32_t) const noexcept override { return false; }
  void configurePlugin(nvinfer1::PluginTensorDesc const* in, int32_t, nvinfer1::PluginTensorDesc const*,
                       int32_t) noexcept override;
  bool supportsFormatCombination(int32_t pos, nvinfer1::PluginTensorDesc const* inOut, int32_t,
                                 int32_t) const noexcept override {
    return inOut[pos].format == nvinfer1::TensorFormat::kLINEAR && inOut[pos].type == nvinfer1::DataType::kFLOAT;
  }

 private:
  float factor_;
  int32_t inputs_;
  int32_t volume_ = 0;  // per sample, set by configurePlugin and serialized
  std::string namespace_;
};

class ScalePluginCreator : public nvinfer1::IPluginCreator {
 public:
  char const* getPluginName() const noexcept override { return "KorvaneTestScale"; }
  char const* getPluginVersion() const noexcept override { return "1"; }
  nvinfer1::PluginFieldCollection const* getFieldNames() noexcept override { return &fields_; }
  // Field "factor": one float; field "inputs": one int.
  nvinfer1::IPluginV2* createPlugin(char const* name, nvinfer1::PluginFieldCollection const* fc) noexcept override;
  // Null for data of the wrong length.
  nvinfer1::IPluginV2* deserializePlugin(char const* name, void const* data, size_t length) noexcept override;
  void setPluginNamespace(char const* ns) noexcept override { namespace_ = ns; }
  char const* getPluginNamespace() const noexcept override { return namespace_.c_str(); }

 private:
  nvinfer1::PluginFieldCollection fields_{0, nullptr};
  std::string namespace_;
};

// The creator registered with the process-wide registry while this object lives.
class RegisteredScalePlugin {
 public:
  RegisteredScalePlugin() { getPluginRegistry()->registerCreator(creator, ""); }
  ~RegisteredScalePlugin() { getPluginRegistry()->deregisterCreator(creator); }
  ScalePluginCreator creator;
};

}  // namespace engine_test
