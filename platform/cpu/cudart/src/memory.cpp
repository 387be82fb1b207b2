// Device and pinned memory, and the copies and fills between them. Every call is checked against
// the allocation registry before it is issued, so that what a device would refuse is refused here.

#include <cudart_cpu.h>

#include <cstdint>
#include <cstring>

#include "error.h"
#include "registry.h"
#include "stream.h"

using namespace cudart_cpu;

namespace {

cudaError_t allocateInto(void** ptr, size_t size, MemoryKind kind) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  *ptr = allocate(size, kind);
  return *ptr == nullptr ? fail(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t releaseFrom(void* ptr, MemoryKind kind) {
  if (ptr == nullptr) return cudaSuccess;
  // Freeing waits for the device, as it does on a GPU.
  synchronizeAll();
  return release(ptr, kind) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

// Large copies and fills run on the pool: one thread moves a few GB/s, far from what the memory
// can take, and the front-ends copy megabytes around every call.
constexpr int64_t kBytesPerThread = kElementsPerThread * sizeof(float);

template <typename Move>
void inParallel(size_t count, Move const& move) {
  int64_t const bytes = static_cast<int64_t>(count);
  parallelFor(bytes, teamSize(bytes, kBytesPerThread), [&](int64_t begin, int64_t end) { move(begin, end - begin); });
}

void copy(void* dst, const void* src, size_t count) {
  auto const d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  // Pieces of overlapping ranges would overwrite what other pieces have still to read.
  if (d < s + count && s < d + count) return static_cast<void>(std::memmove(dst, src, count));
  inParallel(count, [&](int64_t at, int64_t n) {
    std::memcpy(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at, static_cast<size_t>(n));
  });
}

void fill(void* dst, int value, size_t count) {
  inParallel(count,
             [&](int64_t at, int64_t n) { std::memset(static_cast<char*>(dst) + at, value, static_cast<size_t>(n)); });
}

bool isDevice(const Region& r) { return r.known && r.kind == MemoryKind::Device; }

// One side of a copy: it must be device memory exactly when the kind says so, and a known
// allocation must hold all the bytes.
cudaError_t checkSide(const void* ptr, size_t count, bool wantDevice) {
  if (ptr == nullptr) return cudaErrorInvalidValue;
  Region r = locate(ptr);
  if (isDevice(r) != wantDevice) return cudaErrorInvalidMemcpyDirection;
  if (r.known && r.bytesToEnd < count) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t checkCopy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  bool dstDevice, srcDevice;
  switch (kind) {
    case cudaMemcpyHostToHost: dstDevice = false, srcDevice = false; break;
    case cudaMemcpyHostToDevice: dstDevice = true, srcDevice = false; break;
    case cudaMemcpyDeviceToHost: dstDevice = false, srcDevice = true; break;
    case cudaMemcpyDeviceToDevice: dstDevice = true, srcDevice = true; break;
    case cudaMemcpyDefault:
      dstDevice = isDevice(locate(dst));
      srcDevice = isDevice(locate(src));
      break;
    default:
      return cudaErrorInvalidMemcpyDirection;
  }
  if (cudaError_t e = checkSide(dst, count, dstDevice)) return e;
  return checkSide(src, count, srcDevice);
}

}  // namespace

cudaError_t cudaMalloc(void** devPtr, size_t size) { return allocateInto(devPtr, size, MemoryKind::Device); }
cudaError_t cudaMallocHost(void** ptr, size_t size) { return allocateInto(ptr, size, MemoryKind::Pinned); }
cudaError_t cudaFree(void* devPtr) { return releaseFrom(devPtr, MemoryKind::Device); }
cudaError_t cudaFreeHost(void* ptr) { return releaseFrom(ptr, MemoryKind::Pinned); }

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (count == 0) return cudaSuccess;
  if (cudaError_t e = checkCopy(dst, src, count, kind)) return fail(e);
  return submit(stream, [dst, src, count] { copy(dst, src, count); });
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = cudaMemcpyAsync(dst, src, count, kind, nullptr)) return e;
  synchronizeAll();
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  if (count == 0) return cudaSuccess;
  Region r = locate(devPtr);
  if (!isDevice(r) || r.bytesToEnd < count) return fail(cudaErrorInvalidValue);
  return submit(stream, [devPtr, value, count] { fill(devPtr, value, count); });
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (cudaError_t e = cudaMemsetAsync(devPtr, value, count, nullptr)) return e;
  synchronizeAll();
  return cudaSuccess;
}
