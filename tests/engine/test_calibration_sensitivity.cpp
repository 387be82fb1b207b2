// The sensitivity search on tables of sensitivities per candidate and batch whose answer is known:
// it keeps what the means over every batch keep, scoring each batch of each candidate once and no
// more batches than it takes for the kept candidates to stop changing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calibration_sensitivity.h"

namespace {

using nvinfer_cpu::kSensitivityBatches;
using nvinfer_cpu::mostSensitive;
using nvinfer_cpu::searchSensitive;

constexpr size_t kCandidates = 6;

struct Case {
  char const* name;
  size_t batches;
  // Sensitivity of candidate c on batch b; the others' is 1.
  std::function<double(size_t c, size_t b)> sensitivity;
  std::vector<double> shares;
  std::vector<size_t> keep;  // most sensitive first
  size_t used;
};

std::vector<Case> cases() {
  std::vector<double> const small(kCandidates, 0.1);
  return {
      {"one candidate stands out on every batch",
       kSensitivityBatches,
       [](size_t c, size_t) { return c == 2 ? 10.0 : 1.0; },
       small,
       {2},
       2},
      {"the first batch points at another candidate",
       kSensitivityBatches,
       // Over 1 batch candidate 1 (10 against 1), over 2 both (5.5), over 4 and 8 candidate 4 only.
       [](size_t c, size_t b) { return c == 1 && b == 0  ? 10.0
                                       : c == 4 && b > 0 ? 10.0
                                                         : 1.0; },
       small,
       {4},
       8},
      {"a candidate crossing the threshold at every doubling",
       kSensitivityBatches,
       // Means over 1, 2, 4, 8 and 16 batches: 5, 3, 5, 3, 2.
       [](size_t c, size_t b) {
         return c == 3 ? (b == 0 ? 5.0 : b == 2 || b == 3 ? 7.0 : 1.0) : 1.0;
       },
       small,
       {},
       16},
      {"the budget takes the most sensitive first, ties the earlier",
       kSensitivityBatches,
       [](size_t c, size_t) { return c == 5             ? 20.0
                                     : c == 1 || c == 2 ? 10.0
                                                        : 1.0; },
       {0.1, 0.5, 0.5, 0.1, 0.1, 0.4},
       {5, 1},
       2},
      {"fewer batches than the first round", 1, [](size_t c, size_t) { return c == 0 ? 10.0 : 1.0; }, small, {0}, 1},
      {"nothing stands out",
       kSensitivityBatches,
       [](size_t c, size_t) { return 1.0 + 0.5 * static_cast<double>(c); },
       small,
       {},
       2},
  };
}

TEST(SensitivitySearch, KeepsWhatTheMeansOverItsBatchesKeepScoringEachBatchOnce) {
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> scored(kCandidates, 0);
    nvinfer_cpu::ScoreBatches const score = [&](size_t candidate, size_t from, size_t to,
                                                std::vector<double>& perBatch) {
      EXPECT_EQ(from, scored[candidate]) << "candidate " << candidate << " scored again or with a gap";
      EXPECT_EQ(perBatch.size(), from);
      for (size_t b = from; b < to; ++b) perBatch.push_back(c.sensitivity(candidate, b));
      scored[candidate] = to;
      return std::string();
    };
    std::vector<size_t> keep;
    std::vector<double> scores;
    size_t used = 0;
    ASSERT_EQ(searchSensitive(kCandidates, c.batches, c.shares, 1.0, score, keep, scores, used), "");
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(scored, std::vector<size_t>(kCandidates, c.used)) << "every candidate on the same batches";
    ASSERT_EQ(scores.size(), kCandidates);
    for (size_t k = 0; k < kCandidates; ++k) {
      double sum = 0.0;
      for (size_t b = 0; b < c.used; ++b) sum += c.sensitivity(k, b);
      EXPECT_DOUBLE_EQ(scores[k], sum / static_cast<double>(c.used)) << "candidate " << k;
    }
    // What the search keeps is what the means over every batch keep.
    std::vector<double> means(kCandidates, 0.0);
    for (size_t k = 0; k < kCandidates; ++k) {
      for (size_t b = 0; b < c.batches; ++b) means[k] += c.sensitivity(k, b);
      means[k] /= static_cast<double>(c.batches);
    }
    EXPECT_EQ(mostSensitive(means, c.shares, 1.0), c.keep);
  }
}

TEST(SensitivitySearch, AFailedScoreStopsTheSearchWithItsReason) {
  nvinfer_cpu::ScoreBatches const score = [](size_t candidate, size_t from, size_t to, std::vector<double>& perBatch) {
    if (candidate == 3) return std::string("running calibration batch 0 failed");
    perBatch.insert(perBatch.end(), to - from, 1.0);
    return std::string();
  };
  std::vector<size_t> keep;
  std::vector<double> scores;
  size_t used = 0;
  EXPECT_EQ(searchSensitive(kCandidates, kSensitivityBatches, std::vector<double>(kCandidates, 0.1), 1.0, score, keep,
                            scores, used),
            "running calibration batch 0 failed");
  EXPECT_TRUE(keep.empty());
}

}  // namespace
