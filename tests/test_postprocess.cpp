/*
 * Checks the host post-processing functions on small hand-built buffers whose results can be
 * worked out by hand. The nms and batch_nms tests fill detection output buffers, while the decode
 * tests fill buffers of narrower records with a keep flag; in both, a float count comes before the
 * records. The last tests map boxes and keypoints from network input coordinates back to image
 * pixels. Helpers write records but mostly leave the count to the test, so a count that disagrees
 * with the stored records can be set on purpose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "postprocess.h"

namespace {

constexpr int kDetFloats = sizeof(Detection) / sizeof(float);
// The leading 1 is the record count, itself stored as a float, so record s starts at float 1 + s *
// kDetFloats.
constexpr int kOutputFloats = 1 + kMaxNumOutputBbox * kDetFloats;
constexpr int kDecodeFloats = 1 + kMaxNumOutputBbox * bbox_element;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A record whose mask and keypoints differ from those of any other record, so that a copy that
// mixes up or drops fields shows.
Detection make_det(float l, float t, float r, float b, float conf, int class_id) {
  // The static counter runs on across all tests. The first record gets mask values from 1000 to
  // 1031 and keypoints from -1000 downwards, the second starts at 2000 and -2000, so a stray value
  // points to its source record.
  static float serial = 0.0f;
  serial += 1.0f;
  Detection d;
  d.bbox[0] = l;
  d.bbox[1] = t;
  d.bbox[2] = r;
  d.bbox[3] = b;
  d.conf = conf;
  d.class_id = class_id;
  for (int k = 0; k < 32; k++) d.mask[k] = serial * 1000.0f + k;
  for (int k = 0; k < kNumberOfPoints * 3; k++) d.keypoints[k] = -serial * 1000.0f - k;
  return d;
}

// A byte comparison also accepts a NaN that was copied unchanged, which == on the fields would
// report as different.
bool same_bits(const Detection& a, const Detection& b) { return std::memcmp(&a, &b, sizeof(Detection)) == 0; }

// Detection output buffer of one image with room for `capacity` records.
struct OutputBuffer {
  std::vector<float> floats;
  // The vector starts zeroed, so the count is 0 until a test sets floats[0]; put() does not touch
  // it. The slot passed to put() must be below the capacity, since it is not checked there.
  explicit OutputBuffer(int capacity = kMaxNumOutputBbox) : floats(1 + static_cast<size_t>(capacity) * kDetFloats) {}
  float* data() { return floats.data(); }
  void put(int slot, const Detection& d) { std::memcpy(&floats[1 + slot * kDetFloats], &d, sizeof(Detection)); }
};

OutputBuffer output_holding(const std::vector<Detection>& dets) {
  // The buffer has the default capacity, so dets may hold at most kMaxNumOutputBbox records.
  OutputBuffer out;
  for (size_t i = 0; i < dets.size(); i++) out.put(static_cast<int>(i), dets[i]);
  out.floats[0] = static_cast<float>(dets.size());
  return out;
}

void expect_records(const std::vector<Detection>& got, const std::vector<Detection>& records,
                    const std::vector<int>& expected) {
  // The size must match before the loop indexes got. ASSERT_EQ leaves only this helper, so the
  // calling test goes on to its next case.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_TRUE(same_bits(got[i], records[expected[i]]))
        << "output " << i << " should be record " << expected[i] << " unchanged; got conf " << got[i].conf << " class "
        << got[i].class_id << " left " << got[i].bbox[0];
  }
}

TEST(Nms, FiltersSuppressesAndOrdersByClass) {
  struct Case {
    const char* name;
    std::vector<Detection> records;
    float nms_thresh;
    std::vector<int> survivors;  // indexes into records, in output order
  };
  // The nearest float above the threshold shows that the comparison is strict: kConfThresh itself
  // is dropped and the very next value is kept.
  const float just_above = std::nextafter(kConfThresh, 1.0f);
  // Same-class boxes with IoU exactly 0.5: intersection 2, union 4.
  const Detection a = make_det(0, 0, 3, 1, 0.9f, 0);
  const Detection b = make_det(1, 0, 4, 1, 0.8f, 0);
  // Overlaps behind the less obvious cases: the equal-confidence boxes share 90 of 110, about
  // 0.82. Two zero-area boxes give 0 / 0, and a NaN is not above any threshold, so neither goes.
  // In the last case A and B share 70 of 130, about 0.54, as do B and C, but A and C share only 40
  // of 160, or 0.25; C would be lost if the already removed B still counted.
  const std::vector<Case> cases = {
      {"confidence equal to the threshold and NaN are dropped",
       {make_det(0, 0, 10, 10, kConfThresh, 0), make_det(50, 0, 60, 10, just_above, 0),
        make_det(100, 0, 110, 10, kNaN, 0)},
       kNmsThresh,
       {1}},
      {"IoU equal to the threshold keeps both", {a, b}, 0.5f, {0, 1}},
      {"IoU above the threshold keeps the more confident", {b, a}, kNmsThresh, {1}},
      {"different classes never suppress",
       {make_det(0, 0, 10, 10, 0.9f, 3), make_det(0, 0, 10, 10, 0.8f, 1)},
       kNmsThresh,
       {1, 0}},
      {"equal confidence: the smaller left edge survives",
       {make_det(2, 0, 12, 10, 0.7f, 0), make_det(1, 0, 11, 10, 0.7f, 0)},
       kNmsThresh,
       {1}},
      {"zero-area boxes at one point have NaN IoU and both survive",
       {make_det(5, 5, 5, 5, 0.9f, 0), make_det(5, 5, 5, 5, 0.8f, 0)},
       kNmsThresh,
       {0, 1}},
      {"classes 2, 0, 2 come out as 0, then 2 by confidence",
       {make_det(0, 0, 10, 10, 0.6f, 2), make_det(20, 0, 30, 10, 0.7f, 0), make_det(40, 0, 50, 10, 0.9f, 2)},
       kNmsThresh,
       {1, 2, 0}},
      // A overlaps B, B overlaps C, A and C do not: greedy removal of B leaves C.
      {"a suppressed record suppresses nothing",
       {make_det(6, 0, 16, 10, 0.7f, 4), make_det(0, 0, 10, 10, 0.9f, 4), make_det(3, 0, 13, 10, 0.8f, 4)},
       kNmsThresh,
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer out = output_holding(c.records);
    std::vector<Detection> res;
    nms(res, out.data(), kConfThresh, c.nms_thresh);
    expect_records(res, c.records, c.survivors);
  }
}

TEST(Nms, CountZeroAppendsNothingAndKeepsExistingResults) {
  const std::vector<Detection> records = {make_det(0, 0, 10, 10, 0.9f, 0), make_det(20, 0, 30, 10, 0.9f, 1)};
  OutputBuffer out = output_holding(records);
  // The records stay in the buffer behind a count of 0, so code that looked at the contents
  // instead of the count would report them.
  out.floats[0] = 0.0f;
  // Class 9 would sort behind classes 0 and 1. Finding this record still in front after the second
  // call shows that nms orders only what it appends and leaves earlier entries in place.
  const Detection earlier = make_det(1, 2, 3, 4, 0.6f, 9);
  std::vector<Detection> res = {earlier};
  nms(res, out.data(), kConfThresh, kNmsThresh);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(same_bits(res[0], earlier));

  out.floats[0] = 2.0f;
  nms(res, out.data(), kConfThresh, kNmsThresh);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_TRUE(same_bits(res[0], earlier));
  EXPECT_TRUE(same_bits(res[1], records[0]));
  EXPECT_TRUE(same_bits(res[2], records[1]));
}

TEST(Nms, CountAboveCapacityReadsOnlyTheStoredRecords) {
  // One record of room beyond the capacity, holding a record that must never be read.
  OutputBuffer out(kMaxNumOutputBbox + 1);
  // Boxes are 5 wide and start 10 apart, so none suppresses another and the result size equals the
  // number of records read.
  for (int k = 0; k < kMaxNumOutputBbox; k++) out.put(k, make_det(k * 10.0f, 0, k * 10.0f + 5, 5, 0.9f, 0));
  const int poison_class = 7;
  // This box coincides with record 0 but has another class, so suppression could not hide it if it
  // were read.
  out.put(kMaxNumOutputBbox, make_det(0, 0, 5, 5, 0.99f, poison_class));
  // The count has to exceed kMaxNumOutputBbox for the limit to come into play.
  out.floats[0] = 1200.0f;
  std::vector<Detection> res;
  nms(res, out.data(), kConfThresh, kNmsThresh);
  ASSERT_EQ(res.size(), static_cast<size_t>(kMaxNumOutputBbox));
  for (const Detection& d : res) ASSERT_NE(d.class_id, poison_class);
  // Equal confidence everywhere: ascending left edge.
  for (int k = 0; k < kMaxNumOutputBbox; k++) ASSERT_EQ(res[k].bbox[0], k * 10.0f);
}

// Detection::class_id is an int inside a buffer of floats. The bits of 17 read as a float are
// about 2.4e-44, which would convert to class 0, so the field must be copied bitwise.
TEST(Nms, ClassIdIsReadAsTheStoredBitPattern) {
  for (int class_id : {1, 17, kNumClass - 1}) {
    SCOPED_TRACE(class_id);
    OutputBuffer out;
    out.floats[0] = 1.0f;
    float* record = &out.floats[1];
    // Floats 0 to 3 of a record are the box and float 4 the confidence, which puts the class at
    // float 5.
    const float box_and_conf[5] = {10, 20, 30, 40, 0.75f};
    std::memcpy(record, box_and_conf, sizeof(box_and_conf));
    std::memcpy(record + 5, &class_id, sizeof(int));  // bits, not the value
    std::vector<Detection> res;
    nms(res, out.data(), kConfThresh, kNmsThresh);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].class_id, class_id);
    EXPECT_EQ(res[0].conf, 0.75f);
  }
}

TEST(Nms, NanLeftEdgesSortAfterNumbersOfEqualConfidence) {
  // Enough records for the sort's partitioning to run; NaN left edges must not break the order.
  std::vector<Detection> records;
  std::vector<float> finite_edges;
  for (int k = 0; k < 40; k++) {
    // Every third record from k = 0 gets a NaN edge, 14 of the 40. The other edges run from 780
    // down to 40, so the input is in descending order and must really be sorted. A comparator
    // using plain < would treat NaN as equivalent to every number, which is not a valid ordering
    // for std::sort.
    float left = (k % 3 == 0) ? kNaN : (40 - k) * 20.0f;
    if (!std::isnan(left)) finite_edges.push_back(left);
    records.push_back(make_det(left, 0, std::isnan(left) ? 5.0f : left + 5, 5, 0.8f, 0));
  }
  OutputBuffer out = output_holding(records);
  std::vector<Detection> res;
  nms(res, out.data(), kConfThresh, kNmsThresh);
  ASSERT_EQ(res.size(), records.size());
  std::sort(finite_edges.begin(), finite_edges.end());
  for (size_t i = 0; i < res.size(); i++) {
    // The 26 finite edges come first in ascending order. NaN never equals itself, so the remaining
    // 14 need isnan instead of EXPECT_EQ.
    if (i < finite_edges.size()) {
      EXPECT_EQ(res[i].bbox[0], finite_edges[i]) << "output " << i;
    } else {
      EXPECT_TRUE(std::isnan(res[i].bbox[0])) << "output " << i;
    }
  }
}

TEST(BatchNms, OneListPerImageAtTheCallersStride) {
  // The three extra floats make the stride differ from the buffer length. A reader stepping by
  // kOutputFloats would look for the second image's count three floats too early.
  const int stride = kOutputFloats + 3;
  const int batch = 3;
  std::vector<float> output(static_cast<size_t>(stride) * batch, 0.0f);
  auto put = [&](int image, int slot, const Detection& d) {
    std::memcpy(&output[static_cast<size_t>(image) * stride + 1 + slot * kDetFloats], &d, sizeof(Detection));
  };
  const Detection first = make_det(0, 0, 10, 10, 0.9f, 0);
  const Detection cat = make_det(0, 0, 10, 10, 0.7f, 15);
  const Detection dog = make_det(0, 0, 10, 10, 0.8f, 16);
  put(0, 0, first);
  output[0] = 1.0f;
  put(1, 0, make_det(0, 0, 10, 10, 0.9f, 0));
  output[stride] = 0.0f;
  // The dog is stored first and is more confident, yet the cat must come out first because class
  // 15 precedes class 16. Their identical boxes do not suppress each other across classes.
  put(2, 0, dog);
  put(2, 1, cat);
  output[2 * stride] = 2.0f;

  const Detection earlier = make_det(1, 2, 3, 4, 0.6f, 9);
  // One list exists beforehand. It must be extended for image 0 and the outer vector grown to
  // three lists, not to four.
  std::vector<std::vector<Detection>> res_batch = {{earlier}};
  batch_nms(res_batch, output.data(), batch, stride, kConfThresh, kNmsThresh);
  ASSERT_EQ(res_batch.size(), 3u);
  expect_records(res_batch[0], {earlier, first}, {0, 1});
  EXPECT_TRUE(res_batch[1].empty());
  expect_records(res_batch[2], {cat, dog}, {0, 1});
}

// Callers can index the result by image even when nothing was detected.
TEST(BatchNms, CountZeroStillGivesOneListPerImage) {
  std::vector<float> output(2 * static_cast<size_t>(kOutputFloats), 0.0f);
  std::vector<std::vector<Detection>> res_batch;
  batch_nms(res_batch, output.data(), 2, kOutputFloats, kConfThresh, kNmsThresh);
  ASSERT_EQ(res_batch.size(), 2u);
  EXPECT_TRUE(res_batch[0].empty());
  EXPECT_TRUE(res_batch[1].empty());
}

TEST(BatchNmsDeathTest, RefusesAStrideShorterThanOneBuffer) {
  std::vector<float> output(kOutputFloats, 0.0f);
  std::vector<std::vector<Detection>> res_batch;
  // Each call breaks one rule only: here the stride is one float short, below the stride is valid
  // and the batch size is negative.
  EXPECT_DEATH(batch_nms(res_batch, output.data(), 1, kOutputFloats - 1, kConfThresh, kNmsThresh),
               "batch_nms: output_size [0-9]+ is shorter than one detection output buffer \\([0-9]+ floats\\)");
  EXPECT_DEATH(batch_nms(res_batch, output.data(), -1, kOutputFloats, kConfThresh, kNmsThresh),
               "batch_nms: batch_size -1 is negative");
}

// A decode record: box, confidence, class value, keep flag.
struct DecodeRecord {
  float l, t, r, b, conf, cls, keep;
};

// Decode buffers of `images` images laid out one whole buffer per image, plus `spare` floats.
struct DecodeBuffer {
  std::vector<float> floats;
  explicit DecodeBuffer(int images = 1, int spare = 0)
      : floats(static_cast<size_t>(images) * kDecodeFloats + spare, 0.0f) {}
  // The pointer returned is at the image's count, not at its first record; put() adds the 1 that
  // skips it.
  float* image(int i) { return &floats[static_cast<size_t>(i) * kDecodeFloats]; }
  void put(int img, int slot, const DecodeRecord& d, int width = bbox_element) {
    std::memcpy(image(img) + 1 + slot * width, &d, sizeof(DecodeRecord));
  }
};

// Exact comparison is right because these values are copied, not computed. The class is passed
// separately since from.cls may carry a fraction that the decoder drops.
void expect_decoded(const Detection& got, const DecodeRecord& from, int class_id) {
  EXPECT_EQ(got.bbox[0], from.l);
  EXPECT_EQ(got.bbox[1], from.t);
  EXPECT_EQ(got.bbox[2], from.r);
  EXPECT_EQ(got.bbox[3], from.b);
  EXPECT_EQ(got.conf, from.conf);
  EXPECT_EQ(got.class_id, class_id);
}

TEST(ProcessDecodePtrHost, ReportsRecordsWhoseKeepFlagTruncatesToOne) {
  struct Case {
    const char* name;
    int width;
    int count;
    std::vector<float> keep_flags;
    std::vector<int> reported;
  };
  // In the truncation case 1.5 and the float just below 2 become 1 and are reported, while 2.0,
  // 0.999, NaN and -1 do not become 1. The width of 9 leaves two unused floats after each
  // seven-float record.
  const std::vector<Case> cases = {
      {"flags 1, 0, 1", bbox_element, 3, {1.0f, 0.0f, 1.0f}, {0, 2}},
      {"flags truncate toward zero",
       bbox_element,
       6,
       {1.5f, 2.0f, 0.999f, kNaN, -1.0f, std::nextafter(2.0f, 0.0f)},
       {0, 5}},
      {"only the first count records", bbox_element, 2, {1.0f, 1.0f, 1.0f}, {0, 1}},
      {"records of a wider stride", 9, 3, {1.0f, 0.0f, 1.0f}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBuffer buf(2);
    std::vector<DecodeRecord> records;
    for (size_t i = 0; i < c.keep_flags.size(); i++) {
      float x = 10.0f * i;
      // The class value is the index plus 0.75, so record 2 carries 2.75 and must be reported as
      // class 2; rounding would give 3.
      records.push_back({x, x + 1, x + 2, x + 3, 0.5f + 0.01f * i, static_cast<float>(i) + 0.75f, c.keep_flags[i]});
      buf.put(0, static_cast<int>(i), records.back(), c.width);
    }
    cv::Mat img;
    std::vector<Detection> res;
    // The count is an argument here and the count float in the buffer stays 0, so the function has
    // to use the argument and still skip that float. The empty image shows that the boxes come out
    // unscaled.
    process_decode_ptr_host(res, buf.image(0), c.width, img, c.count);
    ASSERT_EQ(res.size(), c.reported.size());
    for (size_t i = 0; i < c.reported.size(); i++) expect_decoded(res[i], records[c.reported[i]], c.reported[i]);
  }
}

TEST(ProcessDecodePtrHostDeathTest, RefusesNarrowRecordsAndNonNumericClasses) {
  DecodeBuffer buf;
  // The keep flag is 1, so this record would be reported and its class is needed. Converting NaN
  // to an int has no defined result in C++, hence the refusal.
  buf.put(0, 0, {0, 0, 1, 1, 0.9f, kNaN, 1.0f});
  cv::Mat img;
  std::vector<Detection> res;
  EXPECT_DEATH(process_decode_ptr_host(res, buf.image(0), 6, img, 1),
               "process_decode_ptr_host: bbox_element 6 is narrower than a decode record \\(7 floats\\)");
  EXPECT_DEATH(process_decode_ptr_host(res, buf.image(0), bbox_element, img, 1),
               "process_decode_ptr_host: decode record 0 has class value nan, which is not a class number");
}

TEST(BatchProcess, CountIsTruncatedAndLimitedToCapacity) {
  struct Case {
    float count;
    size_t reported;
  };
  // Every slot is kept, including one past the capacity that must never be read.
  DecodeBuffer buf(1, bbox_element);
  // All records within the capacity are identical and all are expected back, so this path must not
  // remove overlapping boxes. The extra record has class 5 to tell it apart from the 17s.
  for (int k = 0; k <= kMaxNumOutputBbox; k++) {
    buf.put(0, k, {1, 2, 3, 4, 0.9f, k < kMaxNumOutputBbox ? 17.0f : 5.0f, 1.0f});
  }
  // The count goes through the same buffer float as in real use: 5.9 gives 5, 1200 is cut to the
  // capacity, and NaN and negative counts give an empty list.
  const std::vector<Case> cases = {
      {0.0f, 0}, {5.9f, 5}, {1200.0f, static_cast<size_t>(kMaxNumOutputBbox)}, {kNaN, 0}, {-3.0f, 0}};
  std::vector<cv::Mat> imgs(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    buf.floats[0] = c.count;
    std::vector<std::vector<Detection>> res_batch;
    batch_process(res_batch, buf.floats.data(), 1, bbox_element, imgs);
    ASSERT_EQ(res_batch.size(), 1u);
    ASSERT_EQ(res_batch[0].size(), c.reported);
    for (const Detection& d : res_batch[0]) ASSERT_EQ(d.class_id, 17);
  }
}

TEST(BatchProcess, EachImageHasAWholeDecodeBufferWithItsOwnCount) {
  DecodeBuffer buf(2);
  const DecodeRecord kept0 = {1, 2, 3, 4, 0.9f, 3.0f, 1.0f};
  const DecodeRecord dropped = {5, 6, 7, 8, 0.8f, 3.0f, 0.0f};
  const DecodeRecord kept1 = {9, 10, 11, 12, 0.7f, 17.0f, 1.0f};
  buf.put(0, 0, kept0);
  buf.put(0, 1, dropped);
  // Image 1 starts a whole buffer later even though image 0 uses only two slots. The kept record
  // sits in slot 0 for one image and slot 1 for the other, so mixed-up images show in box and
  // class.
  buf.image(0)[0] = 2.0f;
  buf.put(1, 0, dropped);
  buf.put(1, 1, kept1);
  buf.put(1, 2, kept1);
  buf.image(1)[0] = 2.0f;  // the third record lies beyond this image's count
  std::vector<cv::Mat> imgs(2);
  std::vector<std::vector<Detection>> res_batch;
  batch_process(res_batch, buf.floats.data(), 2, bbox_element, imgs);
  ASSERT_EQ(res_batch.size(), 2u);
  ASSERT_EQ(res_batch[0].size(), 1u);
  expect_decoded(res_batch[0][0], kept0, 3);
  ASSERT_EQ(res_batch[1].size(), 1u);
  expect_decoded(res_batch[1][0], kept1, 17);
}

TEST(BatchProcessDeathTest, RefusesFewerImagesThanTheBatch) {
  DecodeBuffer buf;
  std::vector<std::vector<Detection>> res_batch;
  EXPECT_DEATH(batch_process(res_batch, buf.floats.data(), 1, bbox_element, {}),
               "batch_process: 0 images for a batch of 1");
}

// The letterbox examples are worked out for the default 640 x 640 network input.
bool default_input() { return kInputW == 640 && kInputH == 640; }

// An image size with a box as left, top, right, bottom in network input pixels.
struct Geometry {
  const char* name;
  int cols, rows;
  float bbox[4];
};

TEST(GetRect, InvertsTheLetterboxRoundingHalvesAwayFromZero) {
  if (!default_input()) GTEST_SKIP() << "examples for a 640 x 640 input";
  struct Case {
    Geometry g;
    cv::Rect expected;
  };
  // A 1280 x 720 image is halved to 640 x 360, leaving bands of 140, so a top of 240 maps to (240
  // - 140) * 2 = 200. Width and height are rounded from the unrounded extent, not from rounded
  // corners: 30.6 - 10.4 = 20.2 gives 20, where 31 - 10 would give 21. Boxes reaching into a band
  // are not clipped and can start at negative coordinates.
  const Case cases[] = {
      {{"landscape, bands above and below", 1280, 720, {100, 240, 300, 440}}, {200, 200, 400, 400}},
      {{"landscape box reaching into the band", 1280, 720, {0, 100, 50, 150}}, {0, -80, 100, 100}},
      {{"top edge at -78.6 rounds to -79", 1280, 720, {0, 100.7f, 50, 150}}, {0, -79, 100, 99}},
      {{"portrait, bands left and right", 720, 1280, {240, 100, 440, 300}}, {200, 200, 400, 400}},
      {{"square, rounding only", 640, 640, {10.4f, 20.5f, 30.6f, 40.49f}}, {10, 21, 20, 20}},
      {{"square, halves away from zero", 640, 640, {-2.5f, 0.5f, 0.0f, 3.0f}}, {-3, 1, 3, 3}},
      {{"scale 1.28, bands above and below", 500, 375, {64, 144, 128, 208}}, {50, 50, 50, 50}},
      {{"scale 1.28, bands left and right", 375, 500, {144, 64, 208, 128}}, {50, 50, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g.name);
    // Only the image's dimensions matter here, so the pixels are left unset. Note that cv::Mat
    // takes rows before columns.
    cv::Mat img(c.g.rows, c.g.cols, CV_8UC1);
    float bbox[4];
    std::memcpy(bbox, c.g.bbox, sizeof(bbox));
    EXPECT_EQ(get_rect(img, bbox), c.expected);
  }
}

TEST(GetRectAdaptLandmark, TruncatesTheBoxAndMapsKeypointsKeepingScores) {
  if (!default_input()) GTEST_SKIP() << "examples for a 640 x 640 input";
  struct Case {
    Geometry g;
    cv::Rect expected;
    float kp_x, kp_y;    // keypoint k starts at (kp_x + k, kp_y + 2k)
    float out_x, out_y;  // and maps to (out_x + scale k, out_y + 2 scale k)
    float scale;
  };
  // Here the corners are truncated first and then subtracted, unlike in get_rect: 40.2 and 20.5
  // become 40 and 20, height 20, while truncating 40.2 - 20.5 = 19.7 would give 19. Truncation
  // goes toward zero, so -78.6 becomes -78.
  const Case cases[] = {
      {{"landscape", 1280, 720, {100, 240, 300, 440}}, {200, 200, 400, 400}, 100, 240, 200, 200, 2.0f},
      {{"top edge at -78.6 truncates to -78", 1280, 720, {0, 100.7f, 50, 150}}, {0, -78, 100, 98}, 0, 140, 0, 0, 2.0f},
      {{"portrait", 720, 1280, {240, 100, 440, 300}}, {200, 200, 400, 400}, 240, 100, 200, 200, 2.0f},
      {{"square, truncation only", 640, 640, {10.9f, 20.5f, 30.99f, 40.2f}}, {10, 20, 20, 20}, 10, 20, 10, 20, 1.0f},
      {{"scale 1.28, bands left and right", 375, 500, {144, 64, 208, 128}},
       {50, 50, 50, 50},
       144,
       64,
       50,
       50,
       1.0f / 1.28f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g.name);
    cv::Mat img(c.g.rows, c.g.cols, CV_8UC1);
    float bbox[4];
    std::memcpy(bbox, c.g.bbox, sizeof(bbox));
    float lmk[kNumberOfPoints * 3];
    for (int k = 0; k < kNumberOfPoints; k++) {
      lmk[3 * k] = c.kp_x + k;
      lmk[3 * k + 1] = c.kp_y + 2 * k;
      // Keypoint 0 carries the score -1 used for rejected points. Its coordinates must still be
      // mapped and the score must come back untouched.
      lmk[3 * k + 2] = k == 0 ? -1.0f : 0.05f * k;
    }
    // The keypoints are rewritten in place. Coordinates are then compared with a tolerance because
    // of the division by the scale, scores exactly.
    EXPECT_EQ(get_rect_adapt_landmark(img, bbox, lmk), c.expected);
    for (int k = 0; k < kNumberOfPoints; k++) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(lmk[3 * k], c.out_x + c.scale * k, 1e-3);
      EXPECT_NEAR(lmk[3 * k + 1], c.out_y + 2 * c.scale * k, 1e-3);
      EXPECT_EQ(lmk[3 * k + 2], k == 0 ? -1.0f : 0.05f * k);
    }
  }
}

TEST(GetRectDeathTest, RefusesAnImageWithoutPixels) {
  // A default cv::Mat has 0 rows and 0 columns, so no scale between image and network input can be
  // formed.
  cv::Mat empty;
  float bbox[4] = {0, 0, 1, 1};
  float lmk[kNumberOfPoints * 3] = {};
  EXPECT_DEATH(get_rect(empty, bbox), "get_rect: image of 0 x 0 pixels has no letterbox");
  EXPECT_DEATH(get_rect_adapt_landmark(empty, bbox, lmk), "get_rect_adapt_landmark: image of 0 x 0 pixels");
}

}  // namespace
