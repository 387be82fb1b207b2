#pragma once

// The results of one image as Python sees them: numpy arrays made once, and the tool's JSON.

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "network.h"

namespace korvane_python {

struct Results {
  Results(std::shared_ptr<const Network> network, std::vector<korvane_tool::Result> found, std::string source,
          int width, int height);

  // The tool's JSON object of the image; source replaces the one it was made with, if given.
  std::string to_json(const std::optional<std::string>& source) const;

  std::shared_ptr<const Network> network;
  std::vector<korvane_tool::Result> found;
  std::string source;  // the file the image came from; empty for an array
  int width;
  int height;
  nanobind::object boxes;        // N x 4 float32: left, top, right, bottom in source pixels
  nanobind::object confidences;  // N float32
  nanobind::object class_ids;    // N int32
  nanobind::list class_names;
  nanobind::object keypoints;  // pose: N x K x 3 float32 (x, y, score), NaN where rejected; else None
  nanobind::object masks;      // segmentation: N x height x width bool; else None
  nanobind::object top_k;      // classification: [(class_id, class_name, confidence), ...]; else None
};

void bind_results(nanobind::module_& m);

}  // namespace korvane_python
