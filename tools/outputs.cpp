/*
 * Guards and writes the tool's output files. refuse_overwriting() compares all planned outputs
 * with the inputs and with each other and has to run before the first file is opened. The wrappers
 * around WholeFile turn its false returns into ToolError with the file's role and path, in the
 * order open, write, commit.
 */
#include "outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "cli.h"

namespace korvane_tool {

namespace fs = std::filesystem;

namespace {

using Identity = std::pair<dev_t, ino_t>;

ToolError cannot_write(const NamedFile& file, const std::string& why) {
  return ToolError(kExitError, "cannot write " + file.what + " '" + file.path + "': " + why);
}

}  // namespace

void refuse_overwriting(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
  // Inputs are known by device and inode, so an output that reaches one through a symbolic link, a
  // hard link or another spelling of the path is still caught.
  std::map<Identity, const NamedFile*> read;
  for (const NamedFile& in : inputs) {
    struct stat st;
    if (stat(in.path.c_str(), &st) == 0) read.emplace(Identity(st.st_dev, st.st_ino), &in);
  }
  std::map<std::string, const NamedFile*> written;
  for (const NamedFile& out : outputs) {
    struct stat st;
    if (stat(out.path.c_str(), &st) == 0) {
      auto input = read.find(Identity(st.st_dev, st.st_ino));
      if (input != read.end())
        throw cannot_write(out, "it would overwrite the " + input->second->what + " '" + input->second->path +
                                    "'; nothing was written");
    } else if (errno != ENOENT) {
      throw cannot_write(out, std::strerror(errno));
    }
    std::error_code ec;
    // Outputs may not exist yet and then have no inode, so they are compared by resolved path;
    // weakly_canonical() accepts missing trailing parts.
    const fs::path where = fs::weakly_canonical(out.path, ec);
    if (ec) throw cannot_write(out, ec.message());
    auto other = written.emplace(where.string(), &out);
    if (!other.second)
      throw cannot_write(out, "it is the " + other.first->second->what + " '" + other.first->second->path +
                                  "' too; nothing was written");
  }
}

std::unique_ptr<korvane::WholeFile> open_whole(const NamedFile& file, const std::string& suffix) {
  auto out = std::make_unique<korvane::WholeFile>(file.path, suffix);
  if (!out->open()) throw cannot_write(file, out->error());
  return out;
}

void write_to(korvane::WholeFile& out, const NamedFile& file, const std::string& bytes) {
  if (!out.write(bytes.data(), bytes.size())) throw cannot_write(file, out.error());
}

void commit(korvane::WholeFile& out, const NamedFile& file) {
  if (!out.commit()) throw cannot_write(file, out.error());
}

void make_folder(const std::string& dir, const std::string& what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code kind;
  // The outcome is judged by whether the folder is there, so one that existed before is fine; ec
  // just adds the reason.
  if (!fs::is_directory(dir, kind))
    throw ToolError(kExitError, "cannot make " + what + " '" + dir + "'" + (ec ? ": " + ec.message() : ""));
}

bool avi_complete(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  std::ifstream in(path, std::ios::binary);
  // A large file is a chain of RIFF chunks, each with its byte count after its tag.
  uintmax_t at = 0;
  while (at < size) {
    char head[8];
    if (!in.seekg(static_cast<std::streamoff>(at)) || !in.read(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0)
      return false;
    uint32_t bytes;
    std::memcpy(&bytes, head + 4, sizeof bytes);
    // Skips the 8-byte head, the data and a padding byte after an odd count: 1001 bytes advance by
    // 1010. A file cut short leaves at beyond size, and the final comparison fails.
    at += 8 + uintmax_t(bytes) + (bytes & 1);
  }
  return at == size;
}

}  // namespace korvane_tool
