// Per-layer times: every layer that runs reports once per run, in execution order, plugins
// included; LayerTimes turns the reports into a table.

#include <NvInfer.h>
#include <cpu_features.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <nvinfer_cpu.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_plugin.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

// Checks what an engine tells about its layers: times sent to a profiler, operation counts and the
// names of the kernels that run them. Recorder keeps the reports in the order they arrive, and the
// Profiling fixture supplies a loaded three-layer engine whose runs fill it. The LayerTimes tests
// feed in chosen times without an engine, so that the table's figures can be worked out by hand.
// The remaining tests build a network of their own and query the loaded engine without running it.
class Recorder : public IProfiler {
 public:
  void reportLayerTime(char const* layerName, float ms) noexcept override {
    // The name is copied into a string, so the record does not depend on how long the caller's
    // pointer stays valid.
    names.emplace_back(layerName);
    times.push_back(ms);
  }
  std::vector<std::string> names;
  std::vector<float> times;
};

// Holds a network that doubles, triples and rectifies its input, with a context ready to run it.
// The plugin in the middle makes the reports cover a layer that is not built in.
class Profiling : public ::testing::Test {
 protected:
  void SetUp() override {
    ITensor* x = net_.input(Dims3{2, 4, 4});
    ILayer* scale = net_->addScale(*x, ScaleMode::kUNIFORM, net_.weights({2}), Net::none(), Net::none());
    scale->setName("double");
    float factor = 3;
    PluginField field("factor", &factor, PluginFieldType::kFLOAT32, 1);
    PluginFieldCollection fc{1, &field};
    IPluginV2* plugin = registered_.creator.createPlugin("scale", &fc);
    ITensor* a = scale->getOutput(0);
    ILayer* pluginLayer = net_->addPluginV2(&a, 1, *plugin);
    pluginLayer->setName("triple");
    ILayer* relu = net_->addActivation(*pluginLayer->getOutput(0), ActivationType::kRELU);
    relu->setName("rectify");
    net_.output(relu->getOutput(0));
    // Set before the build below, because the tests run batches of 2 as well as 1.
    net_.builder->setMaxBatchSize(2);
    engine_ = load(net_.build(), net_.logger);
    // The plan is built and loaded by now, and the engine restores its plugin from the plan, so
    // this instance is no longer needed. It is destroyed before the assertion, which would
    // otherwise leave it behind on failure.
    plugin->destroy();
    ASSERT_NE(engine_, nullptr) << net_.logger.text(Severity::kERROR);
    context_.reset(engine_->createExecutionContext());
    ASSERT_NE(context_, nullptr);
    // One input and one output buffer, each for 2 samples of 2 x 4 x 4 = 32 floats, or 256 bytes.
    for (void*& b : buffers_) ASSERT_EQ(cudaMalloc(&b, 2 * 32 * sizeof(float)), cudaSuccess);
  }
  void TearDown() override {
    // The context goes first, so that it never outlives the buffers it was run on.
    context_.reset();
    for (void* b : buffers_) cudaFree(b);
  }

  // Members are destroyed in reverse order, so the plugin's registration outlasts the engine and
  // the network that use it.
  RegisteredScalePlugin registered_;
  Net net_;
  Owned<ICudaEngine> engine_;
  Owned<IExecutionContext> context_;
  // Null from the start, because TearDown also runs when SetUp stops at a failed assertion before
  // allocating.
  void* buffers_[2] = {};
};

