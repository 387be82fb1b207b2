/*
 * Pools the last two dimensions of a tensor with one of several implementations: our own
 * channels-last maximum, oneDNN's pooling, or a plain reference loop. inferShapes admits only
 * windows that each touch the input, which the averages rely on. prepare then picks an entry of
 * the list for the shapes and layouts at hand and keeps what that entry readied, and createKernel
 * builds kernels from both. So prepare must come before createKernel, and again whenever shapes or
 * layouts change.
 */
#include "pooling.h"

#include <cpu_features.h>

#include <algorithm>
#include <cfloat>

#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../kernels/max_pool_f32.h"
#include "../text.h"
#include "../threads.h"
#include "implementation_list.h"

namespace nvinfer_cpu {

// What the list decides on and the kernels are made from.
struct PoolingDesc {
  nvinfer1::PoolingType type;
  Window window;
  Dims in, out;
  int64_t inPixels, outPixels;  // 0 for plain operands
};

namespace {

using dnnl::memory;
using nvinfer1::PoolingType;

// Planes: every dimension before height and width.
int64_t planes(Dims const& d) { return volume(d, 0, d.nbDims - 2); }

// Walks plain planes on one thread and follows the definition cell by cell. It keeps a reference
// to the op, which must therefore outlive it.
class ReferencePooling : public Kernel {
 public:
  ReferencePooling(PoolingOp const& op, Dims in, Dims out) : op_(op), in_(in), out_(out) {}

  void run(RunArgs const& args) override {
    int32_t const H = in_.d[in_.nbDims - 2], W = in_.d[in_.nbDims - 1];
    int32_t const OH = out_.d[out_.nbDims - 2], OW = out_.d[out_.nbDims - 1];
    Window const& w = op_.window;
    // The whole window, padding included: the divisor of averages that count padded cells.
    float const area = static_cast<float>(w.kernel[0] * w.kernel[1]);
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t p = 0; p < planes(in_); ++p) {
        float const* src = args.in[0].sample(n) + p * H * W;
        float* dst = args.out[0].sample(n) + p * OH * OW;
        for (int32_t oy = 0; oy < OH; ++oy)
          for (int32_t ox = 0; ox < OW; ++ox) {
            float maximum = -FLT_MAX, sum = 0.0f;
            int32_t count = 0;
            for (int32_t i = 0; i < w.kernel[0]; ++i)
              for (int32_t j = 0; j < w.kernel[1]; ++j) {
                // The input cell under window cell (i, j). With stride 2 and padding 1, output row
                // 0 starts at input row -1; cells outside the input are skipped, so padding never
                // enters the maximum or the sum.
                int32_t iy = oy * w.stride[0] - w.pre[0] + i, ix = ox * w.stride[1] - w.pre[1] + j;
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                float v = src[int64_t{iy} * W + ix];
                maximum = std::max(maximum, v);
                sum += v;
                ++count;
              }
            // count is at least 1, because inferShapes refuses windows that lie wholly in the
            // padding. For a 3 x 3 window with padding 1 at the corner of a larger plane, 4 cells
            // are real, so the sum is divided by 4 when padding is excluded and by 9 otherwise.
            float average = sum / (op_.excludePadding ? static_cast<float>(count) : area);
            float& result = dst[int64_t{oy} * OW + ox];
            switch (op_.type) {
              case PoolingType::kMAX:
                result = maximum;
                break;
              case PoolingType::kAVERAGE:
                result = average;
                break;
              case PoolingType::kMAX_AVERAGE_BLEND:
                result = op_.blendFactor * maximum + (1.0f - op_.blendFactor) * average;
                break;
            }
          }
      }
  }

