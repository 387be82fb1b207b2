#include <algorithm>

#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../text.h"
#include "matrix_vector.h"
#include "ops.h"

namespace nvinfer_cpu {
namespace {

// A product of one row reads each weight once, so its time follows the weights: a thread for
// every this many of them (some tens of microseconds of reading).
constexpr int64_t kWeightsPerThread = 65536;

using dnnl::memory;

class ReferenceFullyConnected : public Kernel {
 public:
  ReferenceFullyConnected(FullyConnectedOp const& op, int64_t rows, int64_t inner)
      : op_(op), rows_(rows), inner_(inner) {}

  void run(RunArgs const& args) override {
    int32_t const K = op_.outputs;
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t m = 0; m < rows_; ++m) {
        float const* src = args.in[0].sample(n) + m * inner_;
        float* dst = args.out[0].sample(n) + m * K;
        for (int32_t k = 0; k < K; ++k) {
          float acc = op_.bias.empty() ? 0.0f : op_.bias[k];
          for (int64_t i = 0; i < inner_; ++i) acc += op_.kernel[k * inner_ + i] * src[i];
          dst[k] = acc;
        }
      }
  }

 private:
  FullyConnectedOp const& op_;
  int64_t rows_, inner_;
};

// One row per sample: our own product over the plan's weights as they are, its outputs shared
// among the team in blocks of rows.
class RowProduct : public Kernel {
 public:
  RowProduct(FullyConnectedOp const& op, int64_t inner)
      : op_(op), inner_(inner), team_(cudart_cpu::teamSize(inner * op.outputs, kWeightsPerThread)) {}

  void run(RunArgs const& args) override {
    MatrixVectors const p{op_.kernel.data(),
                          op_.bias.empty() ? nullptr : op_.bias.data(),
                          inner_,
                          args.batch,
                          args.in[0].data,
                          args.in[0].batchStride,
                          args.out[0].data,
                          args.out[0].batchStride};
    int64_t const K = op_.outputs, blocks = (K + kMatrixRowBlock - 1) / kMatrixRowBlock;
    cudart_cpu::parallelFor(blocks, team_, [&](int64_t begin, int64_t end) {
      multiplyRows(p, begin * kMatrixRowBlock, std::min(end * kMatrixRowBlock, K));
    });
  }

 private:
  FullyConnectedOp const& op_;
  int64_t inner_;
  int team_;
};

}  // namespace

FullyConnectedOp::FullyConnectedOp() = default;
FullyConnectedOp::~FullyConnectedOp() = default;

std::string FullyConnectedOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  int32_t const rank = in[0].nbDims;
  if (rank < 3) return cat("needs an input of at least 3 dimensions, not ", str(in[0]));
  if (outputs < 1) return cat("has ", outputs, " outputs");
  int64_t const inner = volume(in[0], rank - 3, rank);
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
  w.weights(fast_ && kernel.data() == nullptr ? Blob(unpackWeights(fast_->weights, fast_->plainWeights)) : kernel);
  w.weights(bias);
}

std::unique_ptr<Op> FullyConnectedOp::load(PlanReader& r) {
  auto op = std::make_unique<FullyConnectedOp>();
  op->outputs = r.i32("outputs");
  op->kernel = r.weights("kernel weights");
  op->bias = r.weights("bias weights");
  return op;
}

void FullyConnectedOp::prepare(Shapes const& in, Shapes const& out, bool reference) {
  Op::prepare(in, out, reference);
  if (reference) return;
  int32_t const rank = in[0].nbDims;
  memory::dim const rows = volume(in[0], 0, rank - 3), inner = volume(in[0], rank - 3, rank), K = outputs;
  rowProduct_ = rows == 1;
  if (rowProduct_) return;
  fast_ = tryDnnl(false, [&](memory::format_tag) {
    auto srcMd = memory::desc({rows, inner}, memory::data_type::f32, memory::format_tag::nc);
    auto dstMd = memory::desc({rows, K}, memory::data_type::f32, memory::format_tag::nc);
    auto any = memory::desc({K, inner}, memory::data_type::f32, memory::format_tag::any);
    auto biasMd = memory::desc({K}, memory::data_type::f32, memory::format_tag::a);
    auto desc = bias.empty()
                    ? dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, srcMd, any, dstMd)
                    : dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, srcMd, any, biasMd, dstMd);
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd = dnnl::primitive_desc(
        dnnl::inner_product_forward::primitive_desc(desc, kernelAttributes(dnnl::post_ops()), cpuEngine()));
    shared->plainSrc = srcMd;
    shared->plainDst = dstMd;
    shared->plainWeights = memory::desc({K, inner}, memory::data_type::f32, memory::format_tag::oi);
    if (!bias.empty()) shared->bias = dnnl::memory(biasMd, cpuEngine(), const_cast<float*>(bias.data()));
    return shared;
  });
  if (!fast_) return;
  fast_->weights = packWeights(kernel.data(), fast_->plainWeights, fast_->pd.weights_desc());
  kernel.release();
}

std::unique_ptr<Kernel> FullyConnectedOp::createKernel(KernelSetup const& setup) const {
  int32_t const rank = in_[0].nbDims;
  int64_t const inner = volume(in_[0], rank - 3, rank);
  if (rowProduct_) return std::make_unique<RowProduct>(*this, inner);
  if (fast_) return dnnlKernel(fast_, setup, inPixels_, outPixels_[0]);
  return std::make_unique<ReferenceFullyConnected>(*this, volume(in_[0], 0, rank - 3), inner);
}

}  // namespace nvinfer_cpu