TEST_F(Profiling, ReportsEveryLayerOfEveryRunInOrder) {
  Recorder recorder;
  EXPECT_EQ(context_->getProfiler(), nullptr);
  context_->setProfiler(&recorder);
  EXPECT_EQ(context_->getProfiler(), &recorder);
  // The buffers are never filled, since only names and times are checked. A batch of 2 still gives
  // one report per layer, so the two runs make six names.
  ASSERT_TRUE(context_->execute(2, buffers_));
  ASSERT_TRUE(context_->execute(1, buffers_));
  std::vector<std::string> const once{"double", "triple", "rectify"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(recorder.names, twice);
  for (float ms : recorder.times) EXPECT_GE(ms, 0.0f);

  // Detaching must stop the reports: a third run leaves the count at six.
  context_->setProfiler(nullptr);
  ASSERT_TRUE(context_->execute(1, buffers_));
  EXPECT_EQ(recorder.names.size(), twice.size());
}

TEST_F(Profiling, StreamRunsReportOnceTheStreamHasRunThem) {
  Recorder recorder;
  context_->setProfiler(&recorder);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_TRUE(context_->enqueue(1, buffers_, stream, nullptr));
  // The enqueued run may still be under way until this returns, so the recorder is read only
  // afterwards.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(recorder.names, (std::vector<std::string>{"double", "triple", "rectify"}));
  // The context still points to the local recorder and has used the stream, so it is released
  // before either goes away.
  context_.reset();
  cudaStreamDestroy(stream);
}

TEST(LayerTimes, TabulatesMediansInFirstReportOrder) {
  nvinfer_cpu::LayerTimes times;
  for (float ms : {3.0f, 1.0f, 2.0f}) times.reportLayerTime("conv", ms);
  // The outlier separates the two averages: the median stays 0.5 while the mean is 10 / 3 = 3.333.
  // With conv's median of 2 the total is 2.5.
  for (float ms : {0.5f, 9.0f, 0.5f}) times.reportLayerTime("head", ms);
  EXPECT_DOUBLE_EQ(times.totalMedian(), 2.5);
  std::ostringstream out;
  times.print(out);
  std::string const table = out.str();
  size_t const conv = table.find("conv"), head = table.find("head");
  ASSERT_NE(conv, std::string::npos) << table;
  ASSERT_NE(head, std::string::npos) << table;
  EXPECT_LT(conv, head);
  EXPECT_NE(table.find("2.000"), std::string::npos) << table;  // median of conv
  EXPECT_NE(table.find("80.0%"), std::string::npos) << table;  // its share of 2.5
  EXPECT_NE(table.find("3.333"), std::string::npos) << table;  // mean of head
  EXPECT_EQ(table.find("GFLOP/s"), std::string::npos) << table;
  std::ostringstream withFlops;
  times.print(withFlops, {{"conv", 7e6}});
  std::string const rates = withFlops.str();
  ASSERT_NE(rates.find("GFLOP/s"), std::string::npos) << rates;
  // Cuts out conv's row, which works because conv is printed before head. The newline in the next
  // check shows that the rate ends the row.
  std::string const convRow = rates.substr(rates.find("conv"), rates.find("head") - rates.find("conv"));
  EXPECT_NE(convRow.find("3.5\n"), std::string::npos) << rates;  // 7 MFLOP in 2 ms
  std::string const headRow = rates.substr(rates.find("head"));
  EXPECT_EQ(headRow.substr(0, headRow.find('\n')).find("GFLOP"), std::string::npos) << rates;
  times.clear();
  EXPECT_DOUBLE_EQ(times.totalMedian(), 0.0);
}

// The implementation column names the entry of each layer that has one, beside its GFLOP/s.
TEST(LayerTimes, NamesEachLayersImplementation) {
  nvinfer_cpu::LayerTimes times;
  times.reportLayerTime("conv", 2.0f);
  times.reportLayerTime("head", 1.0f);
  std::ostringstream out;
  // Each layer lacks one of the two entries: conv has a name but no operation count, head the
  // reverse.
  times.print(out, {{"head", 4e6}}, {{"conv", "conv1x1_avx512"}});
  std::string const table = out.str();
  ASSERT_NE(table.find("implementation"), std::string::npos) << table;
  std::string const convRow = table.substr(table.find("conv"), table.find("head") - table.find("conv"));
  std::string const headRow = table.substr(table.find("head"));
  // With names given, the implementation is the last column, so the newline follows it directly.
  EXPECT_NE(convRow.find("conv1x1_avx512\n"), std::string::npos) << table;
  EXPECT_EQ(headRow.substr(0, headRow.find('\n')).find("conv1x1"), std::string::npos) << table;
  EXPECT_NE(headRow.find("4.0"), std::string::npos) << table;  // 4 MFLOP in 1 ms
}

// Multiply-adds of every convolution and deconvolution, counted twice, by layer name.
TEST(LayerFlops, CountsConvolutionsAndDeconvolutions) {
  Net net;
  ITensor* x = net.input(Dims3{3, 4, 5});
  IConvolutionLayer* conv = net->addConvolutionNd(*x, 6, DimsHW{3, 3}, net.randomWeights(6 * 3 * 9), Net::none());
  // Without padding, stride 2 leaves (4 - 3) / 2 + 1 = 1 row and (5 - 3) / 2 + 1 = 2 columns.
  conv->setStrideNd(DimsHW{2, 2});
  conv->setName("strided");
  IDeconvolutionLayer* deconv =
      net->addDeconvolutionNd(*conv->getOutput(0), 2, DimsHW{2, 2}, net.randomWeights(6 * 2 * 4), Net::none());
  deconv->setStrideNd(DimsHW{2, 2});
  deconv->setName("up");
  IActivationLayer* relu = net->addActivation(*deconv->getOutput(0), ActivationType::kRELU);
  relu->setName("relu");
  net.output(relu->getOutput(0));
  auto engine = load(net.build(), net.logger);
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  // The strided layer makes 6 * 2 = 12 values of 27 multiply-adds each, counted twice: 648. The
  // deconvolution spreads 12 input values over 8 outputs each: 192. Comparing whole maps also
  // shows that the activation has no entry.
  std::map<std::string, double> const flops = nvinfer_cpu::layerFlops(*engine);
  // (4, 5) -> (1, 2) outputs of 6 maps over 3 x 3 x 3; (1, 2) inputs of 6 channels to 2 x 2 x 2.
  EXPECT_EQ(flops, (std::map<std::string, double>{{"strided", 2.0 * 6 * 27 * 2}, {"up", 2.0 * 6 * 8 * 2}}));
}

// The entry of its kind's implementation list that runs each convolution and deconvolution: the
// reference on a reference engine; on a fast one an entry the processor runs (our own kernels on
// AVX-512 only), as many on each of our kernels as the engine's stats count.
TEST(LayerImplementations, NameTheEntryEachLayerTook) {
  Net net;
  ITensor* x = net.input(Dims3{3, 20, 20});
  IConvolutionLayer* first = net->addConvolutionNd(*x, 16, DimsHW{3, 3}, net.randomWeights(16 * 3 * 9), Net::none());
  first->setPaddingNd(DimsHW{1, 1});
  first->setName("first");
  IConvolutionLayer* pointwise =
      net->addConvolutionNd(*first->getOutput(0), 32, DimsHW{1, 1}, net.randomWeights(32 * 16), Net::none());
  pointwise->setName("pointwise");
  IDeconvolutionLayer* up =
      net->addDeconvolutionNd(*pointwise->getOutput(0), 16, DimsHW{2, 2}, net.randomWeights(32 * 16 * 4), Net::none());
  up->setStrideNd(DimsHW{2, 2});
  up->setName("up");
  IActivationLayer* relu = net->addActivation(*up->getOutput(0), ActivationType::kRELU);
  relu->setName("relu");
  net.output(relu->getOutput(0));
  std::vector<uint8_t> const plan = net.build();
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  using Names = std::vector<std::pair<std::string, std::string>>;
  // The activation is missing from the list, which otherwise follows the order of the network.
  EXPECT_EQ(nvinfer_cpu::layerImplementations(*reference),
            (Names{{"first", "reference"}, {"pointwise", "reference"}, {"up", "reference"}}));
  Names const names = nvinfer_cpu::layerImplementations(*fast);
  ASSERT_EQ(names.size(), 3u);
  bool const avx512 = host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512);
  int32_t direct = 0, pointwiseLayers = 0;
  for (auto const& [layer, name] : names) {
    EXPECT_NE(name, "reference") << layer;
    if (!avx512) {
      EXPECT_EQ(name.find("avx512"), std::string::npos) << layer << " runs " << name;
    }
    direct += name == "conv3x3_direct_avx512";
    // The tiled deconvolution counts as a pointwise layer too, as it does in the engine's stats.
    pointwiseLayers += name == "conv1x1_avx512" || name == "deconv_tiled_avx512";
  }
  nvinfer_cpu::EngineStats const stats = nvinfer_cpu::engineStats(*fast);
  EXPECT_EQ(stats.directLayers, direct);
  EXPECT_EQ(stats.pointwiseLayers, pointwiseLayers);
  // Only here is one kernel demanded by name; the other layers may take any entry that passes the
  // checks above.
  if (avx512) {
    EXPECT_EQ(names.at(1), (std::pair<std::string, std::string>{"pointwise", "conv1x1_avx512"}));
  }
}

