#include "host_threads.h"

#ifdef KORVANE_CPU_PLATFORM
#include <cudart_cpu.h>

int host_threads() { return cudart_cpu::availableThreads(); }
#else
#include <omp.h>

int host_threads() { return omp_get_max_threads(); }
#endif
