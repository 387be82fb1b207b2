#include "panel_product_avx512.h"

#include "../../dnnl/bands.h"

namespace nvinfer_cpu {

std::vector<std::pair<int64_t, int64_t>> productBlocks(int64_t rows, int64_t minimum, int64_t largest, int team) {
  largest = std::max(minimum, largest);
  int64_t const wanted = std::min(int64_t{team} * kBandsPerThread, (rows + minimum - 1) / minimum);
  return evenParts(rows, std::max(wanted, (rows + largest - 1) / largest));
}

namespace {

// Blocks of fewer panels than this stay whole: at 15 threads on Zen 5, Winograd layers of 128
// output channels in two parts took 1.03 to 1.05 times the whole blocks' time on 20 x 20 and
// 40 x 40 maps, as each part transforms its block's inputs anew; 256 in four parts took 0.9 times.
constexpr int64_t kLeastPanelsToPart = 4;

}  // namespace

std::vector<int64_t> outputParts(int64_t blocks, int64_t Kp, int team) {
  int64_t const panels = (Kp + kPanel - 1) / kPanel, wanted = int64_t{team} * kBandsPerThread;
  bool const split = team > 1 && panels >= kLeastPanelsToPart;
  int64_t const parts = split ? std::min(panels, (wanted + blocks - 1) / blocks) : 1;
  std::vector<int64_t> edges;
  for (int64_t part = 0; part < parts; ++part) edges.push_back(part * panels / parts * kPanel);
  edges.push_back(Kp);
  return edges;
}

}  // namespace nvinfer_cpu