 private:
  PoolingOp const& op_;
  Dims in_, out_;
};

// Channels-last max pooling on our own kernel, rows of every sample shared among the team.
class ChannelsLastMaxPooling : public Kernel {
 public:
  ChannelsLastMaxPooling(PoolingDesc const& d, MaxPoolF32Kernel pool) : pool_(pool), rows_(d.out.d[1]) {
    Window const& w = d.window;
    // The two null pointers are the source and destination, which differ per sample and are filled
    // in by run. The other fields hold for every run.
    desc_ = MaxPoolF32{nullptr,
                       nullptr,
                       d.in.d[0],
                       d.in.d[1],
                       d.in.d[2],
                       d.out.d[2],
                       d.inPixels,
                       d.outPixels,
                       {w.kernel[0], w.kernel[1]},
                       {w.stride[0], w.stride[1]},
                       {w.pre[0], w.pre[1]}};
    // A maximum down the window's rows and one across its columns per output value, in copies.
    cost_ = w.kernel[0] + w.kernel[1];
  }

  void run(RunArgs const& args) override {
    int64_t const values = desc_.channels * rows_ * desc_.outWidth * args.batch;
    parallelEach(args.batch, rows_, loopTeam(values, cost_), [&](int32_t n, int64_t oy) {
      // Each task works on its own copy: desc_ is shared by the team, and writing one sample's
      // pointers into it would race with the other threads.
      MaxPoolF32 p = desc_;
      p.src = args.in[0].sample(n);
      p.dst = args.out[0].sample(n);
      // One output row per call, given as the half-open range [oy, oy + 1).
      pool_(p, oy, oy + 1);
    });
  }

 private:
  MaxPoolF32Kernel pool_;
  MaxPoolF32 desc_{};
  int64_t rows_, cost_;
};

using Cpu = host_cpu::CpuFeatures;

// Instantiated once per instruction set, so the list can hold one entry for each build of the
// kernel. Both tensors must be channels-last, as a pixel stride of 0 marks a plain one, and the
// window no wider than the kernel's limit.
template <host_cpu::Isa isa>
bool ownMax(PoolingDesc const& d, Cpu const& cpu) {
  return d.type == PoolingType::kMAX && d.in.nbDims == 3 && d.inPixels > 0 && d.outPixels > 0 &&
         d.window.kernel[1] <= kMaxPoolWindowWidth && cpu.has(isa);
}

// oneDNN has maximum and average pooling but no blend of the two, which leaves blends to the
// reference.
bool onednnApplies(PoolingDesc const& d, Cpu const&) { return d.type != PoolingType::kMAX_AVERAGE_BLEND; }

// oneDNN's pooling of the layer, in bands of rows where channels-last; false where it has none.
bool packForOnednn(PoolingOp const& op, PoolingDesc const& d, PoolingOp::Prepared& p) {
  Window const& w = op.window;
  int32_t const rank = d.in.nbDims;
  // All dimensions before height and width fold into the channels: (2, 3, H, W) becomes 6
  // channels, since pooling treats each plane alone.
  auto const C = static_cast<memory::dim>(planes(d.in));
  auto algorithm = d.type == PoolingType::kMAX ? dnnl::algorithm::pooling_max
                   : op.excludePadding         ? dnnl::algorithm::pooling_avg_exclude_padding
                                               : dnnl::algorithm::pooling_avg_include_padding;
  // The pooling of ih input rows, padded by top and bottom, into oh output rows. It takes the
  // layout of its tensors; it has none of its own choosing.
  auto describe = [&](memory::format_tag layout, int64_t ih, int64_t oh, int64_t top, int64_t bottom) {
    // The batch dimension is 1, so the primitive describes a single sample.
    memory::dims src{1, C, ih, d.in.d[rank - 1]}, dst{1, C, oh, d.out.d[rank - 1]};
    dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm,
                                     memory::desc(src, memory::data_type::f32, layout),
                                     memory::desc(dst, memory::data_type::f32, layout), {w.stride[0], w.stride[1]},
                                     {w.kernel[0], w.kernel[1]}, {top, w.pre[1]}, {bottom, w.post[1]});
    return dnnl::pooling_forward::primitive_desc(desc, kernelAttributes(dnnl::post_ops()), cpuEngine());
  };
  bool const channelsLast = op.channelsLast();
  int64_t const H = d.in.d[rank - 2], OH = d.out.d[rank - 2];
  p.primitive = requirePrimitive(op, tryDnnl(channelsLast, [&](memory::format_tag) {
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd =
        describe(channelsLast ? memory::format_tag::nhwc : memory::format_tag::nchw, H, OH, w.pre[0], w.post[0]);
    // The plain descriptors are nchw whichever layout the primitive itself was made for.
    shared->plainSrc = memory::desc({1, C, H, d.in.d[rank - 1]}, memory::data_type::f32, memory::format_tag::nchw);
    shared->plainDst = memory::desc({1, C, OH, d.out.d[rank - 1]}, memory::data_type::f32, memory::format_tag::nchw);
    return shared;
  }));
  if (p.primitive && channelsLast) {
    // Only channels-last poolings are split. Each band gets its own row counts and its own top and
    // bottom padding, so describe takes those as arguments, while the columns and their padding
    // stay the same in every band.
    int64_t const inShape[3] = {C, H, d.in.d[rank - 1]}, outShape[3] = {C, OH, d.out.d[rank - 1]};
    // One operation per window cell and output value, as the measure of the work to be shared.
    int64_t const work = C * w.kernel[0] * w.kernel[1] * OH * d.out.d[rank - 1];
    splitIntoBands(*p.primitive, inShape, outShape, w.stride[0], w.span(0), w.pre[0], work,
                   [&](memory::desc const&, int64_t ih, int64_t oh, int64_t top, int64_t bottom) {
                     return dnnl::primitive_desc(describe(memory::format_tag::nhwc, ih, oh, top, bottom));
                   });
  }
  // False tells the caller that oneDNN had nothing for this layer, so that p holds no primitive to
  // build a kernel from.
  return p.primitive != nullptr;
}

