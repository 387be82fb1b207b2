// The layer kinds of the network definition: their settings, defaults and the ops they form.

#include <algorithm>
#include <cmath>

#include "network.h"
#include "ops/ops.h"
#include "text.h"

namespace nvinfer_cpu {
namespace {

using namespace nvinfer1;

// Network::make puts this text into the default layer name. A kind without a case here is still
// usable and is called "Layer".
char const* kindName(nvinfer1::LayerType type) {
  using nvinfer1::LayerType;
  switch (type) {
    case LayerType::kCONVOLUTION:
      return "Convolution";
    case LayerType::kFULLY_CONNECTED:
      return "Fully Connected";
    case LayerType::kACTIVATION:
      return "Activation";
    case LayerType::kPOOLING:
      return "Pooling";
    case LayerType::kSCALE:
      return "Scale";
    case LayerType::kSOFTMAX:
      return "Softmax";
    case LayerType::kDECONVOLUTION:
      return "Deconvolution";
    case LayerType::kCONCATENATION:
      return "Concatenation";
    case LayerType::kELEMENTWISE:
      return "ElementWise";
    case LayerType::kSHUFFLE:
      return "Shuffle";
    case LayerType::kSLICE:
      return "Slice";
    case LayerType::kRESIZE:
      return "Resize";
    case LayerType::kPLUGIN_V2:
      return "PluginV2";
    default:
      return "Layer";
  }
}

// Concatenation and softmax of an implicit-batch tensor act on dimension (rank - 3), or 0 below rank 3.
int32_t defaultAxis(int32_t rank) { return rank >= 3 ? rank - 3 : 0; }

// The settings every sliding-window layer has.
template <typename Interface>
class WindowLayer : public LayerOf<Interface> {
 public:
  // Only the window is set up here. The padding mode needs the input size, so it is worked out in
  // resolve, on each update.
  WindowLayer(Network& network, std::vector<Tensor*> inputs, LayerType type, std::unique_ptr<Op> op, Dims kernel)
      : LayerOf<Interface>(network, type, std::move(inputs), std::move(op)), window_(defaultWindow(kernel)) {}

  void setPrePadding(Dims padding) noexcept override { set(window_.prePadding, padding); }
  Dims getPrePadding() const noexcept override { return window_.prePadding; }
  void setPostPadding(Dims padding) noexcept override { set(window_.postPadding, padding); }
  Dims getPostPadding() const noexcept override { return window_.postPadding; }
  void setPaddingMode(PaddingMode mode) noexcept override { set(window_.mode, mode); }
  PaddingMode getPaddingMode() const noexcept override { return window_.mode; }
  void setStrideNd(Dims stride) noexcept override { set(window_.stride, stride); }
  Dims getStrideNd() const noexcept override { return window_.stride; }
  // The first field is assigned directly and the second through set, so that the network is
  // re-inferred once, with both paddings in place.
  void setPaddingNd(Dims padding) noexcept override {
    window_.prePadding = padding;
    set(window_.postPadding, padding);
  }
  Dims getPaddingNd() const noexcept override { return window_.prePadding; }

 protected:
  // Stores a setting and then re-infers this layer and the later ones. It must not be used in a
  // constructor, because the layer has no index or output tensors until Network::make has assigned
  // them.
  template <typename T>
  void set(T& field, T value) {
    field = value;
    this->changed();
  }
  // Height and width of the input; false when it has fewer than three dimensions.
  static bool spatial(Shapes const& in, int32_t hw[2]) {
    if (in.empty() || in[0].nbDims < 3) return false;
    // Counted from the end, so that leading dimensions do not matter: {3, 224, 320} gives hw =
    // {224, 320}.
    hw[0] = in[0].d[in[0].nbDims - 2];
    hw[1] = in[0].d[in[0].nbDims - 1];
    return true;
  }

  // The window as the caller set it. The subclasses resolve it into the op's own window, so a
  // later change of input size starts again from the settings and the getters return what was
  // given, not what was resolved.
  WindowSettings window_;
};

// Convolution and deconvolution: a window with output maps, groups, dilation and weights.
template <typename Interface, typename OpT, bool transposed>
class ConvolutionLikeLayer : public WindowLayer<Interface> {
 public:
  // Bad weights do not stop construction. takeWeights leaves the reason in a member, and resolve
  // returns it when the layer is first updated, so the caller still gets a layer whose weights can
  // be replaced.
  ConvolutionLikeLayer(Network& network, std::vector<Tensor*> inputs, int32_t maps, Dims kernel, Weights k, Weights b)
      : WindowLayer<Interface>(network, std::move(inputs),
                               transposed ? LayerType::kDECONVOLUTION : LayerType::kCONVOLUTION,
                               std::make_unique<OpT>(), kernel),
        kernel_(k),
        bias_(b) {
    op().outputMaps = maps;
    op().kernel = takeWeights(k, "kernel weights", kernelProblem_);
    op().bias = takeWeights(b, "bias weights", biasProblem_);
  }

