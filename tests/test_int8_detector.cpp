// An INT8 plan of the n-size detector, calibrated by the library's calibrator on the fixture
// images and run on them beside the FP32 plan; the second build reuses the cache.

#include <gtest/gtest.h>

#include <iostream>

#include "calibrator.h"
#include "detector_plans.h"
#include "frontend_fixture.h"
#include "frontend_utils.h"
#include "korvane_detector.h"
#include "logging.h"
#include "model.h"

namespace {

using namespace fixture;

// The library's calibrator, counting the batches the builder asks for.
class CountingCalibrator : public nvinfer1::IInt8EntropyCalibrator2 {
 public:
  CountingCalibrator(const std::string& images, const std::string& cache)
      : inner_(kBatchSize, kInputW, kInputH, images.c_str(), cache.c_str(), kInputTensorName, true) {}
  int getBatchSize() const noexcept override { return inner_.getBatchSize(); }
  bool getBatch(void* bindings[], const char* names[], int nbBindings) noexcept override {
    ++batch_calls;
    return inner_.getBatch(bindings, names, nbBindings);
  }
  const void* readCalibrationCache(size_t& length) noexcept override { return inner_.readCalibrationCache(length); }
  void writeCalibrationCache(const void* cache, size_t length) noexcept override {
    ++writes;
    inner_.writeCalibrationCache(cache, length);
  }

  int batch_calls = 0;
  int writes = 0;

 private:
  Int8EntropyCalibrator2 inner_;
};

std::vector<std::vector<Detection>> detect(const fs::path& plan, const std::vector<cv::Mat>& images) {
  korvane::korvane_detector detector(plan.string());
  std::vector<std::vector<Detection>> results;
  detector.detect(images, results);
  return results;
}

TEST(Int8Detector, RunsBehindTheDetectorAndRebuildsFromItsCache) {
  const fs::path dir = task_dir("detector") / "int8";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string images = (task_dir("detector") / "images").string() + "/";
  const std::string cache = (dir / "calib.table").string();

  CountingCalibrator first(images, cache);
  build_detector_plan(weights_path("detector"), "n", dir / "int8.engine", &first);
  EXPECT_EQ(first.batch_calls, static_cast<int>(detection_images().size()) + 1) << "every image, then the end";
  EXPECT_EQ(first.writes, 1);

  // The INT8 plan loads and runs behind the detector like any other (a failed load ends the test).
  const std::vector<cv::Mat> inputs = load_images("detector", detection_images());
  const auto fp32 = detect(plan_path("detector"), inputs);
  const auto int8 = detect(dir / "int8.engine", inputs);
  ASSERT_EQ(int8.size(), inputs.size());

  // How far INT8 is from FP32 on these random weights, for the log: they carry their detections in
  // rare large activations, which 8-bit scales cannot hold.
  size_t expected = 0, found = 0;
  for (size_t i = 0; i < fp32.size(); ++i)
    for (const Detection& want : fp32[i]) {
      ++expected;
      for (const Detection& got : int8[i])
        if (got.class_id == want.class_id && iou(want.bbox, got.bbox) >= 0.5f) {
          ++found;
          break;
        }
    }
  std::cout << "INT8 finds " << found << " of the " << expected << " FP32 detections" << std::endl;

  // The same network again: the table comes from the cache, the images are not read.
  CountingCalibrator second(images, cache);
  build_detector_plan(weights_path("detector"), "n", dir / "again.engine", &second);
  EXPECT_EQ(second.batch_calls, 0);
  EXPECT_EQ(second.writes, 0);
  EXPECT_EQ(fs::file_size(dir / "again.engine"), fs::file_size(dir / "int8.engine"));
}

}  // namespace
