// A library configured with another class count and a non-square input size, for custom models:
// every buffer, binding check and mask grid must follow the constants.

#include <gtest/gtest.h>

#include "frontend_fixture.h"
#include "korvane_detector.h"
#include "korvane_seg_detector.h"

namespace {

using namespace fixture;

// Stops the build if the constants differ, rather than letting the comparisons run against a
// library of another shape.
static_assert(kNumClass == 20 && kInputW == 416 && kInputH == 320,
              "this suite runs against the library built with 20 classes and a 416 x 320 input");

// The order matters: results are matched to references by position in this list.
const std::vector<std::string> kImages = {"landscape", "portrait", "square", "huge"};

// Alternates option names and values. The numbers come from the library's constants, so the
// reference has the same shape as the network under test, and the size \"n\" must agree with the
// sub-type given to wts_2_engine.
std::vector<std::string> reference_args(const char* task) {
  return {"--task",    task,
          "--size",    "n",
          "--classes", std::to_string(kNumClass),
          "--width",   std::to_string(kInputW),
          "--height",  std::to_string(kInputH)};
}

TEST(CustomConstants, DetectorMatchesTheReference) {
  const std::string task = "custom_detector";
  // The steps build on one another: the reference is generated, the producer turns the weights
  // into a plan, and the detector loads that plan. A failure here ends the test.
  ASSERT_NO_FATAL_FAILURE(generate(task, kImages, KORVANE_CUSTOM_REFERENCE, reference_args("det")));
  {
    korvane::korvane_detector producer("");
    ASSERT_TRUE(producer.wts_2_engine(weights_path(task), plan_path(task), "n"));
  }
  korvane::korvane_detector detector(plan_path(task));
  std::vector<std::vector<Detection>> detections;
  detector.detect(load_images(task, kImages), detections);
  ASSERT_EQ(detections.size(), kImages.size());
  size_t compared = 0;
  for (size_t i = 0; i < kImages.size(); ++i)
    compared += compare_detections(task, i, detections[i], !kHostPostProcess, kImages[i]).required;
  // Without a minimum, a network that finds nothing would pass.
  EXPECT_GE(compared, 5u) << "the fixture weights give too few detections to compare";
}

TEST(CustomConstants, SegmenterMatchesTheReferenceWithMasks) {
  if (!kHostPostProcess) GTEST_SKIP() << "segmentation has no device post-processing";
  const std::string task = "custom_seg_detector";
  ASSERT_NO_FATAL_FAILURE(generate(task, kImages, KORVANE_CUSTOM_REFERENCE, reference_args("seg")));
  {
    korvane::korvane_seg_detector producer("");
    ASSERT_TRUE(producer.wts_2_engine(weights_path(task), plan_path(task), "n"));
  }
  korvane::korvane_seg_detector detector(plan_path(task));
  std::vector<std::vector<Detection>> detections;
  std::vector<std::vector<cv::Mat>> masks;
  detector.detect(load_images(task, kImages), detections, masks);
  ASSERT_EQ(detections.size(), kImages.size());
  ASSERT_EQ(masks.size(), kImages.size());
  size_t compared = 0;
  for (size_t i = 0; i < kImages.size(); ++i) {
    // The box comparison comes first because compare_masks takes its result. The device rule is
    // off, as only host post-processing gets past the skip above.
    Comparison cmp = compare_detections(task, i, detections[i], false, kImages[i]);
    compared += compare_masks(task, i, detections[i], masks[i], cmp, kImages[i]);
  }
  EXPECT_GT(compared, 0u) << "no mask to compare";
}

}  // namespace
