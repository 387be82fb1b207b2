#pragma once

// Mixed precision by measurement: how far quantising each calibrated tensor alone (the
// convolutions reading it on integers, every other one in FP32) moves the network's results over
// the calibration batches, and the most sensitive tensors, within a budget of the network's
// convolution work, whose convolutions then stay FP32.

#include <NvInfer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calibration_observer.h"
#include "graph.h"

namespace nvinfer_cpu {

// The share of the network's convolution work (multiply-adds) that the sensitive tensors' layers
// may take in FP32.
constexpr double kSensitiveWorkShare = 0.05;
// A tensor is sensitive when it moves the results this many times as much as the median tensor:
// on the trained det-s two or three early layers stand out by 4.5 to 40 times, the rest stay
// within 3.
constexpr double kSensitiveOverMedian = 4.0;
// The sensitivity is measured on the first batches only: the ranking of the most sensitive
// layers holds on fewer, and each tensor takes a run of the network over them.
constexpr size_t kSensitivityBatches = 16;
// The search scores every tensor on this many batches first; then, on twice as many batches as
// before, only those within kContenderMargin of the threshold and the kSensitivityAnchors around
// the median, whose sensitivity on a batch tells how much that batch moves the results at all.
constexpr size_t kFirstSensitivityBatches = 2;
constexpr double kContenderMargin = 2.0;
constexpr size_t kSensitivityAnchors = 3;

// The graph with the convolutions reading the given values on integers, in int8.
using ToIntegers = std::function<std::string(std::vector<int32_t> const& values, std::unique_ptr<Graph>& int8)>;

// Of the candidates (calibrated values), those to keep in FP32, most sensitive first. A tensor's
// sensitivity is the mean squared change, over the calibration batches, of the logistic of the
// results (the values of the layers giving the network's results: class logits, whose logistic
// is the confidence, box bins), averaged per result tensor and summed over them: the logistic
// weighs changes most near a confidence of one half. Which tensors are kept follows
// mostSensitive, on the batches that searchSensitive takes. Empty on success.
std::string sensitiveValues(Graph const& g, std::vector<bool> const& keepFloat, std::vector<int32_t> const& candidates,
                            std::vector<int32_t> const& results, Batches const& batches, int32_t batch,
                            ToIntegers const& toIntegers, nvinfer1::ILogger* logger, std::vector<int32_t>& keep);

// Of candidates of these sensitivities, taking these shares of the budget, those at least
// kSensitiveOverMedian times the median, most sensitive first while their shares fit the budget;
// ties go to the earlier candidate.
std::vector<size_t> mostSensitive(std::vector<double> const& scores, std::vector<double> const& shares, double budget);

// Appends candidate's sensitivity on each of the batches [from, to) to perBatch; empty on
// success.
using ScoreBatches =
    std::function<std::string(size_t candidate, size_t from, size_t to, std::vector<double>& perBatch)>;

// mostSensitive of the candidates' sensitivities relative to each batch's level (the anchors'
// mean on it), averaged over the batches each was scored on: every candidate on the first
// kFirstSensitivityBatches, then the anchors and contenders of those on twice as many as before,
// up to all the batches, until mostSensitive keeps the same candidates as over the first half of
// them. The kept candidates into keep, the relative sensitivities into scores, the batches the
// contenders took into used; empty on success.
std::string searchSensitive(size_t candidates, size_t batches, std::vector<double> const& shares, double budget,
                            ScoreBatches const& score, std::vector<size_t>& keep, std::vector<double>& scores,
                            size_t& used);

}  // namespace nvinfer_cpu
