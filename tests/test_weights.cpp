// The weights-file reader and the width and depth multipliers.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "block.h"
#include "model.h"

namespace {

// A file of the given content, named after the running test.
std::string writeWts(const std::string& content) {
  // The file name comes from the running test, so parallel cases do not share a file, while a
  // second call within one test overwrites the first file. It must be called from inside a running
  // test, since current_test_info() is null elsewhere.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  // Names of parameterised tests contain slashes, as in Files/ReadsWeights, which would otherwise
  // be taken for directories that do not exist.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string path = ::testing::TempDir() + "korvane_" + name + ".wts";
  // Binary mode keeps each newline a single byte, which matters to the cases whose expected report
  // counts the bytes left in the file. The temporary stream closes at the end of this statement,
  // so the content is on disk before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// "a blob of size 0" -> "a_blob_of_size_0"
std::string testName(const char* what) {
  // GoogleTest accepts only letters, digits and underscores in a parameter's name, and names must
  // be unique within an instantiation. Two descriptions that differ only in punctuation would
  // therefore collide.
  std::string name = what;
  for (char& c : name) {
    // The cast is needed because isalnum is undefined for negative values other than EOF, and a
    // plain char may be negative.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Turns literal text into a pattern that matches exactly that text, since EXPECT_EXIT takes a
// regular expression. For example, "is_open()" becomes "is_open\(\)"; unescaped, the brackets
// would form an empty group and the literal ones in the output would not match.
std::string escapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// Copies the values out as raw 32-bit patterns. Comparing them as floats would let -0.0 pass for
// 0.0.
std::vector<uint32_t> bitsOf(const nvinfer1::Weights& w) {
  std::vector<uint32_t> bits(static_cast<size_t>(w.count));
  // A blob of size 0 has nothing to copy, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (w.count > 0) std::memcpy(bits.data(), w.values, bits.size() * sizeof(uint32_t));
  return bits;
}

// Releases the value buffers with free, so they have to come from malloc. The map keeps its
// entries with dangling pointers afterwards, so this has to be the last use of it.
void freeAll(WeightMap& weightMap) {
  for (auto& entry : weightMap) std::free(const_cast<void*>(entry.second.values));
}

struct ReadCase {
  const char* what;
  const char* content;
  std::map<std::string, std::vector<uint32_t>> expected;  // bit patterns of every blob
};

// GoogleTest finds this overload by argument type and prints the description in place of the
// structure's contents.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class ReadsWeights : public ::testing::TestWithParam<ReadCase> {};

// Compares whole maps, so a missing blob, an extra blob or a wrong length fails as surely as a
// wrong bit.
TEST_P(ReadsWeights, IntoBitExactBlocks) {
  const ReadCase& c = GetParam();
  WeightMap weightMap = loadWeights(writeWts(c.content));
  std::map<std::string, std::vector<uint32_t>> read;
  for (const auto& entry : weightMap) {
    EXPECT_EQ(entry.second.type, nvinfer1::DataType::kFLOAT) << entry.first;
    read[entry.first] = bitsOf(entry.second);
  }
  EXPECT_EQ(read, c.expected);
  freeAll(weightMap);
}

// Tokens are hexadecimal bit patterns, not decimal numbers: "1" is 0x00000001, a tiny denormal,
// and 3f800000 is 1.0f. ff7fffff is the lowest finite float, one step short of negative infinity,
// so it must still be accepted. The line-break case also ends without a newline, right after a
// full eight-digit value, which does not count as cut short.
INSTANTIATE_TEST_SUITE_P(Files, ReadsWeights,
                         ::testing::Values(ReadCase{"tokens are float bit patterns",
                                                    "1\nw 3 3f800000 bf800000 00000000\n",
                                                    {{"w", {0x3f800000u, 0xbf800000u, 0x00000000u}}}},
                                           ReadCase{"upper case and short tokens",
                                                    "1\nw 3 3F800000 1 ff7fffff\n",
                                                    {{"w", {0x3f800000u, 0x00000001u, 0xff7fffffu}}}},
                                           ReadCase{"line breaks carry no meaning, any order",
                                                    "2 model.1.b\n2\n1 2\nmodel.0.a 1 40490fdb",
                                                    {{"model.1.b", {1u, 2u}}, {"model.0.a", {0x40490fdbu}}}},
                                           ReadCase{"a later blob of the same name replaces the earlier",
                                                    "2\nw 1 3f800000\nw 2 40000000 40400000\n",
                                                    {{"w", {0x40000000u, 0x40400000u}}}},
                                           // Only at the very end of the file is a short value the start of a
                                           // cut one.
                                           ReadCase{"short values the file does not end inside",
                                                    "1\nw 2 1 3f8\n",
                                                    {{"w", {1u, 0x3f8u}}}},
                                           ReadCase{"a blob of size 0",
                                                    "2\nempty 0\nw 1 3f800000\n",
                                                    {{"empty", {}}, {"w", {0x3f800000u}}}}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return testName(info.param.what); });

TEST(LoadWeights, AnnouncesThePathAndReadsFloats) {
  const std::string path = writeWts("1\nw 3 3f800000 bf800000 00000000\n");
  ::testing::internal::CaptureStdout();
  WeightMap weightMap = loadWeights(path);
  // The comparison is exact, so anything else that the loader prints to standard output also fails
  // here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loading weights: " + path + "\n");

  const nvinfer1::Weights& w = weightMap.at("w");
  // An assertion rather than an expectation, because the reads below would run past a shorter
  // buffer.
  ASSERT_EQ(w.count, 3);
  const float* v = static_cast<const float*>(w.values);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -1.0f);
  EXPECT_EQ(v[2], 0.0f);
  // -0.0f == 0.0f holds, so only the sign bit tells the two apart.
  EXPECT_FALSE(std::signbit(v[2]));
  freeAll(weightMap);
}

TEST(LoadWeightsDeathTest, MissingFileFailsTheOpenCheck) {
  const std::string path = ::testing::TempDir() + "korvane_no_such_file.wts";
  // The call runs in a child process, so its exit does not end the test program. Both the exit
  // code and the text on standard error have to match.
  EXPECT_EXIT(loadWeights(path), ::testing::ExitedWithCode(EXIT_FAILURE),
              escapeRegex("input.is_open() && \"Unable to load weight file. please check if the .wts file path is "
                          "right!!!!!!\""));
}

struct BadFile {
  const char* what;
  // A std::string, unlike the content of ReadCase, because some cases build theirs at run time
  // from thousands of repeated characters.
  std::string content;
  std::string report;  // "{file}" stands for the file's path
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.what; }

class RefusesWeights : public ::testing::TestWithParam<BadFile> {};

// The path is known only at run time, so it is put in place of the first "{file}", whose length is
// the 6 below. Escaping comes after that, so that special characters in the path are matched
// literally too. The pattern may match any part of the output, which lets a case give only the
// start or middle of a report.
TEST_P(RefusesWeights, WithAReportNamingFileAndBlob) {
  const BadFile& c = GetParam();
  const std::string path = writeWts(c.content);
  std::string report = c.report;
  const size_t at = report.find("{file}");
  if (at != std::string::npos) report.replace(at, 6, path);
  EXPECT_EXIT(loadWeights(path), ::testing::ExitedWithCode(EXIT_FAILURE), escapeRegex(report)) << c.what;
}

// Sizes are checked against the bytes after the size token. In "w 1000000000 3f800000\n" these are
// a space, eight digits and a newline, so 10. In "w 3 1 2\n" 5 are left, while three values need
// at least 6, a separator and a digit each. With 19 bytes left, "w 3 3f800000 40000000\n" passes
// that check and fails only when the third value is missing. The name of 1025 characters is one
// over the limit, and 3 << 20 gives the 3145728 characters reported.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusesWeights,
    ::testing::Values(
        BadFile{"count 0", "0\n", "count > 0 && \"Invalid weight map file.\""},
        BadFile{"negative count", "-2\nw 1 3f800000\n", "count > 0 && \"Invalid weight map file.\""},
        BadFile{"count not a number", "two\nw 1 3f800000\n", "count > 0 && \"Invalid weight map file.\""},
        BadFile{"empty file", "", "count > 0 && \"Invalid weight map file.\""},
        BadFile{"fewer blobs than announced", "2\nw 1 3f800000\n",
                "weights file {file} ends after 1 of the 2 blobs it announces"},
        BadFile{"end before a size", "1\nw", "weights file {file} ends before the size of blob w"},
        BadFile{"end inside the values", "1\nw 3 3f800000 40000000\n",
                "weights file {file} ends in blob w after 2 of its 3 values"},
        BadFile{"value not hexadecimal", "1\nw 2 3f800000 3f8g0000\n",
                "value 1 of blob w of weights file {file} is not a 32-bit hexadecimal number: '3f8g0000'"},
        BadFile{"signed value", "1\nw 1 -3f800000\n",
                "value 0 of blob w of weights file {file} is not a 32-bit hexadecimal number: '-3f800000'"},
        BadFile{"value wider than 32 bits", "1\nw 1 13f800000\n",
                "value 0 of blob w of weights file {file} is not a 32-bit hexadecimal number: '13f800000'"},
        BadFile{"size not decimal", "1\nw 0x2 3f800000 3f800000\n",
                "the size of blob w of weights file {file} is not an unsigned decimal number: '0x2'"},
        BadFile{"negative size", "1\nw -1 3f800000\n",
                "the size of blob w of weights file {file} is not an unsigned decimal number: '-1'"},
        BadFile{"size beyond the file", "1\nw 1000000000 3f800000\n",
                "blob w of weights file {file} announces 1000000000 values, more than the 10 bytes left in the "
                "file can hold"},
        BadFile{"size one beyond the file", "1\nw 3 1 2\n",
                "blob w of weights file {file} announces 3 values, more than the 5 bytes left"},
        BadFile{"file ends inside its last value", "1\nw 2 3f800000 3f80",
                "value 1 of blob w of weights file {file} is cut short: the file ends after its 4 digits '3f80' of 8"},
        BadFile{"file ends inside an earlier value", "1\nw 3 3f800000 4000",
                "weights file {file} ends in blob w after 1 of its 3 values"},
        BadFile{"NaN", "1\nw 2 3f800000 7fc00001\n",
                "value 1 of blob w of weights file {file} is NaN (7fc00001); a weight must be a finite number"},
        BadFile{"negative NaN", "1\nw 1 ffffffff\n", "value 0 of blob w of weights file {file} is NaN (ffffffff)"},
        BadFile{"infinity", "2\na 1 3f800000\nw 3 0 0 7f800000\n",
                "value 2 of blob w of weights file {file} is infinite (7f800000); a weight must be a finite number"},
        BadFile{"negative infinity", "1\nw 1 ff800000\n", "value 0 of blob w of weights file {file} is infinite"},
        BadFile{"a count longer than any token", "0" + std::string(1024, '0') + "1\nw 1 3f800000\n",
                "the blob count of weights file {file} is '00000000000000000000000000000000...' (1026 characters), "
                "longer than the 1024 characters that any field takes"},
        BadFile{"a name longer than any token", "1\n" + std::string(1025, 'n') + " 1 3f800000\n",
                "the name of blob 0 of weights file {file} is '" + std::string(32, 'n') +
                    "...' (1025 characters), longer than the 1024 characters that any field takes"},
        // Read in part, the zeros would be a number.
        BadFile{"a value longer than any token", "1\nw 1 " + std::string(2000, '0') + "1\n",
                "value 0 of blob w of weights file {file} is '" + std::string(32, '0') + "...' (2001 characters)"},
        BadFile{"a size longer than any token", "1\nw " + std::string(3000, '0') + "1 3f800000\n",
                "the size of blob w of weights file {file} is '" + std::string(32, '0') + "...' (3001 characters)"},
        // Past the reader's chunk of 1 MiB.
        BadFile{"a file without whitespace", std::string(3 << 20, 'a'),
                "the blob count of weights file {file} is '" + std::string(32, 'a') + "...' (3145728 characters)"},
        BadFile{"bytes that are not printable", "1\nw 1 3f8\x01\x7f\n",
                "value 0 of blob w of weights file {file} is not a 32-bit hexadecimal number: '3f8\\x01\\x7f'"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return testName(info.param.what); });

struct WidthCase {
  int x;
  float gw;
  int max_channels;
  int expected;
};

// The product is rounded up to a multiple of 8 and then capped: 100 x 0.25 = 25 gives 32, and 80 x
// 0.25 = 20 gives 24. The cap applies to the scaled width, not to the input: 1024 x 0.75 = 768
// becomes 576, whereas capping first would give 576 x 0.75 = 432.
TEST(GetWidth, ScalesRoundsUpToEightAndCaps) {
  const WidthCase cases[] = {
      {64, 0.25f, 1024, 16},    {1024, 1.25f, 640, 640},   {1024, 0.75f, 576, 576},  {512, 0.75f, 576, 384},
      {100, 0.25f, 1024, 32},   {80, 0.25f, 1024, 24},     {256, 0.5f, 1024, 128},   {768, 0.25f, 1024, 192},
      {768, 0.5f, 1024, 384},   {768, 0.75f, 576, 576},    {768, 1.0f, 512, 512},    {768, 1.25f, 640, 640},
      {1024, 1.0f, 1280, 1024}, {1024, 1.25f, 1280, 1280}, {1024, 0.75f, 1280, 768}, {1024, 1.0f, 1024, 1024},
  };
  for (const WidthCase& c : cases) {
    EXPECT_EQ(get_width(c.x, c.gw, c.max_channels, 8), c.expected) << c.x << " x " << c.gw << " cap " << c.max_channels;
  }
}

// 5 x 0.5 = 2.5 gives 2 but 7 x 0.5 = 3.5 gives 4, which tells rounding to even from rounding
// halves up. 2 x 0.1 = 0.2 would round to 0 and is raised to 1. An input of 1 stays 1 even with a
// multiplier of 5.
TEST(GetDepth, RoundsHalvesToEvenAndKeepsOne) {
  const struct {
    int x;
    float gd;
    int expected;
  } cases[] = {{1, 0.33f, 1}, {1, 5.0f, 1}, {3, 0.33f, 1}, {6, 0.33f, 2}, {3, 0.67f, 2}, {6, 0.67f, 4},
               {5, 0.5f, 2},  {3, 0.5f, 2}, {2, 0.1f, 1},  {3, 1.0f, 3},  {6, 1.0f, 6},  {7, 0.5f, 4}};
  for (const auto& c : cases) EXPECT_EQ(get_depth(c.x, c.gd), c.expected) << c.x << " x " << c.gd;
}

// The multipliers of the five sizes, and the widths and depths they give every network.
struct SizeRow {
  char size;
  float gd;
  float gw;
  int max_channels;
  // The number in each name is the unscaled value: w64 is the width obtained from 64 channels, d3
  // the depth obtained from 3 repeats.
  int w64, w128, w256, w512, w768, w1024, d3, d6;
  int clsW1024;  // the classifier caps at 1280 instead
};

TEST(SizeTable, WidthsAndDepthsOfEverySize) {
  const SizeRow rows[] = {
      {'n', 0.33f, 0.25f, 1024, 16, 32, 64, 128, 192, 256, 1, 2, 256},
      {'s', 0.33f, 0.5f, 1024, 32, 64, 128, 256, 384, 512, 1, 2, 512},
      {'m', 0.67f, 0.75f, 576, 48, 96, 192, 384, 576, 576, 2, 4, 768},
      {'l', 1.0f, 1.0f, 512, 64, 128, 256, 512, 512, 512, 3, 6, 1024},
      {'x', 1.0f, 1.25f, 640, 80, 160, 320, 640, 640, 640, 3, 6, 1280},
  };
  for (const SizeRow& r : rows) {
    // Adds the size to every failure message of this iteration, since the checks below look the
    // same for all rows.
    SCOPED_TRACE(std::string("size ") + r.size);
    auto w = [&](int x) { return get_width(x, r.gw, r.max_channels, 8); };
    EXPECT_EQ(w(64), r.w64);
    EXPECT_EQ(w(128), r.w128);
    EXPECT_EQ(w(256), r.w256);
    EXPECT_EQ(w(512), r.w512);
    EXPECT_EQ(w(768), r.w768);
    EXPECT_EQ(w(1024), r.w1024);
    EXPECT_EQ(get_depth(3, r.gd), r.d3);
    EXPECT_EQ(get_depth(6, r.gd), r.d6);
    // Calls get_width directly because the lambda applies the row's own cap. For size m, 1024 x
    // 0.75 = 768 stays 768 here but is cut to 576 in w1024.
    EXPECT_EQ(get_width(1024, r.gw, 1280, 8), r.clsW1024);
  }
}

}  // namespace
