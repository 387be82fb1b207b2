/*
 * Reduces the values a tensor takes to an 8-bit scale and zero point, and carries the finished
 * table to and from its cache text. Batches go into Histogram::add; unless the calibrator is
 * min-max, clippingThreshold searches the bins for a cut-off. The caller limits the extremes seen
 * to that cut-off and passes them to quantizationOf, then averages what quantized returns to get
 * the level means. formatScaleTable and parseScaleTable mirror each other through one header line,
 * so a change of layout has to be made in both, with a new format number.
 */
#include "calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "text.h"

namespace nvinfer_cpu {
namespace {

constexpr char kName[] = "korvane-int8-calibration";
constexpr char kFormat[] = "korvane-int8-calibration 4";
constexpr char kFloat[] = "fp32";

// The scale, zero point and channel means of a table line's fields into q; false, with the line
// and what is wrong in error, otherwise.
bool parseLevels(std::vector<std::string> const& fields, int32_t line, std::string const& name, Quantization& q,
                 std::string& error) {
  // parseScaleTable's split yields at least one field, if only an empty one, so fields[0] exists.
  std::string const number = fields[0];
  std::string const level = fields.size() > 1 ? fields[1] : std::string();
  char* stop = nullptr;
  float const scale = std::strtof(number.c_str(), &stop);
  // strtof also reads the hexadecimal floats that %a writes. Requiring stop at the end refuses
  // trailing text such as '0.5x'.
  if (number.empty() || stop != number.c_str() + number.size() || !std::isfinite(scale) || scale <= 0.0f) {
    error = cat("line ", line, ": the scale '", number, "' of '", name, "' is not a positive number");
    return false;
  }
  long const zeroPoint = level.empty() ? -1 : std::strtol(level.c_str(), &stop, 10);
  if (level.empty() || stop != level.c_str() + level.size() || zeroPoint < 0 || zeroPoint > kQuantSteps) {
    error = cat("line ", line, ": the zero point '", level, "' of '", name, "' is not a level from 0 to ", kQuantSteps);
    return false;
  }
  q.scale = scale;
  q.zeroPoint = static_cast<int32_t>(zeroPoint);
  // Scale and zero point are two fields and each channel adds two, so 3 channels make 8. An odd
  // count would leave means longer than levelMeans, which formatScaleTable indexes together.
  if (fields.size() % 2 != 0) {
    error = cat("line ", line, ": the channel means of '", name, "' are not in pairs of mean and level mean");
    return false;
  }
  for (size_t f = 2; f < fields.size(); ++f) {
    float const mean = std::strtof(fields[f].c_str(), &stop);
    if (fields[f].empty() || stop != fields[f].c_str() + fields[f].size() || !std::isfinite(mean)) {
      error = cat("line ", line, ": the channel mean '", fields[f], "' of '", name, "' is not a number");
      return false;
    }
    (f % 2 == 0 ? q.means : q.levelMeans).push_back(mean);
  }
  return true;
}

}  // namespace

void Histogram::widenTo(float maxAbs) {
  // Needs range_ above 0, or doubling would never end; add() calls this only once a range is set.
  // From range 1, a value of 5 widens it to 2, 4, then 8.
  while (range_ < maxAbs) {
    // Doubling the range makes new bin i cover exactly old bins 2i and 2i + 1. Merging in place
    // works in ascending order because a write at i never reaches a pair still to be read.
    for (int32_t i = 0; i < kBins / 2; ++i) counts_[i] = counts_[2 * i] + counts_[2 * i + 1];
    std::fill(counts_.begin() + kBins / 2, counts_.end(), 0.0);
    range_ *= 2.0f;
  }
}

void Histogram::add(float const* values, int64_t count) {
  float batchMax = 0.0f;
  for (int64_t i = 0; i < count; ++i)
    if (std::isfinite(values[i])) batchMax = std::max(batchMax, std::fabs(values[i]));
  maxAbs_ = std::max(maxAbs_, batchMax);
  for (int64_t i = 0; i < count; ++i)
    if (std::isfinite(values[i])) {
      lowest_ = std::min(lowest_, values[i]);
      highest_ = std::max(highest_, values[i]);
    }
  if (range_ == 0.0f)
    range_ = batchMax;  // zeros counted so far stay in bin 0, which starts at 0 for any range
  else if (batchMax > range_)
    widenTo(batchMax);
  if (range_ == 0.0f) {
    counts_[0] += static_cast<double>(count);
    return;
  }
  float const perBin = kBins / range_;
  for (int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) continue;
    auto const bin = static_cast<int32_t>(std::fabs(values[i]) * perBin);
    // |x| equal to the range lands one past the end: with range 4, 4 * 512 is 2048, which belongs
    // in bin 2047.
    counts_[std::min(bin, kBins - 1)] += 1.0;
  }
}