  // Settings that do not depend on the input size live directly in the op, so there is no second
  // copy to keep in step.
  void setNbOutputMaps(int32_t maps) noexcept override { this->set(op().outputMaps, maps); }
  int32_t getNbOutputMaps() const noexcept override { return cop().outputMaps; }
  void setNbGroups(int32_t groups) noexcept override { this->set(op().groups, groups); }
  int32_t getNbGroups() const noexcept override { return cop().groups; }
  // The caller's Weights are kept next to the blob because the getter has to return them in their
  // original type, while the op may hold an FP32 conversion. Both must be replaced together,
  // before changed runs.
  void setKernelWeights(Weights w) noexcept override {
    kernel_ = w;
    op().kernel = takeWeights(w, "kernel weights", kernelProblem_);
    this->changed();
  }
  Weights getKernelWeights() const noexcept override { return kernel_; }
  void setBiasWeights(Weights w) noexcept override {
    bias_ = w;
    op().bias = takeWeights(w, "bias weights", biasProblem_);
    this->changed();
  }
  Weights getBiasWeights() const noexcept override { return bias_; }
  void setKernelSizeNd(Dims kernel) noexcept override { this->set(this->window_.kernel, kernel); }
  Dims getKernelSizeNd() const noexcept override { return this->window_.kernel; }
  void setDilationNd(Dims dilation) noexcept override { this->set(this->window_.dilation, dilation); }
  Dims getDilationNd() const noexcept override { return this->window_.dilation; }

 protected:
  // Weight problems come first, the kernel's before the bias's, since they hold whatever the input
  // shape is. Otherwise the window settings and the input size are resolved into the op's window.
  std::string resolve(Shapes const& in) override {
    if (!kernelProblem_.empty()) return kernelProblem_;
    if (!biasProblem_.empty()) return biasProblem_;
    int32_t hw[2];
    if (!this->spatial(in, hw)) return {};  // the op reports the rank
    return transposed ? resolveTransposed(this->window_, hw, op().window)
                      : resolveForward(this->window_, hw, op().window);
  }

 private:
  // This name hides both op members of Layer, hence the qualified call. The const getters go
  // through cop, which uses the public read-only accessor.
  OpT& op() { return Layer::op<OpT>(); }
  OpT const& cop() const { return static_cast<OpT const&>(Layer::op()); }

  // The weights as given, for the getters; the op computes from its blobs instead.
  Weights kernel_, bias_;
  std::string kernelProblem_, biasProblem_;
};

using ConvolutionLayer = ConvolutionLikeLayer<IConvolutionLayer, ConvolutionOp, false>;
using DeconvolutionLayer = ConvolutionLikeLayer<IDeconvolutionLayer, DeconvolutionOp, true>;

// The window size is the kernel field of the shared window settings, while the pooling type, blend
// factor and padding rule are stored in the op.
class PoolingLayer : public WindowLayer<IPoolingLayer> {
 public:
  PoolingLayer(Network& network, std::vector<Tensor*> inputs, PoolingType type, Dims window)
      : WindowLayer(network, std::move(inputs), LayerType::kPOOLING, std::make_unique<PoolingOp>(), window) {
    op().type = type;
  }

  void setPoolingType(PoolingType type) noexcept override { set(op().type, type); }
  PoolingType getPoolingType() const noexcept override { return cop().type; }
  void setBlendFactor(float blend) noexcept override { set(op().blendFactor, blend); }
  float getBlendFactor() const noexcept override { return cop().blendFactor; }
  void setAverageCountExcludesPadding(bool exclusive) noexcept override { set(op().excludePadding, exclusive); }
  bool getAverageCountExcludesPadding() const noexcept override { return cop().excludePadding; }
  void setWindowSizeNd(Dims window) noexcept override { set(window_.kernel, window); }
  Dims getWindowSizeNd() const noexcept override { return window_.kernel; }

 protected:
  std::string resolve(Shapes const& in) override {
    int32_t hw[2];
    // Below rank 3 the op's window is left as it was, and the decision passes to inferShapes,
    // which Layer::update calls next.
    if (!spatial(in, hw)) return {};
    return resolveForward(window_, hw, op().window);
  }

