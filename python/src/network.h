#pragma once

// One plan of one task behind the Python classes: the tool's task object, with every check that
// the library would end the process on made first, as an exception.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detect_options.h"
#include "plan_info.h"
#include "tasks.h"

namespace korvane_python {

struct NetworkOptions {
  std::optional<std::string> labels;  // a names file; default: the shipped names when they fit
  int top_k = 5;                      // classify
  korvane::DetectOptions detect;      // detect, pose, segment
  int threads = 0;                    // 0: OMP_NUM_THREADS, else one per processor
};

class Network {
 public:
  // command: detect, pose, segment or classify; labels_dir holds the shipped names files.
  Network(const std::string& command, const std::string& plan, const std::string& labels_dir,
          const NetworkOptions& options);

  // The results of one 8-bit BGR image; throws std::invalid_argument for one the network cannot
  // take. Calls of several threads take turns.
  std::vector<korvane_tool::Result> run(const cv::Mat& img);

  const korvane_tool::Task& task() const { return *task_; }
  const std::string& command() const { return command_; }
  const korvane::PlanInfo& model() const { return model_; }
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  std::string command_;
  korvane::PlanInfo model_;
  std::vector<std::string> labels_;
  std::unique_ptr<korvane_tool::Task> task_;
  std::mutex turn_;
};

}  // namespace korvane_python
