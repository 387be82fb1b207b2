#pragma once

#include <NvInfer.h>

#include <cstring>
#include <string>
#include <vector>

// Byte copies at a moving cursor: the serialized form of the output layer, packed, host order.
namespace Tn {
template <typename T>
void write(char*& buffer, const T& val) {
  std::memcpy(buffer, &val, sizeof(T));
  buffer += sizeof(T);
}

template <typename T>
void read(const char*& buffer, T& val) {
  std::memcpy(&val, buffer, sizeof(T));
  buffer += sizeof(T);
}
}  // namespace Tn

namespace nvinfer1 {

// The output layer "YoloLayer_TRT" version "1": decodes the head tensor of every scale (input i
// has stride mStrides[i]) into a candidate count and up to mMaxOutObject Detection records per
// image. Serialized as 34 + 4 * S bytes for S scales.
class YoloLayerPlugin : public IPluginV2IOExt {
 public:
  YoloLayerPlugin(int classCount, int numberofpoints, float confthreshkeypoints, int netWidth, int netHeight,
                  int maxOut, bool is_segmentation, bool is_pose, const int* strides, int stridesLength);
  // Ends the process with the report of deserializationProblem when the data is not a valid plugin.
  YoloLayerPlugin(const void* data, size_t length);
  // Empty when the serialized data makes a valid plugin, else what the deserializing constructor
  // would end the process with.
  static std::string deserializationProblem(const void* data, size_t length);
  ~YoloLayerPlugin() override;
  // Why the head tensors `in` do not fit the layer's fields, naming the field; empty when they do.
  // configurePlugin ends the process with it.
  std::string networkProblem(const PluginTensorDesc* in, int nbInput) const;
  YoloLayerPlugin(const YoloLayerPlugin&) = delete;
  YoloLayerPlugin& operator=(const YoloLayerPlugin&) = delete;

  const char* getPluginType() const noexcept override;
  const char* getPluginVersion() const noexcept override;
  int getNbOutputs() const noexcept override;
  Dims getOutputDimensions(int index, const Dims* inputs, int nbInputDims) noexcept override;
  int initialize() noexcept override;
  void terminate() noexcept override;
  size_t getWorkspaceSize(int maxBatchSize) const noexcept override;
  int enqueue(int batchSize, const void* const* inputs, void* const* outputs, void* workspace,
              cudaStream_t stream) noexcept override;
  size_t getSerializationSize() const noexcept override;
  void serialize(void* buffer) const noexcept override;
  void destroy() noexcept override;
  IPluginV2IOExt* clone() const noexcept override;
  void setPluginNamespace(const char* pluginNamespace) noexcept override;
  const char* getPluginNamespace() const noexcept override;
  DataType getOutputDataType(int index, const DataType* inputTypes, int nbInputs) const noexcept override;
  bool isOutputBroadcastAcrossBatch(int outputIndex, const bool* inputIsBroadcasted,
                                    int nbInputs) const noexcept override;
  bool canBroadcastInputAcrossBatch(int inputIndex) const noexcept override;
  void attachToContext(cudnnContext* cudnnContext, cublasContext* cublasContext,
                       IGpuAllocator* gpuAllocator) noexcept override;
  void detachFromContext() noexcept override;
  using IPluginV2Ext::configurePlugin;  // the dimension-list form stays the interface's own
  void configurePlugin(const PluginTensorDesc* in, int nbInput, const PluginTensorDesc* out,
                       int nbOutput) noexcept override;
  bool supportsFormatCombination(int pos, const PluginTensorDesc* inOut, int nbInputs,
                                 int nbOutputs) const noexcept override;

 private:
  // Clears the counts of the batch, launches the decoding kernel once per scale, in input order, then
  // the selection beyond the capacity, in the workspace `selection`. Lowers mThreadCount to the
  // smallest number of cells times images seen; the value persists.
  void forwardGpu(const float* const* inputs, float* output, int* selection, cudaStream_t stream,
                  int mYoloV8netHeight, int mYoloV8NetWidth, int batchSize);
  // Grid cells of one image over every scale.
  int cellsPerImage() const;
  // Workspace words of one image: the selection, its histogram and every cell's key.
  int selectionWords() const;
  // Values per grid cell of every input: box, class scores, then mask and keypoint rows.
  int valuesPerCell() const;
  YoloLayerPlugin() = default;
  // Fills the fields from serialized data; what is wrong with it, or empty.
  std::string read(const void* data, size_t length);
  // Ends the process when a configuration, made or read back, would make the kernel misbehave.
  void checkConfiguration(const char* origin) const;
  // What is wrong with the configuration for the kernel, or empty.
  std::string configurationProblem() const;

  int mThreadCount = 256;
  const char* mPluginNamespace = "";
  int mClassCount;
  int mNumberofpoints;
  float mConfthreshkeypoints;
  int mYoloV8NetWidth;
  int mYoloV8netHeight;
  int mMaxOutObject;
  bool is_segmentation_;
  bool is_pose_;
  int* mStrides = nullptr;
  int mStridesLength;
};

// Makes output layers from the "combinedInfo" field (8 + S int32: class count, keypoints, keypoint
// threshold, input width, input height, records per image, segmentation flag, pose flag, then the S
// strides) or from serialized data.
class YoloPluginCreator : public IPluginCreator {
 public:
  YoloPluginCreator();
  ~YoloPluginCreator() override = default;

  const char* getPluginName() const noexcept override;
  const char* getPluginVersion() const noexcept override;
  // Advertises no field; callers must know "combinedInfo".
  const PluginFieldCollection* getFieldNames() noexcept override;
  IPluginV2IOExt* createPlugin(const char* name, const PluginFieldCollection* fc) noexcept override;
  IPluginV2IOExt* deserializePlugin(const char* name, const void* serialData, size_t serialLength) noexcept override;
  void setPluginNamespace(const char* libNamespace) noexcept override;
  const char* getPluginNamespace() const noexcept override;

 private:
  std::string mNamespace;
  static PluginFieldCollection mFC;
  static std::vector<PluginField> mPluginAttributes;
};

}  // namespace nvinfer1