 private:
  PoolingOp& op() { return Layer::op<PoolingOp>(); }
  PoolingOp const& cop() const { return static_cast<PoolingOp const&>(Layer::op()); }
};

// There is no window to resolve, so the settings go straight into the op and resolve has only the
// weights to check.
class FullyConnectedLayer : public LayerOf<IFullyConnectedLayer> {
 public:
  FullyConnectedLayer(Network& network, std::vector<Tensor*> inputs, int32_t outputs, Weights k, Weights b)
      : LayerOf(network, LayerType::kFULLY_CONNECTED, std::move(inputs), std::make_unique<FullyConnectedOp>()),
        kernel_(k),
        bias_(b) {
    op().outputs = outputs;
    op().kernel = takeWeights(k, "kernel weights", kernelProblem_);
    op().bias = takeWeights(b, "bias weights", biasProblem_);
  }

  void setNbOutputChannels(int32_t outputs) noexcept override {
    op().outputs = outputs;
    changed();
  }
  int32_t getNbOutputChannels() const noexcept override {
    return static_cast<FullyConnectedOp const&>(Layer::op()).outputs;
  }
  void setKernelWeights(Weights w) noexcept override {
    kernel_ = w;
    op().kernel = takeWeights(w, "kernel weights", kernelProblem_);
    changed();
  }
  Weights getKernelWeights() const noexcept override { return kernel_; }
  void setBiasWeights(Weights w) noexcept override {
    bias_ = w;
    op().bias = takeWeights(w, "bias weights", biasProblem_);
    changed();
  }
  Weights getBiasWeights() const noexcept override { return bias_; }

 protected:
  // Returns the kernel's problem if there is one, otherwise the bias's, which is empty when both
  // were accepted.
  std::string resolve(Shapes const&) override { return !kernelProblem_.empty() ? kernelProblem_ : biasProblem_; }

 private:
  FullyConnectedOp& op() { return Layer::op<FullyConnectedOp>(); }
  Weights kernel_, bias_;
  std::string kernelProblem_, biasProblem_;
};

// The three weight sets share one numbering: 0 is shift, 1 is scale and 2 is power. The arrays in
// store, given_ and problems_ must all keep that order.
class ScaleLayer : public LayerOf<IScaleLayer> {
 public:
  ScaleLayer(Network& network, std::vector<Tensor*> inputs, ScaleMode mode, Weights shift, Weights scale, Weights power,
             int32_t channelAxis)
      : LayerOf(network, LayerType::kSCALE, std::move(inputs), std::make_unique<ScaleOp>()) {
    op().mode = mode;
    op().channelAxis = channelAxis;
    store(0, shift);
    store(1, scale);
    store(2, power);
  }

  void setMode(ScaleMode mode) noexcept override {
    op().mode = mode;
    changed();
  }
  ScaleMode getMode() const noexcept override { return cop().mode; }
  void setShift(Weights w) noexcept override {
    store(0, w);
    changed();
  }
  Weights getShift() const noexcept override { return given_[0]; }
  void setScale(Weights w) noexcept override {
    store(1, w);
    changed();
  }
  Weights getScale() const noexcept override { return given_[1]; }
  void setPower(Weights w) noexcept override {
    store(2, w);
    changed();
  }
  Weights getPower() const noexcept override { return given_[2]; }
  int32_t getChannelAxis() const noexcept override { return cop().channelAxis; }
  void setChannelAxis(int32_t axis) noexcept override {
    op().channelAxis = axis;
    changed();
  }

 protected:
  // With several bad weight sets the first one in the order shift, scale, power is reported, and
  // the next shows up once that one is replaced.
  std::string resolve(Shapes const&) override {
    for (std::string const& problem : problems_)
      if (!problem.empty()) return problem;
    return {};
  }

 private:
  // Does not call changed, so that the constructor can use it before the layer belongs to the
  // network. The setters call changed themselves.
  void store(int which, Weights w) {
    static char const* const names[] = {"shift weights", "scale weights", "power weights"};
    Blob* blobs[] = {&op().shift, &op().scale, &op().power};
    given_[which] = w;
    *blobs[which] = takeWeights(w, names[which], problems_[which]);
  }
  ScaleOp& op() { return Layer::op<ScaleOp>(); }
  ScaleOp const& cop() const { return static_cast<ScaleOp const&>(Layer::op()); }
  Weights given_[3] = {};
  std::string problems_[3];
};

// Type, alpha and beta are kept here and combined into the op's activation only in resolve. This
// way a change to any of the three rebuilds it from the current values of all of them.
class ActivationLayer : public LayerOf<IActivationLayer> {
 public:
  ActivationLayer(Network& network, std::vector<Tensor*> inputs, ActivationType type)
      : LayerOf(network, LayerType::kACTIVATION, std::move(inputs), std::make_unique<ActivationOp>()), type_(type) {}

