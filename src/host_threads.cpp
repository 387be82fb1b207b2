/*
 * Calls body once per index from 0 to items - 1 across host threads; calls may overlap, so they
 * must not write the same data.
 */
#include "host_threads.h"

#ifdef KORVANE_CPU_PLATFORM
#include <cudart_cpu.h>

void host_parallel_for(int64_t items, const std::function<void(int64_t)>& body) {
  cudart_cpu::parallelFor(items, cudart_cpu::availableThreads(), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) body(i);
  });
}

int host_threads() { return cudart_cpu::availableThreads(); }
#else
#include <omp.h>

// Dynamic scheduling gives each free thread the next index, evening out unequal items.
void host_parallel_for(int64_t items, const std::function<void(int64_t)>& body) {
#pragma omp parallel for schedule(dynamic)
  for (int64_t i = 0; i < items; ++i) body(i);
}

int host_threads() { return omp_get_max_threads(); }
#endif
