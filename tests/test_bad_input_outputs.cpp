// Bad outputs and hostile inputs through the korvane tool, one table: outputs that would destroy
// an input, writes that fail (a full device, a full disk), and inputs that must each be skipped
// without ending the run. Every row checks that no input changed and no partial or temporary
// file is left behind.

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cwchar>
#include <functional>
#include <map>
#include <opencv2/videoio.hpp>

#include "frontend_fixture.h"
#include "tool_json.h"
#include "tool_run.h"

namespace {

using namespace fixture;
using namespace tool_run;

// The files of a folder and below, by path, with their bytes ("<pipe>" for anything else).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are full paths, so two snapshots of the same folder can be compared entry by entry.
  // Folders are recorded too, which makes an empty folder left by a run visible.
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    // Must come before the type checks below, which follow links and would throw on a link that
    // points to itself. The link is left out, but a target inside the folder is still recorded
    // under its own path.
    if (e.is_symlink()) continue;
    // A pipe is recorded without being opened, since opening one for reading blocks until a writer
    // appears.
    files[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : e.is_directory() ? "<folder>" : "<pipe>";
  }
  return files;
}

// Whether the bytes are UTF-8, as the C library's UTF-8 locale decodes it.
bool valid_utf8(const std::string& text) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  EXPECT_NE(utf8, nullptr);
  // Changes the locale of this thread only. The old one has to be restored before the new one is
  // freed, because a locale in use must not be freed.
  const locale_t old = uselocale(utf8);
  std::mbstate_t state{};
  bool ok = true;
  for (size_t i = 0; i < text.size() && ok;) {
    const size_t n = std::mbrtowc(nullptr, text.data() + i, text.size() - i, &state);
    // mbrtowc returns -1 for an invalid sequence and -2 for one cut off by the end of the text;
    // both count as not UTF-8.
    ok = n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2);
    // A zero byte is valid but reported as length 0, so it is stepped over by hand; otherwise the
    // loop would never advance.
    i += n == 0 ? 1 : n;
  }
  uselocale(old);
  freelocale(utf8);
  return ok;
}

void copy_image(const fs::path& to) { fs::copy_file(image_path("detector", "tiny"), to); }

// A short video of noise, which compresses badly: its annotated copy is large.
void write_video(const fs::path& path, int frames) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(160, 120));
  // A failed ASSERT returns from this function only; the row's `make` still goes on to build its
  // command line.
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < frames; ++i) {
    // cv::Mat takes rows first and cv::Size width first, so 120, 160 here matches Size(160, 120)
    // above. Frames of another size would not fit the writer.
    cv::Mat noise(120, 160, CV_8UC3);
    cv::randu(noise, 0, 255);
    writer.write(noise);
  }
}

// Appends one chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data, so a decoder accepts the chunk framing even where a row makes the
// content misleading.
void png_chunk(std::string& png, const char* type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    // Most significant byte first, as PNG stores integers: 60000 is 0xEA60 and becomes 00 00 EA
    // 60.
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((v >> s) & 0xff);
  };
  be32(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The signature and header of an 8-bit RGB PNG.
std::string png_header(uint32_t width, uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n", header;
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) header += static_cast<char>((v >> s) & 0xff);
  // The explicit length 5 keeps the zero bytes; without it the string would end at the first one
  // and the header would be three bytes short.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  png_chunk(png, "IHDR", header);
  return png;
}

// A black PNG, its rows compressed one at a time so that a huge image costs little memory here.
std::string black_png(uint32_t width, uint32_t height) {
  std::string png = png_header(width, height);
  z_stream z{};
  // Window bits of 15 give the zlib wrapper that PNG requires. Z_RLE looks only for runs of a
  // repeated byte, which is all that rows of zeros need.
  deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE);
  // Each PNG row starts with a filter byte, here 0 for no filter, followed by 3 bytes per pixel. A
  // width of 2 gives 7 bytes.
  const std::string row(1 + 3 * size_t(width), '\0');
  std::string compressed;
  std::vector<unsigned char> buffer(1 << 16);
  // Runs height + 1 times: the last pass supplies no input and only finishes the stream with
  // Z_FINISH.
  for (uint32_t y = 0; y <= height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
    const int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
    // A completely filled buffer means deflate may hold more output, so it is called again until
    // it leaves room. Stopping sooner would lose data at the end of the stream.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      compressed.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  png_chunk(png, "IDAT", compressed);
  png_chunk(png, "IEND", "");
  return png;
}

