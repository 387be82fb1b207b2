#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "frontend_fixture.h"
#include "korvane_detector.h"
#include "postprocess.h"

namespace {

using namespace fixture;
using korvane::korvane_detector;

const char* const kTask = "detector";

class Detector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { detector = new korvane_detector(plan_path(kTask)); }
  static void TearDownTestSuite() {
    delete detector;
    detector = nullptr;
  }

  static std::vector<Detection> detect_one(const cv::Mat& img) {
    std::vector<std::vector<Detection>> out;
    detector->detect({img}, out);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::vector<Detection>() : out[0];
  }

  static korvane_detector* detector;
};

korvane_detector* Detector::detector = nullptr;

// The letterbox inverse from its geometry: one scale, the image centred.
cv::Rect2d source_rect(const cv::Mat& img, const float* bbox) {
  double scale = std::min(double(kInputW) / img.cols, double(kInputH) / img.rows);
  double off_x = (kInputW - scale * img.cols) / 2;
  double off_y = (kInputH - scale * img.rows) / 2;
  double l = (bbox[0] - off_x) / scale, t = (bbox[1] - off_y) / scale;
  double r = (bbox[2] - off_x) / scale, b = (bbox[3] - off_y) / scale;
  return cv::Rect2d(l, t, r - l, b - t);
}

// All images in one call, each compared with the reference pipeline: letterbox, reference network,
// decoding, then per-class greedy NMS at kConfThresh and kNmsThresh on the host path. The device
// path is held to the device rule, which keeps exactly what greedy NMS keeps except where a
// suppressed box would itself have suppressed another.
TEST_F(Detector, MatchesTheReferencePipeline) {
  std::vector<cv::Mat> images = load_images(kTask, detection_images());
  std::vector<std::vector<Detection>> detections;
  detector->detect(images, detections);
  ASSERT_EQ(detections.size(), images.size());

  size_t compared = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string what = detection_images()[i];
    compared += compare_detections(kTask, i, detections[i], !kHostPostProcess, what).required;

    // Boxes stay in the network-input frame; get_rect maps them onto the source image.
    for (Detection& d : detections[i]) {
      cv::Rect got = get_rect(images[i], d.bbox);
      cv::Rect2d want = source_rect(images[i], d.bbox);
      EXPECT_NEAR(got.x, want.x, 1.0) << what;
      EXPECT_NEAR(got.y, want.y, 1.0) << what;
      EXPECT_NEAR(got.width, want.width, 1.0) << what;
      EXPECT_NEAR(got.height, want.height, 1.0) << what;
    }
  }
  EXPECT_GE(compared, 10u) << "the fixture weights give too few detections to compare";
}

TEST_F(Detector, AppendsOneEntryPerImageAfterExistingOnes) {
  std::vector<cv::Mat> images = load_images(kTask, {"square", "tiny"});
  Detection sentinel{};
  sentinel.class_id = 12345;
  std::vector<std::vector<Detection>> detections = {{sentinel}, {}};

  detector->detect({}, detections);
  ASSERT_EQ(detections.size(), 2u);

  detector->detect({cv::Mat(), images[0], cv::Mat(), images[1]}, detections);
  ASSERT_EQ(detections.size(), 6u);
  ASSERT_EQ(detections[0].size(), 1u);
  EXPECT_EQ(detections[0][0].class_id, 12345);
  EXPECT_TRUE(detections[1].empty());
  EXPECT_TRUE(detections[2].empty());
  EXPECT_TRUE(detections[4].empty());
  EXPECT_FALSE(detections[3].empty()) << "the fixture weights find nothing in the square photo";
  compare_detections(kTask, 2, detections[3], !kHostPostProcess, "square after an empty image");
  compare_detections(kTask, 3, detections[5], !kHostPostProcess, "tiny after an empty image");
}

