/*
 * Decides where each value of a graph is stored, without running anything. planMemory links values
 * to one another as views or in-place parts, flattens the links into roots and offsets, lets
 * chooseLayouts pick the channels-last roots, measures how long each arena root is alive and has
 * assign pack the blocks. Layouts and lifetimes belong to roots, so all links must be final before
 * either is worked out. The graph must have passed check(), whose shapes and producers are read
 * throughout.
 */
#include "memory_plan.h"

#include <algorithm>
#include <limits>

#include "ops/ops.h"

namespace nvinfer_cpu {
namespace {

constexpr int64_t kAlignFloats = 16;  // 64 bytes

// One stretch of arena memory and the steps during which it must stay intact. Both ends count, so
// a block last read at step 3 and one first written at step 3 overlap and cannot share memory.
struct Block {
  int64_t floats;
  int32_t first, last;  // steps, inclusive
  int64_t offset = -1;
};

// Places blocks largest first at the lowest offset free throughout their lifetime.
int64_t assign(std::vector<Block>& blocks) {
  std::vector<size_t> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort keeps blocks of equal size in their given order, so the same graph yields the
  // same plan.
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
    // Looks for the first gap that fits, rounding each start up to the alignment. With 0-20 and
    // 64-96 busy, a block of 30 floats moves to 32 and ends at 62, so it fits before 64. The max
    // is needed because busy ranges may overlap one another, and a short one must not pull the
    // position back.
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

// Keeps a root channels-last when it is an arena (C, H, W) value whose views are all channel
// ranges and every layer touching it can work channels-last; then a layer that needs one layout
// for all operands makes all of them plain once one is, until nothing changes.
void chooseLayouts(Graph const& g, MemoryPlan& plan, std::vector<bool> const& channelView) {
  int32_t const values = static_cast<int32_t>(g.valueNames.size());
  std::vector<bool> last(values, false);
  // The starting candidates are values that own their storage, are not bindings, are made by a
  // layer and have three dimensions.
  for (int32_t v = 0; v < values; ++v)
    last[v] = plan.root[v] == v && plan.binding[v] < 0 && g.producer[v] >= 0 && g.shapes[v].nbDims == 3;
  // A view that is not a range of whole channels, such as a reshape, would read the wrong elements
  // if its root were channels-last, so it keeps the root plain.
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
  auto operands = [&](Node const& node) {
    std::vector<int32_t> all = node.inputs;
    all.insert(all.end(), node.outputs.begin(), node.outputs.end());
    return all;
  };
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (use[i] == LayoutUse::kPlainOnly)
      for (int32_t v : operands(g.nodes[i])) last[plan.root[v]] = false;
  // Making one root plain can force another layer's operands plain, so the pass repeats. Flags
  // only ever go from true to false, so the loop ends.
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
    // Every view steps from pixel to pixel by the root's channel count, not its own. For a root of
    // (64, 20, 20), a view starting at channel 32 has offset 12800, which divided by 400 becomes
    // 32, and its pixel stride is 64.
    plan.pixelStride[v] = d.d[0];
    plan.offset[v] /= int64_t{d.d[1]} * d.d[2];  // whole planes before it become channels
  }
}

}  // namespace

std::vector<int64_t> MemoryPlan::pixelStrides(std::vector<int32_t> const& values) const {
  std::vector<int64_t> strides;
  for (int32_t v : values) strides.push_back(pixelStride[v]);
  return strides;
}

MemoryPlan planMemory(Graph const& g, bool fastKernels) {
  int32_t const values = static_cast<int32_t>(g.valueNames.size());
  int32_t const nodes = static_cast<int32_t>(g.nodes.size());
  MemoryPlan plan;
  // Links from a value to the one that holds it, with the offset measured inside that parent; -1
  // marks a value with storage of its own. Chains may be several links long.
  std::vector<int32_t> parent(values, -1);
  std::vector<int64_t> parentOffset(values, 0);
  std::vector<bool> channelView(values, false);  // a view of whole planes, so a channel range in both layouts
  plan.elided.assign(nodes, false);
  plan.inPlace.assign(nodes, {});
  plan.staging.assign(nodes, {});

  // Bindings live in the caller's buffers, so they are never turned into views of another value.
  auto isBinding = [&](int32_t v) { return g.producer[v] == -1 || g.isOutput(v); };
  auto topOf = [&](int32_t v) {
    while (parent[v] >= 0) v = parent[v];
    return v;
  };

  // For a graph that is not optimized this loop does nothing, so each value stays its own root and
  // no layer is elided.
  for (int32_t i = 0; g.optimized && i < nodes; ++i) {
    Node const& node = g.nodes[i];
    Op const& op = *node.op;
    int32_t const out = node.outputs.empty() ? -1 : node.outputs[0];
    if (op.kind() == OpKind::kSlice && !isBinding(out)) {
      int64_t offset = 0;
      auto const& slice = static_cast<SliceOp const&>(op);
      if (slice.contiguousPart(g.shapes[node.inputs[0]], offset)) {
        parent[out] = node.inputs[0];
        parentOffset[out] = offset;
        channelView[out] = slice.isChannelRange(g.shapes[node.inputs[0]]);
        plan.elided[i] = true;
      }
    } else if (op.kind() == OpKind::kShuffle && !isBinding(out)) {
      if (static_cast<ShuffleOp const&>(op).isReshapeOnly(g.shapes[node.inputs[0]])) {
        parent[out] = node.inputs[0];
        plan.elided[i] = true;
      }
    } else if (op.kind() == OpKind::kConcatenation) {
      int32_t const axis = static_cast<ConcatenationOp const&>(op).axis;
      if (volume(g.shapes[out], 0, axis) != 1) continue;  // inputs are not contiguous blocks of the output
      plan.inPlace[i].assign(node.inputs.size(), false);
      // Value v computed straight into the output at `at`.
      auto place = [&](int32_t v, int64_t at) {
        parent[v] = out;
        parentOffset[v] = at;
        channelView[v] = g.shapes[out].nbDims == 3;
      };
      // A value that already has a parent cannot be moved alone. The last test keeps the links
      // free of cycles, which the loops that follow parents to the root would never leave.
      auto placeable = [&](int32_t v) { return !isBinding(v) && parent[v] < 0 && topOf(out) != v; };
      // Inputs from k on that are channel slices of one value, in order and together the whole
      // of it (the halves of a split, say): that value goes in place and they with it.
      auto wholeSlices = [&](size_t k) -> size_t {
        // Returns how many inputs the group covers, or 0 when it does not qualify. Take a value of
        // 25600 floats split into halves at offsets 0 and 12800: the first raises covered to
        // 12800, the second starts exactly there and completes 25600, so the count is 2. A gap, a
        // swapped order or a missing part gives 0.
        int32_t const whole = parent[node.inputs[k]];
        if (whole < 0 || !placeable(whole)) return 0;
        int64_t covered = 0;
        size_t count = 0;
        for (; k + count < node.inputs.size(); ++count) {
          int32_t const v = node.inputs[k + count];
          if (parent[v] != whole || !channelView[v] || parentOffset[v] != covered) break;
          covered += volume(g.shapes[v]);
        }
        return covered == volume(g.shapes[whole]) ? count : 0;
      };
      int64_t at = 0;
      for (size_t k = 0; k < node.inputs.size(); ++k) {
        int32_t const v = node.inputs[k];
        // A value listed twice must appear at two places in the output, and one storage location
        // cannot serve both, so it is copied.
        bool const once = std::count(node.inputs.begin(), node.inputs.end(), v) == 1;
        if (placeable(v) && once) {
          place(v, at);
          plan.inPlace[i][k] = true;
        } else if (size_t const count = wholeSlices(k)) {
          // Moving the common parent carries its slices along. When the loop reaches the other
          // slices of the group, the parent is already placed, so neither branch applies and they
          // only advance the position.
          place(parent[v], at);
          std::fill_n(plan.inPlace[i].begin() + static_cast<std::ptrdiff_t>(k), count, true);
        }
        at += volume(g.shapes[v]);
      }
      // The layer is skipped only when every input is in place. Otherwise it still runs, and
      // inPlace tells which inputs are already there.
      plan.elided[i] = std::all_of(plan.inPlace[i].begin(), plan.inPlace[i].end(), [](bool b) { return b; });
    }
  }

  plan.root.assign(values, -1);
  plan.offset.assign(values, 0);
  for (int32_t v = 0; v < values; ++v) {
    int32_t r = v;
    int64_t offset = 0;
    // Offsets add up along the chain: a slice at 100 within a value placed at 12800 starts at
    // 12900 in the root.
    for (; parent[r] >= 0; r = parent[r]) offset += parentOffset[r];
    plan.root[v] = r;
    plan.offset[v] = offset;
  }

  plan.pixelStride.assign(values, 0);
  plan.binding.assign(values, -1);
  for (size_t k = 0; k < g.inputs.size(); ++k) plan.binding[g.inputs[k].value] = static_cast<int32_t>(k);
  // Outputs are numbered after the inputs, so with two inputs the first output is binding 2.
  for (size_t k = 0; k < g.outputs.size(); ++k) plan.binding[g.outputs[k]] = static_cast<int32_t>(g.inputs.size() + k);

  // Has to follow the root, offset and binding tables, because it reads them and rewrites the
  // offsets of channels-last values.
  if (g.optimized && fastKernels) chooseLayouts(g, plan, channelView);

  // Lifetimes of arena roots: from the first layer writing any part to the last reading one.
  std::vector<int32_t> first(values, std::numeric_limits<int32_t>::max()), last(values, -1);
  for (int32_t i = 0; i < nodes; ++i) {
    // An elided layer touches no data, so it neither starts nor extends a lifetime. Layers that
    // read its output count towards the root instead.
    if (plan.elided[i]) continue;
    for (int32_t v : g.nodes[i].outputs) first[plan.root[v]] = std::min(first[plan.root[v]], i);
    for (int32_t v : g.nodes[i].inputs) last[plan.root[v]] = std::max(last[plan.root[v]], i);
  }
  std::vector<Block> blocks;
  std::vector<int32_t> blockRoot;
  for (int32_t v = 0; v < values; ++v) {
    // Leaves out views, bindings and roots that no running layer writes, whose first step is still
    // the largest integer.
    if (plan.root[v] != v || plan.binding[v] >= 0 || first[v] > nodes) continue;
    // A value that is never read has last at -1, yet its layer still writes it, so the block must
    // cover at least that step.
    blocks.push_back({g.maxBatch * plan.batchStride(g, v), first[v], std::max(first[v], last[v])});
    blockRoot.push_back(v);
  }
  // Plugins read and write dense tensors; a value that is not gets a staging block for the step.
  std::vector<std::pair<int32_t, size_t>> stagingBlock;  // (node, index) per staging block
  for (int32_t i = 0; i < nodes; ++i) {
    if (g.nodes[i].op->kind() != OpKind::kPlugin) continue;
    std::vector<int32_t> both = g.nodes[i].inputs;
    both.insert(both.end(), g.nodes[i].outputs.begin(), g.nodes[i].outputs.end());
    plan.staging[i].assign(both.size(), -1);
    for (size_t k = 0; k < both.size(); ++k) {
      int32_t const v = both[k];
      // Samples lie back to back when there is just one or when the value fills its root's stride.
      // A 12800-float half of a 25600-float root leaves gaps between samples, so a larger batch
      // needs staging.
      if (g.maxBatch == 1 || plan.batchStride(g, v) == volume(g.shapes[v])) continue;
      // Staging is needed only while the plugin itself runs, so other steps can reuse the space.
      blocks.push_back({g.maxBatch * volume(g.shapes[v]), i, i});
      stagingBlock.emplace_back(i, k);
    }
  }

  // The sum shows what the arena would take if no two blocks shared memory, for comparison with
  // the packed size below.
  for (Block const& b : blocks) plan.unplannedFloats += b.floats;
  plan.arenaFloats = assign(blocks);
  plan.arenaOffset.assign(values, -1);
  for (size_t b = 0; b < blockRoot.size(); ++b) plan.arenaOffset[blockRoot[b]] = blocks[b].offset;
  // Staging blocks were appended after all the root blocks, so entry s sits at blockRoot.size() +
  // s. Adding another kind of block in between would break this.
  for (size_t s = 0; s < stagingBlock.size(); ++s)
    plan.staging[stagingBlock[s].first][stagingBlock[s].second] = blocks[blockRoot.size() + s].offset;

  for (int32_t i = 0; i < nodes; ++i) {
    OpKind const kind = g.nodes[i].op->kind();
    // Counts the layers that only rearrange data but still have to run, including concatenations
    // with just some of their inputs in place.
    if (!plan.elided[i] && (kind == OpKind::kConcatenation || kind == OpKind::kSlice || kind == OpKind::kShuffle))
      ++plan.copyLayers;
  }
  return plan;
}

}  // namespace nvinfer_cpu
