#pragma once

// The networks behind the inference subcommands and the Python module: each turns one image into
// its results in the image's pixels, which are written as JSON and drawn.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detect_options.h"
#include "json.h"

namespace korvane_tool {

// One result of an image, in its pixels.
struct Result {
  int class_id = 0;
  float conf = 0;
  cv::Rect box;                  // cut to the image; empty for classification
  std::vector<float> keypoints;  // pose: (x, y, score) per keypoint, score below 0 where rejected
  cv::Mat mask;                  // segmentation: 8-bit, the image's size, 255 on the object; empty without masks
};

class Task {
 public:
  virtual ~Task() = default;
  // Runs the network on img (8-bit BGR).
  virtual std::vector<Result> results(const cv::Mat& img) = 0;
  // Appends "results": [...] to json.
  virtual void write(Json& json, const std::vector<Result>& results) const = 0;
  // Draws the results onto img, the image they came from.
  virtual void draw(cv::Mat& img, const std::vector<Result>& results) const = 0;
  // Whether the last run's network had more candidates than its output layer holds records for.
  virtual bool capacity_reached() const = 0;
};

// command is detect, pose, segment or classify; top_k is used by classify only, options by the
// others. Loading the plan ends the process on a fault the library finds in it.
std::unique_ptr<Task> make_task(const std::string& command, const std::string& plan, std::vector<std::string> labels,
                                int top_k, const korvane::DetectOptions& options);

// The JSON object of one image or video frame (frame -1 for an image): source, frame, width,
// height and the results.
std::string json_line(const Task& task, const std::string& source, int frame, cv::Size size,
                      const std::vector<Result>& results);

}  // namespace korvane_tool
