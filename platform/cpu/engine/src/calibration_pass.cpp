#include "calibration_pass.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "calibration.h"
#include "calibration_observer.h"
#include "calibration_sensitivity.h"
#include "log.h"
#include "ops/convolution_int8.h"
#include "plan.h"
#include "runtime.h"
#include "text.h"

namespace nvinfer_cpu {
namespace {

bool movesData(OpKind kind) {
  return kind == OpKind::kShuffle || kind == OpKind::kSlice || kind == OpKind::kConcatenation;
}

// The convolutions that give the network's results: those reached back from an output or a
// plugin through layers that only move data, softmax and other such convolutions, none with an
// activation or residual (the head's box distances and class logits, the DFL's expected bin).
// Their rounding would land in the boxes and scores unsoftened, for a small share of the work.
std::vector<bool> resultConvolutions(Graph const& g) {
  std::vector<bool> result(g.nodes.size(), false), seen(g.nodes.size(), false);
  std::vector<int32_t> pending(g.outputs);
  for (Node const& node : g.nodes)
    if (node.op->kind() == OpKind::kPlugin) pending.insert(pending.end(), node.inputs.begin(), node.inputs.end());
  while (!pending.empty()) {
    int32_t const p = g.producer[pending.back()];
    pending.pop_back();
    if (p < 0 || seen[p]) continue;
    seen[p] = true;
    Node const& node = g.nodes[p];
    OpKind const kind = node.op->kind();
    if (kind == OpKind::kConvolution) {
      auto const& conv = static_cast<ConvolutionOp const&>(*node.op);
      if (conv.activation.fn != Fn::kNONE || conv.residual) continue;
      result[p] = true;
    } else if (!movesData(kind) && kind != OpKind::kSoftMax) {
      continue;
    }
    pending.insert(pending.end(), node.inputs.begin(), node.inputs.end());
  }
  return result;
}

// The convolutions that feed a result convolution through at most kStemDepth convolutions,
// one after the other (the head's stems): their rounding too lands in the results nearly
// unsoftened, and moved class scores across the confidence threshold.
constexpr int32_t kStemDepth = 2;
std::vector<bool> headStems(Graph const& g, std::vector<bool> const& results) {
  std::vector<bool> stems(g.nodes.size(), false);
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    if (!results[n]) continue;
    int32_t p = g.producer[g.nodes[n].inputs[0]];
    for (int32_t depth = 0; depth < kStemDepth && p >= 0 && g.nodes[p].op->kind() == OpKind::kConvolution; ++depth) {
      stems[p] = !results[p];
      p = g.producer[g.nodes[p].inputs[0]];
    }
  }
  return stems;
}

// Sources of the convolutions that a scale can be looked up for by name: a name that is empty,
// shared with another tensor or spread over lines cannot key the cache, and its convolutions
// stay FP32; so do the convolutions that give the network's results.
std::vector<int32_t> calibratedValues(Graph const& g, std::vector<bool> const& keepFloat, nvinfer1::ILogger* logger) {
  std::map<std::string, int32_t> uses;
  for (std::string const& name : g.valueNames) ++uses[name];
  std::vector<int32_t> values;
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    Node const& node = g.nodes[n];
    if (node.op->kind() != OpKind::kConvolution || keepFloat[n]) continue;
    int32_t const v = node.inputs[0];
    std::string const& name = g.valueNames[v];
    if (name.empty() || uses[name] > 1 || name.find('\n') != std::string::npos) {
      report(logger, Severity::kWARNING,
             cat("INT8: the source of convolution '", node.name, "' is named '", name,
                 "', which does not identify one tensor; the layer stays FP32"));
      continue;
    }
    if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
  }
  return values;
}

