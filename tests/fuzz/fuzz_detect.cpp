// libFuzzer target for the image path of detect: images of any size, type and stride, built from
// the input, go through one detector whose plan is built once at start from n-size weights.
//
// Input: a count byte (1 to 3 images), then per image 7 bytes: type (depth in the low 3 bits,
// channels - 1 in the next 2), rows and columns (16 bits each, their product bounded), and two
// bytes of margins (4 bits each: top, left, bottom, right) that make the image a region of a
// larger Mat. The remaining bytes fill the pixels, repeated.
//
// detect ends the process, by design, on a type the pipeline does not take. Such inputs ask the
// library's own rule (image_problem) first and stop there: the fatal check and its message are
// the bad-input table's, and a process that ends would be a finding here and cost the fuzzer its
// state. Everything the rule accepts must give one entry per image, empty for an empty image,
// sound detections, and exactly the detections of a contiguous copy of the same image.
//
// The comparison needs one thread: the output layer's blocks claim their record slots in the order
// the threads run, and the host sort leaves records of equal confidence and left edge in any
// order, so that with several threads the survivors among such ties vary from call to call.

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "frontend_utils.h"
#include "korvane_detector.h"

namespace {

constexpr const char* kCaller = "korvane_detector::detect";
// Bounds the pixels of one image: wide and tall extremes fit, a pass stays cheap.
constexpr size_t kMaxPixels = size_t(1) << 20;

korvane::korvane_detector* detector = nullptr;

struct Reader {
  uint8_t const* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  int word() {
    int high = byte();
    return high << 8 | byte();
  }
};

// An image as a region of its parent Mat; no margins make it the whole, contiguous parent.
struct Image {
  cv::Mat parent;
  cv::Rect region;
};

Image read_image(Reader& in) {
  const uint8_t type_byte = in.byte();
  const int type = CV_MAKETYPE(type_byte & 7, 1 + ((type_byte >> 3) & 3));
  int rows = in.word();
  const int cols = in.word();
  if (cols > 0 && size_t(rows) * size_t(cols) > kMaxPixels) rows = int(kMaxPixels / size_t(cols));
  const uint8_t near = in.byte(), far = in.byte();
  const int top = near >> 4, left = near & 15, bottom = far >> 4, right = far & 15;
  return {cv::Mat(rows + top + bottom, cols + left + right, type), cv::Rect(left, top, cols, rows)};
}

// The parent's pixels from the bytes left, repeated; a mid grey when none is left.
void fill(cv::Mat& parent, uint8_t const* data, size_t size) {
  const size_t bytes = parent.total() * parent.elemSize();
  for (size_t i = 0; i < bytes; ++i) parent.data[i] = size == 0 ? 0x80 : data[i % size];
}

void expect_sound(const std::vector<Detection>& found) {
  for (const Detection& d : found) {
    if (!(std::isfinite(d.conf) && d.conf >= kConfThresh && d.conf <= 1.0f)) __builtin_trap();
    if (!(d.class_id >= 0 && d.class_id < kNumClass)) __builtin_trap();
    for (float v : d.bbox)
      if (!std::isfinite(v)) __builtin_trap();
  }
}

bool same(const std::vector<Detection>& a, const std::vector<Detection>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].class_id != b[i].class_id || a[i].conf != b[i].conf) return false;
    for (int k = 0; k < 4; ++k)
      if (a[i].bbox[k] != b[i].bbox[k]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  omp_set_num_threads(1);
  const fs::path plan = fs::temp_directory_path() / ("korvane_fuzz_detect_" + std::to_string(getpid()) + ".engine");
  {
    korvane::korvane_detector producer("");
    if (!producer.wts_2_engine(KORVANE_FUZZ_WEIGHTS, plan.string(), "n")) __builtin_trap();
  }
  detector = new korvane::korvane_detector(plan.string());
  fs::remove(plan);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Reader in{data, size};
  const int count = 1 + in.byte() % 3;
  std::vector<Image> parts;
  for (int i = 0; i < count; ++i) parts.push_back(read_image(in));
  std::vector<cv::Mat> images;
  for (size_t i = 0; i < parts.size(); ++i) {
    images.push_back(parts[i].parent(parts[i].region));
    if (!korvane::image_problem(images[i], i, kCaller).empty()) return 0;
  }
  for (Image& part : parts) fill(part.parent, data + in.at, size - in.at);

  std::vector<std::vector<Detection>> out;
  detector->detect(images, out);
  if (out.size() != images.size()) __builtin_trap();
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].empty() && !out[i].empty()) __builtin_trap();
    expect_sound(out[i]);
    // A region of a larger Mat must read as its own pixels and nothing else.
    if (images[i].isContinuous()) continue;
    std::vector<std::vector<Detection>> copy;
    detector->detect({images[i].clone()}, copy);
    if (copy.size() != 1 || !same(out[i], copy[0])) __builtin_trap();
  }
  return 0;
}
