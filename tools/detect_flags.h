#pragma once

// The options of detect, pose and segment that choose which detections are kept.

#include <string>
#include <vector>

#include "cli.h"
#include "detect_options.h"

namespace korvane_tool {

// --conf X, --iou X, --classes ID,ID,... and --max-det N.
std::vector<OptionSpec> detect_flag_specs();

// The library's options from those flags, defaults where absent. Throws a usage error for a value
// out of range.
korvane::DetectOptions detect_options_of(const Args& args);

// Their help lines.
std::string detect_flags_help();

}  // namespace korvane_tool
