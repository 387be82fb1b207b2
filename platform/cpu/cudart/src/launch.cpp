// The kernel launcher: the blocks of a grid run in parallel on the runtime's pool, which the
// engine's kernels share, sized by the same rule as theirs; the launch helper in the header runs
// the threads of each block in order.

#include <cuda_runtime.h>
#include <cudart_cpu.h>

#include <cstdint>

#include "error.h"
#include "stream.h"

namespace cudart_cpu {
namespace {

// The limits of the devices the library targets.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockZ = 64;
constexpr unsigned kMaxGridYZ = 65535;

bool validConfiguration(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (grid.y > kMaxGridYZ || grid.z > kMaxGridYZ || block.z > kMaxBlockZ) return false;
  uint64_t threads = uint64_t(block.x) * block.y * block.z;
  return threads <= kMaxThreadsPerBlock;
}

}  // namespace

cudaError_t launchGrid(dim3 grid, dim3 block, size_t sharedMem, cudaStream_t stream,
                       std::function<void(uint3 blockIndex)> runBlock) {
  if (!validConfiguration(grid, block)) return fail(cudaErrorInvalidConfiguration);
  // Blocks here run without shared memory or barriers; refuse rather than run a kernel wrong.
  if (sharedMem != 0) return fail(cudaErrorNotSupported);
  const int64_t threadsPerBlock = int64_t(block.x) * block.y * block.z;
  return submit(stream, [grid, threadsPerBlock, runBlock = std::move(runBlock)] {
    const int64_t perPlane = int64_t(grid.x) * grid.y;
    const int64_t blocks = perPlane * grid.z;
    parallelFor(blocks, teamSize(blocks * threadsPerBlock, kKernelThreadsPerThread), [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b)
        runBlock(uint3{unsigned(b % grid.x), unsigned(b / grid.x % grid.y), unsigned(b / perPlane)});
    });
  });
}

}  // namespace cudart_cpu
