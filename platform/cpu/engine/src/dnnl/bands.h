#pragma once

// The band scheduler: a layer's output rows cut into bands that the pool's threads take one at a
// time, so that a thread that falls behind holds up only its band.

#include <cstdint>
#include <dnnl.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "primitive.h"

namespace nvinfer_cpu {
// Ranges (first, count) that split `total` into `parts` as evenly as can be, the longer ones first.
std::vector<std::pair<int64_t, int64_t>> evenParts(int64_t total, int64_t parts);

// Bands per thread: enough to balance a thread that falls behind.
constexpr int64_t kBandsPerThread = 4;
// A thread for every this many floating-point operations of a layer in bands: some tens of
// microseconds of work, well above what starting a band costs.
constexpr int64_t kFlopsPerBandThread = int64_t{1} << 20;

// Makes the primitive of one band of a windowed layer: ih input rows, padded by top and bottom,
// into oh output rows, with the weights (if it has any) in the given layout; made for one thread.
using BandDescriber = std::function<dnnl::primitive_desc(dnnl::memory::desc const& weights, int64_t ih, int64_t oh,
                                                         int64_t top, int64_t bottom)>;

// Gives p bands of output rows for a windowed layer whose input is (C, H, W) = in and output
// (K, OH, OW) = out, with this vertical stride, window span and top padding, and `work`
// floating-point operations in all, which size its team. The bands share p's packed weights,
// which are packed anew when the bands need another layout. p keeps no bands for one thread or
// one row, or when a band's primitive takes reference code.
void splitIntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                    int64_t padTop, int64_t work, BandDescriber const& band);

// splitIntoBands for an integer convolution. Its packed s8 weights hold, past the values, each
// output map's compensation for the source's zero point, which oneDNN computes when it reorders
// plain s8 weights: the bands' layout is packed from the plain weights, not from the whole
// layer's packed ones.
void splitInt8IntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                        int64_t padTop, int64_t work, BandDescriber const& band, dnnl::memory const& plainWeights);

}  // namespace nvinfer_cpu
