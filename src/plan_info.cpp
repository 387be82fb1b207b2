/*
 * Writes the facts of a built plan as one line of text, reads that line back, and compares it with
 * what an engine really offers. The record travels as the engine's name: plan_info_name composes
 * it and parse_plan_info takes it apart again. plan_problem parses the record first, since the
 * binding checks take their expected sizes from it, and returns the first mismatch as text.
 * plan_info_of hands that text to a check and returns the parsed record.
 */
#include "plan_info.h"

#include <map>
#include <sstream>

#include "check.h"
#include "config.h"
#include "frontend_utils.h"

namespace korvane {

namespace {

constexpr const char* kPrefix = "korvane-plan";

// Nine digits at most keeps the value at 999999999 or less, which fits an int, so std::stoi has
// nothing to throw about. Signs and spaces are refused, and value is untouched on failure.
bool parse_int(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoi(text);
  return true;
}

// "640x480" gives w 640 and h 480. A second x lands in the height text and fails there, by which
// time w is already written.
bool parse_size(const std::string& text, int& w, int& h) {
  const size_t x = text.find('x');
  return x != std::string::npos && parse_int(text.substr(0, x), w) && parse_int(text.substr(x + 1), h);
}

std::string dims_text(const nvinfer1::Dims& d) {
  std::string text;
  for (int i = 0; i < d.nbDims; ++i) text += (i ? " x " : "") + std::to_string(d.d[i]);
  return text.empty() ? "nothing" : text;
}

bool dims_are(const nvinfer1::Dims& d, std::initializer_list<int> expected) {
  if (d.nbDims != static_cast<int>(expected.size())) return false;
  int i = 0;
  for (int e : expected)
    if (d.d[i++] != e) return false;
  return true;
}

// No dimensions count as 0 rather than the empty product 1, so a binding without a shape can't
// pass for one that holds a single float.
int64_t volume(const nvinfer1::Dims& d) {
  int64_t v = d.nbDims > 0 ? 1 : 0;
  for (int i = 0; i < d.nbDims; ++i) v *= d.d[i];
  return v;
}

// Why binding `name` of the plan does not have the dimensions `expected`; empty when it does.
std::string binding_problem(const nvinfer1::ICudaEngine& engine, const char* name,
                            std::initializer_list<int> expected) {
  const int index = engine.getBindingIndex(name);
  if (index < 0) return std::string("it has no binding \"") + name + "\"";
  const nvinfer1::Dims d = engine.getBindingDimensions(index);
  if (dims_are(d, expected)) return "";
  // Zero-initialised because nbDims doubles as the write index in the loop below.
  nvinfer1::Dims e{};
  for (int v : expected) e.d[e.nbDims++] = v;
  return std::string("its binding \"") + name + "\" is " + dims_text(d) + ", not " + dims_text(e) +
         " as its record says";
}

const std::map<std::string, std::string>& task_titles() {
  static const std::map<std::string, std::string> titles = {
      {"det", "detection"}, {"cls", "classification"}, {"pose", "pose"}, {"seg", "segmentation"}};
  return titles;
}

}  // namespace

std::string task_title(const std::string& task) {
  const auto it = task_titles().find(task);
  return it == task_titles().end() ? task : it->second;
}

// Gives for example "korvane-plan task=det sub-type=n classes=80 input=640x640 keypoints=0
// precision=FP16". Fields are separated by spaces, so a value that contains one doesn't survive
// parse_plan_info.
std::string plan_info_name(const PlanInfo& info) {
  std::ostringstream name;
  name << kPrefix << " task=" << info.task << " sub-type=" << info.sub_type << " classes=" << info.classes
       << " input=" << info.input_w << "x" << info.input_h << " keypoints=" << info.keypoints
       << " precision=" << info.precision;
  return name.str();
}

// Fields may come in any order; info is assigned only when the whole record is valid.
bool parse_plan_info(const std::string& name, PlanInfo& info) {
  std::istringstream words(name);
  std::string word;
  if (!(words >> word) || word != kPrefix) return false;
  std::map<std::string, std::string> fields;
  while (words >> word) {
    const size_t eq = word.find('=');
    // Splits at the first '=', and emplace reports a key that is already there, so a repeated
    // field is refused.
    if (eq == std::string::npos || !fields.emplace(word.substr(0, eq), word.substr(eq + 1)).second) return false;
  }
  PlanInfo parsed;
  parsed.task = fields["task"];
  parsed.sub_type = fields["sub-type"];
  parsed.precision = fields["precision"];
  // Looking up a missing key adds it with an empty value, which can bring the size up to 6. The
  // record still fails, because each of the six values is tested in a way that refuses empty text.
  const bool ok = fields.size() == 6 && task_titles().count(parsed.task) == 1 && !parsed.sub_type.empty() &&
                  parse_int(fields["classes"], parsed.classes) && parsed.classes > 0 &&
                  parse_size(fields["input"], parsed.input_w, parsed.input_h) && parsed.input_w > 0 &&
                  parsed.input_h > 0 && parse_int(fields["keypoints"], parsed.keypoints) &&
                  (parsed.precision == "FP32" || parsed.precision == "FP16" || parsed.precision == "INT8" ||
                   parsed.precision == "BF16");
  if (ok) info = parsed;
  return ok;
}

std::string plan_problem(const nvinfer1::ICudaEngine& engine, const std::string& plan_path, const std::string& task,
                         PlanInfo& info) {
  const std::string plan = "plan " + plan_path;
  const char* name = engine.getName();
  // A null name is read as empty text, which lacks the prefix and so counts as no record.
  if (!parse_plan_info(name ? name : "", info))
    return plan +
           " holds no record of its model's task, classes and input size (it was built by an older libkorvane or "
           "by other code); rebuild it from its weights with `korvane build` or wts_2_engine";
  if (info.task != task) return plan + " is a " + task_title(info.task) + " plan, not a " + task_title(task) + " plan";

  const int w = info.input_w, h = info.input_h;
  // Height comes before width here: a record of input=640x480 needs the binding 3 x 480 x 640.
  std::string problem = binding_problem(engine, kInputTensorName, {3, h, w});
  const int output = engine.getBindingIndex(kOutputTensorName);
  const int64_t output_floats = task == "cls" ? info.classes : kCandidateFloats;
  // The index is tested before the dimensions are asked for, and an earlier problem is kept rather
  // than overwritten.
  if (problem.empty() && (output < 0 || volume(engine.getBindingDimensions(output)) != output_floats))
    problem = "its binding \"output\" holds " +
              (output < 0 ? std::string("nothing") : std::to_string(volume(engine.getBindingDimensions(output)))) +
              " floats per image, not " + std::to_string(output_floats);
  // The prototype planes have a quarter of the input's height and width: 640 x 640 needs 160 x
  // 160.
  if (problem.empty() && task == "seg") problem = binding_problem(engine, "proto", {kProtoPlanes, h / 4, w / 4});
  if (problem.empty() && info.keypoints > kNumberOfPoints)
    problem = "its model has " + std::to_string(info.keypoints) + " keypoints; this library's records hold " +
              std::to_string(kNumberOfPoints);
  return problem.empty() ? "" : plan + ": " + problem;
}

PlanInfo plan_info_of(const nvinfer1::ICudaEngine& engine, const std::string& plan_path, const std::string& task,
                      const char* caller) {
  PlanInfo info;
  const std::string problem = plan_problem(engine, plan_path, task, info);
  KORVANE_CHECK_MSG(problem.empty(), (std::string(caller) + ": " + problem).c_str());
  return info;
}

}  // namespace korvane
