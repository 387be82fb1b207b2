// The matrix-vector products on one thread, over the classifiers' head: 1280 features to 1000
// classes, for one image and for four.

#include "kernel_bench.h"
#include "kernels/gemv_f32.h"

namespace {

using namespace nvinfer_cpu;

// Each iteration multiplies the whole matrix, all 1000 rows, by `count` input vectors. Inputs lie
// 1280 floats apart and outputs 1000, so the images are packed without gaps.
void gemv(benchmark::State& state, GemvF32Kernel kernel, host_cpu::Isa isa) {
  if (!allowedByTable(state, isa)) return;
  int64_t const rows = 1000, inner = 1280;
  int32_t const count = static_cast<int32_t>(state.range(0));
  std::vector<float> const matrix = benchValues(rows * inner, -1.0f, 1.0f), bias = benchValues(rows, -1.0f, 1.0f);
  std::vector<float> const src = benchValues(count * inner, -1.0f, 1.0f);
  std::vector<float> dst(count * rows);
  GemvF32 const p{matrix.data(), bias.data(), inner, count, src.data(), inner, dst.data(), rows};
  for (auto _ : state) {
    kernel(p, 0, rows);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Counts the matrix once per iteration, 1000 * 1280 * 4 = 5120000 bytes, whatever the number of
  // images. Four images thus show a lower rate than one, and less than four times lower if the
  // kernel shares the pass over the matrix.
  state.SetBytesProcessed(state.iterations() * rows * inner * int64_t{sizeof(float)});
}

BENCHMARK_CAPTURE(gemv, gemv_f32_avx512, gemv_f32_avx512, host_cpu::Isa::kAvx512)->Arg(1)->Arg(4);
BENCHMARK_CAPTURE(gemv, gemv_f32_avx2, gemv_f32_avx2, host_cpu::Isa::kAvx2)->Arg(1)->Arg(4);
BENCHMARK_CAPTURE(gemv, gemv_f32_baseline, gemv_f32_baseline, host_cpu::Isa::kBaseline)->Arg(1)->Arg(4);
// The reference kernel is gated by the baseline set, as it needs no more than that.
BENCHMARK_CAPTURE(gemv, gemv_f32_reference, gemv_f32_reference, host_cpu::Isa::kBaseline)->Arg(1)->Arg(4);

}  // namespace
