#pragma once

// The subcommands of korvane. Each takes the whole command line, with its name at argv[1], and
// returns the exit status or throws ToolError.

#include <optional>
#include <string>

#include "plan_info.h"

namespace korvane_tool {

int build_command(int argc, char** argv);
int infer_command(int argc, char** argv);  // detect, pose, segment, classify
int info_command(int argc, char** argv);
int bench_command(int argc, char** argv);

// The model of the plan at path, after checking that it is a usable plan of task ("det", "cls",
// "pose", "seg"); a plan that is not throws kExitError with the reason.
korvane::PlanInfo require_plan_of(const std::string& path, const std::string& task);

// What `korvane info` prints of the plan at path, and its model when the plan records one. A file
// that is not a plan the engine loads throws kExitError with the reason.
struct PlanReport {
  std::string text;
  std::optional<korvane::PlanInfo> model;
};
PlanReport plan_report(const std::string& path);

}  // namespace korvane_tool
