/*
 * Finds the tensors whose quantisation, taken alone, disturbs the network's results most.
 * sensitiveValues adds up the convolution work behind each candidate and gives searchSensitive a
 * scoring callback, which builds a graph with one candidate on integers, runs it and compares its
 * results with the FP32 ones. The FP32 results sit in a table shared by all candidates, extended
 * when later batches are first asked for. searchSensitive scores every candidate on a few batches,
 * goes on with the promising ones and a reference group, and stops once the choice of
 * mostSensitive settles or the batches run out.
 */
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
  // Node n must be a convolution, as the cast below is unchecked. With 32 input maps, one group,
  // 64 output maps, a 3x3 kernel and an 80x80 output this gives 32 * 64 * 9 * 6400 = 117,964,800.
  Node const& node = g.nodes[n];
  auto const& conv = static_cast<ConvolutionOp const&>(*node.op);
  Dims const& out = g.shapes[node.outputs[0]];
  return static_cast<double>(g.shapes[node.inputs[0]].d[0] / conv.groups) * conv.outputMaps * conv.window.kernel[0] *
         conv.window.kernel[1] * out.d[1] * out.d[2];
}

// The logistic of the results of each batch, per result.
using Results = std::vector<std::vector<std::vector<float>>>;

// The FP32 results of the batches [from, to) into reference, which holds those before.
std::string resultsOf(Observer& fp32, Batches const& batches, size_t from, size_t to, Results& reference) {
  reference.resize(to);
  return fp32.observe(batches, from, to, [&](size_t b, size_t k, std::vector<float> const& host) {
    // Grows with k, so the number of result tensors need not be known beforehand.
    reference[b].resize(k + 1);
    reference[b][k].resize(host.size());
    std::transform(host.begin(), host.end(), reference[b][k].begin(), logistic);
  });
}

// The candidate's sensitivity on each of the batches [from, to): the mean squared change of the
// results' logistic, per result, summed over them.
std::string sensitivity(Graph const& int8, std::vector<int32_t> const& results, Batches const& batches, size_t from,
                        size_t to, int32_t batch, Results const& reference, nvinfer1::ILogger* logger,
                        std::vector<double>& perBatch) {
  Observer observer;
  if (std::string problem = observer.open(int8, results, batch, logger); !problem.empty()) return problem;
  return observer.observe(batches, from, to, [&](size_t b, size_t k, std::vector<float> const& host) {
    // Result 0 opens the batch's entry and the later results add to it, so the entries line up
    // with the batches only while each batch starts at k = 0 and batches come in order.
    if (k == 0) perBatch.push_back(0.0);
    // The reference must already cover batch b; the scoring callback in sensitiveValues sees to
    // that before it calls here.
    std::vector<float> const& want = reference[b][k];
    double squares = 0.0;
    for (size_t i = 0; i < host.size(); ++i) {
      double const d = double{logistic(host[i])} - want[i];
      squares += d * d;
    }
    perBatch.back() += squares / static_cast<double>(std::max<size_t>(1, host.size()));
  });
}

// The candidates, most sensitive first; ties in index order.
std::vector<size_t> byScore(std::vector<double> const& scores) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  return order;
}

}  // namespace

// A lone candidate is its own median and so is never kept. The order is descending, so for an even
// count the median is the lower of the middle two: scores 8, 3, 1, 1 have median 1 and a threshold
// of 4, which only the 8 reaches. The test against zero matters when the median is 0, where the
// threshold alone would let unmoving tensors through.
std::vector<size_t> mostSensitive(std::vector<double> const& scores, std::vector<double> const& shares, double budget) {
  std::vector<size_t> keep;
  if (scores.empty()) return keep;
  std::vector<size_t> const order = byScore(scores);
  double const median = scores[order[order.size() / 2]];
  for (size_t c : order)
    if (scores[c] >= kSensitiveOverMedian * median && scores[c] > 0.0 && shares[c] <= budget) {
      // A candidate too large for what is left is passed over, not the end of the search: with a
      // budget of 50 and shares 40, 20 and 10 in this order, the first and third are kept.
      budget -= shares[c];
      keep.push_back(c);
    }
  return keep;
}

