/*
 * Applies one activation to n floats. The baseline version picks the function once, outside the
 * loop, and reference calls activate per element. Both read each element before writing it, so in
 * may equal out.
 */
#include "activation.h"

namespace nvinfer_cpu {
namespace {

template <typename F>
void map(float const* in, float* out, int64_t n, F f) {
  for (int64_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

}  // namespace

void activation_f32_baseline(Activation const& a, float const* in, float* out, int64_t n) {
  float const alpha = a.alpha, beta = a.beta;
  switch (a.fn) {
    case Fn::kNONE:
      // In place there is nothing to do, and std::copy must not be given its own source as
      // destination.
      if (in != out) std::copy(in, in + n, out);
      return;
    case Fn::kSILU:
      return map(in, out, n, [](float x) { return x / (1.0f + std::exp(-x)); });
    case Fn::kRELU:
      return map(in, out, n, [](float x) { return std::max(x, 0.0f); });
    case Fn::kSIGMOID:
      return map(in, out, n, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    case Fn::kLEAKY_RELU:
      return map(in, out, n, [alpha](float x) { return x >= 0.0f ? x : alpha * x; });
    case Fn::kCLIP:
      return map(in, out, n, [alpha, beta](float x) { return std::max(alpha, std::min(beta, x)); });
    default: {
      // A local copy, captured by value, cannot alias out, so writes to out need not force its
      // fields to be reloaded.
      Activation const copy = a;
      return map(in, out, n, [copy](float x) { return activate(copy, x); });
    }
  }
}

void activation_f32_reference(Activation const& a, float const* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = activate(a, in[i]);
}

}  // namespace nvinfer_cpu
