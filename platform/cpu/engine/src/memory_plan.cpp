#include "memory_plan.h"

#include <algorithm>
#include <limits>

#include "ops/ops.h"

namespace nvinfer_cpu {
namespace {

constexpr int64_t kAlignFloats = 16;  // 64 bytes

// Which value's storage holds each value, before the chains are followed to their roots.
struct Views {
  explicit Views(int32_t values) : parent(values, -1), parentOffset(values, 0), channelView(values, false) {}

  int32_t topOf(int32_t v) const {
    while (parent[v] >= 0) v = parent[v];
    return v;
  }

  std::vector<int32_t> parent;
  std::vector<int64_t> parentOffset;
  std::vector<bool> channelView;  // a view of whole planes, so a channel range in both layouts
};

// One stretch of arena memory and the steps during which it must stay intact. Both ends count, so
// a block last read at step 3 and one first written at step 3 overlap and cannot share memory.
struct Block {
  int64_t floats;
  int32_t first, last;  // steps, inclusive
  int64_t offset = -1;
};

// Bindings live in the caller's buffers, so no layer may turn them into views.
bool isBinding(Graph const& g, int32_t v) { return g.producer[v] == -1 || g.isOutput(v); }

// A layer's inputs, then its outputs.
std::vector<int32_t> operands(Node const& node) {
  std::vector<int32_t> all = node.inputs;
  all.insert(all.end(), node.outputs.begin(), node.outputs.end());
  return all;
}

// Slices of a contiguous part and order-keeping shuffles run no kernel: their output is a view
// of their input.
void viewContiguousLayers(Graph const& g, Views& views, MemoryPlan& plan) {
  for (int32_t i = 0; i < static_cast<int32_t>(g.nodes.size()); ++i) {
    Node const& node = g.nodes[i];
    OpKind const kind = node.op->kind();
    if ((kind != OpKind::kSlice && kind != OpKind::kShuffle) || isBinding(g, node.outputs[0])) continue;
    int32_t const in = node.inputs[0], out = node.outputs[0];
    if (kind == OpKind::kSlice) {
      int64_t offset = 0;
      auto const& slice = static_cast<SliceOp const&>(*node.op);
      if (slice.contiguousPart(g.shapes[in], offset)) {
        views.parent[out] = in;
        views.parentOffset[out] = offset;
        views.channelView[out] = slice.isChannelRange(g.shapes[in]);
        plan.elided[i] = true;
      }
    } else if (static_cast<ShuffleOp const&>(*node.op).isReshapeOnly(g.shapes[in])) {
      views.parent[out] = in;
      plan.elided[i] = true;
    }
  }
}

// Inputs of a concatenation along its leading dimension are computed straight into their place
// in its output; it runs no kernel once all of them are.
void placeConcatenationInputs(Graph const& g, Views& views, MemoryPlan& plan) {
  for (int32_t i = 0; i < static_cast<int32_t>(g.nodes.size()); ++i) {
    Node const& node = g.nodes[i];
    if (node.op->kind() != OpKind::kConcatenation) continue;
    int32_t const out = node.outputs[0];
    int32_t const axis = static_cast<ConcatenationOp const&>(*node.op).axis;
    if (volume(g.shapes[out], 0, axis) != 1) continue;  // inputs are not contiguous blocks of the output
    plan.inPlace[i].assign(node.inputs.size(), false);
    // Value v computed straight into the output at `at`.
    auto place = [&](int32_t v, int64_t at) {
      views.parent[v] = out;
      views.parentOffset[v] = at;
      views.channelView[v] = g.shapes[out].nbDims == 3;
    };
    auto placeable = [&](int32_t v) { return !isBinding(g, v) && views.parent[v] < 0 && views.topOf(out) != v; };
    // Inputs from k on that are channel slices of one value, in order and together the whole
    // of it (the halves of a split, say): that value goes in place and they with it.
    auto wholeSlices = [&](size_t k) -> size_t {
      int32_t const whole = views.parent[node.inputs[k]];
      if (whole < 0 || !placeable(whole)) return 0;
      int64_t covered = 0;
      size_t count = 0;
      for (; k + count < node.inputs.size(); ++count) {
        int32_t const v = node.inputs[k + count];
        if (views.parent[v] != whole || !views.channelView[v] || views.parentOffset[v] != covered) break;
        covered += volume(g.shapes[v]);
      }
      return covered == volume(g.shapes[whole]) ? count : 0;
    };
    int64_t at = 0;
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      int32_t const v = node.inputs[k];
      bool const once = std::count(node.inputs.begin(), node.inputs.end(), v) == 1;
      if (placeable(v) && once) {
        place(v, at);
        plan.inPlace[i][k] = true;
      } else if (size_t const count = wholeSlices(k)) {
        place(views.parent[v], at);
        std::fill_n(plan.inPlace[i].begin() + static_cast<std::ptrdiff_t>(k), count, true);
      }
      at += volume(g.shapes[v]);
    }
    plan.elided[i] = std::all_of(plan.inPlace[i].begin(), plan.inPlace[i].end(), [](bool b) { return b; });
  }
}

// Each value's root, the value whose storage holds it, and its offset there.
void followViewsToRoots(Views const& views, MemoryPlan& plan) {
  int32_t const values = static_cast<int32_t>(views.parent.size());
  plan.root.assign(values, -1);
  plan.offset.assign(values, 0);
  for (int32_t v = 0; v < values; ++v) {
    int32_t r = v;
    int64_t offset = 0;
    for (; views.parent[r] >= 0; r = views.parent[r]) offset += views.parentOffset[r];
    plan.root[v] = r;
    plan.offset[v] = offset;
  }
}

// The network's inputs, then its outputs, in binding order.
void numberBindings(Graph const& g, MemoryPlan& plan) {
  plan.binding.assign(g.valueNames.size(), -1);
  for (size_t k = 0; k < g.inputs.size(); ++k) plan.binding[g.inputs[k].value] = static_cast<int32_t>(k);
  for (size_t k = 0; k < g.outputs.size(); ++k) plan.binding[g.outputs[k]] = static_cast<int32_t>(g.inputs.size() + k);
}

// Keeps a root channels-last when it is an arena (C, H, W) value whose views are all channel
// ranges and every layer touching it can work channels-last; then a layer that needs one layout
// for all operands makes all of them plain once one is, until nothing changes.
void chooseLayouts(Graph const& g, MemoryPlan& plan, std::vector<bool> const& channelView) {
  int32_t const values = static_cast<int32_t>(g.valueNames.size());
  std::vector<bool> last(values, false);
  for (int32_t v = 0; v < values; ++v)
    last[v] = plan.root[v] == v && plan.binding[v] < 0 && g.producer[v] >= 0 && g.shapes[v].nbDims == 3;
  for (int32_t v = 0; v < values; ++v)
    if (plan.root[v] != v && !channelView[v]) last[plan.root[v]] = false;
  std::vector<LayoutUse> use(g.nodes.size());
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    Node const& node = g.nodes[i];
    Shapes in, out;
    for (int32_t v : node.inputs) in.push_back(g.shapes[v]);
    for (int32_t v : node.outputs) out.push_back(g.shapes[v]);
    use[i] = node.op->layoutUse(in, out);
  }
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (use[i] == LayoutUse::kPlainOnly)
      for (int32_t v : operands(g.nodes[i])) last[plan.root[v]] = false;
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      if (use[i] != LayoutUse::kUniform) continue;
      std::vector<int32_t> const all = operands(g.nodes[i]);
      bool const plain = std::any_of(all.begin(), all.end(), [&](int32_t v) { return !last[plan.root[v]]; });
      for (int32_t v : all)
        if (plain && last[plan.root[v]]) last[plan.root[v]] = false, changed = true;
    }
  }
  for (int32_t v = 0; v < values; ++v) {
    int32_t const r = plan.root[v];
    if (!last[r]) continue;
    Dims const& d = g.shapes[r];
    plan.pixelStride[v] = d.d[0];
    plan.offset[v] /= int64_t{d.d[1]} * d.d[2];  // whole planes before it become channels
  }
}

