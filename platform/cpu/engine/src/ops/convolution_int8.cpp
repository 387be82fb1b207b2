/*
 * Runs a convolution on 8-bit integers, with floats going in and out. Building the layer from a
 * floating-point convolution picks a clip per output map; prepare turns the clips and the real
 * weights into 8-bit weights for the processor at hand, then chooses our VNNI kernel, oneDNN or
 * the reference loops. The plan stores the real weights and the clips, not the integers, so each
 * load can pick its own number of levels. correctBias, if used, belongs before prepare, since the
 * oneDNN primitive gets its own copy of the bias.
 */
#include "convolution_int8.h"

#include <cpu_features.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../kernels/conv_int8_reference.h"
#include "../kernels/x86/conv_int8_vnni.h"
#include "../text.h"

namespace nvinfer_cpu {

namespace {

using dnnl::memory;

// Without VNNI, the processor sums pairs of u8 x s8 products in saturating 16 bits: weights of
// up to 63 levels keep 2 * 255 * 63 within them, so that the primitive and the reference loops
// compute the same integers.
int32_t weightLevels() {
  // Asking oneDNN its instruction set fixes it: the engine first, which applies KORVANE_MAX_CPU_ISA.
  cpuEngine();
  // An instruction set's value contains the bits of the sets it includes. Removing those of the
  // set without VNNI leaves the bits VNNI adds, which also appear in richer sets, so the test
  // below needs no list of them.
  auto const extra = [](dnnl::cpu_isa with, dnnl::cpu_isa without) {
    return static_cast<unsigned>(with) & ~static_cast<unsigned>(without);
  };
  unsigned const vnni = extra(dnnl::cpu_isa::avx512_core_vnni, dnnl::cpu_isa::avx512_core) |
                        extra(dnnl::cpu_isa::avx2_vnni, dnnl::cpu_isa::avx2);
  // 2 * 255 * 63 = 32130 stays below the 16-bit limit of 32767, while 127 levels could reach
  // 64770.
  return (static_cast<unsigned>(dnnl::get_effective_cpu_isa()) & vnni) != 0 ? 127 : 63;
}

// Of clips from max|w| down to half of it, the one whose rounded weights are nearest the real
// ones (squared error), for the 127 levels of processors with VNNI.
float weightClip(float const* w, int64_t count) {
  constexpr int32_t kCandidates = 40;
  constexpr float kLevels = 127.0f;
  float largest = 0.0f;
  for (int64_t j = 0; j < count; ++j) largest = std::max(largest, std::fabs(w[j]));
  float best = largest;
  double bestError = std::numeric_limits<double>::infinity();
  // Weights that are all zero skip the search and return a clip of 0, which quantizeWeights
  // handles.
  for (int32_t c = 0; c < kCandidates && largest > 0.0f; ++c) {
    // The factor falls from 1 in steps of 0.0125 to 0.5125 at the last candidate. With a largest
    // weight of 2.0, candidate 20 clips at 1.5.
    float const clip = largest * (1.0f - 0.5f * static_cast<float>(c) / kCandidates), unit = clip / kLevels;
    double error = 0.0;
    for (int64_t j = 0; j < count; ++j) {
      // A smaller clip gives finer steps for most weights but cuts off the largest: at a clip of
      // 1.5 a weight of 2.0 would be level 169, is held at 127 and comes back as 1.5. The squared
      // error weighs one against the other.
      float const q = std::min(kLevels, std::max(-kLevels, std::nearbyint(w[j] / unit)));
      error += (double{q} * unit - w[j]) * (double{q} * unit - w[j]);
    }
    // Strictly less, so that a tie keeps the larger clip, which was tried first.
    if (error < bestError) {
      bestError = error;
      best = clip;
    }
  }
  return best;
}

}  // namespace

ConvolutionInt8Op::ConvolutionInt8Op() = default;
// Reads the plain weights of the copied layer, so op must still hold them: a convolution whose
// prepare has released its kernel cannot be converted. The clips are real values and do not depend
// on the processor.
ConvolutionInt8Op::ConvolutionInt8Op(ConvolutionOp const& op, float scale, int32_t zero)
    : conv(op), inputScale(scale), zeroPoint(zero), weightClips(op.outputMaps) {
  int64_t const perMap = conv.kernel.size() / conv.outputMaps;
  for (int32_t k = 0; k < conv.outputMaps; ++k) weightClips[k] = weightClip(conv.kernel.data() + k * perMap, perMap);
}
ConvolutionInt8Op::~ConvolutionInt8Op() = default;

// The values may come from a plan, and load does not check their ranges, so they are checked here
// before the weights are quantised with them.
std::string ConvolutionInt8Op::inferShapes(Shapes const& in, Shapes& out) const {
  if (!std::isfinite(inputScale) || inputScale <= 0.0f)
    return cat("the input scale ", inputScale, " is not a positive number");
  if (zeroPoint < 0 || zeroPoint > 255) return cat("the input zero point ", zeroPoint, " is not a level from 0 to 255");
  if (static_cast<int32_t>(weightClips.size()) != conv.outputMaps)
    return cat(weightClips.size(), " weight clips for ", conv.outputMaps, " output maps");
  for (float clip : weightClips)
    if (!std::isfinite(clip) || clip < 0.0f) return cat("the weight clip ", clip, " is not a number from 0 up");
  // A floating-point convolution falls back to its reference loops for such an activation; here
  // the layer is refused instead.
  if (conv.activation.fn != Fn::kNONE && !fusableIntoConvolution(conv.activation.fn))
    return "the fused activation has no integer form";
  return conv.inferShapes(in, out);
}

// The convolution's fields come first, as load expects. prepare of this class does not prepare
// conv, so conv keeps its plain weights and writes them directly.
void ConvolutionInt8Op::save(PlanWriter& w) const {
  conv.save(w);
  w.f32(inputScale);
  w.i32(zeroPoint);
  w.i32(static_cast<int32_t>(weightClips.size()));
  for (float clip : weightClips) w.f32(clip);
}

std::unique_ptr<Op> ConvolutionInt8Op::load(PlanReader& r) {
  auto op = std::make_unique<ConvolutionInt8Op>();
  op->conv.loadFields(r);
  op->inputScale = r.f32("input scale");
  op->zeroPoint = r.i32("input zero point");
  uint32_t const clips = r.count("weight clip count", 4);
  // Stops at the first failed read rather than adding values up to a count that the plan does not
  // back.
  for (uint32_t k = 0; k < clips && r.ok(); ++k) op->weightClips.push_back(r.f32("weight clip"));
  return op;
}

// Each output map has its own unit, the real value of one level. With a clip of 0.5 and 127 levels
// the unit is about 0.00394 and a weight of 0.3 becomes 76; with 63 levels it is about 0.00794 and
// the weight becomes 38. Weights beyond the clip are held at the outermost level. Calling it again
// simply overwrites the results.
void ConvolutionInt8Op::quantizeWeights() {
  int32_t const K = conv.outputMaps;
  Blob const& kernel = conv.kernel;
  int64_t const perMap = kernel.size() / K;
  int32_t const levels = weightLevels();
  quantized_.resize(kernel.size());
  weightScales_.resize(K);
  for (int32_t k = 0; k < K; ++k) {
    float const* w = kernel.data() + k * perMap;
    // A clip of 0 would make the unit 0 and the division below undefined; a unit of 1 leaves zero
    // weights at 0.
    float const unit = weightClips[k] > 0.0f ? weightClips[k] / static_cast<float>(levels) : 1.0f;
    weightScales_[k] = unit;
    for (int64_t j = 0; j < perMap; ++j)
      quantized_[k * perMap + j] =
          static_cast<int8_t>(std::min<float>(levels, std::max<float>(-levels, std::nearbyint(w[j] / unit))));
  }
}

bool ConvolutionInt8Op::correctBias(std::vector<float> const& means, std::vector<float> const& levelMeans) {
  int32_t const K = conv.outputMaps, taps = conv.window.kernel[0] * conv.window.kernel[1];
  int64_t const perMap = conv.kernel.size() / K, Cg = perMap / taps;
  // Without one mean per input channel nothing is changed: the check comes before the weights are
  // quantised.
  if (static_cast<int64_t>(means.size()) != Cg * conv.groups || levelMeans.size() != means.size()) return false;
  quantizeWeights();
  std::vector<float> bias(K, 0.0f);
  if (!conv.bias.empty()) bias.assign(conv.bias.data(), conv.bias.data() + K);
  int32_t const Kg = K / conv.groups;
  for (int32_t k = 0; k < K; ++k) {
    // The first input channel of the map's group. With 64 maps, 2 groups and 16 channels per
    // group, map 40 is in group 1 and reads from channel 16.
    int64_t const c0 = int64_t{k / Kg} * Cg;
    double error = 0.0;
    for (int64_t c = 0; c < Cg; ++c)
      for (int32_t t = 0; t < taps; ++t) {
        // Weights lie by output map, then input channel, then tap, and the taps of a channel share
        // its mean.
        int64_t const j = k * perMap + c * taps + t;
        error += double{conv.kernel.data()[j]} * means[c0 + c] -
                 double{quantized_[j] * weightScales_[k]} * levelMeans[c0 + c];
      }
    bias[k] += static_cast<float>(error);
  }
  // A layer that had no bias has one from here on.
  conv.bias = Blob(std::move(bias));
  return true;
}

namespace {

using Int8 = ConvolutionInt8Op;

// Holds pointers into the layer's arrays, so quantizeWeights has to run first and the arrays must
// not be resized while the result is in use.
ConvInt8Weights weightsOf(Int8 const& op) {
  return {op.quantizedKernel().data(), op.weightScales().data(), op.inputScale, op.zeroPoint};
}

// Our VNNI kernel: one group, no activation or SiLU, channels-last operands but for the plain
// results of 1 x 1 layers (segmentation's prototypes: on oneDNN 1.0 ms at one thread for 52 M
// multiply-adds).
bool vnniApplies(ConvDesc const& d, host_cpu::CpuFeatures const& cpu) {
  bool const activated = d.activation.fn == Fn::kNONE || d.activation.fn == Fn::kSILU;
  bool const shape = squareWindow(d, 1, 1, 0) || squareWindow(d, 3, 1, 1) || squareWindow(d, 3, 2, 1);
  // A channels-last result needs its residual, if there is one, channels-last as well. A plain
  // result is taken only from a 1 x 1 window with stride 1 and no residual.
  bool const out = d.dstPixel > 0 ? !d.residual || d.residualPixel > 0 : squareWindow(d, 1, 1, 0) && !d.residual;
  return cpu.has(host_cpu::Isa::kAvx512Vnni) && d.groups == 1 && activated && shape && d.srcPixel > 0 && out;
}
bool arrangeForVnni(Int8 const& op, ConvDesc const& d, Int8::Prepared& p) {
  p.arranged = std::make_shared<Int8PanelWeights const>(arrangeInt8ForProduct(d, weightsOf(op)));
  return true;
}
std::unique_ptr<Kernel> vnni(Int8 const&, ConvDesc const& d, Int8::Prepared const& p, KernelSetup const& s) {
  return perSample(convInt8Vnni(d, p.arranged), s, d.residual);
}

bool packForOnednn(Int8 const& op, ConvDesc const&, Int8::Prepared& p) {
  p.primitive = op.primitive();
  return p.primitive != nullptr;
}
std::unique_ptr<Kernel> onednn(Int8 const& op, ConvDesc const& d, Int8::Prepared const& p, KernelSetup const& s) {
  // One pixel stride per input, the residual's second, matching the order of the layer's inputs.
  std::vector<int64_t> in{d.srcPixel};
  if (op.conv.residual) in.push_back(d.residualPixel);
  return dnnlKernel(p.primitive, s, in, d.dstPixel);
}
std::unique_ptr<Kernel> reference(Int8 const& op, ConvDesc const& d, Int8::Prepared const&, KernelSetup const& s) {
  return perSample(convInt8Reference(d, weightsOf(op)), s, d.residual);
}

}  // namespace

ConvImplementations<ConvolutionInt8Op> const& int8ConvolutionImplementations() {
  // The reference stays last, since usesPrimitive knows it by that position. It has no step to
  // ready weights, as it reads the layer's own arrays.
  static ConvImplementations<ConvolutionInt8Op> const list{
      {"conv_int8_vnni_avx512", vnniApplies, arrangeForVnni, vnni},
      {"onednn", always, packForOnednn, onednn},
      {"reference", always, nullptr, reference},
  };
  return list;
}

ConvDesc ConvolutionInt8Op::desc() const {
  return convolutionDesc(in_[0], out_[0], conv.window, conv.groups, inPixels_, outPixels_[0],
                         conv.bias.empty() ? nullptr : conv.bias.data(), conv.activation, conv.residual);
}

// The weights are quantised before the choice, because the implementations arrange or pack the
// integers while being chosen. desc() in turn needs the shapes that the base class takes first.
void ConvolutionInt8Op::prepare(Shapes const& in, Shapes const& out, bool reference) {
  Op::prepare(in, out, reference);
  quantizeWeights();
  prepared_ = {};
  chosen_ = &chooseImplementation(int8ConvolutionImplementations(), *this, desc(), host_cpu::cpuFeatures(), reference,
                                  prepared_);
}

bool ConvolutionInt8Op::usesPrimitive() const {
  return chosen_ != nullptr && chosen_ != &int8ConvolutionImplementations().back();
}

// Valid only after prepare, which sets chosen_ and fills prepared_.
std::unique_ptr<Kernel> ConvolutionInt8Op::createKernel(KernelSetup const& setup) const {
  return chosen_->create(*this, desc(), prepared_, setup);
}

// Builds the oneDNN convolution from the quantised weights, with its weights packed and its bias
// in integer units. describe is shared by the whole layer and by the bands of rows that it may be
// split into, so both get the same attributes, strides and dilation.
std::shared_ptr<DnnlPrimitive> ConvolutionInt8Op::primitive() const {
  Shapes const& in = in_;
  Shapes const& out = out_;
  int32_t const K = conv.outputMaps;
  // Sources of the layout given, quantised by the kernel's reorder; results in FP32 of the same
  // layout, so that channels-last tensors stay so around the integer convolutions.
  int32_t const C = in[0].d[0], G = conv.groups;
  Window const& w = conv.window;
  // oneDNN takes grouped weights with the group as a dimension of its own: 64 maps and 32 channels
  // in 2 groups become 2 x 32 x 16 x kh x kw. The values keep their order in memory.
  memory::dims weights =
      G == 1 ? memory::dims{K, C, w.kernel[0], w.kernel[1]} : memory::dims{G, K / G, C / G, w.kernel[0], w.kernel[1]};
  auto const plainWeightsMd =
      memory::desc(weights, memory::data_type::s8, G == 1 ? memory::format_tag::oihw : memory::format_tag::goihw);
  auto biasMd = memory::desc({K}, memory::data_type::f32, memory::format_tag::a);
  // The integer sums, bias included, scale to real values per output map.
  std::vector<float> outputScales(K);
  for (int32_t k = 0; k < K; ++k) outputScales[k] = inputScale * weightScales_[k];
  dnnl::post_ops ops;
  // The order of the two counts: the activation applies to the convolution's sum, and the residual
  // is added after it.
  appendActivation(conv.activation, ops);
  if (conv.residual) ops.append_sum(1.0f);
  dnnl::primitive_attr attr = kernelAttributes(ops);
  // The mask 1 << 1 picks dimension 1 of the result, its channels, so there is one scale per
  // output map; the zero point's mask of 0 means one value for the whole source.
  attr.set_output_scales(1 << 1, outputScales);
  attr.set_zero_points(DNNL_ARG_SRC, 0, {zeroPoint});
  // The convolution of ih input rows, padded by top and bottom, into oh output rows.
  auto describe = [&](memory::format_tag layout, memory::desc const& weightsMd, int64_t ih, int64_t oh, int64_t top,
                      int64_t bottom) {
    memory::dims src{1, C, ih, in[0].d[2]}, dst{1, K, oh, out[0].d[2]};
    // oneDNN counts the gaps between taps, so a dilation of 1 is passed as 0.
    memory::dims strides{w.stride[0], w.stride[1]}, dilates{w.dilation[0] - 1, w.dilation[1] - 1};
    // Only the rows' padding is a parameter: bands differ in their top and bottom but span the
    // full width.
    memory::dims padL{top, w.pre[1]}, padR{bottom, w.post[1]};
    dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                         memory::desc(src, memory::data_type::u8, layout), weightsMd, biasMd,
                                         memory::desc(dst, memory::data_type::f32, layout), strides, dilates, padL,
                                         padR);
    return dnnl::convolution_forward::primitive_desc(desc, attr, cpuEngine());
  };
  std::shared_ptr<DnnlPrimitive> int8 = requirePrimitive(*this, tryDnnl(channelsLast(), [&](memory::format_tag layout) {
    // The format any leaves the weights' layout to oneDNN; packWeights then reorders the plain
    // integers into the layout it chose.
    auto any = memory::desc(weights, memory::data_type::s8, memory::format_tag::any);
    dnnl::convolution_forward::primitive_desc pd = describe(layout, any, in[0].d[1], out[0].d[1], w.pre[0], w.post[0]);
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd = pd;
    // The plain descriptions are FP32 on both sides, although the primitive's source is u8,
    // because the layer's tensors hold floats.
    shared->plainSrc = memory::desc({1, C, in[0].d[1], in[0].d[2]}, memory::data_type::f32, memory::format_tag::nchw);
    shared->plainDst = memory::desc({1, K, out[0].d[1], out[0].d[2]}, memory::data_type::f32, memory::format_tag::nchw);
    // The reciprocal, because quantising multiplies: at a scale of 0.02 and a zero point of 10, an
    // input of 1.5 becomes 75 + 10 = 85.
    shared->sourceScale = 1.0f / inputScale;
    shared->sourceZeroPoint = zeroPoint;
    shared->weights = packWeights(quantized_.data(), plainWeightsMd, pd.weights_desc());
    shared->bias = dnnl::memory(biasMd, cpuEngine());
    auto* biasValues = static_cast<float*>(shared->bias.get_data_handle());
    // The bias joins the integer sums before they are scaled, so it is divided by that scale
    // first. With an input scale of 0.02 and a weight unit of 0.004 one step is 0.00008, and a
    // bias of 0.5 is entered as 6250. A missing bias is entered as zeros, since the primitive is
    // described with one.
    for (int32_t k = 0; k < K; ++k) biasValues[k] = conv.bias.empty() ? 0.0f : conv.bias[k] / outputScales[k];
    shared->residual = conv.residual;
    return shared;
  }));
  // Splitting by rows needs source and result both dense and channels-last, where a band of rows
  // is one contiguous stretch of memory.
  if (int8 && denseChannelsLast(int8->pd.src_desc()) && denseChannelsLast(int8->pd.dst_desc())) {
    int64_t const inShape[3] = {C, in[0].d[1], in[0].d[2]}, outShape[3] = {K, out[0].d[1], out[0].d[2]};
    // Counts a multiplication and an addition per weight and output pixel: 64 channels to 64 maps,
    // 3 x 3, on 80 x 80 outputs make 471859200. The cast comes early enough to keep the product in
    // 64 bits.
    int64_t const work = 2 * int64_t{C / G} * K * w.kernel[0] * w.kernel[1] * out[0].d[1] * out[0].d[2];
    // Wraps quantized_ without copying it; the cast is there because oneDNN takes a pointer to
    // non-const data.
    memory const plain(plainWeightsMd, cpuEngine(), const_cast<int8_t*>(quantized_.data()));
    splitInt8IntoBands(
        *int8, inShape, outShape, w.stride[0], w.span(0), w.pre[0], work,
        [&](memory::desc const& weightsMd, int64_t ih, int64_t oh, int64_t top, int64_t bottom) {
          return dnnl::primitive_desc(describe(memory::format_tag::nhwc, weightsMd, ih, oh, top, bottom));
        },
        plain);
  }
  return int8;
}

}  // namespace nvinfer_cpu