  void setActivationType(ActivationType type) noexcept override {
    type_ = type;
    changed();
  }
  ActivationType getActivationType() const noexcept override { return type_; }
  void setAlpha(float alpha) noexcept override {
    alpha_ = alpha;
    changed();
  }
  void setBeta(float beta) noexcept override {
    beta_ = beta;
    changed();
  }
  float getAlpha() const noexcept override { return alpha_; }
  float getBeta() const noexcept override { return beta_; }

 protected:
  std::string resolve(Shapes const&) override {
    // The test relies on kRELU and kTHRESHOLDED_RELU being the lowest and highest enumerators. It
    // runs before fromLayer, so that an out-of-range value cast to the enum does not get there.
    if (type_ < ActivationType::kRELU || type_ > ActivationType::kTHRESHOLDED_RELU)
      return cat("the activation type ", static_cast<int32_t>(type_), " is unknown");
    op<ActivationOp>().activation = fromLayer(type_, alpha_, beta_);
    return {};
  }

 private:
  ActivationType type_;
  float alpha_ = 0.0f, beta_ = 0.0f;
};

// Uses the default resolve, because the operation does not depend on the input dimensions.
// Checking the two shapes is left to the op's inferShapes.
class ElementWiseLayer : public LayerOf<IElementWiseLayer> {
 public:
  ElementWiseLayer(Network& network, std::vector<Tensor*> inputs, ElementWiseOperation operation)
      : LayerOf(network, LayerType::kELEMENTWISE, std::move(inputs), std::make_unique<ElementWiseOp>()) {
    op<ElementWiseOp>().operation = operation;
  }

  void setOperation(ElementWiseOperation operation) noexcept override {
    op<ElementWiseOp>().operation = operation;
    changed();
  }
  ElementWiseOperation getOperation() const noexcept override {
    return static_cast<ElementWiseOp const&>(Layer::op()).operation;
  }
};

// axisSet_ tells an explicit axis 0 apart from no axis at all. Without it, setting axis 0 on a
// rank 4 input would be taken for the default, which is 1 there.
class ConcatenationLayer : public LayerOf<IConcatenationLayer> {
 public:
  ConcatenationLayer(Network& network, std::vector<Tensor*> inputs)
      : LayerOf(network, LayerType::kCONCATENATION, std::move(inputs), std::make_unique<ConcatenationOp>()) {}

  void setAxis(int32_t axis) noexcept override {
    axis_ = axis;
    axisSet_ = true;
    changed();
  }
  // Read from the op rather than from axis_, so a caller who set nothing sees the default that
  // resolve chose.
  int32_t getAxis() const noexcept override { return static_cast<ConcatenationOp const&>(Layer::op()).axis; }

 protected:
  std::string resolve(Shapes const& in) override {
    // The default is taken anew on each update and so follows the rank of the first input: rank 4
    // gives axis 1, ranks 3 and 2 give axis 0.
    op<ConcatenationOp>().axis = axisSet_ ? axis_ : defaultAxis(in.empty() ? 0 : in[0].nbDims);
    return {};
  }

 private:
  int32_t axis_ = 0;
  bool axisSet_ = false;
};

// The interface speaks of a bit mask and the op of a single axis number; resolve and getAxes
// convert between the two.
class SoftMaxLayer : public LayerOf<ISoftMaxLayer> {
 public:
  SoftMaxLayer(Network& network, std::vector<Tensor*> inputs)
      : LayerOf(network, LayerType::kSOFTMAX, std::move(inputs), std::make_unique<SoftMaxOp>()) {}

  void setAxes(uint32_t axes) noexcept override {
    axes_ = axes;
    changed();
  }
  // Reports the axis in use as a mask, defaults included: a rank 4 input with no axes set uses
  // axis 1 and returns 2.
  uint32_t getAxes() const noexcept override { return 1u << static_cast<SoftMaxOp const&>(Layer::op()).axis; }

 protected:
  std::string resolve(Shapes const& in) override {
    int32_t& axis = op<SoftMaxOp>().axis;
    if (axes_ == 0) {
      axis = defaultAxis(in[0].nbDims);
      return {};
    }
    // Clearing the lowest set bit leaves zero only for a single-bit mask: 4 & 3 is 0 and passes,
    // while 6 & 5 is 4 and is refused.
    if ((axes_ & (axes_ - 1)) != 0) return cat("the axes mask ", axes_, " has more than one bit set");
    // Counts the position of the one set bit. A mask of 4 shifts to 4, 2, 1 and stops at axis 2.
    // The loop ends only because zero and multi-bit masks have returned above.
    for (axis = 0; (axes_ >> axis) != 1; ++axis) {
    }
    return {};
  }

