#include "dnnl_util.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "kernels/dnnl_isa.h"
#include "quantize.h"
#include "text.h"
#include "threads.h"

namespace nvinfer_cpu {

dnnl::engine& cpuEngine() {
  static dnnl::engine engine = (capDnnlIsa(), dnnl::engine(dnnl::engine::kind::cpu, 0));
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

bool denseChannelsLast(dnnl::memory::desc const& d) {
  return d == dnnl::memory::desc(d.dims(), d.data_type(), dnnl::memory::format_tag::nhwc);
}

bool isReferenceCode(dnnl::primitive_desc const& pd) { return std::string(pd.impl_info_str()).rfind("ref", 0) == 0; }

std::shared_ptr<DnnlPrimitive> requirePrimitive(Op const& op, std::shared_ptr<DnnlPrimitive> fast) {
  if (!fast && op.channelsLast())
    throw std::runtime_error(cat("oneDNN has no ", op.kindName(), " for the channels-last tensors planned for it"));
  return fast;
}

std::vector<std::pair<int64_t, int64_t>> evenParts(int64_t total, int64_t parts) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t p = 0, first = 0; p < parts; ++p) {
    int64_t const length = total / parts + (p < total % parts ? 1 : 0);
    ranges.emplace_back(first, length);
    first += length;
  }
  return ranges;
}

namespace {

// Bands of fewer rows than kMinimumRows spend more on the weights than on the rows, unless there
// are fewer rows than threads.
constexpr int64_t kMinimumRows = 4;

// Bands of one height where a count up to kBandsPerThread per thread divides the rows: every
// band shape is a primitive with generated code of its own, and equal bands need only the first,
// a middle and the last.
int64_t bandCount(int64_t rows, int64_t threads) {
  if (threads < 2) return 1;
  int64_t const most = kBandsPerThread * threads;
  int64_t const wanted = std::min(std::max(rows / kMinimumRows, std::min(rows, threads)), most);
  for (int64_t count = wanted; count <= std::min(rows, most); ++count)
    if (rows % count == 0) return count;
  return wanted;
}

}  // namespace

void splitIntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                    int64_t padTop, int64_t work, BandDescriber const& band) {
  int64_t const C = in[0], H = in[1], W = in[2], K = out[0], OH = out[1], OW = out[2];
  int const threads = cudart_cpu::teamSize(work, kFlopsPerBandThread);
  int64_t const count = bandCount(OH, threads);
  if (count < 2) return;
  int64_t const srcBytes = dnnl::memory::data_type_size(p.pd.src_desc().data_type());
  int64_t const dstBytes = dnnl::memory::data_type_size(p.pd.dst_desc().data_type());
  ThreadLimit const one(1);
  // The band of `rows` output rows from oy: the input rows it reads, its rows, its top and
  // bottom padding.
  auto const shapeOf = [&](int64_t oy, int64_t rows) {
    int64_t const first = oy * stride - padTop, end = (oy + rows - 1) * stride - padTop + span;
    return std::array<int64_t, 4>{std::min(end, H) - std::max(first, int64_t{0}), rows, std::max(-first, int64_t{0}),
                                  std::max(end - H, int64_t{0})};
  };
  auto const make = [&](dnnl::memory::desc const& weights, std::array<int64_t, 4> const& shape) {
    return band(weights, shape[0], shape[1], shape[2], shape[3]);
  };
  // The bands' primitives with the weights in this layout; false when one takes another or
  // reference code.
  auto const tryLayout = [&](dnnl::memory::desc const& weights) {
    std::map<std::array<int64_t, 4>, size_t> shapes;
    std::vector<dnnl::primitive_desc> pds;
    std::vector<DnnlPrimitive::Band> bands;
    try {
      for (auto [oy, rows] : evenParts(OH, count)) {
        auto [at, added] = shapes.emplace(shapeOf(oy, rows), pds.size());
        if (added) {
          dnnl::primitive_desc pd = make(weights, at->first);
          if (pd.weights_desc() != weights || isReferenceCode(pd)) return false;
          pds.push_back(pd);
        }
        int64_t const firstRow = std::max(oy * stride - padTop, int64_t{0});
        bands.push_back({at->second, firstRow * W * C * srcBytes, oy * OW * K * dstBytes});
      }
    } catch (dnnl::error const&) {
      return false;
    }
    p.bandPds = std::move(pds);
    p.bands = std::move(bands);
    p.bandTeam = threads;
    return true;
  };
  if (tryLayout(p.pd.weights_desc())) return;
  // Some primitives pack FP32 weights for the height of their input: take the layout of a band's
  // own choice for every band, and pack the weights in it instead.
  dnnl::memory::desc const& packed = p.pd.weights_desc();
  if (packed.data_type() != dnnl::memory::data_type::f32) return;
  try {
    dnnl::memory::desc const any(packed.dims(), packed.data_type(), dnnl::memory::format_tag::any);
    dnnl::memory::desc const chosen = make(any, shapeOf(0, OH / count)).weights_desc();
    if (!tryLayout(chosen)) return;
    dnnl::memory repacked(chosen, cpuEngine());
    dnnl::stream stream(cpuEngine());
    dnnl::reorder(p.weights, repacked).execute(stream, p.weights, repacked);
    stream.wait();
    p.weights = repacked;
  } catch (dnnl::error const&) {
    p.bandPds.clear();
    p.bands.clear();
  }
}

