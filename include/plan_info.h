#pragma once

#include <NvInfer.h>

#include <string>

// What a plan is built from and what it records about its model. The builders write the record
// into the network's name, which the engine keeps in the plan, so that the front-ends and the tool
// take the class count, input size and keypoints from the plan instead of the library's constants.

namespace korvane {

// Asked of a network build. Zero sides take the task's default input (kInputW x kInputH, or
// kClsInputW x kClsInputH for the classifier); a calibrator makes an INT8 plan. bf16 makes a BF16
// plan: on the CPU engine its convolutions take bfloat16 inputs and weights (summing in FP32) on
// processors with AVX512_BF16 and run in FP32 elsewhere; on a GPU, whose plans run FP16 already,
// it changes nothing. It cannot be combined with a calibrator.
struct BuildOptions {
  int input_w = 0;
  int input_h = 0;
  nvinfer1::IInt8Calibrator* calibrator = nullptr;
  bool bf16 = false;
};

// The model of a plan. task is "det", "cls", "pose" or "seg"; precision "FP32", "FP16", "INT8" or "BF16";
// keypoints is 0 for plans without them.
struct PlanInfo {
  std::string task;
  std::string sub_type;
  int classes = 0;
  int input_w = 0;
  int input_h = 0;
  int keypoints = 0;
  std::string precision;
};

// "detection", "classification", "pose" or "segmentation"; the task itself for any other.
std::string task_title(const std::string& task);

// The record as a network name: "korvane-plan task=det sub-type=s classes=2 input=640x640 ...".
std::string plan_info_name(const PlanInfo& info);

// The record of a network name written by plan_info_name; false for any other name.
bool parse_plan_info(const std::string& name, PlanInfo& info);

// The record of a loaded plan, after checking that it is a plan of `task` whose bindings agree with
// it. A plan without a record, of another task, or whose bindings disagree ends the process with a
// message naming the plan file and `caller`.
PlanInfo plan_info_of(const nvinfer1::ICudaEngine& engine, const std::string& plan_path, const std::string& task,
                      const char* caller);

// Floats of one network input of the plan.
inline int input_floats(const PlanInfo& info) { return 3 * info.input_w * info.input_h; }

// Why the loaded plan is not a usable plan of `task`; empty when it is. Fills info when it has a
// record.
std::string plan_problem(const nvinfer1::ICudaEngine& engine, const std::string& plan_path, const std::string& task,
                         PlanInfo& info);

}  // namespace korvane