// The kernel function is a template argument, so each entry of the list gets a plain function of
// the common signature.
template <MaxPoolF32Kernel Pool>
std::unique_ptr<Kernel> own(PoolingOp const&, PoolingDesc const& d, PoolingOp::Prepared const&, KernelSetup const&) {
  return std::make_unique<ChannelsLastMaxPooling>(d, Pool);
}

std::unique_ptr<Kernel> onednn(PoolingOp const&, PoolingDesc const& d, PoolingOp::Prepared const& p,
                               KernelSetup const& s) {
  return dnnlKernel(p.primitive, s, {d.inPixels}, d.outPixels);
}

std::unique_ptr<Kernel> reference(PoolingOp const& op, PoolingDesc const& d, PoolingOp::Prepared const&,
                                  KernelSetup const&) {
  return std::make_unique<ReferencePooling>(op, d.in, d.out);
}

using PoolingImplementations = Implementations<PoolingOp, PoolingDesc, PoolingOp::Prepared>;

// The reference must stay the last entry: usesPrimitive recognizes it by that place, and it fits
// any layer. The list is static because chosen_ keeps a pointer into it for as long as an op
// lives.
PoolingImplementations const& poolingImplementations() {
  static PoolingImplementations const list{
      {"max_pool_f32_avx512", ownMax<host_cpu::Isa::kAvx512>, nullptr, own<max_pool_f32_avx512>},
      {"max_pool_f32_baseline", ownMax<host_cpu::Isa::kBaseline>, nullptr, own<max_pool_f32_baseline>},
      {"onednn", onednnApplies, packForOnednn, onednn},
      {"reference", always, nullptr, reference},
  };
  return list;
}

}  // namespace

PoolingOp::PoolingOp() = default;
PoolingOp::~PoolingOp() = default;

