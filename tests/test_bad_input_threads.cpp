// Task objects on several threads at once, each its own object: every call must give exactly what
// the same call gives when the calls run one at a time, and none may crash, also while one of them
// grows the process-wide preprocessing staging pair for an image larger than it holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "frontend_fixture.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"

namespace {

using namespace fixture;

// One call's results as text, one line per record, exact: floats with 9 significant digits (a
// float's round trip), the rest of a record and its mask as a hash of their bytes.
using Digest = std::vector<std::string>;

uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string line_of(const Detection& d, const cv::Mat* mask) {
  char text[200];
  const uint64_t rest = fnv1a(d.mask, sizeof d - offsetof(Detection, mask));
  const uint64_t pixels = mask ? fnv1a(mask->clone().data, mask->total() * mask->elemSize()) : 0;
  std::snprintf(text, sizeof text, "class %d conf %.9g box %.9g %.9g %.9g %.9g rest %016llx mask %016llx", d.class_id,
                d.conf, d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3], static_cast<unsigned long long>(rest),
                static_cast<unsigned long long>(pixels));
  return text;
}

// The device path keeps candidates in the order the decoder wrote them: records are compared in
// sorted order, each with its mask.
Digest digest(const std::vector<std::vector<Detection>>& found, const std::vector<std::vector<cv::Mat>>* masks) {
  Digest out;
  for (size_t i = 0; i < found.size(); ++i) {
    Digest image;
    for (size_t k = 0; k < found[i].size(); ++k) {
      const bool has_mask = masks && i < masks->size() && k < (*masks)[i].size();
      image.push_back(line_of(found[i][k], has_mask ? &(*masks)[i][k] : nullptr));
    }
    std::sort(image.begin(), image.end());
    out.push_back("image " + std::to_string(i) + ": " + std::to_string(image.size()) + " records");
    out.insert(out.end(), image.begin(), image.end());
  }
  return out;
}

Digest digest(const std::vector<std::vector<Classification>>& found) {
  Digest out;
  for (size_t i = 0; i < found.size(); ++i) {
    out.push_back("image " + std::to_string(i) + ": " + std::to_string(found[i].size()) + " classes");
    for (const Classification& c : found[i]) {
      char text[64];
      std::snprintf(text, sizeof text, "class %d conf %.9g", c.class_id, c.conf);
      out.push_back(text);
    }
  }
  return out;
}

// A task object behind one call: the images in, the digest of the results out.
using Call = std::function<Digest(const std::vector<cv::Mat>&)>;

// The detector and the pose detector: records without masks.
template <typename Task>
std::shared_ptr<Call> records_task(const std::string& task) {
  auto d = std::make_shared<Task>(plan_path(task));
  return std::make_shared<Call>([d](const std::vector<cv::Mat>& images) {
    std::vector<std::vector<Detection>> found;
    d->detect(images, found);
    return digest(found, nullptr);
  });
}

std::shared_ptr<Call> make_task(const std::string& task) {
  if (task == "detector") return records_task<korvane::korvane_detector>(task);
  if (task == "pose_detector") return records_task<korvane::korvane_pose_detector>(task);
  if (task == "seg_detector") {
    auto d = std::make_shared<korvane::korvane_seg_detector>(plan_path(task));
    return std::make_shared<Call>([d](const std::vector<cv::Mat>& images) {
      std::vector<std::vector<Detection>> found;
      std::vector<std::vector<cv::Mat>> masks;
      d->detect(images, found, masks);
      return digest(found, &masks);
    });
  }
  auto c = std::make_shared<korvane::korvane_classifier>(plan_path("classifier"));
  return std::make_shared<Call>([c](const std::vector<cv::Mat>& images) {
    std::vector<std::vector<Classification>> found;
    c->classify(images, found, 5);
    return digest(found);
  });
}

// The fixture's images, from 9 x 6 to one of 4200 x 2200 (more than the staging pair holds at
// first), and per thread one larger still, so that the pair grows again while others use it.
struct Images {
  std::vector<cv::Mat> fixture = load_images("detector", detection_images());
  cv::Mat larger(size_t thread) const {
    cv::Mat out;
    cv::resize(fixture[4], out, cv::Size(4200 + 64 * int(thread + 1), 2200 + 16 * int(thread + 1)));
    return out;
  }
};

