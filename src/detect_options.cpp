/*
 * Checks the detection settings and turns the output of a batch into the final list of detections
 * for each image. detections_of_batch picks the host or device form of the output, then passes
 * every list through apply_detect_options for the class filter and the count limit. That step
 * relies on max_det being at least 1, which check_detect_options enforces.
 */
#include "detect_options.h"

#include <algorithm>
#include <numeric>
#include <sstream>

#include "check.h"
#include "postprocess.h"

namespace korvane {

namespace {

void check_fraction(float value, const char* field, const char* caller) {
  // Written so that NaN fails too.
  if (value >= 0.0f && value <= 1.0f) return;
  std::ostringstream message;
  message << caller << ": " << field << " is " << value << "; it must be in [0, 1]";
  KORVANE_CHECK_MSG(false, message.str().c_str());
}

}  // namespace

void check_detect_options(const DetectOptions& options, const char* caller) {
  check_fraction(options.conf_thresh, "conf_thresh", caller);
  check_fraction(options.nms_thresh, "nms_thresh", caller);
  // An empty list passes, and apply_detect_options reads it as no class filter.
  for (int id : options.classes)
    KORVANE_CHECK_MSG(
        id >= 0,
        (std::string(caller) + ": class id " + std::to_string(id) + " in classes; class ids are 0 or more").c_str());
  KORVANE_CHECK_MSG(
      options.max_det >= 1,
      (std::string(caller) + ": max_det is " + std::to_string(options.max_det) + "; it must be 1 or more").c_str());
}

// The class filter runs before the limit, so unwanted classes do not use up places in max_det.
void apply_detect_options(std::vector<Detection>& dets, const DetectOptions& options) {
  if (!options.classes.empty()) {
    const auto unwanted = [&](const Detection& d) {
      return std::find(options.classes.begin(), options.classes.end(), d.class_id) == options.classes.end();
    };
    dets.erase(std::remove_if(dets.begin(), dets.end(), unwanted), dets.end());
  }
  // A negative max_det would turn into a huge size_t here and switch the limit off.
  if (dets.size() <= static_cast<size_t>(options.max_det)) return;
  std::vector<size_t> order(dets.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices rather than detections, highest confidence first; being stable, it lets the
  // earlier of two equal detections win.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dets[a].conf > dets[b].conf; });
  order.resize(static_cast<size_t>(options.max_det));
  // Restores the original order among the survivors. Confidences 0.7, 0.5, 0.9 with max_det 2 rank
  // as 2, 0, 1, are cut to 2, 0 and sorted to 0, 2, giving 0.7 then 0.9.
  std::sort(order.begin(), order.end());
  std::vector<Detection> kept;
  kept.reserve(order.size());
  for (size_t i : order) kept.push_back(dets[i]);
  dets = std::move(kept);
}

void detections_of_batch(std::vector<std::vector<Detection>>& res_batch, float* output_host, int output_size,
                         const float* decode_ptr_host, const std::vector<cv::Mat>& batch,
                         const std::string& cuda_post_process, const DetectOptions& options) {
  const int batchsize = static_cast<int>(batch.size());
  if (cuda_post_process == "c") {
    batch_nms(res_batch, output_host, batchsize, output_size, options.conf_thresh, options.nms_thresh);
  } else {
    // No thresholds are passed on this path, because decode_on_device has already applied them.
    batch_process(res_batch, decode_ptr_host, batchsize, bbox_element, batch);
  }
  for (std::vector<Detection>& dets : res_batch) apply_detect_options(dets, options);
}

}  // namespace korvane
