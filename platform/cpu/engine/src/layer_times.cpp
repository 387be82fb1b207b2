/*
 * Collects the run times of layers and prints them as a table. Each reported time joins the list
 * kept under its layer's name, and layers stay in the order of their first report. Total and
 * shares rest on medians, so a single slow run hardly moves them. Flops and implementations are
 * looked up by the same names and get a column only when their map has entries.
 */
#include <nvinfer_cpu.h>

#include <algorithm>
#include <iomanip>
#include <ostream>

namespace nvinfer_cpu {
namespace {

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: 1, 2,
// 3, 4 yields 3.
double median(std::vector<float> values) {
  if (values.empty()) return 0.0;
  auto mid = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace

void LayerTimes::reportLayerTime(char const* layerName, float ms) noexcept {
  try {
    std::string const name = layerName == nullptr ? "" : layerName;
    // Runs report the layers in the same order: the next layer is usually the one after the last.
    auto found = std::find_if(layers_.begin(), layers_.end(), [&](Layer const& l) { return l.name == name; });
    if (found == layers_.end()) found = layers_.insert(layers_.end(), Layer{name, {}});
    found->ms.push_back(ms);
  } catch (...) {
    // Out of memory while profiling: the time is lost, the run is not.
  }
}

// The sum of the layers' medians, which need not equal the median time of a whole run.
double LayerTimes::totalMedian() const {
  double total = 0.0;
  for (Layer const& l : layers_) total += median(l.ms);
  return total;
}

void LayerTimes::print(std::ostream& out, std::map<std::string, double> const& flops,
                       std::map<std::string, std::string> const& implementations) const {
  double const total = totalMedian();
  size_t width = 5;
  for (Layer const& l : layers_) width = std::max(width, l.name.size());
  std::ios::fmtflags const flags = out.flags();
  out << std::left << std::setw(static_cast<int>(width)) << "layer" << std::right << std::setw(8) << "runs"
      << std::setw(12) << "median ms" << std::setw(12) << "mean ms" << std::setw(9) << "share"
      << (flops.empty() ? "" : "   GFLOP/s") << (implementations.empty() ? "" : "   implementation") << '\n';
  out << std::fixed;
  for (Layer const& l : layers_) {
    double mean = 0.0;
    for (float v : l.ms) mean += v;
    mean /= static_cast<double>(l.ms.size());
    double const m = median(l.ms);
    out << std::left << std::setw(static_cast<int>(width)) << l.name << std::right << std::setw(8) << l.ms.size()
        << std::setprecision(3) << std::setw(12) << m << std::setw(12) << mean << std::setprecision(1) << std::setw(8)
        << (total > 0.0 ? 100.0 * m / total : 0.0) << "%";
    // Flops per millisecond over 1e6 is GFLOP/s: 2e9 flops in 4 ms print as 500. A zero median is
    // kept out of the division.
    if (auto f = flops.find(l.name); f != flops.end() && m > 0.0)
      out << std::setw(10) << f->second / m / 1e6;
    else if (!flops.empty() && !implementations.empty())
      out << std::setw(10) << "";  // keeps the implementation column
    if (auto i = implementations.find(l.name); i != implementations.end()) out << "   " << i->second;
    out << '\n';
  }
  out << std::left << std::setw(static_cast<int>(width)) << "total" << std::right << std::setw(8) << ""
      << std::setprecision(3) << std::setw(12) << total << '\n';
  out.flags(flags);
}

}  // namespace nvinfer_cpu
