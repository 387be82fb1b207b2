/*
 * Picks a block count from the team and the minimum, raised to what the largest size demands: at
 * least 9 for 100 rows of at most 12.
 */
#include "panel_product_avx512.h"

#include "../../dnnl/bands.h"

namespace nvinfer_cpu {

std::vector<std::pair<int64_t, int64_t>> productBlocks(int64_t rows, int64_t minimum, int64_t largest, int team) {
  largest = std::max(minimum, largest);
  int64_t const wanted = std::min(int64_t{team} * kBandsPerThread, (rows + minimum - 1) / minimum);
  return evenParts(rows, std::max(wanted, (rows + largest - 1) / largest));
}

}  // namespace nvinfer_cpu
