// korvane build | info | bench: producing plans and looking into them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>

#ifdef KORVANE_CPU_ENGINE
#include <nvinfer_cpu.h>
#endif

#include "calibrator.h"
#include "cli.h"
#include "commands.h"
#include "config.h"
#include "cuda_utils.h"
#include "frontend_utils.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"
#include "logging.h"
#include "model.h"
#include "outputs.h"
#include "plan_info.h"
#include "plugin/yololayer.h"

namespace korvane_tool {

namespace {

namespace fs = std::filesystem;

// ---- build ----------------------------------------------------------------------------------------

template <typename Net>
bool produce(const std::string& wts, const std::string& plan, const std::string& sub_type,
             const korvane::BuildOptions& options) {
  Net producer("");
  return producer.wts_2_engine(wts, plan, sub_type, options);
}

// Any name but det, cls or pose lands on the segmentation network, so the task must be checked
// first, as build_command_impl does.
bool produce_task(const std::string& task, const std::string& wts, const std::string& plan, const std::string& sub_type,
                  const korvane::BuildOptions& options) {
  if (task == "det") return produce<korvane::korvane_detector>(wts, plan, sub_type, options);
  if (task == "cls") return produce<korvane::korvane_classifier>(wts, plan, sub_type, options);
  if (task == "pose") return produce<korvane::korvane_pose_detector>(wts, plan, sub_type, options);
  return produce<korvane::korvane_seg_detector>(wts, plan, sub_type, options);
}

// "640" or "640x480" (width x height); each side a positive multiple of the network's largest
// stride, which the sub-type's extra scale sets.
void parse_input_size(const std::string& text, const std::string& sub_type, int extra_scale,
                      korvane::BuildOptions& options) {
  // Without an x, find gives npos, so w takes the whole text and h copies it: "640" means 640 by
  // 640. Only the first x splits, so "640x480x3" leaves "480x3" as the height, which the digit
  // test below refuses.
  const size_t x = text.find('x');
  const std::string w = text.substr(0, x), h = x == std::string::npos ? w : text.substr(x + 1);
  auto side = [&](const std::string& digits) {
    // Five digits at most keep the number below 100000, so std::stoi cannot overflow and throw its
    // own exception. The digit test also shuts out signs and blanks, so a side is never negative.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      throw usage_error("--input '" + text + "' is not N or WxH in pixels");
    return std::stoi(digits);
  };
  options.input_w = side(w);
  options.input_h = side(h);
  // 416 divides by 32 but leaves 32 when divided by 64, so it is accepted for n and refused for
  // n6. A side of 0 also divides evenly, hence the separate test for it.
  const int stride = extra_scale == 6 ? 64 : 32;
  if (options.input_w == 0 || options.input_h == 0 || options.input_w % stride || options.input_h % stride)
    throw usage_error("--input " + text + ": both sides must be positive multiples of " + std::to_string(stride) +
                      " for sub-type " + sub_type);
}

// The files of the calibration folder, as the calibrator takes them: subfolders and entries that
// are not files are left out.
std::vector<std::string> calibration_files(const std::string& dir) {
  const std::string name = "calibration images '" + dir + "'";
  // The error_code overloads make a failed lookup come back as false, so it ends in the tool's own
  // message and exit status instead of a filesystem exception.
  std::error_code ec;
  if (!fs::exists(dir, ec)) throw ToolError(kExitError, "cannot read " + name + ": no such folder");
  if (!fs::is_directory(dir, ec)) throw ToolError(kExitError, "cannot read " + name + ": not a folder");
  std::vector<std::string> files;
  // Set by an entry of any kind, so that an empty folder and one holding only subfolders get
  // different messages.
  bool entries = false;
  fs::directory_iterator it(dir, ec);
  // A failure to open the folder or to step through it ends the loop with ec set. It is tested
  // once, after the loop, before the list is used, so a partly read folder is never taken for a
  // whole one.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries = true;
    // A code of its own for each entry: one whose type cannot be read is left out like a
    // subfolder, without ending the loop as a failed read of the folder would.
    std::error_code kind;
    if (it->is_regular_file(kind)) files.push_back(it->path().string());
  }
  if (ec) throw ToolError(kExitError, "cannot read " + name + ": " + ec.message());
  if (!entries) throw ToolError(kExitError, "cannot read " + name + ": empty folder");
  if (files.empty())
    throw ToolError(kExitError, "cannot read " + name + ": no files in it, only folders or special files");
  return files;
}

// Checks the arguments first, then the paths, then gathers the build options, and starts the build
// only after the outputs have been compared with the inputs. Each refusal is thrown, so reaching
// the end means that the plan was built.
int build_command_impl(const Args& args) {
  if (args.positional.size() != 4) throw usage_error("needs <det|cls|pose|seg> <weights.wts> <plan> <sub-type>");
  const std::string& task = args.positional[0];
  const std::string& wts = args.positional[1];
  const std::string& plan = args.positional[2];
  const std::string& sub_type = args.positional[3];
  if (task != "det" && task != "cls" && task != "pose" && task != "seg")
    throw usage_error("task '" + task + "' is none of det, cls, pose, seg");
  // The front-ends' reading of the sub-type, which ignores what follows the size letter: the tool
  // refuses what they would ignore.
  float gd = 0, gw = 0;
  int max_channels = 0, extra_scale = 0;
  // parse_sub_type fills in the scale that the checks below rely on: "n6" gives 6 and plain "n"
  // gives 0. The length limit stops names such as "n62", whose tail would go unnoticed.
  if (sub_type.size() > 2 || !korvane::parse_sub_type(sub_type, gd, gw, max_channels, extra_scale))
    throw usage_error("sub-type '" + sub_type + "' is none of n, s, m, l, x (optionally followed by 6 or 2)");
  // Two characters with no extra scale mean that the second one was not recognised: "nq" would
  // otherwise be built as plain n.
  if (sub_type.size() == 2 && extra_scale == 0)
    throw usage_error("sub-type '" + sub_type + "': the second character must be 6 or 2");
  if (task == "pose" && extra_scale == 2) throw usage_error("sub-type '" + sub_type + "': pose has no P2 network");
  require_readable_file(wts, "weights file");
  require_writable_file(plan, "plan");
  if (args.has("--calib-cache") && !args.has("--int8")) throw usage_error("--calib-cache needs --int8");
  if (args.has("--bf16") && args.has("--int8"))
    throw usage_error("--bf16 and --int8 ask for two precisions; choose one");
  // Both lists grow in the INT8 branch and are compared once, when complete. A file added to
  // neither list is not protected from being overwritten.
  std::vector<NamedFile> outputs = {{plan, "plan"}};
  std::vector<NamedFile> inputs = {{wts, "weights file"}};
  korvane::BuildOptions options;
  const bool cls = task == "cls";
  // The default size goes through the same parser as a typed one, so it too is refused when a side
  // is not a multiple of the sub-type's stride.
  parse_input_size(args.get("--input", std::to_string(cls ? kClsInputW : kInputW) + "x" +
                                           std::to_string(cls ? kClsInputH : kInputH)),
                   sub_type, extra_scale, options);
  // Declared outside the INT8 branch because options.calibrator is a plain pointer to it: the
  // object has to live until produce_task has returned.
  std::unique_ptr<Int8EntropyCalibrator2> calibrator;
  std::string done = "wrote " + plan;
  options.bf16 = args.has("--bf16");
  if (options.bf16) done += " (BF16)";
  if (args.has("--int8")) {
    std::string images = args.get("--int8", "");
    const std::string cache = args.get("--calib-cache", plan + ".calib");
    // Listing each image as an input keeps both the plan and the cache from replacing one. It also
    // means that a plan left in the calibration folder by an earlier build counts as an image, and
    // building to that path again is refused.
    for (const std::string& image : calibration_files(images)) inputs.push_back({image, "calibration image"});
    require_writable_file(cache, "calibration cache");
    // The cache is read before it is written; the plan must not replace it.
    outputs.push_back({cache, "calibration cache"});
    // The calibrator puts file names right after the folder.
    if (images.back() != '/') images += '/';
    calibrator = std::make_unique<Int8EntropyCalibrator2>(kBatchSize, options.input_w, options.input_h, images.c_str(),
                                                          cache.c_str(), kInputTensorName, true);
    options.calibrator = calibrator.get();
    done += " (INT8, calibration cache " + cache + ")";
  }
  // Has to come after the INT8 branch, which adds the cache and the images, and before
  // produce_task, which writes.
  refuse_overwriting(outputs, inputs);
  if (!produce_task(task, wts, plan, sub_type, options))
    throw ToolError(kExitError, "no plan built from '" + wts + "' for sub-type " + sub_type);
  std::fprintf(stderr, "korvane build: %s\n", done.c_str());
  return kExitOk;
}

// ---- loading a plan ---------------------------------------------------------------------------------

std::vector<char> read_plan(const std::string& path) {
  require_readable_file(path, "plan");
  std::ifstream in(path, std::ios::binary);
  // Copies the file byte for byte, binary mode keeping line-end bytes as they are. An empty file
  // gives an empty vector, which is left for the engine to refuse.
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stands in for the output layer's creator while a plan loads, keeping the serialized
// configuration of each output layer it restores. The real creator does the work.
class RecordingCreator : public nvinfer1::IPluginCreator {
 public:
  // Keeps only a reference, so the real creator has to outlive this object. Name and version are
  // also passed through from it, which lets the registry find this one under the same key.
  explicit RecordingCreator(nvinfer1::IPluginCreator& real) : real_(real) {}
  const char* getPluginName() const noexcept override { return real_.getPluginName(); }
  const char* getPluginVersion() const noexcept override { return real_.getPluginVersion(); }
  const nvinfer1::PluginFieldCollection* getFieldNames() noexcept override { return real_.getFieldNames(); }
  nvinfer1::IPluginV2* createPlugin(const char* name, const nvinfer1::PluginFieldCollection* fc) noexcept override {
    return real_.createPlugin(name, fc);
  }
  nvinfer1::IPluginV2* deserializePlugin(const char* name, const void* data, size_t length) noexcept override {
    nvinfer1::IPluginV2* plugin = real_.deserializePlugin(name, data, length);
    // Only layers that were really restored are recorded. The bytes are copied because the record
    // is read after loading, when the engine's pointer need no longer be valid.
    if (plugin != nullptr) records.emplace_back(static_cast<const char*>(data), static_cast<const char*>(data) + length);
    return plugin;
  }
  void setPluginNamespace(const char* ns) noexcept override { real_.setPluginNamespace(ns); }
  const char* getPluginNamespace() const noexcept override { return real_.getPluginNamespace(); }

  // Grows while the engine deserializes a plan, one entry for each restored layer and in that
  // order; load copies it out afterwards.
  std::vector<std::vector<char>> records;

 private:
  nvinfer1::IPluginCreator& real_;
};

// The engine's warnings and errors, on standard error only: standard output carries the report.
class StderrLogger : public nvinfer1::ILogger {
 public:
  void log(Severity severity, const char* msg) noexcept override {
    // Severity numbers rise as messages get less serious, so "at most kWARNING" lets errors and
    // warnings through and drops information and verbose output.
    if (static_cast<int>(severity) <= static_cast<int>(Severity::kWARNING)) std::fprintf(stderr, "korvane: engine: %s\n", msg);
  }
};

// Member order matters: destruction runs backwards, so the engine goes first, then the runtime,
// and last the logger that the runtime refers to. The caller creates the object and load fills it
// in place, so the logger's address stays the same.
struct LoadedPlan {
  StderrLogger logger;
  std::unique_ptr<nvinfer1::IRuntime> runtime;
  std::unique_ptr<nvinfer1::ICudaEngine> engine;
  std::vector<std::vector<char>> output_layers;  // serialized configuration of each
};

// Swaps the recording creator in for the real one, deserializes the plan, and swaps back. The
// registry is shared by the whole process, so the exchange must be undone on every way out, and
// two loads must not overlap.
void load(const std::string& path, const std::vector<char>& bytes, LoadedPlan& plan) {
  plan.runtime.reset(nvinfer1::createInferRuntime(plan.logger));
  nvinfer1::IPluginRegistry* registry = getPluginRegistry();
  nvinfer1::IPluginCreator* real = registry->getPluginCreator("YoloLayer_TRT", "1", "");
  std::unique_ptr<RecordingCreator> recorder;
  // With no such creator registered, loading goes on without a recorder; output_layers then stays
  // empty and the report has no output layer line.
  if (real != nullptr) {
    recorder = std::make_unique<RecordingCreator>(*real);
    // The real creator has to leave first: the registry does not accept a second one with the same
    // name and version.
    registry->deregisterCreator(*real);
    registry->registerCreator(*recorder, "");
  }
  plan.engine.reset(plan.runtime->deserializeCudaEngine(bytes.data(), bytes.size()));
  // Done before the engine is tested, because the test may throw. The recorder is destroyed when
  // this function ends, and the registry must not be left pointing to it.
  if (recorder) {
    registry->deregisterCreator(*recorder);
    registry->registerCreator(*real, "");
    plan.output_layers = recorder->records;
  }
  // Past this line plan.engine is not null, which the callers rely on when they dereference it
  // without a test.
  if (!plan.engine) throw ToolError(kExitError, "cannot load plan '" + path + "': the engine refused it (see above)");
}

// Dimensions 1, 3, 640, 640 give "1 x 3 x 640 x 640"; a tensor without dimensions gives "scalar".
std::string dims_text(const nvinfer1::Dims& d) {
  std::string text;
  for (int i = 0; i < d.nbDims; ++i) text += (i ? " x " : "") + std::to_string(d.d[i]);
  return text.empty() ? "scalar" : text;
}

// Number of elements: 1 x 3 x 640 x 640 gives 1228800, and no dimensions give 1. A negative size,
// which marks a dimension not fixed in the plan, counts as 0 and makes the whole product 0 rather
// than wrapping round to a huge size_t.
size_t volume(const nvinfer1::Dims& d) {
  size_t v = 1;
  for (int i = 0; i < d.nbDims; ++i) v *= static_cast<size_t>(std::max(d.d[i], 0));
  return v;
}

const char* type_text(nvinfer1::DataType t) {
  switch (t) {
    case nvinfer1::DataType::kFLOAT: return "float32";
    case nvinfer1::DataType::kHALF: return "float16";
    case nvinfer1::DataType::kINT8: return "int8";
    case nvinfer1::DataType::kINT32: return "int32";
    case nvinfer1::DataType::kBOOL: return "bool";
    case nvinfer1::DataType::kUINT8: return "uint8";
  }
  // Reached by a value outside the cases above, since the switch has no default.
  return "unknown";
}

// Bytes in one element: 4 for float32 and int32, 2 for float16, and 1 for the rest, which covers
// int8, uint8 and bool.
size_t type_size(nvinfer1::DataType t) {
  return t == nvinfer1::DataType::kFLOAT || t == nvinfer1::DataType::kINT32 ? 4 : t == nvinfer1::DataType::kHALF ? 2 : 1;
}

// ---- info -----------------------------------------------------------------------------------------

// printf into text.
template <typename... Values>
void append(std::string& text, const char* format, Values... values) {
  // The first call only measures. The text then grows by one byte more than that, for the
  // terminating zero snprintf writes, and the last resize drops it again: " %d" with 32 measures
  // 3, grows the text by 4 and leaves 3. Strings must be passed as c_str(), because the values go
  // to a C variadic function.
  const int length = std::snprintf(nullptr, 0, format, values...);
  const size_t end = text.size();
  text.resize(end + length + 1);
  std::snprintf(&text[end], length + 1, format, values...);
  text.resize(end + length);
}

// The output layer's serialized fields, in the order the plugin writes them.
void describe_output_layer(const std::vector<char>& data, std::string& text) {
  int32_t head[8];
  // The smallest valid record is the 32 byte head plus two flag bytes, 34 in all. Anything shorter
  // is skipped without a line in the report.
  if (data.size() < sizeof head + 2) return;
  std::memcpy(head, data.data(), sizeof head);
  const int32_t strides = head[7];
  // The stride count comes from the plan, so it is tested before it drives the loop: negative is
  // refused before the cast to size_t, and the total must match exactly. Three strides need 32 +
  // 12 + 2 = 46 bytes.
  if (strides < 0 || data.size() != sizeof head + 4 * static_cast<size_t>(strides) + 2) return;
  float keypoint_threshold;
  // The third field is a float stored among the integers; its bits are copied, since converting
  // the integer would give another number.
  std::memcpy(&keypoint_threshold, &head[2], sizeof keypoint_threshold);
  append(text, "output layer YoloLayer_TRT: %d classes, %d keypoints (threshold %.2f), input %d x %d, %d records\n",
         head[0], head[1], keypoint_threshold, head[4], head[5], head[6]);
  append(text, "  strides");
  for (int32_t i = 0; i < strides; ++i) {
    int32_t s;
    // Copied rather than read through a pointer cast, because a char buffer promises no alignment
    // for int32_t.
    std::memcpy(&s, data.data() + sizeof head + 4 * i, 4);
    append(text, " %d", s);
  }
  // The two flag bytes follow the last stride: at offsets 44 and 45 when there are three.
  const char* flags = data.data() + sizeof head + 4 * static_cast<size_t>(strides);
  append(text, "; segmentation %s, pose %s\n", flags[0] ? "yes" : "no", flags[1] ? "yes" : "no");
}

int info_command_impl(const Args& args) {
  if (args.positional.size() != 1) throw usage_error("needs exactly one plan");
  // The report is complete before anything is printed, so a plan that fails to load leaves
  // standard output empty. fputs also keeps a percent sign in the path from being read as a
  // format.
  std::fputs(plan_report(args.positional[0]).text.c_str(), stdout);
  return kExitOk;
}

}  // namespace

// Reads the file once and uses the bytes twice: for the size and header, and to load the engine
// that supplies the rest. Throws when the plan cannot be read or loaded; a plan with no model
// record still gets a report.
PlanReport plan_report(const std::string& path) {
  const std::vector<char> bytes = read_plan(path);
  LoadedPlan plan;
  load(path, bytes, plan);
  const nvinfer1::ICudaEngine& engine = *plan.engine;
  PlanReport report;
  std::string& text = report.text;
  append(text, "plan %s: %zu bytes", path.c_str(), bytes.size());
  uint32_t version = 0;
  // Eight bytes of marker and four of version make the 12 tested first, so neither memcmp nor
  // memcpy reads past a short file. Without the marker the version is left out of the line.
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "KORVPLAN", 8) == 0) {
    std::memcpy(&version, bytes.data() + 8, 4);
    append(text, ", format version %u", version);
  }
  append(text, "\n");
  korvane::PlanInfo model;
  // The model description is parsed from the engine's name. report.model is assigned only when
  // that succeeds, so a caller can tell a recorded model from a missing one.
  if (korvane::parse_plan_info(engine.getName(), model)) {
    append(text, "model: %s, sub-type %s, %d classes, input %d x %d, precision %s",
           korvane::task_title(model.task).c_str(), model.sub_type.c_str(), model.classes, model.input_w, model.input_h,
           model.precision.c_str());
    if (model.task == "pose") append(text, ", %d keypoints", model.keypoints);
    append(text, "\n");
    report.model = model;
  } else {
    append(text, "model: not recorded (an older plan, or not built by libkorvane); rebuild it to run it\n");
  }
  append(text, "maximum batch %d, %d layers\n", engine.getMaxBatchSize(), engine.getNbLayers());
  for (int i = 0; i < engine.getNbBindings(); ++i)
    append(text, "binding %d %s \"%s\": %s, %s\n", i, engine.bindingIsInput(i) ? "input" : "output",
           engine.getBindingName(i), dims_text(engine.getBindingDimensions(i)).c_str(),
           type_text(engine.getBindingDataType(i)));
  for (const std::vector<char>& layer : plan.output_layers) describe_output_layer(layer, text);