namespace {

// The arguments of one execution as oneDNN's C interface takes them. The C++ call takes a map,
// which a band would have to keep for every thread or build, allocating, on every call.
class Args {
 public:
  // An empty memory (no weights, no bias) is left out.
  Args& add(int arg, dnnl::memory const& memory) {
    if (memory) args_[count_++] = {arg, memory.get()};
    return *this;
  }
  void execute(dnnl::primitive const& primitive, dnnl::stream& stream) const {
    dnnl::error::wrap_c_api(dnnl_primitive_execute(primitive.get(), stream.get(), count_, args_.data()),
                            "could not execute a primitive");
  }

 private:
  std::array<dnnl_exec_arg_t, 5> args_{};
  int count_ = 0;
};

// A stream for each thread that may run a band at once.
class ThreadStreams {
 public:
  ThreadStreams() {
    for (int t = 0; t < cudart_cpu::availableThreads(); ++t) streams_.emplace_back(cpuEngine());
  }
  int threads() const { return static_cast<int>(streams_.size()); }
  // The calling thread's, inside a range of a job of at most threads() threads.
  dnnl::stream& mine() { return streams_[cudart_cpu::poolThread()]; }

 private:
  std::vector<dnnl::stream> streams_;
};

// Runs job(band) for bands [0, count) on at most `team` threads, each band on the calling
// thread's stream, which it waits for. oneDNN runs on each thread alone: it would open a region
// of its own for what it runs on every available thread.
template <typename Job>
void runBands(int64_t count, int team, ThreadStreams& streams, Job const& job) {
  cudart_cpu::parallelFor(count, std::min(team, streams.threads()), [&](int64_t begin, int64_t end) {
    ThreadLimit const one(1);
    dnnl::stream& stream = streams.mine();
    for (int64_t b = begin; b < end; ++b) job(b, stream);
    stream.wait();
  });
}

// Ranges of rows: first row and count.
using Rows = std::vector<std::pair<int64_t, int64_t>>;

// A reorder of one (1, C, H, W) sample between two layouts, in bands of rows on one-thread
// reorders; in one piece for other shapes and small tensors.
class Reorder {
 public:
  Reorder() = default;
  Reorder(dnnl::memory::desc const& from, dnnl::memory::desc const& to, dnnl::primitive_attr const& attr = {})
      : team_(loopTeam(static_cast<int64_t>(to.get_size() / dnnl::memory::data_type_size(to.data_type())))) {
    int64_t const rows = inRows(from, to) ? from.dims()[2] : 1;
    int64_t const count = team_ > 1 ? std::min(rows, kBandsPerThread * team_) : 1;
    add(from, to, attr, count == 1 ? Rows{{0, 0}} : evenParts(rows, count));
  }
  // In the given bands of rows, which another job runs with execute().
  Reorder(dnnl::memory::desc const& from, dnnl::memory::desc const& to, Rows const& bands) : inBands_(true) {
    add(from, to, {}, bands);
  }
  explicit operator bool() const { return !bands_.empty(); }
  bool inBands() const { return inBands_; }

