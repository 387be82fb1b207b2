#pragma once

#include <cuda_runtime_api.h>

namespace cudart_cpu {

// Records a failure for cudaGetLastError and hands the code back to the caller.
cudaError_t fail(cudaError_t error);

}  // namespace cudart_cpu
