/*
 * Declares the detection flags, converts their parsed values into the library's DetectOptions and
 * writes their help. The defaults come from a fresh DetectOptions in both the conversion and the
 * help text, so the two agree.
 */
#include "detect_flags.h"

#include <climits>
#include <sstream>
#include <string>

namespace korvane_tool {

namespace {

std::vector<int> class_list(const std::string& text) {
  const ToolError bad =
      usage_error("--classes takes class ids (whole numbers from 0) separated by commas, not '" + text + "'");
  // A trailing comma has to be caught here, since std::getline yields no empty last item: "0,2,"
  // would otherwise pass as 0 and 2. An empty item in the middle, as in "0,,2", is turned down by
  // whole_number in the loop.
  if (text.empty() || text.back() == ',') throw bad;
  std::vector<int> ids;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const std::optional<long> id = whole_number(item);
    if (!id || *id < 0 || *id > INT_MAX) throw bad;
    ids.push_back(static_cast<int>(*id));
  }
  return ids;
}

}  // namespace

std::vector<OptionSpec> detect_flag_specs() {
  return {{"--conf", true}, {"--iou", true}, {"--classes", true}, {"--max-det", true}};
}

korvane::DetectOptions detect_options_of(const Args& args) {
  korvane::DetectOptions options;
  options.conf_thresh = args.get_float("--conf", options.conf_thresh, 0, 1);
  options.nms_thresh = args.get_float("--iou", options.nms_thresh, 0, 1);
  // Without the flag the library's own default list stays. The has check matters because
  // class_list rejects empty text, which is what get would return for an absent flag.
  if (args.has("--classes")) options.classes = class_list(args.get("--classes", ""));
  options.max_det = args.get_int("--max-det", options.max_det, 1, kMaxNumOutputBbox);
  return options;
}

std::string detect_flags_help() {
  const korvane::DetectOptions defaults;
  std::ostringstream help;
  help << "  --conf X        keep the detections whose confidence is above X, from 0 to 1 (default "
       << defaults.conf_thresh << ")\n"
       << "  --iou X         drop a box that overlaps a more confident one of its class by more than X\n"
       << "                  (intersection over union, from 0 to 1; default " << defaults.nms_thresh << ")\n"
       << "  --classes IDS   keep only these class ids, separated by commas, e.g. 0,2 (default every class)\n"
       << "  --max-det N     keep at most the N most confident detections of each image (1 to " << kMaxNumOutputBbox
       << ", default " << defaults.max_det << ")\n";
  return help.str();
}

}  // namespace korvane_tool
