// The library's host loops on the runtime's pool: the kernels and the engine run there too, and a
// second set of threads would compete with them for the processors.

#include "host_threads.h"

#include "cudart_cpu.h"

void host_parallel_for(int64_t items, const std::function<void(int64_t)>& body) {
  cudart_cpu::parallelFor(items, cudart_cpu::availableThreads(), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) body(i);
  });
}

int host_threads() { return cudart_cpu::availableThreads(); }
