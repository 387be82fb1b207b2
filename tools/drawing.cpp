/*
 * Draws detection boxes and their captions straight into the caller's image. label_size gives the
 * padded size of a caption, which draw_labelled_box uses to choose its place and draw_label to
 * keep it inside the image.
 */
#include "drawing.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "labels.h"
#include "postprocess.h"
#include "utils.h"

namespace korvane_tool {

namespace {

constexpr int kFont = cv::FONT_HERSHEY_PLAIN;
constexpr double kFontScale = 1.2;
constexpr int kTextThickness = 2;
constexpr int kBoxThickness = 2;
constexpr int kMargin = 3;  // pixels between the text and the edge of its background

cv::Size label_size(const std::string& text, int* baseline) {
  const cv::Size text_size = cv::getTextSize(text, kFont, kFontScale, kTextThickness, baseline);
  return cv::Size(text_size.width + 2 * kMargin, text_size.height + *baseline + 2 * kMargin);
}

}  // namespace

std::string label_text(const std::vector<std::string>& labels, int class_id, float conf) {
  const std::string name = label_of(labels, class_id);
  return (name.empty() ? std::to_string(class_id) : name) + " " + to_string_with_precision(conf, 2);
}

cv::Size draw_label(cv::Mat& img, const std::string& text, cv::Point corner, const cv::Scalar& background) {
  int baseline = 0;
  const cv::Size size = label_size(text, &baseline);
  // The outer max comes last, so a label larger than the image starts at 0 and loses its far end.
  // With 100 columns and a width of 60, an x of 80 moves to 40.
  corner.x = std::max(0, std::min(corner.x, img.cols - size.width));
  corner.y = std::max(0, std::min(corner.y, img.rows - size.height));
  cv::rectangle(img, cv::Rect(corner, size), background, cv::FILLED);
  // putText takes the left end of the baseline, so the descent and the margin are subtracted from
  // the bottom edge.
  cv::putText(img, text, cv::Point(corner.x + kMargin, corner.y + size.height - baseline - kMargin), kFont, kFontScale,
              cv::Scalar(255, 255, 255), kTextThickness, cv::LINE_8);
  return size;
}

void draw_labelled_box(cv::Mat& img, const cv::Rect& box, int class_id, const std::string& label) {
  const cv::Scalar color = class_color(class_id);
  cv::rectangle(img, box, color, kBoxThickness, cv::LINE_8);
  int baseline = 0;
  const int height = label_size(label, &baseline).height;
  // With a height of 20, a box at y 30 gets its label at 10, just above it; one at y 10 has no
  // room, so the label goes inside its top edge.
  const int top = box.y >= height ? box.y - height : box.y;
  draw_label(img, label, cv::Point(box.x, top), color);
}

}  // namespace korvane_tool
