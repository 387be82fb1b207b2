#include "calibration_pass.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "calibration.h"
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

// Device buffers of the calibration engine's outputs, freed with it.
struct DeviceBuffers {
  std::vector<void*> pointers;
  ~DeviceBuffers() {
    for (void* p : pointers) cudaFree(p);
  }
};

// The graph with every calibrated value among its outputs, for batches of the calibrator's size.
std::unique_ptr<Graph> observingGraph(Graph const& g, std::vector<int32_t> const& values, int32_t batch) {
  auto c = std::make_unique<Graph>();
  c->maxBatch = batch;
  c->optimized = g.optimized;
  c->valueNames = g.valueNames;
  c->inputs = g.inputs;
  c->outputs = g.outputs;
  for (Node const& node : g.nodes) c->nodes.push_back(Node{node.name, node.op->clone(), node.inputs, node.outputs});
  for (int32_t v : values)
    if (g.producer[v] >= 0 && !g.isOutput(v)) c->outputs.push_back(v);
  return c;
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

std::string calibrate(Graph const& g, std::vector<int32_t> const& values, nvinfer1::IInt8Calibrator& calibrator,
                      nvinfer1::ILogger* logger, ScaleTable& table) {
  int32_t const batch = calibrator.getBatchSize();
  std::unique_ptr<Graph> observing = observingGraph(g, values, batch);
  if (std::string problem = observing->check(); !problem.empty())
    return cat("with the calibrator's batch size ", batch, ": ", problem);
  std::vector<uint8_t> const bytes = writePlan(*observing);
  std::string error;
  std::unique_ptr<Engine> engine = Engine::load(logger, bytes.data(), bytes.size(), error);
  if (!engine) return cat("the FP32 network for calibration does not load: ", error);
  std::unique_ptr<nvinfer1::IExecutionContext> context(engine->createExecutionContext());
  if (!context) return "the FP32 network for calibration has no execution context";

  int32_t const bindings = engine->getNbBindings(), inputs = static_cast<int32_t>(g.inputs.size());
  std::vector<void*> pointers(bindings, nullptr);
  std::vector<char const*> names;
  for (int32_t i = 0; i < inputs; ++i) names.push_back(engine->getBindingName(i));
  DeviceBuffers buffers;
  auto allocate = [&](int32_t i) -> std::string {
    size_t const bytesNeeded = static_cast<size_t>(volume(engine->getBindingDimensions(i))) * batch * sizeof(float);
    if (cudaMalloc(&pointers[i], bytesNeeded) != cudaSuccess)
      return cat("cannot allocate ", bytesNeeded, " bytes for the calibration tensor '", engine->getBindingName(i), "'");
    buffers.pointers.push_back(pointers[i]);
    return {};
  };
  for (int32_t i = inputs; i < bindings; ++i)
    if (std::string problem = allocate(i); !problem.empty()) return problem;

  std::vector<float> host;
  auto readValue = [&](size_t k, int32_t b) -> std::string {
    std::string const& name = g.valueNames[values[k]];
    host.resize(static_cast<size_t>(volume(g.shapes[values[k]])) * batch);
    if (cudaMemcpy(host.data(), pointers[engine->getBindingIndex(name.c_str())], host.size() * sizeof(float),
                   cudaMemcpyDeviceToHost) != cudaSuccess)
      return cat("cannot read the tensor '", name, "' of calibration batch ", b);
    return {};
  };
  auto inputFloats = [&](int32_t i) { return static_cast<size_t>(volume(g.inputs[i].dims)) * batch; };

  // The batches are kept to be run again once the scales are known, for the channel means.
  std::vector<std::vector<float>> kept;
  std::vector<Histogram> histograms(values.size());
  int32_t batches = 0;
  for (;;) {
    std::fill(pointers.begin(), pointers.begin() + inputs, nullptr);
    if (!calibrator.getBatch(pointers.data(), names.data(), inputs)) break;
    for (int32_t i = 0; i < inputs; ++i) {
      if (pointers[i] == nullptr) return cat("getBatch gave no buffer for the input '", names[i], "'");
      kept.emplace_back(inputFloats(i));
      if (cudaMemcpy(kept.back().data(), pointers[i], kept.back().size() * sizeof(float), cudaMemcpyDeviceToHost) !=
          cudaSuccess)
        return cat("cannot read the input '", names[i], "' of calibration batch ", batches);
    }
    if (!context->execute(batch, pointers.data())) return cat("running calibration batch ", batches, " failed");
    for (size_t k = 0; k < values.size(); ++k) {
      if (std::string problem = readValue(k, batches); !problem.empty()) return problem;
      histograms[k].add(host.data(), static_cast<int64_t>(host.size()));
    }
    ++batches;
  }
  if (batches == 0) return "the calibrator's getBatch gave no batch; calibration needs at least one";
  report(logger, Severity::kINFO, cat("INT8: calibrated ", values.size(), " tensors on ", batches, " batches of ", batch));
  std::vector<Quantization> levels;
  for (Histogram const& h : histograms) {
    // The levels span the values seen, clipped at the threshold on either side.
    float const threshold = minMax(calibrator) ? h.maxAbs() : clippingThreshold(h, -h.lowest());
    levels.push_back(quantizationOf(std::max(h.lowest(), -threshold), std::min(h.highest(), threshold)));
  }

  for (int32_t i = 0; i < inputs; ++i)
    if (std::string problem = allocate(i); !problem.empty()) return problem;
  std::vector<ChannelSums> sums(values.size());
  for (int32_t b = 0; b < batches; ++b) {
    for (int32_t i = 0; i < inputs; ++i) {
      std::vector<float> const& input = kept[static_cast<size_t>(b) * inputs + i];
      if (cudaMemcpy(pointers[i], input.data(), input.size() * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess)
        return cat("cannot copy calibration batch ", b, " to the device again");
    }
    if (!context->execute(batch, pointers.data())) return cat("running calibration batch ", b, " again failed");
    for (size_t k = 0; k < values.size(); ++k) {
      if (std::string problem = readValue(k, b); !problem.empty()) return problem;
      addToSums(host, g.shapes[values[k]], levels[k], sums[k]);
    }
  }
  for (size_t k = 0; k < values.size(); ++k) {
    Quantization& q = levels[k];
    for (size_t c = 0; c < sums[k].values.size(); ++c) {
      q.means.push_back(static_cast<float>(sums[k].values[c] / sums[k].count));
      q.levelMeans.push_back(static_cast<float>(sums[k].levels[c] / sums[k].count));
    }
    table[g.valueNames[values[k]]] = std::move(q);
  }
  report(logger, Severity::kINFO, cat("INT8: channel means of the ", values.size(), " tensors taken for the bias"));
  return {};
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
    if (means != 0 && static_cast<int32_t>(means) != g.shapes[v].d[0])
      return cat("it has ", found->second.means.size(), " channel means for the tensor '", g.valueNames[v], "' of ",
                 g.shapes[v].d[0], " channels");
  }
  return {};
}

}  // namespace

