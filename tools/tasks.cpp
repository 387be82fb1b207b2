/*
 * Runs a network on one image and turns its output into results that can be written as JSON or
 * drawn on the picture. make_task picks the task; its results method maps boxes into source
 * pixels, and write and draw then need only those results and the labels. Detection, pose and
 * segmentation share a base class that handles the labelled boxes and calls two hooks, where
 * keypoints or masks are added. Classification stands apart, having no boxes. json_line wraps what
 * a task writes in one object with the source and image size.
 */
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

// Adds its keys to the object the caller has open, as write_box does, so neither may be called
// outside one.
void write_class(Json& json, const std::vector<std::string>& labels, const Result& r) {
  json.key("class_id").value(r.class_id).key("class_name").value(label_of(labels, r.class_id));
  json.key("confidence").value(static_cast<double>(r.conf));
}

// A box in source pixels cut to the image, as it is written and drawn.
cv::Rect in_image(const cv::Rect& box, const cv::Mat& img) { return box & cv::Rect(0, 0, img.cols, img.rows); }

void write_box(Json& json, const cv::Rect& r) {
  json.key("box").begin_object();
  json.key("x").value(r.x).key("y").value(r.y).key("width").value(r.width).key("height").value(r.height);
  json.end_object();
}

// What the three detection tasks share: boxes with their class, written and drawn; each task adds
// its own fields and what it draws beneath the boxes.
class DetectionTask : public Task {
 public:
  explicit DetectionTask(std::vector<std::string> labels) : labels_(std::move(labels)) {}

  // Opens and closes one object for each result. write_more is called inside it, so an override
  // may only add complete keys with their values. No results give an empty array, not a missing
  // key.
  void write(Json& json, const std::vector<Result>& results) const override {
    json.key("results").begin_array();
    for (const Result& r : results) {
      json.begin_object();
      write_class(json, labels_, r);
      write_box(json, r.box);
      write_more(json, r);
      json.end_object();
    }
    json.end_array();
  }

  // Two passes, so that the mask or keypoints of one result never cover the box or label of
  // another.
  void draw(cv::Mat& img, const std::vector<Result>& results) const override {
    for (const Result& r : results) draw_beneath(img, r);
    for (const Result& r : results) draw_labelled_box(img, r.box, r.class_id, label_text(labels_, r.class_id, r.conf));
  }

 protected:
  // Both hooks do nothing by default, which is all that plain detection needs.
  virtual void write_more(Json&, const Result&) const {}
  virtual void draw_beneath(cv::Mat&, const Result&) const {}

  // The class, confidence and box of d, mapped to img by rect.
  Result result_of(const Detection& d, const cv::Rect& rect, const cv::Mat& img) const {
    Result r;
    r.class_id = d.class_id;
    r.conf = d.conf;
    // Cutting moves the corner as well as the size: x = -10 with width 50 becomes x = 0 with width
    // 40. A box wholly outside the image becomes empty, which mask_pixels tests for.
    r.box = in_image(rect, img);
    return r;
  }

 private:
  std::vector<std::string> labels_;
};

class DetectTask : public DetectionTask {
 public:
  DetectTask(const std::string& plan, std::vector<std::string> labels, const korvane::DetectOptions& options)
      : DetectionTask(std::move(labels)), net_(plan) {
    net_.set_options(options);
  }
  std::vector<Result> results(const cv::Mat& img) override {
    Detections res;
    net_.detect({img}, res);
    // Makes sure that res[0] exists, without detections when the network added no entry for the
    // image.
    res.resize(1);
    // Copies only the header, not the pixels: it gives the mapping a Mat that is not const while
    // still describing img.
    cv::Mat source = img;
    std::vector<Result> results;
    for (Detection& d : res[0])
      results.push_back(result_of(d, get_rect(source, d.bbox, in_.input_w, in_.input_h), img));
    return results;
  }

  bool capacity_reached() const override { return net_.output_capacity_reached(); }

 private:
  korvane::korvane_detector net_;
  // Refers into net_, so it has to be declared after it: members are initialized in the order of
  // their declaration. PoseTask and SegmentTask rely on the same order.
  const korvane::PlanInfo& in_ = net_.plan_info();
};

