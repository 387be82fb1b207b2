#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace nvinfer_cpu {

// Storage on cache-line boundaries, for weights that products read in whole vectors: a vector
// that spans two lines is two loads, and the 1 x 1 kernel's product ran at two thirds of its
// speed on the 16-byte boundaries that std::vector gives.
template <typename T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAllocator() = default;
  template <typename U>
  LineAllocator(LineAllocator<U> const&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kLine); }
  template <typename U>
  bool operator==(LineAllocator<U> const&) const {
    return true;
  }
  template <typename U>
  bool operator!=(LineAllocator<U> const&) const {
    return false;
  }
};

// Weights arranged for our convolution kernels' products (see arrangeForProduct).
using PanelWeights = std::vector<float, LineAllocator<float>>;

}  // namespace nvinfer_cpu
