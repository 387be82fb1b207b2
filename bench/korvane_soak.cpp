// A detector and a segmenter alive together over many calls on images of mixed sizes and types.
// After a warm-up pass (staging buffers grown to the largest image, lazy set-up done) it takes the
// resident memory (VmRSS) and the open allocations of the GPU-runtime registry, runs the calls,
// takes both again and exits with status 1 when either grew.
//
//   korvane_soak --det-plan P --seg-plan P --photos DIR [--calls N] [--rss-slack-mb M]
//
// N (default 1000) is rounded up to whole cycles of the image list.

#include <cudart_cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_detector.h"
#include "korvane_seg_detector.h"

namespace {

using Options = std::map<std::string, std::string>;

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("expected --name value, got '" + key + "'");
    o[key.substr(2)] = argv[i + 1];
  }
  return o;
}

std::string need(const Options& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) throw std::runtime_error("missing --" + key);
  return it->second;
}

long number(const Options& o, const std::string& key, long fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  size_t used = 0;
  const long value = std::stol(it->second, &used);
  if (used != it->second.size() || value < 1) throw std::runtime_error("--" + key + " takes a positive number");
  return value;
}

// Resident memory of this process in kB.
long vm_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

cv::Mat photo(const std::string& dir, const char* name) {
  cv::Mat img = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
  if (img.empty()) throw std::runtime_error("cannot read the photo " + dir + "/" + name);
  return img;
}

cv::Mat resized(const cv::Mat& img, int width, int height) {
  cv::Mat out;
  cv::resize(img, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat converted(const cv::Mat& img, int code) {
  cv::Mat out;
  cv::cvtColor(img, out, code);
  return out;
}

// Sizes from one pixel to more than the staging buffers hold at start, grey and BGRA, a region
// of a larger image, and an empty one.
std::vector<cv::Mat> mixed_images(const std::string& dir) {
  const cv::Mat cat = photo(dir, "chelsea.png"), coffee = photo(dir, "coffee.png");
  const cv::Mat astronaut = photo(dir, "astronaut.png");
  return {cat,
          resized(coffee, 1, 1),
          resized(cat, 9, 6),
          resized(astronaut, 640, 640),
          resized(coffee, 1280, 720),
          resized(cat, 33, 1000),
          resized(astronaut, 4200, 2200),
          converted(coffee, cv::COLOR_BGR2GRAY),
          converted(astronaut, cv::COLOR_BGR2BGRA),
          astronaut(cv::Rect(37, 21, 301, 203)),
          cv::Mat()};
}

struct Counts {
  long calls = 0;
  long detections = 0;
  long masks = 0;
};

// Call k: the detector on even k, the segmenter on odd k; one or two images from the list.
void call(long k, const std::vector<cv::Mat>& images, korvane::korvane_detector& det,
          korvane::korvane_seg_detector& seg, Counts& counts) {
  const size_t first = size_t(k / 2) % images.size();
  std::vector<cv::Mat> batch;
  for (size_t i = 0; i < 1 + size_t(k / 2) % 2; ++i) batch.push_back(images[(first + i) % images.size()]);
  std::vector<std::vector<Detection>> found;
  if (k % 2 == 0) {
    det.detect(batch, found);
  } else {
    std::vector<std::vector<cv::Mat>> masks;
    seg.detect(batch, found, masks);
    for (const auto& m : masks) counts.masks += long(m.size());
  }
  if (found.size() != batch.size()) throw std::runtime_error("a call gave no entry for some image");
  for (const auto& f : found) counts.detections += long(f.size());
  ++counts.calls;
}

int soak(const Options& o) {
  const std::vector<cv::Mat> images = mixed_images(need(o, "photos"));
  // One cycle meets every image in every batch position with both models. Memory is taken at cycle
  // ends only: within a cycle it follows the image in flight (a 4200 x 2200 image, dozens of masks).
  const long cycle = long(2 * 2 * images.size());
  const long cycles = (number(o, "calls", 1000) + cycle - 1) / cycle;
  const long calls = cycles * cycle;
  const long slack_kb = number(o, "rss-slack-mb", 16) * 1024;
  korvane::korvane_detector det(need(o, "det-plan"));
  korvane::korvane_seg_detector seg(need(o, "seg-plan"));

  Counts warm;
  for (long k = 0; k < cycle; ++k) call(k, images, det, seg, warm);
  const long rss_before = vm_rss_kb();
  const size_t open_before = cudart_cpu::liveAllocations();

  Counts counts;
  long rss_middle = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < calls; ++k) {
    call(k, images, det, seg, counts);
    if (k + 1 == cycles / 2 * cycle) rss_middle = vm_rss_kb();
  }
  const long rss_after = vm_rss_kb();
  const size_t open_after = cudart_cpu::liveAllocations();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf(
      "calls: %ld in %.0f s after %ld warm-up calls (detector and segmenter alternating, %zu images of mixed size)\n",
      counts.calls, seconds, warm.calls, images.size());
  std::printf("results: %ld detections, %ld masks\n", counts.detections, counts.masks);
  std::printf("VmRSS: %.1f MB before, %.1f MB halfway, %.1f MB after (%+.1f MB)\n", rss_before / 1024.0,
              rss_middle / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
  std::printf("open allocations of the GPU-runtime registry: %zu before, %zu after\n", open_before, open_after);
  const bool grew = open_after > open_before || rss_after - rss_before > slack_kb;
  std::printf("%s\n", grew ? "GROWTH" : "flat");
  return grew ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return soak(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane_soak: %s\n", e.what());
    return 2;
  }
}
