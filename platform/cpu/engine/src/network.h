#pragma once

// The network definition: tensors and layers as the caller builds them. Each layer keeps its
// settings and the graph operation they describe; output dimensions are inferred by that
// operation whenever the layer or anything before it changes, and a layer that cannot be formed
// keeps the reason for the builder to report.

#include <NvInfer.h>

#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "op.h"

namespace nvinfer_cpu {

class Network;
class Layer;

class Tensor final : public nvinfer1::ITensor {
 public:
  Tensor(Network& network, std::string name, Layer* producer)
      : network_(network), name_(std::move(name)), producer_(producer) {}

  void setName(char const* name) noexcept override;
  char const* getName() const noexcept override { return name_.c_str(); }
  void setDimensions(nvinfer1::Dims dimensions) noexcept override;
  nvinfer1::Dims getDimensions() const noexcept override { return dims_; }
  void setType(nvinfer1::DataType type) noexcept override { type_ = type; }
  nvinfer1::DataType getType() const noexcept override { return type_; }
  bool isNetworkInput() const noexcept override { return producer_ == nullptr; }
  bool isNetworkOutput() const noexcept override;

  Network& network() const { return network_; }
  Layer* producer() const { return producer_; }
  // Dimensions as inferred; nbDims is -1 while the producing layer cannot be formed.
  void setInferred(Dims dims) { dims_ = dims; }
  std::string const& name() const { return name_; }

 private:
  Network& network_;
  std::string name_;
  Layer* producer_;
  Dims dims_{-1, {}};
  nvinfer1::DataType type_ = nvinfer1::DataType::kFLOAT;
};

// What every layer has, apart from the interface of its kind.
class Layer {
 public:
  Layer(Network& network, nvinfer1::LayerType type, std::vector<Tensor*> inputs, std::unique_ptr<Op> op);
  virtual ~Layer() = default;
  virtual nvinfer1::ILayer& api() = 0;

  // Derives the op's parameters from the settings and the input dimensions, then the outputs.
  void update();
  // Call after any setter.
  void changed();

  nvinfer1::LayerType type() const { return type_; }
  std::string const& name() const { return name_; }
  void setName(char const* name) { name_ = name == nullptr ? std::string() : name; }
  std::vector<Tensor*> const& inputs() const { return inputs_; }
  std::vector<Tensor*> const& outputs() const { return outputs_; }
  std::string const& problem() const { return problem_; }
  Op const& op() const { return *op_; }
  Network& network() const { return network_; }
  int32_t index() const { return index_; }

 protected:
  // Settings that depend on input dimensions (padding modes, default axes) go into the op here;
  // a non-empty result is the reason the layer cannot be formed.
  virtual std::string resolve(Shapes const&) { return {}; }
  template <typename T>
  T& op() {
    return static_cast<T&>(*op_);
  }

 private:
  friend class Network;
  Network& network_;
  nvinfer1::LayerType type_;
  std::string name_;
  int32_t index_ = 0;
  std::vector<Tensor*> inputs_;
  std::vector<Tensor*> outputs_;
  std::unique_ptr<Op> op_;
  std::string problem_;
};

// The layer interface of a kind, forwarding the common part to Layer.
template <typename Interface>
class LayerOf : public Interface, public Layer {
 public:
  using Layer::Layer;
  nvinfer1::ILayer& api() override { return *this; }
  nvinfer1::LayerType getType() const noexcept override { return type(); }
  void setName(char const* name) noexcept override { Layer::setName(name); }
  char const* getName() const noexcept override { return name().c_str(); }
  int32_t getNbInputs() const noexcept override { return static_cast<int32_t>(inputs().size()); }
  nvinfer1::ITensor* getInput(int32_t index) const noexcept override {
    return index >= 0 && index < getNbInputs() ? inputs()[index] : nullptr;
  }
  int32_t getNbOutputs() const noexcept override { return static_cast<int32_t>(outputs().size()); }
  nvinfer1::ITensor* getOutput(int32_t index) const noexcept override {
    return index >= 0 && index < getNbOutputs() ? outputs()[index] : nullptr;
  }
};

class Network final : public nvinfer1::INetworkDefinition {
 public:
  explicit Network(nvinfer1::ILogger* logger) : logger_(logger) {}
  ~Network() override;

