// Host threads on a GPU platform: an OpenMP loop. The CPU platform's runtime brings its own, on
// the pool its kernels and engine share.

#include <omp.h>

#include "host_threads.h"

void host_parallel_for(int64_t items, const std::function<void(int64_t)>& body) {
#pragma omp parallel for schedule(dynamic)
  for (int64_t i = 0; i < items; ++i) body(i);
}

int host_threads() { return omp_get_max_threads(); }
