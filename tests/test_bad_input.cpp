// Bad input through the public API, a table per kind of input: plans, weights files, images,
// top_k and sub-types. Each row names the input and what the library must do with it: end the
// process with a report that says what is wrong, refuse with false, or give a sound result.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include <nvinfer_cpu.h>

#include "frontend_fixture.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"

namespace {

using namespace fixture;
using korvane::korvane_classifier;
using korvane::korvane_detector;

using Bytes = std::string;

// A path that cannot be opened reads as an empty string, without an error here, so a missing
// fixture shows up later as a report that does not match its row.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- plans -------------------------------------------------------------------------------------

struct PlanRow {
  const char* what;
  // Held as a function so that the plan is read when the row's test runs. The tables are built
  // during static initialisation, before any test has started.
  std::function<Bytes()> make;
  const char* report;  // a regular expression the report on standard error must match
};

// googletest finds this overload through the row's namespace and prints the name of a failing row.
// Without it the parameter would be shown as a dump of the struct's bytes.
void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.what; }

// Returns a new copy on each call, so a row may cut or flip bytes without touching what the next
// row sees.
Bytes detector_plan() { return read_file(plan_path("detector")); }

// The detector's plan with the record of its model renamed, as a plan of an older library or of
// other code holds none: still an intact plan for the engine.
Bytes plan_without_record() {
  // The edit overwrites one letter in place, k to x, so the plan keeps its length and whatever
  // follows the text keeps its offset.
  Bytes p = detector_plan();
  const size_t at = p.find("korvane-plan task=det");
  // An empty result does not pass by accident: the engine refuses 0 bytes with its own reason,
  // while this row expects the library's report about the missing record.
  if (at == Bytes::npos) return Bytes();
  p[at] = 'x';
  std::vector<uint8_t> plan(p.begin(), p.end());
  // The checksum has to match the edited bytes again. Otherwise the engine would refuse the plan,
  // as it does for the flipped weights byte, and the library's check of the record would not be
  // reached.
  nvinfer_cpu::resealPlan(plan);
  return Bytes(plan.begin(), plan.end());
}

// The engine's reason, then the library's check that ends the process.
#define REFUSED(reason) "deserializeCudaEngine: .*" reason ".*\\*engine"

// The flipped rows are not resealed, so their reports also fix the order of the engine's checks:
// magic and format version come before the checksum. KORVPLAN fills bytes 0 to 7, so p[5] is its
// L, which 0x01 turns into M, and p[8] is the first byte after it, reported as the version.
const PlanRow kPlans[] = {
    {"0 bytes", [] { return Bytes(); }, REFUSED("not a plan of the CPU engine")},
    {"truncated to half", [] { Bytes p = detector_plan(); return p.substr(0, p.size() / 2); },
     REFUSED("but its header announces [0-9]+ \\(truncated\\)")},
    {"truncated by one byte", [] { Bytes p = detector_plan(); return p.substr(0, p.size() - 1); },
     REFUSED("but its header announces [0-9]+ \\(truncated\\)")},
    {"a flipped byte in the weights", [] { Bytes p = detector_plan(); p[p.size() / 2] ^= 0x40; return p; },
     REFUSED("the plan's checksum does not match its content")},
    {"a flipped byte in the magic", [] { Bytes p = detector_plan(); p[5] ^= 0x01; return p; },
     REFUSED("no KORVPLAN magic")},
    {"another format version", [] { Bytes p = detector_plan(); p[8] ^= 0x10; return p; },
     REFUSED("the plan has format version")},
    {"a weights file", [] { return read_file(weights_path("detector")); }, REFUSED("no KORVPLAN magic")},
    {"a text file", [] { return Bytes("not a plan at all\n"); }, REFUSED("no KORVPLAN magic")},
    {"a plan without the record of its model", plan_without_record,
     "korvane_detector: plan .* holds no record of its model's task, classes and input size .*; rebuild it from "
     "its weights"},
};

