// A plan of the default build (80 classes, 640 x 640) run by this library, built with 20 classes
// and a 416 x 320 input: the plan's record of its model, not the constants, sizes every buffer,
// the letterbox and the mapping, so the results are those of the plan's reference.

#include <gtest/gtest.h>

#include "frontend_fixture.h"
#include "korvane_detector.h"

namespace {

using namespace fixture;

static_assert(kNumClass == 20 && kInputW == 416 && kInputH == 320,
              "this suite runs against the library built with 20 classes and a 416 x 320 input");

TEST(PlanOverConstants, ADefaultPlanRunsAsItsRecordSays) {
  korvane::korvane_detector detector(plan_path("detector").string());
  const korvane::PlanInfo& model = detector.plan_info();
  EXPECT_EQ(model.classes, 80);
  EXPECT_EQ(model.input_w, 640);
  EXPECT_EQ(model.input_h, 640);
  std::vector<std::vector<Detection>> detections;
  detector.detect(load_images("detector", detection_images()), detections);
  ASSERT_EQ(detections.size(), detection_images().size());
  size_t compared = 0;
  for (size_t i = 0; i < detections.size(); ++i)
    compared += compare_detections("detector", i, detections[i], !kHostPostProcess, detection_images()[i]).required;
  EXPECT_GE(compared, 5u) << "the fixture weights give too few detections to compare";
}

}  // namespace
