// Persons and their keypoints in one image: pose <plan> <image> <annotated image>
#include <korvane/korvane_pose_detector.h>
#include <korvane/postprocess.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <plan> <image> <annotated image>\n", argv[0]);
    return 2;
  }
  cv::Mat img = cv::imread(argv[2], cv::IMREAD_COLOR);
  if (img.empty()) {
    std::fprintf(stderr, "cannot read image %s\n", argv[2]);
    return 1;
  }
  korvane::korvane_pose_detector detector(argv[1]);
  std::vector<std::vector<Detection>> results;
  detector.detect({img}, results);
  results.resize(1);
  std::printf("%zu persons\n", results[0].size());
  // Maps the keypoints into image pixels in place while drawing them.
  std::vector<cv::Mat> batch = {img};
  draw_bbox_keypoints_line(batch, results, detector.plan_info().input_w, detector.plan_info().input_h);
  for (const Detection& d : results[0])
    std::printf("person %.2f  nose at (%.0f, %.0f)\n", d.conf, d.keypoints[0], d.keypoints[1]);
  return cv::imwrite(argv[3], img) ? 0 : 1;
}
