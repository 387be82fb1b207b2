/*
 * Multiplies flattened input vectors by a weight matrix and adds an optional bias. prepare
 * describes the layer through desc and walks the implementation list: a single row per sample can
 * go to a direct product over the plain weights, several rows go to oneDNN with packed weights,
 * and the reference stands last. createKernel then builds a kernel from the chosen entry, so
 * prepare has to come first. Packing releases the plain weights, which is why save can restore
 * them from the packed form.
 */
#include "fully_connected.h"

#include <cpu_features.h>

#include <algorithm>

#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../kernels/gemv_f32.h"
#include "../text.h"

namespace nvinfer_cpu {
namespace {

// A product of one row reads each weight once, so its time follows the weights: a thread for
// every this many of them (some tens of microseconds of reading).
constexpr int64_t kWeightsPerThread = 65536;

using dnnl::memory;

// The layer's product for `count` vectors from `src` into `dst`, their strides to be set.
GemvF32 product(FullyConnectedOp const& op, int64_t inner, int32_t count, TensorRef const& src, TensorRef const& dst) {
  // An empty bias becomes a null pointer. The result only points at the op's weights and the
  // tensors' data; it owns neither.
  return GemvF32{op.kernel.data(), op.bias.empty() ? nullptr : op.bias.data(), inner, count, src.data, 0, dst.data, 0};
}

class ReferenceFullyConnected : public Kernel {
 public:
  ReferenceFullyConnected(FullyConnectedOp const& op, int64_t rows, int64_t inner)
      : op_(op), rows_(rows), inner_(inner) {}

  void run(RunArgs const& args) override {
    GemvF32 p = product(op_, inner_, static_cast<int32_t>(rows_), args.in[0], args.out[0]);
    // The vectors within a sample lie end to end, so the strides are the vector lengths; the loop
    // below moves from sample to sample by itself.
    p.srcStride = inner_;
    p.dstStride = op_.outputs;
    for (int32_t n = 0; n < args.batch; ++n) {
      p.src = args.in[0].sample(n);
      p.dst = args.out[0].sample(n);
      gemv_f32_reference(p, 0, op_.outputs);
    }
  }

 private:
  // The weights are read through this reference at each run, so the op must outlive the kernel.
  FullyConnectedOp const& op_;
  int64_t rows_, inner_;
};

// One row per sample: our own product over the plan's weights as they are, its outputs shared
// among the team in blocks of rows.
class RowProduct : public Kernel {
 public:
  RowProduct(FullyConnectedOp const& op, int64_t inner, GemvF32Kernel gemv)
      : op_(op), inner_(inner), gemv_(gemv), team_(cudart_cpu::teamSize(inner * op.outputs, kWeightsPerThread)) {}

  void run(RunArgs const& args) override {
    GemvF32 p = product(op_, inner_, args.batch, args.in[0], args.out[0]);
    // With one row per sample, the batch itself is the set of vectors, one batch stride apart, and
    // a single product covers all samples.
    p.srcStride = args.in[0].batchStride;
    p.dstStride = args.out[0].batchStride;
    // Rounds up so that a partial last block is counted. If the block were 16, K = 100 would give
    // 7 blocks, the last cut to rows 96 to 99 by the min below. Each range starts on a multiple of
    // kGemvRowBlock.
    int64_t const K = op_.outputs, blocks = (K + kGemvRowBlock - 1) / kGemvRowBlock;
    cudart_cpu::parallelFor(blocks, team_, [&](int64_t begin, int64_t end) {
      gemv_(p, begin * kGemvRowBlock, std::min(end * kGemvRowBlock, K));
    });
  }

 private:
  FullyConnectedOp const& op_;
  int64_t inner_;
  GemvF32Kernel gemv_;
  int team_;
};

using Fc = FullyConnectedOp;
using Desc = FullyConnectedDesc;
using Cpu = host_cpu::CpuFeatures;

// Our own product takes one row per sample, whose weights it reads once as the plan holds them;
// oneDNN's inner product, with its weights packed, several.
template <host_cpu::Isa isa>
bool fitsRowProduct(Desc const& d, Cpu const& cpu) {
  return d.rows == 1 && cpu.has(isa);
}

// The product is a template argument, so each instantiation is an ordinary function whose pointer
// fits the list's create field.
template <GemvF32Kernel Gemv>
std::unique_ptr<Kernel> rowProduct(Fc const& op, Desc const& d, Fc::Prepared const&, KernelSetup const&) {
  return std::make_unique<RowProduct>(op, d.inner, Gemv);
}

// Returns false when no primitive comes back, which makes chooseImplementation clear p and move on
// to the next entry.
bool packForOnednn(Fc const& op, Desc const& d, Fc::Prepared& p) {
  memory::dim const K = op.outputs;
  p.primitive = tryDnnl(false, [&](memory::format_tag) {
    auto srcMd = memory::desc({d.rows, d.inner}, memory::data_type::f32, memory::format_tag::nc);
    auto dstMd = memory::desc({d.rows, K}, memory::data_type::f32, memory::format_tag::nc);
    // The tag any leaves the weight layout to oneDNN; the layout it picked is read back from the
    // primitive descriptor when the weights are packed.
    auto any = memory::desc({K, d.inner}, memory::data_type::f32, memory::format_tag::any);
    auto biasMd = memory::desc({K}, memory::data_type::f32, memory::format_tag::a);
    auto desc = op.bias.empty()
                    ? dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, srcMd, any, dstMd)
                    : dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, srcMd, any, biasMd, dstMd);
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd = dnnl::primitive_desc(
        dnnl::inner_product_forward::primitive_desc(desc, kernelAttributes(dnnl::post_ops()), cpuEngine()));
    shared->plainSrc = srcMd;
    shared->plainDst = dstMd;
    // Kept beside the packed weights because save needs the plain layout to unpack them.
    shared->plainWeights = memory::desc({K, d.inner}, memory::data_type::f32, memory::format_tag::oi);
    // This memory wraps the op's own bias values without copying them; the cast is there because
    // oneDNN takes a non-const pointer.
    if (!op.bias.empty()) shared->bias = dnnl::memory(biasMd, cpuEngine(), const_cast<float*>(op.bias.data()));
    return shared;
  });
  if (!p.primitive) return false;
  p.primitive->weights = packWeights(op.kernel.data(), p.primitive->plainWeights, p.primitive->pd.weights_desc());
  return true;
}

