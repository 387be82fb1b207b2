/*
 * Turns command line arguments into a flat list of images and videos, plus messages for what
 * cannot be used. Files are told apart by extension alone, ignoring case, and their contents are
 * not opened. Nothing here throws for a bad path: filesystem errors arrive as error codes and
 * become problems, and the caller decides whether enough is left to go on.
 */
#include "inputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace korvane_tool {

namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The lambda takes unsigned char because std::tolower() is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool has_image_extension(const fs::path& path) {
  static const char* const kImage[] = {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff",
                                       ".webp", ".pgm", ".ppm", ".pnm", ".jp2"};
  const std::string ext = lower_extension(path);
  return std::any_of(std::begin(kImage), std::end(kImage), [&](const char* e) { return ext == e; });
}

}  // namespace

bool has_video_extension(const std::string& path) {
  static const char* const kVideo[] = {".avi", ".mp4", ".mkv", ".mov", ".webm", ".mpg", ".mpeg", ".m4v", ".wmv"};
  const std::string ext = lower_extension(path);
  return std::any_of(std::begin(kVideo), std::end(kVideo), [&](const char* e) { return ext == e; });
}

// Only regular files are read: opening a pipe or a device could wait for ever or never end.
ExpandedInputs expand_inputs(const std::vector<std::string>& arguments) {
  ExpandedInputs out;
  for (const std::string& arg : arguments) {
    std::error_code ec;
    const fs::file_status status = fs::status(arg, ec);
    if (fs::is_directory(status)) {
      std::vector<std::string> images;
      fs::directory_iterator it(arg, ec);
      // increment(ec) reports a failure in ec instead of throwing; the loop then stops, and images
      // found so far are still used.
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!has_image_extension(it->path())) continue;
        std::error_code kind;
        if (it->is_regular_file(kind))
          images.push_back(it->path().string());
        else
          out.problems.push_back("cannot read image '" + it->path().string() +
                                 "': " + (kind ? kind.message() : "not a regular file") + "; skipped");
      }
      if (ec) out.problems.push_back("cannot list folder '" + arg + "': " + ec.message());
      if (images.empty() && !ec) out.problems.push_back("folder '" + arg + "' holds no image files");
      // Directory iteration has no defined order; sorting makes runs repeatable.
      std::sort(images.begin(), images.end());
      for (const std::string& image : images) out.sources.push_back({image, false});
    } else if (fs::is_regular_file(status)) {
      out.sources.push_back({arg, has_video_extension(arg)});
    } else if (fs::exists(status)) {
      // A missing path also sets ec, so its type is tested to tell it from a path that could not
      // be looked up, such as one behind a closed folder.
      out.problems.push_back("cannot read input '" + arg + "': not a regular file");
    } else if (ec && status.type() != fs::file_type::not_found) {
      out.problems.push_back("cannot read input '" + arg + "': " + ec.message());
    } else {
      out.problems.push_back("cannot read input '" + arg + "': no such file or folder");
    }
  }
  return out;
}

}  // namespace korvane_tool
