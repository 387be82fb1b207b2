#pragma once

// The tool's drawing of results: every box in its class's colour with a label of class name and
// confidence, and the labels of classification.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace korvane_tool {

// "<class name> <confidence with 2 decimals>"; the class id stands for a name the list lacks.
std::string label_text(const std::vector<std::string>& labels, int class_id, float conf);

// Writes text in white on a filled background whose top left corner is at `corner`, moved into
// the image as far as it fits. Returns the background's size.
cv::Size draw_label(cv::Mat& img, const std::string& text, cv::Point corner, const cv::Scalar& background);

// One detection: its box (source pixels, within img) in the class's colour, and its label just
// above the box, or inside it at the top where there is no room above.
void draw_labelled_box(cv::Mat& img, const cv::Rect& box, int class_id, const std::string& label);

}  // namespace korvane_tool
