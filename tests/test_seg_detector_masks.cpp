// The pieces of the segmentation masks: the prototype combination over the boxes' regions, its
// upsampling written only where the region reaches, and matrices of zeros that stay unmapped
// until written, in mappings that released masks hand on to later ones.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frontend_fixture.h"
#include "korvane_seg_detector.h"
#include "mask.h"
#include "mask_pages.h"

namespace {

// Whether the page holding p is resident.
bool resident(const void* p) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char state = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) / page * page);
  EXPECT_EQ(mincore(start, 1, &state), 0);
  return state & 1;
}

std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.01f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// One region's upsampling into a mask four times the grid's size.
cv::Mat upsample_one(const std::vector<float>& values, const cv::Rect& region, cv::Size grid) {
  return upsample_regions({{region, nullptr, const_cast<float*>(values.data())}}, grid, grid * 4)[0];
}

// Random values for the cells of each region, and the regions that hold them.
struct GridRegions {
  std::vector<std::vector<float>> values;
  std::vector<MaskRegion> regions;
};

GridRegions grid_regions(const std::vector<cv::Rect>& cells, unsigned seed) {
  GridRegions g;
  for (size_t i = 0; i < cells.size(); ++i)
    g.values.push_back(random_values(static_cast<size_t>(cells[i].area()), seed + static_cast<unsigned>(i)));
  for (size_t i = 0; i < cells.size(); ++i) g.regions.push_back({cells[i], nullptr, g.values[i].data()});
  return g;
}

// What cv::resize makes, at four times the size, of a grid of zeros that holds values in cell.
cv::Mat resized_region(const std::vector<float>& values, const cv::Rect& cell, cv::Size grid) {
  cv::Mat padded = cv::Mat::zeros(grid, CV_32FC1);
  if (!cell.empty()) cv::Mat(cell.size(), CV_32FC1, const_cast<float*>(values.data())).copyTo(padded(cell));
  cv::Mat resized;
  cv::resize(padded, resized, grid * 4, 0, 0, cv::INTER_LINEAR);
  return resized;
}

struct RegionCase {
  const char* name;
  cv::Size grid;
  cv::Rect region;
};

class UpsampleRegion : public testing::TestWithParam<RegionCase> {};