#undef REFUSED

// The suite name ends in DeathTest because googletest runs such suites ahead of the others, here
// before the image suites load a detector into this process.
class BadPlanDeathTest : public ::testing::TestWithParam<PlanRow> {};

TEST_P(BadPlanDeathTest, EndsTheProcessWithAReport) {
  const PlanRow& row = GetParam();
  // The file is written in the parent, since the constructor below runs in a child process. The
  // parent carries on after the check and removes the file itself.
  const fs::path path = scratch_file(row.what, row.make());
  // Both conditions must hold: an exit with EXIT_FAILURE and a matching report. A crash by signal
  // fails the row, and so does a constructor that returns.
  EXPECT_EXIT({ korvane_detector detector(path.string()); }, ::testing::ExitedWithCode(EXIT_FAILURE), row.report)
      << row.what;
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Plans, BadPlanDeathTest, ::testing::ValuesIn(kPlans));

// Every front-end refuses the plans of the other tasks when it loads them, naming both tasks.
TEST(OtherTaskPlanDeathTest, EveryFrontEndRefusesThePlansOfTheOthers) {
  // The fixture name picks the plan file and must also appear in the reported path; the title is
  // the task's name as the report words it.
  const struct {
    const char* fixture;
    const char* title;
  } plans[] = {{"detector", "detection"}, {"classifier", "classification"}, {"pose_detector", "pose"},
               {"seg_detector", "segmentation"}};
  // The loaders, the class names and the plans share one order, so that index f means the same
  // task in all three. A new task must be added at the same place in each, and to both loop
  // bounds.
  const std::function<void(const std::string&)> load[] = {
      [](const std::string& p) { korvane_detector net(p); },
      [](const std::string& p) { korvane_classifier net(p); },
      [](const std::string& p) { korvane::korvane_pose_detector net(p); },
      [](const std::string& p) { korvane::korvane_seg_detector net(p); },
  };
  const char* classes[] = {"korvane_detector", "korvane_classifier", "korvane_pose_detector", "korvane_seg_detector"};
  for (size_t f = 0; f < 4; ++f)
    for (size_t p = 0; p < 4; ++p) {
      // A front-end accepts its own plan, so the diagonal is left out: 4 x 4 pairs less 4 leave 12
      // refusals.
      if (f == p) continue;
      const std::string plan = plan_path(plans[p].fixture).string();
      // For f = 0 and p = 1 the pattern reads: korvane_detector: plan .*classifier.* is a
      // classification plan, not a detection plan.
      EXPECT_EXIT(load[f](plan), ::testing::ExitedWithCode(EXIT_FAILURE),
                  std::string(classes[f]) + ": plan .*" + plans[p].fixture + ".* is a " + plans[p].title +
                      " plan, not a " + plans[f].title + " plan")
          << classes[f] << " given the " << plans[p].fixture << " plan";
    }
}

// ---- weights files -----------------------------------------------------------------------------

struct WtsRow {
  const char* what;
  std::function<Bytes()> make;
  const char* report;
};

void PrintTo(const WtsRow& row, std::ostream* os) { *os << row.what; }

Bytes detector_weights() { return read_file(weights_path("detector")); }

// The fixture's weights with the first blob entered once more, with one value fewer.
Bytes duplicate_first_blob() {
  Bytes w = detector_weights();
  // The first line holds the blob count, so the first blob starts just after the first line break
  // and takes one line: name, size, then the values.
  const size_t first = w.find('\n') + 1;
  const size_t end = w.find('\n', first);
  Bytes line = w.substr(first, end - first);
  std::istringstream fields(line);
  std::string name;
  size_t size = 0;
  fields >> name >> size;
  // The size must be at least 1, or the subtraction would wrap. The first blob announces 432
  // values, so the second entry announces 431, the number its row expects in the report.
  std::string again = name + " " + std::to_string(size - 1);
  std::string value;
  // Stops one value short, after 431 of 432, so that the entry is consistent in itself. Only the
  // layer's shape, not the reader, can then find it wrong.
  for (size_t i = 0; i + 1 < size && fields >> value; ++i) again += " " + value;
  // One more blob than the header announces: raise the count.
  const size_t count = std::stoul(w.substr(0, first));
  // The entry is appended straight after the old text, which therefore has to end with a line
  // break, or its name would run into the last value.
  return std::to_string(count + 1) + "\n" + w.substr(first) + again + "\n";
}

