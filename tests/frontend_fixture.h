#pragma once

// Fixtures of the front-end suites: the images, the weights and reference outputs that the
// reference models write for them, and the reference pipeline after the network (per-class NMS,
// device-style NMS, masks) written from the definitions, to compare the library's results with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "config.h"
#include "detect_options.h"
#include "reference_files.h"
#include "types.h"

namespace fixture {

namespace fs = std::filesystem;

// Folder of one task's fixture: images/, weights.wts, ref/ and plan.engine.
inline fs::path task_dir(const std::string& task) { return fs::path(KORVANE_FRONTEND_DATA) / task; }
inline fs::path plan_path(const std::string& task) { return task_dir(task) / "plan.engine"; }
inline fs::path weights_path(const std::string& task) { return task_dir(task) / "weights.wts"; }

// A file of `bytes` for the running test, named for the test and `what`, in the build's scratch
// folder. The child of a death test runs the test's body again and ends before it can remove what
// it wrote; under the same name as the parent's file, the parent's removal takes it too.
inline fs::path scratch_file(const std::string& what, const std::string& bytes) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name() + "." + what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  }
  const fs::path folder = fs::path(KORVANE_FRONTEND_DATA).parent_path() / "scratch";
  fs::create_directories(folder);
  const fs::path path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The .wts text `wts` with value `index` of blob `blob` replaced by the 8 hexadecimal digits `word`;
// the generator writes one blob a line, each value as 8 digits.
inline std::string with_weight(std::string wts, const std::string& blob, size_t index, const std::string& word) {
  size_t at = wts.find("\n" + blob + " ");
  if (at == std::string::npos) ADD_FAILURE() << "no blob " << blob << " in the weights";
  for (size_t field = 0; at != std::string::npos && field < index + 2; ++field) at = wts.find(' ', at + 1);
  if (at != std::string::npos) wts.replace(at + 1, word.size(), word);
  return wts;
}

// Images of the detection tasks and of the classifier, in the order given to the reference models.
// "huge" has more pixels than the preprocessing staging buffers are reserved for.
inline const std::vector<std::string>& detection_images() {
  static const std::vector<std::string> names = {"landscape", "portrait", "square", "tiny", "huge"};
  return names;
}
inline const std::vector<std::string>& classifier_images() {
  static const std::vector<std::string> names = {"landscape", "portrait", "square", "odd", "tiny", "huge"};
  return names;
}

inline cv::Mat photo(const std::string& file) {
  cv::Mat img = cv::imread((fs::path(KORVANE_PHOTO_DIR) / file).string(), cv::IMREAD_COLOR);
  if (img.empty()) ADD_FAILURE() << "cannot read the photo " << file << " from " << KORVANE_PHOTO_DIR;
  return img;
}

// The image called `name`, made from the public-domain photos that python3-skimage ships.
inline cv::Mat make_image(const std::string& name) {
  cv::Mat out;
  if (name == "landscape") return photo("chelsea.png");  // 451 x 300
  if (name == "portrait") {
    cv::transpose(photo("coffee.png"), out);  // 400 x 600
    return out;
  }
  if (name == "square") return photo("astronaut.png");  // 512 x 512
  if (name == "odd") {
    cv::resize(photo("rocket.jpg"), out, cv::Size(224, 225), 0, 0, cv::INTER_AREA);
    return out;
  }
  if (name == "tiny") {
    cv::resize(photo("chelsea.png"), out, cv::Size(9, 6), 0, 0, cv::INTER_AREA);
    return out;
  }
  if (name == "huge") {
    cv::resize(photo("hubble_deep_field.jpg"), out, cv::Size(4200, 2200), 0, 0, cv::INTER_LINEAR);
    return out;
  }
  ADD_FAILURE() << "no fixture image " << name;
  return out;
}

inline fs::path image_path(const std::string& task, const std::string& name) {
  return task_dir(task) / "images" / (name + ".png");
}

inline std::vector<cv::Mat> load_images(const std::string& task, const std::vector<std::string>& names) {
  std::vector<cv::Mat> images;
  for (const std::string& name : names) {
    images.push_back(cv::imread(image_path(task, name).string(), cv::IMREAD_COLOR));
    if (images.back().empty()) ADD_FAILURE() << "missing fixture image " << image_path(task, name);
  }
  return images;
}

// Writes the images `names`, made by `make`, as PNG (which the library and the reference models
// read alike) into a fresh folder of `task`, and appends their paths to `paths`.
template <typename Make>
void write_images(const std::string& task, const std::vector<std::string>& names, Make make,
                  std::vector<std::string>& paths) {
  fs::remove_all(task_dir(task));
  fs::create_directories(task_dir(task) / "images");
  for (const std::string& name : names) {
    ASSERT_TRUE(cv::imwrite(image_path(task, name).string(), make(name))) << name;
    paths.push_back(image_path(task, name).string());
  }
}

