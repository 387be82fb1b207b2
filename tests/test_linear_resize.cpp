#include <gtest/gtest.h>
#include <omp.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "host_threads.h"
#include "linear_resize.h"

namespace {

// On one thread the resize is OpenCV's own; these tests are about the rows computed here.
class LinearResize : public ::testing::Test {
 protected:
  void SetUp() override {
    omp_set_num_threads(2);
    if (host_threads() < 2) GTEST_SKIP() << "needs two processors";
  }
};

struct Case {
  const char* what;
  cv::Size from;
  cv::Size to;
  int channels;
};

// Every output byte against OpenCV's, on random images: the rounding of the fixed-point weights,
// the clamping at each edge and the two roundings of the vertical pass (most bytes of a row, and
// the last few) all show in single bytes.
TEST_F(LinearResize, EqualsOpenCvToTheBit) {
  const std::vector<Case> cases = {
      {"a classifier's crop, down", {300, 300}, {224, 224}, 3},
      {"a large photo, far down", {1013, 757}, {224, 224}, 3},
      {"a small image, up", {37, 50}, {224, 224}, 3},
      {"rows with a tail of a few bytes", {29, 17}, {13, 11}, 3},
      {"one channel, odd sizes", {101, 67}, {45, 89}, 1},
      {"two channels", {64, 48}, {35, 20}, 2},
      {"four channels", {90, 70}, {61, 33}, 4},
      {"a single column and row", {1, 1}, {9, 7}, 3},
      {"a single source row", {40, 1}, {17, 5}, 3},
      {"halving both sides", {448, 448}, {224, 224}, 3},
      {"the same size", {31, 23}, {31, 23}, 3},
      {"down on one side, up on the other", {200, 30}, {50, 120}, 3},
  };
  std::vector<Case> all = cases;
  cv::RNG rng(7);
  // And sizes no one picked: any ratio, up and down, 1 to 4 channels.
  for (int i = 0; i < 40; ++i)
    all.push_back({"random sizes",
                   {rng.uniform(1, 120), rng.uniform(1, 120)},
                   {rng.uniform(1, 120), rng.uniform(1, 120)},
                   rng.uniform(1, 5)});
  for (const Case& c : all) {
    cv::Mat src(c.from, CV_8UC(c.channels));
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    cv::Mat want, got;
    cv::resize(src, want, c.to, 0, 0, cv::INTER_LINEAR);
    resize_linear(src, got, c.to);
    ASSERT_EQ(got.size(), c.to) << c.what;
    ASSERT_EQ(got.type(), want.type()) << c.what;
    cv::Mat differs;
    cv::compare(got.reshape(1), want.reshape(1), differs, cv::CMP_NE);
    EXPECT_EQ(cv::countNonZero(differs), 0)
        << c.what << ": " << c.from << " to " << c.to << ", " << c.channels << " channels";
  }
}

// The classifier resizes a view into a larger image: rows are read through its step, and the
// bytes beside the view are not read as its edges.
TEST_F(LinearResize, ReadsAViewThroughItsStep) {
  cv::Mat whole(120, 160, CV_8UC3);
  cv::RNG(3).fill(whole, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat view = whole(cv::Rect(20, 0, 120, 120));
  cv::Mat want, got;
  cv::resize(view.clone(), want, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
  resize_linear(view, got, cv::Size(224, 224));
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
}

}  // namespace
