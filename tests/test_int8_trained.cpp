// INT8 and BF16 against FP32 on a trained detector (YOLOv8s fine-tuned on 2 classes): an INT8 plan
// calibrated by the library's calibrator on 24 or more images keeps at least 95 % of the FP32
// plan's detections on 40 or more other images (same class, IoU >= 0.8) and adds at most 5 %; a
// BF16 plan keeps at least 98 % and adds at most 2 %.
// The weights are fetched by the set-up step into KORVANE_TRAINED_DIR; without them the test is
// skipped, unless KORVANE_REQUIRE_TRAINED=1.

#include <gtest/gtest.h>

#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calibrator.h"
#include "detector_plans.h"
#include "frontend_fixture.h"
#include "korvane_detector.h"
#include "trained_fixture.h"

namespace {

using namespace fixture;

constexpr float kMatchIou = 0.8f;

// The photos, and crops, flips and scalings of them.
std::vector<cv::Mat> variants(const cv::Mat& img) {
  const int w = img.cols, h = img.rows;
  cv::Mat flipped, left, half;
  cv::flip(img, flipped, 1);
  cv::flip(img(cv::Rect(0, 0, w * 2 / 3, h)), left, 1);
  cv::resize(img, half, cv::Size(std::max(1, w / 2), std::max(1, h / 2)), 0, 0, cv::INTER_LINEAR);
  return {img,
          flipped,
          img(cv::Rect(w / 6, h / 6, w - w / 6 * 2, h - h / 6 * 2)).clone(),
          left,
          img(cv::Rect(w / 3, 0, w - w / 3, h * 3 / 4)).clone(),
          half};
}

// Every third image calibrates, the others are evaluated: PNG files in dir/calib and dir/eval.
void write_images(const fs::path& dir, std::vector<fs::path>& evaluated) {
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(KORVANE_SAMPLES_DIR))
    if (entry.path().extension() == ".jpg") sources.push_back(entry.path());
  std::sort(sources.begin(), sources.end());
  for (const char* name : {"astronaut.png", "camera.png", "chelsea.png", "coffee.png", "rocket.jpg",
                           "motorcycle_left.png", "horse.png", "coins.png"})
    sources.push_back(fs::path(KORVANE_PHOTO_DIR) / name);
  fs::create_directories(dir / "calib");
  fs::create_directories(dir / "eval");
  int index = 0;
  for (const fs::path& source : sources) {
    const cv::Mat img = cv::imread(source.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty()) << "cannot read " << source;
    for (const cv::Mat& v : variants(img)) {
      const bool calibrates = index % 3 == 0;
      const fs::path file = dir / (calibrates ? "calib" : "eval") / (std::to_string(1000 + index++) + ".png");
      ASSERT_TRUE(cv::imwrite(file.string(), v)) << "cannot write " << file;
      if (!calibrates) evaluated.push_back(file);
    }
  }
}

std::vector<std::vector<Detection>> detect(const fs::path& plan, const std::vector<fs::path>& files) {
  std::vector<cv::Mat> images;
  for (const fs::path& f : files) images.push_back(cv::imread(f.string(), cv::IMREAD_COLOR));
  korvane::korvane_detector detector(plan.string());
  std::vector<std::vector<Detection>> results;
  detector.detect(images, results);
  return results;
}

// How many of the FP32 detections another plan keeps, one to one: each FP32 detection takes the
// best free detection of its class; and how many it adds.
struct Agreement {
  size_t total = 0, kept = 0, added = 0;
};
Agreement agreement(const std::vector<std::vector<Detection>>& fp32, const std::vector<std::vector<Detection>>& other) {
  Agreement a;
  for (size_t i = 0; i < fp32.size(); ++i) {
    std::vector<bool> taken(other[i].size(), false);
    for (const Detection& want : fp32[i]) {
      ++a.total;
      int best = -1;
      float best_iou = kMatchIou;
      for (size_t j = 0; j < other[i].size(); ++j) {
        const float overlap = iou(want.bbox, other[i][j].bbox);
        if (!taken[j] && other[i][j].class_id == want.class_id && overlap >= best_iou) {
          best = static_cast<int>(j);
          best_iou = overlap;
        }
      }
      if (best >= 0) {
        taken[best] = true;
        ++a.kept;
      }
    }
    a.added += std::count(taken.begin(), taken.end(), false);
  }
  return a;
}