std::string quantize(Graph& graph, nvinfer1::IInt8Calibrator& calibrator, nvinfer1::ILogger* logger) {
  // The layers that give the results, and those that read the network's input (the image: its
  // rounding, and that of the few weights of each output map, reaches every later layer).
  std::vector<bool> const results = resultConvolutions(graph);
  std::vector<bool> keepFloat = results;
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
  if (!cached || !cacheProblem.empty()) {
    if (cached)
      report(logger, Severity::kWARNING,
             cat("INT8: the calibration cache is not used (", cacheProblem, "); calibrating again"));
    table.clear();
    if (std::string problem = calibrate(graph, values, calibrator, logger, table); !problem.empty())
      return cat("INT8 calibration: ", problem);
    std::string const text = formatScaleTable(table, method);
    calibrator.writeCalibrationCache(text.data(), text.size());
  }

  int32_t converted = 0, convolutions = 0;
  for (size_t n = 0; n < graph.nodes.size(); ++n) {
    Node& node = graph.nodes[n];
    if (node.op->kind() != OpKind::kConvolution) continue;
    ++convolutions;
    if (keepFloat[n]) continue;
    auto const found = table.find(graph.valueNames[node.inputs[0]]);
    if (found == table.end() || std::find(values.begin(), values.end(), node.inputs[0]) == values.end()) continue;
    Quantization const& q = found->second;
    auto int8 = std::make_unique<ConvolutionInt8Op>(static_cast<ConvolutionOp const&>(*node.op), q.scale, q.zeroPoint);
    if (!q.means.empty() && !int8->correctBias(q.means, q.levelMeans))
      return cat("INT8: the calibration table has ", q.means.size(), " channel means for the source '",
                 graph.valueNames[node.inputs[0]], "' of convolution '", node.name, "', which has ",
                 graph.shapes[node.inputs[0]].d[0], " channels");
    node.op = std::move(int8);
    ++converted;
  }
  report(logger, Severity::kINFO,
         cat("INT8: ", converted, " of ", convolutions, " convolutions on 8-bit integers; in FP32 ",
             std::count(results.begin(), results.end(), true), " giving the network's results and ", firstLayers,
             " reading its input"));
  return graph.check();
}

}  // namespace nvinfer_cpu