  // Rows of both layouts are a fixed stride apart, so that a range of rows is a tensor of its own.
  static bool inRows(dnnl::memory::desc const& from, dnnl::memory::desc const& to) {
    return from.dims().size() == 4 && rowStrided(from) && rowStrided(to);
  }

  void bind(void const* from, void* to) {
    for (size_t b = 0; b < bands_.size(); ++b) {
      from_[b].set_data_handle(const_cast<char*>(static_cast<char const*>(from)) + bands_[b].fromOffset);
      to_[b].set_data_handle(static_cast<char*>(to) + bands_[b].toOffset);
    }
  }
  void execute(int64_t b, dnnl::stream& stream) {
    Args().add(DNNL_ARG_FROM, from_[b]).add(DNNL_ARG_TO, to_[b]).execute(primitives_[bands_[b].primitive], stream);
  }
  // All bands, once bound, as a job of their own.
  void run(ThreadStreams& streams) {
    runBands(static_cast<int64_t>(bands_.size()), team_, streams,
             [&](int64_t b, dnnl::stream& stream) { execute(b, stream); });
  }

 private:
  // Bands of rows (first, count); a count of 0 stands for the whole tensor.
  void add(dnnl::memory::desc const& from, dnnl::memory::desc const& to, dnnl::primitive_attr const& attr,
           Rows const& bands) {
    ThreadLimit const one(1);
    std::map<int64_t, size_t> shapes;
    for (auto [y, height] : bands) {
      auto [at, added] = shapes.emplace(height, primitives_.size());
      dnnl::memory::desc const f = height == 0 ? from : withRows(from, height);
      dnnl::memory::desc const t = height == 0 ? to : withRows(to, height);
      if (added) primitives_.emplace_back(dnnl::reorder::primitive_desc(cpuEngine(), f, cpuEngine(), t, attr));
      bands_.push_back({at->second, y * rowBytes(from), y * rowBytes(to)});
      from_.push_back(dnnl::memory(f, cpuEngine(), DNNL_MEMORY_NONE));
      to_.push_back(dnnl::memory(t, cpuEngine(), DNNL_MEMORY_NONE));
    }
  }
  static bool rowStrided(dnnl::memory::desc const& d) {
    dnnl_memory_desc_t const& data = d.data;
    if (data.format_kind != dnnl_blocked || data.offset0 != 0) return false;
    for (int i = 0; i < data.format_desc.blocking.inner_nblks; ++i)
      if (data.format_desc.blocking.inner_idxs[i] == 2) return false;
    return data.padded_offsets[2] == 0;
  }
  static dnnl::memory::desc withRows(dnnl::memory::desc const& d, int64_t rows) {
    dnnl_memory_desc_t data = d.data;
    data.dims[2] = data.padded_dims[2] = rows;
    return dnnl::memory::desc(data);
  }
  static int64_t rowBytes(dnnl::memory::desc const& d) {
    return d.data.ndims == 4 ? d.data.format_desc.blocking.strides[2] * dnnl::memory::data_type_size(d.data_type())
                             : 0;
  }

