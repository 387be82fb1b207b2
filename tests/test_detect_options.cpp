// The detection options: which records the shared post-processing keeps, and the values the
// front-ends refuse.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "detect_options.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"
#include "postprocess.h"

namespace {

using korvane::DetectOptions;

// The stride of one record in the candidate buffer, in floats. Records are copied there as raw
// bytes, so the size of Detection has to be a whole number of floats.
constexpr int kDetFloats = sizeof(Detection) / sizeof(float);

// A record whose mask and keypoints differ from any other's, so that a copy that drops or mixes
// fields shows.
Detection make_det(float left, float conf, int class_id) {
  // The counter lives for the whole process, so two calls with equal arguments still give
  // different records. Expected values therefore have to be taken from the same vector that was
  // fed in, not built again.
  static float serial = 0;
  serial += 1;
  Detection d;
  // The box is left, top, right, bottom. Each one is 20 by 20 on rows 10 to 30, so boxes whose
  // left edges are 20 or more apart do not overlap.
  d.bbox[0] = left;
  d.bbox[1] = 10;
  d.bbox[2] = left + 20;
  d.bbox[3] = 30;
  d.conf = conf;
  d.class_id = class_id;
  for (int k = 0; k < 32; ++k) d.mask[k] = serial * 100 + k;
  for (int k = 0; k < kNumberOfPoints * 3; ++k) d.keypoints[k] = -serial * 100 - k;
  return d;
}

// Comparing bytes covers the mask and keypoints too, and is stricter than comparing floats: 0 and
// -0 count as different.
bool same_bits(const Detection& a, const Detection& b) { return std::memcmp(&a, &b, sizeof(Detection)) == 0; }

// The wanted values are indices into records, in the expected order. A size mismatch returns
// before the loop, which keeps got[k] in range, but it leaves only this helper and the calling
// test goes on.
void expect_records(const std::vector<Detection>& got, const std::vector<Detection>& records,
                    const std::vector<size_t>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_TRUE(same_bits(got[k], records[want[k]])) << what << ": result " << k << " should be record " << want[k];
}

// Both thresholds stay at their defaults, so a case built here varies only the class list and the
// limit.
DetectOptions options(std::vector<int> classes, int max_det) {
  DetectOptions o;
  o.classes = std::move(classes);
  o.max_det = max_det;
  return o;
}

TEST(ApplyDetectOptions, KeepsTheChosenClassesThenTheMostConfidentInTheirOrder) {
  // Boxes apart, in the order of one class after another as the host path gives them.
  const std::vector<Detection> records = {make_det(0, 0.6f, 2), make_det(40, 0.9f, 0), make_det(80, 0.8f, 2),
                                          make_det(120, 0.7f, 1), make_det(160, 0.8f, 0)};
  struct Case {
    const char* name;
    DetectOptions options;
    std::vector<size_t> kept;
  };
  // By index the confidences are 0.6, 0.9, 0.8, 0.7, 0.8. A limit of 2 takes record 1, then record
  // 2, which wins its tie with record 4 by coming first. A limit of 4 drops only record 0 and
  // leaves 1, 2, 3, 4, where sorting would give 1, 2, 4, 3. In the last case the classes must be
  // filtered first: limiting first would pick record 1, of class 0, and leave nothing.
  const std::vector<Case> cases = {
      {"defaults keep everything", DetectOptions{}, {0, 1, 2, 3, 4}},
      {"one class", options({2}, kMaxNumOutputBbox), {0, 2}},
      {"two classes, listed in any order", options({2, 0}, kMaxNumOutputBbox), {0, 1, 2, 4}},
      {"a class listed twice", options({2, 2}, kMaxNumOutputBbox), {0, 2}},
      {"a class with no detection", options({7}, kMaxNumOutputBbox), {}},
      {"the single best", options({}, 1), {1}},
      {"of equal confidences the earlier", options({}, 2), {1, 2}},
      {"the best three", options({}, 3), {1, 2, 4}},
      {"the best four in their order, not by confidence", options({}, 4), {1, 2, 3, 4}},
      {"as many as there are", options({}, 5), {0, 1, 2, 3, 4}},
      {"the best of the chosen classes", options({1, 2}, 1), {2}},
  };
  for (const Case& c : cases) {
    // The call edits the vector in place, so each case starts from a fresh copy.
    std::vector<Detection> dets = records;
    korvane::apply_detect_options(dets, c.options);
    expect_records(dets, records, c.kept, c.name);
  }
}

// One image's candidate buffer holding the records, as the output layer leaves it.
std::vector<float> candidate_buffer(const std::vector<Detection>& records) {
  // One float for the count, then room for the maximum number of records; slots past the count
  // stay zero.
  std::vector<float> out(1 + size_t(kMaxNumOutputBbox) * kDetFloats, 0.0f);
  out[0] = float(records.size());
  for (size_t i = 0; i < records.size(); ++i) std::memcpy(&out[1 + i * kDetFloats], &records[i], sizeof(Detection));
  return out;
}

// One image's device decode buffer: each record's box, confidence, class and keep flag.
std::vector<float> decode_buffer(const std::vector<Detection>& records, const std::vector<float>& keep) {
  std::vector<float> out(1 + size_t(kMaxNumOutputBbox) * bbox_element, 0.0f);
  out[0] = float(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    float* r = &out[1 + i * bbox_element];
    std::memcpy(r, records[i].bbox, 4 * sizeof(float));
    r[4] = records[i].conf;
    // The class is stored as a float value here, whereas the candidate buffer carries the bytes of
    // the struct's own field.
    r[5] = float(records[i].class_id);
    // There must be one keep flag per record, since the index is not checked.
    r[6] = keep[i];
  }
  return out;
}

// Two overlapping boxes of class 0 (IoU 0.75), one of class 1 and two low ones.
std::vector<Detection> overlapping_records() {
  Detection a = make_det(0, 0.9f, 0), b = make_det(5, 0.8f, 0);
  b.bbox[2] = 20;  // a spans 0-20, b 5-20 on the same rows: b lies in a, with three quarters of its area
  // With the default thresholds the 0.55 record passes and the 0.3 one does not, so the confidence
  // filter has something to do on both sides.
  return {a, b, make_det(100, 0.7f, 1), make_det(200, 0.55f, 0), make_det(300, 0.3f, 1)};
}

TEST(DetectionsOfBatch, HostPathWithDefaultsIsBatchNmsByteForByte) {
  const std::vector<Detection> records = overlapping_records();
  std::vector<float> buffer = candidate_buffer(records);
  const std::vector<cv::Mat> batch = {cv::Mat(8, 8, CV_8UC3)};
  std::vector<std::vector<Detection>> want, got;
  batch_nms(want, buffer.data(), 1, int(buffer.size()), kConfThresh, kNmsThresh);
  // A null decode buffer selects the host path; the device test passes a null candidate buffer
  // instead.
  korvane::detections_of_batch(got, buffer.data(), int(buffer.size()), nullptr, batch, "c", DetectOptions{});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want[0].size(), 3u) << "the suppressed and the low records are gone";
  // These indices point into the batch_nms result, not into the five input records.
  expect_records(got[0], want[0], {0, 1, 2}, "defaults");
}

