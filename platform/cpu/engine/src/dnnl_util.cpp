#include "dnnl_util.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "quantize.h"
#include "text.h"
#include "threads.h"

namespace nvinfer_cpu {

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

bool fusableIntoConvolution(Fn fn) {
  switch (fn) {
    case Fn::kSILU:
    case Fn::kRELU:
    case Fn::kLEAKY_RELU:
    case Fn::kSIGMOID:
    case Fn::kTANH:
    case Fn::kELU:
    case Fn::kCLIP:
      return true;
    default:
      return false;
  }
}

bool appendActivation(Activation const& a, dnnl::post_ops& ops) {
  using dnnl::algorithm;
  switch (a.fn) {
    case Fn::kNONE:
      return true;
    case Fn::kSILU:
      ops.append_eltwise(1.0f, algorithm::eltwise_swish, 1.0f, 0.0f);
      return true;
    case Fn::kRELU:
      ops.append_eltwise(1.0f, algorithm::eltwise_relu, 0.0f, 0.0f);
      return true;
    case Fn::kLEAKY_RELU:
      ops.append_eltwise(1.0f, algorithm::eltwise_relu, a.alpha, 0.0f);
      return true;
    case Fn::kSIGMOID:
      ops.append_eltwise(1.0f, algorithm::eltwise_logistic, 0.0f, 0.0f);
      return true;
    case Fn::kTANH:
      ops.append_eltwise(1.0f, algorithm::eltwise_tanh, 0.0f, 0.0f);
      return true;
    case Fn::kELU:
      ops.append_eltwise(1.0f, algorithm::eltwise_elu, a.alpha, 0.0f);
      return true;
    case Fn::kCLIP:
      ops.append_eltwise(1.0f, algorithm::eltwise_clip, a.alpha, a.beta);
      return true;
    default:
      return false;
  }
}

dnnl::memory packWeights(void const* values, dnnl::memory::desc const& plain, dnnl::memory::desc const& packed) {
  dnnl::memory source(plain, cpuEngine(), const_cast<void*>(values));
  dnnl::memory target(packed, cpuEngine());
  dnnl::stream stream(cpuEngine());
  dnnl::reorder(source, target).execute(stream, source, target);
  stream.wait();
  return target;
}

std::vector<float> unpackWeights(dnnl::memory const& packed, dnnl::memory::desc const& plain) {
  std::vector<float> values(plain.get_size() / sizeof(float));
  dnnl::memory source = packed, target(plain, cpuEngine(), values.data());
  dnnl::stream stream(cpuEngine());
  dnnl::reorder(source, target).execute(stream, source, target);
  stream.wait();
  return values;
}

dnnl::primitive_attr kernelAttributes(dnnl::post_ops const& ops) {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  attr.set_post_ops(ops);
  return attr;
}

dnnl::memory::desc sampleDesc(dnnl::memory::desc const& plain, int64_t pixelStride) {
  if (pixelStride == 0) return plain;
  dnnl::memory::dims const d = plain.dims();  // n, c, h, w
  return dnnl::memory::desc(d, plain.data_type(),
                            dnnl::memory::dims{d[2] * d[3] * pixelStride, 1, d[3] * pixelStride, pixelStride});
}

bool isReferenceCode(dnnl::primitive_desc const& pd) { return std::string(pd.impl_info_str()).rfind("ref", 0) == 0; }

std::shared_ptr<DnnlPrimitive> requirePrimitive(Op const& op, std::shared_ptr<DnnlPrimitive> fast) {
  if (!fast && op.channelsLast())
    throw std::runtime_error(cat("oneDNN has no ", op.kindName(), " for the channels-last tensors planned for it"));
  return fast;
}

void splitIntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                    int64_t padTop,
                    std::function<dnnl::primitive_desc(int64_t ih, int64_t oh, int64_t top, int64_t bottom)> band) {
  // Four bands per thread balance a thread that falls behind; bands of fewer rows than
  // kMinimumRows would spend more on the weights than on the rows.
  constexpr int64_t kBandsPerThread = 4, kMinimumRows = 4;
  int64_t const threads = cudart_cpu::availableThreads();
  int64_t const C = in[0], H = in[1], W = in[2], K = out[0], OH = out[1], OW = out[2];
  int64_t const count = std::min(kBandsPerThread * threads, OH / kMinimumRows);
  if (threads < 2 || count < 2 * threads) return;
  std::map<std::array<int64_t, 4>, size_t> shapes;
  std::vector<dnnl::primitive_desc> pds;
  std::vector<DnnlPrimitive::Band> bands;
  ThreadLimit const one(1);
  try {
    for (int64_t b = 0, oy = 0; b < count; ++b) {
      int64_t const rows = OH / count + (b < OH % count ? 1 : 0);
      int64_t const first = oy * stride - padTop, end = (oy + rows - 1) * stride - padTop + span;
      std::array<int64_t, 4> const shape{std::min(end, H) - std::max(first, int64_t{0}), rows,
                                         std::max(-first, int64_t{0}), std::max(end - H, int64_t{0})};
      auto [at, added] = shapes.emplace(shape, pds.size());
      if (added) {
        dnnl::primitive_desc pd = band(shape[0], shape[1], shape[2], shape[3]);
        if (pd.weights_desc() != p.pd.weights_desc() || isReferenceCode(pd)) return;
        pds.push_back(pd);
      }
      bands.push_back({at->second, std::max(first, int64_t{0}) * W * C, oy * OW * K});
      oy += rows;
    }
  } catch (dnnl::error const&) {
    return;
  }
  p.bandPds = std::move(pds);
  p.bands = std::move(bands);
}

