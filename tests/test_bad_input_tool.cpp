// Bad input through the korvane tool, one table: each row names the input, the command line, and
// what the tool must do with it: the exit status, a report on standard error that says what is
// wrong (the tool's own line, after the engine's reason), and on standard output nothing but what
// the library prints on its way (its progress). A
// refused build leaves no plan behind.

#include <gtest/gtest.h>

#include <functional>

#include "frontend_fixture.h"
#include "tool_run.h"

namespace {

using namespace fixture;
using namespace tool_run;

using Bytes = std::string;

// The helpers hand back the whole file as a byte string, so the damaged variants below are made on
// a copy in memory and the fixture's plan on disk stays as it is for the rows that pass "@plan".
Bytes detector_plan() { return read_file(plan_path("detector")); }
Bytes detector_weights() { return read_file(weights_path("detector")); }

// The file a row hands to the tool, under a name of its own.
fs::path write_input(const std::string& row, const Bytes& bytes) {
  // Characters other than letters and digits become underscores, so "a plan of 0 bytes to detect"
  // is stored as a_plan_of_0_bytes_to_detect. Two rows with a file must therefore differ in more
  // than punctuation. The cast is needed because isalnum is undefined for a negative char.
  std::string name = row;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const fs::path path = kWork / "bad_input" / name;
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
  // before the path is returned and the tool opens it. Empty bytes still create the file, which
  // the "0 bytes" rows depend on.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// One case as plain data. A new case needs only a new row, as the test body has no branch for a
// particular one, but "@" in the arguments requires a make function: without it the placeholder
// turns into an empty string.
struct Row {
  const char* what;
  // Called when the row's test runs, not when the table is built, so fixture files are read only
  // for the row that needs them.
  std::function<Bytes()> make;    // the bad file's bytes; null: the row needs no file
  // A placeholder counts only as a whole argument. The subcommand comes first, and other text
  // reaches the tool unchanged.
  std::vector<std::string> args;  // "@" is the bad file, "@plan" the detector plan ("@clsplan" the
                                  // classifier's), "@wts" its weights,
                                  // "@img" an image, "@out" a plan path that must stay unwritten
  int status;
  // Being a regular expression, it needs parentheses and dots escaped where they are meant
  // literally. It may also pin exact numbers: the row cut inside its last value drops 4
  // characters, the line end and 3 of 8 digits, so the report must speak of 5 digits.
  std::string report;  // a regular expression that standard error must contain
  // An empty string here demands that nothing at all is printed.
  std::string out;     // a regular expression that the whole of standard output must match
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing case would be listed as a dump of the struct's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

// Half of the file keeps the header at the front, so the engine can still compare the length
// announced there with the length it got.
Bytes truncated_plan() {
  Bytes p = detector_plan();
  return p.substr(0, p.size() / 2);
}
// Flipping one bit always changes the byte, for example 0x41 to 0x01, and leaves the length alone.
// The length check therefore passes and the checksum is what has to refuse the plan.
Bytes flipped_plan() {
  Bytes p = detector_plan();
  p[p.size() / 2] ^= 0x40;
  return p;
}
Bytes png_image() { return read_file(image_path("detector", "tiny")); }
// The cut has to land among the values of a blob, since the expected report names that blob and
// how many of its values were read.
Bytes truncated_weights() {
  Bytes w = detector_weights();
  return w.substr(0, w.size() / 2);
}

// What the library prints on standard output before it ends the process: the build's progress.
const char kLoading[] = "Loading weights: [^\n]*\n";
// Every subcommand loads the plan itself first: the engine's reason, then the tool's line.
#define TOOL_REFUSED(command, reason)                                            \
  "korvane: engine: deserializeCudaEngine: [^\n]*" reason ".*\nkorvane " command \
  ": cannot load plan '[^']*': the engine refused it \\(see above\\)\n"

// Status 1 stands for a file that cannot be used, 2 for a wrong command line, and 3 for a run that
// skipped one input beside a readable one. Progress is expected on standard output only from
// builds that start reading weights; an empty or missing weights file is refused before that.
// Option values sit just past their limits: 352 is 11 times 32 but no multiple of 64, so it fails
// only for the P6 sub-type, and class kNumClass is the first one too many because classes count
// from 0.
const Row kRows[] = {
    // ---- plans
    {"a plan of 0 bytes to detect",
     [] { return Bytes(); },
     {"detect", "@", "@img"},
     1,
     "korvane detect: cannot read plan '[^']*': empty file\n",
     ""},
    {"a plan of 0 bytes to bench",
     [] { return Bytes(); },
     {"bench", "@"},
     1,
     "korvane bench: cannot read plan '[^']*': empty file\n",
     ""},
    {"a truncated plan to detect",
     truncated_plan,
     {"detect", "@", "@img"},
     1,
     TOOL_REFUSED("detect", "but its header announces [0-9]+ \\(truncated\\)"),
     ""},
    {"a truncated plan to info",
     truncated_plan,
     {"info", "@"},
     1,
     TOOL_REFUSED("info", "but its header announces [0-9]+ \\(truncated\\)"),
     ""},
    {"a plan with a flipped byte to segment",
     flipped_plan,
     {"segment", "@", "@img"},
     1,
     TOOL_REFUSED("segment", "the plan's checksum does not match its content"),
     ""},
    {"a plan with a flipped byte to bench",
     flipped_plan,
     {"bench", "@", "--runs", "1"},
     1,
     TOOL_REFUSED("bench", "the plan's checksum does not match its content"),
     ""},
    {"a weights file as the plan to classify",
     detector_weights,
     {"classify", "@", "@img"},
     1,
     TOOL_REFUSED("classify", "no KORVPLAN magic"),
     ""},
    {"an image as the plan to info", png_image, {"info", "@"}, 1, TOOL_REFUSED("info", "no KORVPLAN magic"), ""},
    // ---- weights files
    {"an empty weights file",
     [] { return Bytes(); },
     {"build", "det", "@", "@out", "n"},
     1,
     "korvane build: cannot read weights file '[^']*': empty file\n",
     ""},
    {"a truncated weights file",
     truncated_weights,
     {"build", "det", "@", "@out", "n"},
     1,
     "weights file [^ ]* ends in blob [^ ]* after [0-9]+ of its [0-9]+ values\n",
     kLoading},
    {"a weights file with a value that is not hexadecimal",
     [] { return Bytes("1\nw 2 3f800000 3f80zz00\n"); },
     {"build", "seg", "@", "@out", "n"},
     1,
     "value 1 of blob w of weights file [^ ]* is not a 32-bit hexadecimal number: '3f80zz00'\n",
     kLoading},
    {"a weights file cut inside its last value",
     [] { Bytes w = detector_weights(); return w.substr(0, w.size() - 4); },
     {"build", "det", "@", "@out", "n"},
     1,
     "^[^\n]*: value [0-9]+ of blob [^ ]+ of weights file [^ ]* is cut short: the file ends after its 5 digits "
     "'[0-9a-f]{5}' of 8\n$",
     kLoading},
    {"a weights file with a negative variance",
     [] { return with_weight(detector_weights(), "model.2.m.0.cv1.bn.running_var", 0, "be800000"); },
     {"build", "det", "@", "@out", "n"},
     1,
     "^[^\n]*: batch norm model\\.2\\.m\\.0\\.cv1\\.bn: value 0 of model\\.2\\.m\\.0\\.cv1\\.bn\\.running_var is -0\\.25; "
     "a variance cannot be negative\n$",
     kLoading},
    {"a weights file of one 3 MiB token",
     [] { return Bytes(3 << 20, '7'); },
     {"build", "pose", "@", "@out", "n"},
     1,
     "^[^\n]*: the blob count of weights file [^ ]* is '7{32}\\.\\.\\.' \\(3145728 characters\\), longer than the 1024 "
     "characters that any field takes\n$",
     kLoading},
    {"a weights file whose count is not a number",
     [] { return Bytes("many\nw 1 3f800000\n"); },
     {"build", "cls", "@", "@out", "n"},
     1,
     "count > 0 && \"Invalid weight map file.\"\n",
     kLoading},
    // ---- missing files
    {"a missing plan to pose",
     nullptr,
     {"pose", "/no/such/plan.engine", "@img"},
     1,
     "korvane pose: cannot read plan '/no/such/plan.engine': no such file\n",
     ""},
    {"a missing plan to bench",
     nullptr,
     {"bench", "/no/such/plan.engine"},
     1,
     "korvane bench: cannot read plan '/no/such/plan.engine': no such file\n",
     ""},
    {"a missing weights file",
     nullptr,
     {"build", "seg", "/no/such/weights.wts", "@out", "n"},
     1,
     "korvane build: cannot read weights file '/no/such/weights.wts': no such file\n",
     ""},
    {"a missing image beside a readable one",
     nullptr,
     {"detect", "@plan", "/no/such/image.png", "@img"},
     3,
     "korvane: cannot read input '/no/such/image.png': no such file or folder\n.*1 skipped",
     ""},
    // ---- options
    {"--runs of 0",
     nullptr,
     {"bench", "@plan", "--runs", "0"},
     2,
     "korvane bench: --runs takes a whole number from 1 to 100000, not '0'\n",
     ""},
    {"--runs without its value", nullptr, {"bench", "@plan", "--runs"}, 2, "korvane bench: --runs needs a value\n", ""},
    {"-o without its value", nullptr, {"detect", "@plan", "@img", "-o"}, 2, "korvane detect: -o needs a value\n", ""},
    {"--top-k to detect",
     nullptr,
     {"detect", "@plan", "@img", "--top-k", "3"},
     2,
     "korvane detect: unknown option --top-k\n",
     ""},
    {"--top-k past the class count",
     nullptr,
     {"classify", "@clsplan", "@img", "--top-k", std::to_string(kClsNumClass + 1)},
     2,
     "korvane classify: --top-k takes a whole number from 1 to " + std::to_string(kClsNumClass) +
         " \\(the plan's classes\\), not '" + std::to_string(kClsNumClass + 1) + "'\n",
     ""},
    {"--top-k empty",
     nullptr,
     {"classify", "@clsplan", "@img", "--top-k", ""},
     2,
     "korvane classify: --top-k takes a whole number from 1 to 100000, not ''\n",
     ""},
    {"--input that is no multiple of 32",
     nullptr,
     {"build", "det", "@wts", "@out", "n", "--input", "330x320"},
     2,
     "korvane build: --input 330x320: both sides must be positive multiples of 32 for sub-type n\n",
     ""},
    {"--input of a P6 network that is no multiple of 64",
     nullptr,
     {"build", "det", "@wts", "@out", "n6", "--input", "352"},
     2,
     "korvane build: --input 352: both sides must be positive multiples of 64 for sub-type n6\n",
     ""},
    {"--classes past the plan's classes",
     nullptr,
     {"detect", "@plan", "@img", "--classes", "0," + std::to_string(kNumClass)},
     2,
     "korvane detect: --classes: class " + std::to_string(kNumClass) + " is past the plan's " +
         std::to_string(kNumClass) + " classes \\(0 to " + std::to_string(kNumClass - 1) + "\\)\n",
     ""},
    {"--input that is no size",
     nullptr,
     {"build", "det", "@wts", "@out", "n", "--input", "big"},
     2,
     "korvane build: --input 'big' is not N or WxH in pixels\n",
     ""},
    {"two plans to info", nullptr, {"info", "@plan", "@plan"}, 2, "korvane info: needs exactly one plan\n", ""},
    {"a sub-type with a third character",
     nullptr,
     {"build", "det", "@wts", "@out", "n62"},
     2,
     "korvane build: sub-type 'n62' is none of n, s, m, l, x \\(optionally followed by 6 or 2\\)\n",
     ""},
    {"a sub-type with another scale",
     nullptr,
     {"build", "det", "@wts", "@out", "n7"},
     2,
     "korvane build: sub-type 'n7': the second character must be 6 or 2\n",
     ""},
};

#undef TOOL_REFUSED

// The suite needs no set-up of its own: each test prepares and removes its files in its body.
class BadToolInput : public ::testing::TestWithParam<Row> {};

TEST_P(BadToolInput, GivesItsStatusAndReport) {
  const Row& row = GetParam();
  // A row without a make function leaves this path empty, which also tells the clean-up at the end
  // that there is nothing to remove.
  const fs::path bad = row.make ? write_input(row.what, row.make()) : fs::path();
  // The process id keeps test processes running side by side from seeing each other's output. Rows
  // within one process share the name, which is why it is cleared before each run.
  const fs::path out = kWork / "bad_input" / (std::string("unwritten_") + std::to_string(getpid()) + ".plan");
  fs::create_directories(out.parent_path());
  // A plan left by an earlier row would otherwise be blamed on this one. Removing a path that does
  // not exist is no error.
  fs::remove(out);
  std::vector<std::string> args;
  for (const std::string& a : row.args) {
    // These compare whole strings, so "@" does not catch "@plan" and the order of the branches
    // does not matter.
    if (a == "@")
      args.push_back(bad.string());
    else if (a == "@plan")
      args.push_back(plan_path("detector").string());
    else if (a == "@clsplan")
      args.push_back(plan_path("classifier").string());
    else if (a == "@wts")
      args.push_back(weights_path("detector").string());
    else if (a == "@img")
      args.push_back(image_path("detector", "tiny").string());
    else if (a == "@out")
      args.push_back(out.string());
    else
      args.push_back(a);
  }
  // The tool runs once per row, and the checks below look at different sides of that single run.
  const ToolRun run = run_tool(args);
  // The checks are EXPECT and not ASSERT, so a wrong status does not hide the report or the
  // output, and the removal of the bad file is still reached.
  EXPECT_EQ(run.status, row.status) << row.what << "\nstderr: " << run.err;
  // The last argument selects the kind of match: false accepts the pattern anywhere in the text,
  // so other lines may surround the report, while true, used for standard output, demands the
  // whole text.
  EXPECT_TRUE(matches(run.err, row.report, false))
      << row.what << "\nstderr: " << run.err << "\nexpected: " << row.report;
  EXPECT_TRUE(matches(run.out, row.out, true)) << row.what << "\nstdout: " << run.out << "\nexpected: " << row.out;
  // This has force only in rows that pass "@out". In the others the tool never learns the path and
  // the check holds by itself.
  EXPECT_FALSE(fs::exists(out)) << row.what << ": a refused build wrote " << out;
  if (!bad.empty()) fs::remove(bad);
}

// No name generator is given, so the tests are numbered by their place in the table. A row
// inserted in the middle renumbers those after it, which matters to anyone filtering by test name.
INSTANTIATE_TEST_SUITE_P(Tool, BadToolInput, ::testing::ValuesIn(kRows));

}  // namespace
