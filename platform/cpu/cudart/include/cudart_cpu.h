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

// The threads that parallel work here may use: OpenMP's limit for the calling thread (the
// setting users know), but no more than the processors this process may run on.
int availableThreads();

// The one rule by which the kernel launcher and the inference engine size their parallel work: a
// thread for every `grain` items begun, up to availableThreads(). Every thread in a job costs a
// claim and a report on memory that all of them share, so small work takes few threads and work
// of one grain stays on the calling thread.
int teamSize(int64_t items, int64_t grain);

// Inside a range of parallelFor, the calling thread's index among the threads of that job: 0 for
// the thread that called parallelFor, 1 to team - 1 for the pool's. It indexes per-thread state.
int poolThread();

using RangeBody = void (*)(void* context, int64_t begin, int64_t end);
void runRanges(int64_t items, int team, RangeBody body, void* context);

// Runs body(begin, end) on ranges that together cover [0, items) once, on the calling thread and
// up to team - 1 threads of the runtime's pool, and returns when all have run. Threads claim the
// ranges one at a time and nobody waits for a thread that has not come: a thread that is not
// running holds up at most the range it has. Called from inside a range, or while another thread
// runs a job, it runs on the calling thread alone. The first exception of a range is rethrown
// here once every range has run.
template <typename Body>
void parallelFor(int64_t items, int team, Body const& body) {
  runRanges(
      items, team, [](void* context, int64_t begin, int64_t end) { (*static_cast<Body const*>(context))(begin, end); },
      const_cast<Body*>(&body));
}

// The grain of the engine's own loops: this many floats copied or computed per thread, some tens
// of microseconds of work, well above a region's cost.
constexpr int64_t kElementsPerThread = 32768;

// The grain of kernel launches: a thread of our kernels does some tens of operations, about what
// a block of 256 such threads is worth to one CPU thread.
constexpr int64_t kKernelThreadsPerThread = 256;

}  // namespace cudart_cpu
