// Objects and their masks in one image: segment <plan> <image> <annotated image>
#include <korvane/korvane_seg_detector.h>
#include <korvane/postprocess.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <unordered_map>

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
  korvane::korvane_seg_detector segmenter(argv[1]);
  std::vector<std::vector<Detection>> results;
  std::vector<std::vector<cv::Mat>> masks;
  segmenter.detect({img}, results, masks);
  results.resize(1);
  masks.resize(1);
  std::printf("%zu objects, %zu masks\n", results[0].size(), masks[0].size());
  std::unordered_map<int, std::string> names;  // class id to name; ids without one draw unnamed
  const korvane::PlanInfo& model = segmenter.plan_info();
  if (masks[0].size() == results[0].size())
    draw_mask_bbox(img, results[0], masks[0], names, model.input_w, model.input_h);
  return cv::imwrite(argv[3], img) ? 0 : 1;
}