std::string searchSensitive(size_t candidates, size_t batches, std::vector<double> const& shares, double budget,
                            ScoreBatches const& score, std::vector<size_t>& keep, std::vector<double>& scores,
                            size_t& used) {
  scores.assign(candidates, 0.0);
  keep.clear();
  used = 0;
  if (candidates == 0 || batches == 0) return {};
  std::vector<std::vector<double>> perBatch(candidates);
  std::vector<size_t> anchors;
  // How much batch b moves the results at all: the anchors' mean sensitivity on it (1 before
  // there are anchors, or where they are all 0).
  auto const level = [&](size_t b) {
    // Needs every anchor scored on batch b. That holds because the anchors are part of each later
    // scoring round.
    double sum = 0.0;
    for (size_t a : anchors) sum += perBatch[a][b];
    return sum > 0.0 ? sum / static_cast<double>(anchors.size()) : 1.0;
  };
  // The sensitivities over the first count batches (or as many as each was scored on), relative
  // to each batch's level, into scores.
  auto const scoreOn = [&](size_t count) {
    for (size_t c = 0; c < candidates; ++c) {
      // Candidates dropped after the first round have fewer entries, so their mean is over those
      // alone.
      size_t const n = std::min(count, perBatch[c].size());
      scores[c] = 0.0;
      // Dividing by the level keeps means over different batches comparable: sensitivities 0.2 and
      // 0.6 on batches of level 0.1 and 0.3 both count as 2.
      for (size_t b = 0; b < n; ++b) scores[c] += perBatch[c][b] / level(b);
      scores[c] /= static_cast<double>(n);
    }
  };
  // The kept candidates by scoreOn(count), in index order.
  auto const keptOn = [&](size_t count) {
    scoreOn(count);
    std::vector<size_t> kept = mostSensitive(scores, shares, budget);
    // Sorted by index so that two candidates merely swapping rank does not count as a different
    // choice.
    std::sort(kept.begin(), kept.end());
    return kept;
  };
  used = std::min(kFirstSensitivityBatches, batches);
  for (size_t c = 0; c < candidates; ++c)
    if (std::string problem = score(c, 0, used, perBatch[c]); !problem.empty()) return problem;
  // The anchors: the candidates around the median over the first batches.
  scoreOn(used);
  std::vector<size_t> const order = byScore(scores);
  size_t const count = std::min(candidates, kSensitivityAnchors);
  // Centres the group on the median rank and keeps it within the list: 10 candidates give ranks 4
  // to 6, and 2 candidates give both.
  size_t const from = std::min(candidates / 2 - count / 2, candidates - count);
  anchors.assign(order.begin() + static_cast<std::ptrdiff_t>(from),
                 order.begin() + static_cast<std::ptrdiff_t>(from + count));
  // Later batches score them and the candidates that may still reach the threshold.
  scoreOn(used);
  // The scores were just recomputed relative to the anchors, so this is the median on the new
  // scale. With a median of 1, a candidate at 2.5 goes on to later batches although it is below
  // the threshold of 4, and one at 1.5 does not.
  double const median = scores[byScore(scores)[candidates / 2]];
  std::vector<size_t> scored(anchors);
  for (size_t c = 0; c < candidates; ++c)
    if (scores[c] >= kSensitiveOverMedian / kContenderMargin * median &&
        std::find(anchors.begin(), anchors.end(), c) == anchors.end())
      scored.push_back(c);
  for (;;) {
    // The order of the two keptOn calls matters, since each overwrites scores and mostSensitive
    // below reads what the last one left.
    std::vector<size_t> const onHalf = keptOn(std::max<size_t>(1, used / 2));
    // Last, for the scores over every batch taken.
    if (keptOn(used) == onHalf || used == batches) break;
    // The batches taken go 2, 4, 8, 16 when 16 are available. Each round scores just the new ones,
    // appended to perBatch.
    size_t const to = std::min(2 * used, batches);
    for (size_t c : scored)
      if (std::string problem = score(c, used, to, perBatch[c]); !problem.empty()) return problem;
    used = to;
  }
  keep = mostSensitive(scores, shares, budget);
  return {};
}

std::string sensitiveValues(Graph const& g, std::vector<bool> const& keepFloat, std::vector<int32_t> const& candidates,
                            std::vector<int32_t> const& results, Batches const& all, int32_t batch,
                            ToIntegers const& toIntegers, nvinfer1::ILogger* logger, std::vector<int32_t>& keep) {
  keep.clear();
  if (results.empty() || candidates.empty()) return {};
  size_t const batches = std::min(all.size(), kSensitivityBatches);
  Observer fp32;
  if (std::string problem = fp32.open(g, results, batch, logger); !problem.empty()) return problem;
  Results reference;
  double total = 0.0;
  std::vector<double> shares(candidates.size(), 0.0);
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    if (g.nodes[n].op->kind() != OpKind::kConvolution) continue;
    // Convolutions that stay FP32 anyway count towards the total, and so towards the budget, but
    // not towards a candidate's share. Several convolutions reading one tensor add up in its
    // share.
    total += work(g, n);
    auto const at = std::find(candidates.begin(), candidates.end(), g.nodes[n].inputs[0]);
    if (!keepFloat[n] && at != candidates.end()) shares[at - candidates.begin()] += work(g, n);
  }
  ScoreBatches const score = [&](size_t c, size_t from, size_t to, std::vector<double>& perBatch) {
    // The first candidate to reach new batches pays for the FP32 run; the others find the results
    // in the table.
    if (to > reference.size())
      if (std::string problem = resultsOf(fp32, all, reference.size(), to, reference); !problem.empty()) return problem;
    report(logger, Severity::kINFO,
           cat("INT8: sensitivity ", c + 1, " of ", candidates.size(), ", '", g.valueNames[candidates[c]],
               "', on batches ", from + 1, " to ", to));
    std::unique_ptr<Graph> int8;
    if (std::string problem = toIntegers({candidates[c]}, int8); !problem.empty()) return problem;
    return sensitivity(*int8, results, all, from, to, batch, reference, logger, perBatch);
  };
  std::vector<size_t> kept;
  std::vector<double> scores;
  size_t used = 0;
  if (std::string problem =
          searchSensitive(candidates.size(), batches, shares, kSensitiveWorkShare * total, score, kept, scores, used);
      !problem.empty())
    return problem;
  for (size_t c = 0; c < candidates.size(); ++c)
    report(logger, Severity::kINFO,
           cat("INT8: sensitivity of '", g.valueNames[candidates[c]], "': ", scores[c], " of a batch's level (",
               shares[c] / total, " of the convolution work)"));
  report(logger, Severity::kINFO,
         cat("INT8: sensitivity measured on ", std::min(kFirstSensitivityBatches, batches), " of ", all.size(),
             " batches, the contenders on ", used, "; ", kept.size(), " tensors kept in FP32"));
  for (size_t c : kept) keep.push_back(candidates[c]);
  return {};
}

}  // namespace nvinfer_cpu