 private:
  uint32_t axes_ = 0;  // 0: the default axis
};

// Start, size and stride pass unchanged into the op. The mode stays in the layer, where resolve
// tests it.
class SliceLayer : public LayerOf<ISliceLayer> {
 public:
  SliceLayer(Network& network, std::vector<Tensor*> inputs, Dims start, Dims size, Dims stride)
      : LayerOf(network, LayerType::kSLICE, std::move(inputs), std::make_unique<SliceOp>()) {
    op().start = start;
    op().size = size;
    op().stride = stride;
  }

  void setStart(Dims start) noexcept override {
    op().start = start;
    changed();
  }
  Dims getStart() const noexcept override { return cop().start; }
  void setSize(Dims size) noexcept override {
    op().size = size;
    changed();
  }
  Dims getSize() const noexcept override { return cop().size; }
  void setStride(Dims stride) noexcept override {
    op().stride = stride;
    changed();
  }
  Dims getStride() const noexcept override { return cop().stride; }
  void setMode(SliceMode mode) noexcept override {
    mode_ = mode;
    changed();
  }
  SliceMode getMode() const noexcept override { return mode_; }

 protected:
  std::string resolve(Shapes const&) override {
    // setMode accepts any mode and the refusal comes here, so the layer turns invalid but recovers
    // as soon as strict bounds are set again.
    if (mode_ != SliceMode::kSTRICT_BOUNDS) return "only strict-bounds slicing is supported by the CPU engine";
    return {};
  }

 private:
  SliceOp& op() { return Layer::op<SliceOp>(); }
  SliceOp const& cop() const { return static_cast<SliceOp const&>(Layer::op()); }
  SliceMode mode_ = SliceMode::kSTRICT_BOUNDS;
};

// Fills all MAX_DIMS entries because the rank is not known when a layer is created.
// ShuffleLayer::resolve later takes only as many leading entries as the rank calls for.
Permutation identity() {
  Permutation p{};
  for (int32_t i = 0; i < Dims::MAX_DIMS; ++i) p.order[i] = i;
  return p;
}

// Applies a transpose, a reshape and a second transpose, in that order. The settings are stored as
// given, with their 0 and -1 entries, and resolve turns them into concrete dimensions for the op
// each time the input changes.
class ShuffleLayer : public LayerOf<IShuffleLayer> {
 public:
  ShuffleLayer(Network& network, std::vector<Tensor*> inputs)
      : LayerOf(network, LayerType::kSHUFFLE, std::move(inputs), std::make_unique<ShuffleOp>()) {}

  void setFirstTranspose(Permutation p) noexcept override {
    first_ = p;
    changed();
  }
  Permutation getFirstTranspose() const noexcept override { return first_; }
  void setReshapeDimensions(Dims d) noexcept override {
    reshape_ = d;
    reshapeSet_ = true;
    changed();
  }
  // Before any reshape is set the result has nbDims -1, which keeps it distinct from a given
  // shape.
  Dims getReshapeDimensions() const noexcept override { return reshapeSet_ ? reshape_ : Dims{-1, {}}; }
  void setSecondTranspose(Permutation p) noexcept override {
    second_ = p;
    changed();
  }
  Permutation getSecondTranspose() const noexcept override { return second_; }
  void setZeroIsPlaceholder(bool on) noexcept override {
    zeroIsPlaceholder_ = on;
    changed();
  }
  bool getZeroIsPlaceholder() const noexcept override { return zeroIsPlaceholder_; }