  nvinfer1::ITensor* addInput(char const* name, nvinfer1::DataType type, nvinfer1::Dims dimensions) noexcept override;
  void markOutput(nvinfer1::ITensor& tensor) noexcept override;
  void unmarkOutput(nvinfer1::ITensor& tensor) noexcept override;
  nvinfer1::IConvolutionLayer* addConvolutionNd(nvinfer1::ITensor& input, int32_t nbOutputMaps,
                                                nvinfer1::Dims kernelSize, nvinfer1::Weights kernelWeights,
                                                nvinfer1::Weights biasWeights) noexcept override;
  nvinfer1::IDeconvolutionLayer* addDeconvolutionNd(nvinfer1::ITensor& input, int32_t nbOutputMaps,
                                                    nvinfer1::Dims kernelSize, nvinfer1::Weights kernelWeights,
                                                    nvinfer1::Weights biasWeights) noexcept override;
  nvinfer1::IFullyConnectedLayer* addFullyConnected(nvinfer1::ITensor& input, int32_t nbOutputs,
                                                    nvinfer1::Weights kernelWeights,
                                                    nvinfer1::Weights biasWeights) noexcept override;
  nvinfer1::IPoolingLayer* addPoolingNd(nvinfer1::ITensor& input, nvinfer1::PoolingType type,
                                        nvinfer1::Dims windowSize) noexcept override;
  nvinfer1::IScaleLayer* addScale(nvinfer1::ITensor& input, nvinfer1::ScaleMode mode, nvinfer1::Weights shift,
                                  nvinfer1::Weights scale, nvinfer1::Weights power) noexcept override;
  nvinfer1::IScaleLayer* addScaleNd(nvinfer1::ITensor& input, nvinfer1::ScaleMode mode, nvinfer1::Weights shift,
                                    nvinfer1::Weights scale, nvinfer1::Weights power,
                                    int32_t channelAxis) noexcept override;
  nvinfer1::IActivationLayer* addActivation(nvinfer1::ITensor& input, nvinfer1::ActivationType type) noexcept override;
  nvinfer1::IElementWiseLayer* addElementWise(nvinfer1::ITensor& input1, nvinfer1::ITensor& input2,
                                              nvinfer1::ElementWiseOperation op) noexcept override;
  nvinfer1::IConcatenationLayer* addConcatenation(nvinfer1::ITensor* const* inputs, int32_t nbInputs) noexcept override;
  nvinfer1::ISliceLayer* addSlice(nvinfer1::ITensor& input, nvinfer1::Dims start, nvinfer1::Dims size,
                                  nvinfer1::Dims stride) noexcept override;
  nvinfer1::IShuffleLayer* addShuffle(nvinfer1::ITensor& input) noexcept override;
  nvinfer1::IResizeLayer* addResize(nvinfer1::ITensor& input) noexcept override;
  nvinfer1::ISoftMaxLayer* addSoftMax(nvinfer1::ITensor& input) noexcept override;
  nvinfer1::IPluginV2Layer* addPluginV2(nvinfer1::ITensor* const* inputs, int32_t nbInputs,
                                        nvinfer1::IPluginV2& plugin) noexcept override;

  int32_t getNbLayers() const noexcept override { return static_cast<int32_t>(layers_.size()); }
  nvinfer1::ILayer* getLayer(int32_t index) const noexcept override;
  int32_t getNbInputs() const noexcept override { return static_cast<int32_t>(inputs_.size()); }
  nvinfer1::ITensor* getInput(int32_t index) const noexcept override;
  int32_t getNbOutputs() const noexcept override { return static_cast<int32_t>(outputs_.size()); }
  nvinfer1::ITensor* getOutput(int32_t index) const noexcept override;
  bool hasImplicitBatchDimension() const noexcept override { return true; }
  void setName(char const* name) noexcept override { name_ = name == nullptr ? "" : name; }
  char const* getName() const noexcept override { return name_.c_str(); }

  // Re-infers the dimensions of this layer and every later one.
  void updateFrom(int32_t layer);
  std::vector<std::unique_ptr<Layer>> const& layers() const { return layers_; }
  std::vector<Tensor*> const& inputs() const { return inputs_; }
  std::vector<Tensor*> const& outputs() const { return outputs_; }
  nvinfer1::ILogger* logger() const { return logger_; }
  // The tensor as one of this network's, or null with the reason logged.
  Tensor* own(nvinfer1::ITensor* tensor, char const* call);
  std::vector<Tensor*> ownAll(nvinfer1::ITensor* const* inputs, int32_t nbInputs, char const* call);

 private:
  template <typename L, typename... Args>
  L* add(std::vector<Tensor*> inputs, Args&&... args);
  template <typename L, typename... Args>
  L* make(std::vector<Tensor*> inputs, Args&... args);

  nvinfer1::ILogger* logger_;
  std::string name_;
  std::vector<std::unique_ptr<Tensor>> tensors_;
  std::vector<std::unique_ptr<Layer>> layers_;
  std::vector<Tensor*> inputs_;
  std::vector<Tensor*> outputs_;
};

// Weights given to a layer setter: borrowed as they are, or converted when they are FP16. Other
// types, or values missing for a non-zero count, leave the reason in problem.
Blob takeWeights(nvinfer1::Weights const& w, char const* what, std::string& problem);

}  // namespace nvinfer_cpu
