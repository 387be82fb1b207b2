/*
 * Runs the pose detector on fixture images and compares its boxes, scores and keypoints with
 * recorded reference candidates. The main test takes one of two paths: with device post-processing
 * it checks only the text on standard error and that nothing is appended, otherwise it removes the
 * extra entries it planted, pairs detections with candidates and then compares keypoints. The
 * remaining tests check that options select whole records and that producing a P2 plan ends the
 * process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "frontend_fixture.h"
#include "korvane_pose_detector.h"

namespace {

using namespace fixture;
using korvane::korvane_pose_detector;

const char* const kTask = "pose_detector";
// Used both as the allowed difference of a coordinate and as the width of the zone around a box
// edge where no verdict is given.
constexpr float kKeypointTolerance = 0.05f;

// Keypoints of a person: those the reference kept match in position and score, those it rejected
// are -1, -1, -1. A point within the tolerance of its box's edge may go either way.
void expect_keypoints(const Detection& d, const Candidate& c, const std::string& what) {
  for (int k = 0; k < kNumberOfPoints; ++k) {
    const float* got = d.keypoints + 3 * k;
    // Keypoints are x, y, score triples. The record holds them twice: from 38 on after the
    // rejection, from kRawKeypoints on before it. Keypoint 2 of the first set starts at 38 + 6 =
    // 44.
    const float* want = c.r + 38 + 3 * k;
    const float* raw = c.r + kRawKeypoints + 3 * k;
    // The raw coordinates are needed here, because a rejected keypoint's are already -1 in want.
    // Closeness on one axis is enough to skip the point.
    bool on_edge = false;
    for (int axis = 0; axis < 2; ++axis)
      on_edge = on_edge || std::fabs(raw[axis] - c.bbox()[axis]) < kKeypointTolerance ||
                std::fabs(raw[axis] - c.bbox()[axis + 2]) < kKeypointTolerance;
    if (on_edge) continue;
    if (want[2] == -1.0f) {
      EXPECT_TRUE(got[0] == -1.0f && got[1] == -1.0f && got[2] == -1.0f)
          << what << ": keypoint " << k << " outside its box is (" << got[0] << ", " << got[1] << ", " << got[2] << ")";
      continue;
    }
    EXPECT_NEAR(got[0], want[0], kKeypointTolerance) << what << ": keypoint " << k;
    EXPECT_NEAR(got[1], want[1], kKeypointTolerance) << what << ": keypoint " << k;
    EXPECT_NEAR(got[2], want[2], kConfTolerance) << what << ": keypoint " << k;
  }
}

TEST(PoseDetector, MatchesTheReferencePipeline) {
  korvane_pose_detector detector(plan_path(kTask));
  std::vector<cv::Mat> images = load_images(kTask, detection_images());
  // An entry that was there stays in front; an empty image gets an empty entry.
  std::vector<cv::Mat> call = images;
  // The empty image is second in the call; with the sentinel in front, its entry must be number 2
  // of the results.
  call.insert(call.begin() + 1, cv::Mat());
  Detection sentinel{};
  sentinel.class_id = 12345;
  std::vector<std::vector<Detection>> detections = {{sentinel}};

  if (!kHostPostProcess) {
    testing::internal::CaptureStderr();
    detector.detect(call, detections);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(detections.size(), 1u) << "the device path has no keypoints and must append nothing";
    std::string line = "pose_postprocess is not support in gpu right now\n";
    std::string expected;
    // The count is that of images, not of call, so a line printed for the empty image would fail
    // the comparison.
    for (size_t i = 0; i < images.size(); ++i) expected += line;
    EXPECT_EQ(err, expected) << "one line per batch of a non-empty image";
    return;
  }

  detector.detect(call, detections);
  ASSERT_EQ(detections.size(), 1 + call.size());
  ASSERT_EQ(detections[0].size(), 1u);
  EXPECT_EQ(detections[0][0].class_id, 12345);
  EXPECT_TRUE(detections[2].empty());
  // Once the sentinel is gone the empty entry moves from 2 to 1, where the next erase finds it.
  // After both, detections[i] belongs to images[i].
  detections.erase(detections.begin(), detections.begin() + 1);
  detections.erase(detections.begin() + 1);

  size_t compared = 0, rejected = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string what = detection_images()[i];
    Comparison cmp = compare_detections(kTask, i, detections[i], false, what);
    for (size_t k = 0; k < cmp.pairs.size(); ++k) {
      // SIZE_MAX marks a detection without a paired candidate, so there are no keypoints to
      // compare it with.
      if (cmp.pairs[k] == SIZE_MAX) continue;
      const Candidate& c = cmp.c[cmp.pairs[k]];
      expect_keypoints(detections[i][k], c, what);
      for (int p = 0; p < kNumberOfPoints; ++p) rejected += c.r[38 + 3 * p + 2] == -1.0f;
    }
    compared += cmp.required;
  }
  EXPECT_GE(compared, 5u) << "the fixture weights give too few persons to compare";
  EXPECT_GT(rejected, 0u) << "no keypoint outside its box: the rejection is not exercised";
}

// P2 has no pose network: the refusal is printed and the missing plan ends the process.
// Options keep whole records, keypoints with their boxes: the records the defaults give, of those
// above a higher threshold, of the chosen class, or the most confident.
TEST(PoseDetector, OptionsKeepWholeRecordsWithTheirKeypoints) {
  if (!kHostPostProcess) GTEST_SKIP() << "the device path has no keypoints";
  const cv::Mat img = load_images(kTask, {"square"})[0];
  korvane_pose_detector detector(plan_path(kTask));
  std::vector<std::vector<Detection>> defaults;
  detector.detect({img}, defaults);
  const std::vector<Detection>& all = defaults[0];
  ASSERT_GE(all.size(), 3u) << "the fixture weights find several persons in the square photo";
  std::vector<Detection> confident;
  // Halfway between the first and last scores: 0.9 and 0.3 would give 0.6, which keeps the first
  // and drops the last.
  const float conf = (all.front().conf + all.back().conf) / 2;
  for (const Detection& d : all)
    if (d.conf > conf) confident.push_back(d);

  struct Case {
    const char* name;
    korvane::DetectOptions options;
    std::vector<Detection> want;
  };
  const int last = all.back().class_id;
  const std::vector<Case> cases = {
      {"higher threshold", detect_options(conf, kNmsThresh, {}, kMaxNumOutputBbox), confident},
      {"one class", detect_options(kConfThresh, kNmsThresh, {last}, kMaxNumOutputBbox), kept_by(all, {last}, all.size())},
      {"the best two", detect_options(kConfThresh, kNmsThresh, {}, 2), kept_by(all, {}, 2)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.want.empty()) << c.name;
    ASSERT_LT(c.want.size(), all.size()) << c.name << " leaves out nothing";
    detector.set_options(c.options);
    // A fresh vector for each case, since detect appends to what it is given.
    std::vector<std::vector<Detection>> got;
    detector.detect({img}, got);
    EXPECT_TRUE(same_bits(got[0], c.want)) << c.name;
  }
}

TEST(PoseDetectorDeathTest, RefusesP2) {
  const fs::path plan = task_dir(kTask) / "p2.engine";
  // A plan left by an earlier run would make the final check fail.
  fs::remove(plan);
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the refusal goes to standard output
        korvane_pose_detector producer("");
        producer.wts_2_engine(weights_path(kTask), plan, "n2");
      },
      "p2 is not supported right now.*serialized_engine");
  EXPECT_FALSE(fs::exists(plan));
}

}  // namespace