// Writes the images of `task`, then has `script` (a generator of the reference folder's kind) write
// random weights fitted to them and the reference outputs. `script_args` selects task, size and
// classes.
inline void generate(const std::string& task, const std::vector<std::string>& names, const std::string& script,
                     const std::vector<std::string>& script_args) {
  std::vector<std::string> argv = {KORVANE_PYTHON, script};
  argv.insert(argv.end(), script_args.begin(), script_args.end());
  for (const char* arg : {"--seed", "3", "--out"}) argv.push_back(arg);
  argv.push_back(weights_path(task).string());
  argv.push_back("--images");
  ASSERT_NO_FATAL_FAILURE(write_images(task, names, make_image, argv));
  argv.push_back("--ref-out");
  argv.push_back((task_dir(task) / "ref").string());
  ASSERT_TRUE(runProgram(argv)) << "the reference generator " << script << " failed for " << task;
}

// ---- Reference tensors ----------------------------------------------------------------------------

using Tensor = ReferenceTensor;

inline Tensor read_tensor(const fs::path& path) { return readReferenceTensor(path.string()); }

inline fs::path ref_file(const std::string& task, const std::string& name) { return task_dir(task) / "ref" / name; }

// A candidate of the reference decoder: the Detection layout (class as a float value), then the
// keypoints before the box test.
constexpr int kRecordFloats = 144;
constexpr int kRawKeypoints = 93;

struct Candidate {
  const float* r;
  float conf() const { return r[4]; }
  int class_id() const { return int(r[5]); }
  const float* bbox() const { return r; }
};

inline std::vector<Candidate> candidates(const Tensor& t) {
  std::vector<Candidate> out;
  if (t.values.size() % kRecordFloats != 0) ADD_FAILURE() << "candidate file of " << t.values.size() << " floats";
  for (size_t i = 0; i + kRecordFloats <= t.values.size(); i += kRecordFloats) out.push_back({&t.values[i]});
  return out;
}

inline float iou(const float* a, const float* b) {
  float l = std::max(a[0], b[0]), t = std::max(a[1], b[1]);
  float r = std::min(a[2], b[2]), btm = std::min(a[3], b[3]);
  float inter = std::max(r - l, 0.0f) * std::max(btm - t, 0.0f);
  if (inter == 0) return 0;
  return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter);
}

// Greedy suppression per class: candidates above conf_thresh, best first, each dropping the later
// ones of its class that overlap it by more than nms_thresh.
inline std::vector<size_t> greedy_nms(const std::vector<Candidate>& c, float conf_thresh, float nms_thresh) {
  std::vector<size_t> order;
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i].conf() > conf_thresh) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return c[a].conf() > c[b].conf(); });
  std::vector<size_t> kept;
  for (size_t i : order) {
    bool suppressed = false;
    for (size_t k : kept)
      if (c[k].class_id() == c[i].class_id() && iou(c[k].bbox(), c[i].bbox()) > nms_thresh) suppressed = true;
    if (!suppressed) kept.push_back(i);
  }
  return kept;
}

// The device rule: a candidate at or above conf_thresh survives unless a better one of its class,
// kept or not, overlaps it by more than nms_thresh.
inline std::vector<size_t> device_nms(const std::vector<Candidate>& c, float conf_thresh, float nms_thresh) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].conf() < conf_thresh) continue;
    bool suppressed = false;
    for (size_t j = 0; j < c.size() && !suppressed; ++j)
      suppressed = j != i && c[j].conf() >= conf_thresh && c[j].class_id() == c[i].class_id() &&
                   c[j].conf() > c[i].conf() && iou(c[i].bbox(), c[j].bbox()) > nms_thresh;
    if (!suppressed) kept.push_back(i);
  }
  return kept;
}

// The results expected of the library: candidates kept whatever float noise does to the two
// thresholds (`required`), and those kept only under some of it (`optional`).
struct Expected {
  std::vector<size_t> required;
  std::vector<size_t> optional;
};

inline Expected expected_results(const std::vector<Candidate>& c, bool device_rule, float conf_thresh = kConfThresh,
                                 float nms_thresh = kNmsThresh) {
  const float conf_eps = 2e-4f, nms_eps = 1e-3f;
  std::vector<int> votes(c.size(), 0);
  int variants = 0;
  for (float dc : {-conf_eps, 0.0f, conf_eps})
    for (float dn : {-nms_eps, 0.0f, nms_eps}) {
      ++variants;
      auto kept = device_rule ? device_nms(c, conf_thresh + dc, nms_thresh + dn)
                              : greedy_nms(c, conf_thresh + dc, nms_thresh + dn);
      for (size_t i : kept) ++votes[i];
    }
  Expected e;
  for (size_t i = 0; i < c.size(); ++i) {
    if (votes[i] == variants) e.required.push_back(i);
    if (votes[i] > 0 && votes[i] < variants) e.optional.push_back(i);
  }
  return e;
}