std::unique_ptr<Kernel> onednn(Fc const&, Desc const& d, Fc::Prepared const& p, KernelSetup const& s) {
  return dnnlKernel(p.primitive, s, d.inPixels, d.outPixels);
}

std::unique_ptr<Kernel> reference(Fc const& op, Desc const& d, Fc::Prepared const&, KernelSetup const&) {
  return std::make_unique<ReferenceFullyConnected>(op, d.rows, d.inner);
}

// Order matters: the first entry that fits wins, and usesPrimitive takes the last to be the
// reference. The list is static, so the pointer kept in chosen_ stays valid.
Implementations<Fc, Desc, Fc::Prepared> const& fullyConnectedImplementations() {
  static Implementations<Fc, Desc, Fc::Prepared> const list{
      {"gemv_f32_avx512", fitsRowProduct<host_cpu::Isa::kAvx512>, nullptr, rowProduct<gemv_f32_avx512>},
      {"gemv_f32_avx2", fitsRowProduct<host_cpu::Isa::kAvx2>, nullptr, rowProduct<gemv_f32_avx2>},
      {"gemv_f32_baseline", fitsRowProduct<host_cpu::Isa::kBaseline>, nullptr, rowProduct<gemv_f32_baseline>},
      {"onednn_inner_product", always, packForOnednn, onednn},
      {"reference", always, nullptr, reference},
  };
  return list;
}

}  // namespace

FullyConnectedOp::FullyConnectedOp() = default;
FullyConnectedOp::~FullyConnectedOp() = default;

std::string FullyConnectedOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  int32_t const rank = in[0].nbDims;
  if (rank < 3) return cat("needs an input of at least 3 dimensions, not ", str(in[0]));
  if (outputs < 1) return cat("has ", outputs, " outputs");
  int64_t const inner = volume(in[0], rank - 3, rank);
  // The product is computed in 64 bits, as inner is. An input of (512, 7, 7) with 1000 outputs
  // needs 25088 x 1000 = 25088000 weights.
  if (static_cast<int64_t>(kernel.size()) != outputs * inner)
    return cat("kernel weights hold ", kernel.size(), " values; expected ", outputs, " outputs x ", inner, " inputs (",
               in[0].d[rank - 3], " x ", in[0].d[rank - 2], " x ", in[0].d[rank - 1], ") = ", outputs * inner);
  if (!bias.empty() && static_cast<int64_t>(bias.size()) != outputs)
    return cat("bias weights hold ", bias.size(), " values; expected none or one per output (", outputs, ")");
  Dims result = in[0];
  result.d[rank - 3] = outputs;
  result.d[rank - 2] = 1;
  result.d[rank - 1] = 1;
  if (std::string problem = shapeProblem(result); !problem.empty()) return cat("output ", problem);
  out = {result};
  return {};
}

void FullyConnectedOp::save(PlanWriter& w) const {
  w.i32(outputs);
  // A prepared oneDNN kernel holds the only copy of the weights, packed.
  std::shared_ptr<DnnlPrimitive> const& packed = prepared_.primitive;
  // A null kernel beside a primitive means that prepare released the plain weights; unpacking them
  // keeps the saved form the same whichever implementation was chosen.
  w.weights(packed && kernel.data() == nullptr ? Blob(unpackWeights(packed->weights, packed->plainWeights)) : kernel);
  w.weights(bias);
}

std::unique_ptr<Op> FullyConnectedOp::load(PlanReader& r) {
  auto op = std::make_unique<FullyConnectedOp>();
  // Reads in the order save writes: outputs, kernel, bias.
  op->outputs = r.i32("outputs");
  op->kernel = r.weights("kernel weights");
  op->bias = r.weights("bias weights");
  return op;
}

// Leading dimensions multiply into rows and the last three into inner: (4, 512, 7, 7) gives 4 rows
// of 25088.
FullyConnectedDesc FullyConnectedOp::desc() const {
  int32_t const rank = in_[0].nbDims;
  return {volume(in_[0], 0, rank - 3), volume(in_[0], rank - 3, rank), inPixels_, outPixels_[0]};
}

void FullyConnectedOp::prepare(Shapes const& in, Shapes const& out, bool reference) {
  // Comes before desc(), which reads the shapes and pixel strides held by the base class.
  Op::prepare(in, out, reference);
  prepared_ = {};
  chosen_ = &chooseImplementation(fullyConnectedImplementations(), *this, desc(), host_cpu::cpuFeatures(), reference,
                                  prepared_);
  // Only the oneDNN entry sets a primitive; the other kernels read the plain weights while
  // running, so for them the kernel stays.
  if (prepared_.primitive) kernel.release();
}

// True for the direct products as well as oneDNN: anything chosen other than the reference.
bool FullyConnectedOp::usesPrimitive() const {
  return chosen_ != nullptr && chosen_ != &fullyConnectedImplementations().back();
}

std::unique_ptr<Kernel> FullyConnectedOp::createKernel(KernelSetup const& setup) const {
  return chosen_->create(*this, desc(), prepared_, setup);
}

}  // namespace nvinfer_cpu
