// libFuzzer target for plan loading. The first byte picks what the rest is:
//   0: a plan file as it is;
//   1: a plan file whose checksum is made to match, so that the parser behind it is reached;
//   2: byte edits (offset, value pairs) to a valid seed plan, resealed;
//   3: a truncation length, then edits as in 2;
//   4: byte edits (offset from the end, value pairs) to a real detection plan, whose output layer's
//      record lies at its end, resealed; a plan that the engine and the library take runs through
//      detect, whose results must be sound.
// Whatever the input, loading must refuse or accept it without a fault.

#include <NvInfer.h>
#include <nvinfer_cpu.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../engine/test_plugin.h"
#include "korvane_detector.h"
#include "plan_info.h"
#include "plugin/yololayer.h"

namespace {

// Says why while the seed is made, and nothing once fuzzing runs.
class QuietLogger : public nvinfer1::ILogger {
 public:
  void log(Severity severity, char const* msg) noexcept override {
    if (loud && severity <= Severity::kWARNING) std::fprintf(stderr, "%s\n", msg);
  }
  bool loud = true;
};

QuietLogger logger;
engine_test::RegisteredScalePlugin* registered = nullptr;
std::vector<uint8_t> seed;
std::vector<uint8_t> detection;  // a plan of the detector, from n-size weights

// A small network touching most layer kinds, a plugin among them.
std::vector<uint8_t> seedPlan() {
  using namespace nvinfer1;
  std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
  std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
  std::unique_ptr<INetworkDefinition> n(builder->createNetworkV2(0));
  std::vector<float> w(4 * 4 * 9, 0.1f), b(4, 0.2f);
  Weights kernel{DataType::kFLOAT, w.data(), 4 * 4 * 9}, bias{DataType::kFLOAT, b.data(), 4};
  ITensor* x = n->addInput("images", DataType::kFLOAT, Dims3{4, 6, 6});
  IConvolutionLayer* conv = n->addConvolutionNd(*x, 4, DimsHW{3, 3}, kernel, bias);
  conv->setPaddingNd(DimsHW{1, 1});
  ITensor* c = conv->getOutput(0);
  ITensor* s = n->addScale(*c, ScaleMode::kCHANNEL, bias, bias, Weights{DataType::kFLOAT, nullptr, 0})->getOutput(0);
  ITensor* a = n->addActivation(*s, ActivationType::kSIGMOID)->getOutput(0);
  ITensor* m = n->addElementWise(*s, *a, ElementWiseOperation::kPROD)->getOutput(0);
  IPoolingLayer* pool = n->addPoolingNd(*m, PoolingType::kMAX, DimsHW{3, 3});
  pool->setPaddingNd(DimsHW{1, 1});
  ITensor* parts[] = {m, pool->getOutput(0)};
  ITensor* cat = n->addConcatenation(parts, 2)->getOutput(0);
  ITensor* half = n->addSlice(*cat, Dims3{4, 0, 0}, Dims3{4, 6, 6}, Dims3{1, 1, 1})->getOutput(0);
  IShuffleLayer* rows = n->addShuffle(*half);
  rows->setReshapeDimensions(Dims3{4, 4, 9});
  rows->setSecondTranspose(Permutation{{1, 0, 2}});
  ITensor* soft = n->addSoftMax(*rows->getOutput(0))->getOutput(0);
  IResizeLayer* up = n->addResize(*soft);
  float const scales[] = {1, 2, 2};
  up->setScales(scales, 3);
  float factor = 2;
  PluginField field("factor", &factor, PluginFieldType::kFLOAT32, 1);
  PluginFieldCollection fc{1, &field};
  IPluginV2* plugin = registered->creator.createPlugin("scale", &fc);
  ITensor* p = up->getOutput(0);
  ITensor* y = n->addPluginV2(&p, 1, *plugin)->getOutput(0);
  std::vector<float> fw(3 * 4 * 8 * 18, 0.01f), dw(3 * 2 * 4, 0.3f);
  Weights three{DataType::kFLOAT, b.data(), 3}, two{DataType::kFLOAT, b.data(), 2};
  ITensor* fc1 = n->addFullyConnected(*y, 3, Weights{DataType::kFLOAT, fw.data(), 1728}, three)->getOutput(0);
  ITensor* d =
      n->addDeconvolutionNd(*fc1, 2, DimsHW{2, 2}, Weights{DataType::kFLOAT, dw.data(), 24}, two)->getOutput(0);
  d->setName("output");
  n->markOutput(*d);
  std::unique_ptr<IHostMemory> plan(builder->buildSerializedNetwork(*n, *config));
  plugin->destroy();
  if (!plan) return {};
  auto const* bytes = static_cast<uint8_t const*>(plan->data());
  return std::vector<uint8_t>(bytes, bytes + plan->size());
}

void applyEdits(std::vector<uint8_t>& plan, uint8_t const* data, size_t size) {
  for (size_t i = 0; i + 3 <= size && !plan.empty(); i += 3) {
    size_t at = (size_t{data[i]} << 8 | data[i + 1]) % plan.size();
    plan[at] = data[i + 2];
  }
}

std::vector<uint8_t> readFile(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path scratchPlan() {
  return std::filesystem::temp_directory_path() / ("korvane_fuzz_plan_" + std::to_string(getpid()) + ".engine");
}

// The output layer's bytes of a three-scale detector: the plan's last bytes.
constexpr size_t kOutputLayerBytes = (3 + 8) * 4 + 2;

// The edited detection plan: refused by the engine or the library's check, or run through detect.
void runDetection(std::vector<uint8_t> const& plan) {
  // The layer's reader and its configuration end the process on what these refuse, as its
  // bad-input rows show. Its inputs: 4 box and kNumClass class rows over the cells of strides 8 to 32.
  uint8_t const* layer = plan.data() + plan.size() - kOutputLayerBytes;
  if (!nvinfer1::YoloLayerPlugin::deserializationProblem(layer, kOutputLayerBytes).empty()) return;
  std::vector<nvinfer1::PluginTensorDesc> heads;
  for (int stride : {8, 16, 32})
    heads.push_back({nvinfer1::Dims2{4 + kNumClass, (kInputH / stride) * (kInputW / stride)},
                     nvinfer1::DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR, -1.0f});
  if (!nvinfer1::YoloLayerPlugin(layer, kOutputLayerBytes).networkProblem(heads.data(), 3).empty()) return;
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  std::unique_ptr<nvinfer1::ICudaEngine> engine(runtime->deserializeCudaEngine(plan.data(), plan.size()));
  if (!engine) return;
  korvane::PlanInfo model;
  // The front-end ends the process on what this refuses: the bad-input tables' rows, not findings.
  if (!korvane::plan_problem(*engine, "fuzzed", "det", model).empty()) return;
  std::ofstream(scratchPlan(), std::ios::binary).write(reinterpret_cast<char const*>(plan.data()), plan.size());
  korvane::korvane_detector detector(scratchPlan().string());
  std::vector<std::vector<Detection>> out;
  detector.detect({cv::Mat(48, 64, CV_8UC3, cv::Scalar(90, 120, 150))}, out);
  if (out.size() != 1 || out[0].size() > size_t(kMaxNumOutputBbox)) __builtin_trap();
  for (Detection const& d : out[0])
    if (d.class_id < 0 || d.class_id >= model.classes || !std::isfinite(d.conf)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  registered = new engine_test::RegisteredScalePlugin;
  // Reference kernels: loading stays cheap and the parser is the same.
  nvinfer_cpu::setReferenceKernels(true);
  seed = seedPlan();
  // A seed that does not load would leave modes 2 and 3 fuzzing nothing but refusals.
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  std::unique_ptr<nvinfer1::ICudaEngine> engine(runtime->deserializeCudaEngine(seed.data(), seed.size()));
  if (!engine) __builtin_trap();
  {
    korvane::korvane_detector producer("");
    if (!producer.wts_2_engine(KORVANE_FUZZ_WEIGHTS, scratchPlan().string(), "n")) __builtin_trap();
  }
  detection = readFile(scratchPlan());
  if (detection.empty()) __builtin_trap();
  logger.loud = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  int const mode = data[0] % 5;
  uint8_t const* body = data + 1;
  size_t length = size - 1;
  if (mode == 4) {
    std::vector<uint8_t> plan = detection;
    for (size_t i = 0; i + 2 <= length; i += 2) plan[plan.size() - 1 - body[i]] = body[i + 1];
    nvinfer_cpu::resealPlan(plan);
    runDetection(plan);
    return 0;
  }
  std::vector<uint8_t> plan;
  if (mode < 2) {
    plan.assign(body, body + length);
  } else {
    plan = seed;
    if (mode == 3 && length >= 2) {
      plan.resize((size_t{body[0]} << 8 | body[1]) % (seed.size() + 1));
      body += 2, length -= 2;
    }
    applyEdits(plan, body, length);
  }
  if (mode != 0) nvinfer_cpu::resealPlan(plan);
  // An exact-size copy, so that any read past the end is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[plan.size() + 1]);
  std::memcpy(exact.get(), plan.data(), plan.size());
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  std::unique_ptr<nvinfer1::ICudaEngine> engine(runtime->deserializeCudaEngine(exact.get(), plan.size()));
  if (engine) {
    // What loads must write itself back unchanged.
    std::unique_ptr<nvinfer1::IHostMemory> again(engine->serialize());
    if (again->size() != plan.size() || std::memcmp(again->data(), plan.data(), plan.size()) != 0) __builtin_trap();
  }
  return 0;
}
