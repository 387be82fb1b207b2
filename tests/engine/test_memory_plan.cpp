// The activation arena on small graphs: running the layers in order over the planned offsets,
// no layer writes over a value that a later layer still reads, and values that are never alive
// together share memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph.h"
#include "memory_plan.h"
#include "ops/ops.h"

namespace engine_test {
namespace {

using namespace nvinfer_cpu;

class GraphMaker {
 public:
  explicit GraphMaker(nvinfer1::Dims dims, int32_t maxBatch = 1) {
    g.maxBatch = maxBatch;
    g.inputs.push_back({value("input"), dims});
  }
  int32_t input() const { return g.inputs[0].value; }

  int32_t relu(int32_t x) {
    auto op = std::make_unique<ActivationOp>();
    op->activation.fn = Fn::kRELU;
    return add(std::move(op), {x});
  }
  int32_t sum(int32_t a, int32_t b) { return add(std::make_unique<ElementWiseOp>(), {a, b}); }
  int32_t concat(std::vector<int32_t> parts) { return add(std::make_unique<ConcatenationOp>(), std::move(parts)); }
  // The elements of x from the origin on, of this size, with this stride.
  int32_t slice(int32_t x, nvinfer1::Dims3 size, nvinfer1::Dims3 stride) {
    auto op = std::make_unique<SliceOp>();
    op->start = nvinfer1::Dims3{0, 0, 0};
    op->size = size;
    op->stride = stride;
    return add(std::move(op), {x});
  }

  // The checked graph with this output; optimized lets the plan make views and place values.
  Graph const& finish(int32_t output, bool optimized) {
    g.valueNames[output] = "output";
    g.outputs = {output};
    std::string const problem = g.check();
    EXPECT_EQ(problem, "");
    g.optimized = optimized;
    return g;
  }

 private:
  int32_t value(std::string name = {}) {
    g.valueNames.push_back(std::move(name));
    return static_cast<int32_t>(g.valueNames.size()) - 1;
  }
  int32_t add(std::unique_ptr<Op> op, std::vector<int32_t> inputs) {
    int32_t const out = value();
    g.nodes.push_back({"layer " + std::to_string(g.nodes.size()), std::move(op), std::move(inputs), {out}});
    return out;
  }

