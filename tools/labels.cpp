/*
 * Finds and reads class names, one per line, where the position in the list is the class id. A
 * file named by the user is taken as given, while the shipped one is used just when its length
 * equals the model's class count.
 */
#include "labels.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli.h"

namespace korvane_tool {

namespace fs = std::filesystem;

std::vector<std::string> read_labels(const std::string& path) {
  require_readable_file(path, "labels file");
  std::ifstream in(path);
  std::vector<std::string> labels;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines inside the file are kept, since dropping one would shift the later classes;
    // those at the end are removed below.
    labels.push_back(line);
  }
  while (!labels.empty() && labels.back().empty()) labels.pop_back();
  if (labels.empty()) throw ToolError(kExitError, "labels file '" + path + "' holds no class name");
  return labels;
}

std::string default_labels_path(const std::string& file) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Two steps up from the binary: /opt/k/bin/korvane looks in /opt/k/share/korvane/labels.
    const fs::path installed = exe.parent_path().parent_path() / "share" / "korvane" / "labels" / file;
    if (fs::exists(installed, ec)) return installed.string();
  }
  return (fs::path(KORVANE_SOURCE_LABELS_DIR) / file).string();
}

std::string shipped_labels_file(const korvane::PlanInfo& model) {
  return model.task == "cls" ? "imagenet.names" : "coco.names";
}

std::vector<std::string> model_labels(const std::string* given, const korvane::PlanInfo& model,
                                      const std::string& shipped, std::string& unnamed) {
  if (given != nullptr) return read_labels(*given);
  std::vector<std::string> labels = read_labels(shipped);
  // With 80 shipped names and a model of 3 classes, the names would be wrong, so none are
  // returned.
  if (static_cast<int>(labels.size()) == model.classes) return labels;
  unnamed = "the plan's model has " + std::to_string(model.classes) + " classes, not the " +
            std::to_string(labels.size()) + " of " + fs::path(shipped).filename().string();
  return {};
}

std::string label_of(const std::vector<std::string>& labels, int id) {
  return id >= 0 && static_cast<size_t>(id) < labels.size() ? labels[id] : std::string();
}

}  // namespace korvane_tool
