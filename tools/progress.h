#pragma once

// A progress bar on standard error, drawn only when that is a terminal and there is more than one
// input.

#include <cstddef>
#include <string>

namespace korvane_tool {

class Progress {
 public:
  explicit Progress(size_t total);
  ~Progress();
  void update(size_t done, const std::string& current);
  // Clears the bar so that a message can take the line.
  void clear();

 private:
  size_t total_;
  bool shown_;
  bool drawn_ = false;
};

}  // namespace korvane_tool