namespace {

class DnnlKernel : public Kernel {
 public:
  DnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
             std::vector<int64_t> const& inPixels, int64_t outPixels)
      : shared_(std::move(shared)), scratch_(*setup.scratch), primitive_(shared_->pd.get()) {
    dnnl::primitive_desc const& pd = shared_->pd;
    auto memory = [](dnnl::memory::desc const& d) { return dnnl::memory(d, cpuEngine(), DNNL_MEMORY_NONE); };
    tensorSrc_ = memory(sampleDesc(shared_->plainSrc, inPixels[0]));
    tensorDst_ = memory(sampleDesc(shared_->plainDst, outPixels));
    src_ = pd.src_desc() == tensorSrc_.get_desc() ? tensorSrc_ : memory(pd.src_desc());
    dst_ = pd.dst_desc() == tensorDst_.get_desc() ? tensorDst_ : memory(pd.dst_desc());
    // Only integer convolutions scale their source; their sources are (n, c, h, w).
    auto const quantized = [&] {
      return dnnl::memory::desc(shared_->plainSrc.dims(), dnnl::memory::data_type::s8,
                                dnnl::memory::format_tag::nhwc);
    };
    if (shared_->sourceScale != 1.0f && inPixels[0] > 0 && pd.src_desc() == quantized()) {
      quantizeStride_ = inPixels[0];
      scratch_.reserve(ScratchPool::kSource, pd.src_desc().get_size());
    } else if (src_ != tensorSrc_) {
      dnnl::primitive_attr attr;
      if (shared_->sourceScale != 1.0f) attr.set_output_scales(0, {shared_->sourceScale});
      toPrimitive_ = dnnl::reorder(
          dnnl::reorder::primitive_desc(cpuEngine(), tensorSrc_.get_desc(), cpuEngine(), src_.get_desc(), attr));
      scratch_.reserve(ScratchPool::kSource, pd.src_desc().get_size());
    }
    if (dst_ != tensorDst_) {
      toTensor_ = dnnl::reorder(dst_, tensorDst_);
      scratch_.reserve(ScratchPool::kDestination, pd.dst_desc().get_size());
    }
    scratchpad_ = memory(pd.scratchpad_desc());
    scratch_.reserve(ScratchPool::kPrimitive, pd.scratchpad_desc().get_size());
    args_ = {{DNNL_ARG_SRC, src_}, {DNNL_ARG_DST, dst_}, {DNNL_ARG_SCRATCHPAD, scratchpad_}};
    if (shared_->weights) args_.emplace(DNNL_ARG_WEIGHTS, shared_->weights);
    if (shared_->bias) args_.emplace(DNNL_ARG_BIAS, shared_->bias);
    if (shared_->residual) {
      residual_ = memory(sampleDesc(shared_->plainDst, inPixels.at(1)));
      fromResidual_ = dnnl::reorder(residual_, dst_);
    }
    if (!shared_->bands.empty()) prepareBands(memory);
  }

  void run(RunArgs const& args) override {
    if (src_ != tensorSrc_) src_.set_data_handle(scratch_.get(ScratchPool::kSource));
    if (toTensor_) dst_.set_data_handle(scratch_.get(ScratchPool::kDestination));
    scratchpad_.set_data_handle(scratch_.get(ScratchPool::kPrimitive));
    for (int32_t n = 0; n < args.batch; ++n) {
      // Without a reorder, the primitive works on the tensors themselves.
      tensorSrc_.set_data_handle(args.in[0].sample(n));
      tensorDst_.set_data_handle(args.out[0].sample(n));
      if (toPrimitive_) copy(toPrimitive_, tensorSrc_, src_, args.stream);
      if (quantizeStride_ > 0) {
        dnnl::memory::dims const d = shared_->plainSrc.dims();
        quantizeChannelsLast(args.in[0].sample(n), d[2] * d[3], d[1], quantizeStride_, shared_->sourceScale,
                             static_cast<int8_t*>(src_.get_data_handle()));
      }
      if (residual_) {
        residual_.set_data_handle(args.in[1].sample(n));
        copy(fromResidual_, residual_, dst_, args.stream);
      }
      if (threadStreams_.empty())
        primitive_.execute(args.stream, args_);
      else
        runBands();
      if (toTensor_) copy(toTensor_, dst_, tensorDst_, args.stream);
    }
    args.stream.wait();
  }