#ifdef KORVANE_CPU_ENGINE
  for (const auto& [layer, implementation] : nvinfer_cpu::layerImplementations(engine))
    append(text, "layer %s: %s\n", layer.c_str(), implementation.c_str());
#endif
  return report;
}

// Loads the whole plan just to check it against the task and then lets the engine go; the returned
// info is a separate object and outlives it. An empty problem text means that the plan fits.
korvane::PlanInfo require_plan_of(const std::string& path, const std::string& task) {
  const std::vector<char> bytes = read_plan(path);
  LoadedPlan plan;
  load(path, bytes, plan);
  korvane::PlanInfo info;
  const std::string problem = korvane::plan_problem(*plan.engine, path, task, info);
  if (!problem.empty()) throw ToolError(kExitError, problem);
  return info;
}

namespace {

// ---- bench ----------------------------------------------------------------------------------------

// Sums each layer's time over the runs, keeping the order of the first run.
class LayerTimes : public nvinfer1::IProfiler {
 public:
  // Called by the engine for each layer of each run while the profiler is attached. Times are
  // added up by name, so layers that share a name share one line.
  void reportLayerTime(const char* layerName, float ms) noexcept override {
    auto it = index_.find(layerName);
    if (it == index_.end()) {
      // The index is the place the new entry is about to take, so it must be read before
      // push_back: the third new name gets 2.
      it = index_.emplace(layerName, layers_.size()).first;
      layers_.push_back({layerName, 0});
    }
    layers_[it->second].second += ms;
  }
  // With the implementation each layer runs on, where the engine names one.
  void print(int runs, const std::map<std::string, std::string>& implementations) const {
    double total = 0;
    for (const auto& layer : layers_) total += layer.second;
    std::printf("per-layer profile, mean of %d runs:\n", runs);
    for (const auto& layer : layers_) {
      const auto found = implementations.find(layer.first);
      std::printf("  %10.3f ms %5.1f%%  %s%s%s\n", layer.second / runs, total > 0 ? 100 * layer.second / total : 0.0,
                  layer.first.c_str(), found == implementations.end() ? "" : "  ",
                  found == implementations.end() ? "" : found->second.c_str());
    }
    std::printf("  %10.3f ms in %zu layers\n", total / runs, layers_.size());
  }

