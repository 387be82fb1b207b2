#include "tasks.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <unordered_map>

#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"
#include "labels.h"
#include "postprocess.h"
#include "utils.h"

namespace korvane_tool {

namespace {

using Detections = std::vector<std::vector<Detection>>;

void write_class(Json& json, const std::vector<std::string>& labels, int id, float conf) {
  json.key("class_id").value(id).key("class_name").value(label_of(labels, id));
  json.key("confidence").value(static_cast<double>(conf));
}

void write_box(Json& json, const cv::Rect& r) {
  json.key("box").begin_object();
  json.key("x").value(r.x).key("y").value(r.y).key("width").value(r.width).key("height").value(r.height);
  json.end_object();
}

class DetectTask : public Task {
 public:
  DetectTask(const std::string& plan, std::vector<std::string> labels) : net_(plan), labels_(std::move(labels)) {}
  void run(const cv::Mat& img, Json& json, cv::Mat* annotated) override {
    Detections res;
    net_.detect({img}, res);
    res.resize(1);
    cv::Mat source = img;
    json.key("results").begin_array();
    for (Detection& d : res[0]) {
      json.begin_object();
      write_class(json, labels_, d.class_id, d.conf);
      write_box(json, get_rect(source, d.bbox, in_.input_w, in_.input_h));
      json.end_object();
    }
    json.end_array();
    if (annotated == nullptr) return;
    std::vector<cv::Mat> images = {*annotated};
    draw_bbox(images, res, in_.input_w, in_.input_h);
  }

 private:
  korvane::korvane_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
  std::vector<std::string> labels_;
};

class PoseTask : public Task {
 public:
  PoseTask(const std::string& plan, std::vector<std::string> labels) : net_(plan), labels_(std::move(labels)) {}
  void run(const cv::Mat& img, Json& json, cv::Mat* annotated) override {
    Detections res;
    net_.detect({img}, res);
    res.resize(1);  // the device post-processing appends nothing for pose
    cv::Mat source = img;
    json.key("results").begin_array();
    for (const Detection& found : res[0]) {
      // Mapping rewrites the keypoints in place; drawing maps the originals once more.
      Detection d = found;
      const cv::Rect r = get_rect_adapt_landmark(source, d.bbox, d.keypoints, in_.input_w, in_.input_h);
      json.begin_object();
      write_class(json, labels_, d.class_id, d.conf);
      write_box(json, r);
      json.key("keypoints").begin_array();
      for (int k = 0; k < in_.keypoints; ++k) {
        const float* kp = d.keypoints + 3 * k;
        if (kp[2] < 0) {  // rejected by the network's output layer
          json.null();
          continue;
        }
        json.begin_array().value(static_cast<double>(kp[0])).value(static_cast<double>(kp[1]));
        json.value(static_cast<double>(kp[2])).end_array();
      }
      json.end_array();
      json.end_object();
    }
    json.end_array();
    if (annotated == nullptr) return;
    std::vector<cv::Mat> images = {*annotated};
    draw_bbox_keypoints_line(images, res, in_.input_w, in_.input_h);
  }