// Some rows sit on a boundary. 4294967295 still parses as a size and is refused for the bytes
// left, while 4294967296 is refused as a number. Cutting 4 bytes from the end removes the final
// line break and 3 of the last 8 digits, hence the 5 digits in the report. The pattern of the 4
// MiB name is anchored at both ends, so nothing else may be printed.
const WtsRow kWeights[] = {
    {"empty", [] { return Bytes(); }, "count > 0 && \"Invalid weight map file.\""},
    {"a negative count", [] { return Bytes("-3\nw 1 3f800000\n"); }, "count > 0 && \"Invalid weight map file.\""},
    {"truncated in a blob", [] { Bytes w = detector_weights(); return w.substr(0, w.size() / 2); },
     "ends in blob .* after [0-9]+ of its [0-9]+ values"},
    {"a value that is not hexadecimal", [] { return Bytes("1\nw 2 3f800000 3g800000\n"); },
     "value 1 of blob w of weights file .* is not a 32-bit hexadecimal number: '3g800000'"},
    {"an oversized size field", [] { return Bytes("1\nw 4294967295 3f800000\n"); },
     "blob w of weights file .* announces 4294967295 values, more than the [0-9]+ bytes left"},
    {"a size field past 32 bits", [] { return Bytes("1\nw 4294967296 3f800000\n"); },
     "the size of blob w of weights file .* is not an unsigned decimal number: '4294967296'"},
    {"cut inside its last value", [] { Bytes w = detector_weights(); return w.substr(0, w.size() - 4); },
     "value [0-9]+ of blob [^ ]+ of weights file .* is cut short: the file ends after its 5 digits '[0-9a-f]{5}' of 8"},
    {"a NaN weight", [] { return with_weight(detector_weights(), "model.0.conv.weight", 0, "7fc00000"); },
     "value 0 of blob model\\.0\\.conv\\.weight of weights file .* is NaN \\(7fc00000\\); a weight must be a finite "
     "number"},
    {"an infinite weight", [] { return with_weight(detector_weights(), "model.0.bn.running_mean", 2, "ff800000"); },
     "value 2 of blob model\\.0\\.bn\\.running_mean of weights file .* is infinite \\(ff800000\\)"},
    {"a negative variance", [] { return with_weight(detector_weights(), "model.0.bn.running_var", 3, "bf800000"); },
     "batch norm model\\.0\\.bn: value 3 of model\\.0\\.bn\\.running_var is -1; a variance cannot be negative"},
    // Past the reader's chunk of 1 MiB; the report shows the start and the length only.
    {"a name of 4 MiB", [] { return "1\n" + Bytes(4 << 20, 'x') + " 1 3f800000\n"; },
     "^[^\n]*the name of blob 0 of weights file [^\n]* is 'x{32}\\.\\.\\.' \\(4194304 characters\\), longer than the "
     "1024 characters that any field takes\n$"},
    {"a duplicate name of the wrong size", duplicate_first_blob,
     "layer 0 'model\\.0\\.conv': kernel weights hold 431 values; expected 16 output maps x 3 input channels x 3 "
     "x 3 kernel = 432"},
};

class BadWeightsDeathTest : public ::testing::TestWithParam<WtsRow> {};