float clippingThreshold(Histogram const& histogram, float negativeReach) {
  std::vector<double> const& h = histogram.counts();
  if (histogram.range() == 0.0f) return 0.0f;
  double const width = histogram.binWidth();
  // Sums over the bins from i up of the count, count * x and count * x^2 (x: the bin's middle),
  // for the clipping error of threshold t: sum of count * (x - t)^2 above it.
  std::vector<double> n(Histogram::kBins + 1, 0.0), nx(n), nxx(n);
  for (int32_t i = Histogram::kBins - 1; i >= 0; --i) {
    double const x = (i + 0.5) * width;
    n[i] = n[i + 1] + h[i];
    nx[i] = nx[i + 1] + h[i] * x;
    nxx[i] = nxx[i + 1] + h[i] * x * x;
  }
  int32_t best = Histogram::kBins;
  double bestError = std::numeric_limits<double>::infinity();
  for (int32_t i = 1; i <= Histogram::kBins; ++i) {
    double const t = i * width;
    // With t = 10 and a negative reach of 0.28 the step is 10.28 / 255, about 0.040; a symmetric
    // range would need 20 / 255, about 0.078.
    double const step = (t + std::min<double>(t, negativeReach)) / kQuantSteps;
    // n[0] - n[i] values lie below t and pay the rounding error; the other terms are count * (x -
    // t)^2 multiplied out, so each threshold costs a few lookups instead of another pass over the
    // bins.
    double const error = (n[0] - n[i]) * step * step / 12 + nxx[i] - 2 * t * nx[i] + t * t * n[i];
    // The strict comparison keeps the smallest threshold among equal errors.
    if (error < bestError) {
      bestError = error;
      best = i;
    }
  }
  // Widening can leave the range well above the data: if it grew to 8 for a maximum of 5, the last
  // edge is 8 and the result is 5.
  return std::min(static_cast<float>(best * width), histogram.maxAbs());
}

Quantization quantizationOf(float lowest, float highest) {
  // Taking 0 into the range keeps the zero point within the levels: [2, 5] becomes [0, 5] with
  // zero point 0.
  lowest = std::min(lowest, 0.0f);
  highest = std::max(highest, 0.0f);
  // A tensor that was always zero keeps zeros at any scale.
  if (highest - lowest <= 0.0f) return {};
  float const scale = (highest - lowest) / kQuantSteps;
  // For [-1, 4.1] the scale is 5.1 / 255 = 0.02 and the zero point 1 / 0.02 = 50.
  auto const zeroPoint = static_cast<int32_t>(std::lround(-lowest / scale));
  return {scale, std::min(kQuantSteps, std::max(0, zeroPoint)), {}, {}};
}

float quantized(float x, Quantization const& q) {
  auto const zero = static_cast<float>(q.zeroPoint);
  // With scale 0.02 and zero point 50, 0.105 gives 55.25, so level 55 and the value 0.1; 10 gives
  // 550, saturates at 255 and comes back as 4.1.
  float const level = std::min(255.0f, std::max(0.0f, std::nearbyint(x * (1.0f / q.scale) + zero)));
  return (level - zero) * q.scale;
}

std::string tableHeader(char const* method) { return cat(kFormat, " ", method); }

std::string formatScaleTable(ScaleTable const& table, char const* method) {
  std::string text = tableHeader(method) + "\n";
  for (auto const& [name, q] : table) {
    // The scale and means of such a tensor are not written, so reading the text back gives it the
    // defaults.
    if (q.keepFloat) {
      text += cat(name, ": ", kFloat, "\n");
      continue;
    }
    char number[80];
    // %a writes the float's exact bits, so a cached scale equals the one calibrated.
    std::snprintf(number, sizeof number, "%a %d", static_cast<double>(q.scale), static_cast<int>(q.zeroPoint));
    text += name + ": " + number;
    for (size_t c = 0; c < q.means.size(); ++c) {
      std::snprintf(number, sizeof number, " %a %a", static_cast<double>(q.means[c]),
                    static_cast<double>(q.levelMeans[c]));
      text += number;
    }
    text += "\n";
  }
  return text;
}

bool parseScaleTable(char const* text, size_t size, char const* method, ScaleTable& table, std::string& error) {
  // After a failure the table may still hold the entries read before the bad line.
  table.clear();
  std::string const header = tableHeader(method);
  std::string const all(text, size);
  size_t at = 0;
  for (int32_t line = 1; at < all.size(); ++line) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string const content = all.substr(at, end - at);
    at = end + 1;
    if (line == 1) {
      // The header ends in the method, so a minmax table is refused when entropy is asked for.
      if (content != header) {
        auto const of = [&](char const* format) { return content.rfind(cat(kName, " ", format, " "), 0) == 0; };
        char const* older = of("1")   ? "a table of symmetric scales of an earlier engine, "
                            : of("2") ? "a table without channel means of an earlier engine, "
                            : of("3") ? "a table without the tensors kept in FP32 of an earlier engine, "
                                      : "";
        error = cat("line 1 is '", content.substr(0, 80), "', ", older, "not the header '", header, "'");
        return false;
      }
      continue;
    }
    if (content.empty()) continue;
    // Searching from the right lets a tensor name contain ': ' itself: 'a: b: 0x1p-4 12' names 'a:
    // b'.
    size_t const colon = content.rfind(": ");
    if (colon == std::string::npos || colon == 0) {
      error = cat("line ", line, " is not '<tensor name>: <scale>'");
      return false;
    }
    std::string const name = content.substr(0, colon);
    std::vector<std::string> fields;
    // The <= turns a trailing space into an empty last field, which is then refused instead of
    // ignored.
    for (size_t from = colon + 2; from <= content.size();) {
      size_t const space = std::min(content.find(' ', from), content.size());
      fields.push_back(content.substr(from, space - from));
      from = space + 1;
    }
    Quantization q;
    if (fields.size() == 1 && fields[0] == kFloat)
      q.keepFloat = true;
    else if (!parseLevels(fields, line, name, q, error))
      return false;
    if (!table.emplace(name, std::move(q)).second) {
      error = cat("line ", line, ": '", name, "' is listed twice");
      return false;
    }
  }
  // True just for a text of 0 bytes; a header alone parses to an empty table.
  if (at == 0) {
    error = "the table is empty";
    return false;
  }
  return true;
}

}  // namespace nvinfer_cpu
