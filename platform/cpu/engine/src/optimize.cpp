/*
 * Rewrites a layer graph in place, dropping dead layers and merging scales, activations and sums
 * into the convolution before them. Each pass hands a callback to run(), which calls it layer by
 * layer, then compacts the node list and rebuilds the links. A merge gives the convolution the
 * output id of the layer it absorbs, so the readers of that value need no change. Within a pass,
 * the producer and consumer tables stay as they were at its start.
 */
#include "optimize.h"

#include <algorithm>

#include "dnnl/engine.h"
#include "ops/ops.h"

namespace nvinfer_cpu {
namespace {

using nvinfer1::ElementWiseOperation;
using nvinfer1::ScaleMode;

// A negative node gives null, so callers can pass an entry of g.producer without testing it first.
template <typename T>
T* as(Graph& g, int32_t node) {
  return node >= 0 ? dynamic_cast<T*>(g.nodes[node].op.get()) : nullptr;
}

// The convolution that makes value v, if nothing is fused into it yet.
ConvolutionOp* plainConvolution(Graph& g, int32_t v) {
  auto* conv = as<ConvolutionOp>(g, g.producer[v]);
  // The residual is added after the activation, so a scale or activation that follows the sum
  // cannot move into a convolution that already has a residual.
  return conv != nullptr && conv->activation.fn == Fn::kNONE && !conv->residual ? conv : nullptr;
}

// v is read by exactly these layers and is not a network output.
bool readOnlyBy(Graph const& g, int32_t v, std::vector<int32_t> readers) {
  std::vector<int32_t> actual = g.consumers[v];
  std::sort(actual.begin(), actual.end());
  std::sort(readers.begin(), readers.end());
  return actual == readers && !g.isOutput(v);
}

// Applies a pass that marks layers for removal, then drops them and re-derives the links.
template <typename Pass>
void run(Graph& g, Pass pass) {
  std::vector<bool> removed(g.nodes.size(), false);
  // Nodes keep their places until the last call, so ids in g.producer stay valid throughout. They
  // also still name merged layers: in conv -> scale -> scale the second scale finds the first one
  // as its producer, not the convolution, and stays.
  for (int32_t i = 0; i < static_cast<int32_t>(g.nodes.size()); ++i)
    if (!removed[i]) pass(i, removed);
  int32_t kept = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (!removed[i]) {
      if (kept != static_cast<int32_t>(i)) g.nodes[kept] = std::move(g.nodes[i]);
      ++kept;
    }
  g.nodes.resize(kept);
  g.check();
}

void removeDeadLayers(Graph& g) {
  std::vector<bool> live(g.valueNames.size(), false), keep(g.nodes.size(), false);
  for (int32_t v : g.outputs) live[v] = true;
  // The backward walk relies on producers standing before their readers: when a layer's outputs
  // are tested, its readers have already marked what they need.
  for (int32_t i = static_cast<int32_t>(g.nodes.size()) - 1; i >= 0; --i) {
    for (int32_t v : g.nodes[i].outputs) keep[i] = keep[i] || live[v];
    if (keep[i])
      for (int32_t v : g.nodes[i].inputs) live[v] = true;
  }
  run(g, [&](int32_t i, std::vector<bool>& removed) { removed[i] = !keep[i]; });
}

// conv -> scale (channel or uniform, power 1) becomes one convolution with scaled weights.
void foldScales(Graph& g) {
  run(g, [&](int32_t i, std::vector<bool>& removed) {
    auto* scale = as<ScaleOp>(g, i);
    if (scale == nullptr || scale->mode == ScaleMode::kELEMENTWISE || scale->channelAxis != 0) return;
    for (int64_t k = 0; k < scale->power.size(); ++k)
      if (scale->power[k] != 1.0f) return;
    int32_t const x = g.nodes[i].inputs[0];
    ConvolutionOp* conv = plainConvolution(g, x);
    if (conv == nullptr || !readOnlyBy(g, x, {i})) return;
    int32_t const K = conv->outputMaps;
    int64_t const perMap = conv->kernel.size() / K;
    // An empty blob stands for the identity, a single value serves every map, and otherwise map k
    // has its own value.
    auto coefficient = [](Blob const& b, int32_t k, float identity) {
      return b.empty() ? identity : b[b.size() == 1 ? 0 : k];
    };
    std::vector<float>& kernel = conv->kernel.values();
    std::vector<float> bias(K, 0.0f);
    for (int32_t k = 0; k < K; ++k) {
      // (w*x + b)*s + t equals (w*s)*x + (b*s + t). With weight 2, bias 1, scale 3 and shift 4,
      // the weight becomes 6 and the bias 1*3 + 4 = 7.
      float const s = coefficient(scale->scale, k, 1.0f);
      for (int64_t j = 0; j < perMap; ++j) kernel[k * perMap + j] *= s;
      bias[k] = (conv->bias.empty() ? 0.0f : conv->bias[k]) * s + coefficient(scale->shift, k, 0.0f);
    }
    conv->bias = Blob(std::move(bias));
    g.nodes[g.producer[x]].outputs[0] = g.nodes[i].outputs[0];
    removed[i] = true;
  });
}

// conv -> x * sigmoid(x), and conv -> activation, become one convolution with that activation.
void fuseActivations(Graph& g) {
  run(g, [&](int32_t i, std::vector<bool>& removed) {
    if (auto* prod = as<ElementWiseOp>(g, i); prod != nullptr && prod->operation == ElementWiseOperation::kPROD) {
      std::vector<int32_t> const& in = g.nodes[i].inputs;
      // Either operand may be x. Both x and s disappear in the merge, so x may have no reader but
      // the sigmoid and the product, and s none but the product.
      for (int side = 0; side < 2 && in[0] != in[1]; ++side) {
        int32_t const x = in[side], s = in[1 - side], a = g.producer[s];
        auto* sigmoid = as<ActivationOp>(g, a);
        ConvolutionOp* conv = plainConvolution(g, x);
        if (sigmoid == nullptr || sigmoid->activation.fn != Fn::kSIGMOID || g.nodes[a].inputs[0] != x ||
            conv == nullptr || !readOnlyBy(g, x, {a, i}) || !readOnlyBy(g, s, {i}))
          continue;
        conv->activation = Activation{Fn::kSILU, 0.0f, 0.0f};
        g.nodes[g.producer[x]].outputs[0] = g.nodes[i].outputs[0];
        removed[a] = removed[i] = true;
        return;
      }
    }
    if (auto* act = as<ActivationOp>(g, i); act != nullptr && fusableIntoConvolution(act->activation.fn)) {
      int32_t const x = g.nodes[i].inputs[0];
      ConvolutionOp* conv = plainConvolution(g, x);
      if (conv == nullptr || !readOnlyBy(g, x, {i})) return;
      conv->activation = act->activation;
      g.nodes[g.producer[x]].outputs[0] = g.nodes[i].outputs[0];
      removed[i] = true;
    }
  });
}

// conv + r, with r of the same shape and computed before the convolution runs, becomes one
// convolution that adds r to its result.
void fuseResiduals(Graph& g) {
  run(g, [&](int32_t i, std::vector<bool>& removed) {
    auto* sum = as<ElementWiseOp>(g, i);
    if (sum == nullptr || sum->operation != ElementWiseOperation::kSUM) return;
    std::vector<int32_t> const& in = g.nodes[i].inputs;
    if (in[0] == in[1]) return;
    int32_t best = -1;
    for (int side = 0; side < 2; ++side) {
      int32_t const y = in[side], r = in[1 - side], c = g.producer[y];
      auto* conv = as<ConvolutionOp>(g, c);
      // The convolution will read r, so r's producer needs a lower index. With convolutions at 2
      // and 5 summed at 6, the one at 5 qualifies, while the one at 2 would have to wait for 5.
      if (conv == nullptr || conv->residual || !readOnlyBy(g, y, {i}) || !sameDims(g.shapes[y], g.shapes[r]) ||
          g.producer[r] >= c)
        continue;
      if (best < 0 || c > g.producer[in[best]]) best = side;
    }
    if (best < 0) return;
    int32_t const y = in[best], r = in[1 - best];
    Node& convNode = g.nodes[g.producer[y]];
    as<ConvolutionOp>(g, g.producer[y])->residual = true;
    convNode.inputs.push_back(r);
    convNode.outputs[0] = g.nodes[i].outputs[0];
    removed[i] = true;
  });
}

}  // namespace

// The order matters: scales and activations merge only into a convolution that has no activation
// or residual yet, so scales go first and sums last.
void optimize(Graph& graph) {
  removeDeadLayers(graph);
  foldScales(graph);
  fuseActivations(graph);
  fuseResiduals(graph);
  graph.optimized = true;
}

}  // namespace nvinfer_cpu
