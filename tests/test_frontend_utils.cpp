// What the four front-ends share and what needs no plan: the sub-type table, the image checks,
// the batches, and the refusals of objects that have no engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include "frontend_fixture.h"
#include "frontend_utils.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"

namespace {

namespace fs = std::filesystem;

// Checks parse_sub_type against a table, puts the four task classes through the same refusal tests
// as typed suites, then calls for_each_batch and as_bgr directly on small matrices. The run
// overloads give the typed tests one call for tasks whose methods take different arguments. A
// refusal shows either as a false return or as the end of a child process whose error text is
// matched.
struct SubTypeCase {
  const char* sub_type;
  float gd;
  float gw;
  int max_channels;
  int is_p;
};

TEST(SubType, MapsTheSizeLetterAndTheExtraScale) {
  // An extra scale counts only as the second and last character, and only when it is 2 or 6: "x6"
  // gives 6, while "s5", "s66" and "n2x" parse by their letter and give 0.
  const SubTypeCase cases[] = {
      {"n", 0.33f, 0.25f, 1024, 0},  {"s", 0.33f, 0.5f, 1024, 0},    {"m", 0.67f, 0.75f, 576, 0},
      {"l", 1.0f, 1.0f, 512, 0},     {"x", 1.0f, 1.25f, 640, 0},     {"x6", 1.0f, 1.25f, 640, 6},
      {"l2", 1.0f, 1.0f, 512, 2},    {"m6", 0.67f, 0.75f, 576, 6},   {"s5", 0.33f, 0.5f, 1024, 0},
      {"s66", 0.33f, 0.5f, 1024, 0}, {"n2x", 0.33f, 0.25f, 1024, 0},
  };
  for (const SubTypeCase& c : cases) {
    // No row expects -1, so an output that the parser leaves unset fails the comparison.
    float gd = -1, gw = -1;
    int max_channels = -1, is_p = -1;
    ASSERT_TRUE(korvane::parse_sub_type(c.sub_type, gd, gw, max_channels, is_p)) << c.sub_type;
    EXPECT_EQ(gd, c.gd) << c.sub_type;
    EXPECT_EQ(gw, c.gw) << c.sub_type;
    EXPECT_EQ(max_channels, c.max_channels) << c.sub_type;
    EXPECT_EQ(is_p, c.is_p) << c.sub_type;
  }
}

TEST(SubType, RefusesAnUnknownSizeLetter) {
  // The size letter must be lower case and come first; "S6" shows that a valid scale does not
  // rescue a bad letter.
  for (const char* sub_type : {"q", "N", "", "6n", " n", "S6"}) {
    float gd = -1, gw = -1;
    int max_channels = -1, is_p = -1;
    EXPECT_FALSE(korvane::parse_sub_type(sub_type, gd, gw, max_channels, is_p)) << "'" << sub_type << "'";
    // A refusal leaves the caller's values untouched.
    EXPECT_EQ(gd, -1);
    EXPECT_EQ(is_p, -1);
  }
}

// Each task class in the same shape: run it on one small image.
void run(korvane::korvane_detector& t, const cv::Mat& img) {
  std::vector<std::vector<Detection>> out;
  t.detect({img}, out);
}
void run(korvane::korvane_pose_detector& t, const cv::Mat& img) {
  std::vector<std::vector<Detection>> out;
  t.detect({img}, out);
}
void run(korvane::korvane_seg_detector& t, const cv::Mat& img) {
  std::vector<std::vector<Detection>> out;
  std::vector<std::vector<cv::Mat>> masks;
  t.detect({img}, out, masks);
}
void run(korvane::korvane_classifier& t, const cv::Mat& img) {
  std::vector<std::vector<Classification>> out;
  // The 5 is the top-k limit; the results are dropped, since the callers only watch how the call
  // ends.
  t.classify({img}, out, 5);
}

template <typename Task>
class TaskWithoutPlan : public ::testing::Test {};
// A separate fixture because GoogleTest runs suites whose names end in DeathTest before the
// others, ahead of tests that may start threads.
template <typename Task>
class TaskWithoutPlanDeathTest : public ::testing::Test {};

using Tasks = ::testing::Types<korvane::korvane_detector, korvane::korvane_pose_detector, korvane::korvane_seg_detector,
                               korvane::korvane_classifier>;
TYPED_TEST_SUITE(TaskWithoutPlan, Tasks);
TYPED_TEST_SUITE(TaskWithoutPlanDeathTest, Tasks);

TYPED_TEST(TaskWithoutPlan, RefusesAnUnknownSubTypeWithoutWritingAFile) {
  // The process id keeps test processes running at the same time from seeing each other's file.
  const fs::path plan = fs::temp_directory_path() / ("korvane_refused_" + std::to_string(::getpid()) + ".engine");
  // An empty path gives an object without a plan, which can still be asked to produce one.
  TypeParam producer("");
  for (const char* sub_type : {"q", "N", ""}) {
    EXPECT_FALSE(producer.wts_2_engine("/no/such/weights.wts", plan.string(), sub_type)) << "'" << sub_type << "'";
    EXPECT_FALSE(fs::exists(plan)) << "'" << sub_type << "'";
  }
}

TYPED_TEST(TaskWithoutPlanDeathTest, EndsTheProcessWhenAskedToRun) {
  // The block runs in a child process, so the parent survives. The image is neither empty nor of a
  // refused type, which leaves the absent plan as the reason to stop.
  EXPECT_DEATH(
      {
        TypeParam task("");
        run(task, cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(50)));
      },
      "no plan is loaded");
}

