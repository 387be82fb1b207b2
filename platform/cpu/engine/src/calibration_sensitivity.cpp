#include "calibration_sensitivity.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "log.h"
#include "ops/ops.h"

namespace nvinfer_cpu {
namespace {

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Multiply-adds of convolution node n.
double work(Graph const& g, size_t n) {
  Node const& node = g.nodes[n];
  auto const& conv = static_cast<ConvolutionOp const&>(*node.op);
  Dims const& out = g.shapes[node.outputs[0]];
  return static_cast<double>(g.shapes[node.inputs[0]].d[0] / conv.groups) * conv.outputMaps * conv.window.kernel[0] *
         conv.window.kernel[1] * out.d[1] * out.d[2];
}

// The logistic of the results of each batch, per result.
using Results = std::vector<std::vector<std::vector<float>>>;

std::string resultsOf(Graph const& g, std::vector<int32_t> const& results, Batches const& batches, int32_t batch,
                      nvinfer1::ILogger* logger, Results& out) {
  Observer observer;
  if (std::string problem = observer.open(g, results, batch, logger); !problem.empty()) return problem;
  out.assign(batches.size(), std::vector<std::vector<float>>(results.size()));
  return observer.observe(batches, [&](size_t b, size_t k, std::vector<float> const& host) {
    out[b][k].resize(host.size());
    std::transform(host.begin(), host.end(), out[b][k].begin(), logistic);
  });
}

// The candidate's sensitivity: the mean squared change of the results' logistic, per result,
// summed over them.
std::string sensitivity(Graph const& int8, std::vector<int32_t> const& results, Batches const& batches, int32_t batch,
                        Results const& reference, nvinfer1::ILogger* logger, double& score) {
  Observer observer;
  if (std::string problem = observer.open(int8, results, batch, logger); !problem.empty()) return problem;
  std::vector<double> squares(results.size(), 0.0), counts(results.size(), 0.0);
  std::string const problem = observer.observe(batches, [&](size_t b, size_t k, std::vector<float> const& host) {
    std::vector<float> const& want = reference[b][k];
    for (size_t i = 0; i < host.size(); ++i) {
      double const d = double{logistic(host[i])} - want[i];
      squares[k] += d * d;
    }
    counts[k] += static_cast<double>(host.size());
  });
  score = 0.0;
  for (size_t k = 0; k < results.size(); ++k) score += squares[k] / std::max(1.0, counts[k]);
  return problem;
}

}  // namespace

std::string sensitiveValues(Graph const& g, std::vector<bool> const& keepFloat, std::vector<int32_t> const& candidates,
                            std::vector<int32_t> const& results, Batches const& all, int32_t batch,
                            ToIntegers const& toIntegers, nvinfer1::ILogger* logger, std::vector<int32_t>& keep) {
  keep.clear();
  if (results.empty() || candidates.empty()) return {};
  Batches const batches(all.begin(),
                        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kSensitivityBatches)));
  Results reference;
  if (std::string problem = resultsOf(g, results, batches, batch, logger, reference); !problem.empty()) return problem;
  double total = 0.0;
  std::vector<double> share(candidates.size(), 0.0), scores(candidates.size(), 0.0);
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    if (g.nodes[n].op->kind() != OpKind::kConvolution) continue;
    total += work(g, n);
    auto const at = std::find(candidates.begin(), candidates.end(), g.nodes[n].inputs[0]);
    if (!keepFloat[n] && at != candidates.end()) share[at - candidates.begin()] += work(g, n);
  }
  for (size_t c = 0; c < candidates.size(); ++c) {
    std::unique_ptr<Graph> int8;
    if (std::string problem = toIntegers({candidates[c]}, int8); !problem.empty()) return problem;
    if (std::string problem = sensitivity(*int8, results, batches, batch, reference, logger, scores[c]);
        !problem.empty())
      return problem;
    report(logger, Severity::kINFO,
           cat("INT8: sensitivity ", c + 1, " of ", candidates.size(), ", '", g.valueNames[candidates[c]],
               "': ", scores[c], " (", share[c] / total, " of the convolution work)"));
  }
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  double const median = scores[order[order.size() / 2]];
  double left = kSensitiveWorkShare * total;
  for (size_t c : order)
    if (scores[c] >= kSensitiveOverMedian * median && scores[c] > 0.0 && share[c] <= left) {
      left -= share[c];
      keep.push_back(candidates[c]);
    }
  return {};
}

}  // namespace nvinfer_cpu
