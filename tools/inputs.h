#pragma once

// The inputs of the inference subcommands: image files, folders of images and video files.

#include <string>
#include <vector>

namespace korvane_tool {

struct Source {
  std::string path;
  bool video;
};

struct ExpandedInputs {
  std::vector<Source> sources;
  std::vector<std::string> problems;  // one line per argument that gave nothing, naming it
};

// Each argument: a folder gives its image files in name order (not recursing), a file with a
// video extension a video, any other file an image. Missing paths, paths that cannot be looked up,
// entries that are not regular files (pipes, devices) and folders without images are reported,
// not fatal.
ExpandedInputs expand_inputs(const std::vector<std::string>& arguments);

bool has_video_extension(const std::string& path);

}  // namespace korvane_tool