// The images of write_images in a fresh folder dir, and 40 or more to evaluate.
void fresh_images(const fs::path& dir, std::vector<fs::path>& evaluated) {
  fs::remove_all(dir);
  ASSERT_NO_FATAL_FAILURE(write_images(dir, evaluated));
  ASSERT_GE(evaluated.size(), 40u);
}

// What the other plan keeps of the FP32 plan's detections on the images, printed under its name;
// enough detections to judge by.
void compare_plans(const char* name, const fs::path& fp32_plan, const fs::path& other_plan,
                   const std::vector<fs::path>& evaluated, Agreement& a) {
  const auto fp32 = detect(fp32_plan, evaluated);
  const auto other = detect(other_plan, evaluated);
  ASSERT_EQ(fp32.size(), evaluated.size());
  ASSERT_EQ(other.size(), evaluated.size());
  a = agreement(fp32, other);
  std::cout << name << " keeps " << a.kept << " of the " << a.total << " FP32 detections and adds " << a.added
            << std::endl;
  ASSERT_GE(a.total, 20u) << "too few detections to judge";
}

TEST(Int8Trained, KeepsTheFp32DetectionsOfATrainedDetector) {
  KORVANE_NEED_TRAINED_WEIGHTS();
  const fs::path wts = trained::weights_path();
  const fs::path dir = fs::path(KORVANE_FRONTEND_DATA) / "int8_trained";
  std::vector<fs::path> evaluated;
  ASSERT_NO_FATAL_FAILURE(fresh_images(dir, evaluated));
  const auto calibration_images = std::distance(fs::directory_iterator(dir / "calib"), fs::directory_iterator());
  ASSERT_GE(calibration_images, 24);

  ASSERT_NO_FATAL_FAILURE(build_detector_plan(wts, "s", dir / "fp32.engine", nullptr));
  Int8EntropyCalibrator2 calibrator(kBatchSize, kInputW, kInputH, (dir / "calib").string().append("/").c_str(),
                                    (dir / "calib.table").string().c_str(), kInputTensorName, false);
  ASSERT_NO_FATAL_FAILURE(build_detector_plan(wts, "s", dir / "int8.engine", &calibrator));

  Agreement a;
  ASSERT_NO_FATAL_FAILURE(compare_plans("INT8", dir / "fp32.engine", dir / "int8.engine", evaluated, a));
  EXPECT_GE(a.kept * 100, a.total * 95);
  EXPECT_LE(a.added * 100, a.total * 5);
}

// A BF16 plan (FP32 where the processor has no bfloat16 products) keeps at least 98 % of the FP32
// plan's detections and adds at most 2 %, on the same evaluation images.
TEST(Bf16Trained, KeepsTheFp32DetectionsOfATrainedDetector) {
  KORVANE_NEED_TRAINED_WEIGHTS();
  const fs::path wts = trained::weights_path();
  const fs::path dir = fs::path(KORVANE_FRONTEND_DATA) / "bf16_trained";
  std::vector<fs::path> evaluated;
  ASSERT_NO_FATAL_FAILURE(fresh_images(dir, evaluated));

  ASSERT_NO_FATAL_FAILURE(build_detector_plan(wts, "s", dir / "fp32.engine", nullptr));
  korvane::BuildOptions options;
  options.bf16 = true;
  ASSERT_NO_FATAL_FAILURE(build_detector_plan(wts, "s", dir / "bf16.engine", options));

  Agreement a;
  ASSERT_NO_FATAL_FAILURE(compare_plans("BF16", dir / "fp32.engine", dir / "bf16.engine", evaluated, a));
  EXPECT_GE(a.kept * 100, a.total * 98);
  EXPECT_LE(a.added * 100, a.total * 2);
}

}  // namespace
