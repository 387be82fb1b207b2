// INT8: calibration through the builder with a calibrator of the test's own, and integer
// convolutions on both kernel paths, against hand-computed results and against each other.

#include <cpu_features.h>
#include <cudart_cpu.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnnl/primitive.h"
#include "engine_fixture.h"
#include "ops/convolution_int8.h"
#include "runtime.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

// Serves host batches through device memory, returns a given cache and keeps what it is asked,
// in order.
class TestCalibrator : public IInt8EntropyCalibrator2 {
 public:
  // The parameter hides the member of the same name, so cache(std::move(cache)) moves the argument
  // into the member. Left out, it is empty, which readCalibrationCache reports as having no table.
  TestCalibrator(int32_t batchSize, std::vector<std::vector<float>> batches, std::string cache = {})
      : cache(std::move(cache)), batchSize_(batchSize), batches_(std::move(batches)) {}
  // The calibrator owns the device buffer whose address getBatch hands out, so it must outlive the
  // build that reads it. If no batch was served the pointer is still null, which cudaFree accepts.
  ~TestCalibrator() override { cudaFree(device_); }

  int32_t getBatchSize() const noexcept override { return batchSize_; }
  // The call is logged before the batches are checked, so the final refusal counts as well: three
  // batches give four "getBatch" entries.
  bool getBatch(void* bindings[], char const* names[], int32_t nbBindings) noexcept override {
    calls.push_back("getBatch");
    for (int32_t i = 0; i < nbBindings; ++i) inputNames.push_back(names[i]);
    if (next_ >= batches_.size()) return false;
    std::vector<float> const& batch = batches_[next_++];
    // Allocated once, at the size of the first batch, and reused for the later ones. A later batch
    // must therefore not be larger than the first.
    if (device_ == nullptr) cudaMalloc(&device_, batch.size() * sizeof(float));
    cudaMemcpy(device_, batch.data(), batch.size() * sizeof(float), cudaMemcpyHostToDevice);
    // Only the first binding is filled, which is enough because the networks here have a single
    // input.
    bindings[0] = device_;
    return true;
  }
  // The pointer returned looks into the member string, so it holds only as long as the calibrator
  // lives and the string is unchanged. An empty string gives null and length 0.
  void const* readCalibrationCache(std::size_t& length) noexcept override {
    calls.push_back("read");
    length = cache.size();
    return cache.empty() ? nullptr : cache.data();
  }
  void writeCalibrationCache(void const* ptr, std::size_t length) noexcept override {
    calls.push_back("write");
    // Copied by length into a string of its own, so the test can read the table after the build
    // and needs no terminating zero from the caller.
    written.assign(static_cast<char const*>(ptr), length);
  }

  int32_t count(std::string const& call) const { return static_cast<int32_t>(std::count(calls.begin(), calls.end(), call)); }

  std::string cache;
  std::vector<std::string> calls;
  std::vector<std::string> inputNames;
  std::string written;

 private:
  int32_t batchSize_;
  std::vector<std::vector<float>> batches_;
  // Never rewound: a calibrator serves its batches to one calibration and refuses from then on.
  size_t next_ = 0;
  void* device_ = nullptr;
};

// Formats with %a, which writes the binary fraction exactly, so reading the text back gives the
// same float. Tests can then compare scales as text; 0.5 becomes 0x1p-1.
std::string hexFloat(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", static_cast<double>(v));
  return text;
}

// Levels centred on zero by default: x in [-128, 127] * scale, as a signed range would hold it.
std::string table(std::vector<std::pair<std::string, float>> const& scales, char const* method = "entropy",
                  int32_t zeroPoint = 128) {
  std::string text = std::string("korvane-int8-calibration 4 ") + method + "\n";
  for (auto const& [name, scale] : scales) text += name + ": " + hexFloat(scale) + " " + std::to_string(zeroPoint) + "\n";
  return text;
}

// Takes the channel count from dimension 0, since network tensors carry no batch dimension. The
// weights are maps x channels x k x k, counted in 64 bits; the callers pass pad 1 for k 3 and pad
// 0 for k 1, which keeps the plane's size.
ITensor* convolution(Net& n, ITensor* x, int32_t maps, int32_t k, int32_t pad) {
  int32_t const c = x->getDimensions().d[0];
  IConvolutionLayer* l = n->addConvolutionNd(*x, maps, DimsHW{k, k}, n.randomWeights(int64_t{maps} * c * k * k),
                                             n.randomWeights(maps, 0.2f));
  l->setPaddingNd(DimsHW{pad, pad});
  return l->getOutput(0);
}

// Built as x * sigmoid(x) from two layers, so one call moves the numbering of later unnamed layers
// by two. The tables below depend on that numbering.
ITensor* silu(Net& n, ITensor* x) {
  ITensor* s = n->addActivation(*x, ActivationType::kSIGMOID)->getOutput(0);
  return n->addElementWise(*x, *s, ElementWiseOperation::kPROD)->getOutput(0);
}

// The identity as an activation: a convolution with one fused does not give the network's
// results (which stay FP32), so it runs on integers.
ITensor* identity(Net& n, ITensor* x) {
  IActivationLayer* a = n->addActivation(*x, ActivationType::kLEAKY_RELU);
  a->setAlpha(1.0f);
  return a->getOutput(0);
}

// The network's input through a layer named "fed": convolutions reading the input itself stay
// FP32.
ITensor* fed(Net& n, Dims dims) {
  ITensor* x = identity(n, n.input(dims));
  x->setName("fed");
  return x;
}

// fed (3, 16, 16) -> conv -> SiLU -> conv -> SiLU -> output: two convolutions, two sources to
// calibrate (a last convolution without activation would give the results, in FP32).
Dims const kTwoConvInput = Dims3{3, 16, 16};
void defineTwoConvolutions(Net& net) {
  ITensor* x = fed(net, kTwoConvInput);
  net.output(silu(net, convolution(net, silu(net, convolution(net, x, 6, 3, 1)), 4, 1, 0)));
}

// Draws from the caller's generator and advances it. Called after the network is defined, it
// leaves the weights as they would be without calibration.
std::vector<std::vector<float>> randomBatches(int32_t count, int64_t floats, std::mt19937& random) {
  std::vector<std::vector<float>> batches;
  for (int32_t i = 0; i < count; ++i) batches.push_back(randomValues(floats, random));
  return batches;
}

