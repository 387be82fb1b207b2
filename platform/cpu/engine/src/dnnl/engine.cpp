/*
 * Sets up what the oneDNN layers share: the process-wide CPU engine, post-ops for fused
 * activations, copies of weights between layouts, and descriptors of one sample. Both weight
 * copies wait for their stream before they return, so the result can be read at once.
 */
#include "engine.h"

#include "../kernels/dnnl_isa.h"

namespace nvinfer_cpu {

// The comma operator runs capDnnlIsa() before the engine is constructed, and the static makes both
// happen once, on the first call, even if several threads arrive together.
dnnl::engine& cpuEngine() {
  static dnnl::engine engine = (capDnnlIsa(), dnnl::engine(dnnl::engine::kind::cpu, 0));
  return engine;
}

// Lists the functions appendActivation has a post-op for; kNONE is absent because it appends
// nothing. The two switches have to change together.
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

// When it returns false, ops is left as it was.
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

// The returned memory owns its buffer, so values may be freed afterwards. The const_cast is there
// for oneDNN's signature: a reorder only reads its source.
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
  // In user mode the primitive brings no scratchpad of its own: each execution has to pass one as
  // DNNL_ARG_SCRATCHPAD.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  attr.set_post_ops(ops);
  return attr;
}

dnnl::memory::desc sampleDesc(dnnl::memory::desc const& plain, int64_t pixelStride) {
  if (pixelStride == 0) return plain;
  dnnl::memory::dims const d = plain.dims();  // n, c, h, w
  // Strides in n, c, h, w order, counted in elements: with h = 2, w = 3 and pixelStride = 8 they
  // are 48, 1, 24, 8. A pixelStride above c leaves a gap after each pixel.
  return dnnl::memory::desc(d, plain.data_type(),
                            dnnl::memory::dims{d[2] * d[3] * pixelStride, 1, d[3] * pixelStride, pixelStride});
}

bool denseChannelsLast(dnnl::memory::desc const& d) {
  return d == dnnl::memory::desc(d.dims(), d.data_type(), dnnl::memory::format_tag::nhwc);
}

}  // namespace nvinfer_cpu