// What cv::resize makes of the whole grid, zeros around the region included: the same values, and
// zeros (exactly) wherever the region does not reach.
TEST_P(UpsampleRegion, IsTheBilinearResizeOfTheZeroPaddedGrid) {
  const RegionCase& c = GetParam();
  const std::vector<float> values = random_values(static_cast<size_t>(c.region.area()), 7);
  cv::Mat grid = cv::Mat::zeros(c.grid, CV_32FC1);
  cv::Mat(c.region.size(), CV_32FC1, const_cast<float*>(values.data())).copyTo(grid(c.region));
  cv::Mat want;
  cv::resize(grid, want, c.grid * 4, 0, 0, cv::INTER_LINEAR);

  cv::Mat got = upsample_one(values, c.region, c.grid);
  ASSERT_EQ(got.size(), want.size());
  // Same taps and weights, products summed in the same order; OpenCV rounds some rows once less
  // (a fused multiply-add on some of its paths), so allow a rounding step of values in 0 ... 1.
  EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1e-6) << c.name;
  EXPECT_EQ(cv::countNonZero((got != 0) != (want != 0)), 0) << c.name << ": zero where the resize is not, or back";
  EXPECT_GT(cv::countNonZero(got), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Regions, UpsampleRegion,
    testing::Values(RegionCase{"inside", {160, 160}, {37, 52, 23, 41}},
                    RegionCase{"at the top left corner", {160, 160}, {0, 0, 9, 14}},
                    RegionCase{"at the bottom right corner", {160, 160}, {131, 120, 29, 40}},
                    RegionCase{"the whole grid", {160, 160}, {0, 0, 160, 160}},
                    RegionCase{"one cell", {160, 160}, {80, 3, 1, 1}},
                    RegionCase{"one corner cell", {160, 160}, {159, 0, 1, 1}},
                    RegionCase{"one row across", {160, 160}, {0, 77, 160, 1}},
                    RegionCase{"one column down", {160, 160}, {5, 0, 1, 160}},
                    RegionCase{"a wide grid, at its right edge", {104, 80}, {60, 10, 44, 50}},
                    RegionCase{"a wide grid, at its bottom edge", {104, 80}, {1, 33, 20, 47}}),
    [](const testing::TestParamInfo<RegionCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Several masks in one call, cut into bands of rows for the threads: each is its own region's
// resize, and a region without cells leaves its mask all zeros.
TEST(UpsampleRegion, SeveralMasksAtOnceEachGetTheirOwnRegion) {
  const cv::Size grid(160, 160);
  const std::vector<cv::Rect> cells = {{0, 0, 160, 160}, {37, 52, 23, 41}, {4, 4, 0, 0}, {150, 2, 10, 150}};
  const GridRegions g = grid_regions(cells, 20);
  const std::vector<cv::Mat> masks = upsample_regions(g.regions, grid, {640, 640});
  ASSERT_EQ(masks.size(), cells.size());
  for (size_t i = 0; i < cells.size(); ++i)
    EXPECT_LE(cv::norm(masks[i], resized_region(g.values[i], cells[i], grid), cv::NORM_INF), 1e-6) << "region " << i;
}

// Rows the region cannot reach keep their pages unmapped: a mask costs memory only for its box.
TEST(UpsampleRegion, LeavesThePagesOutsideTheRegionsReachUnmapped) {
  const cv::Rect region(10, 100, 20, 10);  // reaches output rows 398 to 441
  const std::vector<float> values = random_values(static_cast<size_t>(region.area()), 3);
  cv::Mat mask = upsample_one(values, region, {160, 160});
  EXPECT_TRUE(resident(mask.ptr<float>(420) + 80));
  for (int row : {0, 200, 390, 450, 639}) EXPECT_FALSE(resident(mask.ptr<float>(row))) << "row " << row;
}

TEST(UntouchedZeros, ReadsZeroAndTakesPagesOnlyWhereWritten) {
  cv::Mat m = zeros_but_rows(640, 640, 0, 0);
  ASSERT_EQ(m.type(), CV_32FC1);
  ASSERT_EQ(m.size(), cv::Size(640, 640));
  ASSERT_TRUE(m.isContinuous());
  m.at<float>(500, 3) = 2.5f;
  EXPECT_FALSE(resident(m.ptr<float>(100)));
  EXPECT_TRUE(resident(m.ptr<float>(500)));
  EXPECT_EQ(cv::countNonZero(m), 1);
  EXPECT_EQ(cv::sum(m)[0], 2.5);
  // A copy is an ordinary matrix and survives the original.
  cv::Mat copy = m.clone();
  m.release();
  EXPECT_EQ(copy.at<float>(500, 3), 2.5f);
  EXPECT_EQ(cv::countNonZero(copy), 1);
}

// More matrices of 640 x 640 than the store keeps, all of them written everywhere and released:
// every kept mapping of that size now holds what its last user wrote. Their data, to tell reuse.
std::set<const uchar*> scribbled_mappings() {
  std::vector<cv::Mat> taken;
  std::set<const uchar*> data;
  for (int i = 0; i < 48; ++i) {
    taken.push_back(zeros_but_rows(640, 640, 0, 640));
    taken.back().setTo(7.0f);
    data.insert(taken.back().data);
  }
  return data;
}

struct RowsCase {
  int begin;
  int end;
};

class ZerosButRows : public testing::TestWithParam<RowsCase> {};

// A mapping handed out again reads as zero outside its rows whatever was written into it, holds
// its rows, and has given back its pages away from them.
TEST_P(ZerosButRows, ReusedMappingsAreZeroElsewhereAndHoldOnlyTheirRows) {
  const RowsCase c = GetParam();
  const std::set<const uchar*> released = scribbled_mappings();
  cv::Mat m = zeros_but_rows(640, 640, c.begin, c.end);
  EXPECT_EQ(released.count(m.data), 1u) << "a fresh mapping: the case shows nothing";
  if (c.begin < c.end) {
    EXPECT_TRUE(resident(m.ptr<float>(c.begin)));
    EXPECT_TRUE(resident(m.ptr<float>(c.end - 1) + 639));
  }
  // Two rows take more than a page: these are beyond the pages of the rows asked for.
  for (int row : {c.begin - 3, c.end + 2}) {
    if (row < 0 || row >= 640) continue;
    EXPECT_FALSE(resident(m.ptr<float>(row))) << "row " << row;
  }
  // Reading maps the pages that were given back: this comes after the residency.
  EXPECT_EQ(cv::countNonZero(m.rowRange(0, c.begin)), 0) << "above row " << c.begin;
  EXPECT_EQ(cv::countNonZero(m.rowRange(c.end, 640)), 0) << "from row " << c.end;
}

INSTANTIATE_TEST_SUITE_P(Rows, ZerosButRows,
                         testing::Values(RowsCase{0, 0}, RowsCase{0, 640}, RowsCase{100, 200}, RowsCase{639, 640},
                                         RowsCase{0, 1}, RowsCase{300, 301}, RowsCase{200, 200}));

// Rows that are not a range of the matrix end the process with a report that names them.
TEST(ZerosButRows, RefusesRowsOutsideTheMatrix) {
  for (const RowsCase& c : {RowsCase{5, 3}, RowsCase{-1, 4}, RowsCase{600, 641}})
    EXPECT_EXIT(
        zeros_but_rows(640, 640, c.begin, c.end), testing::ExitedWithCode(EXIT_FAILURE),
        "zeros_but_rows: rows " + std::to_string(c.begin) + " to " + std::to_string(c.end) + " of a 640 x 640 matrix")
        << c.begin << " to " << c.end;
}

// Masks made in mappings that their last users wrote all over are still each region's resize.
TEST(UpsampleRegion, MasksInReusedMappingsAreTheResizeStill) {
  const cv::Size grid(160, 160);
  const std::vector<cv::Rect> cells = {{37, 52, 23, 41}, {0, 0, 160, 160}, {4, 4, 0, 0}, {150, 2, 10, 150}};
  const GridRegions g = grid_regions(cells, 40);
  const std::set<const uchar*> released = scribbled_mappings();
  const std::vector<cv::Mat> masks = upsample_regions(g.regions, grid, {640, 640});
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(released.count(masks[i].data), 1u) << "region " << i << " got a fresh mapping";
    const cv::Mat want = resized_region(g.values[i], cells[i], grid);
    EXPECT_LE(cv::norm(masks[i], want, cv::NORM_INF), 1e-6) << "region " << i;
    EXPECT_EQ(cv::countNonZero((masks[i] != 0) != (want != 0)), 0) << "region " << i;
  }
}

// Each cell of each region is the sigmoid of the combination of its own detection's coefficients:
// overlapping regions, an edge region and an empty one, on a grid whose rows the regions share;
// rows of a region shorter than the cells summed at once, of exactly as many, and of more; a region
// that ends at the grid's last cell, where a block of cells summed at once runs past the tensor.
TEST(CombinePrototypes, GivesEachRegionTheSigmoidOfItsOwnCombination) {
  const int w = 40, h = 7, planes = 32;
  const size_t plane = static_cast<size_t>(w * h);
  std::vector<float> proto = random_values(plane * planes, 11);
  for (float& v : proto) v = 4 * v - 2;
  const std::vector<cv::Rect> cells = {{2, 1, 4, 3},  {3, 2, 6, 5},  {0, 6, 9, 1},  {4, 4, 0, 0},
                                       {8, 3, 16, 2}, {1, 0, 37, 4}, {29, 5, 11, 2}};
  std::vector<std::vector<float>> coefficients, values;
  std::vector<MaskRegion> regions;
  for (size_t i = 0; i < cells.size(); ++i) {
    coefficients.push_back(random_values(planes, static_cast<unsigned>(5 + i)));
    values.emplace_back(static_cast<size_t>(cells[i].area()) + 1, -1.0f);  // one more: must stay
  }
  for (size_t i = 0; i < cells.size(); ++i) regions.push_back({cells[i], coefficients[i].data(), values[i].data()});
  combine_prototypes(proto.data(), plane, w, h, planes, regions);

  for (size_t i = 0; i < cells.size(); ++i) {
    const cv::Rect& r = cells[i];
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        double e = 0;
        for (int j = 0; j < planes; ++j)
          e += double(proto[j * plane + static_cast<size_t>(w * (r.y + y) + r.x + x)]) * coefficients[i][j];
        EXPECT_NEAR(values[i][static_cast<size_t>(y * r.width + x)], 1 / (1 + std::exp(-e)), 1e-6)
            << "region " << i << ", cell " << x << ", " << y;
      }
    EXPECT_EQ(values[i].back(), -1.0f) << "region " << i << " written past its cells";
  }
}