  Graph g;
};

// Parts [first, first + count) of the output that layer i writes: a concatenation only the
// inputs that are not in place already.
std::vector<std::pair<int64_t, int64_t>> writtenParts(Graph const& g, MemoryPlan const& plan, size_t i) {
  Node const& node = g.nodes[i];
  if (node.op->kind() != OpKind::kConcatenation) return {{0, volume(g.shapes[node.outputs[0]])}};
  std::vector<std::pair<int64_t, int64_t>> parts;
  int64_t at = 0;
  for (size_t k = 0; k < node.inputs.size(); ++k) {
    int64_t const count = volume(g.shapes[node.inputs[k]]);
    if (plan.inPlace[i].empty() || !plan.inPlace[i][k]) parts.emplace_back(at, count);
    at += count;
  }
  return parts;
}

// Runs the layers in order over the arena, every float tagged with the root whose data it holds:
// each layer tags what it writes, then finds its inputs intact, since it reads them while it
// writes.
void expectNoValueOverwritten(Graph const& g, MemoryPlan const& plan) {
  std::vector<int32_t> tag(static_cast<size_t>(plan.arenaFloats), -1);
  auto const inArena = [&](int32_t v) { return plan.binding[plan.root[v]] < 0; };
  // f(float index) for the floats [first, first + count) of every sample of v.
  auto const eachFloat = [&](int32_t v, int64_t first, int64_t count, std::function<void(int64_t)> const& f) {
    int64_t const block = plan.arenaOffset[plan.root[v]];
    ASSERT_GE(block, 0) << "value " << v << " has no place in the arena";
    for (int32_t n = 0; n < g.maxBatch; ++n)
      for (int64_t k = 0; k < count; ++k) {
        int64_t const at = block + n * plan.batchStride(g, v) + plan.offset[v] + first + k;
        ASSERT_LT(at, plan.arenaFloats) << "value " << v << " lies past the arena";
        f(at);
      }
  };
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (plan.elided[i]) continue;
    Node const& node = g.nodes[i];
    int32_t const out = node.outputs[0];
    if (inArena(out))
      for (auto [first, count] : writtenParts(g, plan, i))
        eachFloat(out, first, count, [&](int64_t at) { tag[at] = plan.root[out]; });
    for (int32_t v : node.inputs) {
      if (!inArena(v)) continue;
      int64_t overwritten = 0;
      eachFloat(v, 0, volume(g.shapes[v]), [&](int64_t at) { overwritten += tag[at] != plan.root[v]; });
      EXPECT_EQ(overwritten, 0) << "floats of value " << v << " overwritten before " << node.name << " reads them";
    }
  }
  for (int32_t v = 0; v < static_cast<int32_t>(g.valueNames.size()); ++v)
    if (plan.arenaOffset[v] >= 0) {
      EXPECT_EQ(plan.arenaOffset[v] % 16, 0) << "value " << v << " is not 64-byte aligned";
    }
}

struct Case {
  std::string name;
  nvinfer1::Dims3 input;
  int32_t maxBatch;
  bool optimized;
  // Makes the graph; its output value.
  std::function<int32_t(GraphMaker&)> make;
  // The most floats alive at one step, per sample, with alignment: the arena needs no more.
  int64_t arenaPerSample;
};

int32_t chain(GraphMaker& m) {
  int32_t x = m.input();
  for (int k = 0; k < 5; ++k) x = m.relu(x);
  return x;
}

// A value made first and read last beside a chain, which may not reuse its memory.
int32_t skip(GraphMaker& m) {
  int32_t const a = m.relu(m.input());
  int32_t const c = m.relu(m.relu(m.relu(a)));
  return m.relu(m.sum(a, c));
}

// Halves of a value computed into their concatenation, beside a value read twice by another.
int32_t concatenations(GraphMaker& m) {
  int32_t const s = m.relu(m.input());
  int32_t const joined = m.relu(m.concat({m.relu(s), m.relu(s)}));
  return m.sum(joined, m.relu(m.concat({s, s})));
}

// The first channels of a, a view of it, read after the chain that reads a itself.
int32_t lateView(GraphMaker& m) {
  int32_t const a = m.relu(m.input());
  int32_t const head = m.slice(a, {2, 4, 4}, {1, 1, 1});
  int32_t const c = m.relu(m.relu(m.relu(m.relu(a))));
  return m.concat({c, m.relu(head)});
}

// A value beside the larger one made from it, which is placed first.
int32_t growing(GraphMaker& m) {
  int32_t const s = m.relu(m.input());
  return m.relu(m.relu(m.concat({s, s})));
}

// Smaller and smaller values, the smallest concatenated in place.
int32_t shrinking(GraphMaker& m) {
  int32_t const a = m.relu(m.input());
  // Every other column: copies, not views.
  int32_t const half = m.slice(a, {4, 4, 2}, {1, 1, 2});
  int32_t const quarter = m.slice(m.relu(half), {4, 4, 1}, {1, 1, 2});
  return m.relu(m.concat({m.relu(quarter), m.relu(quarter)}));
}

TEST(MemoryPlan, NoLayerWritesOverAValueStillToBeReadAndDeadValuesShareMemory) {
  // 64 floats a (4, 4, 4) value. chain: two at a time; of 27 floats, the second 64-byte aligned.
  // skip and late view: a beside two of the chain. concatenations: the first join's relu beside
  // the second join and its relu (128 each). growing: two doublings. shrinking: a beside its half.
  nvinfer1::Dims3 const cube{4, 4, 4};
  std::vector<Case> const cases = {
      {"chain", cube, 1, true, chain, 2 * 64},
      {"chain of a batch of 3", cube, 3, true, chain, 2 * 64},
      {"chain of odd sizes", {3, 3, 3}, 1, true, chain, 32 + 27},
      {"skip", cube, 1, true, skip, 3 * 64},
      {"late view", cube, 1, true, lateView, 3 * 64},
      {"concatenations", cube, 1, true, concatenations, 3 * 128},
      {"concatenations, not optimised", cube, 1, false, concatenations, 3 * 128},
      {"concatenations of a batch of 2", cube, 2, true, concatenations, 3 * 128},
      {"growing", cube, 1, true, growing, 2 * 128},
      {"shrinking", cube, 1, true, shrinking, 64 + 32},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    GraphMaker maker(c.input, c.maxBatch);
    Graph const& g = maker.finish(c.make(maker), c.optimized);
    MemoryPlan const plan = planMemory(g, false);
    expectNoValueOverwritten(g, plan);
    EXPECT_EQ(plan.arenaFloats, c.arenaPerSample * c.maxBatch);
    EXPECT_LT(plan.arenaFloats, plan.unplannedFloats);
  }
}

}  // namespace
}  // namespace engine_test
