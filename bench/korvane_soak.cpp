// A detector and a segmenter alive together over many calls on images of mixed sizes and types,
// on one thread or, with --threads T, on T threads at once, each with a detector and a segmenter
// of its own. After a warm-up pass (staging buffers grown to the largest image, lazy set-up done)
// it takes the resident memory (VmRSS) and the open allocations of the GPU-runtime registry, runs
// the calls, takes both again and exits with status 1 when either grew.
//
//   korvane_soak --det-plan P --seg-plan P --photos DIR [--calls N] [--rss-slack-mb M] [--threads T]
//
// N (default 1000) is the calls of all threads, rounded up to whole cycles of the image list on
// each thread.

#include <cudart_cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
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
  void add(const Counts& other) {
    calls += other.calls;
    detections += other.detections;
    masks += other.masks;
  }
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

// A thread's detector and segmenter, and what their calls found.
struct Worker {
  korvane::korvane_detector det;
  korvane::korvane_seg_detector seg;
  Counts counts;
  Worker(const std::string& det_plan, const std::string& seg_plan) : det(det_plan), seg(seg_plan) {}
};

// Calls [begin, end) of every worker, each on a thread of its own, all at once.
void run_calls(std::vector<std::unique_ptr<Worker>>& workers, const std::vector<cv::Mat>& images, long begin,
               long end) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(workers.size());
  for (size_t t = 0; t < workers.size(); ++t)
    threads.emplace_back([&, t] {
      try {
        for (long k = begin; k < end; ++k) call(k, images, workers[t]->det, workers[t]->seg, workers[t]->counts);
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures)
    if (!f.empty()) throw std::runtime_error(f);
}

Counts total(std::vector<std::unique_ptr<Worker>>& workers) {
  Counts sum;
  for (auto& w : workers) {
    sum.add(w->counts);
    w->counts = Counts();
  }
  return sum;
}

int soak(const Options& o) {
  const std::vector<cv::Mat> images = mixed_images(need(o, "photos"));
  const long threads = number(o, "threads", 1);
  // One cycle meets every image in every batch position with both models. Memory is taken at cycle
  // ends only: within a cycle it follows the image in flight (a 4200 x 2200 image, dozens of masks).
  const long cycle = long(2 * 2 * images.size());
  const long cycles = (number(o, "calls", 1000) + cycle * threads - 1) / (cycle * threads);
  const long calls = cycles * cycle;
  const long slack_kb = number(o, "rss-slack-mb", 16) * 1024;
  std::vector<std::unique_ptr<Worker>> workers;
  for (long t = 0; t < threads; ++t)
    workers.push_back(std::make_unique<Worker>(need(o, "det-plan"), need(o, "seg-plan")));

  run_calls(workers, images, 0, cycle);
  const Counts warm = total(workers);
  const long rss_before = vm_rss_kb();
  const size_t open_before = cudart_cpu::liveAllocations();

  const auto start = std::chrono::steady_clock::now();
  run_calls(workers, images, 0, cycles / 2 * cycle);
  const long rss_middle = vm_rss_kb();
  run_calls(workers, images, cycles / 2 * cycle, calls);
  const long rss_after = vm_rss_kb();
  const size_t open_after = cudart_cpu::liveAllocations();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Counts counts = total(workers);

  std::printf(
      "calls: %ld in %.0f s on %ld thread(s) after %ld warm-up calls (detector and segmenter alternating, %zu images "
      "of mixed size)\n",
      counts.calls, seconds, threads, warm.calls, images.size());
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
