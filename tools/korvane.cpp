// korvane: YOLOv8 plans from weight files, and plans run on images, folders and videos.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli.h"
#include "commands.h"

namespace {

const char kUsage[] =
    "usage: korvane <command> [arguments] (korvane <command> --help for each)\n"
    "       korvane --version\n"
    "\n"
    "commands:\n"
    "  build <det|cls|pose|seg> <weights.wts> <plan> <sub-type>   build a plan from weights\n"
    "  detect <plan> <input>... [-o DIR] [--json FILE|-]           object detection\n"
    "  pose <plan> <input>... [-o DIR] [--json FILE|-]             persons and their keypoints\n"
    "  segment <plan> <input>... [-o DIR] [--json FILE|-]          instance segmentation\n"
    "  classify <plan> <input>... [--top-k K] [-o DIR] [--json FILE|-]   image classification\n"
    "  info <plan>                                                 what a plan holds\n"
    "  bench <plan> [--runs N] [--profile]                         latency of a plan\n"
    "\n"
    "detect, pose and segment also take --conf X, --iou X, --classes ID,... and --max-det N;\n"
    "every command takes --threads N and -h (--help).\n";

}  // namespace

// Picks the command and turns its outcome into the exit status. Commands receive the whole argv,
// so argv[1] is still the command's name for them; infer_command() reads it again to tell its four
// variants apart.
int main(int argc, char** argv) {
  using namespace korvane_tool;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    // Help that was asked for is a result and goes to standard output with status 0; a call
    // without arguments is a mistake and gets the same text on standard error with kExitUsage.
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("korvane %s\n", KORVANE_VERSION);
    return kExitOk;
  }
  // Copied outside the try block because the handlers below put the name in front of their
  // messages.
  const std::string command = argv[1];
  try {
    if (command == "build") return build_command(argc, argv);
    if (command == "detect" || command == "pose" || command == "segment" || command == "classify")
      return infer_command(argc, argv);
    if (command == "info") return info_command(argc, argv);
    if (command == "bench") return bench_command(argc, argv);
    throw usage_error("unknown command '" + command + "' (korvane --help lists them)");
  } catch (const ToolError& e) {
    std::fprintf(stderr, "korvane %s: %s\n", command.c_str(), e.what());
    // The thrower chooses the status, so bad arguments and unusable files can end differently;
    // other exceptions all give kExitError.
    return e.status;
   } catch (const std::exception& e) {
    // A failure no check foresaw still ends with its reason, not an abort.
    std::fprintf(stderr, "korvane %s: %s\n", command.c_str(), e.what());
    return kExitError;
  }
}
