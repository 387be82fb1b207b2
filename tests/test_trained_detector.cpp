// The detector on trained weights: a YOLOv8s plan made by wts_2_engine from the exported
// checkpoint, on photos and their edits, against the reference model of the same weights, and on
// the people that a detector of standing and fallen people has to find.

#include <gtest/gtest.h>

#include "frontend_fixture.h"
#include "korvane_detector.h"
#include "postprocess.h"
#include "trained_fixture.h"

namespace {

using namespace fixture;
using korvane::korvane_detector;

constexpr int kStanding = 0;

class TrainedDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEED_TRAINED_WEIGHTS();
    if (results.empty()) {
      korvane_detector detector(plan_path(trained::kTask));
      detector.detect(load_images(trained::kTask, trained::image_names()), results);
    }
    ASSERT_EQ(results.size(), trained::images().size());
  }

  // Every image in one call, the suite's detections.
  static std::vector<std::vector<Detection>> results;
};

std::vector<std::vector<Detection>> TrainedDetector::results;

// Each image against the reference model's candidates through per-class NMS, at the tolerances of
// the detector's suite (the plan computes in FP32, as the reference does).
TEST_F(TrainedDetector, MatchesTheReferencePipeline) {
  size_t compared = 0;
  for (size_t i = 0; i < results.size(); ++i)
    compared += compare_detections(trained::kTask, i, results[i], !kHostPostProcess, trained::images()[i].name).required;
  EXPECT_GE(compared, 10u) << "the trained weights find too little to compare";
}

// The person of each photo that has one is found standing: a detection of class 0 that covers
// the person's hand-drawn box by an IoU of at least 0.5, in the photo's frame.
TEST_F(TrainedDetector, FindsThePeopleStanding) {
  std::vector<cv::Mat> images = load_images(trained::kTask, trained::image_names());
  for (size_t i = 0; i < results.size(); ++i) {
    const trained::Image& image = trained::images()[i];
    if (image.person.empty()) continue;
    const cv::Rect2d want = trained::person_in_image(image, trained::photo(image).size());
    double best = 0;
    for (Detection& d : results[i]) {
      const cv::Rect2d got(get_rect(images[i], d.bbox));
      const double inter = (got & want).area();
      const double overlap = inter / (got.area() + want.area() - inter);
      if (d.class_id == kStanding) best = std::max(best, overlap);
    }
    EXPECT_GE(best, 0.5) << image.name << ": no standing person over (" << want.x << ", " << want.y << ") "
                         << want.width << " x " << want.height << " in " << results[i].size() << " detections";
  }
}

}  // namespace
