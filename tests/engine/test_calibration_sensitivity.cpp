// The sensitivity search on tables of sensitivities per candidate and batch whose answer is known:
// it keeps what the sensitivities relative to each batch's level over every batch keep, scoring
// each batch of a candidate once, the later batches only for those near the threshold and the
// anchors, and no more batches than it takes for the kept candidates to stop changing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calibration_sensitivity.h"

namespace {

using nvinfer_cpu::kSensitivityBatches;
using nvinfer_cpu::searchSensitive;

using nvinfer_cpu::kFirstSensitivityBatches;

constexpr size_t kCandidates = 16;

struct Case {
  char const* name;
  size_t batches;
  // Sensitivity of candidate c on batch b.
  std::function<double(size_t c, size_t b)> sensitivity;
  std::vector<size_t> keep;  // most sensitive first
  size_t used;
  // Scored past the first round: the anchors (candidates 7, 8 and 9 of the ones, around the
  // median) and the contenders.
  std::vector<size_t> later;
  std::vector<double> shares = std::vector<double>(kCandidates, 0.1);
};

std::vector<Case> cases() {
  // The first batch points at candidate 1 (10 against 1), the others at candidate 4: over 1 batch
  // candidate 1 is kept, over 2 both (5.5), over 4 and 8 candidate 4 only.
  auto const misleading = [](size_t c, size_t b) { return c == 1 && b == 0 ? 10.0 : c == 4 && b > 0 ? 10.0 : 1.0; };
  std::vector<double> shares(kCandidates, 0.1);
  shares[1] = shares[2] = 0.5;
  shares[5] = 0.4;
  return {
      {"one candidate stands out on every batch",
       kSensitivityBatches,
       [](size_t c, size_t) { return c == 2 ? 10.0 : 1.0; },
       {2},
       2,
       {}},
      {"the first batch points at another candidate", kSensitivityBatches, misleading, {4}, 8, {1, 4, 7, 8, 9}},
      // Candidate 5 moves the results 3 times as much as the others on every batch: a contender
      // that stays below the threshold, though its mean over the batches after the first two is
      // 7.5 times the first two's.
      {"later batches move every candidate three times as much",
       kSensitivityBatches,
       [misleading](size_t c, size_t b) { return (c == 5 ? 3.0 : misleading(c, b)) * (b >= 2 ? 3.0 : 1.0); },
       {4},
       8,
       {1, 4, 5, 7, 8, 9}},
      // Means over 1, 2, 4, 8 and 16 batches: 5, 3, 5, 3, 2.
      {"a candidate crossing the threshold at every doubling",
       kSensitivityBatches,
       [](size_t c, size_t b) {
         return c == 3 ? (b == 0 ? 5.0 : b == 2 || b == 3 ? 7.0 : 1.0) : 1.0;
       },
       {},
       16,
       {3, 7, 8, 9}},
      {"the budget takes the most sensitive first, ties the earlier",
       kSensitivityBatches,
       [](size_t c, size_t) { return c == 5             ? 20.0
                                     : c == 1 || c == 2 ? 10.0
                                                        : 1.0; },
       {5, 1},
       2,
       {},
       shares},
      {"fewer batches than the first round", 1, [](size_t c, size_t) { return c == 0 ? 10.0 : 1.0; }, {0}, 1, {}},
      {"nothing stands out",
       kSensitivityBatches,
       [](size_t c, size_t) { return 1.0 + 0.5 * static_cast<double>(c); },
       {},
       2,
       {}},
  };
}

TEST(SensitivitySearch, KeepsWhatTheRelativeSensitivitiesKeepScoringEachBatchOnce) {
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
    std::vector<size_t> want(kCandidates, std::min(kFirstSensitivityBatches, c.batches));
    for (size_t k : c.later) want[k] = c.used;
    EXPECT_EQ(scored, want) << "batches of each candidate";
    EXPECT_EQ(scores.size(), kCandidates);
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
