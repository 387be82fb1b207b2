/*
 * Checks that the calibrator turns a directory of image files into letterboxed float tensors on
 * the device, and that it stores and reloads its table as raw bytes. The tests build a temporary
 * directory, pass its path as a prefix, call getBatch through a helper that captures both output
 * streams, and copy the tensor back to compare its planes. A file's number fixes its colour, so a
 * tensor tells which file was read. Refusals that end the process run as death tests in a child.
 * The last tests check the directory lister and the letterboxing by themselves.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "calibrator.h"
#include "cuda_utils.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a mutable buffer, and path_ can be
    // taken only after the call.
    std::string pattern = (fs::temp_directory_path() / "korvane-calib-XXXXXX").string();
    KORVANE_CHECK(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  // A copy would remove the same directory a second time, possibly while the first object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory as the calibrator takes it, with its trailing separator.
  std::string prefix() const { return path_.string() + "/"; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The size comes as width then height, while cv::Mat takes rows first. The tests pass .png names,
// a lossless format, so the colour comes back exactly.
void write_image(const std::string& path, int cols, int rows, const cv::Vec3b& bgr) {
  KORVANE_CHECK(cv::imwrite(path, cv::Mat(rows, cols, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]))));
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on.
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Names stay in the order the lister gives them, because the batch test expects the calibrator to
// go through the files in that same order.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  read_files_in_dir(dir.c_str(), names);
  return names;
}

// Calls getBatch with the engine's usual single input "images"; stdout and stderr are captured.
struct BatchCall {
  bool ok;
  void* binding;
  std::string out;
  std::string err;
};

BatchCall get_batch(Int8EntropyCalibrator2& calib) {
  void* bindings[1] = {nullptr};
  const char* names[1] = {"images"};
  // GoogleTest allows one capture per stream at a time, so both must be ended below before a test
  // can capture again.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool ok = calib.getBatch(bindings, names, 1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // The binding is still null here if getBatch did not fill it in.
  return {ok, bindings[0], out, err};
}

// The batch tensor on the device, copied back.
std::vector<float> device_batch(void* binding, size_t floats) {
  std::vector<float> host(floats);
  // The pointer is device memory, so it is read through a copy. The caller must ask for no more
  // floats than the batch holds.
  CUDA_CHECK(cudaMemcpy(host.data(), binding, floats * sizeof(float), cudaMemcpyDeviceToHost));
  return host;
}

// Input of the calibration tests: 64 x 64; the 128 x 72 images scale by 0.5 into rows 14-49.
constexpr int kSide = 64;
// Floats in one colour plane: 64 * 64 = 4096.
constexpr int kPlane = kSide * kSide;

// Blue, green, red. File 3 gives (30, 53, 220). The formula stays within a byte up to file 25, and
// none of those colours has a channel equal to the padding's 128.
cv::Vec3b colour_of_file(int i) { return cv::Vec3b(10 * i, 50 + i, 250 - 10 * i); }

// Checks image n of a batch tensor: planes red, green, blue of byte / 255, grey 128 outside the
// letterboxed rows.
void expect_letterboxed_uniform(const std::vector<float>& batch, int n, const cv::Vec3b& bgr) {
  for (int plane = 0; plane < 3; plane++) {
    // Images lie one after another, three planes each: the green plane of image 1 starts at float
    // (3 * 1 + 1) * 4096 = 16384.
    const float* p = batch.data() + (3 * n + plane) * kPlane;
    // The tensor holds red first while OpenCV stores blue first, so plane 0 reads bgr[2].
    const float colour = bgr[2 - plane] / 255.0f;
    const float grey = 128 / 255.0f;
    // 72 rows scale to 36, which leaves (64 - 36) / 2 = 14 rows of padding above and below. The
    // rows chosen include the ones just outside both borders.
    for (int y : {0, 13, 50, 63}) EXPECT_NEAR(p[y * kSide + 32], grey, 1e-6) << "image " << n << " row " << y;
    for (int y : {14, 32, 49}) {
      // The first and last columns are checked because 128 columns scale to exactly 64, so there
      // must be no padding at the sides.
      EXPECT_NEAR(p[y * kSide], colour, 1e-6) << "image " << n << " plane " << plane << " row " << y;
      EXPECT_NEAR(p[y * kSide + kSide - 1], colour, 1e-6) << "image " << n << " plane " << plane << " row " << y;
    }
  }
}

TEST(Int8EntropyCalibrator2, TenFilesInBatchesOfFourUseTwoBatches) {
  TempDir dir;
  for (int i = 0; i < 10; i++) write_image(dir / ("img" + std::to_string(i) + ".png"), 128, 72, colour_of_file(i));
  // The table's path lies in the same directory, but nothing in this test writes it, so the
  // listing holds just the ten images.
  const std::vector<std::string> files = listing(dir.prefix());
  ASSERT_EQ(files.size(), 10u);

  Int8EntropyCalibrator2 calib(4, kSide, kSide, dir.prefix().c_str(), (dir / "calib.table").c_str(), "images", true);
  EXPECT_EQ(calib.getBatchSize(), 4);
  EXPECT_EQ(calib.getAlgorithm(), nvinfer1::CalibrationAlgoType::kENTROPY_CALIBRATION_2);

  std::string printed;
  for (int batch = 0; batch < 2; batch++) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const BatchCall call = get_batch(calib);
    ASSERT_TRUE(call.ok) << call.err;
    ASSERT_NE(call.binding, nullptr);
    printed += call.out;
    const std::vector<float> tensor = device_batch(call.binding, 4 * 3 * kPlane);
    for (int n = 0; n < 4; n++) {
      // The second batch goes on where the first stopped: batch 1, image 2 is files[6].
      const std::string& name = files[4 * batch + n];
      // Dropping "img" leaves "7.png" for file 7, and stoi stops at the dot. The colour thus
      // follows the name, whatever order the directory is listed in.
      expect_letterboxed_uniform(tensor, n, colour_of_file(std::stoi(name.substr(3))));
    }
  }
  const BatchCall third = get_batch(calib);
  EXPECT_FALSE(third.ok) << "entries 8 and 9 are not a full batch";
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(third.err, "");

  std::string expected;
  // The printed index runs on across batches, so the first image of the second batch is number 4,
  // not 0.
  for (int i = 0; i < 8; i++) expected += files[i] + "  " + std::to_string(i) + "\n";
  EXPECT_EQ(printed, expected);
}

TEST(Int8EntropyCalibrator2, NoBatchFromAMissingOrEmptyDirectoryOrTooFewFiles) {
  struct Case {
    const char* name;
    int files;
    bool exists;
  };
  for (const Case& c : {Case{"missing directory", 0, false}, Case{"empty directory", 0, true},
                        Case{"three files for a batch of four", 3, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The images get a folder of their own, so that it can be missing and so that the table's path
    // lies outside it.
    std::string prefix = dir / "calib/";
    if (c.exists) fs::create_directory(dir / "calib");
    for (int i = 0; i < c.files; i++) write_image(prefix + std::to_string(i) + ".png", 8, 8, colour_of_file(i));
    Int8EntropyCalibrator2 calib(4, kSide, kSide, prefix.c_str(), (dir / "calib.table").c_str(), "images", true);
    const BatchCall call = get_batch(calib);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.out, "") << "no file was to be read";
    EXPECT_EQ(call.err, "");
  }
}

// A file's path is the prefix and its name joined with nothing between: "calib" and "a.png" give
// "caliba.png". The directory is still listed under the prefix as it stands, so the name a.png is
// found in both spellings.
TEST(Int8EntropyCalibrator2, DirectoryPrefixIsUsedVerbatim) {
  struct Case {
    const char* name;
    std::string dir;      // relative to the temporary directory
    bool sibling_exists;  // <tmp>/caliba.png beside <tmp>/calib/a.png
    bool ok;
    cv::Vec3b colour;
  };
  // Two different colours show which of the two files was opened.
  const cv::Vec3b inside(1, 2, 3), sibling(200, 100, 50);
  const std::vector<Case> cases = {
      {"with the separator", "calib/", true, true, inside},
      {"without the separator, reading the sibling", "calib", true, true, sibling},
      {"without the separator, no such file", "calib", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "calib");
    write_image(dir / "calib/a.png", 128, 72, inside);
    if (c.sibling_exists) write_image(dir / "caliba.png", 128, 72, sibling);
    const std::string prefix = dir / c.dir;
    Int8EntropyCalibrator2 calib(1, kSide, kSide, prefix.c_str(), (dir / "calib.table").c_str(), "images", true);
    const BatchCall call = get_batch(calib);
    // The name is printed before the file is opened, so the line appears in the failing case too.
    EXPECT_EQ(call.out, "a.png  0\n");
    ASSERT_EQ(call.ok, c.ok) << call.err;
    if (c.ok) {
      expect_letterboxed_uniform(device_batch(call.binding, 3 * kPlane), 0, c.colour);
    } else {
      EXPECT_TRUE(contains(call.err, "Fatal error: image cannot open!\n")) << call.err;
      // The message must hold the joined path, which shows a missing separator at once.
      EXPECT_TRUE(contains(call.err, prefix + "a.png")) << call.err;
    }
  }
}

TEST(Int8EntropyCalibrator2, FileThatIsNotAnImageEndsCalibrationEachTime) {
  TempDir dir;
  fs::create_directory(dir / "calib");
  // The name has no extension, yet the entry is still tried: the contents decide whether it is an
  // image.
  write_file(dir / "calib/entry", "not an image\n");
  Int8EntropyCalibrator2 calib(1, kSide, kSide, (dir / "calib/").c_str(), (dir / "calib.table").c_str(), "images",
                               true);
  // A failed batch consumes nothing: the next call tries the same entry again.
  for (int attempt = 0; attempt < 2; attempt++) {
    const BatchCall call = get_batch(calib);
    EXPECT_FALSE(call.ok);
    // The index is 0 on both attempts, which shows that the failed call did not move the position
    // forward.
    EXPECT_EQ(call.out, "entry  0\n");
    EXPECT_TRUE(contains(call.err, "Fatal error: image cannot open!\n")) << call.err;
  }
}

TEST(Int8EntropyCalibrator2, FoldersAndPipesAreLeftOutWithoutAMessage) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"subfolder", [](const std::string& path) { fs::create_directory(path); }},
      {"subfolder of images",
       [](const std::string& path) {
         fs::create_directory(path);
         // This image has another colour than b.png, so a calibrator that went down into the
         // folder would be noticed.
         write_image(path + "/inner.png", 128, 72, colour_of_file(3));
       }},
      // Opening a pipe for reading would wait for a writer for ever.
      {"pipe", [](const std::string& path) { KORVANE_CHECK(mkfifo(path.c_str(), 0600) == 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "calib");
    // The entry is named like an image, so that a check of the extension alone would not leave it
    // out.
    c.make(dir / "calib/a_entry.png");
    write_image(dir / "calib/b.png", 128, 72, colour_of_file(1));
    Int8EntropyCalibrator2 calib(1, kSide, kSide, (dir / "calib/").c_str(), (dir / "calib.table").c_str(), "images",
                                 true);
    const BatchCall first = get_batch(calib);
    ASSERT_TRUE(first.ok) << first.err;
    // b.png gets index 0, so the entry was dropped before the numbering and left no gap.
    EXPECT_EQ(first.out, "b.png  0\n");
    EXPECT_EQ(first.err, "");
    expect_letterboxed_uniform(device_batch(first.binding, 3 * kPlane), 0, colour_of_file(1));
    // With a batch size of 1, an entry still counted would show up here as a second batch or as an
    // error.
    const BatchCall second = get_batch(calib);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.out + second.err, "") << "the entry is no batch of its own";
  }
}

TEST(Int8EntropyCalibrator2, FirstInputOfAnotherNameEndsTheProcess) {
  TempDir dir;
  write_image(dir / "a.png", 16, 16, colour_of_file(1));
  Int8EntropyCalibrator2 calib(1, kSide, kSide, dir.prefix().c_str(), (dir / "calib.table").c_str(), "images", true);
  void* bindings[1] = {nullptr};
  const char* names[1] = {"data"};
  // The call runs in a child process, so this one lives on and can use the same calibrator for the
  // next check. Parentheses and brackets are escaped because the text is a regular expression.
  EXPECT_DEATH(calib.getBatch(bindings, names, 1),
               "!strcmp\\(names\\[0\\], input_blob_name_\\): the calibrator feeds the input \"images\", but the "
               "network's first input is \"data\"");
  EXPECT_DEATH(calib.getBatch(bindings, nullptr, 0), "first input is not named");
}

TEST(Int8EntropyCalibrator2, RefusesSizesThatAreNotPositive) {
  TempDir dir;
  // The message gives all three sizes, so the reader sees which one is at fault.
  EXPECT_DEATH(Int8EntropyCalibrator2(0, kSide, kSide, dir.prefix().c_str(), (dir / "t").c_str(), "images", true),
               "Int8EntropyCalibrator2: batch size 0 and input 64 x 64 must be positive");
}

TEST(Int8EntropyCalibrator2, DestructionFreesTheDeviceBuffer) {
  TempDir dir;
  write_image(dir / "a.png", 16, 16, colour_of_file(1));
  void* binding = nullptr;
  {
    Int8EntropyCalibrator2 calib(1, kSide, kSide, dir.prefix().c_str(), (dir / "t").c_str(), "images", true);
    // The address outlives the calibrator on purpose. After the block it is only handed to
    // cudaFree, not read.
    binding = get_batch(calib).binding;
    ASSERT_NE(binding, nullptr);
  }
  // Freeing an address that is no longer allocated is an invalid value. Success here would mean
  // that the destructor had left the buffer behind.
  EXPECT_EQ(cudaFree(binding), cudaErrorInvalidValue) << "the buffer was still allocated";
  // Clears the error just provoked, so that it does not show up in a later test on this thread.
  cudaGetLastError();
}

TEST(Int8EntropyCalibrator2, ReadsTheCacheOnlyWhenAllowedAndPresent) {
  // Whitespace, a NUL and a high byte must come back unchanged.
  const std::string table("scale: 0.5\n\t conv 3c00\0\xff end", 26);
  struct Case {
    const char* name;
    bool read_cache;
    bool file_exists;
    std::string content;
    bool returned;
  };
  const std::vector<Case> cases = {
      {"cache allowed and present", true, true, table, true},
      {"cache not allowed", false, true, table, false},
      {"no cache file", true, false, "", false},
      {"empty cache file", true, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cache = dir / "calib.table";
    if (c.file_exists) write_file(cache, c.content);
    Int8EntropyCalibrator2 calib(1, kSide, kSide, dir.prefix().c_str(), cache.c_str(), "images", c.read_cache);
    // A start value other than zero shows that the call itself sets the length to 0 when it
    // returns no table.
    size_t length = 12345;
    testing::internal::CaptureStdout();
    const void* data = calib.readCalibrationCache(length);
    // The line is printed in all four cases, even where reading is not allowed or there is no
    // file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "reading calib cache: " + cache + "\n");
    if (c.returned) {
      ASSERT_NE(data, nullptr);
      // The string is built from pointer and length, since the table holds a NUL that would end a
      // C string early.
      EXPECT_EQ(std::string(static_cast<const char*>(data), length), c.content);
    } else {
      // An empty file counts as no table: the result is null, as for a missing file.
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST(Int8EntropyCalibrator2, ReadsTheCacheAfreshEachTime) {
  TempDir dir;
  const std::string cache = dir / "calib.table";
  write_file(cache, "table");
  Int8EntropyCalibrator2 calib(1, kSide, kSide, dir.prefix().c_str(), cache.c_str(), "images", true);
  size_t length = 0;
  testing::internal::CaptureStdout();
  ASSERT_NE(calib.readCalibrationCache(length), nullptr);
  // The first call has loaded the table, so a calibrator that kept it would return it again below.
  fs::remove(cache);
  const void* again = calib.readCalibrationCache(length);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(again, nullptr) << "a table that is gone must not be handed out again";
  EXPECT_EQ(length, 0u);
}

TEST(Int8EntropyCalibrator2, WritesTheCacheReplacingAnyOldFile) {
  const std::string table("a b\n\0c", 6);
  for (const std::string& content : {table, std::string()}) {
    SCOPED_TRACE("table of " + std::to_string(content.size()) + " bytes");
    TempDir dir;
    const std::string cache = dir / "calib.table";
    // The old file is longer than both tables, so bytes left over from it would show in the
    // comparison.
    write_file(cache, std::string(100, 'x'));
    Int8EntropyCalibrator2 writer(1, kSide, kSide, dir.prefix().c_str(), cache.c_str(), "images", true);
    testing::internal::CaptureStdout();
    // An empty table is passed as null with size 0, which must still replace the old file with an
    // empty one.
    writer.writeCalibrationCache(content.empty() ? nullptr : content.data(), content.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "writing calib cache: " + cache + " size: " + std::to_string(content.size()) + "\n");
    ASSERT_TRUE(fs::exists(cache));
    EXPECT_EQ(read_file(cache), content);

    // What one build writes, the next one reads.
    Int8EntropyCalibrator2 reader(1, kSide, kSide, dir.prefix().c_str(), cache.c_str(), "images", true);
    size_t length = 0;
    testing::internal::CaptureStdout();
    const void* data = reader.readCalibrationCache(length);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(length, content.size());
    if (!content.empty()) {
      EXPECT_EQ(std::string(static_cast<const char*>(data), length), content);
    }
  }
}

TEST(Int8EntropyCalibrator2, ReportsACacheThatCannotBeWritten) {
  TempDir dir;
  // The parent folders do not exist, so the file cannot be opened. The call must report this and
  // return, without ending the process.
  const std::string cache = dir / "no/such/dir/calib.table";
  Int8EntropyCalibrator2 calib(1, kSide, kSide, dir.prefix().c_str(), cache.c_str(), "images", true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  calib.writeCalibrationCache("abc", 3);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot write calib cache: " + cache + "\n");
}

TEST(ReadFilesInDir, ListsEveryEntryButDotAndDotDot) {
  TempDir dir;
  write_image(dir / "a.png", 4, 4, colour_of_file(0));
  write_file(dir / "notes.txt", "text");
  write_file(dir / ".hidden", "");
  fs::create_directory(dir / "sub");
  write_image(dir / "sub/inner.png", 4, 4, colour_of_file(0));

  std::vector<std::string> names = {"kept"};
  EXPECT_EQ(read_files_in_dir(dir.prefix().c_str(), names), 0);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "kept") << "entries are appended";
  std::vector<std::string> listed(names.begin() + 1, names.end());
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  // The folder is listed by name but not entered, so inner.png is absent. Leaving folders out is
  // up to the calibrator, not the lister.
  EXPECT_EQ(listed, (std::vector<std::string>{".hidden", "a.png", "notes.txt", "sub"}));

  std::vector<std::string> untouched = {"kept"};
  // On failure the lister returns -1 and must leave the caller's names as they were.
  EXPECT_EQ(read_files_in_dir((dir / "missing").c_str(), untouched), -1);
  EXPECT_EQ(read_files_in_dir(nullptr, untouched), -1);
  EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
}

// The smaller of the two scale factors applies, and the rest is split evenly. 1280 x 720 scales by
// 0.5 to 640 x 360, which leaves (640 - 360) / 2 = 140 rows above. For 3000 x 2 the height would
// be 2 * 640 / 3000 = 0.43, so one row is kept, at (640 - 1) / 2 = 319.
TEST(PreprocessImg, LetterboxRowsAndColumns) {
  struct Case {
    int cols, rows;
    cv::Rect area;  // where the scaled image lies in the 640 x 640 output
  };
  const std::vector<Case> cases = {
      {1280, 720, cv::Rect(0, 140, 640, 360)},
      {720, 1280, cv::Rect(140, 0, 360, 640)},
      {640, 640, cv::Rect(0, 0, 640, 640)},
      // A sliver that would scale to no row at all keeps one.
      {3000, 2, cv::Rect(0, 319, 640, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
    // Left half black, right half grey 100, so that no blend of the two looks like the band: the
    // content must be scaled into place, not cropped.
    cv::Mat img(c.rows, c.cols, CV_8UC3, cv::Scalar(0, 0, 0));
    img(cv::Rect(c.cols / 2, 0, c.cols - c.cols / 2, c.rows)).setTo(cv::Scalar(100, 100, 100));
    const cv::Mat out = preprocess_img(img, 640, 640);
    ASSERT_EQ(out.type(), CV_8UC3);
    ASSERT_EQ(out.size(), cv::Size(640, 640));

    // The mask is 255 over the padding and 0 over the image, so ~pad_mask selects the image area.
    cv::Mat pad_mask(640, 640, CV_8UC1, cv::Scalar(255));
    pad_mask(c.area).setTo(0);
    cv::Mat grey_pixels;
    cv::inRange(out, cv::Scalar(128, 128, 128), cv::Scalar(128, 128, 128), grey_pixels);
    EXPECT_EQ(cv::countNonZero(pad_mask & ~grey_pixels), 0) << "the band holds a pixel that is not grey 128";
    EXPECT_EQ(cv::countNonZero(~pad_mask & grey_pixels), 0) << "the image area holds grey 128";

    const int y = c.area.y + c.area.height / 2;
    // Two columns in from each edge the blend of the halves plays no part, so the pure colours
    // must appear. A crop would lose one of them.
    EXPECT_EQ(out.at<cv::Vec3b>(y, c.area.x + 2), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(y, c.area.x + c.area.width - 3), cv::Vec3b(100, 100, 100));
  }
}

TEST(PreprocessImg, ResizesBilinearly) {
  // Two pixels, 0 and 200, widen into a ramp across the 640 columns.
  cv::Mat img(1, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  img.at<cv::Vec3b>(0, 1) = cv::Vec3b(200, 200, 200);
  const cv::Mat out = preprocess_img(img, 640, 640);
  const int left = out.at<cv::Vec3b>(320, 200)[0];
  const int middle = out.at<cv::Vec3b>(320, 320)[0];
  const int right = out.at<cv::Vec3b>(320, 440)[0];
  EXPECT_LT(left, middle);
  EXPECT_LT(middle, right);
  EXPECT_NEAR(middle, 100, 2);
}

TEST(PreprocessImg, RefusesImagesThatAreNotBgr) {
  cv::Mat grey(72, 128, CV_8UC1, cv::Scalar(0));
  EXPECT_DEATH(preprocess_img(grey, 640, 640), "preprocess_img: the image must be 8-bit BGR");
  // An empty image must meet the same check, before any scale is worked out from its zero size.
  cv::Mat empty;
  EXPECT_DEATH(preprocess_img(empty, 640, 640), "preprocess_img: the image must be 8-bit BGR");
}

}  // namespace
