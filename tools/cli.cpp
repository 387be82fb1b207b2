/*
 * Turns a command line into option values and checks the files it names. parse_args only sorts the
 * arguments and stores values as text; get_int and get_float convert and range-check that text
 * when a caller asks, so a malformed number surfaces there and not while parsing. Failures leave
 * as ToolError, with kExitUsage for arguments and kExitError for files.
 */
#include "cli.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

namespace korvane_tool {

namespace fs = std::filesystem;

std::string Args::get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

namespace {

// All of text read by `read` (std::stol, std::stof, ...), or nothing when it is not one number.
template <typename T, typename Read>
std::optional<T> read_all(const std::string& text, Read read) {
  try {
    size_t used = 0;
    const T value = read(text, &used);
    // The standard readers stop at the first character they cannot use: "12x" reads as 12 with
    // used at 2 of 3, so it is turned down here. Empty or out-of-range text makes them throw,
    // which also ends as nothing.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> whole_number(const std::string& text) {
  // std::stol is overloaded and has a third parameter, the base, so its bare name could not be
  // passed as read.
  return read_all<long>(text, [](const std::string& t, size_t* used) { return std::stol(t, used); });
}

int Args::get_int(const std::string& name, int fallback, int low, int high) const {
  if (!has(name)) return fallback;
  const std::string& text = values.at(name);
  const std::optional<long> value = whole_number(text);
  // The bounds are compared as long, before the cast, so a number too big for int cannot wrap into
  // the accepted range.
  if (!value || *value < low || *value > high)
    throw usage_error(name + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ", not '" + text + "'");
  return static_cast<int>(*value);
}

float Args::get_float(const std::string& name, float fallback, float low, float high) const {
  if (!has(name)) return fallback;
  const std::string& text = values.at(name);
  const std::optional<float> value =
      read_all<float>(text, [](const std::string& t, size_t* used) { return std::stof(t, used); });
  // Written so that NaN fails too.
  if (!value || !(*value >= low && *value <= high)) {
    std::ostringstream message;
    message << name << " takes a number from " << low << " to " << high << ", not '" << text << "'";
    throw usage_error(message.str());
  }
  return *value;
}

const char kCommonOptionsHelp[] =
    "  --threads N     threads of the CPU work (default: OMP_NUM_THREADS, else one per processor)\n"
    "  -h, --help      this text\n";

Args parse_args(int argc, char** argv, int first, const std::vector<OptionSpec>& own_specs) {
  std::vector<OptionSpec> specs = own_specs;
  specs.push_back({"--threads", true});
  specs.push_back({"--help", false});
  Args args;
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = std::strcmp(argv[i], "-h") == 0 ? "--help" : argv[i];
    // A lone "-" is shorter than two characters and so counts as positional, as does everything
    // after "--".
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      args.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : specs)
      if (s.name == arg) option = &s;
    if (option == nullptr) throw usage_error("unknown option " + arg);
    if (!option->takes_value) {
      args.values[arg] = "";
      continue;
    }
    if (i + 1 >= argc) throw usage_error(arg + " needs a value");
    // The next argument is taken as it stands, even with a leading dash: "--conf -1" stores "-1"
    // and leaves the range check to get_float. A repeated option keeps its last value.
    args.values[arg] = argv[++i];
  }
  return args;
}

void require_readable_file(const std::string& path, const std::string& what) {
  const std::string name = what + " '" + path + "'";
  std::error_code ec;
  // With an error_code, a failed lookup does not throw filesystem_error, and the checks below
  // report it as a ToolError.
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw ToolError(kExitError, "cannot read " + name + ": no such file");
  if (!fs::is_regular_file(status)) throw ToolError(kExitError, "cannot read " + name + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(kExitError, "cannot read " + name + ": " + std::strerror(errno));
  if (in.peek() == std::ifstream::traits_type::eof()) throw ToolError(kExitError, "cannot read " + name + ": empty file");
}

void require_writable_file(const std::string& path, const std::string& what) {
  const fs::path parent = fs::absolute(path).parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec))
    throw ToolError(kExitError, "cannot write " + what + " '" + path + "': no folder " + parent.string());
  if (fs::is_directory(path, ec)) throw ToolError(kExitError, "cannot write " + what + " '" + path + "': a folder");
  if (access(parent.c_str(), W_OK) != 0)
    throw ToolError(kExitError, "cannot write " + what + " '" + path + "': " + std::strerror(errno));
}

}  // namespace korvane_tool
