// Bad input to the output layer: plans whose layer fields were edited by hand and resealed, each
// refused at load with a report naming the field.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "frontend_fixture.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"
#include "output_layer_edit.h"

namespace {

using namespace fixture;
namespace edit = output_layer_edit;

// Opens in binary mode so the bytes come back exactly as stored, zeros included. A file that
// cannot be opened gives an empty string and no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string plan_of(const char* task) { return read_file(plan_path(task)); }

// One row is one edit: the test loads the plan of `task`, passes its bytes through `edit`, and
// expects loading the result to end the process with `report`. An empty string from `edit` means
// that no output layer was found.
struct EditRow {
  const char* what;
  const char* task;  // the fixture whose plan is edited
  std::function<std::string(const std::string&)> edit;
  const char* report;  // a regular expression the report on standard error must match
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const EditRow& row, std::ostream* os) { *os << row.what; }

// The rows spell out the type of `value`, such as int32_t(1000), because T is deduced from it. The
// swapped strides use one int64_t to cover two neighbouring int32 fields: 16 in the low half and 8
// in the high half, which in little-endian order puts 16 first.
template <typename T>
std::function<std::string(const std::string&)> set(size_t field, T value) {
  return [=](const std::string& plan) { return edit::with_field(plan, field, value); };
}

// A flag byte, placed after the plan's own strides.
std::function<std::string(const std::string&)> set_flag(size_t (*flag)(int), uint8_t value) {
  // A flag has no fixed offset, so `flag` computes it from the number of scales read from this
  // very plan. Without a layer the result is empty, which the test's assertion catches.
  return [=](const std::string& plan) {
    const size_t data = edit::data_offset(plan);
    return data == std::string::npos ? std::string() : edit::with_field(plan, flag(edit::scales(plan, data)), value);
  };
}

// These macros expand to string literals that the compiler joins with their neighbours, so the
// arguments of ROWS must be literals too. They are regular expressions, hence the escaped
// parentheses.
#define NETWORK "YoloLayer_TRT network: input 0 holds [0-9]+ values per image \\([0-9]+ rows of [0-9]+ cells\\); "
// The rows needed are 4 plus the class count when both flags are off: 1000 classes need 1004, 0
// need 4 and 1 needs 5.
#define ROWS(classes, seg, pose, points, rows)                                                                \
  NETWORK "class count " classes ", segmentation flag " seg ", pose flag " pose " with " points " keypoints " \
          "need " rows " rows"
// Prefix for values refused without comparing them with the network's input, such as a height of
// 644, which 8 does not divide.
#define SERIALIZED "YoloLayer_TRT serialized data: "

// A width of 1280 is a multiple of 8, so it fails only against the network: 80 x 160 = 12800
// cells. Doubling the records fails later still, on the size of the output binding: 89 floats per
// record plus one make 89001 for 1000 records and 178001 for 2000.
const EditRow kEdits[] = {
    {"class count 1000", "detector", set(edit::kClasses, int32_t(1000)), ROWS("1000", "off", "off", "17", "1004")},
    {"class count 0", "detector", set(edit::kClasses, int32_t(0)), ROWS("0", "off", "off", "17", "4")},
    {"class count 1", "detector", set(edit::kClasses, int32_t(1)), ROWS("1", "off", "off", "17", "5")},
    {"class count one below", "detector",
     [](const std::string& plan) {
       // The count is read from the plan itself, so the edit is off by exactly one whatever the
       // fixture's class count is. It sits at the very start of the layer's data, and memcpy
       // avoids any alignment demand on that offset.
       const size_t data = edit::data_offset(plan);
       int32_t classes = 0;
       if (data != std::string::npos) std::memcpy(&classes, plan.data() + data, 4);
       return edit::with_field(plan, edit::kClasses, classes - 1);
     },
     NETWORK "class count [0-9]+, segmentation flag off.* rows"},
    {"class count one above", "detector",
     [](const std::string& plan) {
       const size_t data = edit::data_offset(plan);
       int32_t classes = 0;
       if (data != std::string::npos) std::memcpy(&classes, plan.data() + data, 4);
       return edit::with_field(plan, edit::kClasses, classes + 1);
     },
     NETWORK "class count [0-9]+, segmentation flag off.* rows"},
    {"a negative class count", "detector", set(edit::kClasses, int32_t(-3)), SERIALIZED "class count -3"},
    {"stride 1", "detector", set(edit::kFirstStride, int32_t(1)),
     NETWORK "stride 1 on the input of 640 x 640 pixels makes 640 x 640 = 409600 cells"},
    {"two strides swapped", "detector",
     [](const std::string& plan) { return edit::with_field(plan, edit::kFirstStride, int64_t(16) | int64_t(8) << 32); },
     NETWORK "stride 16 on the input of 640 x 640 pixels makes 40 x 40 = 1600 cells"},
    {"input width INT_MAX", "detector", set(edit::kWidth, int32_t(INT_MAX)),
     SERIALIZED "stride 0 is 8, which does not divide the input of 2147483647 x 640 pixels"},
    {"input height 644", "detector", set(edit::kHeight, int32_t(644)),
     SERIALIZED "stride 0 is 8, which does not divide the input of 640 x 644 pixels"},
    {"input width doubled", "detector", set(edit::kWidth, int32_t(1280)),
     NETWORK "stride 8 on the input of 1280 x 640 pixels makes 80 x 160 = 12800 cells"},
    {"the segmentation flag on a detection plan", "detector", set_flag(edit::segmentation_flag, 1),
     ROWS("[0-9]+", "on", "off", "17", "[0-9]+")},
    {"the pose flag on a detection plan", "detector", set_flag(edit::pose_flag, 1),
     ROWS("[0-9]+", "off", "on", "17", "[0-9]+")},
    {"1000 keypoints on a detection plan", "detector", set(edit::kKeypoints, int32_t(1000)),
     SERIALIZED "1000 keypoints per object; a record holds 0 to 17"},
    {"the segmentation flag off on a segmentation plan", "seg_detector", set_flag(edit::segmentation_flag, 0),
     ROWS("[0-9]+", "off", "off", "17", "[0-9]+")},
    {"one keypoint fewer on a pose plan", "pose_detector", set(edit::kKeypoints, int32_t(16)),
     ROWS("[0-9]+", "off", "on", "16", "[0-9]+")},
    {"twice the records", "detector", set(edit::kRecords, int32_t(2000)),
     "plan .*: its binding \"output\" holds 178001 floats per image, not 89001"},
    {"records past what an output can hold", "detector", set(edit::kRecords, int32_t(INT_MAX / 2)),
     SERIALIZED "1073741823 records per image; expected 0 to"},
    {"no threads per block", "detector", set(edit::kThreads, int32_t(0)), SERIALIZED "thread count 0"},
};

#undef ROWS
#undef NETWORK
#undef SERIALIZED

// The suffix DeathTest makes GoogleTest run this suite ahead of the ordinary ones.
class EditedOutputLayerDeathTest : public ::testing::TestWithParam<EditRow> {};

TEST_P(EditedOutputLayerDeathTest, IsRefusedWhenThePlanIsLoaded) {
  const EditRow& row = GetParam();
  const std::string plan = row.edit(plan_of(row.task));
  // Stops here when the edit found no layer; otherwise an empty file would be refused for a reason
  // unrelated to the row.
  ASSERT_FALSE(plan.empty()) << "the " << row.task << " plan holds no output layer";
  const fs::path path = scratch_file(row.what, plan);
  // A std::string, so that the comparisons below compare text and not pointers.
  const std::string task = row.task;
  // The constructor runs in a child process, which must exit by itself with EXIT_FAILURE. This
  // process carries on and can remove the scratch file.
  EXPECT_EXIT(
      {
        if (task == "detector") korvane::korvane_detector net(path.string());
        if (task == "pose_detector") korvane::korvane_pose_detector net(path.string());
        if (task == "seg_detector") korvane::korvane_seg_detector net(path.string());
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), row.report)
      << row.what;
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Plans, EditedOutputLayerDeathTest, ::testing::ValuesIn(kEdits));

// The edits above reach the layer: the same plan, resealed without an edit, loads.
TEST(EditedOutputLayer, TheUneditedPlanResealedLoads) {
  for (const char* task : {"detector", "pose_detector", "seg_detector"}) {
    const std::string plan = plan_of(task);
    ASSERT_NE(edit::data_offset(plan), std::string::npos) << task;
    // Writes back the value the plan already holds. Byte equality then shows that editing and
    // resealing change nothing else, so the refusals above come from the edited values.
    const fs::path path = scratch_file(task, edit::with_field(plan, edit::kClasses, int32_t(kNumClass)));
    EXPECT_EQ(read_file(path), plan) << task << ": the class count is the library's";
    fs::remove(path);
  }
  // Loads the original file, whose bytes were just shown to equal the resealed ones.
  korvane::korvane_detector loads(plan_path("detector").string());
}

}  // namespace