TEST_P(BadWeightsDeathTest, EndsThePlanBuildWithAReport) {
  const WtsRow& row = GetParam();
  const fs::path wts = scratch_file(row.what, row.make());
  const fs::path plan = wts.string() + ".engine";
  EXPECT_EXIT(
      {
        korvane_detector producer("");
        producer.wts_2_engine(wts.string(), plan.string(), "n");
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), row.report)
      << row.what;
  // The child shares the file system with the parent, so a plan it had begun to write before it
  // ended would be found here.
  EXPECT_FALSE(fs::exists(plan)) << row.what;
  fs::remove(wts);
}

INSTANTIATE_TEST_SUITE_P(Weights, BadWeightsDeathTest, ::testing::ValuesIn(kWeights));

// ---- sub-types ---------------------------------------------------------------------------------

// Only the first character picks the size ("nano" is n); a string whose first character is no size
// letter is refused.

TEST(BadSubType, IsRefusedWithFalseBeforeTheWeightsAreRead) {
  const fs::path plan = fs::temp_directory_path() / ("korvane_bad_sub_type_" + std::to_string(::getpid()));
  korvane_detector producer("");
  // These calls run in the test process itself, so a refusal has to return. One producer takes all
  // the strings, so a refused call must also leave it fit for the next. The last string is a
  // negative char where char is signed.
  for (const char* sub_type : {"", " ", "q", "N", "6", "2n", " n", "\n", "\xff"}) {
    EXPECT_FALSE(producer.wts_2_engine("/no/such/weights.wts", plan.string(), sub_type)) << "'" << sub_type << "'";
    EXPECT_FALSE(fs::exists(plan)) << "'" << sub_type << "'";
  }
}

// ---- images ------------------------------------------------------------------------------------

cv::Mat photo_bgr() { return make_image("landscape"); }

// A detection that lies inside the network input and carries a real score and class.
void expect_sound(const std::vector<Detection>& found, const std::string& what) {
  // Both ends of the range pass: a confidence equal to kConfThresh or to 1 is sound. An empty list
  // passes too, as an image need not hold any object.
  for (const Detection& d : found) {
    EXPECT_TRUE(std::isfinite(d.conf) && d.conf >= kConfThresh && d.conf <= 1.0f) << what << ": conf " << d.conf;
    EXPECT_TRUE(d.class_id >= 0 && d.class_id < kNumClass)
        << what << ": class " << d.class_id;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(d.bbox[i])) << what << ": bbox[" << i << "]";
  }
}

// Compares floats without a tolerance and in order, so equal detections in another order fail. The
// size check ends this helper before the loop could index past the shorter list; the calling test
// goes on.
void expect_same(const std::vector<Detection>& got, const std::vector<Detection>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].class_id, want[i].class_id) << what << " #" << i;
    EXPECT_EQ(got[i].conf, want[i].conf) << what << " #" << i;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[i].bbox[k], want[i].bbox[k]) << what << " #" << i;
  }
}

struct ImageRow {
  const char* what;
  std::function<cv::Mat()> make;
  // The image whose detections this one must give exactly; empty: only sound detections are asked.
  std::function<cv::Mat(const cv::Mat&)> same_as;
};

void PrintTo(const ImageRow& row, std::ostream* os) { *os << row.what; }

// The Mat returned points into the static buffer, so it stays valid after the return but only
// until the next call, which refills the buffer.
cv::Mat with_padded_rows(const cv::Mat& img) {
  // Rows 16 bytes apart more than their pixels, in a buffer the Mat does not own.
  static std::vector<uchar> storage;
  // For 100 BGR columns the step is 100 x 3 + 16 = 316 bytes.
  const size_t step = img.cols * img.elemSize() + 16;
  // The gap is filled with a value other than zero, so that code which takes the rows as
  // contiguous reads visibly wrong pixels.
  storage.assign(step * img.rows, 0xee);
  cv::Mat padded(img.rows, img.cols, img.type(), storage.data(), step);
  // Size and type already match, so copyTo writes into this buffer and skips the gaps. With a
  // mismatch it would allocate a new, contiguous one and the row would test nothing.
  img.copyTo(padded);
  return padded;
}

