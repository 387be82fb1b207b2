#include <map>

#include "../dnnl_util.h"
#include "../text.h"
#include "ops.h"

namespace nvinfer_cpu {
namespace {

// Fewer outputs per band would spend more on starting a band than on its products. A product of
// one sample reads each weight once, so its time follows the weights: a thread for every this
// many of them (some tens of microseconds of reading).
constexpr int64_t kMinimumBandOutputs = 64, kWeightsPerBandThread = 65536;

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
  // A prepared fast kernel holds the only copy of the weights, packed whole or in bands of rows.
  w.weights(fast_ && kernel.data() == nullptr ? Blob(unpackedKernel()) : kernel);
  w.weights(bias);
}

std::vector<float> FullyConnectedOp::unpackedKernel() const {
  if (fast_->bands.empty()) return unpackWeights(fast_->weights, fast_->plainWeights);
  memory::dim const inner = fast_->plainWeights.dims()[1];
  std::vector<float> values;
  for (DnnlPrimitive::Band const& band : fast_->bands) {
    memory::dim const maps = fast_->bandPds[band.pd].dst_desc().dims()[1];
    std::vector<float> const rows =
        unpackWeights(band.weights, memory::desc({maps, inner}, memory::data_type::f32, memory::format_tag::oi));
    values.insert(values.end(), rows.begin(), rows.end());
  }
  return values;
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
  auto srcMd = memory::desc({rows, inner}, memory::data_type::f32, memory::format_tag::nc);
  // The product for `maps` outputs from `first` on.
  auto describe = [&](memory::dim maps) {
    auto dstMd = memory::desc({rows, maps}, memory::data_type::f32, memory::format_tag::nc);
    auto any = memory::desc({maps, inner}, memory::data_type::f32, memory::format_tag::any);
    auto biasMd = memory::desc({maps}, memory::data_type::f32, memory::format_tag::a);
    auto desc = bias.empty()
                    ? dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, srcMd, any, dstMd)
                    : dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, srcMd, any, biasMd, dstMd);
    return dnnl::primitive_desc(
        dnnl::inner_product_forward::primitive_desc(desc, kernelAttributes(dnnl::post_ops()), cpuEngine()));
  };
  // Those outputs' weights packed as the primitive prefers, and their biases.
  auto pack = [&](memory::dim first, memory::dim maps, dnnl::primitive_desc const& pd, dnnl::memory& weights,
                  dnnl::memory& biases) {
    auto plain = memory::desc({maps, inner}, memory::data_type::f32, memory::format_tag::oi);
    weights = packWeights(kernel.data() + first * inner, plain, pd.weights_desc());
    auto biasMd = memory::desc({maps}, memory::data_type::f32, memory::format_tag::a);
    if (!bias.empty()) biases = dnnl::memory(biasMd, cpuEngine(), const_cast<float*>(bias.data()) + first);
  };
  fast_ = tryDnnl(false, [&](memory::format_tag) {
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd = describe(K);
    shared->plainSrc = srcMd;
    shared->plainDst = memory::desc({rows, K}, memory::data_type::f32, memory::format_tag::nc);
    shared->plainWeights = memory::desc({K, inner}, memory::data_type::f32, memory::format_tag::oi);
    return shared;
  });
  if (!fast_) return;
  // One sample's outputs in bands, each on a one-thread primitive with its own rows of weights, in
  // place of the whole layer's, which are then never packed.
  int const threads = cudart_cpu::teamSize(inner * K, kWeightsPerBandThread);
  int64_t const count = std::min<int64_t>(K / kMinimumBandOutputs, kBandsPerThread * threads);
  if (rows == 1 && threads > 1 && count > 1) {
    ThreadLimit const one(1);
    std::map<memory::dim, size_t> shapes;
    for (auto [first, maps] : evenParts(K, count)) {
      DnnlPrimitive::Band band{0, 0, first * static_cast<int64_t>(sizeof(float)), {}, {}};
      dnnl::primitive_desc const pd = describe(maps);
      if (isReferenceCode(pd)) {
        fast_->bandPds.clear();
        fast_->bands.clear();
        break;
      }
      auto [at, added] = shapes.emplace(maps, fast_->bandPds.size());
      if (added) fast_->bandPds.push_back(pd);
      band.pd = at->second;
      pack(first, maps, pd, band.weights, band.bias);
      fast_->bands.push_back(std::move(band));
    }
    fast_->bandTeam = threads;
  }
  if (fast_->bands.empty()) pack(0, K, fast_->pd, fast_->weights, fast_->bias);
  kernel.release();
}

std::unique_ptr<Kernel> FullyConnectedOp::createKernel(KernelSetup const& setup) const {
  if (fast_) return dnnlKernel(fast_, setup, inPixels_, outPixels_[0]);
  int32_t const rank = in_[0].nbDims;
  return std::make_unique<ReferenceFullyConnected>(*this, volume(in_[0], 0, rank - 3), volume(in_[0], rank - 3, rank));
}

}  // namespace nvinfer_cpu
