/*
 * Answers device queries for a machine with exactly one device, keeping no selection state; a bad
 * ordinal or null pointer is recorded through fail before it is returned.
 */
#include <cuda_runtime_api.h>

#include "error.h"

// One device, number 0: the machine's CPU.
cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : cudart_cpu::fail(cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return cudart_cpu::fail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return cudart_cpu::fail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}
