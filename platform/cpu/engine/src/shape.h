#pragma once

// Dimension arithmetic shared by the network definition, the plan loader and the kernels.

#include <NvInferRuntimeCommon.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace nvinfer_cpu {

using nvinfer1::Dims;

// No tensor holds more elements per sample, so that every index fits an int32 loop and every
// size computed from a plan stays far from overflow.
constexpr int64_t kMaxVolume = int64_t{1} << 31;

Dims makeDims(std::initializer_list<int32_t> extents);

// Product of dims[from, to); -1 if an extent is below 1 or the product exceeds kMaxVolume.
int64_t volume(Dims const& dims, int32_t from, int32_t to);
inline int64_t volume(Dims const& dims) { return volume(dims, 0, dims.nbDims); }

bool sameDims(Dims const& a, Dims const& b);

// Empty when dims can be the shape of a tensor: rank 1 to 8, every extent at least 1, and a
// volume within kMaxVolume; the reason otherwise.
std::string shapeProblem(Dims const& dims);

}  // namespace nvinfer_cpu
