/*
 * Runs the segmentation detector on fixture images and compares its detections and masks with the
 * recorded reference. Detections and masks come back as two parallel lists, by image and then by
 * object, and the tests follow that pairing through appended results, an empty image within a call
 * and options that drop detections. The last test produces a plan under another sub-type and runs
 * it.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "frontend_fixture.h"
#include "korvane_seg_detector.h"

namespace {

using namespace fixture;
using korvane::korvane_seg_detector;

const char* const kTask = "seg_detector";
TEST(SegDetector, MatchesTheReferencePipelineWithMasks) {
  korvane_seg_detector detector(plan_path(kTask));
  std::vector<cv::Mat> images = load_images(kTask, detection_images());
  std::vector<cv::Mat> call = images;
  // With the sentinel in front, the empty image's entry is number 3 in both lists.
  call.insert(call.begin() + 2, cv::Mat());
  Detection sentinel{};
  sentinel.class_id = 12345;
  std::vector<std::vector<Detection>> detections = {{sentinel}};
  // A recognisable mask beside the sentinel detection shows that both lists are appended to, not
  // replaced.
  std::vector<std::vector<cv::Mat>> masks = {{cv::Mat(1, 1, CV_32FC1, cv::Scalar(7))}};

  if (!kHostPostProcess) {
    testing::internal::CaptureStderr();
    detector.detect(call, detections, masks);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(detections.size(), 1u) << "the device path has no masks and must append nothing";
    EXPECT_EQ(masks.size(), 1u);
    std::string expected;
    for (size_t i = 0; i < images.size(); ++i) expected += "seg_postprocess is not support in gpu right now\n";
    EXPECT_EQ(err, expected) << "one line per batch of a non-empty image";
    return;
  }

  detector.detect(call, detections, masks);
  ASSERT_EQ(detections.size(), 1 + call.size());
  ASSERT_EQ(masks.size(), 1 + call.size());
  EXPECT_EQ(detections[0][0].class_id, 12345);
  EXPECT_EQ(masks[0][0].at<float>(0, 0), 7.0f);
  EXPECT_TRUE(detections[3].empty());
  EXPECT_TRUE(masks[3].empty());
  // The later index goes first, so that it still holds when the front is erased. Both lists must
  // lose the same entries to stay aligned with images.
  detections.erase(detections.begin() + 3);
  detections.erase(detections.begin());
  masks.erase(masks.begin() + 3);
  masks.erase(masks.begin());

  size_t compared = 0, masks_compared = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string what = detection_images()[i];
    // The detections are compared first because the mask comparison needs the pairing in cmp.
    Comparison cmp = compare_detections(kTask, i, detections[i], false, what);
    compared += cmp.required;
    masks_compared += compare_masks(kTask, i, detections[i], masks[i], cmp, what);
  }
  EXPECT_GE(compared, 5u) << "the fixture weights give too few objects to compare";
  EXPECT_GT(masks_compared, 0u);
}

// A second character of the sub-type has no effect on segmentation: "n6" builds the three-scale
// network that "n" weights fit, and it answers as the reference does.
// The options leave detections that keep their own masks: those the defaults give them.
TEST(SegDetector, OptionsKeepEachDetectionWithItsMask) {
  if (!kHostPostProcess) GTEST_SKIP() << "the device path has no masks";
  const cv::Mat img = load_images(kTask, {"square"})[0];
  korvane_seg_detector detector(plan_path(kTask));
  std::vector<std::vector<Detection>> defaults;
  std::vector<std::vector<cv::Mat>> default_masks;
  detector.detect({img}, defaults, default_masks);
  const std::vector<Detection>& all = defaults[0];
  ASSERT_GE(all.size(), 3u) << "the fixture weights find several objects in the square photo";

  // Class choice and the limit of two apply together, so masks have to follow their detections
  // through both.
  const korvane::DetectOptions o =
      detect_options(kConfThresh, kNmsThresh, {all.back().class_id, all.front().class_id}, 2);
  detector.set_options(o);
  std::vector<std::vector<Detection>> got;
  std::vector<std::vector<cv::Mat>> masks;
  detector.detect({img}, got, masks);
  const std::vector<Detection> want = kept_by(all, o.classes, 2);
  // Fatal, because the search below relies on finding each record byte for byte among the
  // defaults.
  ASSERT_TRUE(same_bits(got[0], want));
  ASSERT_EQ(masks[0].size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    // Nothing in a mask tells whose it is, so the default mask is found through the position of
    // the identical detection.
    size_t j = 0;
    while (j < all.size() && std::memcmp(&all[j], &want[k], sizeof(Detection)) != 0) ++j;
    ASSERT_LT(j, all.size());
    EXPECT_EQ(cv::norm(masks[0][k], default_masks[0][j], cv::NORM_INF), 0) << "mask " << k;
  }
}

TEST(SegDetector, IgnoresTheScaleCharacterOfTheSubType) {
  const fs::path plan = task_dir(kTask) / "n6.engine";
  {
    // This detector only produces the plan; the scope ends its life before the plan is loaded.
    korvane_seg_detector producer("");
    ASSERT_TRUE(producer.wts_2_engine(weights_path(kTask), plan, "n6"));
  }
  korvane_seg_detector from_n6(plan);
  // Without host post-processing the test still shows that the plan is produced and loads.
  if (kHostPostProcess) {
    std::vector<std::vector<Detection>> detections;
    std::vector<std::vector<cv::Mat>> masks;
    from_n6.detect(load_images(kTask, {"square"}), detections, masks);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_FALSE(detections[0].empty());
    // The 2 selects the reference of the square photo, while the call held one image, whose result
    // is entry 0.
    compare_detections(kTask, 2, detections[0], false, "square with the plan of n6");
  }
  fs::remove(plan);
}

}  // namespace
