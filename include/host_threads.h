#pragma once

#include <cstdint>
#include <functional>

// Runs body(i) for every i in [0, items), spread over the host's threads: on the CPU platform on
// the runtime's pool, which the engine's work uses too (a second set of threads would compete with
// it for the processors); on a GPU, in an OpenMP loop.
void host_parallel_for(int64_t items, const std::function<void(int64_t)>& body);

// The threads host_parallel_for may use.
int host_threads();