class PoseTask : public DetectionTask {
 public:
  PoseTask(const std::string& plan, std::vector<std::string> labels, const korvane::DetectOptions& options)
      : DetectionTask(std::move(labels)), net_(plan) {
    net_.set_options(options);
  }
  std::vector<Result> results(const cv::Mat& img) override {
    Detections res;
    net_.detect({img}, res);
    res.resize(1);  // the device post-processing appends nothing for pose
    cv::Mat source = img;
    std::vector<Result> results;
    for (Detection& d : res[0]) {
      // Mapping rewrites the keypoints in place, into source pixels.
      const cv::Rect rect = get_rect_adapt_landmark(source, d.bbox, d.keypoints, in_.input_w, in_.input_h);
      results.push_back(result_of(d, rect, img));
      // Taken after the mapping, so the values are already in source pixels. Each keypoint has
      // three floats, x, y and confidence: a model with 17 keypoints gives 51. Only the model's
      // own are kept, not the record's full room.
      results.back().keypoints.assign(d.keypoints, d.keypoints + 3 * in_.keypoints);
    }
    return results;
  }

  bool capacity_reached() const override { return net_.output_capacity_reached(); }

 protected:
  void write_more(Json& json, const Result& r) const override {
    json.key("keypoints").begin_array();
    // The bound admits only whole triples: with 51 floats the last k is 48. With no keypoints the
    // array is written empty.
    for (size_t k = 0; k + 2 < r.keypoints.size(); k += 3) {
      const float* kp = &r.keypoints[k];
      // A null holds the place of a rejected keypoint, so that the position in the array still
      // tells which keypoint each entry is.
      if (kp[2] < 0) {  // rejected by the network's output layer
        json.null();
        continue;
      }
      json.begin_array().value(static_cast<double>(kp[0])).value(static_cast<double>(kp[1]));
      json.value(static_cast<double>(kp[2])).end_array();
    }
    json.end_array();
  }

  void draw_beneath(cv::Mat& img, const Result& r) const override {
    // The drawing reads every keypoint a record has room for; the model's own come first.
    float keypoints[kNumberOfPoints * 3] = {};
    // The rest of the array stays zero. The copy has no bound of its own: the result must hold at
    // most kNumberOfPoints keypoints.
    std::copy(r.keypoints.begin(), r.keypoints.end(), keypoints);
    draw_keypoints_line(img, keypoints);
  }

 private:
  korvane::korvane_pose_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
};

// The pixels of the box (within img) whose probability in scaled (source size) is above one half,
// as drawing blends them.
cv::Mat mask_pixels(const cv::Mat& scaled, const cv::Mat& img, const cv::Rect& box) {
  cv::Mat inside = cv::Mat::zeros(img.size(), CV_8UC1);
  // The box must lie within both images, or taking the region throws; result_of has already cut it
  // to img. For an empty box the mask keeps the image's size but is all zero, so it still counts
  // as a mask and not as a missing one.
  if (!box.empty()) inside(box).setTo(255, scaled(box) > 0.5f);
  return inside;
}