  struct Band {
    size_t primitive;
    int64_t fromOffset, toOffset;
  };
  int team_ = 1;
  bool inBands_ = false;
  std::vector<dnnl::reorder> primitives_;
  std::vector<Band> bands_;
  std::vector<dnnl::memory> from_, to_;
};

class DnnlKernel : public Kernel {
 public:
  DnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
             std::vector<int64_t> const& inPixels, int64_t outPixels)
      : shared_(std::move(shared)), scratch_(*setup.scratch) {
    dnnl::primitive_desc const& pd = shared_->pd;
    auto memory = [](dnnl::memory::desc const& d) { return dnnl::memory(d, cpuEngine(), DNNL_MEMORY_NONE); };
    tensorSrc_ = memory(sampleDesc(shared_->plainSrc, inPixels[0]));
    tensorDst_ = memory(sampleDesc(shared_->plainDst, outPixels));
    src_ = pd.src_desc() == tensorSrc_.get_desc() ? tensorSrc_ : memory(pd.src_desc());
    dst_ = pd.dst_desc() == tensorDst_.get_desc() ? tensorDst_ : memory(pd.dst_desc());
    // Only integer convolutions quantise their source; their sources are (n, c, h, w).
    bool const quantizes = pd.src_desc().data_type() == dnnl::memory::data_type::u8;
    auto const quantized = [&] {
      return dnnl::memory::desc(shared_->plainSrc.dims(), dnnl::memory::data_type::u8,
                                dnnl::memory::format_tag::nhwc);
    };
    if (quantizes && inPixels[0] > 0 && pd.src_desc() == quantized()) {
      quantizeStride_ = inPixels[0];
      scratch_.reserve(ScratchPool::kSource, pd.src_desc().get_size());
    } else if (src_ != tensorSrc_) {
      dnnl::primitive_attr attr;
      if (quantizes) {
        attr.set_output_scales(0, {shared_->sourceScale});
        attr.set_zero_points(DNNL_ARG_DST, 0, {shared_->sourceZeroPoint});
      }
      toPrimitive_ = Reorder(tensorSrc_.get_desc(), src_.get_desc(), attr);
      scratch_.reserve(ScratchPool::kSource, pd.src_desc().get_size());
    }
    // The reorders of the output rows run inside the bands of rows that write them: no job, and
    // no wait for every thread, of their own.
    Rows outputRows;
    int64_t y = 0;
    for (DnnlPrimitive::Band const& band : shared_->bands) {
      int64_t const rows = shared_->bandPds[band.pd].dst_desc().dims()[2];
      outputRows.emplace_back(y, rows);
      y += rows;
    }
    auto const aroundOutput = [&](dnnl::memory::desc const& from, dnnl::memory::desc const& to) {
      return !outputRows.empty() && Reorder::inRows(from, to) ? Reorder(from, to, outputRows) : Reorder(from, to);
    };
    if (dst_ != tensorDst_) {
      toTensor_ = aroundOutput(dst_.get_desc(), tensorDst_.get_desc());
      scratch_.reserve(ScratchPool::kDestination, pd.dst_desc().get_size());
    }
    if (shared_->residual) fromResidual_ = aroundOutput(sampleDesc(shared_->plainDst, inPixels.at(1)), dst_.get_desc());
    if (shared_->bands.empty()) {
      // With bands the whole layer's primitive never runs, and making it would generate its code.
      primitive_ = dnnl::primitive(pd);
      scratchpad_ = memory(pd.scratchpad_desc());
      scratch_.reserve(ScratchPool::kPrimitive, pd.scratchpad_desc().get_size());
    } else {
      prepareBands(memory);
    }
  }

  void run(RunArgs const& args) override {
    void* const src = src_ != tensorSrc_ ? scratch_.get(ScratchPool::kSource) : nullptr;
    void* const dst = dst_ != tensorDst_ ? scratch_.get(ScratchPool::kDestination) : nullptr;
    for (int32_t n = 0; n < args.batch; ++n) {
      // Without a reorder, the primitive works on the tensors themselves.
      float const* in = args.in[0].sample(n);
      float* out = args.out[0].sample(n);
      src_.set_data_handle(src ? src : const_cast<float*>(in));
      dst_.set_data_handle(dst ? dst : out);
      if (toPrimitive_) {
        toPrimitive_.bind(in, src);
        toPrimitive_.run(streams_);
      }
      if (quantizeStride_ > 0) {
        dnnl::memory::dims const d = shared_->plainSrc.dims();
        quantizeChannelsLast(in, d[2] * d[3], d[1], quantizeStride_, shared_->sourceScale, shared_->sourceZeroPoint,
                             static_cast<uint8_t*>(src));
      }
      if (fromResidual_) {
        fromResidual_.bind(args.in[1].sample(n), dst_.get_data_handle());
        if (!fromResidual_.inBands()) fromResidual_.run(streams_);
      }
      if (toTensor_) toTensor_.bind(dst, out);
      if (shared_->bands.empty()) {
        scratchpad_.set_data_handle(scratch_.get(ScratchPool::kPrimitive));
        ThreadLimit const one(1);
        Args()
            .add(DNNL_ARG_SRC, src_)
            .add(DNNL_ARG_DST, dst_)
            .add(DNNL_ARG_WEIGHTS, shared_->weights)
            .add(DNNL_ARG_BIAS, shared_->bias)
            .add(DNNL_ARG_SCRATCHPAD, scratchpad_)
            .execute(primitive_, args.stream);
        args.stream.wait();
      } else {
        runPrimitiveBands();
      }
      if (toTensor_ && !toTensor_.inBands()) toTensor_.run(streams_);
    }
  }

