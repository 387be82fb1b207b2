#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// Output channels of a product go in whole vectors of this many floats.
constexpr int64_t kLanes = 16;

inline int64_t roundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

// B holds the output channels in panels of up to kPanel, the ones a product holds in registers:
// panel by panel, depth rows of the panel's width each, so that the rows a product reads lie
// one after the other.
constexpr int64_t kPanel = 4 * kLanes;
inline int64_t panelWidth(int64_t Kp, int64_t k0) { return std::min(kPanel, Kp - k0); }
// Where row r (of depth) of output channel k lies in B for Kp output channels.
inline int64_t panelOffset(int64_t Kp, int64_t depth, int64_t r, int64_t k) {
  int64_t const k0 = k / kPanel * kPanel;
  return k0 * depth + r * panelWidth(Kp, k0) + (k - k0);
}

// Weights K x C x taps as B of depth C x taps ([c][tap] rows, or [tap][c] for products tap by
// tap), with K padded to whole vectors of zeros, and back.
enum class RowOrder { kChannelTap, kTapChannel };
PanelWeights arrangeForProduct(float const* kernel, int64_t K, int64_t C, int64_t taps,
                               RowOrder order = RowOrder::kChannelTap);
std::vector<float> plainFromProduct(PanelWeights const& arranged, int64_t K, int64_t C, int64_t taps,
                                    RowOrder order = RowOrder::kChannelTap);

}  // namespace nvinfer_cpu
