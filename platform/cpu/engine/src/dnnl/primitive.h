#pragma once

// oneDNN for the layers that have a primitive: a descriptor and packed weights made once per
// loaded engine, and per context a primitive with its memory objects, so that running a layer
// allocates nothing.

#include <cstdint>
#include <dnnl.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "../op.h"
#include "../threads.h"

namespace nvinfer_cpu {

// Shared by every context of one engine. plainSrc and plainDst describe one sample of the input
// and output in the plain layout; a kernel whose tensors are channels-last, or whose primitive
// prefers another layout, converts between them around the primitive.
struct DnnlPrimitive {
  dnnl::primitive_desc pd;
  dnnl::memory::desc plainSrc;
  dnnl::memory::desc plainDst;
  dnnl::memory weights;             // packed for pd; empty for pooling
  dnnl::memory::desc plainWeights;  // their layout in the plan
  dnnl::memory bias;                // empty without bias
  // The primitive ends in a sum post-op: the residual (input 1, of the output's shape) is put
  // into its destination first.
  bool residual = false;
  // The conversion into the primitive's source multiplies by sourceScale and adds
  // sourceZeroPoint: integer primitives quantise their FP32 source to u8 on the way in.
  float sourceScale = 1.0f;
  int32_t sourceZeroPoint = 0;
  // Bands of output rows of a primitive on dense channels-last tensors, which the threads take
  // one at a time, each band on a one-thread primitive of its shape (bandPds), sharing the packed
  // weights: a thread that is not running holds up only its band, not a static share of the
  // layer. Offsets from one sample's source and destination. Empty: pd runs alone.
  struct Band {
    size_t pd;
    int64_t srcOffset, dstOffset;  // bytes
  };
  std::vector<dnnl::primitive_desc> bandPds;
  std::vector<Band> bands;
  int bandTeam = 1;  // the threads that take the bands
};

// The primitive runs on oneDNN's reference implementation.
bool isReferenceCode(dnnl::primitive_desc const& pd);

// fast itself, unless it is null for a layer placed channels-last: its reference kernel reads
// plain data only, so the load fails.
std::shared_ptr<DnnlPrimitive> requirePrimitive(Op const& op, std::shared_ptr<DnnlPrimitive> fast);

// make(activations) with the activation layout to ask for: channels-last when the layer's
// tensors are, otherwise first the one oneDNN prefers, then plain. A layout oneDNN runs only on
// its reference code (orders of magnitude slower) is kept only if no other layout does better.
// Null when oneDNN has no implementation for any, so that the layer keeps its reference kernel.
// Every primitive is made for one thread: the engine's threads run bands of a layer on the
// runtime's pool, and a oneDNN region would wait at its barrier for every thread of its team.
template <typename Make>
std::shared_ptr<DnnlPrimitive> tryDnnl(bool channelsLast, Make make) {
  using tag = dnnl::memory::format_tag;
  ThreadLimit const one(1);
  std::shared_ptr<DnnlPrimitive> slow;
  for (tag layout : {channelsLast ? tag::nhwc : tag::any, tag::any, tag::nchw}) {
    try {
      std::shared_ptr<DnnlPrimitive> made = make(layout);
      if (!isReferenceCode(made->pd)) return made;
      if (!slow) slow = std::move(made);
    } catch (dnnl::error const&) {
    }
  }
  return slow;
}

}  // namespace nvinfer_cpu
