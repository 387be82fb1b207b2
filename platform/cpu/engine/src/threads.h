#pragma once

// The threads a layer runs on. Our own loops run on the runtime's pool, sized with loopTeam;
// oneDNN sizes its regions from OpenMP's limit for the calling thread, so ThreadLimit sets that
// limit around the primitives' creation (which fixes the threads of a primitive) and execution.

#include <cudart_cpu.h>
#include <omp.h>

#include <cstdint>

namespace nvinfer_cpu {

// What an element of a loop that takes an exponential and a division costs, in copies.
constexpr int64_t kTranscendentalCost = 8;

// Threads for a loop over `elements` floats, each costing about `cost` copies: 1 for small loops,
// which then run without a parallel region.
inline int loopTeam(int64_t elements, int64_t cost = 1) {
  return cudart_cpu::teamSize(elements * cost, cudart_cpu::kElementsPerThread);
}

// f(n, i) for every sample n < batch and item i < items, spread over `team` threads.
template <typename F>
void parallelEach(int32_t batch, int64_t items, int team, F const& f) {
  cudart_cpu::parallelFor(int64_t{batch} * items, team, [&](int64_t begin, int64_t end) {
    for (int64_t at = begin; at < end; ++at) f(static_cast<int32_t>(at / items), at % items);
  });
}

class ThreadLimit {
 public:
  explicit ThreadLimit(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadLimit() { omp_set_num_threads(previous_); }
  ThreadLimit(ThreadLimit const&) = delete;
  ThreadLimit& operator=(ThreadLimit const&) = delete;

 private:
  int previous_;
};

}  // namespace nvinfer_cpu