 private:
  template <typename Memory>
  void prepareBands(Memory memory) {
    int const threads = cudart_cpu::availableThreads();
    size_t largest = 0;
    for (dnnl::primitive_desc const& pd : shared_->bandPds) {
      bandPrimitives_.emplace_back(pd);
      largest = std::max(largest, pd.scratchpad_desc().get_size());
      bandScratchpads_.emplace_back();
      for (int t = 0; t < threads; ++t) bandScratchpads_.back().push_back(memory(pd.scratchpad_desc()));
    }
    bandScratchpadBytes_ = (largest + 63) / 64 * 64;
    scratch_.reserve(ScratchPool::kPrimitive, bandScratchpadBytes_ * threads);
    for (int t = 0; t < threads; ++t) threadStreams_.emplace_back(cpuEngine());
    for (DnnlPrimitive::Band const& band : shared_->bands) {
      dnnl::primitive_desc const& pd = shared_->bandPds[band.pd];
      bandSrc_.push_back(memory(pd.src_desc()));
      bandDst_.push_back(memory(pd.dst_desc()));
      bandArgs_.emplace_back();
      for (int t = 0; t < threads; ++t) {
        std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, bandSrc_.back()},
                                                   {DNNL_ARG_DST, bandDst_.back()},
                                                   {DNNL_ARG_SCRATCHPAD, bandScratchpads_[band.pd][t]},
                                                   {DNNL_ARG_WEIGHTS, shared_->weights}};
        if (shared_->bias) args.emplace(DNNL_ARG_BIAS, shared_->bias);
        bandArgs_.back().push_back(std::move(args));
      }
    }
  }

  void runBands() {
    auto* src = static_cast<float*>(src_.get_data_handle());
    auto* dst = static_cast<float*>(dst_.get_data_handle());
    auto* scratchpad = static_cast<char*>(scratch_.get(ScratchPool::kPrimitive));
    std::vector<DnnlPrimitive::Band> const& bands = shared_->bands;
    for (size_t b = 0; b < bands.size(); ++b) {
      bandSrc_[b].set_data_handle(src + bands[b].srcOffset);
      bandDst_[b].set_data_handle(dst + bands[b].dstOffset);
    }
    int const threads = static_cast<int>(threadStreams_.size());
    for (std::vector<dnnl::memory>& perThread : bandScratchpads_)
      for (int t = 0; t < threads; ++t) perThread[t].set_data_handle(scratchpad + t * bandScratchpadBytes_);
    std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (size_t b = 0; b < bands.size(); ++b) {
      int const t = omp_get_thread_num();
      try {
        bandPrimitives_[bands[b].pd].execute(threadStreams_[t], bandArgs_[b][t]);
        threadStreams_[t].wait();
      } catch (...) {
#pragma omp critical
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // oneDNN gives a reorder every thread it may use; ours are copies of a layer's tensors, which
  // get the threads our own loops would.
  static void copy(dnnl::reorder& reorder, dnnl::memory& from, dnnl::memory& to, dnnl::stream& stream) {
    ThreadLimit const limit(loopTeam(static_cast<int64_t>(from.get_desc().get_size() / sizeof(float))));
    reorder.execute(stream, from, to);
  }

  std::shared_ptr<DnnlPrimitive const> shared_;
  ScratchPool& scratch_;
  dnnl::primitive primitive_;
  dnnl::reorder toPrimitive_, toTensor_, fromResidual_;
  dnnl::memory tensorSrc_, tensorDst_, src_, dst_, residual_, scratchpad_;
  int64_t quantizeStride_ = 0;  // a channels-last source quantised by our own loop
  std::unordered_map<int, dnnl::memory> args_;
  // With bands: a primitive per band shape, a stream and scratchpad per thread, memory per band.
  std::vector<dnnl::primitive> bandPrimitives_;
  std::vector<std::vector<dnnl::memory>> bandScratchpads_;  // [band shape][thread]
  size_t bandScratchpadBytes_ = 0;
  std::vector<dnnl::stream> threadStreams_;
  std::vector<dnnl::memory> bandSrc_, bandDst_;
  std::vector<std::vector<std::unordered_map<int, dnnl::memory>>> bandArgs_;  // [band][thread]
};

}  // namespace

std::unique_ptr<Kernel> dnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
                                   std::vector<int64_t> const& inPixels, int64_t outPixels) {
  return std::make_unique<DnnlKernel>(std::move(shared), setup, inPixels, outPixels);
}

}  // namespace nvinfer_cpu