constexpr float kBoxTolerance = 0.05f;   // pixels of the network input
constexpr float kConfTolerance = 1e-3f;  // the engine computes in FP32 with other summation orders

inline bool same_object(const Detection& d, const Candidate& c) {
  if (d.class_id != c.class_id() || std::fabs(d.conf - c.conf()) > kConfTolerance) return false;
  for (int k = 0; k < 4; ++k)
    if (std::fabs(d.bbox[k] - c.bbox()[k]) > kBoxTolerance) return false;
  return true;
}

inline std::string describe(const Detection& d) {
  std::ostringstream s;
  s << "class " << d.class_id << " conf " << d.conf << " box (" << d.bbox[0] << ", " << d.bbox[1] << ", " << d.bbox[2]
    << ", " << d.bbox[3] << ")";
  return s.str();
}

// Pairs each detection with its reference candidate: detection k with candidate match[k]. Fails
// the test for a detection that matches no expected candidate and for a required candidate
// without a detection.
inline std::vector<size_t> match(const std::vector<Detection>& dets, const std::vector<Candidate>& c, const Expected& e,
                                 const std::string& what) {
  std::vector<size_t> allowed = e.required;
  allowed.insert(allowed.end(), e.optional.begin(), e.optional.end());
  std::vector<bool> used(c.size(), false);
  std::vector<size_t> match(dets.size(), SIZE_MAX);
  for (size_t k = 0; k < dets.size(); ++k) {
    for (size_t i : allowed)
      if (!used[i] && same_object(dets[k], c[i])) {
        used[i] = true;
        match[k] = i;
        break;
      }
    if (match[k] == SIZE_MAX)
      ADD_FAILURE() << what << ": detection " << k << " (" << describe(dets[k]) << ") is not in the reference";
  }
  for (size_t i : e.required)
    if (!used[i])
      ADD_FAILURE() << what << ": reference candidate of class " << c[i].class_id() << " conf " << c[i].conf()
                    << " box (" << c[i].bbox()[0] << ", " << c[i].bbox()[1] << ", " << c[i].bbox()[2] << ", "
                    << c[i].bbox()[3] << ") is missing";
  return match;
}

// Host results come class by class in increasing class, each class by decreasing confidence.
inline void expect_host_order(const std::vector<Detection>& dets, const std::string& what) {
  for (size_t k = 1; k < dets.size(); ++k) {
    const Detection& a = dets[k - 1];
    const Detection& b = dets[k];
    EXPECT_TRUE(a.class_id < b.class_id || (a.class_id == b.class_id && a.conf >= b.conf))
        << what << ": detection " << k - 1 << " (" << describe(a) << ") before " << describe(b);
  }
}

inline bool same_detections(std::vector<Detection> a, std::vector<Detection> b) {
  if (a.size() != b.size()) return false;
  // In any order: the device path lists its survivors in the order its threads ran.
  auto key = [](const Detection& d) { return std::make_tuple(d.conf, d.class_id, d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3]); };
  auto before = [&](const Detection& x, const Detection& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), before);
  std::sort(b.begin(), b.end(), before);
  for (size_t k = 0; k < a.size(); ++k)
    if (key(a[k]) != key(b[k])) return false;
  return true;
}

inline korvane::DetectOptions detect_options(float conf_thresh, float nms_thresh, std::vector<int> classes,
                                             int max_det) {
  korvane::DetectOptions o;
  o.conf_thresh = conf_thresh;
  o.nms_thresh = nms_thresh;
  o.classes = std::move(classes);
  o.max_det = max_det;
  return o;
}

// What a class filter and a maximum leave of one image's results, found another way than the
// library: the records of the classes (all when none are given), then the least confident dropped,
// the later of equal ones first, until max_det remain.
inline std::vector<Detection> kept_by(std::vector<Detection> all, const std::vector<int>& classes, size_t max_det) {
  std::vector<Detection> out;
  for (const Detection& d : all)
    if (classes.empty() || std::count(classes.begin(), classes.end(), d.class_id) > 0) out.push_back(d);
  while (out.size() > max_det) {
    size_t worst = 0;
    for (size_t k = 1; k < out.size(); ++k)
      if (out[k].conf <= out[worst].conf) worst = k;
    out.erase(out.begin() + long(worst));
  }
  return out;
}

