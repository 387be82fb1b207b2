#pragma once

// Runs the korvane tool (KORVANE_TOOL) as a child process, without a shell, and collects its exit
// status and both output streams. Output files go to KORVANE_TOOL_WORK.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tool_run {

namespace fs = std::filesystem;

inline const fs::path kWork = fs::path(KORVANE_TOOL_WORK);

struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// file_size_limit, when given, is the child's RLIMIT_FSIZE: a write past it fails with EFBIG as
// on a full disk (the signal it would raise is ignored).
inline ToolRun run_tool(const std::vector<std::string>& arguments, long file_size_limit = -1) {
  fs::create_directories(kWork);
  // CTest runs tests in parallel processes: each run has files of its own.
  static int runs = 0;
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(runs++);
  const fs::path out = kWork / ("stdout_" + tag + ".txt"), err = kWork / ("stderr_" + tag + ".txt");
  std::vector<std::string> argv = {KORVANE_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ToolRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    if (file_size_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out);
  run.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// POSIX extended expressions, in which "." also matches a newline. (<regex> trips gcc's
// maybe-uninitialized warning under the sanitizers.)
inline bool matches(const std::string& text, const std::string& pattern, bool whole) {
  if (whole && pattern.empty()) return text.empty();
  regex_t re;
  const std::string full = whole ? "^(" + pattern + ")$" : pattern;
  if (regcomp(&re, full.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "not a regular expression: " << pattern;
    return false;
  }
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// The non-empty lines of a text.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace tool_run