// A block for every arena root, alive from the first layer writing any part of it to the last
// reading one; roots[b] is the root of block b.
std::vector<Block> rootBlocks(Graph const& g, MemoryPlan const& plan, std::vector<int32_t>& roots) {
  int32_t const values = static_cast<int32_t>(g.valueNames.size());
  int32_t const nodes = static_cast<int32_t>(g.nodes.size());
  std::vector<int32_t> first(values, std::numeric_limits<int32_t>::max()), last(values, -1);
  for (int32_t i = 0; i < nodes; ++i) {
    if (plan.elided[i]) continue;
    for (int32_t v : g.nodes[i].outputs) first[plan.root[v]] = std::min(first[plan.root[v]], i);
    for (int32_t v : g.nodes[i].inputs) last[plan.root[v]] = std::max(last[plan.root[v]], i);
  }
  std::vector<Block> blocks;
  for (int32_t v = 0; v < values; ++v) {
    if (plan.root[v] != v || plan.binding[v] >= 0 || first[v] > nodes) continue;
    blocks.push_back({g.maxBatch * plan.batchStride(g, v), first[v], std::max(first[v], last[v])});
    roots.push_back(v);
  }
  return blocks;
}

// Plugins read and write dense tensors; a value that is not gets a staging block for the step.
// slots holds (node, operand) per block added.
void addStagingBlocks(Graph const& g, MemoryPlan& plan, std::vector<Block>& blocks,
                      std::vector<std::pair<int32_t, size_t>>& slots) {
  for (int32_t i = 0; i < static_cast<int32_t>(g.nodes.size()); ++i) {
    if (g.nodes[i].op->kind() != OpKind::kPlugin) continue;
    std::vector<int32_t> const both = operands(g.nodes[i]);
    plan.staging[i].assign(both.size(), -1);
    for (size_t k = 0; k < both.size(); ++k) {
      int32_t const v = both[k];
      if (g.maxBatch == 1 || plan.batchStride(g, v) == volume(g.shapes[v])) continue;
      blocks.push_back({g.maxBatch * volume(g.shapes[v]), i, i});
      slots.emplace_back(i, k);
    }
  }
}