// A mask's area and the outline of its largest part.
void write_mask(Json& json, const cv::Mat& inside) {
  std::vector<std::vector<cv::Point>> contours;
  // Only outer outlines are asked for, so holes do not show in the polygon, and straight runs are
  // reduced to their end points: an upright rectangle gives four points.
  cv::findContours(inside, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  auto largest = std::max_element(contours.begin(), contours.end(), [](const auto& a, const auto& b) {
    return cv::contourArea(a) < cv::contourArea(b);
  });
  // The area counts the set pixels of all parts, holes left out, so it can differ from the area of
  // the polygon, which follows only the largest part.
  json.key("mask").begin_object().key("area").value(cv::countNonZero(inside)).key("polygon").begin_array();
  // An all-zero mask has no contours; max_element then returns end, and the polygon stays an empty
  // array beside an area of 0.
  if (largest != contours.end())
    for (const cv::Point& p : *largest) json.begin_array().value(p.x).value(p.y).end_array();
  json.end_array().end_object();
}

class SegmentTask : public DetectionTask {
 public:
  SegmentTask(const std::string& plan, std::vector<std::string> labels, const korvane::DetectOptions& options)
      : DetectionTask(std::move(labels)), net_(plan) {
    net_.set_options(options);
  }
  std::vector<Result> results(const cv::Mat& img) override {
    Detections res;
    std::vector<std::vector<cv::Mat>> masks;
    net_.detect({img}, res, masks);
    res.resize(1);
    std::vector<Detection>& dets = res[0];
    // The device post-processing has no masks.
    const bool have_masks = masks.size() == 1 && masks[0].size() == dets.size();
    cv::Mat source = img;
    std::vector<Result> results;
    for (size_t k = 0; k < dets.size(); ++k) {
      results.push_back(result_of(dets[k], get_rect(source, dets[k].bbox, in_.input_w, in_.input_h), img));
      // Masks belong to detections by position, hence the test that both lists have the same
      // length. The result is pushed first because its cut box limits the mask. Without masks the
      // field stays empty.
      if (have_masks)
        results.back().mask =
            mask_pixels(scale_mask(masks[0][k], source, in_.input_w, in_.input_h), img, results.back().box);
    }
    return results;
  }

  bool capacity_reached() const override { return net_.output_capacity_reached(); }

 protected:
  void write_more(Json& json, const Result& r) const override {
    // Null says that no mask was delivered; a mask without a set pixel is still written, with area
    // 0.
    if (r.mask.empty()) {
      json.key("mask").null();
    } else {
      write_mask(json, r.mask);
    }
  }

  void draw_beneath(cv::Mat& img, const Result& r) const override {
    if (r.mask.empty()) return;
    cv::Mat probability;
    // The stored mask holds 0 or 255, which this turns back into 0 or 1. Those lie on either side
    // of one half, so the drawing blends the same pixels that the JSON counts.
    r.mask.convertTo(probability, CV_32F, 1.0 / 255);
    blend_mask(img, probability, r.box, class_color(r.class_id));
  }

 private:
  korvane::korvane_seg_detector net_;
  const korvane::PlanInfo& in_ = net_.plan_info();
};

class ClassifyTask : public Task {
 public:
  ClassifyTask(const std::string& plan, std::vector<std::string> labels, int top_k)
      : net_(plan), labels_(std::move(labels)), top_k_(top_k) {}
  std::vector<Result> results(const cv::Mat& img) override {
    std::vector<std::vector<Classification>> res;
    net_.classify({img}, res, top_k_);
    res.resize(1);
    // Only class and confidence are filled in; write and draw of this task read nothing else.
    std::vector<Result> results(res[0].size());
    for (size_t k = 0; k < res[0].size(); ++k) {
      results[k].class_id = res[0][k].class_id;
      results[k].conf = res[0][k].conf;
    }
    return results;
  }

  void write(Json& json, const std::vector<Result>& results) const override {
    json.key("results").begin_array();
    for (const Result& r : results) {
      json.begin_object();
      write_class(json, labels_, r);
      json.end_object();
    }
    json.end_array();
  }

  void draw(cv::Mat& img, const std::vector<Result>& results) const override {
    // The classes, most probable first, down the top left corner.
    int y = 0;
    // Each label starts where the one above it ended, by the height draw_label returns.
    for (const Result& r : results)
      y += draw_label(img, label_text(labels_, r.class_id, r.conf), cv::Point(0, y), cv::Scalar(0, 0, 0)).height;
  }

  // There is no box list here that could fill up.
  bool capacity_reached() const override { return false; }

 private:
  korvane::korvane_classifier net_;
  std::vector<std::string> labels_;
  int top_k_;
};

}  // namespace

// Any command but the three named gives a classifier, so the caller has to check the name. The
// classifier alone gets top_k, and the other three alone get the detection options.
std::unique_ptr<Task> make_task(const std::string& command, const std::string& plan, std::vector<std::string> labels,
                                int top_k, const korvane::DetectOptions& options) {
  if (command == "detect") return std::make_unique<DetectTask>(plan, std::move(labels), options);
  if (command == "pose") return std::make_unique<PoseTask>(plan, std::move(labels), options);
  if (command == "segment") return std::make_unique<SegmentTask>(plan, std::move(labels), options);
  return std::make_unique<ClassifyTask>(plan, std::move(labels), top_k);
}

std::string json_line(const Task& task, const std::string& source, int frame, cv::Size size,
                      const std::vector<Result>& results) {
  Json line;
  line.begin_object().key("source").value(source);
  // A negative frame means that the source has no frames, and the key is left out; frame 0 is
  // written.
  if (frame >= 0) line.key("frame").value(frame);
  line.key("width").value(size.width).key("height").value(size.height);
  // The task adds its "results" key to the object still open here, so it must run before
  // end_object.
  task.write(line, results);
  line.end_object();
  return line.str();
}

}  // namespace korvane_tool
