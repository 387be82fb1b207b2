#pragma once

// What every subcommand shares: its parsed arguments, the errors that end it with a status, and
// the checks of files named on the command line.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane_tool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;    // a file that cannot be used, or a failed build
constexpr int kExitUsage = 2;    // arguments that do not fit the subcommand
constexpr int kExitSkipped = 3;  // finished, but some inputs were skipped

// Ends a subcommand with a one-line message on standard error and the given status.
struct ToolError : std::runtime_error {
  ToolError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

inline ToolError usage_error(const std::string& message) { return ToolError(kExitUsage, message); }

// Options of one subcommand: name ("-o", "--json") and whether it takes a value.
struct OptionSpec {
  std::string name;
  bool takes_value;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // flags hold ""
  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::string get(const std::string& name, const std::string& fallback) const;
  // The value of an integer option within [low, high], or fallback when absent.
  int get_int(const std::string& name, int fallback, int low, int high) const;
  // The value of a number option within [low, high], or fallback when absent.
  float get_float(const std::string& name, float fallback, float low, float high) const;
};

// All of text as a whole number, or nothing when it is not one.
std::optional<long> whole_number(const std::string& text);

// Parses argv[first..argc) against specs and the options every subcommand takes: --threads N and
// --help, whose short form -h is stored as --help. "--" ends the options. Throws a usage error for
// an unknown option or a missing value.
Args parse_args(int argc, char** argv, int first, const std::vector<OptionSpec>& specs);

// The help lines of the options that parse_args adds.
extern const char kCommonOptionsHelp[];

// Applies --threads: the OpenMP limit of this thread, which the engine and the runtime read when a
// plan is loaded or a context created, so it must run before either. Throws a usage error for a
// value that is not a whole number from 1 up.
void apply_thread_limit(const Args& args);

// The threads that the library's CPU work takes now, as "1 thread" or "<n> threads".
std::string threads_text();

// Throws kExitError naming the file (as "<what> '<path>'") when it is missing, is not a regular
// file, is empty or cannot be opened for reading.
void require_readable_file(const std::string& path, const std::string& what);

// Throws kExitError, naming the file, when its folder is missing or not writable, or the path is a
// folder.
void require_writable_file(const std::string& path, const std::string& what);

}  // namespace korvane_tool
