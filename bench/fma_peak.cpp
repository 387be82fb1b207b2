/*
 * Measures how many fused multiply-adds one core completes per second by timing a fixed number of
 * them and converting the elapsed time to GFLOP/s. A macro holds the timing loop once and stamps
 * it out for AVX-512 and for AVX2 with FMA. The public function asks the CPU at run time which
 * instance it can execute, runs that one twice and computes the rate from the second run. Both
 * passes add into the same sink, whose final test keeps the arithmetic from being optimised away.
 */
#include "fma_peak.h"

#include <immintrin.h>

#include <chrono>

namespace {

constexpr int kChains = 16;  // independent accumulators: more than latency x units
constexpr long kRounds = 40000000;

using Clock = std::chrono::steady_clock;

// Seconds for kRounds rounds of kChains dependent multiply-add chains in vectors V, written once
// and compiled per instruction set below; `sink` keeps the results alive.
#define KORVANE_FMA_CHAINS(name, isa, V, set1, fma, store)                                  \
  __attribute__((target(isa))) double name(float& sink) {                                   \
    V acc[kChains];                                                                         \
    for (int i = 0; i < kChains; ++i) acc[i] = set1(1.0f + 1e-3f * i);                      \
    V const m = set1(0.9999999f), b = set1(1e-7f);                                          \
    Clock::time_point const start = Clock::now();                                           \
    for (long r = 0; r < kRounds; ++r) {                                                    \
      _Pragma("GCC unroll 16") for (int i = 0; i < kChains; ++i) acc[i] = fma(acc[i], m, b); \
    }                                                                                       \
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();    \
    alignas(64) float lanes[sizeof(V) / sizeof(float)];                                     \
    for (int i = 0; i < kChains; ++i) {                                                     \
      store(lanes, acc[i]);                                                                 \
      for (float v : lanes) sink += v;                                                      \
    }                                                                                       \
    return seconds;                                                                         \
  }

KORVANE_FMA_CHAINS(avx512Seconds, "avx512f", __m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_store_ps)
KORVANE_FMA_CHAINS(avx2Seconds, "avx2,fma", __m256, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_store_ps)

}  // namespace

double measuredFp32Peak(std::string& isa) {
  float sink = 0;
  int lanes = 0;
  double seconds = 0;
  // Twice: the first pass lifts the core to its vector clock.
  for (int pass = 0; pass < 2; ++pass) {
    // The check has to come before the call: on a CPU without these instructions the function
    // would stop with an illegal instruction.
    if (__builtin_cpu_supports("avx512f")) {
      isa = "AVX-512", lanes = 16, seconds = avx512Seconds(sink);
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      isa = "AVX2", lanes = 8, seconds = avx2Seconds(sink);
    } else {
      isa = "none";
      return 0;
    }
  }
  // A fused multiply-add counts as two operations. With AVX-512 that is 2 x 16 lanes x 16 chains x
  // 40000000 rounds = 20.48e9 operations, so a pass of 0.1 s gives 204.8 GFLOP/s.
  return sink == 0 ? 0 : 2.0 * lanes * kChains * kRounds / seconds / 1e9;
}