inline bool same_bits(const std::vector<Detection>& a, const std::vector<Detection>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Detection)) == 0);
}

// ---- Segmentation masks -------------------------------------------------------------------------

constexpr float kMaskTolerance = 2e-3f;

// The soft mask of one object from the reference prototypes: on the quarter-resolution grid, the
// sigmoid of the coefficients' combination inside the box's region (the box cut at the input's
// edges, corners truncated), zero elsewhere, then resized bilinearly to the input size.
inline cv::Mat expected_mask(const Tensor& proto, const float* coefficients, const float* bbox, cv::Size input) {
  const int grid_w = input.width / 4, grid_h = input.height / 4;
  float l = std::max(bbox[0], 0.0f) / 4, t = std::max(bbox[1], 0.0f) / 4;
  float r = std::min(bbox[2], float(input.width)) / 4, b = std::min(bbox[3], float(input.height)) / 4;
  cv::Rect region = cv::Rect(int(l), int(t), int(r - l), int(b - t)) & cv::Rect(0, 0, grid_w, grid_h);
  cv::Mat grid = cv::Mat::zeros(grid_h, grid_w, CV_32FC1);
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x) {
      double e = 0;
      for (int j = 0; j < 32; ++j) e += double(proto.values[(size_t(j) * grid_h + y) * grid_w + x]) * coefficients[j];
      grid.at<float>(y, x) = float(1 / (1 + std::exp(-e)));
    }
  cv::Mat mask;
  cv::resize(grid, mask, input, 0, 0, cv::INTER_LINEAR);
  return mask;
}

constexpr bool kHostPostProcess = KORVANE_CUDA_POST_PROCESS[0] == 'c';

// ---- Whole comparisons ----------------------------------------------------------------------------

// One image's detections against the reference pipeline of the task's fixture: the candidates of
// the reference decoder through per-class NMS (or the device rule) at the given thresholds, in host
// order on the host path.
struct Comparison {
  Tensor ref;
  std::vector<Candidate> c;
  std::vector<size_t> pairs;  // candidate of each detection, SIZE_MAX when it has none
  size_t required = 0;        // detections that the reference demands
};

inline Comparison compare_detections(const std::string& task, size_t image, const std::vector<Detection>& dets,
                                     bool device_rule, const std::string& what, float conf_thresh = kConfThresh,
                                     float nms_thresh = kNmsThresh) {
  Comparison cmp;
  cmp.ref = read_tensor(ref_file(task, "candidates_" + std::to_string(image) + ".bin"));
  cmp.c = candidates(cmp.ref);
  Expected e = expected_results(cmp.c, device_rule, conf_thresh, nms_thresh);
  cmp.pairs = match(dets, cmp.c, e, what);
  if (!device_rule) expect_host_order(dets, what);
  cmp.required = e.required.size();
  return cmp;
}

// The masks of one image: one float mask of the network input's size per detection, equal to the
// mask that the reference prototypes and coefficients give. Returns how many were compared.
inline size_t compare_masks(const std::string& task, size_t image, const std::vector<Detection>& dets,
                            const std::vector<cv::Mat>& masks, const Comparison& cmp, const std::string& what,
                            cv::Size input = cv::Size(kInputW, kInputH)) {
  Tensor proto = read_tensor(ref_file(task, "proto_" + std::to_string(image) + ".bin"));
  if (proto.values.size() != size_t(32) * (input.height / 4) * (input.width / 4)) {
    ADD_FAILURE() << what << ": reference prototypes of " << proto.values.size() << " floats";
    return 0;
  }
  EXPECT_EQ(masks.size(), dets.size()) << what;
  size_t compared = 0;
  for (size_t k = 0; k < std::min(masks.size(), dets.size()); ++k) {
    const cv::Mat& got = masks[k];
    EXPECT_EQ(got.type(), CV_32FC1) << what;
    EXPECT_EQ(got.size(), input) << what;
    if (cmp.pairs[k] == SIZE_MAX || got.type() != CV_32FC1 || got.size() != input) continue;
    const float* coefficients = cmp.c[cmp.pairs[k]].r + 6;
    for (int j = 0; j < 32; ++j) EXPECT_NEAR(dets[k].mask[j], coefficients[j], kConfTolerance) << what;
    // The library's own box sets the region, so that a corner on a grid line cannot shift it.
    cv::Mat want = expected_mask(proto, coefficients, dets[k].bbox, input);
    EXPECT_LT(cv::norm(got, want, cv::NORM_INF), kMaskTolerance)
        << what << ": mask " << k << " of " << describe(dets[k]);
    ++compared;
  }
  return compared;
}

}  // namespace fixture
