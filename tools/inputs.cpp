/*
 * Turns command line arguments into a flat list of sources, marked as image or video by extension,
 * plus messages for arguments that gave nothing. Files are not opened here, so a damaged one is
 * noticed later, when it is decoded.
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
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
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

ExpandedInputs expand_inputs(const std::vector<std::string>& arguments) {
  ExpandedInputs out;
  for (const std::string& arg : arguments) {
    std::error_code ec;
    // With an error code, a missing path gives false instead of throwing and falls through to the
    // last branch.
    if (fs::is_directory(arg, ec)) {
      std::vector<std::string> images;
      for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file(ec) && has_image_extension(entry.path())) images.push_back(entry.path().string());
      if (ec) out.problems.push_back("cannot list folder '" + arg + "': " + ec.message());
      // Skipped after a listing error, so that one folder does not get two messages.
      if (images.empty() && !ec) out.problems.push_back("folder '" + arg + "' holds no image files");
      // Directory iteration has no set order; sorting makes runs repeatable.
      std::sort(images.begin(), images.end());
      for (const std::string& image : images) out.sources.push_back({image, false});
    } else if (fs::exists(arg, ec)) {
      // A file named directly is not held to the image extensions, so photo.dat is tried as an
      // image.
      out.sources.push_back({arg, has_video_extension(arg)});
    } else {
      out.problems.push_back("cannot read input '" + arg + "': no such file or folder");
    }
  }
  return out;
}

}  // namespace korvane_tool
