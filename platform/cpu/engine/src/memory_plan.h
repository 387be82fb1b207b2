#pragma once

// Where every value of a checked graph lives while it runs. Bindings live in the caller's
// buffers; every other value lives in one arena per context. In an optimised graph, slices of
// leading rows and order-keeping shuffles become views of their input, and inputs of a
// concatenation along its leading dimension are computed straight into their place in its
// output (a value whose channel slices it takes whole and in order, too). With the fast kernels, the (C, H, W) values of the convolutional body are kept
// channels-last, so that convolutions and the layers between them run without reordering; the
// network's bindings and whatever layers need plain data stay plain. Arena blocks are then
// assigned by liveness, so that blocks whose values are never alive at the same step share memory.

#include <cstdint>
#include <vector>

#include "graph.h"

namespace nvinfer_cpu {

struct MemoryPlan {
  // Per value: the value whose storage holds it, and where in each sample of that storage.
  std::vector<int32_t> root;
  std::vector<int64_t> offset;
  // Per root value: its binding index or -1, and for arena roots the float offset of its block.
  std::vector<int32_t> binding;
  std::vector<int64_t> arenaOffset;
  // Per node: runs no kernel; for concatenations, the inputs already in place.
  std::vector<bool> elided;
  std::vector<std::vector<bool>> inPlace;
  // Per plugin node, per input then output: a dense staging block in the arena, or -1 when the
  // value itself is dense for the batch.
  std::vector<std::vector<int64_t>> staging;
  // Per value: 0 when plain; when channels-last, the floats between its pixels, which are the
  // channels of its root (offset then counts channels, not planes).
  std::vector<int64_t> pixelStride;

  int64_t arenaFloats = 0;      // per context
  int64_t unplannedFloats = 0;  // without reuse
  int32_t copyLayers = 0;

  // Elements between consecutive samples of value v.
  int64_t batchStride(Graph const& g, int32_t v) const { return volume(g.shapes[root[v]]); }
  // Pixel strides of a node's operands: inputs, then outputs.
  std::vector<int64_t> pixelStrides(std::vector<int32_t> const& values) const;
};

// fastKernels: the layers will run their fast kernels, which can work channels-last.
MemoryPlan planMemory(Graph const& graph, bool fastKernels);

}  // namespace nvinfer_cpu
