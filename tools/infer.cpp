// korvane detect | pose | segment | classify: a plan run over images, folders and videos.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <set>

#include "cli.h"
#include "commands.h"
#include "config.h"
#include "detect_flags.h"
#include "inputs.h"
#include "labels.h"
#include "outputs.h"
#include "preprocess.h"
#include "progress.h"
#include "tasks.h"

namespace korvane_tool {

namespace fs = std::filesystem;

namespace {

// The plan task that each subcommand runs.
const char* plan_task(const std::string& command) {
  if (command == "detect") return "det";
  if (command == "pose") return "pose";
  if (command == "segment") return "seg";
  // main() sends four commands here, so what is left is classify; a new command needs its own line
  // above or it would ask for a classifier's plan.
  return "cls";
}

// The names of --labels, or the shipped ones when they fit the model's class count; without names
// the classes are known by number.
std::vector<std::string> labels_for(const Args& args, const korvane::PlanInfo& model) {
  const std::string given = args.get("--labels", "");
  std::string unnamed;
  // A null pointer tells model_labels() that --labels was not given. A file that was given is used
  // as it is, without comparing its length to the model's class count.
  std::vector<std::string> labels = model_labels(args.has("--labels") ? &given : nullptr, model,
                                                 default_labels_path(shipped_labels_file(model)), unnamed);
  if (!unnamed.empty())
    std::fprintf(stderr, "korvane: %s; classes are named by number (--labels FILE names them)\n", unnamed.c_str());
  return labels;
}

const char* task_name(const std::string& command) {
  if (command == "detect") return "object detection";
  if (command == "pose") return "pose";
  if (command == "segment") return "instance segmentation";
  return "classification";
}

void print_help(const std::string& command) {
  const bool classify = command == "classify";
  std::printf(
      "usage: korvane %s <plan> <input>... [options]\n"
      "\n"
      "Runs the %s plan on each input: an image file, a folder of images (in name order, not\n"
      "recursing) or a video file (.avi, .mp4, .mkv, .mov, .webm, ...).\n"
      "\n"
      "options:\n"
      "  -o DIR          write annotated images, and annotated videos (.avi) for video input, to DIR;\n"
      "                  %s\n"
      "  --json FILE|-   write one JSON object per image or video frame (JSON Lines); - is standard output\n"
      "  --labels FILE   class names, one a line, line k for class k (default: %s, when the\n"
      "                  model has as many classes; otherwise classes are named by number)\n"
      "%s%s"
      "\n"
      "Unreadable inputs are reported and skipped. Exit status: 0 done, 1 an unusable plan, labels\n"
      "file or output, or no readable input, 2 bad arguments, 3 done with some inputs skipped.\n",
      command.c_str(), task_name(command),
      classify ? "the most probable classes are listed at the top left"
               : "each box is drawn with its class name and confidence",
      classify ? "ImageNet's 1000" : "COCO's 80",
      classify ? "  --top-k K       report the K most probable classes (default 5)\n" : detect_flags_help().c_str(),
      kCommonOptionsHelp);
}

// Opens the JSON destination. For "-" the JSON keeps the real standard output and everything the
// library prints goes to standard error, so that the stream stays parseable.
std::unique_ptr<korvane::WholeFile> open_json(const NamedFile& target) {
  // Null means no JSON was asked for; Runner and infer_command() both test the pointer before
  // using it.
  if (target.path.empty()) return nullptr;
  if (target.path == "-") {
    // Text still in stdio's buffer belongs to the real standard output; unflushed, it would come
    // out on standard error after the switch.
    std::fflush(stdout);
    // The copy has to come first: dup2() then points descriptor 1 at standard error, and json_fd
    // is what still leads to the real stream.
    const int json_fd = dup(STDOUT_FILENO);
    if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
      throw ToolError(kExitError, "cannot write JSON to standard output");
    return std::make_unique<korvane::WholeFile>(json_fd, "standard output");
  }
  require_writable_file(target.path, target.what);
  return open_whole(target);
}

// The annotated file of each source in dir, named after it; a name already taken gets a number in
// front. Images keep their format, or become PNG when it cannot be written; videos become AVI.
std::vector<NamedFile> annotated_files(const std::vector<Source>& sources, const std::string& dir) {
  // The result is either empty or holds one entry per source in the same order; infer_command()
  // relies on this to pair annotated[i] with source i.
  std::vector<NamedFile> files;
  if (dir.empty()) return files;
  std::set<std::string> taken;
  for (const Source& source : sources) {
    const fs::path input(source.path);
    std::string extension = source.video ? ".avi" : input.extension().string();
    // The suffix is added, not swapped: scan.xyz, with no writer for .xyz, becomes scan.xyz.png.
    // image() later picks the encoder by this same extension.
    if (!source.video && !cv::haveImageWriter("image" + extension)) extension += ".png";
    const std::string base = input.stem().string() + extension;
    std::string name = base;
    // insert() fails on a name in use and the loop tries the next number: three inputs called
    // cat.jpg from different folders give cat.jpg, 2_cat.jpg and 3_cat.jpg. Files already in dir
    // are not looked at here.
    for (int n = 2; !taken.insert(name).second; ++n) name = std::to_string(n) + "_" + base;
    files.push_back({(fs::path(dir) / name).string(), source.video ? "annotated video" : "annotated image"});
  }
  return files;
}

// Counts for the summary and the exit status. An input adds to images or videos once it is
// finished; frames covers finished videos, so those of a video given up halfway are left out.
struct Totals {
  size_t images = 0;
  size_t videos = 0;
  size_t frames = 0;
  size_t skipped = 0;
  double seconds = 0;  // inference, drawing and writing, without loading the plan
};

// Takes one input at a time through decoding, the task, drawing and the outputs. An input that
// cannot be decoded or is too large is reported, counted and passed over, while an output that
// cannot be written throws ToolError and ends the run. The task and the JSON file are borrowed and
// must outlive the runner.
class Runner {
 public:
  // out holds no file when nothing is annotated; max_pixels bounds the images the network takes.
  Runner(Task& task, korvane::WholeFile* json, NamedFile json_file, size_t max_pixels)
      : task_(task), json_(json), json_file_(std::move(json_file)), max_pixels_(max_pixels) {}

