#pragma once

// The layer kinds of a built graph. The builder's graph passes read and rewrite their fields.

#include <NvInfer.h>

#include <memory>
#include <string>
#include <vector>

#include "../op.h"
#include "activation.h"
#include "convolution.h"
#include "deconvolution.h"
#include "window.h"

namespace nvinfer_cpu {

class PoolingOp : public Op {
 public:
  nvinfer1::PoolingType type = nvinfer1::PoolingType::kMAX;
  Window window{};
  float blendFactor = 0.0f;
  bool excludePadding = true;

  PoolingOp();
  ~PoolingOp() override;
  OpKind kind() const override { return OpKind::kPooling; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<PoolingOp>(*this); }
  char const* kindName() const override { return "pooling"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override { return fast_ != nullptr; }

 private:
  std::shared_ptr<DnnlPrimitive> fast_;
};

// The last three input dimensions flatten into one vector per leading index; output (..., K, 1, 1).
class FullyConnectedOp : public Op {
 public:
  int32_t outputs = 0;
  Blob kernel;
  Blob bias;

  FullyConnectedOp();
  ~FullyConnectedOp() override;
  OpKind kind() const override { return OpKind::kFullyConnected; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<FullyConnectedOp>(*this); }
  char const* kindName() const override { return "fully connected"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  void prepare(Shapes const& in, Shapes const& out, bool reference) override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  bool usesPrimitive() const override { return fast_ != nullptr || rowProduct_; }

 private:
  // Several rows per sample run on oneDNN, with the weights packed for it (the only copy); one
  // row on our own product, which reads the plan's weights as they are.
  std::shared_ptr<DnnlPrimitive> fast_;
  bool rowProduct_ = false;
};

// (x * scale + shift) ^ power; an empty list means 1, 0 and 1.
class ScaleOp : public Op {
 public:
  nvinfer1::ScaleMode mode = nvinfer1::ScaleMode::kUNIFORM;
  int32_t channelAxis = 0;
  Blob shift;
  Blob scale;
  Blob power;

  OpKind kind() const override { return OpKind::kScale; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ScaleOp>(*this); }
  char const* kindName() const override { return "scale"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // Number of coefficients each non-empty list must hold for this input.
  int64_t coefficients(Dims const& in) const;
};

class ActivationOp : public Op {
 public:
  Activation activation;

  OpKind kind() const override { return OpKind::kActivation; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ActivationOp>(*this); }
  char const* kindName() const override { return "activation"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

// Two inputs of one rank; an extent of 1 broadcasts.
class ElementWiseOp : public Op {
 public:
  nvinfer1::ElementWiseOperation operation = nvinfer1::ElementWiseOperation::kSUM;

  OpKind kind() const override { return OpKind::kElementWise; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ElementWiseOp>(*this); }
  char const* kindName() const override { return "element-wise"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

class ConcatenationOp : public Op {
 public:
  int32_t axis = 0;

  OpKind kind() const override { return OpKind::kConcatenation; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ConcatenationOp>(*this); }
  char const* kindName() const override { return "concatenation"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

// Every element read lies inside the input.
class SliceOp : public Op {
 public:
  Dims start{};
  Dims size{};
  Dims stride{};

  OpKind kind() const override { return OpKind::kSlice; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<SliceOp>(*this); }
  char const* kindName() const override { return "slice"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // True when the output is one contiguous run of the input, which then starts at offset.
  bool contiguousPart(Dims const& in, int64_t& offset) const;
  // True when the output is consecutive whole channels of a (C, H, W) input.
  bool isChannelRange(Dims const& in) const;
};

// First transpose, reshape to fixed dimensions, second transpose.
class ShuffleOp : public Op {
 public:
  std::vector<int32_t> first;  // one entry per input dimension
  Dims reshape{};
  std::vector<int32_t> second;  // one entry per reshaped dimension

  OpKind kind() const override { return OpKind::kShuffle; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ShuffleOp>(*this); }
  char const* kindName() const override { return "shuffle"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // The output holds the input's elements in their order.
  bool isReshapeOnly(Dims const& in) const;
};

// Nearest neighbour: output index o reads input index floor(o / scale), clamped.
class ResizeOp : public Op {
 public:
  Dims outputDims{};
  std::vector<float> scales;  // one per dimension

  OpKind kind() const override { return OpKind::kResize; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ResizeOp>(*this); }
  char const* kindName() const override { return "resize"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  LayoutUse layoutUse(Shapes const& in, Shapes const& out) const override;
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

class SoftMaxOp : public Op {
 public:
  int32_t axis = 0;

  OpKind kind() const override { return OpKind::kSoftMax; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<SoftMaxOp>(*this); }
  char const* kindName() const override { return "softmax"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

// A plugin layer: the record it is stored as and the plugin that answers shape queries. The
// execution context runs plugins itself, through their own enqueue.
// Tells a plugin the FP32 linear tensors of these shapes it will run on, through the most specific
// configure call it implements: where a plugin sees its network and may refuse it.
void configurePlugin(nvinfer1::IPluginV2& plugin, Shapes const& in, Shapes const& out, int32_t maxBatch);

class PluginOp : public Op {
 public:
  PluginRecord record;
  nvinfer1::IPluginV2* plugin = nullptr;
  bool owned = false;  // by a loaded engine, which initializes it and releases it with destroy

  ~PluginOp() override;
  OpKind kind() const override { return OpKind::kPlugin; }
  // Refers to the same plugin without owning it.
  std::unique_ptr<Op> clone() const override;
  char const* kindName() const override { return "plugin"; }
  int32_t nbOutputs() const override { return plugin->getNbOutputs(); }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  // Finds the creator in the registry and deserializes the plugin through it.
  static std::unique_ptr<Op> load(PlanReader& r);
  // Plugins have no kernel of the engine's own: the context calls their enqueue.
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // Once the engine holding an owned plugin is complete, with the shapes it was built for; empty
  // on success.
  std::string initialize(Shapes const& in, Shapes const& out, int32_t maxBatch);

 private:
  bool initialized_ = false;
};

}  // namespace nvinfer_cpu
