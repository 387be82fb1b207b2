// A plan built by a library with other constants (class count, input size): this library, built
// with 20 classes and a 416 x 320 input, is handed the detector plan of the default build.

#include <gtest/gtest.h>

#include "frontend_fixture.h"
#include "korvane_detector.h"

namespace {

TEST(OtherConstantsPlanDeathTest, EndsTheFirstDetectNamingTheBindingAndTheConstants) {
  EXPECT_EXIT(
      {
        korvane::korvane_detector detector(fixture::plan_path("detector").string());
        std::vector<std::vector<Detection>> out;
        detector.detect({cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9))}, out);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "korvane_detector::detect: binding 0 \\(\"images\"\\) of the plan holds [0-9]+ floats per image, this library "
      "expects " +
          std::to_string(3 * kInputH * kInputW) + "; the plan was built by a library with other constants");
}

}  // namespace