// The test calls `make` to fill a fresh folder, runs the tool with the returned arguments, and
// holds the outcome against the remaining fields.
struct Row {
  const char* what;
  // Makes the row's files in dir and returns the command line.
  std::function<std::vector<std::string>(const fs::path& dir)> make;
  // In this table 1 goes with runs that fail as a whole, 3 with runs that skip some input and
  // process the rest, and 0 with full success.
  int status;
  std::string report;  // a regular expression that standard error must contain
  // Files the run must write (relative to dir); everything else in dir must stay as it was.
  std::vector<std::string> written = {};
  // Handed to run_tool for the tool's run only; `make` has already written its files by then, so
  // they are not bound by it.
  long file_size_limit = -1;
  // Further checks on the folder after the run.
  std::function<void(const fs::path& dir, const ToolRun& run)> check = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

std::string s(const fs::path& p) { return p.string(); }
// Globals, so the lambdas in kRows can use them without capturing anything. They must stay above
// kRows, which is initialized after them in this file.
const std::string kPlan = plan_path("detector").string();
const std::string kWeights = weights_path("detector").string();

// A name of 200 characters: JSON lines of such sources quickly outgrow a small file size limit.
std::string long_name(int i) { return std::string(200, 'a' + i) + ".png"; }

const Row kRows[] = {
    // ---- outputs that would destroy an input
    {"-o naming the folder of the input images",
     [](const fs::path& d) {
       fs::create_directory(d / "in");
       copy_image(d / "in/a.png");
       copy_image(d / "in/b.png");
       // An annotated image takes the file name of its input, so in/a.png would land on itself.
       // The snapshot also proves that b.png is untouched.
       return std::vector<std::string>{"detect", kPlan, s(d / "in"), "-o", s(d / "in")};
     },
     1,
     "korvane detect: cannot write annotated image '[^']*/in/a.png': it would overwrite the input image "
     "'[^']*/in/a.png'; nothing was written\n"},
    {"-o naming the folder of the video being read",
     [](const fs::path& d) {
       write_video(d / "clip.avi", 3);
       return std::vector<std::string>{"detect", kPlan, s(d / "clip.avi"), "-o", s(d)};
     },
     1, "cannot write annotated video '[^']*/clip.avi': it would overwrite the input video"},
    {"--json naming the plan",
     [](const fs::path& d) {
       // The plan is copied into the row's folder so that the snapshot covers it and the shared
       // fixture is not at stake.
       fs::copy_file(kPlan, d / "p.plan");
       copy_image(d / "a.png");
       return std::vector<std::string>{"detect", s(d / "p.plan"), s(d / "a.png"), "--json", s(d / "p.plan")};
     },
     1, "cannot write JSON file '[^']*/p.plan': it would overwrite the plan '[^']*/p.plan'"},
    {"--json naming an input image by another name (a link)",
     [](const fs::path& d) {
       copy_image(d / "a.png");
       // The two paths differ as text but lead to the same file, so comparing names would miss the
       // clash. The snapshot skips the link and checks the bytes of a.png.
       fs::create_symlink(d / "a.png", d / "r.json");
       return std::vector<std::string>{"detect", kPlan, s(d / "a.png"), "--json", s(d / "r.json")};
     },
     1, "cannot write JSON file '[^']*/r.json': it would overwrite the input image '[^']*/a.png'"},
    {"--json naming the labels file",
     [](const fs::path& d) {
       copy_image(d / "a.png");
       // The temporary stream is destroyed at the end of the statement, so the text is on disk
       // before the tool starts.
       std::ofstream(d / "names.txt") << "thing\n";
       return std::vector<std::string>{"detect",           kPlan,    s(d / "a.png"),    "--labels",
                                       s(d / "names.txt"), "--json", s(d / "names.txt")};
     },
     1, "cannot write JSON file '[^']*/names.txt': it would overwrite the labels file"},
    {"--json naming an annotated image",
     [](const fs::path& d) {
       copy_image(d / "a.png");
       // Here two outputs collide, not an output and an input. The refusal has to come before the
       // folder `out` is created, or it would be found left behind.
       return std::vector<std::string>{"detect",     kPlan,    s(d / "a.png"),    "-o",
                                       s(d / "out"), "--json", s(d / "out/a.png")};
     },
     1, "cannot write JSON file '[^']*/out/a.png': it is the annotated image '[^']*/out/a.png' too"},
    {"an existing JSON file when the run fails",
     [](const fs::path& d) {
       // The only input cannot be decoded, so the run has no result. The earlier JSON must keep
       // its bytes, which rules out truncating it at the start.
       std::ofstream(d / "r.json") << "{\"kept\":1}\n";
       std::ofstream(d / "bad.png") << "not an image";
       return std::vector<std::string>{"detect", kPlan, s(d / "bad.png"), "--json", s(d / "r.json")};
     },
     1, "cannot decode image '[^']*/bad.png'; skipped\n.*korvane detect: no input could be read\n"},
    {"a plan built over its weights",
     [](const fs::path& d) {
       fs::copy_file(kWeights, d / "w.wts");
       return std::vector<std::string>{"build", "det", s(d / "w.wts"), s(d / "w.wts"), "n"};
     },
     1, "cannot write plan '[^']*/w.wts': it would overwrite the weights file '[^']*/w.wts'"},
    // ---- failed writes
    {"--json on a full device",
     [](const fs::path& d) {
       // On Linux each write to /dev/full fails with "No space left on device", though opening it
       // succeeds.
       copy_image(d / "a.png");
       return std::vector<std::string>{"detect", kPlan, s(d / "a.png"), "--json", "/dev/full"};
     },
     1, "korvane detect: cannot write JSON file '/dev/full': No space left on device\n"},
    {"--json on a full disk",
     [](const fs::path& d) {
       std::vector<std::string> args = {"detect", kPlan};
       // Each name has 204 characters, so the six sources alone put 1224 characters into the JSON,
       // above the limit of 1000.
       for (int i = 0; i < 6; ++i) {
         copy_image(d / long_name(i));
         args.push_back(s(d / long_name(i)));
       }
       // Not listed as written, so these old contents must survive the failed write.
       std::ofstream(d / "r.json") << "{\"kept\":1}\n";
       args.insert(args.end(), {"--json", s(d / "r.json")});
       return args;
     },
     1,
     "cannot write JSON file '[^']*/r.json': File too large\n",
     {},
     1000},
    {"an annotated video on a full disk",
     [](const fs::path& d) {
       // Twelve frames under a limit of 60000 leave 5000 bytes a frame, which noise is meant to
       // exceed. The folder `out` may remain and is listed as written, but it has to be empty.
       write_video(d / "clip.avi", 12);
       return std::vector<std::string>{"detect", kPlan, s(d / "clip.avi"), "-o", s(d / "out")};
     },
     1,
     "cannot write annotated video '[^']*/out/clip.avi': the file was cut short",
     {"out"},
     60000,
     [](const fs::path& d, const ToolRun&) { EXPECT_TRUE(fs::is_empty(d / "out")) << "a partial video is left"; }},
    {"a plan on a full disk",
     [](const fs::path& d) {
       // The failed build must leave this text in place, so a new plan may not be written straight
       // over the old one.
       std::ofstream(d / "old.plan") << "the plan before";
       return std::vector<std::string>{"build", "det", kWeights, s(d / "old.plan"), "n"};
     },
     1,
     "writing the plan file [^ ]*/old.plan failed: File too large",
     {},
     100000},
    // ---- inputs that are skipped, the rest processed
    {"a PNG whose header claims 60000 x 60000",
     [](const fs::path& d) {
       // At 3 bytes per pixel the claimed size would take 10.8 billion bytes, although the file
       // itself is tiny.
       std::string png = png_header(60000, 60000);
       png_chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));  // no pixels
       png_chunk(png, "IEND", "");
       std::ofstream(d / "huge.png", std::ios::binary) << png;
       copy_image(d / "z.png");
       // The folder itself is the input, so the good z.png is processed along with the refused
       // image; r.json must exist afterwards.
       return std::vector<std::string>{"detect", kPlan, s(d), "--json", s(d / "r.json")};
     },
     3,
     "korvane: cannot decode image '[^']*/huge.png': [^\n]*; skipped\n",
     {"r.json"}},
    {"an image beyond what the staging takes",
     [](const fs::path& d) {
       // One pixel of 3 bytes past the int offsets of the preprocessing kernel.
       std::ofstream(d / "big.png", std::ios::binary) << black_png(26755, 26755);
       // The image above has 26755 x 26755 = 715830025 pixels, over the limit of 715827882. Times
       // 3 that is 2147490075 bytes, beyond INT_MAX at 2147483647; a side of 26754 would still fit
       // with 715776516 pixels.
       copy_image(d / "z.png");
       return std::vector<std::string>{"detect", kPlan, s(d), "--json", s(d / "r.json")};
     },
     3,
     "korvane: image '[^']*/big.png' is 26755 x 26755 pixels, more than the 715827882 the network can take; "
     "skipped\n",
     {"r.json"}},
    {"pipes named .jpg, given and in a folder",
     [](const fs::path& d) {
       fs::create_directory(d / "in");
       // Nobody writes to these pipes, so a tool that opened one to read would hang. One is found
       // in a folder and the other is named as an argument, and the two routes give different
       // reports.
       EXPECT_EQ(mkfifo((d / "in/pipe.jpg").c_str(), 0600), 0);
       EXPECT_EQ(mkfifo((d / "given.jpg").c_str(), 0600), 0);
       copy_image(d / "in/z.png");
       return std::vector<std::string>{"detect", kPlan, s(d / "given.jpg"), s(d / "in"), "--json", s(d / "r.json")};
     },
     3,
     "cannot read input '[^']*/given.jpg': not a regular file\n.*cannot read image '[^']*/in/pipe.jpg': not a "
     "regular file; skipped\n",
     {"r.json"}},
    {"an input path through a loop of links",
     [](const fs::path& d) {
       // The link points to itself, so resolving any path through it fails with "Too many levels
       // of symbolic links". The second input must still be processed.
       fs::create_symlink(d / "loop", d / "loop");
       copy_image(d / "z.png");
       return std::vector<std::string>{"detect", kPlan, s(d / "loop/a.png"), s(d / "z.png"), "--json", s(d / "r.json")};
     },
     3,
     "cannot read input '[^']*/loop/a.png': Too many levels of symbolic links\n",
     {"r.json"}},
    {"-o through a loop of links",
     [](const fs::path& d) {
       // The same loop on the output side ends the run with status 1 instead of skipping, since no
       // annotated image could be stored.
       fs::create_symlink(d / "loop", d / "loop");
       copy_image(d / "a.png");
       return std::vector<std::string>{"detect", kPlan, s(d / "a.png"), "-o", s(d / "loop/out")};
     },
     1, "korvane detect: cannot write annotated image '[^']*/loop/out/a.png': Too many levels of symbolic links\n"},
    {"-o with a name of 300 characters",
     [](const fs::path& d) {
       copy_image(d / "a.png");
       // Linux file systems commonly allow 255 bytes in one name, so creating this folder fails.
       return std::vector<std::string>{"detect", kPlan, s(d / "a.png"), "-o", s(d / std::string(300, 'o'))};
     },
     1, "cannot write annotated image '[^']*/o{300}/a.png': File name too long\n"},
    // ---- names that are not UTF-8
    {"a file name and a label that are not UTF-8",
     [](const fs::path& d) {
       // The byte E9 followed by a dot is not valid UTF-8. The check below expects it to become
       // one replacement character, EF BF BD, in the JSON.
       copy_image(d / "caf\xe9.png");
       std::ofstream labels(d / "names.txt", std::ios::binary);
       // One label for each class, so whichever class wins has a bad name. The bytes FF, C0 and AF
       // are each invalid, and ED A0 80 encodes a surrogate, which UTF-8 forbids.
       for (int k = 0; k < kClsNumClass; ++k) labels << "class\xff\xc0\xaf" << k << "\xed\xa0\x80\n";
       return std::vector<std::string>{"classify",           plan_path("classifier").string(),
                                       s(d / "caf\xe9.png"), "--labels",
                                       s(d / "names.txt"),   "--json",
                                       s(d / "r.json")};
     },
     0,
     "",
     {"r.json"},
     -1,
     [](const fs::path& d, const ToolRun&) {
       const std::string json = read_file(d / "r.json");
       EXPECT_TRUE(valid_utf8(json)) << json;
       const tool_json::Value line = tool_json::parse(json);
       EXPECT_EQ(fs::path(line["source"].text).filename().string(), "caf\xef\xbf\xbd.png");
       // An ASSERT, because the next line reads the first item.
       ASSERT_FALSE(line["results"].items.empty());
       const std::string name = line["results"].items[0]["class_name"].text;
       // The prefix is 5 letters plus three replacement characters of 3 bytes, 14 in all. It stops
       // before the class number, which depends on the prediction.
       EXPECT_EQ(name.substr(0, 14), "class\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd") << name;
     }},
};

