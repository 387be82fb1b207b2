#pragma once

// Introspection that only the CPU runtime offers, for tests and soak runs, and the hook through
// which the CPU inference engine puts its own work on a stream.

#include <cstddef>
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

}  // namespace cudart_cpu