 private:
  template <typename Memory>
  void prepareBands(Memory memory) {
    size_t largest = 0;
    for (dnnl::primitive_desc const& pd : shared_->bandPds) {
      bandPrimitives_.emplace_back(pd);
      largest = std::max(largest, pd.scratchpad_desc().get_size());
    }
    // A thread's scratchpad serves every band shape: oneDNN takes the memory behind it, not its size.
    bandScratchpadBytes_ = (largest + 63) / 64 * 64;
    scratch_.reserve(ScratchPool::kPrimitive, bandScratchpadBytes_ * streams_.threads());
    dnnl::memory::desc const scratchpad({static_cast<int64_t>(bandScratchpadBytes_)}, dnnl::memory::data_type::u8,
                                        dnnl::memory::format_tag::a);
    for (int t = 0; t < streams_.threads(); ++t) threadScratchpads_.push_back(memory(scratchpad));
    for (DnnlPrimitive::Band const& band : shared_->bands) {
      dnnl::primitive_desc const& pd = shared_->bandPds[band.pd];
      bandSrc_.push_back(memory(pd.src_desc()));
      bandDst_.push_back(memory(pd.dst_desc()));
    }
  }

  void runPrimitiveBands() {
    auto* src = static_cast<char*>(src_.get_data_handle());
    auto* dst = static_cast<char*>(dst_.get_data_handle());
    auto* scratchpad = static_cast<char*>(scratch_.get(ScratchPool::kPrimitive));
    std::vector<DnnlPrimitive::Band> const& bands = shared_->bands;
    for (size_t b = 0; b < bands.size(); ++b) {
      bandSrc_[b].set_data_handle(src + bands[b].srcOffset);
      bandDst_[b].set_data_handle(dst + bands[b].dstOffset);
    }
    for (int t = 0; t < streams_.threads(); ++t)
      threadScratchpads_[t].set_data_handle(scratchpad + t * bandScratchpadBytes_);
    runBands(static_cast<int64_t>(bands.size()), shared_->bandTeam, streams_, [&](int64_t b, dnnl::stream& stream) {
      DnnlPrimitive::Band const& band = bands[b];
      if (fromResidual_.inBands()) fromResidual_.execute(b, stream);
      Args()
          .add(DNNL_ARG_SRC, bandSrc_[b])
          .add(DNNL_ARG_DST, bandDst_[b])
          .add(DNNL_ARG_WEIGHTS, shared_->weights)
          .add(DNNL_ARG_BIAS, shared_->bias)
          .add(DNNL_ARG_SCRATCHPAD, threadScratchpads_[cudart_cpu::poolThread()])
          .execute(bandPrimitives_[band.pd], stream);
      if (toTensor_.inBands()) toTensor_.execute(b, stream);
    });
  }

  std::shared_ptr<DnnlPrimitive const> shared_;
  ScratchPool& scratch_;
  ThreadStreams streams_;
  dnnl::primitive primitive_;
  Reorder toPrimitive_, toTensor_, fromResidual_;
  dnnl::memory tensorSrc_, tensorDst_, src_, dst_, scratchpad_;
  int64_t quantizeStride_ = 0;  // a channels-last source quantised by our own loop
  // With bands: a primitive per band shape, a scratchpad per thread, memory per band.
  std::vector<dnnl::primitive> bandPrimitives_;
  std::vector<dnnl::memory> threadScratchpads_;
  size_t bandScratchpadBytes_ = 0;
  std::vector<dnnl::memory> bandSrc_, bandDst_;
};

}  // namespace

std::unique_ptr<Kernel> dnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
                                   std::vector<int64_t> const& inPixels, int64_t outPixels) {
  return std::make_unique<DnnlKernel>(std::move(shared), setup, inPixels, outPixels);
}

}  // namespace nvinfer_cpu
