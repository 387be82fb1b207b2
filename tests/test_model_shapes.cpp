// Models of other class counts and input sizes on the library as configured by default: the
// builders take the class count from the weights and the input size from the build options, the
// plan records both, and the front-ends run it as the reference models do.

#include <gtest/gtest.h>

#include <algorithm>

#include "frontend_fixture.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_seg_detector.h"

namespace {

using namespace fixture;

// Each shape test generates weights and reference outputs, builds a plan from those weights, loads
// it, checks the recorded model and compares the results with the reference. The steps must run in
// that order, because each reads the files the previous one wrote under the same task name. The
// death test goes no further than the build, which has to stop at the input size.
const std::string kCustomReference = KORVANE_CUSTOM_REFERENCE;
// The position in this list is also the index of an image's detections, masks and reference data,
// so the same order must be used throughout.
const std::vector<std::string> kImages = {"landscape", "portrait", "square", "huge"};

// The size is fixed to "n", so plans built from these weights need a sub-type starting with n.
std::vector<std::string> shape_args(const char* task, int classes, int w, int h) {
  return {"--task", task, "--size", "n", "--classes", std::to_string(classes), "--width", std::to_string(w),
          "--height", std::to_string(h)};
}

template <typename Net>
void build_plan(const std::string& task, const std::string& sub_type, int w, int h) {
  Net producer("");
  korvane::BuildOptions options;
  // Zero for both sides selects the default input size, as the classifier test relies on.
  options.input_w = w;
  options.input_h = h;
  // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_TRUE(producer.wts_2_engine(weights_path(task).string(), plan_path(task).string(), sub_type, options));
}

void expect_model(const korvane::PlanInfo& got, const korvane::PlanInfo& want) {
  EXPECT_EQ(got.task, want.task);
  EXPECT_EQ(got.sub_type, want.sub_type);
  EXPECT_EQ(got.classes, want.classes);
  EXPECT_EQ(got.input_w, want.input_w);
  EXPECT_EQ(got.input_h, want.input_h);
  EXPECT_EQ(got.keypoints, want.keypoints);
  EXPECT_EQ(got.precision, want.precision);
}

TEST(ModelShapes, TwoClassDetectorAt320MatchesTheReference) {
  const std::string task = "shape_detector";
  ASSERT_NO_FATAL_FAILURE(generate(task, kImages, kCustomReference, shape_args("det", 2, 320, 320)));
  ASSERT_NO_FATAL_FAILURE(build_plan<korvane::korvane_detector>(task, "n", 320, 320));
  korvane::korvane_detector detector(plan_path(task).string());
  // The 0 is the keypoint count of a model without pose; FP16 is recorded because build_plan sets
  // no precision.
  expect_model(detector.plan_info(), {"det", "n", 2, 320, 320, 0, "FP16"});
  std::vector<std::vector<Detection>> detections;
  detector.detect(load_images(task, kImages), detections);
  ASSERT_EQ(detections.size(), kImages.size());
  // Counts the detections really compared; without the final check, a model that finds nothing
  // could pass.
  size_t compared = 0;
  for (size_t i = 0; i < kImages.size(); ++i) {
    compared += compare_detections(task, i, detections[i], !kHostPostProcess, kImages[i]).required;
    for (const Detection& d : detections[i]) EXPECT_TRUE(d.class_id == 0 || d.class_id == 1) << kImages[i];
  }
  EXPECT_GE(compared, 5u) << "the fixture weights give too few detections to compare";
}

TEST(ModelShapes, SegmenterOf20ClassesAt416x320HasMasksOfItsInput) {
  if (!kHostPostProcess) GTEST_SKIP() << "segmentation has no device post-processing";
  const std::string task = "shape_seg_detector";
  ASSERT_NO_FATAL_FAILURE(generate(task, kImages, kCustomReference, shape_args("seg", 20, 416, 320)));
  // The sides differ, so swapped width and height would show. 416 is 13 x 32 but no multiple of
  // 64, so this build also shows that the 6 adds no larger stride here.
  ASSERT_NO_FATAL_FAILURE(build_plan<korvane::korvane_seg_detector>(task, "n6", 416, 320));
  korvane::korvane_seg_detector detector(plan_path(task).string());
  // A second character has no effect on segmentation: its record says so.
  expect_model(detector.plan_info(), {"seg", "n", 20, 416, 320, 0, "FP16"});
  std::vector<std::vector<Detection>> detections;
  std::vector<std::vector<cv::Mat>> masks;
  detector.detect(load_images(task, kImages), detections, masks);
  ASSERT_EQ(masks.size(), kImages.size());
  size_t compared = 0;
  for (size_t i = 0; i < kImages.size(); ++i) {
    Comparison cmp = compare_detections(task, i, detections[i], false, kImages[i]);
    // The masks are checked through the comparison of the detections, which therefore has to come
    // first.
    compared += compare_masks(task, i, detections[i], masks[i], cmp, kImages[i], cv::Size(416, 320));
  }
  EXPECT_GT(compared, 0u) << "no mask to compare";
}

TEST(ModelShapes, TenClassClassifierGivesTheReferenceProbabilities) {
  const std::string task = "shape_classifier";
  ASSERT_NO_FATAL_FAILURE(generate(task, classifier_images(), std::string(KORVANE_REFERENCE_DIR) + "/gen_weights.py",
                                   {"--task", "cls", "--size", "n", "--classes", "10"}));
  // The generator got no size either, so both sides use the classifier's default input.
  ASSERT_NO_FATAL_FAILURE(build_plan<korvane::korvane_classifier>(task, "n", 0, 0));
  korvane::korvane_classifier classifier(plan_path(task).string());
  expect_model(classifier.plan_info(), {"cls", "n", 10, kClsInputW, kClsInputH, 0, "FP16"});
  std::vector<std::vector<Classification>> results;
  // Asks for 20 of 10 classes, to reach the limit checked below.
  classifier.classify(load_images(task, classifier_images()), results, 20);
  ASSERT_EQ(results.size(), classifier_images().size());
  for (size_t i = 0; i < results.size(); ++i) {
    const std::vector<float> probs = read_tensor(ref_file(task, "probs_" + std::to_string(i) + ".bin")).values;
    ASSERT_EQ(probs.size(), 10u);
    // Every class, most probable first: top-k stops at the model's class count.
    ASSERT_EQ(results[i].size(), 10u) << classifier_images()[i];
    for (size_t n = 0; n < results[i].size(); ++n) {
      const Classification& c = results[i][n];
      // Must stop the test on a bad id, because the id indexes probs on the next line.
      ASSERT_TRUE(c.class_id >= 0 && c.class_id < 10);
      // The tolerance grows with the probability: 1e-4 near 0, and 6e-4 at 0.5.
      EXPECT_NEAR(c.conf, probs[c.class_id], 1e-4f + 1e-3f * probs[c.class_id]) << classifier_images()[i];
      if (n > 0) {
        // Equal neighbours are allowed, so ties may come in either order.
        EXPECT_GE(results[i][n - 1].conf, c.conf);
      }
    }
  }
}

TEST(ModelShapesDeathTest, InputSizesThatAreNoMultipleOfTheLargestStrideEndTheBuild) {
  // 330 is no multiple of 32; 352 is 11 x 32 but 5.5 x 64, so only the extra scale refuses it; -32
  // divides evenly but is not positive.
  const struct {
    const char* sub_type;
    int w, h;
    const char* report;
  } cases[] = {
      {"n", 330, 320, "input size 330 x 320: both sides must be positive multiples of 32"},
      {"n6", 352, 352, "input size 352 x 352: both sides must be positive multiples of 64"},
      {"n", -32, 320, "input size -32 x 320"},
  };
  // No weights are generated for "shape_refused", so the size has to be reported before their
  // absence could end the build.
  for (const auto& c : cases)
    EXPECT_EXIT(build_plan<korvane::korvane_detector>("shape_refused", c.sub_type, c.w, c.h),
                ::testing::ExitedWithCode(EXIT_FAILURE), c.report)
        << c.sub_type << " " << c.w << " x " << c.h;
}

}  // namespace
