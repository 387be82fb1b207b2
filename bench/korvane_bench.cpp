// Times libkorvane in one process per measurement, so that the peak memory reported is that of
// the measured thing alone. Prints one JSON line.
//
//   korvane_bench build  --task T --size S --wts F --plan P
//   korvane_bench engine --plan P --input RAW --runs N [--profile]
//   korvane_bench call   --task T --plan P --image IMG --runs N   (and the release of its results)
//   korvane_bench opencv --onnx F --input RAW --side N --runs N --threads T
//   korvane_bench opencv-version   (with the backend and target the opencv mode takes)
//   korvane_bench peak
//
// Threads: OMP_NUM_THREADS for libkorvane, --threads for OpenCV.

#include <NvInfer.h>
#include <cuda_runtime_api.h>
#ifdef KORVANE_BENCH_LAYER_TIMES
#include <nvinfer_cpu.h>
#endif
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fma_peak.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "korvane_seg_detector.h"

namespace {

using Clock = std::chrono::steady_clock;
using Options = std::map<std::string, std::string>;

// Turns "--key value" pairs into a map, starting at index 2 because argv[1] is the mode. A key
// given twice keeps its last value, and a word that is not a key where one is expected throws.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument '" + key + "'");
    key = key.substr(2);
    // A key that comes last or is followed by another "--" word is a flag and gets "1", as
    // --profile does. A value can therefore not begin with "--" itself.
    bool const flag = i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0;
    o[key] = flag ? "1" : argv[++i];
  }
  return o;
}

// Returns a required option. The exception for a missing one ends in main, which prints it and
// returns 1.
std::string need(Options const& o, std::string const& key) {
  auto it = o.find(key);
  if (it == o.end()) throw std::runtime_error("missing --" + key);
  return it->second;
}