// The flag and the calibrator stay set in the net's config, so an FP32 plan of the same net has to
// be built before this is called. The calibrator is passed as a raw pointer and must live through
// the build.
std::vector<uint8_t> buildWith(Net& net, TestCalibrator* calibrator) {
  net.config->setFlag(BuilderFlag::kINT8);
  net.config->setInt8Calibrator(calibrator);
  return net.build();
}

TEST(Int8Calibration, CalibratesOnTheBatchesThenReusesTheTableWithoutThem) {
  Net fp32;
  defineTwoConvolutions(fp32);
  std::vector<uint8_t> const fp32Plan = fp32.build();
  ASSERT_FALSE(fp32Plan.empty());

  Net net;
  defineTwoConvolutions(net);
  int64_t const sample = volume(kTwoConvInput);
  TestCalibrator first(2, randomBatches(3, 2 * sample, net.random));
  std::vector<uint8_t> const plan = buildWith(net, &first);
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(first.calls, (std::vector<std::string>{"read", "getBatch", "getBatch", "getBatch", "getBatch", "write"}));
  EXPECT_EQ(first.inputNames.front(), "input");
  EXPECT_NE(net.logger.text(Severity::kINFO).find("INT8: 2 of 2 convolutions on 8-bit integers"), std::string::npos)
      << net.logger.text(Severity::kINFO);
  EXPECT_EQ(net.logger.count(Severity::kWARNING), 0) << net.logger.text(Severity::kWARNING);

  // One line per convolution source; the uniform input in [-1, 1] keeps nearly its whole range.
  std::string const& written = first.written;
  EXPECT_EQ(written.rfind("korvane-int8-calibration 4 entropy\n", 0), 0u) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3) << written;
  size_t const at = written.find("\nfed: ");
  ASSERT_NE(at, std::string::npos) << written;
  char* end = nullptr;
  float const inputScale = std::strtof(written.c_str() + at + 6, &end);
  long const zeroPoint = std::strtol(end, nullptr, 10);
  EXPECT_GT(inputScale, 0.9f * 2 / 255) << written;
  EXPECT_LE(inputScale, 2.0f / 255) << written;
  EXPECT_NEAR(zeroPoint, 128, 6) << written;

  // Close to FP32 on other data.
  auto int8 = load(plan, net.logger);
  auto reference = load(fp32Plan, net.logger);
  ASSERT_TRUE(int8 && reference) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(nvinfer_cpu::engineStats(*int8).primitiveLayers, 2);
  EXPECT_TRUE(serialized(*int8) == plan) << "a loaded INT8 plan must serialize to its own bytes";
  std::vector<float> const in = randomValues(sample, net.random);
  std::vector<float> const expected = run(*reference, {in})[0], actual = run(*int8, {in})[0];
  // Calibration clips the rarest values on purpose: the error is judged over all outputs.
  double error = 0.0, signal = 0.0;
  for (size_t i = 0; i < expected.size(); ++i) {
    error += (double{actual[i]} - expected[i]) * (double{actual[i]} - expected[i]);
    signal += double{expected[i]} * expected[i];
  }
  EXPECT_LT(std::sqrt(error / signal), 0.03) << "INT8 strays from FP32";
  EXPECT_GT(error, 0.0) << "the plan does not compute on integers";

  // The second build takes the table and never asks for a batch.
  Net again;
  defineTwoConvolutions(again);
  TestCalibrator second(2, randomBatches(3, 2 * sample, again.random), written);
  std::vector<uint8_t> const replan = buildWith(again, &second);
  EXPECT_EQ(second.calls, std::vector<std::string>{"read"});
  EXPECT_TRUE(replan == plan) << "the same table must give the same plan";
}

// Values of a long positive tail (e^3, e exponential), whose clipping lowers their mean.
std::vector<std::vector<float>> tailedBatches(int32_t count, int64_t floats, std::mt19937& random) {
  std::exponential_distribution<float> exponential(1.0f);
  std::vector<std::vector<float>> batches(count, std::vector<float>(floats));
  for (std::vector<float>& batch : batches)
    for (float& x : batch) x = std::pow(exponential(random), 3.0f);
  return batches;
}

// Per output map, the mean of a - b over samples of `maps` maps of `pixels` values.
std::vector<double> meanDifference(std::vector<float> const& a, std::vector<float> const& b, int32_t maps,
                                   int64_t pixels) {
  std::vector<double> mean(maps, 0.0);
  double const perMap = static_cast<double>(a.size()) / maps;
  for (size_t i = 0; i < a.size(); ++i) mean[(i / pixels) % maps] += (double{a[i]} - b[i]) / perMap;
  return mean;
}