TYPED_TEST(TaskWithoutPlanDeathTest, NamesAMissingPlanFile) {
  EXPECT_DEATH({ TypeParam task("/no/such/dir/model.engine"); }, "read /no/such/dir/model.engine error!");
  // A folder exists but cannot be read as a file, so testing for existence alone would not catch
  // it. The path becomes part of a regular expression, so its characters must match themselves
  // there.
  const std::string folder = fs::temp_directory_path().string();
  EXPECT_DEATH({ TypeParam task(folder); }, "read " + folder + " error!");
}

TYPED_TEST(TaskWithoutPlanDeathTest, RefusesAFileThatIsNoPlan) {
  const fs::path junk = fixture::scratch_file("junk.engine", "this is not a plan");
  EXPECT_DEATH({ TypeParam task(junk.string()); }, "\\*engine");
  // The child has ended by now, so the parent removes the file.
  fs::remove(junk);
}

TEST(ForEachBatch, SkipsEmptyImagesAndKeepsInputOrder) {
  cv::Mat a(5, 7, CV_8UC3), b(3, 3, CV_8UC1), c(2, 9, CV_8UC4);
  // Empty images stand first, between and last, which leaves the inputs 1, 3 and 4.
  std::vector<cv::Mat> images = {cv::Mat(), a, cv::Mat(), b, c, cv::Mat()};
  std::vector<size_t> seen;
  korvane::for_each_batch(images, "test", [&](std::vector<cv::Mat>& batch, const std::vector<size_t>& indices) {
    // A failed ASSERT leaves only this lambda, not the test. The checks hold for any batch size:
    // with 2, full batches would be {1, 3} and then {4}.
    ASSERT_EQ(batch.size(), indices.size());
    ASSERT_GE(batch.size(), 1u);
    ASSERT_LE(batch.size(), size_t(kBatchSize));
    for (size_t k = 0; k < batch.size(); ++k) {
      EXPECT_EQ(batch[k].data, images[indices[k]].data) << "the batch holds headers, not copies";
      seen.push_back(indices[k]);
    }
  });
  EXPECT_EQ(seen, (std::vector<size_t>{1, 3, 4}));

  size_t calls = 0;
  // With nothing but empty images the callback must not run at all, not even with an empty batch.
  korvane::for_each_batch({cv::Mat(), cv::Mat()}, "test",
                          [&](std::vector<cv::Mat>&, const std::vector<size_t>&) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

TEST(ForEachBatchDeathTest, NamesTheTypeAndTheImage) {
  // The reported index is the place in the input: the empty image at 1 is skipped but still
  // counted, so the bad one is image 2.
  const std::vector<cv::Mat> images = {cv::Mat(4, 4, CV_8UC3), cv::Mat(), cv::Mat(4, 4, CV_16UC3)};
  EXPECT_DEATH(korvane::for_each_batch(images, "caller", [](std::vector<cv::Mat>&, const std::vector<size_t>&) {}),
               "caller: image 2 has type CV_16UC3");
  // CV_8UC1 is accepted for a flat image, so here the message has to give the dimensions as the
  // reason.
  const int sizes[] = {2, 3, 4};
  const std::vector<cv::Mat> volume = {cv::Mat(3, sizes, CV_8UC1)};
  EXPECT_DEATH(korvane::for_each_batch(volume, "caller", [](std::vector<cv::Mat>&, const std::vector<size_t>&) {}),
               "caller: image 0 has type CV_8UC1 and 3 dimensions");
}

TEST(AsBgr, ConvertsGreyAndBgraAndKeepsBgr) {
  cv::Mat grey(2, 3, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::Mat from_grey = korvane::as_bgr(grey);
  ASSERT_EQ(from_grey.type(), CV_8UC3);
  EXPECT_EQ(from_grey.at<cv::Vec3b>(1, 2), cv::Vec3b::all(grey.at<uint8_t>(1, 2)));

  // The four values differ, so swapped colour channels or a kept alpha of 40 would show.
  cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  cv::Mat from_bgra = korvane::as_bgr(bgra);
  ASSERT_EQ(from_bgra.type(), CV_8UC3);
  EXPECT_EQ(from_bgra.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));

  cv::Mat bgr(2, 3, CV_8UC3);
  // BGR input comes back sharing its pixels, so writing to the result would change the caller's
  // image.
  EXPECT_EQ(korvane::as_bgr(bgr).data, bgr.data);
}

}  // namespace
