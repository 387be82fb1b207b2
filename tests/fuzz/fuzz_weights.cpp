// libFuzzer target for the weights-file reader. loadWeights ends the process on a bad file, which
// libFuzzer would take for a crash or lose its coverage to; readWeights is the same reader with the
// report returned instead, so every input runs in process. Whatever the input, the reader must
// either fill the map or refuse it with a report and nothing left allocated.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "block.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::stringbuf source(std::string(reinterpret_cast<char const*>(data), size), std::ios::in);
  WeightMap weightMap;
  std::string error;
  if (!readWeights(source, "fuzz input", weightMap, error)) {
    if (error.empty() || !weightMap.empty()) __builtin_trap();
    return 0;
  }
  for (auto& entry : weightMap) {
    // Every announced value was read: touch them all, so that a short block is caught.
    float const* values = static_cast<float const*>(entry.second.values);
    volatile float sink = 0;
    for (int64_t i = 0; i < entry.second.count; ++i) sink = sink + values[i];
    std::free(const_cast<void*>(entry.second.values));
  }
  return 0;
}
