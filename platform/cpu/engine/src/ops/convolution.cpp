#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../text.h"
#include "avx512_convolution.h"
#include "direct.h"
#include "ops.h"
#include "plane_sums.h"
#include "pointwise.h"
#include "strided_product.h"
#include "winograd.h"

namespace nvinfer_cpu {
namespace {

// Output pixels from which the Winograd kernel and the strided product take a convolution.
constexpr int64_t kWinogradPixels = 7 * 7;
constexpr int64_t kStridedProductPixels = 16 * 16;

using dnnl::memory;

class ReferenceConvolution : public Kernel {
 public:
  ReferenceConvolution(ConvolutionOp const& op, Dims in, Dims out) : op_(op), in_(in), out_(out) {}

  void run(RunArgs const& args) override {
    int32_t const C = in_.d[0], H = in_.d[1], W = in_.d[2];
    int32_t const K = out_.d[0], OH = out_.d[1], OW = out_.d[2];
    int32_t const Cg = C / op_.groups, Kg = K / op_.groups;
    Window const& w = op_.window;
    for (int32_t n = 0; n < args.batch; ++n) {
      float const* src = args.in[0].sample(n);
      float* dst = args.out[0].sample(n);
      for (int32_t k = 0; k < K; ++k) {
        int32_t const c0 = (k / Kg) * Cg;
        for (int32_t oy = 0; oy < OH; ++oy)
          for (int32_t ox = 0; ox < OW; ++ox) {
            float const acc = windowSum(w, op_.kernel.data() + int64_t{k} * Cg * w.kernel[0] * w.kernel[1],
                                        src + int64_t{c0} * H * W, Cg, H, W, oy, ox,
                                        op_.bias.empty() ? 0.0f : op_.bias[k]);
            int64_t at = (int64_t{k} * OH + oy) * OW + ox;
            dst[at] = activate(op_.activation, acc) + (op_.residual ? args.in[1].sample(n)[at] : 0.0f);
          }
      }
    }
  }

