#pragma once

// The subcommands of korvane. Each takes the whole command line, with its name at argv[1], and
// returns the exit status or throws ToolError.

namespace korvane_tool {

int build_command(int argc, char** argv);
int infer_command(int argc, char** argv);  // detect, pose, segment, classify
int info_command(int argc, char** argv);
int bench_command(int argc, char** argv);

}  // namespace korvane_tool
