#pragma once

// Calibration: a histogram of |x| per tensor over the calibration batches, the clipping threshold
// that loses the least when the tensor is quantised to 8 bits, the range of unsigned 8-bit levels
// that follows, and the calibration table in its cache text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nvinfer_cpu {

// Counts of |x| in kBins equal bins over [0, range]. The first values seen set the range; larger
// ones later double it as often as needed, merging neighbouring bins, so that one pass over the
// batches suffices.
class Histogram {
 public:
  static constexpr int32_t kBins = 2048;

  Histogram() : counts_(kBins, 0.0) {}
  void add(float const* values, int64_t count);

  float range() const { return range_; }
  float maxAbs() const { return maxAbs_; }
  // The extremes of the values seen, 0 included.
  float lowest() const { return lowest_; }
  float highest() const { return highest_; }
  float binWidth() const { return range_ / kBins; }
  std::vector<double> const& counts() const { return counts_; }

 private:
  void widenTo(float maxAbs);

  float range_ = 0.0f;
  float maxAbs_ = 0.0f;
  float lowest_ = 0.0f, highest_ = 0.0f;
  std::vector<double> counts_;
};

// Steps between the lowest and the highest of the unsigned 8-bit levels.
constexpr int32_t kQuantSteps = 255;

// The |x| above which values saturate, on a bin edge: the one with the least expected squared
// error, rounding (step^2 / 12 per value) inside and clipping beyond. Values go down to
// -threshold at most, to -negativeReach where that is nearer, so that a range that is mostly
// positive, as after SiLU (down to -0.28), spends nearly all 256 levels on [0, threshold] and
// can afford to clip less. 0 for a histogram of zeros only.
float clippingThreshold(Histogram const& histogram, float negativeReach);

// How a calibrated tensor is stored: a real value x as the level round(x / scale + zeroPoint),
// saturated to [0, 255]; the level zeroPoint is exactly 0. With them, per channel, the means
// over the calibration data of x and of the real value of its level, whose difference the
// layers reading the tensor take out of their bias.
struct Quantization {
  float scale = 1.0f;
  int32_t zeroPoint = 0;
  std::vector<float> means, levelMeans;
  // Chosen by the sensitivity search: the convolutions reading the tensor stay FP32.
  bool keepFloat = false;
};

// The real value of x's level.
float quantized(float x, Quantization const& q);

// The levels spread over [lowest, highest] (0 inside), zero on a level of its own.
Quantization quantizationOf(float lowest, float highest);

// How each calibrated tensor is stored, by name.
using ScaleTable = std::map<std::string, Quantization>;

// The kind of calibrator a table was made for, as the cache header names it: "entropy"
// (clippingThreshold) or "minmax" (the largest |x| seen).
std::string tableHeader(char const* method);

// The cache text: the header line, then "<name>: <scale in %a> <zero point>" per tensor, followed
// by its channels' means, each as "<mean> <level mean>" in %a. A table of scales without means
// (written by hand) leaves the bias of the layers as it is. A tensor whose convolutions stay FP32
// is listed as "<name>: fp32".
std::string formatScaleTable(ScaleTable const& table, char const* method);
// The table of a cache text made by that method; false, with the line and what is wrong in
// error, otherwise. Tables of earlier formats are refused: format 1, whose scales were symmetric,
// format 2, without the means, and format 3, without the tensors kept in FP32.
bool parseScaleTable(char const* text, size_t size, char const* method, ScaleTable& table, std::string& error);

}  // namespace nvinfer_cpu
