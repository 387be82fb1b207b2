/*
 * Writes a file under a temporary name beside its target and renames it into place, so the target
 * name doesn't show half-written content. The order is open, write as often as needed, then
 * commit; destruction without a commit removes the temporary file. Targets that aren't regular
 * files, and descriptors handed in, are written directly.
 */
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

WholeFile::WholeFile(std::string target, std::string suffix) : target_(std::move(target)), suffix_(std::move(suffix)) {}

WholeFile::WholeFile(int fd, std::string name) : target_(std::move(name)), path_(target_), fd_(fd), direct_(true) {}

WholeFile::~WholeFile() { discard(); }

bool WholeFile::fail() {
  // Read before discard, whose close and unlink may change errno.
  error_ = std::strerror(errno);
  discard();
  return false;
}

void WholeFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!direct_ && !committed_ && !path_.empty()) unlink(path_.c_str());
  path_.clear();
}

bool WholeFile::open() {
  struct stat st;
  const bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    direct_ = true;
    path_ = target_;
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0 || fail();
  }
  // A link keeps pointing at the file it names: the file is replaced, not the link.
  std::error_code ec;
  if (exists && fs::is_symlink(target_, ec)) target_ = fs::canonical(target_, ec).string();
  const fs::path target(target_);
  // In the target's own directory, because rename can't cross file systems.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string() + suffix_;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkstemps(name.data(), static_cast<int>(suffix_.size()));
  if (fd_ < 0) return fail();
  path_ = name.data();
  // The mode a plain create would give, or the replaced file's.
  mode_t mode = 0666;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 turns 0666
    // into 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  return fchmod(fd_, mode) == 0 || fail();
}

bool WholeFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WholeFile::commit() {
  const int fd = fd_;
  // Cleared before closing, so that discard doesn't close the same descriptor again.
  fd_ = -1;
  if (close(fd) != 0) return fail();
  if (!direct_ && std::rename(path_.c_str(), target_.c_str()) != 0) return fail();
  committed_ = true;
  return true;
}

}  // namespace korvane