 private:
  std::vector<std::pair<std::string, double>> layers_;
  std::map<std::string, size_t> index_;
};

int bench_command_impl(const Args& args) {
  if (args.positional.size() != 1) throw usage_error("needs exactly one plan");
  // At least one run is needed: the means divide by this number, and the minimum and maximum are
  // read from a list of this length.
  const int runs = args.get_int("--runs", 20, 1, 100000);
  const std::string& path = args.positional[0];
  const std::vector<char> bytes = read_plan(path);
  LoadedPlan plan;
  load(path, bytes, plan);
  nvinfer1::ICudaEngine& engine = *plan.engine;
  // Declared after plan, so it is destroyed before the engine it was created from.
  std::unique_ptr<nvinfer1::IExecutionContext> context(engine.createExecutionContext());
  if (!context) throw ToolError(kExitError, "cannot run plan '" + path + "': no execution context");

  // Batch 1, inputs of mid grey as a letterboxed image would be.
  std::vector<void*> bindings(engine.getNbBindings(), nullptr);
  // One buffer for each binding, at the engine's own index, as enqueue expects them. Sizes follow
  // the plan's full dimensions: a float32 input of 1 x 3 x 640 x 640 takes 4915200 bytes.
  for (int i = 0; i < engine.getNbBindings(); ++i) {
    const size_t count = volume(engine.getBindingDimensions(i));
    const size_t bytes_needed = count * type_size(engine.getBindingDataType(i));
    CUDA_CHECK(cudaMalloc(&bindings[i], bytes_needed));
    if (engine.bindingIsInput(i) && engine.getBindingDataType(i) == nvinfer1::DataType::kFLOAT) {
      std::vector<float> grey(count, 0.5f);
      CUDA_CHECK(cudaMemcpy(bindings[i], grey.data(), bytes_needed, cudaMemcpyHostToDevice));
    }
  }
  cudaStream_t stream;
  CUDA_CHECK(cudaStreamCreate(&stream));
  // enqueue may return before the work is finished, so the clock stops only after the stream has
  // been synchronized; without that the time could cover little more than handing the work over.
  // steady_clock is not moved by changes to the system time.
  auto run_once = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (!context->enqueue(1, bindings.data(), stream, nullptr))
      throw ToolError(kExitError, "cannot run plan '" + path + "': the engine refused the run (see above)");
    CUDA_CHECK(cudaStreamSynchronize(stream));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  run_once();  // first run: lazy set-up of the engine and the runtime
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(run_once());
  std::sort(times.begin(), times.end());
  // Needs the sorted list. With 20 runs it is the mean of times[9] and times[10]; with 5 runs it
  // is times[2].
  const double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
  std::printf("%s: batch 1, %d runs: median %.3f ms, min %.3f ms, max %.3f ms, %s\n", path.c_str(), runs, median,
              times.front(), times.back(), threads_text().c_str());
  // Profiling takes its own set of runs, so whatever it costs does not enter the latencies printed
  // above.
  if (args.has("--profile")) {
    LayerTimes profile;
    context->setProfiler(&profile);
    for (int i = 0; i < runs; ++i) run_once();
    // The profiler is a local of this block while the context lives on, so it is detached before
    // it goes out of scope.
    context->setProfiler(nullptr);
#ifdef KORVANE_CPU_ENGINE
    const auto implementations = nvinfer_cpu::layerImplementations(engine);
    profile.print(runs, {implementations.begin(), implementations.end()});
#else
    // An empty map makes print leave out the implementation column.
    profile.print(runs, {});
#endif
  }
  CUDA_CHECK(cudaStreamDestroy(stream));
  for (void* b : bindings) CUDA_CHECK(cudaFree(b));
  return kExitOk;
}

// Prints the subcommand's help, then the options every subcommand has, when asked.
bool wants_help(const Args& args, const char* text) {
  // Tested before the thread limit and the positional arguments, so "korvane build --help" works
  // without a task or a plan.
  if (!args.has("--help")) return false;
  std::fputs(text, stdout);
  std::fputs(kCommonOptionsHelp, stdout);
  return true;
}

}  // namespace

