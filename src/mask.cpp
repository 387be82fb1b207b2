#include "mask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "host_threads.h"
#include "linear_resize.h"
#include "mask_pages.h"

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

// Chosen here rather than by target_clones: its resolver runs while the library is relocated,
// before any sanitizer runtime has started, and instrumented it crashes there.
void combine_row(const float* cells, size_t plane, int planes, const float* coefficients, size_t width, float* row) {
  if (__builtin_cpu_supports("avx512f")) return with_avx512(cells, plane, planes, coefficients, width, row);
  with_baseline(cells, plane, planes, coefficients, width, row);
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
