/*
 * Keeps the graph a caller describes up to date as its settings change. A change to an input's
 * dimensions or to a layer setting ends in Network::updateFrom, which runs Layer::update on the
 * layers in the order they were added. Each update reads its input tensors, lets the op infer the
 * output shapes and writes them into the output tensors, where later layers pick them up. A layer
 * that fails stores a reason and gives its outputs nbDims -1, which makes the layers that read
 * them fail too. Tensors coming from the caller go through own before they are used.
 */
#include "network.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace nvinfer_cpu {
namespace {

// IEEE half to float, subnormals and infinities included.
float halfToFloat(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ffu, bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference of the exponent biases, 127 - 15, so 0x3c00 with exponent 15 becomes
    // 127, which is 1.0f.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // A subnormal is shifted until its leading bit reaches 0x400, and each shift costs one
    // exponent. 0x0001 takes ten shifts, 113 - 10 = 103, which is 2^-24.
    exponent = 113;
    for (; (mantissa & 0x400u) == 0; --exponent) mantissa <<= 1;
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

Blob takeWeights(nvinfer1::Weights const& w, char const* what, std::string& problem) {
  // Cleared first so that a setter given good weights removes the reason left by bad ones.
  problem.clear();
  if (w.count < 0) {
    problem = cat(what, " have a negative count (", w.count, ")");
    return {};
  }
  // No weights is a valid state, for example a layer without bias, so it yields an empty blob and
  // no problem.
  if (w.count == 0) return {};
  if (w.values == nullptr) {
    problem = cat(what, " have no values for a count of ", w.count);
    return {};
  }
  if (w.type == nvinfer1::DataType::kFLOAT) return Blob::borrow(static_cast<float const*>(w.values), w.count);
  if (w.type == nvinfer1::DataType::kHALF) {
    auto const* half = static_cast<uint16_t const*>(w.values);
    std::vector<float> values(w.count);
    for (int64_t i = 0; i < w.count; ++i) values[i] = halfToFloat(half[i]);
    return Blob(std::move(values));
  }
  problem = cat(what, " are of type ", static_cast<int32_t>(w.type), "; the CPU engine takes FP32 or FP16 weights");
  return {};
}

void Tensor::setName(char const* name) noexcept { name_ = name == nullptr ? "" : name; }

void Tensor::setDimensions(nvinfer1::Dims dimensions) noexcept {
  if (producer_ != nullptr) {
    report(network_.logger(), Severity::kERROR,
           cat("ITensor::setDimensions: '", name_, "' is not a network input; its dimensions follow its layer"));
    return;
  }
  dims_ = dimensions;
  network_.updateFrom(0);
}

bool Tensor::isNetworkOutput() const noexcept {
  auto const& outputs = network_.outputs();
  return std::find(outputs.begin(), outputs.end(), this) != outputs.end();
}

Layer::Layer(Network& network, nvinfer1::LayerType type, std::vector<Tensor*> inputs, std::unique_ptr<Op> op)
    : network_(network), type_(type), inputs_(std::move(inputs)), op_(std::move(op)) {}

void Layer::update() {
  Shapes in, out;
  problem_.clear();
  for (size_t i = 0; i < inputs_.size() && problem_.empty(); ++i) {
    in.push_back(inputs_[i]->getDimensions());
    if (in.back().nbDims < 0)
      problem_ =
          cat("input ", i, " '", inputs_[i]->name(), "' has no dimensions, because the layer that makes it is invalid");
    else if (std::string shape = shapeProblem(in.back()); !shape.empty())
      problem_ = cat("input ", i, " '", inputs_[i]->name(), "': ", shape);
  }
  if (problem_.empty()) problem_ = resolve(in);
  if (problem_.empty()) problem_ = op_->inferShapes(in, out);
  // The check also protects the loop below, which reads out[k] for every existing output.
  if (problem_.empty() && out.size() != outputs_.size())
    problem_ = cat("has ", out.size(), " outputs now and had ", outputs_.size(), " when it was added");
  for (size_t k = 0; k < outputs_.size(); ++k) outputs_[k]->setInferred(problem_.empty() ? out[k] : Dims{-1, {}});
}

void Layer::changed() { network_.updateFrom(index_); }

Network::~Network() = default;

void Network::updateFrom(int32_t layer) {
  // Adding order is a valid evaluation order, because a layer can only take tensors that already
  // exist.
  for (size_t i = static_cast<size_t>(layer); i < layers_.size(); ++i) layers_[i]->update();
}

Tensor* Network::own(nvinfer1::ITensor* tensor, char const* call) {
  // The cast gives null both for a null pointer and for an ITensor of another implementation.
  auto* t = dynamic_cast<Tensor*>(tensor);
  if (t == nullptr || &t->network() != this) {
    report(logger_, Severity::kERROR, cat(call, ": the tensor is null or does not belong to this network"));
    return nullptr;
  }
  return t;
}

nvinfer1::ITensor* Network::addInput(char const* name, nvinfer1::DataType type, nvinfer1::Dims dimensions) noexcept {
  if (name == nullptr) {
    report(logger_, Severity::kERROR, "addInput: the name is null");
    return nullptr;
  }
  tensors_.push_back(std::make_unique<Tensor>(*this, name, nullptr));
  Tensor* t = tensors_.back().get();
  t->setType(type);
  t->setInferred(dimensions);
  inputs_.push_back(t);
  return t;
}

void Network::markOutput(nvinfer1::ITensor& tensor) noexcept {
  Tensor* t = own(&tensor, "markOutput");
  if (t != nullptr && !t->isNetworkOutput()) outputs_.push_back(t);
}

void Network::unmarkOutput(nvinfer1::ITensor& tensor) noexcept {
  Tensor* t = own(&tensor, "unmarkOutput");
  // When own returns null nothing is erased, since outputs_ never holds null.
  outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), t), outputs_.end());
}

nvinfer1::ILayer* Network::getLayer(int32_t index) const noexcept {
  return index >= 0 && index < getNbLayers() ? &layers_[index]->api() : nullptr;
}

nvinfer1::ITensor* Network::getInput(int32_t index) const noexcept {
  return index >= 0 && index < getNbInputs() ? inputs_[index] : nullptr;
}

nvinfer1::ITensor* Network::getOutput(int32_t index) const noexcept {
  return index >= 0 && index < getNbOutputs() ? outputs_[index] : nullptr;
}

}  // namespace nvinfer_cpu
