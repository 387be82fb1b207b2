#pragma once

// oneDNN for the layers that have a primitive: a descriptor and packed weights made once per
// loaded engine, and per context a primitive with its memory objects, so that running a layer
// allocates nothing.

#include <dnnl.hpp>
#include <memory>
#include <string>

#include "op.h"
#include "ops/activation.h"

namespace nvinfer_cpu {

dnnl::engine& cpuEngine();

// Shared by every context of one engine. The tensors of the graph are plain (nchw); a primitive
// that prefers blocked activations gets its input and output reordered around it.
struct DnnlPrimitive {
  dnnl::primitive_desc pd;
  dnnl::memory::desc plainSrc;
  dnnl::memory::desc plainDst;
  dnnl::memory weights;  // packed for pd; empty for pooling
  dnnl::memory bias;     // empty without bias
  // The primitive ends in a sum post-op: the residual (input 1, plain like the output) is put
  // into its destination first.
  bool residual = false;
};

// The oneDNN post-op for a fused activation; false for a function oneDNN has no post-op for.
bool appendActivation(Activation const& a, dnnl::post_ops& ops);
bool fusableIntoConvolution(Fn fn);

// Weights of the plain layout `plain` copied into the layout the primitive prefers.
dnnl::memory packWeights(float const* values, dnnl::memory::desc const& plain, dnnl::memory::desc const& packed);

// The attributes every primitive here uses: scratchpad owned by the kernel.
dnnl::primitive_attr kernelAttributes(dnnl::post_ops const& ops);

// The fast kernel of any primitive above: per sample of the batch, one execution. A source or
// destination the setup says is blocked is used in place, without a reorder.
std::unique_ptr<Kernel> dnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup);

// make(activations) with the activation layout to ask for: first the one oneDNN prefers, then
// plain. Null when oneDNN has no implementation for either, so that the layer keeps its
// reference kernel.
template <typename Make>
std::shared_ptr<DnnlPrimitive> tryDnnl(Make make) {
  for (auto layout : {dnnl::memory::format_tag::any, dnnl::memory::format_tag::nchw}) {
    try {
      return make(layout);
    } catch (dnnl::error const&) {
    }
  }
  return nullptr;
}

}  // namespace nvinfer_cpu
