#pragma once

// Introspection that only the CPU runtime offers, for tests and soak runs, and the hook through
// which the CPU inference engine puts its own work on a stream.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "cuda_runtime_api.h"

namespace cudart_cpu {

// True when streams queue their work until something synchronises with them.
bool deferredStreams();

// True when fresh device memory reads as NaN (the KORVANE_POISON_DEVICE_MEMORY build option).
bool poisonsDeviceMemory();

// Device and pinned allocations not yet freed.
size_t liveAllocations();

// Issues host work on a stream, ordered with the stream's copies and kernels. The invalid-handle
// error, and nothing issued, for a stream that does not exist.
cudaError_t enqueueHostWork(cudaStream_t stream, std::function<void()> work);

// The threads that parallel work here may use: OpenMP's limit for the calling thread, but no more
// than the processors this process may run on (more threads than that only take turns, and every
// barrier waits for the one that is not running).
int availableThreads();

// The one rule by which the kernel launcher and the inference engine size their parallel regions:
// 1 (run without a region) for at most `grain` items, otherwise availableThreads(). A region costs
// a fork and a join of every thread in it, and on a shared machine a sleeping or descheduled thread
// makes both slow, so small work stays on the calling thread. Nothing in between: GNU OpenMP ends
// the threads that a smaller team leaves out and starts them again for the next larger one, which
// costs far more than the threads a region does not need.
int teamSize(int64_t items, int64_t grain);

// The grain of the engine's own loops: this many floats copied or computed per thread, some tens
// of microseconds of work, well above a region's cost.
constexpr int64_t kElementsPerThread = 32768;

// The grain of kernel launches: a thread of our kernels does some tens of operations, about what
// a block of 256 such threads is worth to one CPU thread.
constexpr int64_t kKernelThreadsPerThread = 256;

}  // namespace cudart_cpu
