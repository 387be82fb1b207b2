/*
 * Runs a layer's oneDNN primitive on each sample of a batch, converting tensors whose layout
 * differs from the primitive's. The constructor makes the primitives, reorders and bufferless
 * memory objects and reserves scratch space, so that run() mostly sets pointers and executes. A
 * sample passes through source conversion or quantisation, the copy of the residual, the
 * primitive, and the conversion of the output. When the layer has bands, the two output-side steps
 * join them where the layouts can be cut by rows. The memory objects hold the current sample's
 * pointers, so one kernel serves one run() at a time.
 */
#include "primitive_kernel.h"

#include <algorithm>
#include <utility>

#include "../quantize.h"
#include "../threads.h"
#include "engine.h"
#include "execution.h"
#include "reorder.h"

namespace nvinfer_cpu {
namespace {

class DnnlKernel : public Kernel {
 public:
  // setup.scratch is kept by reference and has to outlive the kernel. The sizes reserved here are
  // those run() relies on.
  DnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
             std::vector<int64_t> const& inPixels, int64_t outPixels)
      : shared_(std::move(shared)), scratch_(*setup.scratch) {
    dnnl::primitive_desc const& pd = shared_->pd;
    // DNNL_MEMORY_NONE gives a memory without a buffer; its data handle must be set before it is
    // used in an execution.
    auto memory = [](dnnl::memory::desc const& d) { return dnnl::memory(d, cpuEngine(), DNNL_MEMORY_NONE); };
    tensorSrc_ = memory(sampleDesc(shared_->plainSrc, inPixels[0]));
    tensorDst_ = memory(sampleDesc(shared_->plainDst, outPixels));
    // A copied dnnl::memory shares the same underlying object, and comparing two compares those
    // objects. So src_ != tensorSrc_ later means that the source has to be converted, and likewise
    // for dst_.
    src_ = pd.src_desc() == tensorSrc_.get_desc() ? tensorSrc_ : memory(pd.src_desc());
    dst_ = pd.dst_desc() == tensorDst_.get_desc() ? tensorDst_ : memory(pd.dst_desc());
    // Only integer convolutions quantise their source; their sources are (n, c, h, w).
    bool const quantizes = pd.src_desc().data_type() == dnnl::memory::data_type::u8;
    auto const quantized = [&] {
      return dnnl::memory::desc(shared_->plainSrc.dims(), dnnl::memory::data_type::u8, dnnl::memory::format_tag::nhwc);
    };
    // The loop of quantizeChannelsLast serves only a channels-last tensor going into dense
    // channels-last u8. Any other pair of layouts goes through a reorder, which quantises by its
    // attributes.
    if (quantizes && inPixels[0] > 0 && pd.src_desc() == quantized()) {
      quantizeStride_ = inPixels[0];
      scratch_.reserve(ScratchPool::kSource, pd.src_desc().get_size());
    } else if (src_ != tensorSrc_) {
      dnnl::primitive_attr attr;
      // The reorder computes value * sourceScale + sourceZeroPoint, rounded and saturated to u8:
      // with a scale of 50 and a zero point of 10, 0.5 becomes 35.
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
    // Bands follow each other from the top row without gaps, so a running sum gives their first
    // rows: heights 3, 3, 2 become (0, 3), (3, 3), (6, 2). Entry b covers the rows that band b
    // writes.
    int64_t y = 0;
    for (DnnlPrimitive::Band const& band : shared_->bands) {
      int64_t const rows = shared_->bandPds[band.pd].dst_desc().dims()[2];
      outputRows.emplace_back(y, rows);
      y += rows;
    }
    // Layouts that cannot be cut by rows get a reorder that runs as a job of its own, before or
    // after the bands.
    auto const aroundOutput = [&](dnnl::memory::desc const& from, dnnl::memory::desc const& to) {
      return !outputRows.empty() && Reorder::inRows(from, to) ? Reorder(from, to, outputRows) : Reorder(from, to);
    };
    if (dst_ != tensorDst_) {
      toTensor_ = aroundOutput(dst_.get_desc(), tensorDst_.get_desc());
      scratch_.reserve(ScratchPool::kDestination, pd.dst_desc().get_size());
    }
    // The residual goes into the primitive's own destination layout, since that is the memory the
    // sum post-op reads. at() throws if no second input was given.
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
    // Null means that the primitive uses the tensor in place.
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
      // A residual that is not in bands must be complete before the primitive adds to it; one in
      // bands is only bound here and copied by runPrimitiveBands().
      if (fromResidual_) {
        fromResidual_.bind(args.in[1].sample(n), dst_.get_data_handle());
        if (!fromResidual_.inBands()) fromResidual_.run(streams_);
      }
      // Bound before the primitive runs, because a reorder in bands executes inside
      // runPrimitiveBands().
      if (toTensor_) toTensor_.bind(dst, out);
      if (shared_->bands.empty()) {
        scratchpad_.set_data_handle(scratch_.get(ScratchPool::kPrimitive));
        ThreadLimit const one(1);
        ExecArgs()
            .add(DNNL_ARG_SRC, src_)
            .add(DNNL_ARG_DST, dst_)
            .add(DNNL_ARG_WEIGHTS, shared_->weights)
            .add(DNNL_ARG_BIAS, shared_->bias)
            .add(DNNL_ARG_SCRATCHPAD, scratchpad_)
            .execute(primitive_, args.stream);
        // The next sample changes the handles of the same memory objects, so this one must be
        // finished first.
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
    // bandPrimitives_ keeps the order of bandPds, so band.pd indexes both.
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
    // Bands of one shape share a primitive but not memory objects, as they may run at once at
    // different offsets.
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
    // All handles are set before the job starts; the threads then only read them.
    for (size_t b = 0; b < bands.size(); ++b) {
      bandSrc_[b].set_data_handle(src + bands[b].srcOffset);
      bandDst_[b].set_data_handle(dst + bands[b].dstOffset);
    }
    for (int t = 0; t < streams_.threads(); ++t)
      threadScratchpads_[t].set_data_handle(scratchpad + t * bandScratchpadBytes_);
    runBands(static_cast<int64_t>(bands.size()), shared_->bandTeam, streams_, [&](int64_t b, dnnl::stream& stream) {
      DnnlPrimitive::Band const& band = bands[b];
      // The residual's rows, the primitive and the output's rows go through one stream in this
      // order. Each step writes only this band's output rows, so bands need not wait for each
      // other.
      if (fromResidual_.inBands()) fromResidual_.execute(b, stream);
      // The scratchpad is picked by pool thread, not by band: bands on the same thread use it one
      // after the other.
      ExecArgs()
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
  // Not owned.
  ScratchPool& scratch_;
  ThreadStreams streams_;
  // Stays empty when the layer runs in bands, as does scratchpad_.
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