// The table without its channel means: scales only, as written by hand.
std::string scalesOnly(std::string const& table) {
  std::string out;
  for (size_t at = 0; at < table.size();) {
    size_t const end = table.find('\n', at);
    std::string line = table.substr(at, end - at);
    size_t const colon = line.rfind(": ");
    if (colon != std::string::npos) {
      size_t const zero = line.find(' ', colon + 2), means = line.find(' ', zero + 1);
      if (means != std::string::npos) line.erase(means);
    }
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

TEST(Int8Calibration, TheBiasTakesOutTheMeanErrorOfTheIntegerSums) {
  Dims const in = Dims3{4, 8, 8};
  int32_t const maps = 6, batch = 2;
  for (int32_t groups : {1, 2}) {
    SCOPED_TRACE(testing::Message() << groups << " groups");
    auto define = [&](Net& n) {
      n.builder->setMaxBatchSize(batch);
      ITensor* x = fed(n, in);
      IConvolutionLayer* l = n->addConvolutionNd(*x, maps, DimsHW{1, 1}, n.randomWeights(maps * in.d[0] / groups),
                                                 n.randomWeights(maps, 0.2f));
      l->setNbGroups(groups);
      n.output(identity(n, l->getOutput(0)));
    };
    Net fp32, corrected, uncorrected;
    define(fp32);
    define(corrected);
    define(uncorrected);
    std::vector<std::vector<float>> const batches = tailedBatches(8, batch * volume(in), fp32.random);
    TestCalibrator calibrating(batch, batches);
    std::vector<uint8_t> const plan = buildWith(corrected, &calibrating);
    ASSERT_FALSE(plan.empty()) << corrected.logger.text(Severity::kERROR);
    EXPECT_NE(calibrating.written.find("\nfed: "), std::string::npos) << calibrating.written;
    TestCalibrator scales(batch, {}, scalesOnly(calibrating.written));
    std::vector<uint8_t> const scalesPlan = buildWith(uncorrected, &scales);
    ASSERT_FALSE(scalesPlan.empty()) << uncorrected.logger.text(Severity::kERROR);
    EXPECT_EQ(scales.count("getBatch"), 0) << "the table of scales only was not taken";
    auto reference = load(fp32.build(), fp32.logger), int8 = load(plan, corrected.logger),
         plain = load(scalesPlan, uncorrected.logger);
    ASSERT_TRUE(reference && int8 && plain);

    // Over the calibration data the corrected plan's maps are as high as FP32's on average, the
    // uncorrected ones lower by what clipping the tail took.
    std::vector<float> expected, actual, before;
    for (std::vector<float> const& b : batches) {
      for (auto [engine, into] : {std::pair{reference.get(), &expected}, {int8.get(), &actual}, {plain.get(), &before}}) {
        std::vector<float> const out = run(*engine, {b}, batch)[0];
        into->insert(into->end(), out.begin(), out.end());
      }
    }
    int64_t const pixels = in.d[1] * in.d[2];
    std::vector<double> const error = meanDifference(actual, expected, maps, pixels),
                              bias = meanDifference(before, expected, maps, pixels);
    double largest = 0.0;
    for (int32_t k = 0; k < maps; ++k) {
      SCOPED_TRACE(testing::Message() << "map " << k << ": " << error[k] << " corrected, " << bias[k] << " before");
      largest = std::max(largest, std::fabs(bias[k]));
      EXPECT_LT(std::fabs(error[k]), 1e-3 + 0.1 * std::fabs(bias[k]));
    }
    EXPECT_GT(largest, 0.05) << "clipping the tail should bias the uncorrected sums";
  }
}

// A min-max calibrator: the same, choosing the largest |x| seen.
class MinMaxCalibrator : public TestCalibrator {
 public:
  using TestCalibrator::TestCalibrator;
  // Only the algorithm differs from the base class; the batches, the cache and the record of calls
  // are inherited.
  CalibrationAlgoType getAlgorithm() noexcept override { return CalibrationAlgoType::kMINMAX_CALIBRATION; }
};

TEST(Int8Calibration, AMinMaxCalibratorGetsTheLargestMagnitudes) {
  Net net;
  defineTwoConvolutions(net);
  std::vector<std::vector<float>> batches = randomBatches(2, volume(kTwoConvInput), net.random);
  batches[1][5] = -1.5f;  // the largest |x| of the input
  // An entropy table does not serve a min-max calibrator.
  MinMaxCalibrator calibrator(1, batches, table({{"fed", 0.01f}, {"(Unnamed Layer* 3) [ElementWise]_output", 0.01f}}));
  ASSERT_FALSE(buildWith(net, &calibrator).empty()) << net.logger.text(Severity::kERROR);
  EXPECT_NE(net.logger.text(Severity::kWARNING).find("not the header 'korvane-int8-calibration 4 minmax'"),
            std::string::npos)
      << net.logger.text(Severity::kWARNING);
  EXPECT_EQ(calibrator.count("getBatch"), 3);
  EXPECT_EQ(calibrator.written.rfind("korvane-int8-calibration 4 minmax\n", 0), 0u) << calibrator.written;
  // From -1.5 to the largest value, which the uniform values in [-1, 1] put just below 1.
  size_t const at = calibrator.written.find("\nfed: ");
  ASSERT_NE(at, std::string::npos) << calibrator.written;
  char* end = nullptr;
  float const scale = std::strtof(calibrator.written.c_str() + at + 6, &end);
  EXPECT_GT(scale, 2.45f / 255) << calibrator.written;
  EXPECT_LE(scale, 2.5f / 255) << calibrator.written;
  EXPECT_EQ(std::strtol(end, nullptr, 10), std::lround(1.5f / scale)) << calibrator.written;
}

TEST(Int8Calibration, AnUnusableCacheIsReportedAndReplaced) {
  struct Case {
    char const* name;
    std::string cache;
    char const* warning;  // null: silently calibrated
  };
  std::string const conv1 = "(Unnamed Layer* 1) [Convolution]_output";
  std::vector<Case> const cases = {
      {"0-byte cache", "", nullptr},
      {"not our format", "TRT-8501-EntropyCalibration2\ninput: 3c010a14\n",
       "the calibration cache is not used (line 1 is 'TRT-8501-EntropyCalibration2', not the header"},
      {"a tensor missing", table({{"fed", 0.01f}}), "has no scale for the tensor '(Unnamed Layer* 3) [ElementWise]_output'"},
      {"a scale that is no number", table({{"fed", 0.01f}}) + "x: y\n", "the scale 'y' of 'x' is not a positive number"},
      {"an earlier engine's symmetric table",
       "korvane-int8-calibration 1 entropy\nfed: 0x1p-7\n" + conv1 + ": 0x1p-7\n",
       "line 1 is 'korvane-int8-calibration 1 entropy', a table of symmetric scales of an earlier engine"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    defineTwoConvolutions(net);
    TestCalibrator calibrator(1, randomBatches(2, volume(kTwoConvInput), net.random), c.cache);
    ASSERT_FALSE(buildWith(net, &calibrator).empty()) << net.logger.text(Severity::kERROR);
    EXPECT_EQ(calibrator.count("getBatch"), 3);
    EXPECT_EQ(calibrator.count("write"), 1);
    std::string const warnings = net.logger.text(Severity::kWARNING);
    if (c.warning == nullptr)
      EXPECT_EQ(warnings, "");
    else
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
  }
}

TEST(Int8Calibration, NoBatchAtAllFailsTheBuild) {
  Net net;
  defineTwoConvolutions(net);
  // With an empty list the very first getBatch returns false. The build must then give an empty
  // plan and an error, and must not write a table without data.
  TestCalibrator calibrator(1, {});
  EXPECT_TRUE(buildWith(net, &calibrator).empty());
  EXPECT_NE(net.logger.text(Severity::kERROR)
                .find("buildSerializedNetwork: INT8 calibration: the calibrator's getBatch gave no batch"),
            std::string::npos)
      << net.logger.text(Severity::kERROR);
  EXPECT_EQ(calibrator.count("write"), 0) << "no table to write";
}

// One convolution whose source scale and zero point come from the cache.
struct Int8Case {
  char const* name;
  Dims in;
  float inputScale;
  std::function<ITensor*(Net&, ITensor*)> define;
  int32_t zeroPoint = 128;
};

TEST(Int8Convolution, RoundsHalfToEvenSaturatesAndAddsTheBiasInFp32) {
  // x / 0.5 rounds to 0, 1, 2 (half to even), 2, then saturates at 127 and -128; weight 1 is
  // exact at any weight step, the bias 0.25 is added as it is.
  std::vector<float> const input{0.2f, 0.3f, 0.75f, 1.0f, 100.0f, -100.0f};
  std::vector<float> const expected{0.25f, 0.75f, 1.25f, 1.25f, 63.75f, -63.75f};
  for (bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference kernels" : "fast kernels");
    Net net;
    ITensor* x = fed(net, Dims3{1, 2, 3});
    net.output(
        identity(net, net->addConvolutionNd(*x, 1, DimsHW{1, 1}, net.weights({1.0f}), net.weights({0.25f}))->getOutput(0)));
    TestCalibrator calibrator(1, {}, table({{"fed", 0.5f}}));
    std::vector<uint8_t> const plan = buildWith(net, &calibrator);
    ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
    auto engine = load(plan, net.logger, reference);
    ASSERT_TRUE(engine) << net.logger.text(Severity::kERROR);
    EXPECT_EQ(nvinfer_cpu::engineStats(*engine).primitiveLayers, reference ? 0 : 1);
    std::vector<float> const actual = run(*engine, {input})[0];
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << "element " << i;
  }
}

// Between integer convolutions the tensors are channels-last, the concatenated ones as views of
// a wider tensor; both kernel paths stay as close to FP32 as quantisation allows.
TEST(Int8Convolution, ChannelsLastOperandsComputeTheSame) {
  Dims const in = Dims3{8, 12, 12};
  auto define = [](Net& n) {
    ITensor* x = fed(n, Dims3{8, 12, 12});
    ITensor* parts[] = {convolution(n, x, 6, 3, 1), convolution(n, x, 10, 1, 0)};
    ITensor* joined = n->addConcatenation(parts, 2)->getOutput(0);
    ITensor* y = silu(n, convolution(n, joined, 16, 3, 1));
    n.output(n->addElementWise(*convolution(n, y, 16, 1, 0), *joined, ElementWiseOperation::kSUM)->getOutput(0));
  };
  Net net;
  define(net);
  std::vector<uint8_t> const fp32Plan = net.build();
  TestCalibrator calibrator(1, {},
                            table({{"fed", 1.0f / 127},
                                   {"(Unnamed Layer* 3) [Concatenation]_output", 1.0f / 16},
                                   {"(Unnamed Layer* 6) [ElementWise]_output", 1.0f / 5}}));
  std::vector<uint8_t> const plan = buildWith(net, &calibrator);
  ASSERT_FALSE(plan.empty() || fp32Plan.empty()) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(calibrator.calls, std::vector<std::string>{"read"}) << "the table names every source";
  auto fast = load(plan, net.logger, false);
  auto reference = load(plan, net.logger, true);
  auto fp32 = load(fp32Plan, net.logger, false);
  ASSERT_TRUE(fast && reference && fp32) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(nvinfer_cpu::engineStats(*fast).primitiveLayers, 4);
  EXPECT_GT(nvinfer_cpu::engineStats(*fast).channelsLastValues, 0) << "nothing is channels-last";
  EXPECT_EQ(nvinfer_cpu::engineStats(*reference).channelsLastValues, 0);

  std::vector<float> const input = randomValues(volume(in), net.random);
  std::vector<float> const real = run(*fp32, {input})[0];
  // Relative RMS distance: four quantised layers lose a few percent; a misread layout, all.
  auto distance = [&](std::vector<float> const& a, std::vector<float> const& b) {
    double error = 0.0, signal = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
      error += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
      signal += double{b[i]} * b[i];
    }
    return std::sqrt(error / signal);
  };
  std::vector<float> const viaPrimitives = run(*fast, {input})[0], viaLoops = run(*reference, {input})[0];
  EXPECT_LT(distance(viaPrimitives, real), 0.06);
  EXPECT_LT(distance(viaLoops, real), 0.06);
  EXPECT_GT(distance(viaPrimitives, real), 0.0) << "not computed on integers";
  // The same integers on both paths, but for a rare source value that rounds the other way.
  EXPECT_LT(distance(viaPrimitives, viaLoops), 0.002);
}

std::vector<Int8Case> int8Cases() {
  auto conv = [](int32_t maps, int32_t k, int32_t s, int32_t p, int32_t groups, int32_t dilation, bool bias) {
    return [=](Net& n, ITensor* x) {
      int32_t const c = x->getDimensions().d[0];
      IConvolutionLayer* l = n->addConvolutionNd(*x, maps, DimsHW{k, k}, n.randomWeights(int64_t{maps} * c / groups * k * k),
                                                 bias ? n.randomWeights(maps) : Net::none());
      l->setStrideNd(DimsHW{s, s});
      l->setPaddingNd(DimsHW{p, p});
      l->setNbGroups(groups);
      l->setDilationNd(DimsHW{dilation, dilation});
      return l->getOutput(0);
    };
  };
  return {
      {"Conv3x3Pad1", Dims3{5, 13, 11}, 1.0f / 100, conv(7, 3, 1, 1, 1, 1, true)},
      // Padding is the zero point's level, not level 0, on both paths.
      {"Conv3x3Pad1ZeroPoint7", Dims3{16, 13, 11}, 1.0f / 100, conv(16, 3, 1, 1, 1, 1, true), 7},
      {"Conv3x3Pad1ZeroPoint250", Dims3{32, 10, 10}, 1.0f / 100, conv(32, 3, 1, 1, 1, 1, true), 250},
      {"Conv3x3Stride2ZeroPoint0", Dims3{16, 12, 9}, 1.0f / 64, conv(32, 3, 2, 1, 1, 1, true), 0},
      {"Conv3x3Stride2NoBias", Dims3{16, 12, 9}, 1.0f / 64, conv(32, 3, 2, 1, 1, 1, false)},
      {"Conv1x1Groups", Dims3{6, 7, 8}, 1.0f / 127, conv(9, 1, 1, 0, 3, 1, true)},
      {"Depthwise", Dims3{16, 9, 9}, 1.0f / 90, conv(16, 3, 1, 1, 16, 1, true)},
      {"Dilated", Dims3{4, 11, 9}, 1.0f / 127, conv(5, 3, 1, 2, 1, 2, true)},
      {"SiluAndResidual", Dims3{8, 6, 6}, 1.0f / 80,
       [=](Net& n, ITensor* x) {
         ITensor* y = silu(n, conv(8, 3, 1, 1, 1, 1, true)(n, x));
         return n->addElementWise(*y, *x, ElementWiseOperation::kSUM)->getOutput(0);
       }},
      {"Relu", Dims3{3, 8, 8}, 1.0f / 127,
       [=](Net& n, ITensor* x) {
         return n->addActivation(*conv(4, 3, 1, 0, 1, 1, true)(n, x), ActivationType::kRELU)->getOutput(0);
       }},
  };
}

class Int8Layers : public ::testing::TestWithParam<Int8Case> {};

// Integer sums are exact on both paths; only the dequantisation and activation round.
TEST_P(Int8Layers, FastMatchesReferenceAndStaysNearFp32) {
  Int8Case const& c = GetParam();
  int32_t const batch = 2;
  Net net;
  net.builder->setMaxBatchSize(batch);
  net.output(identity(net, c.define(net, fed(net, c.in))));
  std::vector<uint8_t> const fp32Plan = net.build();
  TestCalibrator calibrator(batch, {}, table({{"fed", c.inputScale}}, "entropy", c.zeroPoint));
  std::vector<uint8_t> const plan = buildWith(net, &calibrator);
  ASSERT_FALSE(plan.empty() || fp32Plan.empty()) << net.logger.text(Severity::kERROR);
  auto reference = load(plan, net.logger, true);
  auto fast = load(plan, net.logger, false);
  auto fp32 = load(fp32Plan, net.logger, false);
  ASSERT_TRUE(reference && fast && fp32) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(nvinfer_cpu::engineStats(*fast).primitiveLayers, 1) << "the integer primitive is not used";

  // Inside the calibrated range, [-zeroPoint, 255 - zeroPoint] steps, except for a few values
  // that saturate.
  float const middle = (127.5f - static_cast<float>(c.zeroPoint)) * c.inputScale;
  std::vector<float> in = randomValues(volume(c.in) * batch, net.random, 0.9f * 127 * c.inputScale);
  for (float& v : in) v += middle;
  in[3] = middle + 500 * c.inputScale;
  in[in.size() - 2] = middle - 300 * c.inputScale;
  std::vector<float> const expected = run(*reference, {in}, batch)[0];
  std::vector<float> const actual = run(*fast, {in}, batch)[0];
  EXPECT_LE(maxRelativeError(actual, expected), 1e-5);

  in[3] = middle + 127 * c.inputScale;
  in[in.size() - 2] = middle - 127 * c.inputScale;
  std::vector<float> const quantized = run(*reference, {in}, batch)[0], real = run(*fp32, {in}, batch)[0];
  double largest = 0.0;
  for (float v : real) largest = std::max(largest, std::fabs(static_cast<double>(v)));
  EXPECT_LE(maxRelativeError(quantized, real), 0.03 * (1 + largest));
}

INSTANTIATE_TEST_SUITE_P(Int8, Int8Layers, ::testing::ValuesIn(int8Cases()),
                         [](auto const& info) { return std::string(info.param.name); });

// Integer convolutions inside a channels-last body: sources and results that are channel ranges
// of wider values, and a residual read from one. Max pooling gives both paths the same sources.
TEST(Int8Convolution, ChannelRangesOfChannelsLastValuesMatchTheReference) {
  int32_t const batch = 2, C = 20;
  auto pool = [](Net& n, ITensor* x) {
    IPoolingLayer* p = n->addPoolingNd(*x, PoolingType::kMAX, DimsHW{3, 3});
    p->setPaddingNd(DimsHW{1, 1});
    return p->getOutput(0);
  };
  auto range = [](Net& n, ITensor* x, int32_t first) {
    Dims const d = x->getDimensions();
    return n->addSlice(*x, Dims3{first, 0, 0}, Dims3{C, d.d[1], d.d[2]}, Dims3{1, 1, 1})->getOutput(0);
  };
  Net net;
  net.builder->setMaxBatchSize(batch);
  ITensor* x = net.input(Dims3{C, 9, 7});
  ITensor* p = pool(net, x);
  ITensor* parts[] = {p, pool(net, p)};
  ITensor* both = net->addConcatenation(parts, 2)->getOutput(0);
  both->setName("both");
  ITensor* upper = range(net, both, C);
  upper->setName("upper");
  ITensor* first = silu(net, convolution(net, upper, 5, 3, 1));
  ITensor* second = net->addElementWise(*convolution(net, both, C, 1, 0), *range(net, both, 0),
                                        ElementWiseOperation::kSUM)->getOutput(0);
  ITensor* results[] = {first, second};
  net.output(net->addConcatenation(results, 2)->getOutput(0));
  float const scale = 1.0f / 100;
  TestCalibrator calibrator(batch, {}, table({{"both", scale}, {"upper", scale}}));
  std::vector<uint8_t> const plan = buildWith(net, &calibrator);
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(calibrator.count("getBatch"), 0);
  auto reference = load(plan, net.logger, true);
  auto fast = load(plan, net.logger, false);
  ASSERT_TRUE(reference && fast) << net.logger.text(Severity::kERROR);
  EXPECT_GT(nvinfer_cpu::engineStats(*fast).channelsLastValues, 0);

  std::vector<float> in = randomValues(volume(Dims3{C, 9, 7}) * batch, net.random, 120 * scale);
  in[5] = 400 * scale;  // saturates
  EXPECT_LE(maxRelativeError(run(*fast, {in}, batch)[0], run(*reference, {in}, batch)[0]), 1e-5);
}

// The convolutions whose results reach the output through data movement and softmax only (a
// head's last layers and the DFL's expected bin) stay FP32, and so does the one reading the
// network's input; one whose result feeds another convolution, or that has an activation, runs
// on integers.
TEST(Int8Convolution, TheLayersGivingTheResultsAndTheirStemsStayFp32) {
  Net net;
  ITensor* x = net.input(Dims3{8, 6, 6});
  ITensor* features = silu(net, convolution(net, x, 16, 3, 1));     // FP32, reads the input
  ITensor* deep = silu(net, convolution(net, features, 16, 3, 1));  // integers
  ITensor* linear = convolution(net, deep, 16, 1, 0);  // feeds a convolution, three before a result: integers
  ITensor* stem = silu(net, convolution(net, silu(net, convolution(net, linear, 16, 3, 1)), 16, 3, 1));  // FP32
  ITensor* logits = convolution(net, stem, 4, 1, 0);                                                     // FP32
  IShuffleLayer* rows = net->addShuffle(*logits);
  rows->setReshapeDimensions(Dims3{4, 36, 1});
  ITensor* probabilities = net->addSoftMax(*rows->getOutput(0))->getOutput(0);
  ITensor* expected = convolution(net, probabilities, 1, 1, 0);  // FP32, after softmax
  ITensor* boxes = convolution(net, x, 4, 1, 0);                 // FP32
  IShuffleLayer* flat = net->addShuffle(*boxes);
  flat->setReshapeDimensions(Dims3{4, 36, 1});
  ITensor* parts[] = {expected, flat->getOutput(0)};
  net.output(net->addConcatenation(parts, 2)->getOutput(0));
  std::vector<uint8_t> const fp32Plan = net.build();

  TestCalibrator calibrator(1, randomBatches(2, volume(Dims3{8, 6, 6}), net.random));
  std::vector<uint8_t> const plan = buildWith(net, &calibrator);
  ASSERT_FALSE(plan.empty() || fp32Plan.empty()) << net.logger.text(Severity::kERROR);
  EXPECT_NE(net.logger.text(Severity::kINFO)
                .find("INT8: 2 of 8 convolutions on 8-bit integers; in FP32 3 giving the network's results, 2 feeding "
                      "them, 1 reading its input and 0 by their sensitivity"),
            std::string::npos)
      << net.logger.text(Severity::kINFO);
  std::string const& written = calibrator.written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3) << "the sources of the two integer layers\n"
                                                                  << written;
  for (char const* source : {"\n(Unnamed Layer* 2) [ElementWise]_output: ", "\n(Unnamed Layer* 5) [ElementWise]_output: "})
    EXPECT_NE(written.find(source), std::string::npos) << source << "\n" << written;
}

// Two branches summed before the head's stems: the one of larger weights carries its source's
// rounding into the results a hundred times as much, and the sensitivity search keeps that
// source's convolution in FP32 when it fits the work budget; the table carries the choice.
TEST(Int8Calibration, TheSourceThatMovesTheResultsMostStaysFp32WithinTheBudget) {
  struct Case {
    float weightsA, weightsB;
    int32_t kernelA;
    char const* kept;  // the source kept in FP32, if any
  };
  for (Case const& c : std::vector<Case>{{5.0f, 0.05f, 1, "a"}, {0.05f, 5.0f, 1, "b"}, {5.0f, 0.05f, 5, nullptr}}) {
    SCOPED_TRACE("weights " + std::to_string(c.weightsA) + " and " + std::to_string(c.weightsB) + ", kernel " +
                 std::to_string(c.kernelA));
    auto define = [&](Net& n) {
      ITensor* x = n.input(Dims3{3, 8, 8});
      auto branch = [&](char const* name, float weights, int32_t k) {
        ITensor* source = silu(n, convolution(n, x, 8, 3, 1));  // FP32, reads the input
        source->setName(name);
        IConvolutionLayer* l =
            n->addConvolutionNd(*source, 8, DimsHW{k, k}, n.randomWeights(64 * k * k, weights), n.randomWeights(8));
        l->setPaddingNd(DimsHW{k / 2, k / 2});
        return silu(n, l->getOutput(0));
      };
      ITensor* sum = n->addElementWise(*branch("a", c.weightsA, c.kernelA), *branch("b", c.weightsB, 1),
                                       ElementWiseOperation::kSUM)
                         ->getOutput(0);
      ITensor* stem = silu(n, convolution(n, silu(n, convolution(n, sum, 16, 3, 1)), 16, 3, 1));  // FP32
      n.output(convolution(n, stem, 2, 1, 0));                                                    // FP32, the results
    };
    Net net;
    define(net);
    TestCalibrator calibrator(1, randomBatches(4, volume(Dims3{3, 8, 8}), net.random));
    std::vector<uint8_t> const plan = buildWith(net, &calibrator);
    ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
    std::string const& written = calibrator.written;
    for (char const* source : {"a", "b"}) {
      bool const kept = c.kept != nullptr && std::string(source) == c.kept;
      EXPECT_EQ(written.find("\n" + std::string(source) + ": fp32\n") != std::string::npos, kept) << source << "\n"
                                                                                                  << written;
    }
    EXPECT_NE(net.logger.text(Severity::kINFO)
                  .find(std::string("INT8: ") + (c.kept ? "1" : "2") +
                        " of 7 convolutions on 8-bit integers; in FP32 1 giving the network's results, 2 feeding "
                        "them, 2 reading its input and " +
                        (c.kept ? "1" : "0") + " by their sensitivity"),
              std::string::npos)
        << net.logger.text(Severity::kINFO);

    Net again;
    define(again);
    TestCalibrator fromTable(1, {}, written);
    EXPECT_TRUE(buildWith(again, &fromTable) == plan) << "the table must give the same plan without the batches";
    EXPECT_EQ(fromTable.calls, std::vector<std::string>{"read"});
  }
}

// After SiLU, values go down to -0.28 only: the calibrated levels start just below zero, and the
// result is nearer FP32 than with the same range held symmetrically around zero.
TEST(Int8Calibration, ASiluSourceGetsLevelsFromItsLowestValue) {
  auto define = [](Net& n) {
    ITensor* y = silu(n, n.input(Dims3{16, 12, 12}));
    y->setName("silu");
    n.output(identity(n, convolution(n, y, 32, 3, 1)));
  };
  auto inputs = [](std::mt19937& random) { return randomValues(volume(Dims3{16, 12, 12}), random, 4.0f); };
  Net net;
  define(net);
  std::vector<uint8_t> const fp32Plan = net.build();
  std::vector<std::vector<float>> batches;
  for (int i = 0; i < 4; ++i) batches.push_back(inputs(net.random));
  TestCalibrator calibrator(1, batches);
  std::vector<uint8_t> const plan = buildWith(net, &calibrator);
  ASSERT_FALSE(plan.empty() || fp32Plan.empty()) << net.logger.text(Severity::kERROR);
  size_t const at = calibrator.written.find("\nsilu: ");
  ASSERT_NE(at, std::string::npos) << calibrator.written;
  char* end = nullptr;
  float const scale = std::strtof(calibrator.written.c_str() + at + 7, &end);
  long const zeroPoint = std::strtol(end, nullptr, 10);
  EXPECT_GT(zeroPoint, 0) << calibrator.written;
  EXPECT_LE(zeroPoint * scale, 0.2785f + scale) << "no level below SiLU's minimum\n" << calibrator.written;

  // The same clipping threshold, half the levels spent on values that never come.
  float const threshold = (255 - zeroPoint) * scale;
  std::string symmetric = calibrator.written;
  std::string const line = calibrator.written.substr(at + 1, calibrator.written.find('\n', at + 1) - at - 1);
  symmetric.replace(at + 1, line.size(), "silu: " + hexFloat(threshold / 127.5f) + " 128");
  Net again;
  define(again);
  TestCalibrator fromTable(1, {}, symmetric);
  std::vector<uint8_t> const symmetricPlan = buildWith(again, &fromTable);
  ASSERT_FALSE(symmetricPlan.empty()) << again.logger.text(Severity::kERROR);
  EXPECT_EQ(fromTable.calls, std::vector<std::string>{"read"});

  auto fp32 = load(fp32Plan, net.logger), asymmetricEngine = load(plan, net.logger),
       symmetricEngine = load(symmetricPlan, net.logger);
  ASSERT_TRUE(fp32 && asymmetricEngine && symmetricEngine) << net.logger.text(Severity::kERROR);
  auto distance = [](std::vector<float> const& a, std::vector<float> const& b) {
    double error = 0.0, signal = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
      error += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
      signal += double{b[i]} * b[i];
    }
    return std::sqrt(error / signal);
  };
  std::vector<float> const in = inputs(net.random);
  std::vector<float> const real = run(*fp32, {in})[0];
  double const asymmetricError = distance(run(*asymmetricEngine, {in})[0], real);
  double const symmetricError = distance(run(*symmetricEngine, {in})[0], real);
  EXPECT_LT(asymmetricError, 0.8 * symmetricError) << asymmetricError << " against " << symmetricError;
}