 private:
  ConvolutionOp const& op_;
  Dims in_, out_;
};

// On small maps the weights outweigh the pixels: the strided product's passes over them cost more
// than oneDNN's whole layer (yolov8n-cls at one thread on Zen 5: 1.1 times at 14 x 14). The
// Winograd kernel, its weights transformed at load, takes yolov8n-cls's 7 x 7 layers in 0.76 times
// oneDNN's time (transformed on every run: 1.45 times); smaller maps are untried. Our other
// kernels beat oneDNN there too.
bool tooSmallForOwnKernel(ConvolutionOp const& op, Dims in, Dims out, bool plainInput) {
  int64_t const pixels = int64_t{out.d[1]} * out.d[2];
  if (winogradApplies(op, in)) return pixels < kWinogradPixels;
  if (stridedProductApplies(op, in) && !directApplies(op, in, plainInput)) return pixels < kStridedProductPixels;
  return false;
}

// The strided product reads a tap's weights for all input channels as one run.
RowOrder rowOrder(ConvolutionOp::OwnKernel own) {
  return own == ConvolutionOp::OwnKernel::kStridedProduct ? RowOrder::kTapChannel : RowOrder::kChannelTap;
}

}  // namespace

ConvolutionOp::ConvolutionOp() = default;
ConvolutionOp::~ConvolutionOp() = default;

std::string ConvolutionOp::inferShapes(Shapes const& in, Shapes& out) const {
  size_t const inputs = residual ? 2 : 1;
  if (in.size() != inputs) return cat("takes ", inputs, " input(s), not ", in.size());
  if (in[0].nbDims != 3) return cat("needs a (C, H, W) input, not ", str(in[0]));
  if (std::string problem = windowProblem(window); !problem.empty()) return problem;
  int32_t const C = in[0].d[0];
  if (outputMaps < 1) return cat("has ", outputMaps, " output maps");
  if (groups < 1 || C % groups != 0 || outputMaps % groups != 0)
    return cat(groups, " groups do not divide the ", C, " input channels and ", outputMaps, " output maps");
  int64_t const expected = int64_t{outputMaps} * (C / groups) * window.kernel[0] * window.kernel[1];
  if (static_cast<int64_t>(kernel.size()) != expected)
    return cat("kernel weights hold ", kernel.size(), " values; expected ", outputMaps, " output maps x ", C / groups,
               " input channels x ", window.kernel[0], " x ", window.kernel[1], " kernel = ", expected);
  if (!bias.empty() && static_cast<int64_t>(bias.size()) != outputMaps)
    return cat("bias weights hold ", bias.size(), " values; expected none or one per output map (", outputMaps, ")");
  Dims result = makeDims({outputMaps, 0, 0});
  for (int a = 0; a < 2; ++a) {
    int64_t extent = window.forwardExtent(a, in[0].d[1 + a]);
    if (extent < 1) return cat("the ", window.span(a), "-wide window does not fit the input ", str(in[0]));
    result.d[1 + a] = static_cast<int32_t>(extent);
  }
  if (std::string problem = shapeProblem(result); !problem.empty()) return cat("output ", problem);
  if (residual && !sameDims(in[1], result))
    return cat("the residual input ", str(in[1]), " differs from the output ", str(result));
  out = {result};
  return {};
}

void ConvolutionOp::save(PlanWriter& w) const {
  w.i32(outputMaps);
  w.i32(groups);
  saveWindow(w, window);
  // A prepared fast kernel holds the only copy of the weights, packed.
  if (arranged_)
    w.weights(Blob(plainFromProduct(*arranged_, outputMaps, in_[0].d[0], int64_t{window.kernel[0]} * window.kernel[1],
                                    rowOrder(own_))));
  else
    w.weights(fast_ && kernel.data() == nullptr ? Blob(unpackWeights(fast_->weights, fast_->plainWeights)) : kernel);
  w.weights(bias);
  saveActivation(w, activation);
  w.u8(residual);
}

std::unique_ptr<Op> ConvolutionOp::load(PlanReader& r) {
  auto op = std::make_unique<ConvolutionOp>();
  op->loadFields(r);
  return op;
}

void ConvolutionOp::loadFields(PlanReader& r) {
  outputMaps = r.i32("output maps");
  groups = r.i32("groups");
  window = loadWindow(r);
  kernel = r.weights("kernel weights");
  bias = r.weights("bias weights");
  activation = loadActivation(r);
  residual = r.flag("residual flag");
}

bool ConvolutionOp::ownKernelFits() const {
  // The direct kernel also reads plain maps: the network's first layer, on the image.
  bool const input = inPixels_[0] > 0 || directApplies(*this, in_[0], true);
  bool const inputs = input && (!residual || inPixels_.at(1) > 0);
  // The 1 x 1 kernel also writes plain maps: the head's last layers, which the output layer reads
  // map by map, and the segmentation prototypes.
  bool const output = outPixels_[0] > 0 || (pointwiseApplies(*this) && !residual);
  bool const activated = activation.fn == Fn::kNONE || activation.fn == Fn::kSILU;
  bool const large = !tooSmallForOwnKernel(*this, in_[0], out_[0], inPixels_[0] == 0);
  return groups == 1 && inputs && output && activated && large && __builtin_cpu_supports("avx512f");
}

bool ConvolutionOp::hasFastKernel() const {
  return activation.fn == Fn::kNONE || fusableIntoConvolution(activation.fn);
}

LayoutUse ConvolutionOp::layoutUse(Shapes const&, Shapes const&) const {
  return hasFastKernel() ? LayoutUse::kEach : LayoutUse::kPlainOnly;
}

void ConvolutionOp::prepare(Shapes const& in, Shapes const& out, bool reference) {
  Op::prepare(in, out, reference);
  if (reference || !hasFastKernel()) return;
  if (planeSumsApply(*this, inPixels_[0], outPixels_[0])) {
    own_ = OwnKernel::kPlaneSums;
    return;
  }
  int32_t const C = in[0].d[0], K = outputMaps, G = groups;
  Window const& w = window;
  if (ownKernelFits()) {
    bool const plainInput = inPixels_[0] == 0, plainOutput = outPixels_[0] == 0;
    bool const channelsLastBoth = !plainInput && !plainOutput;
    own_ = channelsLastBoth && winogradApplies(*this, in[0])         ? OwnKernel::kWinograd
           : !plainOutput && directApplies(*this, in[0], plainInput) ? OwnKernel::kDirect
           : channelsLastBoth && stridedProductApplies(*this, in[0]) ? OwnKernel::kStridedProduct
           : !plainInput && pointwiseApplies(*this)                  ? OwnKernel::kPointwise
                                                                     : OwnKernel::kNone;
    if (own_ != OwnKernel::kNone) {
      arranged_ = std::make_shared<PanelWeights const>(
          arrangeForProduct(kernel.data(), K, C, int64_t{w.kernel[0]} * w.kernel[1], rowOrder(own_)));
      kernel.release();
      if (own_ == OwnKernel::kWinograd) transformed_ = winogradWeights(*this, in[0], *arranged_);
      return;
    }
  }
  memory::dims weights =
      G == 1 ? memory::dims{K, C, w.kernel[0], w.kernel[1]} : memory::dims{G, K / G, C / G, w.kernel[0], w.kernel[1]};
  auto plain =
      memory::desc(weights, memory::data_type::f32, G == 1 ? memory::format_tag::oihw : memory::format_tag::goihw);
  auto biasMd = memory::desc({K}, memory::data_type::f32, memory::format_tag::a);
  dnnl::post_ops ops;
  appendActivation(activation, ops);
  if (residual) ops.append_sum(1.0f);
  // The convolution of ih input rows, padded by top and bottom, into oh output rows.
  auto describe = [&](memory::format_tag layout, memory::desc const& weightsMd, int64_t ih, int64_t oh, int64_t top,
                      int64_t bottom) {
    memory::dims src{1, C, ih, in[0].d[2]}, dst{1, K, oh, out[0].d[2]};
    auto srcMd = memory::desc(src, memory::data_type::f32, layout);
    auto dstMd = memory::desc(dst, memory::data_type::f32, layout);
    memory::dims strides{w.stride[0], w.stride[1]}, dilates{w.dilation[0] - 1, w.dilation[1] - 1};
    memory::dims padL{top, w.pre[1]}, padR{bottom, w.post[1]};
    auto desc =
        bias.empty()
            ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              srcMd, weightsMd, dstMd, strides, dilates, padL, padR)
            : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              srcMd, weightsMd, biasMd, dstMd, strides, dilates, padL, padR);
    return dnnl::convolution_forward::primitive_desc(desc, kernelAttributes(ops), cpuEngine());
  };
  fast_ = requirePrimitive(*this, tryDnnl(channelsLast(), [&](memory::format_tag layout) {
    auto any = memory::desc(weights, memory::data_type::f32, memory::format_tag::any);
    dnnl::convolution_forward::primitive_desc pd = describe(layout, any, in[0].d[1], out[0].d[1], w.pre[0], w.post[0]);
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd = pd;
    shared->plainSrc = memory::desc({1, C, in[0].d[1], in[0].d[2]}, memory::data_type::f32, memory::format_tag::nchw);
    shared->plainDst = memory::desc({1, K, out[0].d[1], out[0].d[2]}, memory::data_type::f32, memory::format_tag::nchw);
    shared->weights = packWeights(kernel.data(), plain, pd.weights_desc());
    shared->plainWeights = plain;
    if (!bias.empty()) shared->bias = dnnl::memory(biasMd, cpuEngine(), const_cast<float*>(bias.data()));
    shared->residual = residual;
    return shared;
  }));
  if (!fast_) return;
  kernel.release();
  if (denseChannelsLast(fast_->pd.src_desc()) && denseChannelsLast(fast_->pd.dst_desc())) {
    int64_t const inShape[3] = {C, in[0].d[1], in[0].d[2]}, outShape[3] = {K, out[0].d[1], out[0].d[2]};
    int64_t const work = 2 * int64_t{C / G} * K * w.kernel[0] * w.kernel[1] * out[0].d[1] * out[0].d[2];
    splitIntoBands(*fast_, inShape, outShape, w.stride[0], w.span(0), w.pre[0], work,
                   [&](memory::desc const& weightsMd, int64_t ih, int64_t oh, int64_t top, int64_t bottom) {
                     return dnnl::primitive_desc(describe(memory::format_tag::nhwc, weightsMd, ih, oh, top, bottom));
                   });
  }
}

std::unique_ptr<Kernel> ConvolutionOp::createKernel(KernelSetup const& setup) const {
  if (own_ == OwnKernel::kWinograd) return winogradKernel(*this, in_[0], transformed_, setup, inPixels_, outPixels_[0]);
  if (own_ == OwnKernel::kDirect) return directKernel(*this, in_[0], out_[0], arranged_, inPixels_, outPixels_[0]);
  if (own_ == OwnKernel::kStridedProduct)
    return stridedProductKernel(*this, in_[0], out_[0], arranged_, inPixels_, outPixels_[0]);
  if (own_ == OwnKernel::kPlaneSums) return planeSumsKernel(*this, in_[0]);
  if (own_ == OwnKernel::kPointwise) return pointwiseKernel(*this, in_[0], arranged_, setup, inPixels_, outPixels_[0]);
  if (fast_) return dnnlKernel(fast_, setup, inPixels_, outPixels_[0]);
  return std::make_unique<ReferenceConvolution>(*this, in_[0], out_[0]);
}

}  // namespace nvinfer_cpu
