#pragma once

#include <opencv2/core.hpp>

// cv::resize(src, dst, size, 0, 0, cv::INTER_LINEAR) of an 8-bit image with 1 to 4 channels, to the
// bit, with its rows spread over the host's threads: OpenCV resizes an image of a classifier's
// input size on one thread, in about a tenth of what the network takes on all of them.
void resize_linear(const cv::Mat& src, cv::Mat& dst, cv::Size size);

// Where cv::resize's bilinear pass samples the source along one axis for output coordinate d, of
// dst coordinates over src cells: cell `first` and the fraction of the way to the next, before any
// clamping at the edges.
struct LinearSample {
  int first;
  float fraction;
};
LinearSample linear_sample(int d, int dst, int src);
