#pragma once

// The geometry of a sliding window as the kernels take it: explicit padding before and after, per
// spatial axis (height, width).

#include <cstdint>

namespace nvinfer_cpu {

// Resolved: output extent = (in + pre + post - span) / stride + 1 for a forward window, and
// (in - 1) * stride + span - pre - post for a transposed one, where span = dilation * (kernel - 1) + 1.
struct Window {
  int32_t kernel[2];
  int32_t stride[2];
  int32_t dilation[2];
  int32_t pre[2];
  int32_t post[2];

  int32_t span(int axis) const { return dilation[axis] * (kernel[axis] - 1) + 1; }
  int64_t forwardExtent(int axis, int32_t in) const;
  int64_t transposedExtent(int axis, int32_t in) const;
};

// One output position of a forward window in plain loops: acc plus the products of the kernel of
// one output map (Cg x kernel) and the Cg input planes of H x W under it; padding reads nothing.
template <typename Acc, typename Weight, typename Value>
Acc windowSum(Window const& w, Weight const* kernel, Value const* planes, int32_t Cg, int32_t H, int32_t W, int32_t oy,
              int32_t ox, Acc acc) {
  for (int32_t c = 0; c < Cg; ++c)
    for (int32_t i = 0; i < w.kernel[0]; ++i) {
      int32_t iy = oy * w.stride[0] - w.pre[0] + i * w.dilation[0];
      if (iy < 0 || iy >= H) continue;
      for (int32_t j = 0; j < w.kernel[1]; ++j) {
        int32_t ix = ox * w.stride[1] - w.pre[1] + j * w.dilation[1];
        if (ix < 0 || ix >= W) continue;
        acc +=
            Acc(kernel[(int64_t{c} * w.kernel[0] + i) * w.kernel[1] + j]) * Acc(planes[(int64_t{c} * H + iy) * W + ix]);
      }
    }
  return acc;
}

}  // namespace nvinfer_cpu
