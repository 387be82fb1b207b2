#pragma once

// oneDNN for the layers that have a primitive: a descriptor and packed weights made once per
// loaded engine, and per context a primitive with its memory objects, so that running a layer
// allocates nothing.

#include <dnnl.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "op.h"
#include "ops/activation.h"
#include "threads.h"

namespace nvinfer_cpu {

dnnl::engine& cpuEngine();

// Shared by every context of one engine. plainSrc and plainDst describe one sample of the input
// and output in the plain layout; a kernel whose tensors are channels-last, or whose primitive
// prefers another layout, converts between them around the primitive.
struct DnnlPrimitive {
  dnnl::primitive_desc pd;
  dnnl::memory::desc plainSrc;
  dnnl::memory::desc plainDst;
  dnnl::memory weights;  // packed for pd; empty for pooling
  dnnl::memory::desc plainWeights;  // their layout in the plan
  dnnl::memory bias;     // empty without bias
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

// Bands need the dense channels-last layout, in which a range of rows is one block of memory.
bool denseChannelsLast(dnnl::memory::desc const& d);

// Ranges (first, count) that split `total` into `parts` as evenly as can be, the longer ones first.
std::vector<std::pair<int64_t, int64_t>> evenParts(int64_t total, int64_t parts);

// Bands per thread: enough to balance a thread that falls behind.
constexpr int64_t kBandsPerThread = 4;
// A thread for every this many floating-point operations of a layer in bands: some tens of
// microseconds of work, well above what starting a band costs.
constexpr int64_t kFlopsPerBandThread = int64_t{1} << 20;

// Makes the primitive of one band of a windowed layer: ih input rows, padded by top and bottom,
// into oh output rows, with the weights (if it has any) in the given layout; made for one thread.
using BandDescriber = std::function<dnnl::primitive_desc(dnnl::memory::desc const& weights, int64_t ih, int64_t oh,
                                                         int64_t top, int64_t bottom)>;

// Gives p bands of output rows for a windowed layer whose input is (C, H, W) = in and output
// (K, OH, OW) = out, with this vertical stride, window span and top padding, and `work`
// floating-point operations in all, which size its team. The bands share p's packed weights,
// which are packed anew when the bands need another layout. p keeps no bands for one thread or
// one row, or when a band's primitive takes reference code.
void splitIntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                    int64_t padTop, int64_t work, BandDescriber const& band);

// One sample of a tensor whose plain descriptor is nchw: itself when pixelStride is 0, otherwise
// channels-last with pixelStride floats between pixels.
dnnl::memory::desc sampleDesc(dnnl::memory::desc const& plain, int64_t pixelStride);

// The oneDNN post-op for a fused activation; false for a function oneDNN has no post-op for.
bool appendActivation(Activation const& a, dnnl::post_ops& ops);
bool fusableIntoConvolution(Fn fn);

// Weights of the plain layout `plain` (of its data type) copied into the layout the primitive
// prefers, and FP32 weights back.
dnnl::memory packWeights(void const* values, dnnl::memory::desc const& plain, dnnl::memory::desc const& packed);
std::vector<float> unpackWeights(dnnl::memory const& packed, dnnl::memory::desc const& plain);

// The attributes every primitive here uses: scratchpad owned by the kernel.
dnnl::primitive_attr kernelAttributes(dnnl::post_ops const& ops);

// The fast kernel of any primitive above: per sample of the batch, one execution. pixels holds
// the pixel strides of the layer's inputs, then its output (0 for plain). A tensor laid out as
// the primitive wants it is used in place; any other goes through a reorder into scratch memory.
std::unique_ptr<Kernel> dnnlKernel(std::shared_ptr<DnnlPrimitive const> shared, KernelSetup const& setup,
                                   std::vector<int64_t> const& inPixels, int64_t outPixels);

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