// Places blocks largest first at the lowest offset free throughout their lifetime, so that
// blocks never alive at the same step share memory; the arena's size.
int64_t shareByLiveness(std::vector<Block>& blocks) {
  std::vector<size_t> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return blocks[a].floats > blocks[b].floats; });
  std::vector<size_t> placed;
  int64_t total = 0;
  for (size_t i : order) {
    Block& b = blocks[i];
    std::vector<std::pair<int64_t, int64_t>> busy;
    for (size_t j : placed)
      if (blocks[j].first <= b.last && b.first <= blocks[j].last)
        busy.emplace_back(blocks[j].offset, blocks[j].offset + blocks[j].floats);
    std::sort(busy.begin(), busy.end());
    int64_t at = 0;
    for (auto [begin, end] : busy) {
      if (at + b.floats <= begin) break;
      at = std::max(at, (end + kAlignFloats - 1) / kAlignFloats * kAlignFloats);
    }
    b.offset = at;
    total = std::max(total, at + b.floats);
    placed.push_back(i);
  }
  return total;
}

// The arena: the roots' blocks, then the staging blocks, sharing memory by liveness.
void planArena(Graph const& g, MemoryPlan& plan) {
  std::vector<int32_t> roots;
  std::vector<Block> blocks = rootBlocks(g, plan, roots);
  std::vector<std::pair<int32_t, size_t>> slots;
  addStagingBlocks(g, plan, blocks, slots);
  for (Block const& b : blocks) plan.unplannedFloats += b.floats;
  plan.arenaFloats = shareByLiveness(blocks);
  plan.arenaOffset.assign(g.valueNames.size(), -1);
  for (size_t b = 0; b < roots.size(); ++b) plan.arenaOffset[roots[b]] = blocks[b].offset;
  for (size_t s = 0; s < slots.size(); ++s)
    plan.staging[slots[s].first][slots[s].second] = blocks[roots.size() + s].offset;
}

// Layers that only move data and still run: what the views and in-place inputs did not remove.
int32_t countCopyLayers(Graph const& g, MemoryPlan const& plan) {
  int32_t count = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    OpKind const kind = g.nodes[i].op->kind();
    if (!plan.elided[i] && (kind == OpKind::kConcatenation || kind == OpKind::kSlice || kind == OpKind::kShuffle))
      ++count;
  }
  return count;
}

}  // namespace

std::vector<int64_t> MemoryPlan::pixelStrides(std::vector<int32_t> const& values) const {
  std::vector<int64_t> strides;
  for (int32_t v : values) strides.push_back(pixelStride[v]);
  return strides;
}

MemoryPlan planMemory(Graph const& g, bool fastKernels) {
  int32_t const values = static_cast<int32_t>(g.valueNames.size());
  MemoryPlan plan;
  plan.elided.assign(g.nodes.size(), false);
  plan.inPlace.assign(g.nodes.size(), {});
  plan.staging.assign(g.nodes.size(), {});
  plan.pixelStride.assign(values, 0);
  Views views(values);
  // Views first: a concatenation places whole a value whose channel slices it takes in order.
  if (g.optimized) {
    viewContiguousLayers(g, views, plan);
    placeConcatenationInputs(g, views, plan);
  }
  followViewsToRoots(views, plan);
  numberBindings(g, plan);
  if (g.optimized && fastKernels) chooseLayouts(g, plan, views.channelView);
  planArena(g, plan);
  plan.copyLayers = countCopyLayers(g, plan);
  return plan;
}

}  // namespace nvinfer_cpu
