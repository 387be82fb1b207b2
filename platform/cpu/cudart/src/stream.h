#pragma once

#include <cuda_runtime_api.h>

#include <functional>

namespace cudart_cpu {

// Issues work on a stream (0 is the default stream). Returns the invalid-handle error for a stream
// that does not exist, without running the work.
cudaError_t submit(cudaStream_t stream, std::function<void()> work);

// Runs everything issued on every stream.
void synchronizeAll();

}  // namespace cudart_cpu
