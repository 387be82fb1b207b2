/*
 * Redraws one status line in place on standard error; update draws it, and clear, which the
 * destructor also calls, wipes it if drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace korvane_tool {

Progress::Progress(size_t total) : total_(total), shown_(total > 1 && isatty(STDERR_FILENO)) {}

Progress::~Progress() { clear(); }

void Progress::update(size_t done, const std::string& current) {
  if (!shown_) return;
  constexpr size_t kWidth = 30;
  // 5 of 20 fills 150 / 20 = 7 columns; done must not exceed total_.
  const size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
  std::fprintf(stderr, "\r\033[K[%s%s] %zu/%zu %.40s", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), done, total_, current.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::clear() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace korvane_tool
