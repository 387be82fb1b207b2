// The softmax kernels on one thread, over the detection head's distribution of box sides: 16
// values along the axis at each of 8400 anchors, in runs as the layer hands them out.

#include <algorithm>

#include "kernel_bench.h"
#include "kernels/softmax_f32.h"

namespace {

using namespace nvinfer_cpu;

void softmax(benchmark::State& state, SoftmaxF32Kernel kernel, host_cpu::Isa isa) {
  if (!allowedByTable(state, isa)) return;
  int64_t const extent = 16, anchors = 8400;
  std::vector<float> const src = benchValues(extent * anchors, -8.0f, 8.0f);
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    for (int64_t begin = 0; begin < anchors; begin += kSoftmaxRun)
      kernel(
          SoftmaxF32{src.data() + begin, dst.data() + begin, extent, anchors, std::min(kSoftmaxRun, anchors - begin)});
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * extent * anchors);
}

BENCHMARK_CAPTURE(softmax, softmax_f32_avx512, softmax_f32_avx512, host_cpu::Isa::kAvx512);
BENCHMARK_CAPTURE(softmax, softmax_f32_baseline, softmax_f32_baseline, host_cpu::Isa::kBaseline);
BENCHMARK_CAPTURE(softmax, softmax_f32_reference, softmax_f32_reference, host_cpu::Isa::kBaseline);

}  // namespace
