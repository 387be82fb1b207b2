#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "types.h"

namespace korvane {

// What the detection front-ends keep of a network's candidates. The defaults give the results of
// the build-time constants.
struct DetectOptions {
  float conf_thresh = kConfThresh;  // confidence threshold, in [0, 1]
  float nms_thresh = kNmsThresh;    // IoU above which a same-class box is suppressed, in [0, 1]
  std::vector<int> classes;         // class ids kept (0 or more); empty keeps every class
  int max_det = kMaxNumOutputBbox;  // detections kept per image, the most confident, 1 or more
};

// Ends the process with a message naming `caller` and the field when a value is out of range.
void check_detect_options(const DetectOptions& options, const char* caller);

// Keeps the detections of options.classes (all when it is empty), then the max_det most confident
// of those (the earlier of equal ones), in the order they had.
void apply_detect_options(std::vector<Detection>& dets, const DetectOptions& options);

// One list of detections per image of the batch under the options: the host filter and suppression
// of the candidate buffers at output_host, output_size floats apart ("c"), or the kept records of
// the device decode buffer, which was decoded with the options' thresholds ("g"); then
// apply_detect_options on each list.
void detections_of_batch(std::vector<std::vector<Detection>>& res_batch, float* output_host, int output_size,
                         const float* decode_ptr_host, const std::vector<cv::Mat>& batch,
                         const std::string& cuda_post_process, const DetectOptions& options);

}  // namespace korvane
