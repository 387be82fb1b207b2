#pragma once

// The descriptor of a convolution test case: a square window padded by half its size on every
// side, plain operands (the cases set their layouts).

#include <cstdint>

#include "kernels/conv_kernel.h"

namespace engine_test {

inline nvinfer_cpu::ConvDesc squareWindow(int32_t C, int32_t H, int32_t W, int32_t K, int32_t size, int32_t stride) {
  int32_t const pad = size / 2;
  nvinfer_cpu::ConvDesc d{};
  d.C = C, d.H = H, d.W = W, d.K = K;
  d.OH = (H + 2 * pad - size) / stride + 1;
  d.OW = (W + 2 * pad - size) / stride + 1;
  d.window = nvinfer_cpu::Window{{size, size}, {stride, stride}, {1, 1}, {pad, pad}, {pad, pad}};
  return d;
}

}  // namespace engine_test
