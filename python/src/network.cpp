#include "network.h"

#include <omp.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "cli.h"
#include "commands.h"
#include "labels.h"
#include "preprocess.h"

namespace korvane_python {

namespace {

const char* plan_task(const std::string& command) {
  if (command == "detect") return "det";
  if (command == "pose") return "pose";
  if (command == "segment") return "seg";
  if (command == "classify") return "cls";
  throw std::invalid_argument("task '" + command + "' is none of detect, pose, segment, classify");
}

// As the tool: the names of the file given, else the shipped ones when they fit the model's class
// count, else none (classes are known by number).
std::vector<std::string> labels_for(const NetworkOptions& options, const korvane::PlanInfo& model,
                                    const std::string& labels_dir) {
  std::string unnamed;
  return korvane_tool::model_labels(
      options.labels ? &*options.labels : nullptr, model,
      (std::filesystem::path(labels_dir) / korvane_tool::shipped_labels_file(model)).string(), unnamed);
}

void check_fraction(float value, const char* name) {
  // Written so that NaN fails too.
  if (value >= 0 && value <= 1) return;
  std::ostringstream message;
  message << name << " takes a number from 0 to 1, not " << value;
  throw std::invalid_argument(message.str());
}

void check_options(const std::string& command, const NetworkOptions& options, const korvane::PlanInfo& model) {
  const std::string classes = std::to_string(model.classes);
  if (command == "classify") {
    if (options.top_k < 1 || options.top_k > model.classes)
      throw std::invalid_argument("top_k takes a whole number from 1 to " + classes + " (the plan's classes), not " +
                                  std::to_string(options.top_k));
    return;
  }
  const korvane::DetectOptions& d = options.detect;
  check_fraction(d.conf_thresh, "conf");
  check_fraction(d.nms_thresh, "iou");
  for (int id : d.classes)
    if (id < 0 || id >= model.classes)
      throw std::invalid_argument("classes: class " + std::to_string(id) + " is not one of the plan's " + classes +
                                  " classes (0 to " + std::to_string(model.classes - 1) + ")");
  if (d.max_det < 1 || d.max_det > kMaxNumOutputBbox)
    throw std::invalid_argument("max_det takes a whole number from 1 to " + std::to_string(kMaxNumOutputBbox) +
                                ", not " + std::to_string(d.max_det));
}

// This thread's OpenMP limit for the object's lifetime (none: the limit as it is).
class ThreadLimit {
 public:
  explicit ThreadLimit(int threads) : before_(omp_get_max_threads()) {
    if (threads > 0) omp_set_num_threads(threads);
  }
  ~ThreadLimit() { omp_set_num_threads(before_); }

 private:
  int before_;
};

}  // namespace

Network::Network(const std::string& command, const std::string& plan, const std::string& labels_dir,
                 const NetworkOptions& options)
    : command_(command) {
  const char* task = plan_task(command);
  if (options.threads < 0) throw std::invalid_argument("threads takes a whole number from 1 up");
  model_ = korvane_tool::require_plan_of(plan, task);
  check_options(command, options, model_);
  labels_ = labels_for(options, model_, labels_dir);
  // The engine and the runtime read the calling thread's limit when the plan loads; the thread's
  // later networks keep their own default.
  const ThreadLimit limit(options.threads);
  task_ = korvane_tool::make_task(command, plan, labels_, options.top_k, options.detect);
}

std::vector<korvane_tool::Result> Network::run(const cv::Mat& img) {
  // The detection networks stage each image on its way to the device; the classifier's host
  // preparation takes any size.
  if (command_ != "classify" && size_t(img.cols) * size_t(img.rows) > kMaxSourcePixels)
    throw std::invalid_argument("the image is " + std::to_string(img.cols) + " x " + std::to_string(img.rows) +
                                " pixels, more than the " + std::to_string(kMaxSourcePixels) + " the network can take");
  std::lock_guard<std::mutex> lock(turn_);
  return task_->results(img);
}

}  // namespace korvane_python
