#include "panel_product_avx512.h"

#include "../../dnnl/bands.h"

namespace nvinfer_cpu {

std::vector<std::pair<int64_t, int64_t>> productBlocks(int64_t rows, int64_t minimum, int64_t largest, int team) {
  largest = std::max(minimum, largest);
  int64_t const wanted = std::min(int64_t{team} * kBandsPerThread, (rows + minimum - 1) / minimum);
  return evenParts(rows, std::max(wanted, (rows + largest - 1) / largest));
}

std::vector<int64_t> outputParts(int64_t blocks, int64_t Kp, int team, int64_t leastPanels) {
  int64_t const panels = (Kp + kPanel - 1) / kPanel, wanted = int64_t{team} * kBandsPerThread;
  bool const split = team > 1 && panels >= leastPanels;
  int64_t const parts = split ? std::min(panels, (wanted + blocks - 1) / blocks) : 1;
  std::vector<int64_t> edges;
  for (int64_t part = 0; part < parts; ++part) edges.push_back(part * panels / parts * kPanel);
  edges.push_back(Kp);
  return edges;
}

}  // namespace nvinfer_cpu
