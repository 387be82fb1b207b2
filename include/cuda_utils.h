#pragma once

#include <cuda_runtime.h>

#include <cstdio>
#include <utility>

#include "check.h"

// Guards a GPU runtime call: on failure, "CUDA error <code> at <file>:<line>" and the process ends.
#define CUDA_CHECK(callstr)                                                                  \
  do {                                                                                       \
    cudaError_t error_code = callstr;                                                        \
    if (error_code != cudaSuccess) {                                                         \
      std::fflush(stdout);                                                                   \
      std::fprintf(stderr, "CUDA error %d at %s:%d\n", static_cast<int>(error_code), __FILE__, \
                   __LINE__);                                                                \
      korvane_exit_failure();                                                                \
    }                                                                                        \
  } while (0)

// The one way library code launches a kernel: a device launch under nvcc, the CPU launcher otherwise.
// Like a device launch, it reports nothing; a bad configuration shows in cudaGetLastError.
#ifdef __CUDACC__
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_mem,
                          cudaStream_t stream, Args&&... args) {
  kernel<<<grid, block, shared_mem, stream>>>(std::forward<Args>(args)...);
}
#else
// The kernel goes to the CPU launcher as a template argument, so that its body is inlined into the
// launcher's loop over the threads of a block.
#define launch_kernel(kernel, ...) static_cast<void>(cudart_cpu::launch<kernel>(__VA_ARGS__))
#endif
