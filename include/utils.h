#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"

// Small host helpers of the drawing and calibration code. They are file-local in every file that
// includes them.

// a_value in fixed notation with n digits after the decimal point.
static inline std::string to_string_with_precision(const float a_value, const int n) {
  std::ostringstream out;
  out.precision(n);
  out << std::fixed << a_value;
  return out.str();
}

// Where an image of cols x rows pixels lies, scaled by one factor and centred, in a letterboxed
// input_w x input_h frame. The same area is cut out of network-input masks to map them back.
static inline cv::Rect letterbox_area(int cols, int rows, int input_w, int input_h) {
  KORVANE_CHECK_MSG(
      cols > 0 && rows > 0 && input_w > 0 && input_h > 0,
      ("letterbox of an image of " + std::to_string(cols) + " x " + std::to_string(rows) + " pixels into " +
       std::to_string(input_w) + " x " + std::to_string(input_h) + ": every side must be positive")
          .c_str());
  const float r_w = static_cast<float>(input_w / static_cast<double>(cols));
  const float r_h = static_cast<float>(input_h / static_cast<double>(rows));
  // A very long, thin image would scale to no pixel at all on its short side; one keeps it visible
  // instead of handing an empty size to the resize.
  if (r_h > r_w) {
    const int h = std::clamp(static_cast<int>(r_w * rows), 1, input_h);
    return cv::Rect(0, (input_h - h) / 2, input_w, h);
  }
  const int w = std::clamp(static_cast<int>(r_h * cols), 1, input_w);
  return cv::Rect((input_w - w) / 2, 0, w, input_h);
}

// CPU letterbox of an 8-bit BGR image into an input_h x input_w 8-bit BGR image: bilinear resize,
// centred on grey 128.
static inline cv::Mat preprocess_img(cv::Mat& img, int input_w, int input_h) {
  KORVANE_CHECK_MSG(img.type() == CV_8UC3, ("preprocess_img: the image must be 8-bit BGR (type " +
                                            std::to_string(CV_8UC3) + "), not type " + std::to_string(img.type()))
                                               .c_str());
  const cv::Rect area = letterbox_area(img.cols, img.rows, input_w, input_h);
  cv::Mat re(area.height, area.width, CV_8UC3);
  cv::resize(img, re, re.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat out(input_h, input_w, CV_8UC3, cv::Scalar(128, 128, 128));
  re.copyTo(out(area));
  return out;
}

// Appends every entry name of the directory except "." and "..", in the order the listing gives
// them, files or not. 0 on success, -1 when the directory cannot be opened.
static inline int read_files_in_dir(const char* p_dir_name, std::vector<std::string>& file_names) {
  DIR* p_dir = p_dir_name == nullptr ? nullptr : opendir(p_dir_name);
  if (p_dir == nullptr) return -1;
  while (struct dirent* p_file = readdir(p_dir)) {
    if (std::strcmp(p_file->d_name, ".") != 0 && std::strcmp(p_file->d_name, "..") != 0) {
      file_names.push_back(p_file->d_name);
    }
  }
  closedir(p_dir);
  return 0;
}