int build_command(int argc, char** argv) {
  // The flag beside each option tells whether it takes a value: --int8 is followed by a folder,
  // --bf16 stands alone. Parsing starts at argument 2, after the program and the subcommand.
  const Args args =
      parse_args(argc, argv, 2, {{"--int8", true}, {"--calib-cache", true}, {"--input", true}, {"--bf16", false}});
  if (wants_help(args,
                 "usage: korvane build <det|cls|pose|seg> <weights.wts> <plan> <sub-type>\n"
                 "                     [--input N|WxH] [--int8 DIR [--calib-cache FILE] | --bf16]\n"
                 "\n"
                 "Builds the network of the task and size from a .wts weight file (tools/export_wts.py\n"
                 "writes one from a PyTorch checkpoint) and writes its plan. sub-type: n, s, m, l or x;\n"
                 "for det also n6 ... x6 (extra P6 scale) and n2 ... x2 (extra P2 scale), for pose n6 ... x6.\n"
                 "The class count (and a pose model's keypoints) come from the weights; the plan records them.\n"
                 "--input N|WxH: the network input in pixels, multiples of 32 (64 for the P6 sub-types);\n"
                 "default 640 (224 for cls).\n"
                 "--int8 DIR: an INT8 plan, calibrated on every file of DIR (all must be images;\n"
                 "subfolders are left out) as letterboxed network input; the calibration table is kept\n"
                 "in FILE (default <plan>.calib)\n"
                 "and reused by later builds of the same network.\n"
                 "--bf16: a BF16 plan: on the CPU its convolutions take bfloat16 inputs and weights,\n"
                 "summing in FP32, where the processor has AVX512_BF16, and run in FP32 elsewhere; on a\n"
                 "GPU the plan is FP16 as without it.\n"
                 "Exit status: 0 built, 1 an unusable weights file, plan path or image folder, 2 bad arguments.\n"
                 "\n"
                 "options:\n"))
    return kExitOk;
  // Set before the build starts, so that the limit is in place when the network is put together
  // and calibrated.
  apply_thread_limit(args);
  return build_command_impl(args);
}