// The masks of a whole call: the rows far from a box's region (beyond its reach through the
// upsampling, with a wide margin for the kernel's fault granularity) hold no memory.
TEST(SegDetectorMasks, HoldMemoryOnlyAroundTheirBoxes) {
  if (!fixture::kHostPostProcess) GTEST_SKIP() << "the device path makes no masks";
  korvane::korvane_seg_detector detector(fixture::plan_path("seg_detector"));
  std::vector<std::vector<Detection>> detections;
  std::vector<std::vector<cv::Mat>> masks;
  detector.detect(fixture::load_images("seg_detector", fixture::detection_images()), detections, masks);
  ASSERT_EQ(masks.size(), detections.size());
  size_t checked = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    ASSERT_EQ(masks[i].size(), detections[i].size());
    for (size_t k = 0; k < masks[i].size(); ++k) {
      const float* b = detections[i][k].bbox;
      const int top = 4 * static_cast<int>(std::max(b[1], 0.0f) / 4) - 2 - 64;
      const int bottom = 4 * (static_cast<int>(std::min(b[3], float(kInputH)) / 4) + 1) + 2 + 64;
      for (int row : {top, bottom}) {
        if (row < 0 || row >= kInputH) continue;
        EXPECT_FALSE(resident(masks[i][k].ptr<float>(row)))
            << "image " << i << ", mask " << k << ": row " << row << " of a box over rows " << b[1] << " to " << b[3];
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u) << "no box leaves rows to check";
}

}  // namespace
