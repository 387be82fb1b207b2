// The segmentation masks, from the network's prototypes to the source image: each detection's
// region on the prototype grid, the prototypes combined there, the upsampling to the input, the
// memory the masks live in, and the crop and scaling back to an image.

#include "mask.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "cpu_features.h"
#include "frontend_utils.h"
#include "host_threads.h"
#include "linear_resize.h"
#include "mask_pages.h"
#include "postprocess.h"
#include "utils.h"

// ---- the masks' memory ---------------------------------------------------------------------------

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

// ---- the prototypes combined over the regions, and upsampled -------------------------------------

namespace {

// One bilinear tap pair of OpenCV's resize: output pixel d reads source cells first and first + 1.
// At the edges the pair is clamped to one cell (w1 is 0).
struct Tap {
  int first;
  float w0;
  float w1;
};

// The taps of every output pixel along one axis, computed as cv::resize does for INTER_LINEAR.
std::vector<Tap> linear_taps(int dst, int src) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int d = 0; d < dst; ++d) {
    auto [s, f] = linear_sample(d, dst, src);
    if (s < 0) f = 0, s = 0;
    if (s >= src - 1) f = 0, s = src - 1;
    taps[static_cast<size_t>(d)] = {s, 1.0f - f, f};
  }
  return taps;
}

// The output pixels [begin, end) whose taps read a cell of [lo, hi); the taps are in source order.
struct Span {
  int begin;
  int end;
};

Span reach(const std::vector<Tap>& taps, int lo, int hi) {
  auto below = [](const Tap& t, int v) { return t.first < v; };
  const auto begin = std::lower_bound(taps.begin(), taps.end(), lo - 1, below);
  const auto end = std::lower_bound(begin, taps.end(), hi, below);
  return {static_cast<int>(begin - taps.begin()), static_cast<int>(end - taps.begin())};
}

// The sums of kCellsAtOnce cells from `first` along one region row: the sums stay in registers over
// all the planes, and each cell still adds its products in increasing j.
constexpr size_t kCellsAtOnce = 16;

inline __attribute__((always_inline)) void sigmoid_of_sums(const float* first, size_t plane, int planes,
                                                           const float* coefficients, float* out) {
  float sum[kCellsAtOnce] = {};
  for (int j = 0; j < planes; ++j) {
    const float* cells = first + j * plane;
    const float c = coefficients[j];
    for (size_t x = 0; x < kCellsAtOnce; ++x) sum[x] += cells[x] * c;
  }
  for (size_t x = 0; x < kCellsAtOnce; ++x) out[x] = 1.0f / (1.0f + std::exp(-sum[x]));
}

// One region row of `width` cells from `cells`, whose planes lie `plane` floats apart and hold a
// block's worth of cells after the row: a last short block is summed whole and only its own cells
// are kept. The compiler makes the loops of the wide version.
[[gnu::always_inline]] inline void sigmoid_row(const float* cells, size_t plane, int planes, const float* coefficients,
                                               size_t width, float* row) {
  size_t x = 0;
  for (; x + kCellsAtOnce <= width; x += kCellsAtOnce) sigmoid_of_sums(cells + x, plane, planes, coefficients, row + x);
  if (x == width) return;
  float block[kCellsAtOnce];
  sigmoid_of_sums(cells + x, plane, planes, coefficients, block);
  std::copy(block, block + (width - x), row + x);
}

__attribute__((target("avx512f"))) void with_avx512(const float* cells, size_t plane, int planes,
                                                    const float* coefficients, size_t width, float* row) {
  sigmoid_row(cells, plane, planes, coefficients, width, row);
}

void with_baseline(const float* cells, size_t plane, int planes, const float* coefficients, size_t width, float* row) {
  sigmoid_row(cells, plane, planes, coefficients, width, row);
}

// The row kernel for this processor, picked once from the host's feature table.
void combine_row(const float* cells, size_t plane, int planes, const float* coefficients, size_t width, float* row) {
  using RowKernel = void (*)(const float*, size_t, int, const float*, size_t, float*);
  static const RowKernel kernel = host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512) ? with_avx512 : with_baseline;
  kernel(cells, plane, planes, coefficients, width, row);
}

}  // namespace

