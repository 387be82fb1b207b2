#pragma once

#include <cuda_runtime_api.h>

#include <cstring>
#include <vector>

#include "cuda_utils.h"

// A device array for kernel tests. `read` looks at device memory directly, without synchronising
// (the CPU runtime's device memory is host memory), so a missing synchronisation in the code under
// test shows as unwritten data when streams are deferred.
template <typename T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t count) : count_(count) {
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)));
  }
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { write(host); }
  ~DeviceArray() { CUDA_CHECK(cudaFree(data_)); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() const { return data_; }
  size_t size() const { return count_; }

  void write(const std::vector<T>& host) {
    CUDA_CHECK(cudaMemcpy(data_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  }
  void fill(const T& value) { write(std::vector<T>(count_, value)); }
  std::vector<T> read() const {
    std::vector<T> host(count_);
    std::memcpy(host.data(), data_, count_ * sizeof(T));
    return host;
  }

 private:
  size_t count_;
  T* data_ = nullptr;
};

// A stream for one test.
class TestStream {
 public:
  TestStream() { CUDA_CHECK(cudaStreamCreate(&stream_)); }
  ~TestStream() { CUDA_CHECK(cudaStreamDestroy(stream_)); }
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;
  cudaStream_t get() const { return stream_; }
  void synchronize() const { CUDA_CHECK(cudaStreamSynchronize(stream_)); }

 private:
  cudaStream_t stream_ = nullptr;
};
