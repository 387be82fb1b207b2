// How many threads parallel work takes: the OpenMP limit users set, within the processors allowed.

#include <omp.h>
#include <sched.h>

#include <algorithm>

#include "cudart_cpu.h"

namespace cudart_cpu {
namespace {

int processorsAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return omp_get_num_procs();
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

int availableThreads() {
  // The affinity mask is taken once, as OpenMP itself does when the process starts.
  static int const processors = processorsAllowed();
  return std::max(1, std::min(omp_get_max_threads(), processors));
}

int teamSize(int64_t items, int64_t grain) {
  int64_t const grains = items <= grain ? 1 : (items + grain - 1) / grain;
  return static_cast<int>(std::min<int64_t>(grains, availableThreads()));
}

}  // namespace cudart_cpu
