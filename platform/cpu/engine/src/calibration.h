#pragma once

// Entropy calibration: a histogram of |x| per tensor over the calibration batches, the clipping
// threshold that loses the least information when the tensor is quantised to 8 bits, and the
// calibration table in its cache text.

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
  float binWidth() const { return range_ / kBins; }
  std::vector<double> const& counts() const { return counts_; }

 private:
  void widenTo(float maxAbs);

  float range_ = 0.0f;
  float maxAbs_ = 0.0f;
  std::vector<double> counts_;
};

// Levels of the signed 8-bit range on each side of zero.
constexpr int32_t kQuantLevels = 128;

// The |x| above which values saturate: of the candidate thresholds from 128 bins up to the whole
// range, the one whose clipped distribution (everything beyond folded into its last bin) differs
// least, by KL divergence, from that distribution merged into 128 levels and spread back. 0 for
// a histogram of zeros only.
float entropyThreshold(Histogram const& histogram);

// Scale of each calibrated tensor by name: a real value x is stored as round(x / scale).
using ScaleTable = std::map<std::string, float>;

// How thresholds were chosen, as the cache header names it: "entropy" (entropyThreshold) or
// "minmax" (the largest |x| seen).
std::string tableHeader(char const* method);

// The cache text: the header line, then "<name>: <scale in %a>" per tensor.
std::string formatScaleTable(ScaleTable const& table, char const* method);
// The table of a cache text made by that method; false, with the line and what is wrong in
// error, otherwise.
bool parseScaleTable(char const* text, size_t size, char const* method, ScaleTable& table, std::string& error);

}  // namespace nvinfer_cpu