 protected:
  std::string resolve(Shapes const& in) override {
    ShuffleOp& op = Layer::op<ShuffleOp>();
    int32_t const rank = in[0].nbDims;
    // The range check must come before the loop below, which uses these entries as indices into
    // the input dimensions.
    op.first.assign(first_.order, first_.order + rank);
    for (int32_t p : op.first)
      if (p < 0 || p >= rank) return cat("the first transpose refers to dimension ", p, " of an input of rank ", rank);
    Dims transposed = in[0];
    // Output dimension i takes its extent from input dimension first[i]: {2, 3, 4} with the order
    // {2, 0, 1} becomes {4, 2, 3}.
    for (int32_t i = 0; i < rank; ++i) transposed.d[i] = in[0].d[op.first[i]];
    // Without a reshape this is already the answer. With one it is overwritten below.
    op.reshape = transposed;
    if (reshapeSet_) {
      if (reshape_.nbDims < 1 || reshape_.nbDims > Dims::MAX_DIMS)
        return cat("the reshape rank ", reshape_.nbDims, " is invalid");
      // Works on a copy, so that reshape_ keeps its 0 and -1 entries for the next update and for
      // the error texts.
      op.reshape = reshape_;
      int32_t inferred = -1;
      int64_t known = 1;
      for (int32_t i = 0; i < reshape_.nbDims; ++i) {
        int32_t& d = op.reshape.d[i];
        // A 0 copies the extent at the same position after the first transpose, not from the
        // original input. With placeholders off, a 0 falls through to the error for dimensions
        // below 1.
        if (d == 0 && zeroIsPlaceholder_) {
          if (i >= rank) return cat("reshape dimension ", i, " copies an input dimension the input does not have");
          d = transposed.d[i];
        }
        // Remembers where the -1 stands and leaves it out of the product, since its value follows
        // from the other dimensions.
        if (d == -1) {
          if (inferred >= 0) return cat("the reshape dimensions ", str(reshape_), " hold more than one -1");
          inferred = i;
        } else if (d < 1) {
          return cat("the reshape dimensions ", str(reshape_), " hold ", d);
        } else {
          known *= d;
          // Tested after each factor, so the product stops growing as soon as it passes the limit.
          if (known > kMaxVolume) return cat("the reshape dimensions ", str(reshape_), " are too large");
        }
      }
      int64_t const total = volume(in[0]);
      if (inferred >= 0) {
        // For 24 elements, {4, -1} has known = 4 and gives {4, 6}, while {5, -1} leaves a
        // remainder of 4 and is refused. known is at least 1, so the division is defined.
        if (total % known != 0)
          return cat("cannot reshape ", str(transposed), " to ", str(reshape_), ": ", total,
                     " elements do not divide by ", known);
        op.reshape.d[inferred] = static_cast<int32_t>(total / known);
      }
    }
    // The second transpose acts on the reshaped tensor, so its length is the rank after the
    // reshape and may differ from the input's.
    op.second.assign(second_.order, second_.order + op.reshape.nbDims);
    return {};
  }

 private:
  Permutation first_ = identity();
  Permutation second_ = identity();
  Dims reshape_{};
  bool reshapeSet_ = false;
  bool zeroIsPlaceholder_ = true;
};

// The size comes either from output dimensions or from scales, and the setter called last wins.
// Whichever was given, resolve fills in both the op's output dimensions and its scales.
class ResizeLayer : public LayerOf<IResizeLayer> {
 public:
  ResizeLayer(Network& network, std::vector<Tensor*> inputs)
      : LayerOf(network, LayerType::kRESIZE, std::move(inputs), std::make_unique<ResizeOp>()) {}

  void setOutputDimensions(Dims d) noexcept override {
    dims_ = d;
    // Dropping the scales is what lets the new dimensions take effect, because resolve looks at
    // scalesSet_ first. setScales need not clear dims_ for the same reason.
    scales_.clear();
    scalesSet_ = false;
    changed();
  }
  Dims getOutputDimensions() const noexcept override { return static_cast<ResizeOp const&>(Layer::op()).outputDims; }
  void setScales(float const* scales, int32_t n) noexcept override {
    // A negative count is treated as zero, which keeps the end pointer from falling before the
    // start.
    scales_.assign(scales, scales + std::max(n, 0));
    scalesSet_ = true;
    changed();
  }
  // Returns the full number of scales even when fewer are copied, so a null pointer can be used to
  // ask for the count. With three scales and size 2 it copies two and returns 3; -1 means that no
  // scales are in force.
  int32_t getScales(int32_t size, float* scales) const noexcept override {
    if (!scalesSet_) return -1;
    int32_t n = static_cast<int32_t>(scales_.size());
    if (scales != nullptr) std::copy(scales_.begin(), scales_.begin() + std::min(std::max(size, 0), n), scales);
    return n;
  }
  void setResizeMode(ResizeMode mode) noexcept override {
    mode_ = mode;
    changed();
  }
  ResizeMode getResizeMode() const noexcept override { return mode_; }

