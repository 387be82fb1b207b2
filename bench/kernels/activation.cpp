// The activation loop on one thread, over the chunk of 16384 values the layer hands each thread:
// SiLU (a call of exp per value) and ReLU (all in vectors).

#include "kernels/activation.h"

#include "kernel_bench.h"

namespace {

using namespace nvinfer_cpu;

using ActivationF32 = void (*)(Activation const&, float const*, float*, int64_t);

void activation(benchmark::State& state, ActivationF32 kernel, Fn fn) {
  int64_t const n = 16384;
  std::vector<float> const src = benchValues(n, -8.0f, 8.0f);
  std::vector<float> dst(n);
  Activation const a{fn, 0.0f, 0.0f};
  for (auto _ : state) {
    kernel(a, src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK_CAPTURE(activation, activation_f32_baseline / silu, activation_f32_baseline, Fn::kSILU);
BENCHMARK_CAPTURE(activation, activation_f32_reference / silu, activation_f32_reference, Fn::kSILU);
BENCHMARK_CAPTURE(activation, activation_f32_baseline / relu, activation_f32_baseline, Fn::kRELU);
BENCHMARK_CAPTURE(activation, activation_f32_reference / relu, activation_f32_reference, Fn::kRELU);

}  // namespace
