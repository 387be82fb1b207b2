#pragma once

// Detector plans built in a test from a weights file, in FP32 or, given a calibrator, INT8, or as
// the options ask.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvane_detector.h"

namespace fixture {

inline void build_detector_plan(const std::filesystem::path& wts, const std::string& sub_type,
                                const std::filesystem::path& plan, const korvane::BuildOptions& options) {
  korvane::korvane_detector producer("");
  ASSERT_TRUE(producer.wts_2_engine(wts.string(), plan.string(), sub_type, options));
  ASSERT_TRUE(std::filesystem::exists(plan)) << "no plan at " << plan;
}

inline void build_detector_plan(const std::filesystem::path& wts, const std::string& sub_type,
                                const std::filesystem::path& plan, nvinfer1::IInt8Calibrator* calibrator) {
  korvane::BuildOptions options;
  options.calibrator = calibrator;
  build_detector_plan(wts, sub_type, plan, options);
}

}  // namespace fixture
