#pragma once

// A conversion of one sample between two layouts, cut into bands of rows like the layers that
// read or write it, so that it runs on the pool's threads instead of one oneDNN region.

#include <cstddef>
#include <cstdint>
#include <dnnl.hpp>
#include <utility>
#include <vector>

#include "execution.h"

namespace nvinfer_cpu {

// Ranges of rows: first row and count.
using Rows = std::vector<std::pair<int64_t, int64_t>>;

// A reorder of one (1, C, H, W) sample between two layouts, in bands of rows on one-thread
// reorders; in one piece for other shapes and small tensors.
class Reorder {
 public:
  Reorder() = default;
  Reorder(dnnl::memory::desc const& from, dnnl::memory::desc const& to, dnnl::primitive_attr const& attr = {});
  // In the given bands of rows, which another job runs with execute().
  Reorder(dnnl::memory::desc const& from, dnnl::memory::desc const& to, Rows const& bands);
  explicit operator bool() const { return !bands_.empty(); }
  bool inBands() const { return inBands_; }

  // Rows of both layouts are a fixed stride apart, so that a range of rows is a tensor of its own.
  static bool inRows(dnnl::memory::desc const& from, dnnl::memory::desc const& to);

  void bind(void const* from, void* to);
  void execute(int64_t b, dnnl::stream& stream);
  // All bands, once bound, as a job of their own.
  void run(ThreadStreams& streams);

 private:
  // Bands of rows (first, count); a count of 0 stands for the whole tensor.
  void add(dnnl::memory::desc const& from, dnnl::memory::desc const& to, dnnl::primitive_attr const& attr,
           Rows const& bands);

  struct Band {
    size_t primitive;
    int64_t fromOffset, toOffset;
  };
  int team_ = 1;
  bool inBands_ = false;
  std::vector<dnnl::reorder> primitives_;
  std::vector<Band> bands_;
  std::vector<dnnl::memory> from_, to_;
};

}  // namespace nvinfer_cpu