// Every batch the calibrator gives, copied to the host.
std::string takeBatches(Graph const& g, nvinfer1::IInt8Calibrator& calibrator, Batches& batches) {
  auto const inputs = static_cast<int32_t>(g.inputs.size());
  std::vector<char const*> names;
  for (Graph::Input const& input : g.inputs) names.push_back(g.valueNames[input.value].c_str());
  std::vector<void*> pointers(inputs);
  for (;;) {
    std::fill(pointers.begin(), pointers.end(), nullptr);
    if (!calibrator.getBatch(pointers.data(), names.data(), inputs)) break;
    batches.emplace_back();
    for (int32_t i = 0; i < inputs; ++i) {
      if (pointers[i] == nullptr) return cat("getBatch gave no buffer for the input '", names[i], "'");
      batches.back().emplace_back(static_cast<size_t>(volume(g.inputs[i].dims)) * calibrator.getBatchSize());
      std::vector<float>& host = batches.back().back();
      if (cudaMemcpy(host.data(), pointers[i], host.size() * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess)
        return cat("cannot read the input '", names[i], "' of calibration batch ", batches.size() - 1);
    }
  }
  if (batches.empty()) return "the calibrator's getBatch gave no batch; calibration needs at least one";
  return {};
}

bool minMax(nvinfer1::IInt8Calibrator& calibrator) {
  return calibrator.getAlgorithm() == nvinfer1::CalibrationAlgoType::kMINMAX_CALIBRATION;
}

// Sums per channel of a tensor's values and of its levels' values, for their means.
struct ChannelSums {
  std::vector<double> values, levels;
  int64_t count = 0;
};

void addToSums(std::vector<float> const& host, Dims const& shape, Quantization const& q, ChannelSums& sums) {
  int64_t const channels = shape.d[0], pixels = volume(shape) / channels;
  sums.values.resize(channels, 0.0);
  sums.levels.resize(channels, 0.0);
  for (size_t at = 0; at < host.size(); at += pixels) {
    int64_t const c = static_cast<int64_t>(at / pixels) % channels;
    for (int64_t p = 0; p < pixels; ++p) {
      sums.values[c] += host[at + p];
      sums.levels[c] += quantized(host[at + p], q);
    }
  }
  sums.count += static_cast<int64_t>(host.size()) / channels;
}

// The channel means of each value in g over the batches, and those of its levels, into its entry
// of the table.
std::string takeMeans(Observer& observer, Graph const& g, std::vector<int32_t> const& values, Batches const& batches,
                      ScaleTable& table) {
  std::vector<ChannelSums> sums(values.size());
  std::string const problem = observer.observe(batches, [&](size_t, size_t k, std::vector<float> const& host) {
    addToSums(host, g.shapes[values[k]], table[g.valueNames[values[k]]], sums[k]);
  });
  if (!problem.empty()) return problem;
  for (size_t k = 0; k < values.size(); ++k) {
    Quantization& q = table[g.valueNames[values[k]]];
    for (size_t c = 0; c < sums[k].values.size(); ++c) {
      q.means.push_back(static_cast<float>(sums[k].values[c] / sums[k].count));
      q.levelMeans.push_back(static_cast<float>(sums[k].levels[c] / sums[k].count));
    }
  }
  return {};
}

// The scales of the values from their histograms over the FP32 graph's run, and their channel
// means and those of their levels.
std::string calibrate(Graph const& g, std::vector<int32_t> const& values, nvinfer1::IInt8Calibrator& calibrator,
                      Batches const& batches, nvinfer1::ILogger* logger, ScaleTable& table) {
  Observer observer;
  if (std::string problem = observer.open(g, values, calibrator.getBatchSize(), logger); !problem.empty())
    return problem;
  std::vector<Histogram> histograms(values.size());
  std::string const problem = observer.observe(batches, [&](size_t, size_t k, std::vector<float> const& host) {
    histograms[k].add(host.data(), static_cast<int64_t>(host.size()));
  });
  if (!problem.empty()) return problem;
  report(logger, Severity::kINFO,
         cat("INT8: calibrated ", values.size(), " tensors on ", batches.size(), " batches of ",
             calibrator.getBatchSize()));
  for (size_t k = 0; k < values.size(); ++k) {
    Histogram const& h = histograms[k];
    // The levels span the values seen, clipped at the threshold on either side.
    float const threshold = minMax(calibrator) ? h.maxAbs() : clippingThreshold(h, -h.lowest());
    table[g.valueNames[values[k]]] = quantizationOf(std::max(h.lowest(), -threshold), std::min(h.highest(), threshold));
  }
  return takeMeans(observer, g, values, batches, table);
}

// The graph with integer convolutions where the table has a scale for the source, their bias
// corrected by its means; the reason for a table that does not fit otherwise.
std::string toIntegers(Graph const& g, std::vector<bool> const& keepFloat, std::vector<int32_t> const& values,
                       ScaleTable const& table, std::unique_ptr<Graph>& int8) {
  int8 = copyOf(g, g.maxBatch);
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    Node& node = int8->nodes[n];
    if (node.op->kind() != OpKind::kConvolution || keepFloat[n]) continue;
    auto const found = table.find(g.valueNames[node.inputs[0]]);
    if (found == table.end() || found->second.keepFloat ||
        std::find(values.begin(), values.end(), node.inputs[0]) == values.end())
      continue;
    Quantization const& q = found->second;
    auto op = std::make_unique<ConvolutionInt8Op>(static_cast<ConvolutionOp const&>(*node.op), q.scale, q.zeroPoint);
    if (!q.means.empty() && !op->correctBias(q.means, q.levelMeans))
      return cat("the calibration table has ", q.means.size(), " channel means for the source '",
                 g.valueNames[node.inputs[0]], "' of convolution '", node.name, "', which has ",
                 g.shapes[node.inputs[0]].d[0], " channels");
    node.op = std::move(op);
  }
  return int8->check();
}