class BadOutputs : public ::testing::TestWithParam<Row> {};

TEST_P(BadOutputs, LeaveEveryInputAndNoPartialFile) {
  const Row& row = GetParam();
  std::string name = row.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  // The row's description, reduced to letters, digits and underscores, names the folder; the
  // process id keeps parallel runs apart.
  const fs::path dir = kWork / "bad_outputs" / (name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<std::string> args = row.make(dir);
  // Taken after `make` and before the run, so differences from the later snapshot are the tool's
  // doing.
  const std::map<std::string, std::string> before = snapshot(dir);
  const ToolRun run = run_tool(args, row.file_size_limit);
  EXPECT_EQ(run.status, row.status) << "stderr: " << run.err;
  EXPECT_TRUE(matches(run.err, row.report, false)) << "stderr: " << run.err << "\nexpected: " << row.report;
  std::map<std::string, std::string> after = snapshot(dir);
  // Each listed path must exist after the run, and is then dropped from both maps so that its
  // contents are not compared.
  for (const std::string& w : row.written) {
    EXPECT_TRUE(after.count(s(dir / w))) << w << " is not written";
    after.erase(s(dir / w));
  }
  std::map<std::string, std::string> expected = before;
  for (const std::string& w : row.written) expected.erase(s(dir / w));
  EXPECT_EQ(after.size(), expected.size()) << "files were added or removed";
  // Looks for inputs that vanished or changed. The bytes are compared inside EXPECT_TRUE so that a
  // mismatch does not print whole binary files.
  for (const auto& [path, bytes] : expected) {
    auto it = after.find(path);
    if (it == after.end())
      ADD_FAILURE() << path << " is gone";
    else
      EXPECT_TRUE(it->second == bytes) << path << " changed";
  }
  // The reverse direction: whatever exists now but did not before, such as a temporary or partial
  // file, is reported by path.
  for (const auto& [path, bytes] : after) EXPECT_TRUE(expected.count(path)) << path << " is left behind";
  // Has to run before the folder is removed, since the checks read files in it.
  if (row.check) row.check(dir, run);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Tool, BadOutputs, ::testing::ValuesIn(kRows));

}  // namespace
