/*
 * Turns a network description into a self-contained graph whose nodes refer to tensors by number.
 * Inputs are numbered first, then each layer's tensors in layer order, then the outputs, all
 * through one map from tensor to number. Each node gets a clone of its layer's op, and a plugin op
 * also gets a record of its serialized, configured state. The first problem found sets the error
 * text and returns null, dropping the partly built graph.
 */
#include "lowering.h"

#include <map>

#include "ops/ops.h"
#include "text.h"

namespace nvinfer_cpu {
namespace {

using nvinfer1::DataType;

std::string layerName(Layer const& layer) { return cat("layer ", layer.index(), " '", layer.name(), "'"); }

// Configures a copy of the plugin for FP32 linear tensors of these shapes and keeps its bytes.
std::string serializePlugin(nvinfer1::IPluginV2& plugin, Shapes const& in, Shapes const& out, int32_t maxBatch,
                            PluginRecord& record) {
  // Configuring a clone leaves the given plugin as it was. The configuration has to come before
  // the size is asked for and the bytes are written, so that they reflect these shapes and this
  // batch size. The strings are copied into the record before destroy() ends the clone that
  // supplied them.
  nvinfer1::IPluginV2* copy = plugin.clone();
  if (copy == nullptr) return "the plugin's clone() returned null";
  configurePlugin(*copy, in, out, maxBatch);
  record.type = copy->getPluginType() ? copy->getPluginType() : "";
  record.version = copy->getPluginVersion() ? copy->getPluginVersion() : "";
  record.nameSpace = copy->getPluginNamespace() ? copy->getPluginNamespace() : "";
  record.bytes.assign(copy->getSerializationSize(), 0);
  copy->serialize(record.bytes.data());
  copy->destroy();
  return {};
}

}  // namespace

std::unique_ptr<Graph> lower(Network const& network, BuildSettings const& settings, std::string& error) {
  auto graph = std::make_unique<Graph>();
  graph->name = network.getName();
  graph->maxBatch = settings.maxBatch;
  std::map<Tensor const*, int32_t> ids;
  // A tensor's number is its index in valueNames: the size before the push is the next free one.
  // If a layer reads input a and writes b, they get 0 and 1, and a later reader of b gets 1 again
  // without a second name.
  auto idOf = [&](Tensor const* t) {
    auto [it, fresh] = ids.emplace(t, static_cast<int32_t>(graph->valueNames.size()));
    if (fresh) graph->valueNames.push_back(t->name());
    return it->second;
  };

  if (settings.maxBatch < 1) {
    error = cat("the maximum batch size is ", settings.maxBatch, "; set one of at least 1 with setMaxBatchSize");
    return nullptr;
  }
  for (Tensor const* t : network.inputs()) {
    if (t->getType() != DataType::kFLOAT) {
      error = cat("input '", t->name(), "' is of type ", static_cast<int32_t>(t->getType()),
                  "; bindings of the CPU engine are FP32 (kFLOAT)");
      return nullptr;
    }
    graph->inputs.push_back({idOf(t), t->getDimensions()});
  }
  for (auto const& layer : network.layers()) {
    if (!layer->problem().empty()) {
      error = cat(layerName(*layer), ": ", layer->problem());
      return nullptr;
    }
    Node node;
    node.name = layer->name();
    for (Tensor const* t : layer->inputs()) node.inputs.push_back(idOf(t));
    for (Tensor const* t : layer->outputs()) node.outputs.push_back(idOf(t));
    node.op = layer->op().clone();
    // The record is written into the node's own op, not the layer's. A workspace exactly at the
    // limit is accepted.
    if (auto* plugin = dynamic_cast<PluginOp*>(node.op.get())) {
      Shapes in, out;
      for (Tensor const* t : layer->inputs()) in.push_back(t->getDimensions());
      for (Tensor const* t : layer->outputs()) out.push_back(t->getDimensions());
      size_t workspace = plugin->plugin->getWorkspaceSize(settings.maxBatch);
      if (workspace > settings.maxWorkspace) {
        error = cat(layerName(*layer), ": the plugin asks for ", workspace, " bytes of workspace, above the ",
                    settings.maxWorkspace, " the builder configuration allows");
        return nullptr;
      }
      if (std::string problem = serializePlugin(*plugin->plugin, in, out, settings.maxBatch, plugin->record);
          !problem.empty()) {
        error = cat(layerName(*layer), ": ", problem);
        return nullptr;
      }
    }
    graph->nodes.push_back(std::move(node));
  }
  for (Tensor const* t : network.outputs()) {
    if (t->getType() != DataType::kFLOAT) {
      error = cat("output '", t->name(), "' is of type ", static_cast<int32_t>(t->getType()),
                  "; bindings of the CPU engine are FP32 (kFLOAT)");
      return nullptr;
    }
    graph->outputs.push_back(idOf(t));
  }
  // Runs last, once nodes, inputs and outputs are all in place.
  if (std::string problem = graph->check(); !problem.empty()) {
    error = problem;
    return nullptr;
  }
  return graph;
}

}  // namespace nvinfer_cpu
