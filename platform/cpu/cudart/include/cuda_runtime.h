#pragma once

// What a .cu file sees when it compiles as C++ for the CPU: qualifiers, dim3, the built-in index
// variables, atomics and the kernel launcher. Blocks run in parallel on the machine's cores and the
// threads of one block in order, so kernels may use neither shared memory nor barriers.

#include <cmath>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda_runtime_api.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Set by the launcher for the block and thread that the calling CPU thread is running. Kernels read
// them for every thread: the initial-exec model makes each read one load instead of a call into the
// dynamic linker, which the default model for shared libraries would make.
#define KORVANE_INDEX_TLS inline thread_local __attribute__((tls_model("initial-exec")))
KORVANE_INDEX_TLS uint3 blockIdx;
KORVANE_INDEX_TLS uint3 threadIdx;
KORVANE_INDEX_TLS dim3 blockDim;
KORVANE_INDEX_TLS dim3 gridDim;
#undef KORVANE_INDEX_TLS

// Atomics return the old value, as on the device.
inline float atomicAdd(float* address, float val) {
  unsigned int* word = reinterpret_cast<unsigned int*>(address);
  unsigned int expected = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    float old;
    __builtin_memcpy(&old, &expected, sizeof old);
    float sum = old + val;
    unsigned int desired;
    __builtin_memcpy(&desired, &sum, sizeof desired);
    if (__atomic_compare_exchange_n(word, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return old;
  }
}

inline int atomicAdd(int* address, int val) { return __atomic_fetch_add(address, val, __ATOMIC_RELAXED); }

inline unsigned int atomicAdd(unsigned int* address, unsigned int val) {
  return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}

namespace cudart_cpu {

// Queues a grid on a stream: runBlock is called once per block, on any of the pool's threads, with
// that block's index. Refuses, through the return value and cudaGetLastError, what the device would.
cudaError_t launchGrid(dim3 grid, dim3 block, size_t sharedMem, cudaStream_t stream,
                       std::function<void(uint3 blockIndex)> runBlock);

// Queues a kernel whose parameters are bound: `call` runs one thread with them, and the threads of
// each block run in order on one CPU thread.
template <typename Call, typename Bound>
cudaError_t launchBound(dim3 grid, dim3 block, size_t sharedMem, cudaStream_t stream, Call call, Bound bound) {
  return launchGrid(grid, block, sharedMem, stream, [call, bound = std::move(bound), grid, block](uint3 blockIndex) {
    blockIdx = blockIndex;
    blockDim = block;
    gridDim = grid;
    for (unsigned int z = 0; z < block.z; ++z)
      for (unsigned int y = 0; y < block.y; ++y)
        for (unsigned int x = 0; x < block.x; ++x) {
          threadIdx = uint3{x, y, z};
          std::apply(call, bound);
        }
  });
}

template <typename Kernel>
struct KernelParameters;
template <typename... Params>
struct KernelParameters<void (*)(Params...)> {
  using Bound = std::tuple<std::decay_t<Params>...>;
  static constexpr size_t count = sizeof...(Params);
};

// The CPU form of kernel<<<grid, block, sharedMem, stream>>>(args...). The arguments are copied
// when the kernel is queued, as a device launch copies them.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t sharedMem, cudaStream_t stream,
                   Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel launched with the wrong number of arguments");
  return launchBound(grid, block, sharedMem, stream, kernel,
                     std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...));
}

// The same with the kernel known when compiling: its body is inlined into the loop over the threads
// of a block, without a call per thread.
template <auto Kernel, typename... Args>
cudaError_t launch(dim3 grid, dim3 block, size_t sharedMem, cudaStream_t stream, Args&&... args) {
  using Parameters = KernelParameters<decltype(Kernel)>;
  static_assert(Parameters::count == sizeof...(Args), "kernel launched with the wrong number of arguments");
  auto call = [](auto const&... bound) __attribute__((flatten)) { Kernel(bound...); };
  return launchBound(grid, block, sharedMem, stream, call, typename Parameters::Bound(std::forward<Args>(args)...));
}

}  // namespace cudart_cpu
