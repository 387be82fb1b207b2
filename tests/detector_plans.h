#pragma once

// Detector plans built in a test from a weights file, in FP32 or, given a calibrator, INT8.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "frontend_utils.h"
#include "logging.h"
#include "model.h"

namespace fixture {

inline void build_detector_plan(const std::filesystem::path& wts, const std::string& sub_type,
                                const std::filesystem::path& plan, nvinfer1::IInt8Calibrator* calibrator) {
  float gd = 0, gw = 0;
  int max_channels = 0, is_p = 0;
  ASSERT_TRUE(korvane::parse_sub_type(sub_type, gd, gw, max_channels, is_p));
  Logger logger(nvinfer1::ILogger::Severity::kWARNING);
  korvane::produce_plan(
      logger, plan.string(),
      [&](nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config) {
        if (calibrator != nullptr) {
          config->setFlag(nvinfer1::BuilderFlag::kINT8);
          config->setInt8Calibrator(calibrator);
        }
        return buildEngineYolov8Det(builder, config, nvinfer1::DataType::kFLOAT, wts.string(), gd, gw, max_channels);
      },
      std::cout, "could not open plan output file");
  ASSERT_TRUE(std::filesystem::exists(plan)) << "no plan at " << plan;
}

}  // namespace fixture
