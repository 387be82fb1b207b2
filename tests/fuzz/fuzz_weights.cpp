// libFuzzer target for the weights-file reader. loadWeights ends the process on a bad file, which
// libFuzzer would take for a crash or lose its coverage to; readWeights is the same reader with the
// report returned instead, so every input runs in process. Whatever the input, the reader must
// either fill the map with finite values or refuse it with a short report and nothing left
// allocated.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "block.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::stringbuf source(std::string(reinterpret_cast<char const*>(data), size), std::ios::in);
  WeightMap weightMap;
  std::string error;
  const std::string where = "fuzz input";
  if (!readWeights(source, where, weightMap, error)) {
    if (error.empty() || !weightMap.empty()) __builtin_trap();
    // A report names at most one blob in full and shows no more than the start of any other token.
    if (error.size() > where.size() + kMaxWeightsToken + 256) __builtin_trap();
    return 0;
  }
  for (auto& entry : weightMap) {
    if (entry.first.size() > kMaxWeightsToken) __builtin_trap();
    // Every announced value was read: touch them all, so that a short block is caught.
    float const* values = static_cast<float const*>(entry.second.values);
    for (int64_t i = 0; i < entry.second.count; ++i)
      if (!std::isfinite(values[i])) __builtin_trap();
    std::free(const_cast<void*>(entry.second.values));
  }
  return 0;
}