// The names give width x height, while the Mat constructor takes rows first. The two regions need
// a photo at least 338 pixels wide and 300 high, or OpenCV throws when it cuts them.
const ImageRow kImages[] = {
    {"1 x 1", [] { return cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 200, 30)); }, nullptr},
    {"1 x 10000", [] { return cv::Mat(10000, 1, CV_8UC3, cv::Scalar(90, 90, 90)); }, nullptr},
    {"10000 x 1", [] { return cv::Mat(1, 10000, CV_8UC3, cv::Scalar(90, 90, 90)); }, nullptr},
    {"10000 x 10000",
     [] {
       cv::Mat big;
       // The result takes 10000 x 10000 x 3 bytes, about 300 MB, and exists just while its row
       // runs.
       cv::resize(photo_bgr(), big, cv::Size(10000, 10000), 0, 0, cv::INTER_NEAREST);
       return big;
     },
     nullptr},
    {"grey", [] { cv::Mat g; cv::cvtColor(photo_bgr(), g, cv::COLOR_BGR2GRAY); return g; },
     [](const cv::Mat& g) { cv::Mat c; cv::cvtColor(g, c, cv::COLOR_GRAY2BGR); return c; }},
    {"BGRA", [] { cv::Mat a; cv::cvtColor(photo_bgr(), a, cv::COLOR_BGR2BGRA); return a; },
     [](const cv::Mat& a) { cv::Mat c; cv::cvtColor(a, c, cv::COLOR_BGRA2BGR); return c; }},
    {"a region of a larger image", [] { return photo_bgr()(cv::Rect(37, 21, 301, 203)); },
     [](const cv::Mat& roi) { return roi.clone(); }},
    {"a single column of a larger image", [] { return photo_bgr()(cv::Rect(100, 0, 1, 300)); },
     [](const cv::Mat& roi) { return roi.clone(); }},
    {"rows with padding", [] { return with_padded_rows(photo_bgr()); },
     [](const cv::Mat& padded) { return padded.clone(); }},
};

// Used by both TEST_P and TEST_F. googletest treats these as two suites, so the detector is loaded
// and deleted once for each, and the pointer is reset in between. A TEST_F here has no parameter
// and must not call GetParam.
class BadImage : public ::testing::TestWithParam<ImageRow> {
 protected:
  static void SetUpTestSuite() { detector = new korvane_detector(plan_path("detector").string()); }
  static void TearDownTestSuite() {
    delete detector;
    detector = nullptr;
  }
  static std::vector<std::vector<Detection>> detect(const std::vector<cv::Mat>& images) {
    std::vector<std::vector<Detection>> out;
    detector->detect(images, out);
    return out;
  }
  static korvane_detector* detector;
};

korvane_detector* BadImage::detector = nullptr;