// The calls of one thread: every fixture image, a batch of two, and the thread's larger image,
// begun at a point of the list that differs between threads.
std::vector<std::vector<cv::Mat>> calls_of(const Images& images, size_t thread) {
  const std::vector<cv::Mat>& f = images.fixture;
  std::vector<std::vector<cv::Mat>> calls = {{f[0]}, {f[1], f[3]}, {images.larger(thread)}, {f[2]}, {f[4], f[0]}};
  std::rotate(calls.begin(), calls.begin() + thread % calls.size(), calls.end());
  return calls;
}

struct ThreadsRow {
  const char* what;
  std::vector<std::string> tasks;  // one object and one thread each
};

void PrintTo(const ThreadsRow& row, std::ostream* os) { *os << row.what; }

const ThreadsRow kThreads[] = {
    {"one object of each task", {"detector", "pose_detector", "seg_detector", "classifier"}},
    {"four detectors of one plan", {"detector", "detector", "detector", "detector"}},
};

class Threads : public ::testing::TestWithParam<ThreadsRow> {};

// Runs every thread's calls on fresh objects, one thread after the other or all threads at once
// (released together), and returns each call's digest.
std::vector<std::vector<Digest>> run(const std::vector<std::string>& tasks,
                                     const std::vector<std::vector<std::vector<cv::Mat>>>& calls, bool at_once) {
  std::vector<std::shared_ptr<Call>> objects;
  for (const std::string& task : tasks) objects.push_back(make_task(task));
  std::vector<std::vector<Digest>> results(tasks.size());
  auto work = [&](size_t t) {
    for (const std::vector<cv::Mat>& images : calls[t]) results[t].push_back((*objects[t])(images));
  };
  if (!at_once) {
    for (size_t t = 0; t < tasks.size(); ++t) work(t);
    return results;
  }
  std::mutex m;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < tasks.size(); ++t)
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(m);
        go.wait(lock, [&] { return started; });
      }
      work(t);
    });
  {
    std::lock_guard<std::mutex> lock(m);
    started = true;
  }
  go.notify_all();
  for (std::thread& th : threads) th.join();
  return results;
}

TEST_P(Threads, GiveTheResultsOfTheSameCallsOneAtATime) {
  const ThreadsRow& row = GetParam();
  const Images images;
  std::vector<std::vector<std::vector<cv::Mat>>> calls;
  for (size_t t = 0; t < row.tasks.size(); ++t) calls.push_back(calls_of(images, t));

  // The objects of each run are gone before the next, so the staging pair starts again at its
  // first size and grows while the threads run.
  const std::vector<std::vector<Digest>> alone = run(row.tasks, calls, false);
  const std::vector<std::vector<Digest>> together = run(row.tasks, calls, true);
  for (size_t t = 0; t < row.tasks.size(); ++t)
    for (size_t c = 0; c < calls[t].size(); ++c) {
      const Digest& want = alone[t][c];
      const Digest& got = together[t][c];
      EXPECT_EQ(got, want) << "thread " << t << " (" << row.tasks[t] << "), call " << c << " of " << calls[t][c].size()
                           << " image(s), the first " << calls[t][c][0].cols << " x " << calls[t][c][0].rows;
    }
  // Calls that found nothing would make the comparison vacuous; the device post-processing has no
  // keypoints or masks, so pose and segmentation give nothing there by design.
  for (size_t t = 0; t < row.tasks.size(); ++t) {
    const bool gives_results = kHostPostProcess || (row.tasks[t] != "pose_detector" && row.tasks[t] != "seg_detector");
    if (!gives_results) continue;
    size_t records = 0;
    for (const Digest& d : alone[t])
      records += size_t(std::count_if(d.begin(), d.end(), [](const std::string& l) { return l.rfind("image ", 0); }));
    EXPECT_GT(records, calls[t].size()) << row.tasks[t] << " found almost nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, Threads, ::testing::ValuesIn(kThreads));

}  // namespace