void combine_prototypes(const float* proto, size_t plane, int grid_w, int grid_h, int planes,
                        const std::vector<MaskRegion>& regions) {
  // Row by row of the grid, so that the row's cells serve every region across it from the cache;
  // the rows are independent work.
  const size_t row_w = static_cast<size_t>(grid_w);
  host_parallel_for(grid_h, [&](int64_t y) {
    // The row's cells of every plane side by side, and room for a block after the last. In the
    // tensor the planes lie a multiple of the page size apart: their rows would all compete for
    // the same few lines of the first-level cache.
    std::vector<float> rows(planes * row_w + kCellsAtOnce);
    for (int j = 0; j < planes; ++j) std::copy_n(proto + j * plane + row_w * y, row_w, rows.data() + j * row_w);
    for (const MaskRegion& m : regions) {
      const cv::Rect& r = m.region;
      if (y < r.y || y >= r.y + r.height) continue;
      combine_row(rows.data() + r.x, row_w, planes, m.coefficients, static_cast<size_t>(r.width),
                  m.values + static_cast<size_t>(y - r.y) * r.width);
    }
  });
}

namespace {

// Output rows of a mask that one thread writes at a time, so that the threads share the large masks.
constexpr int kBandRows = 64;

// The rows `band` (within the region's reach) of a region's upsampling into its mask, with the taps
// along each axis: written whole, zeros beside the columns in reach included, each page once.
void upsample_rows(const float* values, const cv::Rect& region, const std::vector<Tap>& xt, const std::vector<Tap>& yt,
                   Span band, cv::Mat& mask) {
  const Span cols = reach(xt, region.x, region.x + region.width);
  const size_t width = static_cast<size_t>(cols.end - cols.begin);

  // A region row with a zero cell on either side: every tap of the columns in reach lands in it.
  // The columns' taps as offsets into that row and weights, in arrays the loop reads in step.
  std::vector<float> padded(static_cast<size_t>(region.width) + 2, 0.0f);
  std::vector<int> at(width);
  std::vector<float> w0(width), w1(width);
  for (size_t i = 0; i < width; ++i) {
    const Tap& t = xt[cols.begin + i];
    at[i] = t.first - region.x + 1;
    w0[i] = t.w0;
    w1[i] = t.w1;
  }
  auto horizontal = [&](int y, float* out) {
    if (y < region.y || y >= region.y + region.height) {
      std::fill(out, out + width, 0.0f);
      return;
    }
    const float* row = values + static_cast<size_t>(y - region.y) * region.width;
    float* p = padded.data();
    std::copy(row, row + region.width, p + 1);
    const int* k = at.data();
    const float* a = w0.data();
    const float* b = w1.data();
    for (size_t i = 0; i < width; ++i) out[i] = p[k[i]] * a[i] + p[k[i] + 1] * b[i];
  };

  // The two grid rows under the current output row, resized along x; rows only move down.
  std::vector<float> upper(width), lower(width);
  int held = yt[band.begin].first;
  horizontal(held, upper.data());
  horizontal(held + 1, lower.data());
  for (int dy = band.begin; dy < band.end; ++dy) {
    const Tap& t = yt[dy];
    while (held < t.first) {
      std::swap(upper, lower);
      ++held;
      horizontal(held + 1, lower.data());
    }
    float* line = mask.ptr<float>(dy);
    std::fill(line, line + cols.begin, 0.0f);
    float* out = line + cols.begin;
    const float* a = upper.data();
    const float* b = lower.data();
    for (size_t i = 0; i < width; ++i) out[i] = a[i] * t.w0 + b[i] * t.w1;
    std::fill(out + width, line + mask.cols, 0.0f);
  }
}

}  // namespace