  void image(const std::string& path, const NamedFile* out, Totals& totals) {
    cv::Mat img;
    try {
      // imread() can fail by an exception or by an empty matrix, and both end as a skipped input.
      // Inference and writing stay outside the try, so their exceptions reach the caller.
      img = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
      return skip("cannot decode image '" + path + "': " + e.err + "; skipped", totals);
    }
    if (img.empty()) return skip("cannot decode image '" + path + "'; skipped", totals);
    if (too_large(img, "image '" + path + "'", totals)) return;
    // The clock starts after decoding, so an image's time leaves out reading it; a video's frames
    // are decoded while its clock runs.
    const auto start = std::chrono::steady_clock::now();
    // Drawing goes to a copy, and img keeps the source pixels. Without an output the matrix stays
    // empty, which below stands for nothing to draw or write.
    cv::Mat annotated = out == nullptr ? cv::Mat() : img.clone();
    one_frame(img, path, -1, annotated.empty() ? nullptr : &annotated);
    if (!annotated.empty()) {
      std::vector<uchar> bytes;
      if (!cv::imencode(fs::path(out->path).extension().string(), annotated, bytes))
        throw ToolError(kExitError, "cannot write " + out->what + " '" + out->path + "': the image cannot be encoded");
      std::unique_ptr<korvane::WholeFile> file = open_whole(*out);
      write_to(*file, *out, std::string(bytes.begin(), bytes.end()));
      commit(*file, *out);
    }
    totals.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++totals.images;
  }

  void video(const std::string& path, const NamedFile* out, Totals& totals) {
    try {
      // The exception can come in the middle of a video, so video_frames() adds to the totals at
      // its very end; a video that breaks off is then counted as skipped and not as read too.
      video_frames(path, out, totals);
    } catch (const cv::Exception& e) {
      skip("cannot decode video '" + path + "': " + e.err + "; skipped", totals);
    }
  }

  std::function<void()> before_message = [] {};

