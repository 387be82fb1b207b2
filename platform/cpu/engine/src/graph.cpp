/*
 * Validates a graph in one walk over its layers and derives each value's shape, producer and
 * consumers on the way. check() resets these tables first, so it can be run again after the graph
 * has changed. It returns at the first problem, leaving the tables only partly filled; they may be
 * used only after an empty result.
 */
#include "graph.h"

#include <algorithm>
#include <set>

#include "text.h"

namespace nvinfer_cpu {
namespace {

constexpr int32_t kMaxBatch = 1 << 16;

}  // namespace

std::string describe(Graph const& graph, int32_t node) {
  // Neither the index nor op is tested here, so check() rejects a missing operation with its own
  // message before it calls this.
  Node const& n = graph.nodes[node];
  return cat("layer ", node, " '", n.name, "' (", n.op->kindName(), ")");
}

bool Graph::isOutput(int32_t value) const { return std::find(outputs.begin(), outputs.end(), value) != outputs.end(); }

std::string Graph::check() {
  int32_t const values = static_cast<int32_t>(valueNames.size());
  if (maxBatch < 1 || maxBatch > kMaxBatch)
    return cat("the maximum batch size ", maxBatch, " is outside 1 to ", kMaxBatch);
  shapes.assign(values, Dims{});
  producer.assign(values, -2);  // -2: not defined yet
  consumers.assign(values, {});
  auto valid = [values](int32_t v) { return v >= 0 && v < values; };
  std::set<std::string> bindingNames;
  auto bindingName = [&](int32_t v) -> std::string {
    // The set is shared by inputs and outputs, so a name must be unique across both. A value
    // listed twice as an output is caught here too, because its name is inserted twice.
    if (valueNames[v].empty()) return "a binding has no name";
    if (!bindingNames.insert(valueNames[v]).second) return cat("two bindings are named '", valueNames[v], "'");
    return {};
  };

  if (inputs.empty()) return "the network has no inputs";
  for (Input const& in : inputs) {
    // The range test must come first, since it guards the index into producer.
    if (!valid(in.value) || producer[in.value] != -2) return cat("input value ", in.value, " is not a fresh tensor");
    if (std::string problem = bindingName(in.value); !problem.empty()) return problem;
    if (std::string problem = shapeProblem(in.dims); !problem.empty())
      return cat("input '", valueNames[in.value], "': ", problem);
    shapes[in.value] = in.dims;
    producer[in.value] = -1;
  }

  for (int32_t i = 0; i < static_cast<int32_t>(nodes.size()); ++i) {
    Node& node = nodes[i];
    if (!node.op) return cat("layer ", i, " has no operation");
    Shapes in;
    for (int32_t v : node.inputs) {
      // Producers are filled in as the walk advances, so a value made by a later layer, or by this
      // one, still holds -2 here. This enforces execution order and rules out cycles.
      if (!valid(v) || producer[v] == -2)
        return cat(describe(*this, i), ": input value ", v, " is not computed before the layer");
      in.push_back(shapes[v]);
      // A layer that reads the same value twice is listed twice among its consumers.
      consumers[v].push_back(i);
    }
    if (static_cast<int32_t>(node.outputs.size()) != node.op->nbOutputs())
      return cat(describe(*this, i), ": ", node.outputs.size(), " outputs recorded, ", node.op->nbOutputs(),
                 " expected");
    Shapes out;
    if (std::string problem = node.op->inferShapes(in, out); !problem.empty())
      return cat(describe(*this, i), ": ", problem);
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      int32_t v = node.outputs[k];
      // Refusing a value that already has a producer means that no two layers write the same value
      // and no layer overwrites a network input.
      if (!valid(v) || producer[v] != -2)
        return cat(describe(*this, i), ": output value ", v, " is not a fresh tensor");
      shapes[v] = out[k];
      producer[v] = i;
    }
  }

  if (outputs.empty()) return "the network has no outputs";
  for (int32_t v : outputs) {
    if (!valid(v) || producer[v] == -2) return cat("output value ", v, " is never computed");
    if (producer[v] == -1) return cat("'", valueNames[v], "' is both an input and an output of the network");
    if (std::string problem = bindingName(v); !problem.empty()) return problem;
  }
  return {};
}

}  // namespace nvinfer_cpu
