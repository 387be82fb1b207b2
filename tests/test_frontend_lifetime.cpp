// Several task objects alive at once share the process-wide preprocessing staging buffers; each
// must keep working whatever the others do and whichever goes first.

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "frontend_fixture.h"
#include "korvane_detector.h"
#include "korvane_seg_detector.h"

namespace {

using namespace fixture;
using korvane::korvane_detector;
using korvane::korvane_seg_detector;

// Index of the square photo among the fixture images.
constexpr size_t kSquare = 2;

void expect_square(korvane_detector& d, const cv::Mat& square, const std::string& what) {
  std::vector<std::vector<Detection>> out;
  d.detect({square}, out);
  ASSERT_EQ(out.size(), 1u) << what;
  EXPECT_FALSE(out[0].empty()) << what;
  compare_detections("detector", kSquare, out[0], !kHostPostProcess, what);
}

void expect_square(korvane_seg_detector& s, const cv::Mat& square, const std::string& what) {
  std::vector<std::vector<Detection>> out;
  std::vector<std::vector<cv::Mat>> masks;
  s.detect({square}, out, masks);
  if (!kHostPostProcess) return;  // segmentation has no device path
  ASSERT_EQ(out.size(), 1u) << what;
  compare_detections("seg_detector", kSquare, out[0], false, what);
}

TEST(FrontendLifetime, TwoDetectorsAndASegmenterInAnyDestructionOrder) {
  const std::vector<cv::Mat> images = load_images("detector", detection_images());
  const cv::Mat& square = images[kSquare];
  const char* const names[] = {"first detector", "second detector", "segmenter"};

  // Each object is destroyed once first and once last; the survivor must still work.
  bool first_round = true;
  for (const std::array<int, 3>& order : {std::array<int, 3>{0, 1, 2}, {2, 1, 0}}) {
    SCOPED_TRACE(std::string("destroyed: ") + names[order[0]] + ", " + names[order[1]] + ", " + names[order[2]]);
    std::unique_ptr<korvane_detector> a(new korvane_detector(plan_path("detector")));
    std::unique_ptr<korvane_detector> b(new korvane_detector(plan_path("detector")));
    std::unique_ptr<korvane_seg_detector> s(new korvane_seg_detector(plan_path("seg_detector")));
    // An object without a plan holds no share of the staging buffers.
    { korvane_detector producer(""); }

    if (first_round) {
      // The large image makes the staging buffers grow while the others hold them.
      std::vector<std::vector<Detection>> out;
      a->detect({images[4]}, out);
      ASSERT_EQ(out.size(), 1u);
      compare_detections("detector", 4, out[0], !kHostPostProcess, "huge");
      first_round = false;
    }
    expect_square(*a, square, names[0]);
    expect_square(*s, square, names[2]);
    expect_square(*b, square, names[1]);

    for (int gone : {order[0], order[1]}) {
      if (gone == 0) a.reset();
      if (gone == 1) b.reset();
      if (gone == 2) s.reset();
    }
    if (a) expect_square(*a, square, "survivor");
    if (b) expect_square(*b, square, "survivor");
    if (s) expect_square(*s, square, "survivor");
  }
}

}  // namespace
