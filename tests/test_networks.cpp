// Every network variant, defined from weights that the independent PyTorch reference generated:
// its shapes, its output layer, every weight read and consistent with its layer; then built, and
// for the compared variants the engine's outputs set against the reference model's.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "cuda_utils.h"
#include "engine_logger.h"
#include "korvane_detector.h"
#include "model.h"
#include "reference_files.h"
#include "types.h"

using namespace nvinfer1;

namespace {

namespace fs = std::filesystem;

// Multipliers of the five sizes.
struct Size {
  float gd;
  float gw;
  int max_channels;
};

Size sizeOf(char letter) {
  switch (letter) {
    case 'n':
      return {0.33f, 0.25f, 1024};
    case 's':
      return {0.33f, 0.5f, 1024};
    case 'm':
      return {0.67f, 0.75f, 576};
    case 'l':
      return {1.0f, 1.0f, 512};
    default:
      return {1.0f, 1.25f, 640};
  }
}

// How far a variant goes: the largest sizes are only defined, which shows their widths and shapes
// without the memory and time of building them.
enum class Check { kDefine, kBuild, kCompare };

struct Variant {
  const char* name;
  const char* task;  // as the generator names it
  char size;
  int classes;  // class count of the weights
  Yolov8Network kind;
  std::vector<int> strides;  // of the output layer's inputs; empty for the classifier
  int extraRows;             // after the class rows: 32 mask coefficients or 51 keypoint values
  Check check;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// Weights (and, when asked, reference outputs for a photo) written into a folder of this test.
struct Fixture {
  std::string dir;
  std::string wts;
  std::string ref;
};

// Removes a fixture once its test has passed (the weights of size x take 600 MB); a failed test
// leaves it for a look.
struct RemoveOnSuccess {
  std::string dir;
  ~RemoveOnSuccess() {
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
};

Fixture generate(const Variant& v, bool withReference) {
  const fs::path dir = fs::path(KORVANE_FIXTURE_DIR) / testName();
  fs::remove_all(dir);
  fs::create_directories(dir);
  Fixture f{dir.string(), (dir / "weights.wts").string(), (dir / "ref").string()};
  std::vector<std::string> args = {KORVANE_PYTHON, std::string(KORVANE_REFERENCE_DIR) + "/gen_weights.py",
                                   "--task",       v.task,
                                   "--size",       std::string(1, v.size),
                                   "--classes",    std::to_string(v.classes),
                                   "--seed",       "7",
                                   "--out",        f.wts};
  if (withReference) {
    // A landscape photo, so that the letterbox has grey bands.
    args.insert(args.end(), {"--images", KORVANE_TEST_PHOTO, "--ref-out", f.ref});
  }
  EXPECT_TRUE(runProgram(args)) << "the reference generator failed for " << v.name;
  return f;
}

// The dimensions, or {-1} for a tensor whose layer the engine finds invalid.
std::vector<int> shape(const Dims& d) {
  if (d.nbDims < 0) return {-1};
  return std::vector<int>(d.d, d.d + d.nbDims);
}

int64_t volume(const Dims& d) {
  int64_t v = 1;
  for (int i = 0; i < d.nbDims; ++i) v *= d.d[i];
  return v;
}

// The output layer's configuration, read back from its serialized form.
struct OutputLayerConfig {
  int classCount = 0;
  std::vector<int> strides;
  bool segmentation = false;
  bool pose = false;
};

OutputLayerConfig readOutputLayer(IPluginV2& plugin) {
  std::vector<char> bytes(plugin.getSerializationSize());
  plugin.serialize(bytes.data());
  OutputLayerConfig c;
  int32_t scales = 0;
  std::memcpy(&c.classCount, bytes.data(), 4);
  std::memcpy(&scales, bytes.data() + 28, 4);
  EXPECT_EQ(bytes.size(), 34u + 4u * static_cast<unsigned>(scales));
  c.strides.resize(scales);
  std::memcpy(c.strides.data(), bytes.data() + 32, 4 * scales);
  c.segmentation = bytes[32 + 4 * scales] != 0;
  c.pose = bytes[33 + 4 * scales] != 0;
  return c;
}

void freeAll(WeightMap& weightMap) {
  for (auto& entry : weightMap) std::free(const_cast<void*>(entry.second.values));
}

// Every weight that a layer uses has the count its shapes need, and every blob of the file is used:
// directly by a layer, or as batch-norm statistics folded into a scale layer.
void expectWeightsConsistent(INetworkDefinition& network, const WeightMap& weightMap,
                             const std::set<std::string>& fileNames) {
  std::set<const void*> used;
  for (int i = 0; i < network.getNbLayers(); ++i) {
    ILayer* layer = network.getLayer(i);
    const std::string where = "layer " + std::to_string(i);
    const Dims in = layer->getInput(0)->getDimensions();
    const Dims out = layer->getOutput(0)->getDimensions();
    auto expectCount = [&](const Weights& w, int64_t count, const char* what) {
      EXPECT_EQ(w.count, count) << where << " " << what;
      used.insert(w.values);
    };
    switch (layer->getType()) {
      case LayerType::kCONVOLUTION: {
        auto* conv = static_cast<IConvolutionLayer*>(layer);
        const Dims k = conv->getKernelSizeNd();
        expectCount(conv->getKernelWeights(), int64_t{out.d[0]} * in.d[0] * k.d[0] * k.d[1], "kernel");
        if (conv->getBiasWeights().count != 0) expectCount(conv->getBiasWeights(), out.d[0], "bias");
        break;
      }
      case LayerType::kDECONVOLUTION: {
        auto* deconv = static_cast<IDeconvolutionLayer*>(layer);
        const Dims k = deconv->getKernelSizeNd();
        expectCount(deconv->getKernelWeights(), int64_t{in.d[0]} * out.d[0] * k.d[0] * k.d[1], "kernel");
        expectCount(deconv->getBiasWeights(), out.d[0], "bias");
        break;
      }
      case LayerType::kFULLY_CONNECTED: {
        auto* fc = static_cast<IFullyConnectedLayer*>(layer);
        expectCount(fc->getKernelWeights(), int64_t{out.d[0]} * volume(in), "kernel");
        expectCount(fc->getBiasWeights(), out.d[0], "bias");
        break;
      }
      case LayerType::kSCALE: {
        auto* scale = static_cast<IScaleLayer*>(layer);
        expectCount(scale->getScale(), in.d[0], "scale");
        expectCount(scale->getShift(), in.d[0], "shift");
        break;
      }
      default:
        break;
    }
  }
  for (const auto& entry : weightMap) {
    EXPECT_NE(entry.second.values, nullptr) << "the network reads " << entry.first << ", which the file lacks";
  }
  const std::string stats[] = {".bn.weight", ".bn.bias", ".bn.running_mean", ".bn.running_var"};
  for (const std::string& name : fileNames) {
    bool folded = false;
    for (const std::string& s : stats) {
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        folded = weightMap.count(name.substr(0, name.size() - s.size()) + ".bn.scale") > 0;
      }
    }
    EXPECT_TRUE(folded || used.count(weightMap.at(name).values)) << name << " is never read";
  }
}

// Every layer has a name of its own, given by the builder, so that reports and profiles say which.
void expectLayersNamed(INetworkDefinition& network) {
  std::map<std::string, int> first;
  for (int i = 0; i < network.getNbLayers(); ++i) {
    const std::string name = network.getLayer(i)->getName();
    EXPECT_NE(name.rfind("(Unnamed Layer", 0), 0u) << "layer " << i << " has no name: " << name;
    const auto [it, fresh] = first.emplace(name, i);
    EXPECT_TRUE(fresh) << "layers " << it->second << " and " << i << " are both named " << name;
  }
}

// Defines the variant's network from its weights and checks what the output layer receives.
void expectNetworkShapes(const Variant& v, const std::string& wts) {
  RecordingLogger logger;
  std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
  std::unique_ptr<INetworkDefinition> network(builder->createNetworkV2(0U));
  WeightMap weightMap = loadWeights(wts);
  std::set<std::string> fileNames;
  for (const auto& entry : weightMap) fileNames.insert(entry.first);
  const Size s = sizeOf(v.size);
  defineYolov8Network(v.kind, network.get(), weightMap, DataType::kFLOAT, s.gd, s.gw, s.max_channels);

  const bool cls = v.kind == Yolov8Network::kCls;
  ASSERT_EQ(network->getNbInputs(), 1);
  EXPECT_STREQ(network->getInput(0)->getName(), kInputTensorName);
  const std::vector<int> inputShape =
      cls ? std::vector<int>{3, kClsInputH, kClsInputW} : std::vector<int>{3, kInputH, kInputW};
  EXPECT_EQ(shape(network->getInput(0)->getDimensions()), inputShape);

  const bool seg = v.kind == Yolov8Network::kSeg;
  ASSERT_EQ(network->getNbOutputs(), seg ? 2 : 1);
  EXPECT_STREQ(network->getOutput(0)->getName(), kOutputTensorName);
  EXPECT_EQ(shape(network->getOutput(0)->getDimensions()),
            (std::vector<int>{cls ? kClsNumClass : 1 + kMaxNumOutputBbox * 89, 1, 1}));
  if (seg) {
    EXPECT_STREQ(network->getOutput(1)->getName(), "proto");
    EXPECT_EQ(shape(network->getOutput(1)->getDimensions()), (std::vector<int>{32, kInputH / 4, kInputW / 4}));
  }

  if (cls) {
    // The head pools the whole 7 x 7 map of a 224 x 224 input: its 1x1 convolution pads nothing.
    for (int i = 0; i < network->getNbLayers(); ++i) {
      if (network->getLayer(i)->getType() != LayerType::kPOOLING) continue;
      auto* pool = static_cast<IPoolingLayer*>(network->getLayer(i));
      EXPECT_EQ(pool->getPoolingType(), PoolingType::kAVERAGE);
      EXPECT_EQ(shape(pool->getInput(0)->getDimensions()), (std::vector<int>{1280, 7, 7}));
      EXPECT_EQ(shape(pool->getWindowSizeNd()), (std::vector<int>{7, 7}));
      EXPECT_EQ(shape(pool->getOutput(0)->getDimensions()), (std::vector<int>{1280, 1, 1}));
    }
  } else {
    ILayer* yolo = nullptr;
    for (int i = 0; i < network->getNbLayers(); ++i) {
      if (network->getLayer(i)->getType() == LayerType::kPLUGIN_V2) yolo = network->getLayer(i);
    }
    ASSERT_NE(yolo, nullptr);
    EXPECT_EQ(yolo->getOutput(0), network->getOutput(0));
    const OutputLayerConfig config = readOutputLayer(static_cast<IPluginV2Layer*>(yolo)->getPlugin());
    EXPECT_EQ(config.classCount, v.classes);
    EXPECT_EQ(config.strides, v.strides);
    EXPECT_EQ(config.segmentation, seg);
    EXPECT_EQ(config.pose, v.extraRows == 3 * kNumberOfPoints);
    ASSERT_EQ(yolo->getNbInputs(), static_cast<int>(v.strides.size()));
    for (int i = 0; i < yolo->getNbInputs(); ++i) {
      const int side = kInputH / v.strides[i];
      EXPECT_EQ(shape(yolo->getInput(i)->getDimensions()), (std::vector<int>{4 + v.classes + v.extraRows, side * side}))
          << "input " << i;
    }
  }
  expectWeightsConsistent(*network, weightMap, fileNames);
  expectLayersNamed(*network);
  // The network borrows the output layer's plugin; it is the definer's to destroy.
  std::vector<IPluginV2*> plugins;
  for (int i = 0; i < network->getNbLayers(); ++i) {
    ILayer* layer = network->getLayer(i);
    if (layer->getType() == LayerType::kPLUGIN_V2) plugins.push_back(&static_cast<IPluginV2Layer*>(layer)->getPlugin());
  }
  network.reset();
  for (IPluginV2* plugin : plugins) plugin->destroy();
  freeAll(weightMap);
  EXPECT_EQ(logger.joinedErrors(), "");
}

IHostMemory* build(const Variant& v, IBuilder* builder, IBuilderConfig* config, const std::string& wts) {
  Size s = sizeOf(v.size);
  switch (v.kind) {
    case Yolov8Network::kDet:
      return buildEngineYolov8Det(builder, config, DataType::kFLOAT, wts, s.gd, s.gw, s.max_channels);
    case Yolov8Network::kDetP6:
      return buildEngineYolov8DetP6(builder, config, DataType::kFLOAT, wts, s.gd, s.gw, s.max_channels);
    case Yolov8Network::kDetP2:
      return buildEngineYolov8DetP2(builder, config, DataType::kFLOAT, wts, s.gd, s.gw, s.max_channels);
    case Yolov8Network::kCls:
      return buildEngineYolov8Cls(builder, config, DataType::kFLOAT, wts, s.gd, s.gw);
    case Yolov8Network::kSeg:
      return buildEngineYolov8Seg(builder, config, DataType::kFLOAT, wts, s.gd, s.gw, s.max_channels);
    case Yolov8Network::kPose:
      return buildEngineYolov8Pose(builder, config, DataType::kFLOAT, wts, s.gd, s.gw, s.max_channels);
    case Yolov8Network::kPoseP6:
      return buildEngineYolov8PoseP6(builder, config, DataType::kFLOAT, wts, s.gd, s.gw, s.max_channels);
  }
  return nullptr;
}

// Runs a plan once on the input; returns every output binding by name.
std::map<std::string, std::vector<float>> runPlan(const IHostMemory& plan, const std::vector<float>& input,
                                                  RecordingLogger& logger) {
  std::map<std::string, std::vector<float>> outputs;
  std::unique_ptr<IRuntime> runtime(createInferRuntime(logger));
  std::unique_ptr<ICudaEngine> engine(runtime->deserializeCudaEngine(plan.data(), plan.size()));
  if (!engine) {
    ADD_FAILURE() << "the plan does not load: " << logger.joinedErrors();
    return outputs;
  }
  std::unique_ptr<IExecutionContext> context(engine->createExecutionContext());
  cudaStream_t stream = nullptr;
  CUDA_CHECK(cudaStreamCreate(&stream));
  std::vector<void*> buffers(engine->getNbBindings());
  for (int i = 0; i < engine->getNbBindings(); ++i) {
    const size_t bytes = static_cast<size_t>(volume(engine->getBindingDimensions(i))) * sizeof(float);
    CUDA_CHECK(cudaMalloc(&buffers[i], bytes));
    if (engine->bindingIsInput(i)) {
      EXPECT_EQ(bytes, input.size() * sizeof(float));
      CUDA_CHECK(cudaMemcpyAsync(buffers[i], input.data(), std::min(bytes, input.size() * sizeof(float)),
                                 cudaMemcpyHostToDevice, stream));
    }
  }
  EXPECT_TRUE(context->enqueue(1, buffers.data(), stream, nullptr)) << logger.joinedErrors();
  for (int i = 0; i < engine->getNbBindings(); ++i) {
    if (engine->bindingIsInput(i)) continue;
    std::vector<float>& out = outputs[engine->getBindingName(i)];
    out.resize(static_cast<size_t>(volume(engine->getBindingDimensions(i))));
    CUDA_CHECK(cudaMemcpyAsync(out.data(), buffers[i], out.size() * sizeof(float), cudaMemcpyDeviceToHost, stream));
  }
  CUDA_CHECK(cudaStreamSynchronize(stream));
  for (void* b : buffers) CUDA_CHECK(cudaFree(b));
  CUDA_CHECK(cudaStreamDestroy(stream));
  return outputs;
}

// Tolerances of the comparison. Both sides compute in single precision, in different orders; after
// the ~200 layers of a network, values agree to about 1e-4 relative (box distances of 4 to 12
// cells to about 2e-3 cells, which the stride then scales).
constexpr float kConfTol = 1e-3f;   // sigmoid scores
constexpr float kGridTol = 4e-3f;   // box and keypoint coordinates, in cells of the record's scale
constexpr float kValueTol = 2e-3f;  // raw values, relative to max(1, |value|)

bool near(float a, float b, float tol) { return std::fabs(a - b) <= tol * std::max(1.0f, std::fabs(b)); }

// One reference record: the Detection fields, then scale, cell, the runner-up class and its score,
// and the keypoints before the inside-the-box rule.
struct RefRecord {
  const float* f;
  float conf() const { return f[4]; }
  int classId() const { return static_cast<int>(f[5]); }
  int scale() const { return static_cast<int>(f[89]); }
  int secondClass() const { return static_cast<int>(f[91]); }
  float secondConf() const { return f[92]; }
  const float* rawKeypoints() const { return f + 93; }
};
constexpr int kRefRecordFloats = 144;

float boxDistance(const Detection& d, const RefRecord& r) {
  float worst = 0.0f;
  for (int i = 0; i < 4; ++i) worst = std::max(worst, std::fabs(d.bbox[i] - r.f[i]));
  return worst;
}

// A keypoint may be visible on one side and hidden on the other only when it lies on the box edge.
bool onBoxEdge(const float* point, const float* box, float tol) {
  return std::fabs(point[0] - box[0]) <= tol || std::fabs(point[0] - box[2]) <= tol ||
         std::fabs(point[1] - box[1]) <= tol || std::fabs(point[1] - box[3]) <= tol;
}

void expectSameKeypoints(const Detection& d, const RefRecord& r, float pixelTol, const std::string& where) {
  for (int k = 0; k < kNumberOfPoints; ++k) {
    const float* got = d.keypoints + 3 * k;
    const float* want = r.f + 38 + 3 * k;
    const bool gotHidden = got[0] == -1.0f && got[1] == -1.0f && got[2] == -1.0f;
    const bool wantHidden = want[0] == -1.0f && want[1] == -1.0f && want[2] == -1.0f;
    if (gotHidden != wantHidden) {
      EXPECT_TRUE(onBoxEdge(r.rawKeypoints() + 3 * k, r.f, pixelTol)) << where << " keypoint " << k;
      continue;
    }
    EXPECT_NEAR(got[0], want[0], pixelTol) << where << " keypoint " << k << " x";
    EXPECT_NEAR(got[1], want[1], pixelTol) << where << " keypoint " << k << " y";
    EXPECT_NEAR(got[2], want[2], kConfTol) << where << " keypoint " << k << " score";
  }
}

// The engine's candidates and the reference's as sets: every reference record that clearly
// passes 0.1 has exactly one engine record of the same box, class and score; an engine record
// without a partner is a borderline cell that the reference lists just below 0.1.
void expectSameCandidates(const std::vector<float>& output, const ReferenceTensor& ref, const Variant& v) {
  ASSERT_EQ(ref.dims.size(), 2u);
  ASSERT_EQ(ref.dims[1], kRefRecordFloats);
  std::vector<RefRecord> refs;
  for (int i = 0; i < ref.dims[0]; ++i) refs.push_back({ref.values.data() + static_cast<size_t>(i) * kRefRecordFloats});

  const int count = static_cast<int>(output[0]);
  ASSERT_LE(count, kMaxNumOutputBbox) << "the fixture should stay under the output capacity";
  std::vector<Detection> got(count);
  std::memcpy(got.data(), output.data() + 1, got.size() * sizeof(Detection));

  int passing = 0;
  for (const RefRecord& r : refs) passing += r.conf() >= 0.1f;
  EXPECT_GT(passing, 20) << "too few candidates for a strong comparison";

  std::vector<bool> taken(refs.size(), false);
  for (int i = 0; i < count; ++i) {
    const Detection& d = got[i];
    const std::string where = "engine record " + std::to_string(i);
    int best = -1;
    for (size_t j = 0; j < refs.size(); ++j) {
      if (!taken[j] && (best < 0 || boxDistance(d, refs[j]) < boxDistance(d, refs[best]))) best = static_cast<int>(j);
    }
    ASSERT_GE(best, 0) << where << " has no reference partner";
    const RefRecord& r = refs[best];
    ASSERT_LT(r.scale(), static_cast<int>(v.strides.size()));
    const float pixelTol = kGridTol * static_cast<float>(v.strides[r.scale()]);
    ASSERT_LE(boxDistance(d, r), pixelTol) << where << " box " << d.bbox[0] << " " << d.bbox[1] << " " << d.bbox[2]
                                           << " " << d.bbox[3] << " conf " << d.conf;
    taken[best] = true;
    EXPECT_NEAR(d.conf, r.conf(), kConfTol) << where;
    EXPECT_GE(d.conf, 0.1f) << where;
    const bool tie = std::fabs(r.conf() - r.secondConf()) <= kConfTol;
    EXPECT_TRUE(d.class_id == r.classId() || (tie && d.class_id == r.secondClass()))
        << where << " class " << d.class_id << ", reference " << r.classId();
    if (v.kind == Yolov8Network::kSeg) {
      for (int m = 0; m < 32; ++m) EXPECT_TRUE(near(d.mask[m], r.f[6 + m], kValueTol)) << where << " mask " << m;
    }
    if (v.extraRows == 3 * kNumberOfPoints) expectSameKeypoints(d, r, pixelTol, where);
  }
  for (size_t j = 0; j < refs.size(); ++j) {
    if (!taken[j]) {
      EXPECT_LT(refs[j].conf(), 0.1f + kConfTol)
          << "reference record " << j << " (cell " << refs[j].f[90] << " of scale " << refs[j].f[89] << ") is missing";
    }
  }
}

void expectSameValues(const std::vector<float>& got, const ReferenceTensor& want, const char* what) {
  ASSERT_EQ(got.size(), want.values.size()) << what;
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!near(got[i], want.values[i], kValueTol) && bad++ < 5) {
      ADD_FAILURE() << what << "[" << i << "] = " << got[i] << ", reference " << want.values[i];
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

class Yolov8Networks : public ::testing::TestWithParam<Variant> {};

TEST_P(Yolov8Networks, BuildAndComputeWhatTheReferenceModelDoes) {
  const Variant& v = GetParam();
  const Fixture f = generate(v, v.check == Check::kCompare);
  const RemoveOnSuccess cleanup{f.dir};
  if (HasFailure()) return;
  expectNetworkShapes(v, f.wts);
  if (v.check == Check::kDefine || HasFailure()) return;

  RecordingLogger logger;
  std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
  std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
  std::unique_ptr<IHostMemory> plan(build(v, builder.get(), config.get(), f.wts));
  ASSERT_TRUE(plan) << logger.joinedErrors();
  if (v.check == Check::kBuild) return;

  const ReferenceTensor input = readReferenceTensor(f.ref + "/input_0.bin");
  std::map<std::string, std::vector<float>> outputs = runPlan(*plan, input.values, logger);
  ASSERT_EQ(outputs.count(kOutputTensorName), 1u);
  if (v.kind == Yolov8Network::kCls) {
    expectSameValues(outputs[kOutputTensorName], readReferenceTensor(f.ref + "/scores_0.bin"), "class scores");
    return;
  }
  expectSameCandidates(outputs[kOutputTensorName], readReferenceTensor(f.ref + "/candidates_0.bin"), v);
  if (v.kind == Yolov8Network::kSeg) {
    ASSERT_EQ(outputs.count("proto"), 1u);
    expectSameValues(outputs["proto"], readReferenceTensor(f.ref + "/proto_0.bin"), "proto");
  }
}

const std::vector<int> k3{8, 16, 32};
const std::vector<int> kP6{8, 16, 32, 64};
const std::vector<int> kP2{4, 8, 16, 32};
constexpr int kMask = 32;
constexpr int kKeys = 3 * kNumberOfPoints;

INSTANTIATE_TEST_SUITE_P(
    Variants, Yolov8Networks,
    ::testing::Values(
        Variant{"det_n", "det", 'n', kNumClass, Yolov8Network::kDet, k3, 0, Check::kCompare},
        Variant{"det_s", "det", 's', kNumClass, Yolov8Network::kDet, k3, 0, Check::kCompare},
        Variant{"det_p6_n", "det-p6", 'n', kNumClass, Yolov8Network::kDetP6, kP6, 0, Check::kCompare},
        Variant{"det_p6_s", "det-p6", 's', kNumClass, Yolov8Network::kDetP6, kP6, 0, Check::kBuild},
        Variant{"det_p2_n", "det-p2", 'n', kNumClass, Yolov8Network::kDetP2, kP2, 0, Check::kCompare},
        // The class branch is 80 wide here, not w(128) = 64.
        Variant{"det_p2_s", "det-p2", 's', kNumClass, Yolov8Network::kDetP2, kP2, 0, Check::kBuild},
        // Larger sizes, each for what only it shows: x the 80-wide box branch and the
        // 640 cap, P2 x a 160-wide class branch, seg m a 48-wide mask branch and
        // 192-wide prototypes, cls x the 1280 cap of the classifier.
        Variant{"det_x", "det", 'x', kNumClass, Yolov8Network::kDet, k3, 0, Check::kDefine},
        Variant{"det_p2_x", "det-p2", 'x', kNumClass, Yolov8Network::kDetP2, kP2, 0, Check::kDefine},
        Variant{"seg_m", "seg", 'm', kNumClass, Yolov8Network::kSeg, k3, kMask, Check::kDefine},
        Variant{"cls_x", "cls", 'x', kClsNumClass, Yolov8Network::kCls, {}, 0, Check::kDefine},
        Variant{"cls_n", "cls", 'n', kClsNumClass, Yolov8Network::kCls, {}, 0, Check::kCompare},
        Variant{"cls_s", "cls", 's', kClsNumClass, Yolov8Network::kCls, {}, 0, Check::kBuild},
        Variant{"seg_n", "seg", 'n', kNumClass, Yolov8Network::kSeg, k3, kMask, Check::kCompare},
        Variant{"seg_s", "seg", 's', kNumClass, Yolov8Network::kSeg, k3, kMask, Check::kBuild},
        Variant{"pose_n_1_class", "pose", 'n', 1, Yolov8Network::kPose, k3, kKeys, Check::kCompare},
        Variant{"pose_n_80_classes", "pose", 'n', 80, Yolov8Network::kPose, k3, kKeys, Check::kCompare},
        Variant{"pose_s_1_class", "pose", 's', 1, Yolov8Network::kPose, k3, kKeys, Check::kBuild},
        Variant{"pose_p6_n_1_class", "pose-p6", 'n', 1, Yolov8Network::kPoseP6, kP6, kKeys, Check::kCompare},
        Variant{"pose_p6_n_80_classes", "pose-p6", 'n', 80, Yolov8Network::kPoseP6, kP6, kKeys, Check::kCompare},
        Variant{"pose_p6_s_1_class", "pose-p6", 's', 1, Yolov8Network::kPoseP6, kP6, kKeys, Check::kBuild}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// A copy of a weights file with the line of the blob of that name replaced by `edit` of it, or
// dropped when that is empty; the generator writes one blob a line.
std::string withBlobEdited(const std::string& wts, const std::string& name, const std::string& tag,
                           const std::function<std::string(const std::string&)>& edit) {
  std::ifstream in(wts);
  int count = 0;
  in >> count;
  std::string line;
  std::getline(in, line);
  std::ostringstream kept;
  int found = 0, dropped = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + " ") != 0) {
      kept << line << "\n";
      continue;
    }
    ++found;
    const std::string edited = edit(line);
    if (edited.empty()) {
      ++dropped;
    } else {
      kept << edited << "\n";
    }
  }
  EXPECT_EQ(found, 1) << name;
  const std::string path = wts + "." + tag + "." + name;
  std::ofstream(path) << count - dropped << "\n" << kept.str();
  return path;
}

std::string withoutBlob(const std::string& wts, const std::string& name) {
  return withBlobEdited(wts, name, "without", [](const std::string&) { return std::string(); });
}

// The blob with its last value left out, and its size field one smaller.
std::string withBlobShort(const std::string& wts, const std::string& name) {
  return withBlobEdited(wts, name, "short", [](const std::string& line) {
    std::istringstream fields(line);
    std::string blob, value;
    size_t size = 0;
    fields >> blob >> size;
    std::string out = blob + " " + std::to_string(size - 1);
    for (size_t i = 0; i + 1 < size && fields >> value; ++i) out += " " + value;
    return out;
  });
}

// The build returns no plan, after both progress lines, and the engine logs why.
void expectRefused(const Variant& v, const std::string& wts) {
  RecordingLogger logger;
  std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
  std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
  ::testing::internal::CaptureStdout();
  std::unique_ptr<IHostMemory> plan(build(v, builder.get(), config.get(), wts));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(plan, nullptr);
  EXPECT_FALSE(logger.errors.empty());
  EXPECT_NE(printed.find("Building engine, please wait for a while...\nBuild engine successfully!\n"),
            std::string::npos)
      << printed;
}

TEST(UnfitWeights, FailTheBuildWithTheEnginesReason) {
  const Variant v{"det_n", "det", 'n', kNumClass, Yolov8Network::kDet, k3, 0, Check::kBuild};
  const Fixture f = generate(v, false);
  const RemoveOnSuccess cleanup{f.dir};
  ASSERT_FALSE(HasFailure());
  // A head kernel, the shared box kernel, and a backbone kernel that the strides depend on.
  for (const char* name : {"model.22.cv2.0.2.weight", "model.22.dfl.conv.weight", "model.5.conv.weight"}) {
    SCOPED_TRACE(name);
    expectRefused(v, withoutBlob(f.wts, name));
  }
  // Weights of size n read as size s: every kernel is too small for its layer.
  Variant wrongSize = v;
  wrongSize.size = 's';
  SCOPED_TRACE("size n read as s");
  expectRefused(wrongSize, f.wts);
}

// A kernel of the wrong size: the engine's reason names the layer after its weights.
TEST(UnfitWeights, WrongSizeNamesTheLayer) {
  const Variant v{"det_n", "det", 'n', kNumClass, Yolov8Network::kDet, k3, 0, Check::kBuild};
  const Fixture f = generate(v, false);
  const RemoveOnSuccess cleanup{f.dir};
  ASSERT_FALSE(HasFailure());
  const struct {
    const char* weight;
    const char* layer;
  } cases[] = {
      {"model.5.conv.weight", "'model.5.conv'"},
      {"model.2.m.0.cv1.conv.weight", "'model.2.m.0.cv1.conv'"},
      {"model.22.cv3.1.2.weight", "'model.22.cv3.1.2'"},
      {"model.22.dfl.conv.weight", "'model.22.dfl.conv (6400 cells)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    RecordingLogger logger;
    std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
    std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
    ::testing::internal::CaptureStdout();
    std::unique_ptr<IHostMemory> plan(build(v, builder.get(), config.get(), withBlobShort(f.wts, c.weight)));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(plan, nullptr);
    const std::string errors = logger.joinedErrors();
    EXPECT_NE(errors.find(std::string(c.layer) + ": kernel weights hold"), std::string::npos) << errors;
  }
}

TEST(UnfitWeightsDeathTest, EndPlanProductionAtTheMissingPlan) {
  const Variant v{"det_n", "det", 'n', kNumClass, Yolov8Network::kDet, k3, 0, Check::kBuild};
  const Fixture f = generate(v, false);
  const RemoveOnSuccess cleanup{f.dir};
  ASSERT_FALSE(HasFailure());
  const std::string wts = withoutBlob(f.wts, "model.22.cv3.1.2.weight");
  const std::string plan = f.dir + "/plan.engine";
  // The engine's reason on standard error, then the front-end's check of the plan.
  EXPECT_EXIT(
      {
        korvane::korvane_detector producer("");
        producer.wts_2_engine(wts, plan, "n");
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "buildSerializedNetwork: .*serialized_engine");
  EXPECT_FALSE(fs::exists(plan));
}

// A layer without its bias would still build, and compute the wrong thing.
TEST(MissingWeightsDeathTest, BiasEndsTheBuildNamingIt) {
  const Variant v{"det_n", "det", 'n', kNumClass, Yolov8Network::kDet, k3, 0, Check::kBuild};
  const Fixture f = generate(v, false);
  const RemoveOnSuccess cleanup{f.dir};
  ASSERT_FALSE(HasFailure());
  const std::string wts = withoutBlob(f.wts, "model.22.cv3.1.2.bias");
  RecordingLogger logger;
  std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
  std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
  EXPECT_EXIT(build(v, builder.get(), config.get(), wts), ::testing::ExitedWithCode(EXIT_FAILURE),
              "the weights file holds no model\\.22\\.cv3\\.1\\.2\\.bias, the bias of its layer");
}

// The first block of every network reads model.0; a file that stops there shows the checks that
// come before any layer could be built.
std::string onlyFirstKernel() {
  const fs::path dir = fs::path(KORVANE_FIXTURE_DIR) / testName();
  fs::create_directories(dir);
  const std::string path = (dir / "first_kernel.wts").string();
  std::ofstream(path) << "1\nmodel.0.conv.weight 1 3f800000\n";
  return path;
}

TEST(MissingWeightsDeathTest, BatchNormEndsTheBuildNamingTheLayer) {
  const Variant v{"det_n", "det", 'n', kNumClass, Yolov8Network::kDet, k3, 0, Check::kBuild};
  RecordingLogger logger;
  std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
  std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
  // The class count is read first, from the head; with it the first layer's batch norm is missed.
  const std::string wts = onlyFirstKernel();
  std::ofstream(wts) << "2\nmodel.0.conv.weight 1 3f800000\nmodel.22.cv3.0.2.bias 1 0\n";
  EXPECT_EXIT(build(v, builder.get(), config.get(), wts), ::testing::ExitedWithCode(EXIT_FAILURE),
              "batch norm model\\.0\\.bn: the weights file holds no model\\.0\\.bn\\.running_var");
}

TEST(MissingWeightsDeathTest, ClassCountEndsTheBuildNamingTheWeight) {
  const struct {
    Variant v;
    const char* report;
  } cases[] = {
      {{"pose_n", "pose", 'n', 1, Yolov8Network::kPose, k3, kKeys, Check::kBuild},
       "pose network: the weights file holds no model\\.22\\.cv3\\.0\\.2\\.bias, which gives the class count"},
      {{"det_n", "det", 'n', 1, Yolov8Network::kDet, k3, 0, Check::kBuild},
       "detection network: the weights file holds no model\\.22\\.cv3\\.0\\.2\\.bias, which gives the class "
       "count"},
      {{"cls_n", "cls", 'n', 1, Yolov8Network::kCls, k3, 0, Check::kBuild},
       "classification network: the weights file holds no model\\.9\\.linear\\.bias, which gives the class count"},
      {{"pose_p6_n", "pose-p6", 'n', 1, Yolov8Network::kPoseP6, kP6, kKeys, Check::kBuild},
       "holds no model\\.30\\.cv3\\.0\\.2\\.bias"},
  };
  const std::string wts = onlyFirstKernel();
  for (const auto& c : cases) {
    RecordingLogger logger;
    std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
    std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
    EXPECT_EXIT(build(c.v, builder.get(), config.get(), wts), ::testing::ExitedWithCode(EXIT_FAILURE), c.report)
        << c.v.name;
  }
}

TEST(MissingWeightsDeathTest, KeypointsThatARecordCannotHoldEndTheBuild) {
  const Variant v{"pose_n", "pose", 'n', 1, Yolov8Network::kPose, k3, kKeys, Check::kBuild};
  const std::string wts = onlyFirstKernel();
  for (int values : {2, 3 * kNumberOfPoints + 3}) {
    std::ofstream file(wts);
    file << "2\nmodel.22.cv3.0.2.bias 1 0\nmodel.22.cv4.0.2.bias " << values;
    for (int k = 0; k < values; ++k) file << " 0";
    file << "\n";
    file.close();
    RecordingLogger logger;
    std::unique_ptr<IBuilder> builder(createInferBuilder(logger));
    std::unique_ptr<IBuilderConfig> config(builder->createBuilderConfig());
    EXPECT_EXIT(build(v, builder.get(), config.get(), wts), ::testing::ExitedWithCode(EXIT_FAILURE),
                "pose network: model\\.22\\.cv4\\.0\\.2\\.bias holds " + std::to_string(values) +
                    " values; expected 3 per keypoint \\(x, y, score\\) for at most " + std::to_string(kNumberOfPoints))
        << values;
  }
}

}  // namespace
