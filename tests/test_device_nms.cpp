/*
 * Feeds hand-made detection buffers through the CUDA decode and suppression steps and checks the
 * records that come back. Tests list candidates, output_buffer lays them out as raw floats, and
 * run uploads them, queues zeroing, decoding and suppression on one stream, waits and reads the
 * slots. The fixture's suppress enters halfway, with slots written by the test, so overlap rules
 * can be tried without decoding. Both kinds of buffer hold a count followed by records of fixed
 * stride, and no test relies on which slot a decoded candidate lands in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "config.h"
#include "device_array.h"
#include "postprocess.h"
#include "types.h"

namespace {

constexpr int kDetFloats = sizeof(Detection) / sizeof(float);
constexpr int kOutputFloats = 1 + kMaxNumOutputBbox * kDetFloats;
constexpr int kDecodeFloats = 1 + kMaxNumOutputBbox * bbox_element;
// Exactly representable, so it can be compared with ==, and unlike anything a slot gets here: the
// tests use no negative coordinate, confidence, class or flag.
constexpr float kSentinel = -7.0f;

struct Candidate {
  std::array<float, 4> box;
  float conf;
  int class_id;
};

// A detection output buffer as the output layer leaves it: the count, the records, and NaN in
// every field the decoder must not look at.
std::vector<float> output_buffer(const std::vector<Candidate>& candidates, float count) {
  // Records past the candidates stay NaN as well. NaN equals nothing, itself included, so one that
  // leaked into a checked value would fail the comparison.
  std::vector<float> out(kOutputFloats, std::numeric_limits<float>::quiet_NaN());
  // The count is passed apart from the list so that a test can make the two disagree, such as 0
  // for one record or 1200 for 1000.
  out[0] = count;
  for (size_t i = 0; i < candidates.size(); ++i) {
    Detection det;
    std::fill(std::begin(det.mask), std::end(det.mask), std::numeric_limits<float>::quiet_NaN());
    std::fill(std::begin(det.keypoints), std::end(det.keypoints), std::numeric_limits<float>::quiet_NaN());
    std::copy(candidates[i].box.begin(), candidates[i].box.end(), det.bbox);
    det.conf = candidates[i].conf;
    det.class_id = candidates[i].class_id;
    // Record i starts after the count and i strides. Nothing checks the bound, so candidates may
    // hold at most kMaxNumOutputBbox entries.
    std::memcpy(&out[1 + i * kDetFloats], &det, sizeof det);
  }
  return out;
}

std::vector<float> output_buffer(const std::vector<Candidate>& candidates) {
  return output_buffer(candidates, float(candidates.size()));
}

struct Slot {
  std::array<float, 4> box;
  float conf, class_value, keep;
};

// Reads slot k without a range check, so k must lie below the number of slots in the buffer. The
// field order must match the one suppress writes.
Slot slot_at(const std::vector<float>& decode, int k) {
  const float* r = &decode[1 + k * bbox_element];
  return Slot{{r[0], r[1], r[2], r[3]}, r[4], r[5], r[6]};
}

// The front-ends' order on their stream: zero, decode, suppress. The decode buffer has a sentinel
// tail, checked untouched, so a write past max_objects slots shows.
class DeviceNms : public ::testing::Test {
 protected:
  std::vector<float> run(const std::vector<float>& output, float conf_thresh, float nms_thresh,
                         int max_objects = kMaxNumOutputBbox, bool suppress = true) {
    DeviceArray<float> predict(output);
    const size_t decode_floats = 1 + size_t(max_objects) * bbox_element;
    DeviceArray<float> decode(decode_floats + 64);
    decode.fill(kSentinel);
    // Covers the count and the slots but not the tail. Slots left unfilled must read as zeros,
    // where the fill above would have left -7.
    CUDA_CHECK(cudaMemsetAsync(decode.get(), 0, decode_floats * sizeof(float), stream_.get()));
    cuda_decode(predict.get(), kOutputFloats, conf_thresh, decode.get(), max_objects, stream_.get());
    if (suppress) cuda_nms(decode.get(), nms_thresh, max_objects, stream_.get());
    // Work queued on the stream may still be running here. Both device arrays have to outlive it,
    // and the slots are settled only afterwards.
    stream_.synchronize();
    std::vector<float> host = decode.read();
    for (size_t i = decode_floats; i < host.size(); ++i) EXPECT_EQ(host[i], kSentinel) << "written past slot end";
    host.resize(decode_floats);
    return host;
  }

  // Runs only the suppression on a decode buffer laid out by the test.
  std::vector<float> suppress(const std::vector<Slot>& slots, float nms_thresh) {
    std::vector<float> host(kDecodeFloats, 0.0f);
    host[0] = float(slots.size());
    for (size_t k = 0; k < slots.size(); ++k) {
      const Slot& s = slots[k];
      float rec[bbox_element] = {s.box[0], s.box[1], s.box[2], s.box[3], s.conf, s.class_value, s.keep};
      std::copy(rec, rec + bbox_element, &host[1 + k * bbox_element]);
    }
    DeviceArray<float> decode(host);
    cuda_nms(decode.get(), nms_thresh, kMaxNumOutputBbox, stream_.get());
    stream_.synchronize();
    return decode.read();
  }

  TestStream stream_;
};

TEST_F(DeviceNms, CountZeroTakesNoSlot) {
  // The record itself would pass with 0.9, so a decoder that ignored the count would fill slot 0.
  std::vector<float> decode = run(output_buffer({{{0, 0, 10, 10}, 0.9f, 1}}, 0.0f), kConfThresh, kNmsThresh);
  EXPECT_EQ(decode[0], 0.0f);
  EXPECT_EQ(slot_at(decode, 0).keep, 0.0f);
}

TEST_F(DeviceNms, EveryCandidateTakesASlotButOnlyConfidentOnesFillIt) {
  // Far apart, so that suppression keeps all that pass. 0.5 equals the threshold and passes here.
  std::vector<Candidate> candidates = {{{0, 0, 10, 10}, 0.3f, 2},
                                       {{100, 0, 110, 10}, 0.9f, 3},
                                       {{200, 0, 210, 10}, 0.1f, 4},
                                       {{300, 0, 310, 10}, kConfThresh, 5},
                                       {{400, 0, 410, 10}, 0.49999997f, 6}};
  std::vector<float> decode = run(output_buffer(candidates), kConfThresh, kNmsThresh);
  EXPECT_EQ(decode[0], 5.0f);
  int filled = 0;
  for (int k = 0; k < 5; ++k) {
    Slot s = slot_at(decode, k);
    // No two boxes overlap, so a cleared flag here means the slot was not filled, rather than
    // suppressed.
    if (s.keep == 0.0f) {
      for (float v : {s.box[0], s.box[1], s.box[2], s.box[3], s.conf, s.class_value})
        EXPECT_EQ(v, 0.0f) << "slot " << k << " should be an empty record";
      continue;
    }
    ++filled;
    EXPECT_EQ(s.keep, 1.0f);
    // Slots may come in any order, so the candidate is found from its left edge: 300 / 100 gives
    // 3.
    int source = int(s.box[0]) / 100;
    EXPECT_TRUE(source == 1 || source == 3) << "slot " << k << " holds candidate " << source;
    EXPECT_EQ(s.conf, candidates[source].conf);
    EXPECT_EQ(s.class_value, float(candidates[source].class_id));
    EXPECT_EQ(s.box, candidates[source].box);
  }
  EXPECT_EQ(filled, 2);

  std::vector<std::vector<Detection>> results;
  batch_process(results, decode.data(), 1, bbox_element, {cv::Mat()});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].size(), 2u);
}

TEST_F(DeviceNms, ClassSurvivesTheRoundTripThroughBatchProcess) {
  // The class goes in as an integer, sits in the slot as the float 17.0 and comes out as an
  // integer again. 0.75 and 50 are exact in binary, so plain equality is fair.
  std::vector<float> decode = run(output_buffer({{{5, 6, 50, 60}, 0.75f, 17}}), kConfThresh, kNmsThresh);
  EXPECT_EQ(slot_at(decode, 0).class_value, 17.0f);
  std::vector<std::vector<Detection>> results;
  batch_process(results, decode.data(), 1, bbox_element, {cv::Mat()});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].size(), 1u);
  EXPECT_EQ(results[0][0].class_id, 17);
  EXPECT_EQ(results[0][0].conf, 0.75f);
  EXPECT_EQ(results[0][0].bbox[2], 50.0f);
}

TEST_F(DeviceNms, CountsBeyondTheBuffersAreLimited) {
  // The output layer counted 1200 candidates but holds 1000 records; 1000 decode a slot each.
  std::vector<Candidate> many;
  // Boxes are 10 wide and start 20 apart, so suppression has nothing to clear.
  for (int i = 0; i < kMaxNumOutputBbox; ++i) many.push_back({{float(20 * i), 0, float(20 * i + 10), 10}, 0.9f, 0});
  std::vector<float> decode = run(output_buffer(many, 1200.0f), kConfThresh, kNmsThresh);
  EXPECT_EQ(decode[0], float(kMaxNumOutputBbox));
  int kept = 0;
  for (int k = 0; k < kMaxNumOutputBbox; ++k) kept += slot_at(decode, k).keep == 1.0f;
  EXPECT_EQ(kept, kMaxNumOutputBbox);

  // Fewer slots than candidates: the count goes on, no slot past the last is written (checked by run).
  decode = run(output_buffer(std::vector<Candidate>(many.begin(), many.begin() + 5)), kConfThresh, kNmsThresh, 3);
  // The count can exceed the number of slots, so code that walks the slots has to cap it by
  // max_objects.
  EXPECT_EQ(decode[0], 5.0f);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(slot_at(decode, k).keep, 1.0f) << "slot " << k;
}

TEST_F(DeviceNms, OverlapIsSuppressedWithinAClassOnly) {
  // IoU 81 / 119 = 0.68 between the first two; the third is the second's box in another class.
  std::vector<Candidate> candidates = {{{0, 0, 10, 10}, 0.9f, 1}, {{1, 1, 11, 11}, 0.8f, 1}, {{1, 1, 11, 11}, 0.7f, 2}};
  std::vector<float> decode = run(output_buffer(candidates), kConfThresh, kNmsThresh);
  std::vector<std::vector<Detection>> results;
  batch_process(results, decode.data(), 1, bbox_element, {cv::Mat()});
  ASSERT_EQ(results[0].size(), 2u);
  // The order of the results is left open, so the confidences are sorted before comparing. 0.7
  // survives although it has the same box as the suppressed 0.8.
  std::vector<float> kept_conf = {results[0][0].conf, results[0][1].conf};
  std::sort(kept_conf.begin(), kept_conf.end());
  EXPECT_EQ(kept_conf, (std::vector<float>{0.7f, 0.9f}));
}

// keep[i] is the flag expected for slots[i], so both lists need the same length. Overlapping
// records of one class must differ in confidence, since a tie is decided by slot position.
struct SuppressionCase {
  const char* name;
  std::vector<Slot> slots;  // in a first slot order; every order must give the same flags
  std::vector<float> keep;
  float threshold;
};

class DeviceNmsSuppression : public DeviceNms, public ::testing::WithParamInterface<SuppressionCase> {};

void PrintTo(const SuppressionCase& c, std::ostream* os) { *os << c.name; }

TEST_P(DeviceNmsSuppression, KeepFlagsDoNotDependOnSlotOrder) {
  const SuppressionCase& c = GetParam();
  std::vector<int> order(c.slots.size());
  // next_permutation visits every order only when it starts from the sorted one; three records
  // give 3! = 6 runs.
  std::iota(order.begin(), order.end(), 0);
  do {
    std::vector<Slot> slots;
    for (int i : order) slots.push_back(c.slots[i]);
    std::vector<float> decode = suppress(slots, c.threshold);
    for (size_t k = 0; k < order.size(); ++k) {
      Slot s = slot_at(decode, int(k));
      // order[k] names the record in slot k: with order {2, 0, 1}, slot 0 is compared with
      // keep[2].
      EXPECT_EQ(s.keep, c.keep[order[k]]) << "record " << order[k] << " in slot " << k;
      EXPECT_EQ(s.conf, c.slots[order[k]].conf) << "only the keep flag may change";
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// The cases pin a strict comparison: touching boxes share no area, so their IoU of 0 is not above
// a threshold of 0. The case names become part of the test names, where GoogleTest accepts
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNmsSuppression,
    ::testing::Values(
        SuppressionCase{
            "better_record_wins", {{{0, 0, 10, 10}, 0.9f, 1, 1}, {{1, 1, 11, 11}, 0.8f, 1, 1}}, {1, 0}, 0.45f},
        SuppressionCase{
            "other_class_untouched", {{{0, 0, 10, 10}, 0.9f, 1, 1}, {{1, 1, 11, 11}, 0.8f, 2, 1}}, {1, 1}, 0.45f},
        SuppressionCase{"touching_boxes",
                        {{{0, 0, 10, 10}, 0.9f, 0, 1}, {{10, 0, 20, 10}, 0.8f, 0, 1}, {{0, 10, 10, 20}, 0.7f, 0, 1}},
                        {1, 1, 1},
                        0.0f},
        // IoU exactly 0.5: not above a threshold of 0.5.
        SuppressionCase{
            "iou_equal_to_threshold", {{{0, 0, 10, 10}, 0.9f, 3, 1}, {{0, 0, 10, 5}, 0.8f, 3, 1}}, {1, 1}, 0.5f},
        SuppressionCase{
            "iou_just_above_threshold", {{{0, 0, 10, 10}, 0.9f, 3, 1}, {{0, 0, 10, 5}, 0.8f, 3, 1}}, {1, 0}, 0.49f},
        // A overlaps B (IoU 0.54), B overlaps C (0.54), A and C do not (0.25). B, though suppressed,
        // still suppresses C: keep flags are never read.
        SuppressionCase{"chain",
                        {{{0, 0, 10, 10}, 0.9f, 0, 1}, {{3, 0, 13, 10}, 0.8f, 0, 1}, {{6, 0, 16, 10}, 0.7f, 0, 1}},
                        {1, 0, 0},
                        0.45f},
        // An empty slot (flag already 0) still counts as a record of class 0 with confidence 0.
        SuppressionCase{"cleared_record_still_suppresses",
                        {{{0, 0, 10, 10}, 0.9f, 0, 0}, {{1, 1, 11, 11}, 0.8f, 0, 1}},
                        {0, 0},
                        0.45f}),
    [](const ::testing::TestParamInfo<SuppressionCase>& info) { return info.param.name; });

// On a tie the later slot wins. Running both orders shows that position decides, not the box, and
// that one of two equal records survives rather than both or neither.
TEST_F(DeviceNms, EqualConfidenceClearsTheEarlierSlot) {
  Slot a{{0, 0, 10, 10}, 0.8f, 4, 1};
  Slot b{{1, 1, 11, 11}, 0.8f, 4, 1};
  for (bool swap : {false, true}) {
    std::vector<float> decode = suppress(swap ? std::vector<Slot>{b, a} : std::vector<Slot>{a, b}, 0.45f);
    EXPECT_EQ(slot_at(decode, 0).keep, 0.0f) << "swap " << swap;
    EXPECT_EQ(slot_at(decode, 1).keep, 1.0f) << "swap " << swap;
  }
}

}  // namespace