std::string PoolingOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  if (in[0].nbDims < 3) return cat("needs an input of at least 3 dimensions, not ", str(in[0]));
  if (std::string problem = windowProblem(window); !problem.empty()) return problem;
  if (window.dilation[0] != 1 || window.dilation[1] != 1) return "pooling windows have no dilation";
  // Written as a negated range test so that a NaN factor is refused too; every comparison with NaN
  // is false.
  if (type == PoolingType::kMAX_AVERAGE_BLEND && !(blendFactor >= 0.0f && blendFactor <= 1.0f))
    return cat("the blend factor ", blendFactor, " is outside [0, 1]");
  Dims result = in[0];
  for (int a = 0; a < 2; ++a) {
    int32_t const extent = in[0].d[in[0].nbDims - 2 + a];
    // With less leading padding than the window is long, the first window reaches at least input
    // cell 0.
    if (window.pre[a] >= window.kernel[a])
      return cat("the padding ", window.pre[a], " is not smaller than the window ", window.kernel[a]);
    int64_t out = window.forwardExtent(a, extent);
    if (out < 1) return cat("the window ", window.kernel[a], " does not fit the input ", str(in[0]));
    // The same rule for the far end. With stride 3, leading padding 1 and 3 outputs, the last
    // window starts at 2 x 3 - 1 = 5, which an input of 5 cells no longer has.
    if ((out - 1) * window.stride[a] - window.pre[a] >= extent)
      return cat("the last window along axis ", a, " lies wholly in the padding of the input ", str(in[0]));
    result.d[in[0].nbDims - 2 + a] = static_cast<int32_t>(out);
  }
  out = {result};
  return {};
}

// load reads these fields back in the same order and widths, so a change here needs the same
// change there.
void PoolingOp::save(PlanWriter& w) const {
  w.u32(static_cast<uint32_t>(type));
  saveWindow(w, window);
  w.f32(blendFactor);
  w.u8(excludePadding);
}

std::unique_ptr<Op> PoolingOp::load(PlanReader& r) {
  auto op = std::make_unique<PoolingOp>();
  // The last argument is the greatest value of the enumeration, the bound for what a plan may
  // hold.
  op->type = r.enumeration("pooling type", PoolingType::kMAX_AVERAGE_BLEND);
  op->window = loadWindow(r);
  op->blendFactor = r.f32("blend factor");
  op->excludePadding = r.flag("average count flag");
  return op;
}

// Channels-last needs the shape (C, H, W). Blends stay plain because only the reference computes
// them, and it steps through contiguous planes.
LayoutUse PoolingOp::layoutUse(Shapes const& in, Shapes const&) const {
  return in[0].nbDims == 3 && type != PoolingType::kMAX_AVERAGE_BLEND ? LayoutUse::kEach : LayoutUse::kPlainOnly;
}

// The base class goes first, since desc() reads the shapes and pixel strides held there. prepared_
// is emptied so that a primitive made for earlier shapes cannot outlive a new choice.
void PoolingOp::prepare(Shapes const& in, Shapes const& out, bool reference) {
  Op::prepare(in, out, reference);
  prepared_ = {};
  chosen_ = &chooseImplementation(poolingImplementations(), *this, desc(), host_cpu::cpuFeatures(), reference,
                                  prepared_);
}

// True for whichever entry was chosen other than the reference, our own maximum kernels included;
// false before prepare.
bool PoolingOp::usesPrimitive() const { return chosen_ != nullptr && chosen_ != &poolingImplementations().back(); }

PoolingDesc PoolingOp::desc() const {
  return PoolingDesc{type, window, in_[0], out_[0], inPixels_[0], outPixels_[0]};
}

// Dereferences chosen_ unchecked: prepare must have run.
std::unique_ptr<Kernel> PoolingOp::createKernel(KernelSetup const& setup) const {
  return chosen_->create(*this, desc(), prepared_, setup);
}

char const* PoolingOp::implementation() const { return chosen_ != nullptr ? chosen_->name : nullptr; }

}  // namespace nvinfer_cpu