// An integer convolution of the earlier kind (13: signed sources, symmetric scales) is refused
// with what to do, not misread.
TEST(Int8Convolution, ALayerOfTheEarlierSymmetricKindIsRefused) {
  Net net;
  ITensor* x = fed(net, Dims3{2, 4, 4});
  net.output(identity(net, convolution(net, x, 3, 3, 1)));
  TestCalibrator calibrator(1, {}, table({{"fed", 0.01f}}));
  std::vector<uint8_t> plan = buildWith(net, &calibrator);
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  ASSERT_TRUE(load(plan, net.logger)) << net.logger.text(Severity::kERROR);
  // The layer's kind (u32 14) comes right before its name (u32 length, then the bytes).
  std::string const bytes(plan.begin(), plan.end()), kind14("\x0e\0\0\0", 4);
  size_t kind = 0;
  for (kind = bytes.find(kind14); kind != std::string::npos; kind = bytes.find(kind14, kind + 1)) {
    uint32_t length = 0;
    if (kind + 8 > bytes.size()) continue;
    std::memcpy(&length, bytes.data() + kind + 4, 4);
    if (length < 64 && bytes.compare(kind + 8, length, "(Unnamed Layer* 1) [Convolution]") == 0) break;
  }
  ASSERT_NE(kind, std::string::npos) << "no integer convolution layer in the plan";
  plan[kind] = 13;
  nvinfer_cpu::resealPlan(plan);
  EXPECT_FALSE(load(plan, net.logger));
  EXPECT_NE(net.logger.text(Severity::kERROR)
                .find("an integer convolution of signed sources, which this engine no longer runs; build the INT8 "
                      "plan again"),
            std::string::npos)
      << net.logger.text(Severity::kERROR);
}