 protected:
  std::string resolve(Shapes const& in) override {
    if (mode_ != ResizeMode::kNEAREST) return "only nearest-neighbour resizing is supported by the CPU engine";
    ResizeOp& op = Layer::op<ResizeOp>();
    Dims const& d = in[0];
    // resolve runs again on every update, and the dimensions branch appends, so old entries have
    // to go first.
    op.scales.clear();
    if (scalesSet_) {
      if (static_cast<int32_t>(scales_.size()) != d.nbDims)
        return cat(scales_.size(), " scales given for an input of rank ", d.nbDims, " ", str(d));
      op.outputDims = d;
      for (int32_t i = 0; i < d.nbDims; ++i) {
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // refused as well.
        if (!(scales_[i] > 0.0f) || !std::isfinite(scales_[i]))
          return cat("the scale ", scales_[i], " is not positive");
        // Rounded down: an extent of 5 with scale 1.5 gives 7.5 and so 7, while 3 with scale 0.25
        // gives 0 and is refused below. The limits are tested on the double, before the narrowing
        // cast.
        double extent = std::floor(static_cast<double>(d.d[i]) * scales_[i]);
        if (extent < 1 || extent > kMaxVolume)
          return cat("the scale ", scales_[i], " leaves no output along dimension ", i);
        op.outputDims.d[i] = static_cast<int32_t>(extent);
      }
      op.scales = scales_;
      return {};
    }
    // dims_ starts with nbDims -1, so a negative rank here means that nothing was set, and the
    // message says so.
    if (dims_.nbDims != d.nbDims)
      return dims_.nbDims < 0
                 ? std::string("neither output dimensions nor scales are set")
                 : cat("the output dimensions ", str(dims_), " do not have the rank of the input ", str(d));
    op.outputDims = dims_;
    // Each scale is output over input, so going from 224 to 448 gives 2.
    for (int32_t i = 0; i < d.nbDims; ++i)
      op.scales.push_back(static_cast<float>(dims_.d[i]) / static_cast<float>(d.d[i]));
    return {};
  }

 private:
  Dims dims_{-1, {}};
  std::vector<float> scales_;
  bool scalesSet_ = false;
  ResizeMode mode_ = ResizeMode::kNEAREST;
};

// Holds the plugin by reference and does not own it, so the plugin has to outlive the layer and
// its op.
class PluginLayer : public LayerOf<IPluginV2Layer> {
 public:
  PluginLayer(Network& network, std::vector<Tensor*> inputs, IPluginV2& plugin)
      : LayerOf(network, LayerType::kPLUGIN_V2, std::move(inputs), makeOp(plugin)), plugin_(plugin) {}

  IPluginV2& getPlugin() noexcept override { return plugin_; }

