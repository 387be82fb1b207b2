#pragma once

// Introspection that only the CPU runtime offers, for tests and soak runs.

#include <cstddef>

namespace cudart_cpu {

// True when streams queue their work until something synchronises with them.
bool deferredStreams();

// Device and pinned allocations not yet freed.
size_t liveAllocations();

}  // namespace cudart_cpu