int info_command(int argc, char** argv) {
  const Args args = parse_args(argc, argv, 2, {});
  if (wants_help(args,
                 "usage: korvane info <plan>\n"
                 "\n"
                 "Prints the plan's size and format version, its model (task, sub-type, classes, input\n"
                 "size, precision), maximum batch, layer count, its bindings (name, dimensions, type) and\n"
                 "the output layer's fields.\n"
                 "\n"
                 "options:\n"))
    return kExitOk;
  apply_thread_limit(args);
  return info_command_impl(args);
}

int bench_command(int argc, char** argv) {
  const Args args = parse_args(argc, argv, 2, {{"--runs", true}, {"--profile", false}});
  if (wants_help(args,
                 "usage: korvane bench <plan> [--runs N] [--profile]\n"
                 "\n"
                 "Runs the plan N times (default 20) at batch 1 after one warm-up run and prints the\n"
                 "median, minimum and maximum latency and the threads it ran on. --profile runs N more\n"
                 "times and prints each layer's mean time.\n"
                 "\n"
                 "options:\n"
                 "  --runs N        timed runs (default 20)\n"
                 "  --profile       also each layer's mean time\n"))
    return kExitOk;
  // Comes before the plan is loaded, so the engine, the timed runs and the thread text in the
  // result line all see the same limit.
  apply_thread_limit(args);
  return bench_command_impl(args);
}

}  // namespace korvane_tool
