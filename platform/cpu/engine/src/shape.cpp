/*
 * Builds, measures, compares and prints tensor dimensions. shapeProblem tests the rank before it
 * calls volume, which reads the extents without a bound of its own, and str checks the rank
 * itself, so that it can describe a broken shape in an error message.
 */
#include "shape.h"

#include "text.h"

namespace nvinfer_cpu {

Dims makeDims(std::initializer_list<int32_t> extents) {
  Dims dims{};
  for (int32_t extent : extents) dims.d[dims.nbDims++] = extent;
  return dims;
}

int64_t volume(Dims const& dims, int32_t from, int32_t to) {
  int64_t product = 1;
  for (int32_t i = from; i < to; ++i) {
    if (dims.d[i] < 1) return -1;
    product *= dims.d[i];
    // Tested after each factor: a product of at most 2^31 times an int32 extent stays below 2^62,
    // so int64 cannot overflow.
    if (product > kMaxVolume) return -1;
  }
  return product;
}

bool sameDims(Dims const& a, Dims const& b) {
  if (a.nbDims != b.nbDims) return false;
  for (int32_t i = 0; i < a.nbDims; ++i)
    if (a.d[i] != b.d[i]) return false;
  return true;
}

std::string shapeProblem(Dims const& dims) {
  if (dims.nbDims < 1 || dims.nbDims > Dims::MAX_DIMS)
    return cat("rank ", dims.nbDims, " is outside 1 to ", Dims::MAX_DIMS);
  for (int32_t i = 0; i < dims.nbDims; ++i)
    if (dims.d[i] < 1) return cat("dimensions ", str(dims), " are not all positive");
  if (volume(dims) < 0) return cat("dimensions ", str(dims), " hold more than 2^31 elements");
  return {};
}

std::string str(Dims const& dims) {
  if (dims.nbDims < 0 || dims.nbDims > Dims::MAX_DIMS) return cat("(invalid rank ", dims.nbDims, ")");
  std::string text = "(";
  for (int32_t i = 0; i < dims.nbDims; ++i) text += (i ? ", " : "") + std::to_string(dims.d[i]);
  return text + ")";
}

}  // namespace nvinfer_cpu
