#include "tasks.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "drawing.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"
#include "labels.h"
#include "postprocess.h"

namespace korvane_tool {

namespace {

using Detections = std::vector<std::vector<Detection>>;

void write_class(Json& json, const std::vector<std::string>& labels, int id, float conf) {
  json.key("class_id").value(id).key("class_name").value(label_of(labels, id));
  json.key("confidence").value(static_cast<double>(conf));
}

// A box in source pixels cut to the image, as it is written and drawn.
cv::Rect in_image(const cv::Rect& box, const cv::Mat& img) { return box & cv::Rect(0, 0, img.cols, img.rows); }

void write_box(Json& json, const cv::Rect& r) {
  json.key("box").begin_object();
  json.key("x").value(r.x).key("y").value(r.y).key("width").value(r.width).key("height").value(r.height);
  json.end_object();
}

// Draws every box with its label, after whatever the task draws beneath them.
void draw_boxes(cv::Mat& img, const std::vector<Detection>& dets, const std::vector<cv::Rect>& boxes,
                const std::vector<std::string>& labels) {
  for (size_t k = 0; k < dets.size(); ++k)
    draw_labelled_box(img, boxes[k], dets[k].class_id, label_text(labels, dets[k].class_id, dets[k].conf));
}

class DetectTask : public Task {
 public:
  DetectTask(const std::string& plan, std::vector<std::string> labels, const korvane::DetectOptions& options)
      : net_(plan), labels_(std::move(labels)) {
    net_.set_options(options);
  }
  void run(const cv::Mat& img, Json& json, cv::Mat* annotated) override {
    Detections res;
    net_.detect({img}, res);
    res.resize(1);
    cv::Mat source = img;
    std::vector<cv::Rect> boxes;
    json.key("results").begin_array();
    for (Detection& d : res[0]) {
      boxes.push_back(in_image(get_rect(source, d.bbox, in_.input_w, in_.input_h), source));
      json.begin_object();
      write_class(json, labels_, d.class_id, d.conf);
      write_box(json, boxes.back());
      json.end_object();
    }
    json.end_array();
    if (annotated != nullptr) draw_boxes(*annotated, res[0], boxes, labels_);
  }

  bool capacity_reached() const override { return net_.output_capacity_reached(); }

 private:
  korvane::korvane_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
  std::vector<std::string> labels_;
};

class PoseTask : public Task {
 public:
  PoseTask(const std::string& plan, std::vector<std::string> labels, const korvane::DetectOptions& options)
      : net_(plan), labels_(std::move(labels)) {
    net_.set_options(options);
  }
  void run(const cv::Mat& img, Json& json, cv::Mat* annotated) override {
    Detections res;
    net_.detect({img}, res);
    res.resize(1);  // the device post-processing appends nothing for pose
    // Mapping rewrites the keypoints in place, into source pixels.
    std::vector<Detection>& dets = res[0];
    cv::Mat source = img;
    std::vector<cv::Rect> boxes;
    json.key("results").begin_array();
    for (Detection& d : dets) {
      boxes.push_back(in_image(get_rect_adapt_landmark(source, d.bbox, d.keypoints, in_.input_w, in_.input_h), source));
      json.begin_object();
      write_class(json, labels_, d.class_id, d.conf);
      write_box(json, boxes.back());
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
    for (const Detection& d : dets) draw_keypoints_line(*annotated, d.keypoints);
    draw_boxes(*annotated, dets, boxes, labels_);
  }

  bool capacity_reached() const override { return net_.output_capacity_reached(); }

 private:
  korvane::korvane_pose_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
  std::vector<std::string> labels_;
};

// A mask in source pixels (scaled to img): the pixels of the box (within img) whose probability is
// above one half, as drawing blends them; its area and the outline of its largest part.
void write_mask(Json& json, const cv::Mat& scaled, const cv::Mat& img, const cv::Rect& box) {
  cv::Mat inside = cv::Mat::zeros(img.size(), CV_8UC1);
  if (!box.empty()) inside(box).setTo(255, scaled(box) > 0.5f);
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
  SegmentTask(const std::string& plan, std::vector<std::string> labels, const korvane::DetectOptions& options)
      : net_(plan), labels_(std::move(labels)) {
    net_.set_options(options);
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
    std::vector<cv::Rect> boxes;
    json.key("results").begin_array();
    for (size_t k = 0; k < dets.size(); ++k) {
      boxes.push_back(in_image(get_rect(source, dets[k].bbox, in_.input_w, in_.input_h), source));
      json.begin_object();
      write_class(json, labels_, dets[k].class_id, dets[k].conf);
      write_box(json, boxes.back());
      if (have_masks) {
        const cv::Mat scaled = scale_mask(masks[0][k], source, in_.input_w, in_.input_h);
        write_mask(json, scaled, source, boxes.back());
        if (annotated != nullptr) blend_mask(*annotated, scaled, boxes.back(), class_color(dets[k].class_id));
      } else {
        json.key("mask").null();
      }
      json.end_object();
    }
    json.end_array();
    if (annotated != nullptr) draw_boxes(*annotated, dets, boxes, labels_);
  }

  bool capacity_reached() const override { return net_.output_capacity_reached(); }

 private:
  korvane::korvane_seg_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
  std::vector<std::string> labels_;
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
    for (const Classification& c : res[0])
      y += draw_label(*annotated, label_text(labels_, c.class_id, c.conf), cv::Point(0, y), cv::Scalar(0, 0, 0)).height;
  }

  bool capacity_reached() const override { return false; }

 private:
  korvane::korvane_classifier net_;
  std::vector<std::string> labels_;
  int top_k_;
};

}  // namespace

std::unique_ptr<Task> make_task(const std::string& command, const std::string& plan, std::vector<std::string> labels,
                                int top_k, const korvane::DetectOptions& options) {
  if (command == "detect") return std::make_unique<DetectTask>(plan, std::move(labels), options);
  if (command == "pose") return std::make_unique<PoseTask>(plan, std::move(labels), options);
  if (command == "segment") return std::make_unique<SegmentTask>(plan, std::move(labels), options);
  return std::make_unique<ClassifyTask>(plan, std::move(labels), top_k);
}

}  // namespace korvane_tool
