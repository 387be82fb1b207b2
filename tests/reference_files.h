#pragma once

// Running the reference generator (tests/reference/gen_weights.py) without a shell, and reading
// its tensor files.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

// Runs argv[0] (a full path) with exactly these arguments, without a shell; true when it exits
// with status 0.
inline bool runProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (argv.empty() || posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tensor file: "KVRT", int32 rank, int32 dims[rank], then float32 values, little-endian.
struct ReferenceTensor {
  std::vector<int> dims;
  std::vector<float> values;
};

inline ReferenceTensor readReferenceTensor(const std::string& path) {
  ReferenceTensor t;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 8u) << path;
  if (bytes.size() < 8 || bytes.compare(0, 4, "KVRT") != 0) {
    ADD_FAILURE() << path << " is not a reference tensor file";
    return t;
  }
  int32_t rank = 0;
  std::memcpy(&rank, bytes.data() + 4, 4);
  size_t offset = 8 + 4 * static_cast<size_t>(rank);
  if (rank < 0 || rank > 8 || bytes.size() < offset) {
    ADD_FAILURE() << path << ": bad rank " << rank;
    return t;
  }
  size_t volume = 1;
  for (int i = 0; i < rank; ++i) {
    int32_t d = 0;
    std::memcpy(&d, bytes.data() + 8 + 4 * i, 4);
    t.dims.push_back(d);
    volume *= static_cast<size_t>(d);
  }
  if (bytes.size() != offset + 4 * volume) {
    ADD_FAILURE() << path << ": " << volume << " values announced, " << (bytes.size() - offset) / 4 << " present";
    return t;
  }
  t.values.resize(volume);
  // An empty tensor may have no buffer, and memcpy takes no null pointer.
  if (volume > 0) std::memcpy(t.values.data(), bytes.data() + offset, 4 * volume);
  return t;
}