// A classifier's head: its fully connected layer of one row and its softmax are named by their
// lists too, with the widest variant the feature table allows.
TEST(LayerImplementations, NameTheHeadOfAClassifier) {
  Net net;
  // A single row of 32 values, so the layer needs 32 * 10 = 320 weights.
  ITensor* x = net.input(Dims3{32, 1, 1});
  IFullyConnectedLayer* fc = net->addFullyConnected(*x, 10, net.randomWeights(320), net.randomWeights(10));
  fc->setName("fc");
  ISoftMaxLayer* soft = net->addSoftMax(*fc->getOutput(0));
  soft->setName("soft");
  net.output(soft->getOutput(0));
  std::vector<uint8_t> const plan = net.build();
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(nvinfer_cpu::layerImplementations(*reference), (Names{{"fc", "reference"}, {"soft", "reference"}}));
  bool const avx512 = host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512);
  bool const avx2 = host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx2);
  // The two lists differ in their variants: on a processor with AVX2 but not AVX-512, the fully
  // connected layer is expected on gemv_f32_avx2 while the softmax falls back to its baseline.
  EXPECT_EQ(nvinfer_cpu::layerImplementations(*fast),
            (Names{{"fc", avx512 ? "gemv_f32_avx512"
                          : avx2 ? "gemv_f32_avx2"
                                 : "gemv_f32_baseline"},
                   {"soft", avx512 ? "softmax_f32_avx512" : "softmax_f32_baseline"}}));
}

}  // namespace
}  // namespace engine_test
