// Objects in one image: detect <plan> <image> <annotated image>
#include <korvane/korvane_detector.h>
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
  korvane::korvane_detector detector(argv[1]);
  std::vector<std::vector<Detection>> results;
  detector.detect({img}, results);
  const korvane::PlanInfo& model = detector.plan_info();  // the network's input size, its classes
  for (Detection& d : results[0]) {
    cv::Rect r = get_rect(img, d.bbox, model.input_w, model.input_h);  // network-input box to image pixels
    std::printf("class %d  %.2f  x=%d y=%d w=%d h=%d\n", d.class_id, d.conf, r.x, r.y, r.width, r.height);
  }
  std::vector<cv::Mat> batch = {img};
  draw_bbox(batch, results, model.input_w, model.input_h);
  return cv::imwrite(argv[3], img) ? 0 : 1;
}
