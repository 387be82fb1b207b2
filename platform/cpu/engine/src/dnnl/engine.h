#pragma once

// The one oneDNN engine of the process and what every primitive here is made with: its
// attributes, the fused activations, packed weights and the descriptors of the tensors' layouts.

#include <cstdint>
#include <dnnl.hpp>
#include <vector>

#include "../ops/activation.h"

namespace nvinfer_cpu {

dnnl::engine& cpuEngine();

// The oneDNN post-op for a fused activation; false for a function oneDNN has no post-op for.
bool appendActivation(Activation const& a, dnnl::post_ops& ops);
bool fusableIntoConvolution(Fn fn);

// The attributes every primitive here uses: scratchpad owned by the kernel.
dnnl::primitive_attr kernelAttributes(dnnl::post_ops const& ops);

// Weights of the plain layout `plain` (of its data type) copied into the layout the primitive
// prefers, and FP32 weights back.
dnnl::memory packWeights(void const* values, dnnl::memory::desc const& plain, dnnl::memory::desc const& packed);
std::vector<float> unpackWeights(dnnl::memory const& packed, dnnl::memory::desc const& plain);

// One sample of a tensor whose plain descriptor is nchw: itself when pixelStride is 0, otherwise
// channels-last with pixelStride floats between pixels.
dnnl::memory::desc sampleDesc(dnnl::memory::desc const& plain, int64_t pixelStride);

// Bands need the dense channels-last layout, in which a range of rows is one block of memory.
bool denseChannelsLast(dnnl::memory::desc const& d);

}  // namespace nvinfer_cpu