std::vector<cv::Mat> upsample_regions(const std::vector<MaskRegion>& regions, cv::Size grid_size, cv::Size mask_size) {
  const std::vector<Tap> xt = linear_taps(mask_size.width, grid_size.width);
  const std::vector<Tap> yt = linear_taps(mask_size.height, grid_size.height);
  std::vector<cv::Mat> masks(regions.size());
  std::vector<size_t> order;
  for (size_t i = 0; i < regions.size(); ++i) {
    const cv::Rect& region = regions[i].region;
    if (region.empty()) {
      masks[i] = zeros_but_rows(mask_size.height, mask_size.width, 0, 0);
      continue;
    }
    KORVANE_CHECK((region & cv::Rect(cv::Point(), grid_size)) == region);
    order.push_back(i);
  }
  // The largest first, so that the last bands to start are small and the threads finish together.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return regions[a].region.area() > regions[b].region.area(); });
  // The masks' mappings on this thread: taken on every thread at once, the calls that give back
  // their pages contended for the process's page tables and stopped the running threads to flush
  // their TLBs (seg-n at 15 threads: 3.3 ms of the threads' time, against 0.08 ms here).
  std::vector<std::pair<size_t, Span>> bands;  // region, rows
  for (size_t i : order) {
    const cv::Rect& region = regions[i].region;
    const Span rows = reach(yt, region.y, region.y + region.height);
    masks[i] = zeros_but_rows(mask_size.height, mask_size.width, rows.begin, rows.end);
    for (int y = rows.begin; y < rows.end; y += kBandRows) bands.push_back({i, {y, std::min(y + kBandRows, rows.end)}});
  }
  host_parallel_for(static_cast<int64_t>(bands.size()), [&](int64_t b) {
    const auto& [i, rows] = bands[static_cast<size_t>(b)];
    upsample_rows(regions[i].values, regions[i].region, xt, yt, rows, masks[i]);
  });
  return masks;
}

// ---- from detections to masks, and masks to images -----------------------------------------------

cv::Rect get_downscale_rect(const float* bbox, float scale, cv::Size input) {
  float left = bbox[0];
  float top = bbox[1];
  float right = bbox[2];
  float bottom = bbox[3];
  left = left < 0 ? 0 : left;
  top = top < 0 ? 0 : top;
  right = right > input.width ? input.width : right;
  bottom = bottom > input.height ? input.height : bottom;
  left /= scale;
  top /= scale;
  right /= scale;
  bottom /= scale;
  // Boxes wholly outside the input (or not numbers) must not reach the int conversion unbounded.
  auto to_int = [](float v) { return std::isfinite(v) ? static_cast<int>(std::max(-1e6f, std::min(v, 1e6f))) : 0; };
  return cv::Rect(to_int(left), to_int(top), to_int(right - left), to_int(bottom - top));
}

std::vector<cv::Mat> process_mask(const float* proto, int proto_size, const std::vector<Detection>& dets,
                                  cv::Size input) {
  const cv::Rect grid(0, 0, input.width / 4, input.height / 4);
  // Only the cells of each box's region on the grid are computed, into one buffer for all.
  std::vector<MaskRegion> regions(dets.size());
  size_t cells = 0;
  for (size_t i = 0; i < dets.size(); ++i) {
    // The grid bound only matters for boxes outside the input, whose region is empty anyway.
    regions[i].region = get_downscale_rect(dets[i].bbox, 4, input) & grid;
    regions[i].coefficients = dets[i].mask;
    cells += static_cast<size_t>(regions[i].region.area());
  }
  const std::unique_ptr<float[]> values(new float[cells]);
  cells = 0;
  for (MaskRegion& m : regions) {
    m.values = values.get() + cells;
    cells += static_cast<size_t>(m.region.area());
  }
  combine_prototypes(proto, static_cast<size_t>(proto_size / korvane::kProtoPlanes), grid.width, grid.height,
                     korvane::kProtoPlanes, regions);

  // Each mask is written only where its region reaches through the upsampling; the rest is zeros
  // that take no memory.
  return upsample_regions(regions, grid.size(), input);
}

cv::Mat scale_mask(cv::Mat mask, cv::Mat img, int input_w, int input_h) {
  KORVANE_CHECK_MSG(mask.cols == input_w && mask.rows == input_h,
                    ("scale_mask: the mask is " + std::to_string(mask.cols) + " x " + std::to_string(mask.rows) +
                     " pixels, not the network input's " + std::to_string(input_w) + " x " + std::to_string(input_h))
                        .c_str());
  const cv::Rect area = letterbox_area(img.cols, img.rows, input_w, input_h);
  cv::Mat res;
  cv::resize(mask(area), res, img.size(), 0, 0, cv::INTER_LINEAR);
  return res;
}
