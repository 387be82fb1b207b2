#pragma once

// Where every value of a checked graph lives while it runs. Bindings live in the caller's
// buffers; every other value lives in one arena per context. In an optimised graph, slices of
// leading rows and order-keeping shuffles become views of their input, and inputs of a
// concatenation along its leading dimension are computed straight into their place in its
// output. Arena blocks are then assigned by liveness, so that blocks whose values are never
// alive at the same step share memory.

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
  // Per value: floats per sample when it is kept in the blocked layout that its producing and all
  // its consuming convolutions share, so that no reorder runs between them; 0 when plain.
  std::vector<int64_t> blockedFloats;

  int64_t arenaFloats = 0;      // per context
  int64_t unplannedFloats = 0;  // without reuse
  int32_t copyLayers = 0;

  // Elements between consecutive samples of value v.
  int64_t batchStride(Graph const& g, int32_t v) const {
    return blockedFloats[root[v]] > 0 ? blockedFloats[root[v]] : volume(g.shapes[root[v]]);
  }
};

MemoryPlan planMemory(Graph const& graph);

}  // namespace nvinfer_cpu
