/*
 * Checks a floating-point convolution's parameters, chooses the implementation that runs it and
 * writes it back to a plan. prepare comes before createKernel: it picks an entry of the
 * implementation list, which readies its weights in prepared_, and createKernel hands the same
 * entry a fresh descriptor with them. Once the weights are readied in a form that can be turned
 * back exactly, the plain kernel is released, and save rebuilds it from there.
 */
#include <cpu_features.h>

#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../text.h"
#include "convolution_list.h"

namespace nvinfer_cpu {

// The descriptor takes the bias as a pointer, so the layer's bias must stay where it is while the
// descriptor is in use. A residual needs a second entry in inPixels; at() throws if there is none.
ConvDesc convolutionDesc(Dims in, Dims out, Window const& window, int32_t groups, std::vector<int64_t> const& inPixels,
                         int64_t outPixels, float const* bias, Activation activation, bool residual) {
  ConvDesc d{};
  d.C = in.d[0], d.H = in.d[1], d.W = in.d[2];
  d.K = out.d[0], d.OH = out.d[1], d.OW = out.d[2];
  d.window = window;
  d.groups = groups;
  d.srcPixel = inPixels[0];
  d.dstPixel = outPixels;
  d.residualPixel = residual ? inPixels.at(1) : 0;
  d.bias = bias;
  d.activation = activation;
  d.residual = residual;
  return d;
}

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
  // 64 output maps over 32 input channels in 2 groups with a 3 x 3 window need 64 x 16 x 9 = 9216
  // weights. The product is taken in 64 bits.
  int64_t const expected = int64_t{outputMaps} * (C / groups) * window.kernel[0] * window.kernel[1];
  if (static_cast<int64_t>(kernel.size()) != expected)
    return cat("kernel weights hold ", kernel.size(), " values; expected ", outputMaps, " output maps x ", C / groups,
               " input channels x ", window.kernel[0], " x ", window.kernel[1], " kernel = ", expected);
  if (!bias.empty() && static_cast<int64_t>(bias.size()) != outputMaps)
    return cat("bias weights hold ", bias.size(), " values; expected none or one per output map (", outputMaps, ")");
  // The two zeros are filled below, from the window's extent over the height and then the width.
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
  // A prepared fast kernel holds the only copy of the weights, arranged or packed.
  Prepared const& p = prepared_;
  // Arranged weights are put back in plain order and packed ones unpacked. The kernel itself is
  // written if it still has its data, as it does beside a primitive with rounded weights.
  if (p.arranged)
    w.weights(Blob(
        plainFromProduct(*p.arranged, outputMaps, in_[0].d[0], int64_t{window.kernel[0]} * window.kernel[1], p.order)));
  else
    w.weights(p.primitive && kernel.data() == nullptr
                  ? Blob(unpackWeights(p.primitive->weights, p.primitive->plainWeights))
                  : kernel);
  w.weights(bias);
  saveActivation(w, activation);
  w.u8(residual);
}

std::unique_ptr<Op> ConvolutionOp::load(PlanReader& r) {
  auto op = std::make_unique<ConvolutionOp>();
  op->loadFields(r);
  return op;
}

// Reads in the order save writes. It is separate from load so that a layer that contains a
// convolution can fill its own member with it.
void ConvolutionOp::loadFields(PlanReader& r) {
  outputMaps = r.i32("output maps");
  groups = r.i32("groups");
  window = loadWindow(r);
  kernel = r.weights("kernel weights");
  bias = r.weights("bias weights");
  activation = loadActivation(r);
  residual = r.flag("residual flag");
}

// When this is false, prepare asks for the reference implementation, and layoutUse keeps the
// tensors plain.
bool ConvolutionOp::hasFastKernel() const {
  return activation.fn == Fn::kNONE || fusableIntoConvolution(activation.fn);
}

LayoutUse ConvolutionOp::layoutUse(Shapes const&, Shapes const&) const {
  return hasFastKernel() ? LayoutUse::kEach : LayoutUse::kPlainOnly;
}

// bf16 is set here because convolutionDesc, which the integer convolution also calls, does not
// take it.
ConvDesc ConvolutionOp::desc() const {
  ConvDesc d = convolutionDesc(in_[0], out_[0], window, groups, inPixels_, outPixels_[0],
                               bias.empty() ? nullptr : bias.data(), activation, residual);
  d.bf16 = bf16;
  return d;
}

// The base class goes first, since desc() reads the shapes and pixel strides kept there. The old
// prepared_ is dropped before the chosen implementation fills it anew.
void ConvolutionOp::prepare(Shapes const& in, Shapes const& out, bool reference) {
  Op::prepare(in, out, reference);
  prepared_ = {};
  chosen_ = &chooseImplementation(convolutionImplementations(), *this, desc(), host_cpu::cpuFeatures(),
                                  reference || !hasFastKernel(), prepared_);
  // Weights rounded to bfloat16 cannot give the plan back its own.
  bool const rounded =
      prepared_.primitive && prepared_.primitive->weights.get_desc().data_type() != dnnl::memory::data_type::f32;
  // Past this point the plain weights may be gone, so code that reads kernel has to run earlier or
  // go through prepared_, as save does.
  if (prepared_.arranged || (prepared_.primitive && !rounded)) kernel.release();
}

// Recognises the reference by its place at the end of the list, so that entry must stay last.
// False before prepare.
bool ConvolutionOp::usesPrimitive() const {
  return chosen_ != nullptr && chosen_ != &convolutionImplementations().back();
}

// Needs prepare to have run: chosen_ is null until then.
std::unique_ptr<Kernel> ConvolutionOp::createKernel(KernelSetup const& setup) const {
  return chosen_->create(*this, desc(), prepared_, setup);
}

}  // namespace nvinfer_cpu
