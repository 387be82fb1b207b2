#pragma once

// The threads a layer runs on. Our own loops size their region with loopTeam; oneDNN sizes its
// regions from OpenMP's limit for the calling thread, so ThreadLimit sets that limit around the
// primitives' creation (which fixes the threads of a convolution) and their execution.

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
