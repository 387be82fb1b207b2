// A first look at the library without a model: three candidate boxes as the output layer would
// write them for a 1280 x 720 photo, filtered and suppressed on the host, and mapped back to the
// photo's pixels.

#include <cstdio>
#include <cstring>
#include <vector>

#include "postprocess.h"

int main() {
  const int recordFloats = sizeof(Detection) / sizeof(float);
  std::vector<float> output(1 + kMaxNumOutputBbox * recordFloats, 0.0f);
  struct Candidate {
    float left, top, right, bottom, conf;
    int class_id;
  };
  const Candidate candidates[] = {
      {100, 240, 300, 440, 0.92f, 0},  // a person
      {110, 250, 305, 445, 0.81f, 0},  // the same person, found again: suppressed
      {400, 300, 520, 380, 0.77f, 2},  // a car
  };
  output[0] = 3;
  for (int i = 0; i < 3; ++i) std::memcpy(&output[1 + i * recordFloats], &candidates[i], sizeof(Candidate));

  std::vector<std::vector<Detection>> results;
  batch_nms(results, output.data(), 1, static_cast<int>(output.size()), kConfThresh, kNmsThresh);

  cv::Mat photo(720, 1280, CV_8UC3);
  std::printf("%zu of 3 candidates kept\n", results[0].size());
  for (Detection& d : results[0]) {
    cv::Rect r = get_rect(photo, d.bbox);
    std::printf("class %d  confidence %.2f  box x=%d y=%d w=%d h=%d (photo pixels)\n", d.class_id, d.conf, r.x, r.y,
                r.width, r.height);
  }
  return 0;
}