 private:
  // Static because it runs while the base class is being initialised, before plugin_ is bound.
  static std::unique_ptr<Op> makeOp(IPluginV2& plugin) {
    auto op = std::make_unique<PluginOp>();
    op->plugin = &plugin;
    return op;
  }
  IPluginV2& plugin_;
};

}  // namespace

// The public add methods are noexcept, so an exception leaving them would end the program. The
// work therefore goes through guarded, which is given the logger and a null result.
template <typename L, typename... Args>
L* Network::add(std::vector<Tensor*> inputs, Args&&... args) {
  return guarded(logger_, "adding a layer", static_cast<L*>(nullptr),
                 [&] { return make<L>(std::move(inputs), args...); });
}

// Creates the layer, its default name and its output tensors, then registers it and infers the
// shapes. A layer that cannot be formed is still returned, with its reason in problem_, so that
// later setters can repair it.
template <typename L, typename... Args>
L* Network::make(std::vector<Tensor*> inputs, Args&... args) {
  auto layer = std::make_unique<L>(*this, std::move(inputs), args...);
  L* raw = layer.get();
  // Must equal the position the layer gets in layers_ below, since changed starts updateFrom at
  // this index.
  raw->index_ = static_cast<int32_t>(layers_.size());
  raw->name_ = cat("(Unnamed Layer* ", raw->index_, ") [", kindName(raw->type()), "]");
  int32_t outputs = std::clamp(raw->op_->nbOutputs(), 0, 64);
  // The output tensors have to exist before update, which compares their number with what the op
  // infers. Their names are fixed here: "(Unnamed Layer* 0) [Pooling]_output" for a single output,
  // "_output_0" and so on for several. Renaming the layer later leaves them as they are.
  for (int32_t k = 0; k < outputs; ++k) {
    std::string name = raw->name_ + (outputs == 1 ? "_output" : cat("_output_", k));
    // Held through unique_ptr, so the raw pointers kept by layers stay valid when tensors_ grows.
    tensors_.push_back(std::make_unique<Tensor>(*this, std::move(name), raw));
    raw->outputs_.push_back(tensors_.back().get());
  }
  layers_.push_back(std::move(layer));
  raw->update();
  return raw;
}

// A macro because it has to return from the calling function. It also declares t there, so it fits
// once per function, as a statement of its own.
#define KORVANE_OWN(tensor, call)   \
  Tensor* t = own(&(tensor), call); \
  if (t == nullptr) return nullptr

IConvolutionLayer* Network::addConvolutionNd(ITensor& input, int32_t maps, Dims kernel, Weights k, Weights b) noexcept {
  KORVANE_OWN(input, "addConvolutionNd");
  return add<ConvolutionLayer>({t}, maps, kernel, k, b);
}

IDeconvolutionLayer* Network::addDeconvolutionNd(ITensor& input, int32_t maps, Dims kernel, Weights k,
                                                 Weights b) noexcept {
  KORVANE_OWN(input, "addDeconvolutionNd");
  return add<DeconvolutionLayer>({t}, maps, kernel, k, b);
}

IFullyConnectedLayer* Network::addFullyConnected(ITensor& input, int32_t outputs, Weights k, Weights b) noexcept {
  KORVANE_OWN(input, "addFullyConnected");
  return add<FullyConnectedLayer>({t}, outputs, k, b);
}

IPoolingLayer* Network::addPoolingNd(ITensor& input, PoolingType type, Dims window) noexcept {
  KORVANE_OWN(input, "addPoolingNd");
  return add<PoolingLayer>({t}, type, window);
}

IScaleLayer* Network::addScale(ITensor& input, ScaleMode mode, Weights shift, Weights scale, Weights power) noexcept {
  KORVANE_OWN(input, "addScale");
  // This call has no axis argument and uses dimension 0, the first one after the implicit batch.
  return add<ScaleLayer>({t}, mode, shift, scale, power, 0);
}

IScaleLayer* Network::addScaleNd(ITensor& input, ScaleMode mode, Weights shift, Weights scale, Weights power,
                                 int32_t channelAxis) noexcept {
  KORVANE_OWN(input, "addScaleNd");
  return add<ScaleLayer>({t}, mode, shift, scale, power, channelAxis);
}

IActivationLayer* Network::addActivation(ITensor& input, ActivationType type) noexcept {
  KORVANE_OWN(input, "addActivation");
  // An unknown type is not refused here; the layer is added and carries the reason from its first
  // update.
  return add<ActivationLayer>({t}, type);
}

IElementWiseLayer* Network::addElementWise(ITensor& input1, ITensor& input2, ElementWiseOperation op) noexcept {
  // Both inputs are looked up before either is tested, so that two wrong tensors are both logged.
  Tensor* a = own(&input1, "addElementWise");
  Tensor* b = own(&input2, "addElementWise");
  if (a == nullptr || b == nullptr) return nullptr;
  return add<ElementWiseLayer>({a, b}, op);
}

// Inputs as this network's tensors; empty, with the reason logged, if any is not.
std::vector<Tensor*> Network::ownAll(ITensor* const* inputs, int32_t nbInputs, char const* call) {
  if (inputs == nullptr || nbInputs < 1) {
    report(logger_, Severity::kERROR, cat(call, ": needs at least one input, got ", nbInputs));
    return {};
  }
  std::vector<Tensor*> owned;
  for (int32_t i = 0; i < nbInputs; ++i) {
    Tensor* t = own(inputs[i], call);
    // One wrong tensor discards the whole list. Since at least one input is required, an empty
    // result can only mean failure, which the callers rely on.
    if (t == nullptr) return {};
    owned.push_back(t);
  }
  return owned;
}

IConcatenationLayer* Network::addConcatenation(ITensor* const* inputs, int32_t nbInputs) noexcept {
  std::vector<Tensor*> owned = ownAll(inputs, nbInputs, "addConcatenation");
  return owned.empty() ? nullptr : add<ConcatenationLayer>(std::move(owned));
}

ISliceLayer* Network::addSlice(ITensor& input, Dims start, Dims size, Dims stride) noexcept {
  KORVANE_OWN(input, "addSlice");
  return add<SliceLayer>({t}, start, size, stride);
}

IShuffleLayer* Network::addShuffle(ITensor& input) noexcept {
  KORVANE_OWN(input, "addShuffle");
  // Starts with identity transposes and no reshape, so the output has the input's dimensions until
  // a setter is called.
  return add<ShuffleLayer>({t});
}

IResizeLayer* Network::addResize(ITensor& input) noexcept {
  KORVANE_OWN(input, "addResize");
  // A new resize layer has neither dimensions nor scales, so its first update records a problem
  // and its output has nbDims -1. Layers added after it stay invalid until one of the two is set,
  // which re-infers them as well.
  return add<ResizeLayer>({t});
}

ISoftMaxLayer* Network::addSoftMax(ITensor& input) noexcept {
  KORVANE_OWN(input, "addSoftMax");
  return add<SoftMaxLayer>({t});
}

IPluginV2Layer* Network::addPluginV2(ITensor* const* inputs, int32_t nbInputs, IPluginV2& plugin) noexcept {
  std::vector<Tensor*> owned = ownAll(inputs, nbInputs, "addPluginV2");
  // The plugin travels by reference through add and make, so the layer refers to the caller's
  // object and not to a copy.
  return owned.empty() ? nullptr : add<PluginLayer>(std::move(owned), plugin);
}

#undef KORVANE_OWN

}  // namespace nvinfer_cpu
