#pragma once

// The files a subcommand writes: checked against the files it reads before anything is written,
// and each written whole (a temporary file beside it, renamed when complete) or not at all.

#include <memory>
#include <string>
#include <vector>

#include "whole_file.h"

namespace korvane_tool {

// A file named on the command line or derived from it, with what it is ("input image", "plan").
struct NamedFile {
  std::string path;
  std::string what;
};

// Throws kExitError, naming both files, when an output is one of the inputs or two outputs are
// the same file; and, naming the output, when its path cannot be looked up (a loop of links, a
// name too long). Files are compared by identity, whatever the names.
void refuse_overwriting(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

// Opens the file for writing whole; throws kExitError naming it when it cannot be created.
std::unique_ptr<korvane::WholeFile> open_whole(const NamedFile& file, const std::string& suffix = "");

// Writes the bytes, or puts the file in its place, throwing kExitError naming it on failure.
void write_to(korvane::WholeFile& out, const NamedFile& file, const std::string& bytes);
void commit(korvane::WholeFile& out, const NamedFile& file);

// Makes the folder and its parents; throws kExitError naming it when it is not a folder after.
void make_folder(const std::string& dir, const std::string& what);

// Whether the AVI file holds all the bytes its chunks announce: a write that failed part way (a
// full disk) leaves the announced sizes past the end of the file.
bool avi_complete(const std::string& path);

}  // namespace korvane_tool