// Read at the file's size: a vector grown while reading would hold up to twice the bytes.
std::vector<char> readFile(std::string const& path) {
  // Opening at the end makes tellg() give the file's size; the seek back to 0 is then needed
  // before reading.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::vector<char> bytes(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  // A read that comes up short sets the stream's fail state, so a partly read file throws too.
  if (!f.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read " + path);
  return bytes;
}

std::vector<float> readFloats(std::string const& path) {
  std::vector<char> bytes = readFile(path);
  // The division drops bytes that do not fill a float, and the copy is bounded by the same count:
  // a file of 10 bytes gives 2 floats from its first 8. The bytes are taken as they are, in the
  // machine's own byte order.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + values.size() * sizeof(float), reinterpret_cast<char*>(values.data()));
  return values;
}

// Linux gives ru_maxrss in KiB, hence the 1024. It is the highest value since the process began
// and never falls, so whatever ran earlier in the process counts too.
double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Takes a copy because nth_element reorders it. For an even count it returns the upper of the two
// middle values, 3 for {1, 2, 3, 4}. The list must not be empty.
double median(std::vector<double> ms) {
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs before the timed ones: a tenth as many, at least 3.
int warmUps(int runs) { return std::max(3, runs / 10); }

// Median milliseconds of `runs` calls after the warm-up.
double medianMs(int runs, std::function<void()> const& call) {
  // 100 runs are preceded by 10 warm-ups and 5 runs by 3; their times are not kept.
  for (int i = 0; i < warmUps(runs); ++i) call();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point const start = Clock::now();
    call();
    ms.push_back(msSince(start));
  }
  return median(ms);
}

void result(char const* what, double ms) {
  std::printf("{\"what\": \"%s\", \"ms\": %.4f, \"rss_mb\": %.1f}\n", what, ms, peakRssMb());
}

// Passes on warnings and errors only, as more serious severities have lower numbers. They go to
// stderr, which leaves stdout to the one JSON line.
class QuietLogger : public nvinfer1::ILogger {
  void log(Severity severity, char const* msg) noexcept override {
    if (severity <= Severity::kWARNING) std::cerr << msg << '\n';
  }
};

template <typename T>
struct Destroy {
  void operator()(T* p) const { delete p; }
};

// Builds a plan from a weights file with the task's front-end. The clock covers constructing the
// front-end as well as the build, and the time is that of a single run, not a median.
int build(Options const& o) {
  std::string const task = need(o, "task"), size = need(o, "size"), wts = need(o, "wts"), plan = need(o, "plan");
  Clock::time_point const start = Clock::now();
  bool built = task == "det"    ? korvane::korvane_detector("").wts_2_engine(wts, plan, size)
               : task == "seg"  ? korvane::korvane_seg_detector("").wts_2_engine(wts, plan, size)
               : task == "pose" ? korvane::korvane_pose_detector("").wts_2_engine(wts, plan, size)
               : task == "cls"  ? korvane::korvane_classifier("").wts_2_engine(wts, plan, size)
                                : throw std::runtime_error("unknown task " + task);
  if (!built) throw std::runtime_error("building " + plan + " failed");
  result("build", msSince(start));
  return 0;
}

// Times the plan alone on a prepared input, without the front-end's work on images. The logger is
// declared first, and context, engine and runtime after it in reverse order of their destruction,
// so none outlives what it was created from.
int engine(Options const& o) {
#ifndef KORVANE_BENCH_LAYER_TIMES
  if (o.count("profile"))
    throw std::runtime_error("--profile prints the CPU engine's layer times: build with KORVANE_PLATFORM=cpu");
#endif
  QuietLogger logger;
  std::vector<char> plan = readFile(need(o, "plan"));
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  std::unique_ptr<nvinfer1::ICudaEngine> engine(runtime->deserializeCudaEngine(plan.data(), plan.size()));
  if (!engine) throw std::runtime_error("cannot load the plan");
  // As the front-ends do: the file's bytes go before the context takes its memory.
  std::vector<char>().swap(plan);
  std::unique_ptr<nvinfer1::IExecutionContext> context(engine->createExecutionContext());
  std::vector<float> const input = readFloats(need(o, "input"));
  std::vector<void*> buffers(engine->getNbBindings());
  for (int32_t i = 0; i < engine->getNbBindings(); ++i) {
    nvinfer1::Dims const d = engine->getBindingDimensions(i);
    // The number of elements is the product of the dimensions, 1228800 for 1 x 3 x 640 x 640. Each
    // binding, input or output, gets a buffer of that many floats, and an input file of another
    // size is refused before anything is copied.
    size_t count = 1;
    for (int32_t k = 0; k < d.nbDims; ++k) count *= d.d[k];
    if (engine->bindingIsInput(i) && count != input.size())
      throw std::runtime_error("the input holds " + std::to_string(input.size()) + " floats, the plan wants " +
                               std::to_string(count));
    cudaMalloc(&buffers[i], count * sizeof(float));
    if (engine->bindingIsInput(i)) cudaMemcpy(buffers[i], input.data(), count * sizeof(float), cudaMemcpyHostToDevice);
  }
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  int const runs = std::stoi(need(o, "runs"));
  // enqueue() may return before the work is done, so the wait for the stream has to be inside the
  // timed call.
  double const ms = medianMs(runs, [&] {
    context->enqueue(1, buffers.data(), stream, nullptr);
    cudaStreamSynchronize(stream);
  });
  result("engine", ms);
#ifdef KORVANE_BENCH_LAYER_TIMES
  // Profiling takes runs of its own after the result is printed, so the profiler affects neither
  // the median nor the reported memory.
  if (o.count("profile")) {
    nvinfer_cpu::LayerTimes times;
    context->setProfiler(&times);
    for (int i = 0; i < runs; ++i) context->execute(1, buffers.data());
    // The context outlives `times`, so the profiler is detached before that object goes out of
    // scope.
    context->setProfiler(nullptr);
    auto const implementations = nvinfer_cpu::layerImplementations(*engine);
    times.print(std::cerr, nvinfer_cpu::layerFlops(*engine), {implementations.begin(), implementations.end()});
  }
#endif
  for (void* b : buffers) cudaFree(b);
  context.reset();
  cudaStreamDestroy(stream);
  return 0;
}

// The front-end's call on one image, and apart from it the release of what it returned (for
// segmentation, the masks, whose mappings the library keeps for the next call's).
template <typename Results>
void timeCall(int runs, std::function<void(Results&)> const& call) {
  // Both lists get one entry per counted run; the warm-ups make and release results in the same
  // way but are left out.
  std::vector<double> callMs, releaseMs;
  for (int i = 0; i < warmUps(runs) + runs; ++i) {
    Results found;
    Clock::time_point const start = Clock::now();
    call(found);
    Clock::time_point const returned = Clock::now();
    // Assigning an empty value frees the results here, between the two clock readings, and not in
    // the destructor at the end of the loop body, where the time would go unmeasured.
    found = Results();
    if (i < warmUps(runs)) continue;
    callMs.push_back(std::chrono::duration<double, std::milli>(returned - start).count());
    releaseMs.push_back(msSince(returned));
  }
  std::printf("{\"what\": \"call\", \"ms\": %.4f, \"release_ms\": %.4f, \"rss_mb\": %.1f}\n", median(callMs),
              median(releaseMs), peakRssMb());
}

// Times a front-end from decoded image to results. The image is read and the front-end constructed
// once beforehand, so neither is in the times.
int call(Options const& o) {
  std::string const task = need(o, "task"), plan = need(o, "plan");
  std::vector<cv::Mat> const images{cv::imread(need(o, "image"))};
  // imread() reports a failure by returning an empty image and does not throw.
  if (images[0].empty()) throw std::runtime_error("cannot read the image");
  int const runs = std::stoi(need(o, "runs"));
  using Detections = std::vector<std::vector<Detection>>;
  if (task == "det") {
    korvane::korvane_detector det(plan);
    timeCall<Detections>(runs, [&](Detections& found) { det.detect(images, found); });
  } else if (task == "pose") {
    korvane::korvane_pose_detector pose(plan);
    timeCall<Detections>(runs, [&](Detections& found) { pose.detect(images, found); });
  } else if (task == "seg") {
    korvane::korvane_seg_detector seg(plan);
    using Segments = std::pair<Detections, std::vector<std::vector<cv::Mat>>>;
    // The detections and their masks travel as one pair, so that timeCall() releases both
    // together.
    timeCall<Segments>(runs, [&](Segments& found) { seg.detect(images, found.first, found.second); });
  } else if (task == "cls") {
    korvane::korvane_classifier cls(plan);
    using Classes = std::vector<std::vector<Classification>>;
    timeCall<Classes>(runs, [&](Classes& found) { cls.classify(images, found, 5); });
  } else {
    throw std::runtime_error("unknown task " + task);
  }
  return 0;
}

int opencv(Options const& o) {
  cv::setNumThreads(std::stoi(need(o, "threads")));
  cv::dnn::Net net = cv::dnn::readNetFromONNX(need(o, "onnx"));
  // Backend and target are set explicitly, so that the run matches what opencvVersion() prints.
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  std::vector<float> input = readFloats(need(o, "input"));
  int const side = std::stoi(need(o, "side"));
  int const shape[4] = {1, 3, side, side};
  // The Mat wraps the vector's memory without copying it, so `input` has to live as long as the
  // runs, and the file must hold 3 * side * side floats: 1228800 for a side of 640.
  cv::Mat blob(4, shape, CV_32F, input.data());
  std::vector<cv::String> const names = net.getUnconnectedOutLayersNames();
  double const ms = medianMs(std::stoi(need(o, "runs")), [&] {
    // The outputs are created afresh in each run, so allocating and freeing them is part of the
    // time. Asking for all the unconnected layers makes the pass compute every output of the
    // graph.
    std::vector<cv::Mat> outputs;
    net.setInput(blob);
    net.forward(outputs, names);
  });
  result("opencv", ms);
  return 0;
}

// Apart from the timing: the importer may refuse the graph, and the table names the version anyway.
int opencvVersion() {
  std::printf("{\"what\": \"opencv-version\", \"version\": \"%s\", \"backend\": \"DNN_BACKEND_OPENCV\", "
              "\"target\": \"DNN_TARGET_CPU\"}\n",
              cv::getVersionString().c_str());
  return 0;
}

// Prints the line even when the measurement gives nothing above 0, and reports that case by the
// exit code.
int peak() {
  std::string isa;
  double const gflops = measuredFp32Peak(isa);
  std::printf("{\"what\": \"peak\", \"gflops\": %.1f, \"isa\": \"%s\"}\n", gflops, isa.c_str());
  return gflops > 0 ? 0 : 1;
}

}  // namespace

// Exits with 0 on success, 1 on an exception and 2 on an unknown or absent mode. The options are
// parsed before the mode is looked at, so a malformed one gives 1 whatever the mode. Numbers that
// std::stoi refuses end in the same handler.
int main(int argc, char** argv) {
  try {
    std::string const mode = argc > 1 ? argv[1] : "";
    Options const o = parse(argc, argv);
    if (mode == "build") return build(o);
    if (mode == "engine") return engine(o);
    if (mode == "call") return call(o);
    if (mode == "opencv") return opencv(o);
    if (mode == "opencv-version") return opencvVersion();
    if (mode == "peak") return peak();
    std::cerr << "usage: korvane_bench build|engine|call|opencv|opencv-version|peak [--option value]...\n";
    return 2;
  } catch (std::exception const& e) {
    std::cerr << "korvane_bench: " << e.what() << '\n';
    return 1;
  }
}
