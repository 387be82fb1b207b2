#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the process with a failure status once a report is on standard error. Static destructors do
// not run: the state they would tear down is the state that just failed.
[[noreturn]] inline void korvane_exit_failure() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

[[noreturn]] inline void korvane_fatal(const char* file, int line, const char* report) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: %s\n", file, line, report);
  korvane_exit_failure();
}

// The library's one answer to a condition it cannot continue from, active in every build.
// KORVANE_CHECK(cond) reports the condition's text; KORVANE_CHECK_MSG(cond, msg) reports msg.
#define KORVANE_CHECK(cond) \
  do {                      \
    if (!(cond)) korvane_fatal(__FILE__, __LINE__, #cond); \
  } while (0)

#define KORVANE_CHECK_MSG(cond, msg) \
  do {                               \
    if (!(cond)) korvane_fatal(__FILE__, __LINE__, msg); \
  } while (0)