 private:
  void video_frames(const std::string& path, const NamedFile* out, Totals& totals) {
    cv::VideoCapture capture(path);
    if (!capture.isOpened()) return skip("cannot open video '" + path + "'; skipped", totals);
    const auto start = std::chrono::steady_clock::now();
    cv::VideoWriter writer;
    std::unique_ptr<korvane::WholeFile> file;
    int frame = 0;
    // frame is the zero-based number passed on to the JSON line and, after the loop, the count of
    // frames handled. The increment sits in the loop header so that the continue below does not
    // miss it.
    for (cv::Mat img; capture.read(img) && !img.empty(); ++frame) {
      if (too_large(img, "video '" + path + "'", totals)) return;
      cv::Mat annotated = out == nullptr ? cv::Mat() : img.clone();
      one_frame(img, path, frame, annotated.empty() ? nullptr : &annotated);
      if (annotated.empty()) continue;
      // Opening waits for the first annotated frame, which supplies the picture size; a video with
      // no decodable frame therefore creates no output file.
      if (!writer.isOpened()) {
        // The writer picks the container by the name's extension.
        file = open_whole(*out, ".avi");
        const double fps = capture.get(cv::CAP_PROP_FPS);
        if (!writer.open(file->path(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps > 0 ? fps : 25, img.size()))
          throw ToolError(kExitError, "cannot write " + out->what + " '" + out->path + "'");
      }
      writer.write(annotated);
    }
    if (frame == 0) return skip("video '" + path + "' has no frame that can be decoded; skipped", totals);
    if (file) {
      // release() finishes and closes the AVI; until then the sizes that avi_complete() adds up
      // may not be final. The commit comes after the check, so a file that fails it is not
      // committed.
      writer.release();
      // The writer reports no failed write; the file's own sizes tell.
      if (!file->direct() && !avi_complete(file->path()))
        throw ToolError(kExitError, "cannot write " + out->what + " '" + out->path +
                                        "': the file was cut short (is the disk full?)");
      commit(*file, *out);
    }
    totals.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals.frames += frame;
    ++totals.videos;
  }

  // Reports and skips an image or frame past what the network's staging takes.
  bool too_large(const cv::Mat& img, const std::string& what, Totals& totals) {
    // The sides are widened before multiplying because their product can pass the range of int:
    // 50000 x 50000 is 2,500,000,000. The classifier's limit of SIZE_MAX lets any size through.
    if (size_t(img.cols) * size_t(img.rows) <= max_pixels_) return false;
    skip(what + " is " + std::to_string(img.cols) + " x " + std::to_string(img.rows) + " pixels, more than the " +
             std::to_string(max_pixels_) + " the network can take; skipped",
         totals);
    return true;
  }

  // One inference serves both outputs, the drawing and the JSON line, and either may be absent.
  // frame is -1 for a still image, which also keeps a frame number out of the warning.
  void one_frame(const cv::Mat& img, const std::string& path, int frame, cv::Mat* annotated) {
    const std::vector<Result> results = task_.results(img);
    if (annotated != nullptr) task_.draw(*annotated, results);
    // The flag lasts as long as the runner, so a long video over the limit gives one message,
    // naming the first frame where it happened.
    if (task_.capacity_reached() && !capacity_warned_) {
      before_message();
      std::fprintf(stderr,
                   "korvane: %s%s: more candidates passed the output layer's threshold than the %d it holds; the "
                   "most confident were kept (said once a run)\n",
                   path.c_str(), frame >= 0 ? (" frame " + std::to_string(frame)).c_str() : "", kMaxNumOutputBbox);
      capacity_warned_ = true;
    }
    if (json_ != nullptr) write_to(*json_, json_file_, json_line(task_, path, frame, img.size(), results) + "\n");
  }

  void skip(const std::string& message, Totals& totals) {
    before_message();
    std::fprintf(stderr, "korvane: %s\n", message.c_str());
    ++totals.skipped;
  }

  Task& task_;
  bool capacity_warned_ = false;
  korvane::WholeFile* json_;
  NamedFile json_file_;
  size_t max_pixels_;
};

// Printed to standard error, which keeps it out of JSON sent to standard output. The mean is over
// pictures run: 3 images and a video of 97 frames in 2.5 s make 100 runs of 25.0 ms; with no run
// it shows 0.0 instead of dividing by zero.
void print_summary(const std::string& command, const Totals& t, const std::string& out_dir, const std::string& json) {
  const size_t runs = t.images + t.frames;
  std::string what = std::to_string(t.images) + (t.images == 1 ? " image" : " images");
  if (t.videos > 0)
    what += ", " + std::to_string(t.videos) + (t.videos == 1 ? " video" : " videos") + " (" +
            std::to_string(t.frames) + " frames)";
  std::fprintf(stderr, "korvane %s: %s in %.2f s, %.1f ms per %s, %s", command.c_str(), what.c_str(), t.seconds,
               runs == 0 ? 0.0 : 1000 * t.seconds / runs, t.videos > 0 ? "image or frame" : "image",
               threads_text().c_str());
  if (t.skipped > 0) std::fprintf(stderr, "; %zu skipped", t.skipped);
  if (!out_dir.empty()) std::fprintf(stderr, "; annotated in %s", out_dir.c_str());
  if (!json.empty() && json != "-") std::fprintf(stderr, "; JSON in %s", json.c_str());
  std::fprintf(stderr, "\n");
}

}  // namespace

// The stages depend on their order: arguments, plan, labels, inputs and the overwrite check come
// first, then the output folder and JSON file, and last the task and the loop over the sources. A
// mistake found early costs no model load and leaves no output behind.
int infer_command(int argc, char** argv) {
  const std::string command = argv[1];
  const bool classify = command == "classify";
  std::vector<OptionSpec> specs = {{"-o", true}, {"--json", true}, {"--labels", true}};
  const std::vector<OptionSpec> own = classify ? std::vector<OptionSpec>{{"--top-k", true}} : detect_flag_specs();
  specs.insert(specs.end(), own.begin(), own.end());
  const Args args = parse_args(argc, argv, 2, specs);
  if (args.has("--help")) {
    print_help(command);
    return kExitOk;
  }
  if (args.positional.size() < 2) throw usage_error("needs a plan and at least one input (see --help)");
  // The upper bound is provisional, as the plan's class count is not known yet. Below, a --top-k
  // above that count is an error, while the default of 5 is lowered without a word, to 3 for a
  // plan of 3 classes.
  int top_k = args.get_int("--top-k", 5, 1, 100000);
  const korvane::DetectOptions options = detect_options_of(args);
  apply_thread_limit(args);

  // Everything the tool can check is checked before the library sees the plan.
  const std::string plan = args.positional[0];
  const korvane::PlanInfo model = require_plan_of(plan, plan_task(command));
  if (args.has("--top-k") && top_k > model.classes)
    throw usage_error("--top-k takes a whole number from 1 to " + std::to_string(model.classes) +
                      " (the plan's classes), not '" + args.get("--top-k", "") + "'");
  top_k = std::min(top_k, model.classes);
  for (int id : options.classes)
    if (id >= model.classes)
      throw usage_error("--classes: class " + std::to_string(id) + " is past the plan's " +
                        std::to_string(model.classes) + " classes (0 to " + std::to_string(model.classes - 1) + ")");
  const std::vector<std::string> labels = labels_for(args, model);
  const ExpandedInputs inputs =
      expand_inputs(std::vector<std::string>(args.positional.begin() + 1, args.positional.end()));
  if (inputs.sources.empty() && inputs.problems.size() == 1) throw ToolError(kExitError, inputs.problems[0]);
  for (const std::string& problem : inputs.problems) std::fprintf(stderr, "korvane: %s\n", problem.c_str());
  if (inputs.sources.empty()) throw ToolError(kExitError, "none of the inputs can be read");
  const std::string out_dir = args.get("-o", "");
  const std::string json_target = args.get("--json", "");
  const NamedFile json_file{json_target, "JSON file"};

  // No output may destroy an input: all are checked before anything is written.
  const std::vector<NamedFile> annotated = annotated_files(inputs.sources, out_dir);
  std::vector<NamedFile> outputs = annotated;
  if (!json_target.empty() && json_target != "-") outputs.push_back(json_file);
  std::vector<NamedFile> read = {{plan, "plan"}};
  if (args.has("--labels")) read.push_back({args.get("--labels", ""), "labels file"});
  for (const Source& source : inputs.sources)
    read.push_back({source.path, source.video ? "input video" : "input image"});
  refuse_overwriting(outputs, read);
  if (!out_dir.empty()) make_folder(out_dir, "output folder");
  // Opened before make_task() so that, with --json -, whatever the library prints while loading
  // the plan already goes to standard error.
  std::unique_ptr<korvane::WholeFile> json = open_json(json_file);

  std::unique_ptr<Task> task = make_task(command, plan, labels, top_k, options);
  Totals totals;
  // Problems found while expanding the inputs count as skipped too, so the run ends with
  // kExitSkipped even if each remaining source succeeds.
  totals.skipped = inputs.problems.size();
  // The detection networks stage each image on its way to the device; the classifier's host
  // preparation takes any size.
  Runner runner(*task, json.get(), json_file, classify ? SIZE_MAX : kMaxSourcePixels);
  Progress progress(inputs.sources.size());
  runner.before_message = [&progress] { progress.clear(); };
  for (size_t i = 0; i < inputs.sources.size(); ++i) {
    const Source& source = inputs.sources[i];
    const NamedFile* out = annotated.empty() ? nullptr : &annotated[i];
    progress.update(i, source.path);
    if (source.video) {
      runner.video(source.path, out, totals);
    } else {
      runner.image(source.path, out, totals);
    }
  }
  progress.clear();
  print_summary(command, totals, out_dir, json_target);
  // Checked ahead of the commit, so a run that read nothing ends in an error with its JSON file
  // uncommitted.
  if (totals.images + totals.videos == 0) throw ToolError(kExitError, "no input could be read");
  if (json) commit(*json, json_file);
  return totals.skipped > 0 ? kExitSkipped : kExitOk;
}

}  // namespace korvane_tool
