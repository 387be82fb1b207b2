/*
 * Converts a sample between two oneDNN layouts, whole or in bands of rows. Construction makes a
 * primitive for each distinct band height and a pair of bufferless memories for each band. bind()
 * points these at the data and must come before run() or execute(), and again when the buffers
 * change. Bands cover separate rows, so threads can convert them at the same time.
 */
#include "reorder.h"

#include <algorithm>
#include <map>

#include "../threads.h"
#include "bands.h"
#include "engine.h"

namespace nvinfer_cpu {
namespace {

// Dimension 2 is the height. Blocking the channels is fine, but a layout that blocks the height
// interleaves rows, and a range of them is no longer a tensor of its own.
bool rowStrided(dnnl::memory::desc const& d) {
  dnnl_memory_desc_t const& data = d.data;
  if (data.format_kind != dnnl_blocked || data.offset0 != 0) return false;
  for (int i = 0; i < data.format_desc.blocking.inner_nblks; ++i)
    if (data.format_desc.blocking.inner_idxs[i] == 2) return false;
  return data.padded_offsets[2] == 0;
}

// The strides stay those of the whole tensor, so the result describes a slice of it in place.
dnnl::memory::desc withRows(dnnl::memory::desc const& d, int64_t rows) {
  dnnl_memory_desc_t data = d.data;
  data.dims[2] = data.padded_dims[2] = rows;
  return dnnl::memory::desc(data);
}

// oneDNN counts strides in elements: dense nhwc floats with W = 4 and C = 8 have a row stride of
// 32, or 128 bytes.
int64_t rowBytes(dnnl::memory::desc const& d) {
  return d.data.ndims == 4 ? d.data.format_desc.blocking.strides[2] * dnnl::memory::data_type_size(d.data_type()) : 0;
}

}  // namespace

Reorder::Reorder(dnnl::memory::desc const& from, dnnl::memory::desc const& to, dnnl::primitive_attr const& attr)
    : team_(loopTeam(static_cast<int64_t>(to.get_size() / dnnl::memory::data_type_size(to.data_type())))) {
  int64_t const rows = inRows(from, to) ? from.dims()[2] : 1;
  // A team of 4 cuts 100 rows into 16 bands, but 10 rows into only 10, so no band is empty.
  int64_t const count = team_ > 1 ? std::min(rows, kBandsPerThread * team_) : 1;
  add(from, to, attr, count == 1 ? Rows{{0, 0}} : evenParts(rows, count));
}

Reorder::Reorder(dnnl::memory::desc const& from, dnnl::memory::desc const& to, Rows const& bands) : inBands_(true) {
  add(from, to, {}, bands);
}

bool Reorder::inRows(dnnl::memory::desc const& from, dnnl::memory::desc const& to) {
  return from.dims().size() == 4 && rowStrided(from) && rowStrided(to);
}

void Reorder::bind(void const* from, void* to) {
  for (size_t b = 0; b < bands_.size(); ++b) {
    from_[b].set_data_handle(const_cast<char*>(static_cast<char const*>(from)) + bands_[b].fromOffset);
    to_[b].set_data_handle(static_cast<char*>(to) + bands_[b].toOffset);
  }
}

// Does not wait: whoever owns the stream does, as runBands() does for run().
void Reorder::execute(int64_t b, dnnl::stream& stream) {
  ExecArgs().add(DNNL_ARG_FROM, from_[b]).add(DNNL_ARG_TO, to_[b]).execute(primitives_[bands_[b].primitive], stream);
}

void Reorder::run(ThreadStreams& streams) {
  runBands(static_cast<int64_t>(bands_.size()), team_, streams,
           [&](int64_t b, dnnl::stream& stream) { execute(b, stream); });
}

void Reorder::add(dnnl::memory::desc const& from, dnnl::memory::desc const& to, dnnl::primitive_attr const& attr,
                  Rows const& bands) {
  ThreadLimit const one(1);
  std::map<int64_t, size_t> shapes;
  for (auto [y, height] : bands) {
    // emplace keeps an existing entry, so heights 7, 7, 6 use primitives 0, 0, 1.
    auto [at, added] = shapes.emplace(height, primitives_.size());
    dnnl::memory::desc const f = height == 0 ? from : withRows(from, height);
    dnnl::memory::desc const t = height == 0 ? to : withRows(to, height);
    if (added) primitives_.emplace_back(dnnl::reorder::primitive_desc(cpuEngine(), f, cpuEngine(), t, attr));
    bands_.push_back({at->second, y * rowBytes(from), y * rowBytes(to)});
    from_.push_back(dnnl::memory(f, cpuEngine(), DNNL_MEMORY_NONE));
    to_.push_back(dnnl::memory(t, cpuEngine(), DNNL_MEMORY_NONE));
  }
}

}  // namespace nvinfer_cpu
