/*
 * Writes values one after another into a growing buffer and reads them back by moving a pointer
 * while counting down the bytes left. Variable-length values carry their length in front, which
 * the reader compares with the bytes left before it allocates. Weights and plugins leave only an
 * index in the stream, and their content waits in tables. All reads end in PlanReader::raw, which
 * does nothing once an error is set, so callers may read several fields and test ok() afterwards.
 */
#include "plan_io.h"

#include "text.h"

namespace nvinfer_cpu {
namespace {

// Longer strings than any name or plugin key a plan holds.
constexpr uint32_t kMaxString = 1 << 16;

}  // namespace

// An empty vector may give a null pointer here, so size 0 returns before the pointer is used.
void PlanWriter::raw(void const* data, size_t size) {
  if (size == 0) return;
  auto const* bytes = static_cast<uint8_t const*>(data);
  bytes_.insert(bytes_.end(), bytes, bytes + size);
}

void PlanWriter::str(std::string const& s) {
  u32(static_cast<uint32_t>(s.size()));
  raw(s.data(), s.size());
}

void PlanWriter::dims(nvinfer1::Dims const& d) {
  u32(static_cast<uint32_t>(d.nbDims));
  for (int32_t i = 0; i < d.nbDims; ++i) i32(d.d[i]);
}

void PlanWriter::floats(Blob const& values) {
  u64(static_cast<uint64_t>(values.size()));
  raw(values.data(), values.size() * sizeof(float));
}

// The index is the table's size before the blob is added: the first gets 0, the next 1. The reader
// relies on this order.
void PlanWriter::weights(Blob const& values) {
  u32(static_cast<uint32_t>(weightTable_.size()));
  weightTable_.push_back(values);
}

// Only the address is kept, so the record must stay in place until the plugin table has been
// written out.
void PlanWriter::plugin(PluginRecord const& record) {
  u32(static_cast<uint32_t>(pluginTable_.size()));
  pluginTable_.push_back(&record);
}

// With no bytes left, the length checks of later reads refuse any size but zero.
void PlanReader::fail(std::string const& problem) {
  if (error_.empty()) error_ = problem;
  left_ = 0;
}

// On failure dst stays untouched, which is why scalar, starting from a zeroed value, yields zero.
bool PlanReader::raw(void* dst, size_t size, char const* what) {
  if (!ok()) return false;
  if (size > left_) {
    fail(cat("the file ends inside ", what));
    return false;
  }
  if (size == 0) return true;
  std::memcpy(dst, p_, size);
  p_ += size;
  left_ -= size;
  return true;
}

bool PlanReader::flag(char const* what) {
  uint8_t v = u8(what);
  if (v > 1) fail(cat(what, " is ", int{v}, ", not 0 or 1"));
  return v == 1;
}

std::string PlanReader::str(char const* what) {
  uint32_t size = u32(what);
  if (size > kMaxString || size > left_) {
    fail(cat(what, " claims ", size, " bytes, more than the file holds"));
    return {};
  }
  std::string s(size, '\0');
  raw(s.data(), size, what);
  return s;
}

nvinfer1::Dims PlanReader::dims(char const* what) {
  nvinfer1::Dims d{};
  uint32_t rank = u32(what);
  // Checked before the loop, which would otherwise write past the end of d.d. A negative rank
  // reads as a huge unsigned number and is refused too.
  if (rank > static_cast<uint32_t>(nvinfer1::Dims::MAX_DIMS)) {
    fail(cat(what, " has rank ", rank));
    return d;
  }
  d.nbDims = static_cast<int32_t>(rank);
  for (uint32_t i = 0; i < rank; ++i) d.d[i] = i32(what);
  return d;
}

std::vector<float> PlanReader::floats(char const* what) {
  uint64_t n = u64(what);
  // Divides instead of multiplying n, which could wrap: 2^62 values times 4 bytes gives 0 in 64
  // bits and would pass.
  if (n > left_ / sizeof(float)) {
    fail(cat(what, " claims ", n, " values, more than the file holds"));
    return {};
  }
  std::vector<float> values(n);
  raw(values.data(), n * sizeof(float), what);
  return values;
}

std::vector<uint8_t> PlanReader::blob(char const* what) {
  uint64_t n = u64(what);
  if (n > left_) {
    fail(cat(what, " claims ", n, " bytes, more than the file holds"));
    return {};
  }
  std::vector<uint8_t> bytes(n);
  raw(bytes.data(), n, what);
  return bytes;
}

// With 100 bytes left and items of at least 16, a count of 6 passes and 7 fails. A failed count is
// 0, so the caller's loop doesn't run.
uint32_t PlanReader::count(char const* what, size_t itemBytes) {
  uint32_t n = u32(what);
  if (itemBytes > 0 && n > left_ / itemBytes) {
    fail(cat(what, " is ", n, ", more than the file can hold"));
    return 0;
  }
  return n;
}

// The new reader has its own error and its own counts of entries taken, both starting empty. The
// caller must check this reader as well as the new one.
PlanReader PlanReader::section(size_t size, char const* what) {
  if (!ok() || size > left_) {
    fail(cat("the file ends inside ", what));
    return PlanReader(nullptr, 0);
  }
  PlanReader inner(p_, size);
  inner.weightTable = weightTable;
  inner.pluginTable = pluginTable;
  p_ += size;
  left_ -= size;
  return inner;
}

Blob PlanReader::weights(char const* what) {
  uint32_t index = u32(what);
  if (!ok()) return {};
  // Accepting only the next index means no blob is asked for twice, so the move below never meets
  // one already emptied.
  if (weightTable == nullptr || index != weightsTaken || index >= weightTable->size()) {
    fail(cat(what, " refers to weight blob ", index, " where blob ", weightsTaken, " is next"));
    return {};
  }
  ++weightsTaken;
  // Each blob belongs to one layer; moving it out keeps a single copy of the weights.
  return Blob(std::move((*weightTable)[index]));
}

PluginRecord PlanReader::plugin(char const* what) {
  uint32_t index = u32(what);
  if (!ok()) return {};
  if (pluginTable == nullptr || index != pluginsTaken || index >= pluginTable->size()) {
    fail(cat(what, " refers to plugin ", index, " where plugin ", pluginsTaken, " is next"));
    return {};
  }
  ++pluginsTaken;
  // Unlike a weight blob, the record is copied and its table entry stays whole.
  return (*pluginTable)[index];
}

}  // namespace nvinfer_cpu