// Grey and BGRA images are converted to BGR.
TEST_F(Detector, TakesGreyAndBgraImagesAsBgr) {
  cv::Mat bgr = load_images(kTask, {"square"})[0];
  cv::Mat grey, grey_bgr, bgra;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);

  std::vector<Detection> from_bgra = detect_one(bgra);
  EXPECT_FALSE(from_bgra.empty());
  compare_detections(kTask, 2, from_bgra, !kHostPostProcess, "square as BGRA");
  EXPECT_TRUE(same_detections(detect_one(grey), detect_one(grey_bgr)));
}

// The thresholds set on an object are those of its filter and suppression, on either path.
TEST_F(Detector, SetThresholdsMatchTheReferencePipelineAtThem) {
  std::vector<cv::Mat> images = load_images(kTask, detection_images());
  std::vector<std::vector<Detection>> defaults;
  detector->detect(images, defaults);
  for (const auto& [conf, nms] : {std::pair<float, float>{0.65f, 0.3f}, {0.3f, 0.7f}}) {
    korvane_detector net(plan_path(kTask));
    net.set_options(detect_options(conf, nms, {}, kMaxNumOutputBbox));
    std::vector<std::vector<Detection>> detections;
    net.detect(images, detections);
    ASSERT_EQ(detections.size(), images.size());
    size_t compared = 0, changed = 0;
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string what = detection_images()[i] + " at conf " + std::to_string(conf) + ", IoU " + std::to_string(nms);
      compared += compare_detections(kTask, i, detections[i], !kHostPostProcess, what, conf, nms).required;
      changed += detections[i].size() != defaults[i].size();
    }
    EXPECT_GE(compared, 5u) << "too few detections at conf " << conf;
    EXPECT_GT(changed, 0u) << "the thresholds changed nothing at conf " << conf;
  }
}

// The filter keeps, of what the thresholds leave, the chosen classes and the most confident, in the
// order they had; with nothing set, or the defaults set again, the results are the same bytes.
TEST_F(Detector, ClassesAndMaxDetKeepTheBestOfTheChosenClasses) {
  const cv::Mat img = load_images(kTask, {"square"})[0];
  const std::vector<Detection> all = detect_one(img);
  ASSERT_GE(all.size(), 6u) << "the fixture weights find several objects in the square photo";
  const int first = all.front().class_id, last = all.back().class_id;
  ASSERT_NE(first, last);
  struct Case {
    std::vector<int> classes;
    int max_det;
  };
  const std::vector<Case> cases = {{{first}, kMaxNumOutputBbox}, {{last, first}, kMaxNumOutputBbox},
                                   {{}, 1}, {{}, 4}, {{first, last}, 1}, {{}, kMaxNumOutputBbox}};
  korvane_detector net(plan_path(kTask));
  for (const Case& c : cases) {
    net.set_options(detect_options(kConfThresh, kNmsThresh, c.classes, c.max_det));
    std::vector<std::vector<Detection>> got;
    net.detect({img}, got);
    ASSERT_EQ(got.size(), 1u);
    const std::vector<Detection> want = kept_by(all, c.classes, size_t(c.max_det));
    ASSERT_FALSE(want.empty());
    // The device path's order follows the slots its threads took.
    if (kHostPostProcess) {
      EXPECT_TRUE(same_bits(got[0], want)) << c.classes.size() << " classes, at most " << c.max_det;
    } else {
      EXPECT_TRUE(same_detections(got[0], want)) << c.classes.size() << " classes, at most " << c.max_det;
    }
  }
  net.set_options(korvane::DetectOptions{});
  std::vector<std::vector<Detection>> again;
  net.detect({img}, again);
  if (kHostPostProcess) {
    EXPECT_TRUE(same_bits(again[0], all)) << "the defaults set again";
  } else {
    EXPECT_TRUE(same_detections(again[0], all)) << "the defaults set again";
  }
}

TEST(DetectorDeathTest, NamesAnImageTypeItCannotTake) {
  EXPECT_DEATH(
      {
        korvane_detector detector(plan_path(kTask));
        std::vector<std::vector<Detection>> detections;
        detector.detect({cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9)), cv::Mat(8, 8, CV_16UC3)}, detections);
      },
      "korvane_detector::detect: image 1 has type CV_16UC3");
}

}  // namespace
