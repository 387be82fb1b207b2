// The five most probable classes of one image: classify <plan> <image>
#include <korvane/korvane_classifier.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <plan> <image>\n", argv[0]);
    return 2;
  }
  cv::Mat img = cv::imread(argv[2], cv::IMREAD_COLOR);
  // imread reports a missing or undecodable file as an empty Mat, not an exception; testing it
  // here ends the run before the plan is opened.
  if (img.empty()) {
    std::fprintf(stderr, "cannot read image %s\n", argv[2]);
    return 1;
  }
  korvane::korvane_classifier classifier(argv[1]);
  std::vector<std::vector<Classification>> results;
  classifier.classify({img}, results, 5);
  // Index 0 is the only image of the batch passed above.
  for (const Classification& c : results[0]) std::printf("class %d  %.4f\n", c.class_id, c.conf);
  return 0;
}
