/*
 * Keeps the latest failure of each host thread and translates error codes to text. Failing runtime
 * calls store their code through fail, and a later successful call leaves it there until
 * cudaGetLastError reads it.
 */
#include "error.h"

namespace cudart_cpu {
namespace {
// As on the device, the last error belongs to the host thread that made the call.
thread_local cudaError_t lastError = cudaSuccess;
}  // namespace

// Overwrites any earlier unread error, so only the most recent failure can be queried.
cudaError_t fail(cudaError_t error) {
  lastError = error;
  return error;
}

}  // namespace cudart_cpu

// Returns a string literal, which the caller must not free. With no default case, a code outside
// the enum, such as 5, falls through to the final return.
const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
  }
  return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotSupported: return "operation not supported";
  }
  return "unrecognized error code";
}

// Reading clears: after cudaSetDevice(1) fails, the first call returns cudaErrorInvalidDevice and
// a second returns cudaSuccess.
cudaError_t cudaGetLastError() {
  cudaError_t error = cudart_cpu::lastError;
  cudart_cpu::lastError = cudaSuccess;
  return error;
}

// Leaves the stored error in place, so repeated peeks agree.
cudaError_t cudaPeekAtLastError() { return cudart_cpu::lastError; }
