#pragma once

// The networks behind the inference subcommands, each turning one image into its JSON results and
// drawing them.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detect_options.h"
#include "json.h"

namespace korvane_tool {

class Task {
 public:
  virtual ~Task() = default;
  // Runs the network on img (8-bit BGR), appends "results": [...] to json, with every position in
  // pixels of img, and draws the results onto annotated unless it is null.
  virtual void run(const cv::Mat& img, Json& json, cv::Mat* annotated) = 0;
  // Whether the last run's network had more candidates than its output layer holds records for.
  virtual bool capacity_reached() const = 0;
};

// command is detect, pose, segment or classify; top_k is used by classify only, options by the
// others. Loading the plan ends the process on a fault the library finds in it.
std::unique_ptr<Task> make_task(const std::string& command, const std::string& plan, std::vector<std::string> labels,
                                int top_k, const korvane::DetectOptions& options);

}  // namespace korvane_tool
