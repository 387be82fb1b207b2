#pragma once

// A file that appears whole or not at all: its bytes go to a temporary file beside the target,
// which replaces the target only once everything is written, so that a failed or interrupted
// write leaves an existing file as it was and no partial one. A target that exists and is not a
// regular file (a device such as /dev/full, a pipe) cannot be replaced and is written directly;
// every write is still checked.

#include <cstddef>
#include <string>

namespace korvane {

class WholeFile {
 public:
  // Nothing is created yet. `suffix` ends the temporary file's name, for writers that choose the
  // format by the extension.
  explicit WholeFile(std::string target, std::string suffix = "");
  // An open descriptor, written directly and closed by commit (standard output, say).
  WholeFile(int fd, std::string name);
  // Removes the temporary file unless it was committed.
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Creates the temporary file, or opens the target itself; false with error() set.
  bool open();
  // Appends the bytes; false with error() set.
  bool write(const void* data, size_t size);
  // Closes the file and puts it in the target's place; false with error() set, and then the
  // temporary file is gone.
  bool commit();

  // Where the bytes go: the temporary file, or the target when it is written directly.
  const std::string& path() const { return path_; }
  bool direct() const { return direct_; }
  // Why the last call failed, as the system says it ("No space left on device").
  const std::string& error() const { return error_; }

 private:
  bool fail();
  void discard();

  std::string target_;
  std::string suffix_;
  std::string path_;
  std::string error_;
  int fd_ = -1;
  bool direct_ = false;
  bool committed_ = false;
};

}  // namespace korvane
