// Setup of the front-end suites: for each task, weights of size n fitted to the fixture images,
// the reference outputs, and the plan that wts_2_engine produces from the weights; for the trained
// detector, the reference outputs of its weights and its plan. Each test is a CTest fixture that
// the task's suite requires.

#include <gtest/gtest.h>

#include <fstream>

#include "frontend_fixture.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"
#include "trained_fixture.h"

namespace {

using namespace fixture;

const std::string kGenWeights = std::string(KORVANE_REFERENCE_DIR) + "/gen_weights.py";
const std::string kWtsReference = std::string(KORVANE_REFERENCE_DIR) + "/wts_reference.py";

// A stale file where the plan goes: wts_2_engine must replace it, not append to it.
void plant_stale_plan(const std::string& task) {
  std::ofstream(plan_path(task), std::ios::binary) << "a plan of an older build, not loadable";
}

template <typename Task>
void produce_plan(const std::string& task, const fs::path& weights, const std::string& sub_type) {
  plant_stale_plan(task);
  Task producer("");
  ASSERT_TRUE(producer.wts_2_engine(weights, plan_path(task), sub_type));
  ASSERT_GT(fs::file_size(plan_path(task)), 1000u);
  Task loaded(plan_path(task));  // a failed load ends the process
}

std::vector<std::string> task_args(const char* task, int classes) {
  return {"--task", task, "--size", "n", "--classes", std::to_string(classes)};
}

TEST(Plans, detector) {
  ASSERT_NO_FATAL_FAILURE(generate("detector", detection_images(), kGenWeights, task_args("det", kNumClass)));
  produce_plan<korvane::korvane_detector>("detector", weights_path("detector"), "n");
}

TEST(Plans, pose_detector) {
  ASSERT_NO_FATAL_FAILURE(generate("pose_detector", detection_images(), kGenWeights, task_args("pose", kNumClass)));
  produce_plan<korvane::korvane_pose_detector>("pose_detector", weights_path("pose_detector"), "n");
}

TEST(Plans, seg_detector) {
  ASSERT_NO_FATAL_FAILURE(generate("seg_detector", detection_images(), kGenWeights, task_args("seg", kNumClass)));
  produce_plan<korvane::korvane_seg_detector>("seg_detector", weights_path("seg_detector"), "n");
}

TEST(Plans, classifier) {
  ASSERT_NO_FATAL_FAILURE(generate("classifier", classifier_images(), kGenWeights, task_args("cls", kClsNumClass)));
  produce_plan<korvane::korvane_classifier>("classifier", weights_path("classifier"), "n");
}

// The trained weights through the reference model of size s (which takes its class count from
// them) on the trained fixture's images, and through wts_2_engine.
TEST(Plans, trained) {
  KORVANE_NEED_TRAINED_WEIGHTS();
  std::vector<std::string> argv = {KORVANE_PYTHON, kWtsReference, "--task", "det", "--size", "s", "--weights",
                                   trained::weights_path().string(), "--images"};
  ASSERT_NO_FATAL_FAILURE(write_images(trained::kTask, trained::image_names(),
                                       [](const std::string& name) { return trained::make_image(name); }, argv));
  argv.push_back("--ref-out");
  argv.push_back((task_dir(trained::kTask) / "ref").string());
  ASSERT_TRUE(runProgram(argv)) << kWtsReference << " failed on " << trained::weights_path();
  produce_plan<korvane::korvane_detector>(trained::kTask, trained::weights_path(), "s");
}

}  // namespace
