#pragma once

// Class names for drawing and JSON: line k of a names file is class k.

#include <string>
#include <vector>

#include "plan_info.h"

namespace korvane_tool {

// The names in `path`; throws kExitError naming the file when it cannot be read or holds no name.
std::vector<std::string> read_labels(const std::string& path);

// The shipped names file `file` ("coco.names", "imagenet.names"): next to the installed tool in
// ../share/korvane/labels, else in the source tree the tool was built from.
std::string default_labels_path(const std::string& file);

// The shipped names file of a model's task: "imagenet.names" for a classifier, else "coco.names".
std::string shipped_labels_file(const korvane::PlanInfo& model);

// A model's class names: those of `given` when it is not null, else those of the shipped file at
// `shipped` when they name each of the model's classes; else none (classes are known by number)
// and `unnamed` says why.
std::vector<std::string> model_labels(const std::string* given, const korvane::PlanInfo& model,
                                      const std::string& shipped, std::string& unnamed);

// The name of class id, or "" when the list has none.
std::string label_of(const std::vector<std::string>& labels, int id);

}  // namespace korvane_tool