 private:
  korvane::korvane_pose_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
  std::vector<std::string> labels_;
};

// A mask in source pixels: the pixels of the box whose probability is above one half, as drawing
// blends them; its area and the outline of its largest part.
void write_mask(Json& json, const cv::Mat& mask, cv::Mat& img, const cv::Rect& box) {
  const cv::Mat scaled = scale_mask(mask, img, mask.cols, mask.rows);
  cv::Mat inside = cv::Mat::zeros(img.size(), CV_8UC1);
  const cv::Rect clipped = box & cv::Rect(0, 0, img.cols, img.rows);
  if (!clipped.empty()) inside(clipped).setTo(255, scaled(clipped) > 0.5f);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(inside, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  auto largest = std::max_element(contours.begin(), contours.end(), [](const auto& a, const auto& b) {
    return cv::contourArea(a) < cv::contourArea(b);
  });
  json.key("mask").begin_object().key("area").value(cv::countNonZero(inside)).key("polygon").begin_array();
  if (largest != contours.end())
    for (const cv::Point& p : *largest) json.begin_array().value(p.x).value(p.y).end_array();
  json.end_array().end_object();
}

class SegmentTask : public Task {
 public:
  SegmentTask(const std::string& plan, std::vector<std::string> labels) : net_(plan), labels_(std::move(labels)) {
    for (size_t i = 0; i < labels_.size(); ++i) labels_map_[static_cast<int>(i)] = labels_[i];
  }
  void run(const cv::Mat& img, Json& json, cv::Mat* annotated) override {
    Detections res;
    std::vector<std::vector<cv::Mat>> masks;
    net_.detect({img}, res, masks);
    res.resize(1);
    std::vector<Detection>& dets = res[0];
    // The device post-processing has no masks.
    const bool have_masks = masks.size() == 1 && masks[0].size() == dets.size();
    cv::Mat source = img;
    json.key("results").begin_array();
    for (size_t k = 0; k < dets.size(); ++k) {
      const cv::Rect r = get_rect(source, dets[k].bbox, in_.input_w, in_.input_h);
      json.begin_object();
      write_class(json, labels_, dets[k].class_id, dets[k].conf);
      write_box(json, r);
      if (have_masks) {
        write_mask(json, masks[0][k], source, r);
      } else {
        json.key("mask").null();
      }
      json.end_object();
    }
    json.end_array();
    if (annotated == nullptr) return;
    if (have_masks) {
      draw_mask_bbox(*annotated, dets, masks[0], labels_map_, in_.input_w, in_.input_h);
    } else {
      std::vector<cv::Mat> images = {*annotated};
      draw_bbox(images, res, in_.input_w, in_.input_h);
    }
  }

 private:
  korvane::korvane_seg_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
  std::vector<std::string> labels_;
  std::unordered_map<int, std::string> labels_map_;
};

class ClassifyTask : public Task {
 public:
  ClassifyTask(const std::string& plan, std::vector<std::string> labels, int top_k)
      : net_(plan), labels_(std::move(labels)), top_k_(top_k) {}
  void run(const cv::Mat& img, Json& json, cv::Mat* annotated) override {
    std::vector<std::vector<Classification>> res;
    net_.classify({img}, res, top_k_);
    res.resize(1);
    json.key("results").begin_array();
    for (const Classification& c : res[0]) {
      json.begin_object();
      write_class(json, labels_, c.class_id, c.conf);
      json.end_object();
    }
    json.end_array();
    if (annotated == nullptr) return;
    // The classes, most probable first, down the top left corner.
    int y = 0;
    for (const Classification& c : res[0]) {
      const std::string name = label_of(labels_, c.class_id);
      const std::string text =
          (name.empty() ? std::to_string(c.class_id) : name) + " " + to_string_with_precision(c.conf, 2);
      int baseline = 0;
      const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.2, 2, &baseline);
      cv::rectangle(*annotated, cv::Rect(0, y, size.width + 6, size.height + baseline + 6), cv::Scalar(0, 0, 0), -1);
      cv::putText(*annotated, text, cv::Point(3, y + size.height + 3), cv::FONT_HERSHEY_PLAIN, 1.2,
                  cv::Scalar(255, 255, 255), 2);
      y += size.height + baseline + 6;
    }
  }

 private:
  korvane::korvane_classifier net_;
  std::vector<std::string> labels_;
  int top_k_;
};

}  // namespace

std::unique_ptr<Task> make_task(const std::string& command, const std::string& plan, std::vector<std::string> labels,
                                int top_k) {
  if (command == "detect") return std::make_unique<DetectTask>(plan, std::move(labels));
  if (command == "pose") return std::make_unique<PoseTask>(plan, std::move(labels));
  if (command == "segment") return std::make_unique<SegmentTask>(plan, std::move(labels));
  return std::make_unique<ClassifyTask>(plan, std::move(labels), top_k);
}

}  // namespace korvane_tool