TEST(DetectionsOfBatch, HostPathTakesTheThresholdsThenTheFilter) {
  const std::vector<Detection> records = overlapping_records();
  std::vector<float> buffer = candidate_buffer(records);
  const std::vector<cv::Mat> batch = {cv::Mat(8, 8, CV_8UC3)};
  struct Case {
    const char* name;
    float conf, nms;
    std::vector<int> classes;
    int max_det;
    std::vector<size_t> kept;  // records, in the host order: class by class, best first
  };
  // By default record 1 falls to record 0, as their IoU of 0.75 is over the limit, and record 4
  // falls to the confidence threshold. Class 0 then gives 0 and 3, and class 1 gives 2. Raising
  // the IoU threshold to 0.8 brings record 1 back.
  const std::vector<Case> cases = {
      {"defaults", kConfThresh, kNmsThresh, {}, kMaxNumOutputBbox, {0, 3, 2}},
      {"a lower confidence threshold", 0.2f, kNmsThresh, {}, kMaxNumOutputBbox, {0, 3, 2, 4}},
      {"a higher one", 0.75f, kNmsThresh, {}, kMaxNumOutputBbox, {0}},
      {"an IoU threshold above the overlap", kConfThresh, 0.8f, {}, kMaxNumOutputBbox, {0, 1, 3, 2}},
      {"nothing passes a threshold of 1", 1.0f, kNmsThresh, {}, kMaxNumOutputBbox, {}},
      {"class 1 at a low threshold", 0.2f, kNmsThresh, {1}, kMaxNumOutputBbox, {2, 4}},
      {"the best two", 0.2f, 0.8f, {}, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    DetectOptions o;
    o.conf_thresh = c.conf;
    o.nms_thresh = c.nms;
    o.classes = c.classes;
    o.max_det = c.max_det;
    std::vector<std::vector<Detection>> got;
    korvane::detections_of_batch(got, buffer.data(), int(buffer.size()), nullptr, batch, "c", o);
    // An image still gets its entry when nothing passes, as in the case with a threshold of 1.
    ASSERT_EQ(got.size(), 1u) << c.name;
    expect_records(got[0], records, c.kept, c.name);
  }
}

TEST(DetectionsOfBatch, DevicePathFiltersTheKeptRecords) {
  const std::vector<Detection> records = overlapping_records();
  // Only the flag removes record 1 here. Record 4 stays despite its confidence of 0.3, which
  // leaves four results: records 0, 2, 3 and 4.
  const std::vector<float> decoded = decode_buffer(records, {1, 0, 1, 1, 1});
  const std::vector<cv::Mat> batch = {cv::Mat(8, 8, CV_8UC3)};
  std::vector<std::vector<Detection>> want;
  batch_process(want, decoded.data(), 1, bbox_element, batch);
  ASSERT_EQ(want[0].size(), 4u);

  // The decode buffer built here holds no mask or keypoints, so only the box, confidence and class
  // are compared.
  auto fields = [](const Detection& d) {
    return std::vector<float>{d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3], d.conf, float(d.class_id)};
  };
  struct Case {
    const char* name;
    DetectOptions options;
    std::vector<size_t> kept;  // of batch_process's results, in its order
  };
  // Positions 1 and 3 of the batch_process results are records 2 and 4, the two of class 1.
  const std::vector<Case> cases = {
      {"defaults take every kept record", DetectOptions{}, {0, 1, 2, 3}},
      {"class 1", options({1}, kMaxNumOutputBbox), {1, 3}},
      {"the best two in slot order", options({}, 2), {0, 1}},
      {"the best of class 0", options({0}, 1), {0}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<Detection>> got;
    korvane::detections_of_batch(got, nullptr, 0, decoded.data(), batch, "g", c.options);
    ASSERT_EQ(got.size(), 1u) << c.name;
    ASSERT_EQ(got[0].size(), c.kept.size()) << c.name;
    for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_EQ(fields(got[0][k]), fields(want[0][c.kept[k]])) << c.name;
  }
}

// Values out of range end the process with a message naming the call and the field; each
// front-end checks them, with or without a plan.
TEST(SetOptionsDeathTest, RefusesValuesOutOfRange) {
  struct Case {
    std::function<void(DetectOptions&)> change;
    std::string message;
  };
  // Each change spoils one field of a default object. The messages are regular expressions, hence
  // the escaped brackets. NaN has its own case because it compares false with both bounds, so a
  // test for being below 0 or above 1 would miss it.
  const std::vector<Case> cases = {
      {[](DetectOptions& o) { o.conf_thresh = 1.5f; }, "conf_thresh is 1.5; it must be in \\[0, 1\\]"},
      {[](DetectOptions& o) { o.conf_thresh = -0.1f; }, "conf_thresh is -0.1; it must be in \\[0, 1\\]"},
      {[](DetectOptions& o) { o.conf_thresh = std::nanf(""); }, "conf_thresh is nan; it must be in"},
      {[](DetectOptions& o) { o.nms_thresh = 2.0f; }, "nms_thresh is 2; it must be in \\[0, 1\\]"},
      {[](DetectOptions& o) {
         o.classes = {0, -3};
       },
       "class id -3 in classes; class ids are 0 or more"},
      {[](DetectOptions& o) { o.max_det = 0; }, "max_det is 0; it must be 1 or more"},
  };
  for (const Case& c : cases) {
    DetectOptions o;
    c.change(o);
    // The statement runs in a child process, so the loop carries on after each expected death.
    EXPECT_DEATH(korvane::korvane_detector("").set_options(o), "korvane_detector::set_options: " + c.message);
  }
  DetectOptions bad;
  bad.max_det = -1;
  EXPECT_DEATH(korvane::korvane_pose_detector("").set_options(bad), "korvane_pose_detector::set_options: max_det");
  EXPECT_DEATH(korvane::korvane_seg_detector("").set_options(bad), "korvane_seg_detector::set_options: max_det");
}

TEST(SetOptions, TakesTheEdgesOfEveryRange) {
  DetectOptions o;
  o.conf_thresh = 0;
  o.nms_thresh = 1;
  o.classes = {0};
  o.max_det = 1;
  korvane::korvane_detector("").set_options(o);
  // The thresholds swap ends, so 0 and 1 are each tried for both, while the class list and limit
  // keep their smallest allowed values.
  o.conf_thresh = 1;
  o.nms_thresh = 0;
  korvane::korvane_seg_detector("").set_options(o);
  // Reaching here is the check: a refused value ends the process.
  SUCCEED();
}

}  // namespace