TEST_P(BadImage, GivesOneSoundEntry) {
  const ImageRow& row = GetParam();
  const cv::Mat img = row.make();
  std::vector<std::vector<Detection>> out = detect({img});
  ASSERT_EQ(out.size(), 1u) << row.what;
  expect_sound(out[0], row.what);
  if (row.same_as) {
    // The same detector runs the reference image, so a difference can come only from how the two
    // inputs are read.
    std::vector<std::vector<Detection>> want = detect({row.same_as(img)});
    expect_same(out[0], want[0], row.what);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, BadImage, ::testing::ValuesIn(kImages));

TEST_F(BadImage, EmptyImagesKeepAnEmptyEntryInPlace) {
  // Covers both kinds of empty: a Mat without size or type, and one with 5 columns and a type but
  // no rows. With one on each side of the photo, dropping empty images would change the count and
  // move the photo's entry.
  std::vector<std::vector<Detection>> out = detect({cv::Mat(), photo_bgr(), cv::Mat(0, 5, CV_8UC3)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].empty());
  expect_same(out[1], detect({photo_bgr()})[0], "the photo between empty images");
  EXPECT_TRUE(out[2].empty());
}

struct ImageTypeRow {
  const char* what;
  std::function<cv::Mat()> make;
  const char* report;
};

void PrintTo(const ImageTypeRow& row, std::ostream* os) { *os << row.what; }

// Each call passes a single image, hence index 0 in the reports.
const ImageTypeRow kImageTypes[] = {
    {"16-bit", [] { return cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(900)); }, "image 0 has type CV_16UC3"},
    {"float", [] { return cv::Mat(8, 8, CV_32FC3, cv::Scalar::all(0.5)); }, "image 0 has type CV_32FC3"},
    {"two channels", [] { return cv::Mat(8, 8, CV_8UC2, cv::Scalar::all(7)); }, "image 0 has type CV_8UC2"},
    {"three dimensions",
     [] {
       // The element type is one that detect takes, so the third dimension alone causes the
       // refusal. OpenCV sets rows and cols to -1 for such a Mat, so they cannot be used as its
       // size.
       const int sizes[] = {4, 4, 4};
       return cv::Mat(3, sizes, CV_8UC3, cv::Scalar::all(7));
     },
     "image 0 has type CV_8UC3 and 3 dimensions"},
};

class BadImageTypeDeathTest : public ::testing::TestWithParam<ImageTypeRow> {};

TEST_P(BadImageTypeDeathTest, EndsTheProcessNamingTheType) {
  const ImageTypeRow& row = GetParam();
  // The detector is loaded inside the child as well. A failed load would also exit with
  // EXIT_FAILURE; the detect prefix in the pattern tells the two apart.
  EXPECT_EXIT(
      {
        korvane_detector detector(plan_path("detector").string());
        std::vector<std::vector<Detection>> out;
        detector.detect({row.make()}, out);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), std::string("korvane_detector::detect: ") + row.report)
      << row.what;
}

INSTANTIATE_TEST_SUITE_P(Images, BadImageTypeDeathTest, ::testing::ValuesIn(kImageTypes));

// ---- top_k -------------------------------------------------------------------------------------

TEST(BadTopK, NegativeGivesNoClassAndHugeGivesEveryClassInOrder) {
  korvane_classifier classifier(plan_path("classifier").string());
  const cv::Mat img = photo_bgr();
  struct Row {
    int top_k;
    size_t classes;
  };
  // INT_MIN and -1 would turn into huge counts if converted to unsigned before being checked, and
  // would then give every class instead of none.
  const Row rows[] = {{-1, 0}, {INT_MIN, 0}, {0, 0}, {kClsNumClass + 1, kClsNumClass}, {INT_MAX, kClsNumClass}};
  for (const Row& row : rows) {
    std::vector<std::vector<Classification>> out;
    classifier.classify({img}, out, row.top_k);
    // Even a top_k that gives no class keeps the image's entry, which is then empty.
    ASSERT_EQ(out.size(), 1u) << "top_k " << row.top_k;
    ASSERT_EQ(out[0].size(), row.classes) << "top_k " << row.top_k;
    float sum = 0;
    for (size_t i = 0; i < out[0].size(); ++i) {
      sum += out[0][i].conf;
      if (i > 0) {
        EXPECT_GE(out[0][i - 1].conf, out[0][i].conf) << "top_k " << row.top_k << " #" << i;
      }
    }
    // The confidences add up to 1 over all classes together, so the sum is checked just for the
    // rows that return every class. The tolerance allows for float rounding.
    if (row.classes == static_cast<size_t>(kClsNumClass)) {
      EXPECT_NEAR(sum, 1.0f, 1e-4f) << "top_k " << row.top_k;
    }
  }
}

}  // namespace