// The calibrated values whose convolutions, quantised alone, move the results most, marked in the
// table to stay FP32 (calibration_sensitivity.h).
std::string keepSensitive(Graph const& g, std::vector<bool> const& keepFloat, std::vector<bool> const& results,
                          std::vector<int32_t> const& values, Batches const& batches,
                          nvinfer1::IInt8Calibrator& calibrator, nvinfer1::ILogger* logger, ScaleTable& table) {
  std::vector<int32_t> resultValues;
  for (size_t n = 0; n < g.nodes.size(); ++n)
    if (results[n]) resultValues.push_back(g.nodes[n].outputs[0]);
  ToIntegers const integers = [&](std::vector<int32_t> const& some, std::unique_ptr<Graph>& int8) {
    return toIntegers(g, keepFloat, some, table, int8);
  };
  std::vector<int32_t> keep;
  std::string const problem =
      sensitiveValues(g, keepFloat, values, resultValues, batches, calibrator.getBatchSize(), integers, logger, keep);
  for (int32_t v : keep) table[g.valueNames[v]].keepFloat = true;
  return problem;
}

// The cached table when it parses and names every calibrated value; the reason otherwise.
std::string fromCache(void const* cache, size_t length, char const* method, Graph const& g,
                      std::vector<int32_t> const& values, ScaleTable& table) {
  std::string error;
  if (!parseScaleTable(static_cast<char const*>(cache), length, method, table, error)) return error;
  for (int32_t v : values) {
    auto const found = table.find(g.valueNames[v]);
    if (found == table.end()) return cat("it has no scale for the tensor '", g.valueNames[v], "'");
    size_t const means = found->second.means.size();
    if (!found->second.keepFloat && means != 0 && static_cast<int32_t>(means) != g.shapes[v].d[0])
      return cat("it has ", found->second.means.size(), " channel means for the tensor '", g.valueNames[v], "' of ",
                 g.shapes[v].d[0], " channels");
  }
  return {};
}

}  // namespace

std::string quantize(Graph& graph, nvinfer1::IInt8Calibrator& calibrator, nvinfer1::ILogger* logger) {
  // The layers that give the results and those feeding them, and those that read the network's
  // input (the image: its rounding, and that of the few weights of each output map, reaches every
  // later layer).
  std::vector<bool> const results = resultConvolutions(graph);
  std::vector<bool> const stems = headStems(graph, results);
  std::vector<bool> keepFloat = results;
  for (size_t n = 0; n < graph.nodes.size(); ++n) keepFloat[n] = keepFloat[n] || stems[n];
  int32_t firstLayers = 0;
  for (size_t n = 0; n < graph.nodes.size(); ++n)
    if (graph.nodes[n].op->kind() == OpKind::kConvolution && graph.producer[graph.nodes[n].inputs[0]] < 0) {
      firstLayers += !keepFloat[n];
      keepFloat[n] = true;
    }
  std::vector<int32_t> const values = calibratedValues(graph, keepFloat, logger);
  if (values.empty()) return {};
  // Min-max calibrators get the largest |x| seen; every other kind the clipping threshold.
  char const* const method = minMax(calibrator) ? "minmax" : "entropy";
  ScaleTable table;
  size_t length = 0;
  void const* cache = calibrator.readCalibrationCache(length);
  bool const cached = cache != nullptr && length > 0;  // a 0-byte cache counts as none
  std::string const cacheProblem = cached ? fromCache(cache, length, method, graph, values, table) : std::string();
  std::unique_ptr<Graph> int8;
  if (!cached || !cacheProblem.empty()) {
    if (cached)
      report(logger, Severity::kWARNING,
             cat("INT8: the calibration cache is not used (", cacheProblem, "); calibrating again"));
    table.clear();
    Batches batches;
    std::string problem = takeBatches(graph, calibrator, batches);
    if (problem.empty()) problem = calibrate(graph, values, calibrator, batches, logger, table);
    if (problem.empty()) problem = keepSensitive(graph, keepFloat, results, values, batches, calibrator, logger, table);
    if (!problem.empty()) return cat("INT8 calibration: ", problem);
    std::string const text = formatScaleTable(table, method);
    calibrator.writeCalibrationCache(text.data(), text.size());
  }
  if (std::string problem = toIntegers(graph, keepFloat, values, table, int8); !problem.empty())
    return cat("INT8: ", problem);

  int32_t converted = 0, convolutions = 0, sensitive = 0;
  for (size_t n = 0; n < graph.nodes.size(); ++n) {
    OpKind const kind = int8->nodes[n].op->kind();
    convolutions += kind == OpKind::kConvolution || kind == OpKind::kConvolutionInt8;
    converted += kind == OpKind::kConvolutionInt8;
    auto const found = table.find(graph.valueNames[graph.nodes[n].inputs[0]]);
    sensitive += kind == OpKind::kConvolution && !keepFloat[n] && found != table.end() && found->second.keepFloat;
    graph.nodes[n].op = std::move(int8->nodes[n].op);
  }
  report(logger, Severity::kINFO,
         cat("INT8: ", converted, " of ", convolutions, " convolutions on 8-bit integers; in FP32 ",
             std::count(results.begin(), results.end(), true), " giving the network's results, ",
             std::count(stems.begin(), stems.end(), true), " feeding them, ", firstLayers, " reading its input and ",
             sensitive, " by their sensitivity"));
  return graph.check();
}

}  // namespace nvinfer_cpu