// The largest few of a map of many bell-shaped weights are clipped: rounded at the coarse steps
// their size would set, the others would lose more than clipping them loses. Evenly spread
// weights keep their range.
TEST(Int8Convolution, TheRareLargestWeightsAreClippedForTheOthersSteps) {
  int32_t const perMap = 2304;  // 256 channels of 3 x 3
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> kernel;
  for (int32_t j = 0; j < perMap; ++j) kernel.push_back(normal(random));
  for (int32_t j = 0; j < perMap; ++j) kernel.push_back(-1.0f + 2.0f * j / (perMap - 1));
  float const largest = std::fabs(*std::max_element(kernel.begin(), kernel.begin() + perMap,
                                                    [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
  nvinfer_cpu::ConvolutionOp conv;
  conv.outputMaps = 2;
  conv.kernel = nvinfer_cpu::Blob(kernel);
  nvinfer_cpu::ConvolutionInt8Op const op(conv, 0.1f, 128);
  ASSERT_EQ(op.weightClips.size(), 2u);
  EXPECT_LT(op.weightClips[0], largest);
  EXPECT_GE(op.weightClips[0], 0.5f * largest) << "clipped to half at most";
  EXPECT_FLOAT_EQ(op.weightClips[1], 1.0f);
  auto squaredError = [&](float clip) {
    double error = 0.0;
    for (int32_t j = 0; j < perMap; ++j) {
      float const unit = clip / 127, q = std::min(127.0f, std::max(-127.0f, std::nearbyint(kernel[j] / unit)));
      error += (double{q} * unit - kernel[j]) * (double{q} * unit - kernel[j]);
    }
    return error;
  };
  EXPECT_LT(squaredError(op.weightClips[0]), squaredError(largest));
}

// Shapes whose bands' primitive packs the weights in another layout than the whole layer's (with
// VNNI), as in the detectors' backbones.
struct BandCase {
  char const* name;
  Dims in;
  int32_t maps, kernel, stride;
};
std::vector<BandCase> const kBandCases{
    {"Conv3x3Stride2At160", Dims3{64, 160, 160}, 128, 3, 2},
    {"Conv3x3Of32ChannelsAt160", Dims3{32, 160, 160}, 32, 3, 1},
    {"Conv3x3Stride2At80", Dims3{128, 80, 80}, 256, 3, 2},
    {"Conv1x1At20", Dims3{384, 20, 20}, 256, 1, 1},
};

// The case's convolution on integers, loaded on one thread and on each team: "" when every team
// has bands for all its threads and gives one thread's results exactly, otherwise what differs.
std::string bandedIntegerConvolution(BandCase const& c, std::vector<int> const& threads) {
  Net net;
  ITensor* x = fed(net, c.in);
  IConvolutionLayer* l = net->addConvolutionNd(*x, c.maps, DimsHW{c.kernel, c.kernel},
                                               net.randomWeights(int64_t{c.maps} * c.in.d[0] * c.kernel * c.kernel),
                                               net.randomWeights(c.maps, 0.2f));
  l->setStrideNd(DimsHW{c.stride, c.stride});
  l->setPaddingNd(DimsHW{c.kernel / 2, c.kernel / 2});
  net.output(identity(net, l->getOutput(0)));
  float const scale = 1.0f / 100;
  TestCalibrator calibrator(1, {}, table({{"fed", scale}}, "entropy", 20));
  std::vector<uint8_t> const plan = buildWith(net, &calibrator);
  if (plan.empty()) return "the build failed: " + net.logger.text(Severity::kERROR);
  // Levels 0 to 255 and beyond at both ends, so that saturation is in the sums too.
  std::vector<float> in = randomValues(volume(c.in), net.random, 140 * scale);
  for (float& v : in) v += 108 * scale;
  int const before = omp_get_max_threads();
  auto loadOn = [&](int team) {
    omp_set_num_threads(team);
    Owned<ICudaEngine> engine = load(plan, net.logger);
    omp_set_num_threads(before);
    return engine;
  };
  Owned<ICudaEngine> whole = loadOn(1);
  if (!whole) return "the load failed: " + net.logger.text(Severity::kERROR);
  std::vector<float> const expected = run(*whole, {in})[0];
  std::string problems;
  for (int team : threads) {
    Owned<ICudaEngine> banded = loadOn(team);
    if (!banded) return "the load failed: " + net.logger.text(Severity::kERROR);
    std::string const on = " on " + std::to_string(team) + " threads";
    // The same shapes' primitive, made as the load made it.
    omp_set_num_threads(team);
    std::shared_ptr<nvinfer_cpu::DnnlPrimitive> primitive;
    for (nvinfer_cpu::Node const& node : dynamic_cast<nvinfer_cpu::Engine const&>(*banded).graph().nodes)
      if (auto const* int8 = dynamic_cast<nvinfer_cpu::ConvolutionInt8Op const*>(node.op.get()))
        primitive = int8->primitive();
    omp_set_num_threads(before);
    if (!primitive)
      problems += "no integer primitive" + on + "\n";
    else if (primitive->bands.size() < 2 || primitive->bandTeam != team)
      problems += std::to_string(primitive->bands.size()) + " bands for " + std::to_string(primitive->bandTeam) +
                  " threads" + on + "\n";
    std::vector<float> const actual = run(*banded, {in})[0];
    if (actual.size() != expected.size()) return "results of another size" + on;
    size_t differing = 0;
    for (size_t i = 0; i < actual.size(); ++i) differing += actual[i] != expected[i];
    if (differing > 0) problems += std::to_string(differing) + " results differ from one thread's" + on + "\n";
  }
  return problems;
}

// Thread counts of 2 and up, as many as this process may use.
std::vector<int> bandTeams() {
  std::vector<int> teams;
  for (int team : {2, 3, 4, 7})
    if (team <= cudart_cpu::availableThreads()) teams.push_back(team);
  return teams;
}

class Int8Bands : public ::testing::TestWithParam<BandCase> {};

// The bands' integer sums are the whole layer's, and so is their dequantisation, element for
// element: the results on any number of threads are one thread's, bit for bit.
TEST_P(Int8Bands, RunOnTheThreadTeamAndGiveOneThreadsResults) {
  if (bandTeams().empty()) GTEST_SKIP() << "one processor";
  EXPECT_EQ(bandedIntegerConvolution(GetParam(), bandTeams()), "");
}

// Without VNNI oneDNN packs its weights (and their compensation) otherwise, sums pairs of
// products in 16 bits, and takes 63 weight levels. A fresh process, as the instruction set is
// fixed at oneDNN's first use.
TEST_P(Int8Bands, RunOnTheThreadTeamWithoutVnni) {
  if (bandTeams().empty()) GTEST_SKIP() << "one processor";
  if (host_cpu::detectedIsa() <= host_cpu::Isa::kAvx2) GTEST_SKIP() << "the processor has no level above AVX2";
  ASSERT_EQ(setenv("KORVANE_MAX_CPU_ISA", host_cpu::isaName(host_cpu::Isa::kAvx2), 1), 0);
  EXPECT_EXIT(
      {
        std::string const problems = bandedIntegerConvolution(GetParam(), {bandTeams().back()});
        std::fputs(problems.c_str(), stderr);
        std::exit(problems.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(Int8, Int8Bands, ::testing::ValuesIn(kBandCases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
