#include "mask_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "check.h"

namespace {

// Bytes of released mappings kept for later masks: about 40 masks of 640 x 640.
constexpr size_t kKeptBytes = size_t(64) << 20;

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Bytes [begin, end) of a mapping.
struct Range {
  size_t begin;
  size_t end;
};

// The range widened to whole pages.
Range whole_pages(size_t begin, size_t end) {
  const size_t page = page_size();
  if (begin >= end) return {0, 0};
  return {begin / page * page, (end + page - 1) / page * page};
}

// Fills the steps of a dense matrix of `sizes` and returns its bytes. Mat::create never hands in
// memory of its own.
size_t dense_steps(int dims, const int* sizes, int type, const void* data, size_t* step) {
  KORVANE_CHECK(data == nullptr);
  size_t total = CV_ELEM_SIZE(type);
  for (int i = dims - 1; i >= 0; --i) {
    step[i] = total;
    total *= static_cast<size_t>(sizes[i]);
  }
  return total;
}

// A mapping and the pages last made resident in it, the best guess of which pages it holds.
struct Mapping {
  uchar* data;
  size_t bytes;
  Range resident;
};

// What handing out a mapping that holds the pages `held` costs for a matrix that needs the pages
// `wanted`, in bytes weighted by what the system takes for them: those missing are provided, at
// about four times what those beyond are taken back for.
size_t reuse_cost(Range held, Range wanted) {
  const size_t both = std::min(held.end, wanted.end) > std::max(held.begin, wanted.begin)
                          ? std::min(held.end, wanted.end) - std::max(held.begin, wanted.begin)
                          : 0;
  return 4 * (wanted.end - wanted.begin - both) + (held.end - held.begin - both);
}

class MaskPages : public cv::MatAllocator {
 public:
  // A mapping of `bytes` that reads as zero outside the bytes `rows`, which hold anything, and
  // whose pages other than theirs hold no memory: the kept one of that size that costs least to
  // hand out, or a fresh one.
  cv::UMatData* take(size_t bytes, Range rows) const {
    if (rows.begin >= rows.end) rows = {0, 0};
    const Range resident = whole_pages(rows.begin, rows.end);
    Mapping m{nullptr, bytes, resident};
    if (reuse(m)) {
      // Whatever its last user wrote: the other pages are given back, and the rest of the rows'
      // own pages is cleared. Most of those pages are still there: asking for them all costs more
      // than the faults of the few that are not.
      give_back(m.data, 0, resident.begin);
      give_back(m.data, resident.end, whole_pages(0, bytes).end);
      std::memset(m.data + resident.begin, 0, rows.begin - resident.begin);
      std::memset(m.data + rows.end, 0, resident.end - rows.end);
    } else {
      void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      KORVANE_CHECK_MSG(pages != MAP_FAILED, ("cannot map " + std::to_string(bytes) + " bytes for a mask").c_str());
      m.data = static_cast<uchar*>(pages);
      populate(m.data, resident);
    }
    cv::UMatData* u = new cv::UMatData(this);
    u->data = u->origdata = m.data;
    u->size = bytes;
    u->userdata = new Range(resident);
    return u;
  }

  // What Mat::create asks for without a request: nothing resident.
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    return take(dense_steps(dims, sizes, type, data, step), {0, 0});
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    Range* resident = static_cast<Range*>(u->userdata);
    const Mapping m{u->origdata, u->size, *resident};
    delete resident;
    delete u;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_bytes_ + m.bytes <= kKeptBytes) {
        kept_.push_back(m);
        kept_bytes_ += m.bytes;
        return;
      }
    }
    munmap(m.data, m.bytes);
  }

 private:
  // Takes the kept mapping of m.bytes that costs least for m.resident into m.
  bool reuse(Mapping& m) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->bytes == m.bytes &&
          (best == kept_.end() || reuse_cost(it->resident, m.resident) < reuse_cost(best->resident, m.resident)))
        best = it;
    if (best == kept_.end()) return false;
    m.data = best->data;
    kept_bytes_ -= best->bytes;
    kept_.erase(best);
    return true;
  }

  // The pages [begin, end) of a mapping read as zero again and hold no memory.
  static void give_back(uchar* data, size_t begin, size_t end) {
    if (begin >= end) return;
    KORVANE_CHECK_MSG(madvise(data + begin, end - begin, MADV_DONTNEED) == 0, "cannot give back the pages of a mask");
  }

  // Asks for the pages at once: one request costs much less than a fault per page as they are
  // first written. A kernel without the request (before Linux 5.14) refuses it, and the pages
  // fault in as they are written.
  static void populate(uchar* data, Range pages) {
    if (pages.begin < pages.end)
      static_cast<void>(madvise(data + pages.begin, pages.end - pages.begin, MADV_POPULATE_WRITE));
  }

  mutable std::mutex mutex_;
  mutable std::vector<Mapping> kept_;
  mutable size_t kept_bytes_ = 0;
};

// Never destroyed: matrices the caller keeps in static storage may outlive any static object.
MaskPages& mask_pages() {
  static MaskPages* const pages = new MaskPages;
  return *pages;
}

// What Mat::create asks for, with the rows to be resident: the data's allocator is the store.
class RowsRequest : public cv::MatAllocator {
 public:
  RowsRequest(int begin, int end) : begin_(begin), end_(end) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    const size_t total = dense_steps(dims, sizes, type, data, step);
    const size_t row = step[0];
    return mask_pages().take(total, {row * static_cast<size_t>(begin_), row * static_cast<size_t>(end_)});
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override { mask_pages().deallocate(u); }

 private:
  int begin_;
  int end_;
};

}  // namespace

cv::Mat zeros_but_rows(int rows, int cols, int begin, int end) {
  KORVANE_CHECK_MSG(rows > 0 && cols > 0 && 0 <= begin && begin <= end && end <= rows,
                    ("zeros_but_rows: rows " + std::to_string(begin) + " to " + std::to_string(end) + " of a " +
                     std::to_string(rows) + " x " + std::to_string(cols) +
                     " matrix; expected a matrix of some rows and columns and 0 <= begin <= end <= rows")
                        .c_str());
  RowsRequest request(begin, end);
  cv::Mat m;
  m.allocator = &request;
  m.create(rows, cols, CV_32FC1);
  // The data remembers the store; what the caller creates in this header later is ordinary.
  m.allocator = nullptr;
  return m;
}
