// Plan files: plugins restored through the registry, round trips, and refusal of anything that
// is not an intact plan.

#include <cudart_cpu.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine_fixture.h"
#include "test_plugin.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

IPluginV2* makeScalePlugin(ScalePluginCreator& creator, float factor, int32_t inputs = 1) {
  PluginField fields[] = {PluginField("factor", &factor, PluginFieldType::kFLOAT32, 1),
                          PluginField("inputs", &inputs, PluginFieldType::kINT32, 1)};
  PluginFieldCollection fc{2, fields};
  return creator.createPlugin("scale", &fc);
}

// input (2, 3, 4) -> 1x1 convolution (x2 on channel c, plus c) -> plugin (x3) -> 1x1 conv (x5).
struct PluginNetwork {
  explicit PluginNetwork(ScalePluginCreator& creator, int32_t maxBatch = 1) {
    net.builder->setMaxBatchSize(maxBatch);
    ITensor* x = net.input(Dims3{2, 3, 4});
    ITensor* a =
        net->addConvolutionNd(*x, 2, DimsHW{1, 1}, net.weights({2, 0, 0, 2}), net.weights({0, 1}))->getOutput(0);
    plugin = makeScalePlugin(creator, 3.0f);
    ITensor* b = net->addPluginV2(&a, 1, *plugin)->getOutput(0);
    ITensor* c = net->addConvolutionNd(*b, 2, DimsHW{1, 1}, net.weights({5, 0, 0, 5}), Net::none())->getOutput(0);
    net.output(c);
  }
  ~PluginNetwork() { plugin->destroy(); }

  static float expected(float x, int32_t channel) { return 5 * 3 * (2 * x + channel); }

  Net net;
  IPluginV2* plugin;
};

std::vector<float> ramp(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = 0.25f * i - 1.0f;
  return v;
}

TEST(PlanPlugins, NetworkEndingInAPluginRunsOnAStreamAfterLoadingThroughTheRegistry) {
  RegisteredScalePlugin registered;
  PluginNetwork p(registered.creator, 2);
  std::vector<uint8_t> plan = p.net.build();
  ASSERT_FALSE(plan.empty()) << p.net.logger.text(Severity::kERROR);
  for (bool reference : {false, true}) {
    auto engine = load(plan, p.net.logger, reference);
    ASSERT_NE(engine, nullptr) << p.net.logger.text(Severity::kERROR);
    std::vector<float> in = ramp(2 * 24);
    std::vector<float> out = run(*engine, {in}, 2).at(0);
    for (int i = 0; i < 48; ++i) EXPECT_FLOAT_EQ(out[i], PluginNetwork::expected(in[i], (i / 12) % 2)) << i;
  }
}

TEST(PlanPlugins, WithoutTheCreatorThePlanDoesNotLoadAndSaysWhy) {
  std::vector<uint8_t> plan;
  CapturingLogger logger;
  {
    RegisteredScalePlugin registered;
    PluginNetwork p(registered.creator);
    plan = p.net.build();
    ASSERT_FALSE(plan.empty());
  }
  EXPECT_EQ(load(plan, logger), nullptr);
  EXPECT_EQ(logger.count(Severity::kERROR), 1);
  EXPECT_NE(
      logger.text(Severity::kERROR).find("no plugin creator is registered for type \"KorvaneTestScale\" version \"1\""),
      std::string::npos)
      << logger.text(Severity::kERROR);
  RegisteredScalePlugin again;
  EXPECT_NE(load(plan, logger), nullptr) << logger.text(Severity::kERROR);
}

TEST(PlanPlugins, ARefusingCreatorFailsTheLoad) {
  RegisteredScalePlugin registered;
  PluginNetwork p(registered.creator);
  std::vector<uint8_t> plan = p.net.build();
  // The plugin's 12 bytes are the last of the plan: its volume field becomes 0, which the creator
  // refuses.
  std::memset(plan.data() + plan.size() - 4, 0, 4);
  nvinfer_cpu::resealPlan(plan);
  CapturingLogger logger;
  EXPECT_EQ(load(plan, logger), nullptr);
  EXPECT_NE(logger.text(Severity::kERROR).find("refused its serialized data"), std::string::npos)
      << logger.text(Severity::kERROR);
}

// Plugins take dense tensors: a slice view as input and a place inside a concatenation as output
// go through staging copies when the batch has more than one sample.
TEST(PlanPlugins, NonDenseInputsAndOutputsAreStagedForTheBatch) {
  RegisteredScalePlugin registered;
  Net net;
  net.builder->setMaxBatchSize(3);
  ITensor* x = net.input(Dims3{3, 2, 2});
  ITensor* s = net->addSlice(*x, Dims3{1, 0, 0}, Dims3{2, 2, 2}, Dims3{1, 1, 1})->getOutput(0);
  IPluginV2* plugin = makeScalePlugin(registered.creator, -2.0f);
  ITensor* p = net->addPluginV2(&s, 1, *plugin)->getOutput(0);
  ITensor* both[] = {p, x};
  net.output(net->addConcatenation(both, 2)->getOutput(0));
  std::vector<uint8_t> plan = net.build();
  plugin->destroy();
  auto engine = load(plan, net.logger);
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(nvinfer_cpu::engineStats(*engine).copyLayers, 1);  // only the input joins by copy
  std::vector<float> in = ramp(36);
  std::vector<float> out = run(*engine, {in}, 3).at(0);
  ASSERT_EQ(out.size(), 60u);
  for (int n = 0; n < 3; ++n)
    for (int i = 0; i < 20; ++i) {
      float expected = i < 8 ? -2.0f * in[n * 12 + 4 + i] : in[n * 12 + i - 8];
      EXPECT_FLOAT_EQ(out[n * 20 + i], expected) << "sample " << n << " element " << i;
    }
}

TEST(PlanPlugins, TwoPluginsWithManyInputsBetweenLayers) {
  RegisteredScalePlugin registered;
  Net net;
  ITensor* x = net.input(Dims3{1, 2, 3});
  ITensor* a = net->addActivation(*x, ActivationType::kRELU)->getOutput(0);
  IPluginV2* twice = makeScalePlugin(registered.creator, 2.0f, 2);
  ITensor* pair[] = {a, x};
  ITensor* b = net->addPluginV2(pair, 2, *twice)->getOutput(0);  // 2 (relu(x) + x)
  IPluginV2* half = makeScalePlugin(registered.creator, 0.5f);
  ITensor* c = net->addPluginV2(&b, 1, *half)->getOutput(0);
  net.output(net->addElementWise(*c, *x, ElementWiseOperation::kSUB)->getOutput(0));
  std::vector<uint8_t> plan = net.build();
  twice->destroy();
  half->destroy();
  auto engine = load(plan, net.logger);
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  std::vector<float> in{-3, -1, 0, 1, 2, 5};
  std::vector<float> out = run(*engine, {in}).at(0);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_FLOAT_EQ(out[i], std::max(in[i], 0.0f)) << i;
}

TEST(PlanRoundTrip, SerializeWritesThePlanItWasLoadedFrom) {
  RegisteredScalePlugin registered;
  PluginNetwork p(registered.creator);
  std::vector<uint8_t> plan = p.net.build();
  auto engine = load(plan, p.net.logger);
  ASSERT_NE(engine, nullptr);
  std::vector<uint8_t> const again = serialized(*engine);
  EXPECT_EQ(again, plan);
  auto reloaded = load(again, p.net.logger);
  ASSERT_NE(reloaded, nullptr);
  std::vector<float> in = ramp(24);
  EXPECT_EQ(run(*reloaded, {in}), run(*engine, {in}));
}

// A loaded layer keeps its weights once: packed for its primitive (whole, or shared by bands of
// output rows), or as the plan has them for a kernel that reads them so. Writing the plan again
// gives them back unchanged.
TEST(PlanRoundTrip, PackedWeightsAreWrittenBackUnchanged) {
  struct Case {
    char const* name;
    Dims input;
    std::function<ITensor*(Net&, ITensor*)> layer;
  };
  std::vector<Case> const cases{
      {"FullyConnectedWhole", Dims3{7, 1, 1},
       [](Net& n, ITensor* x) {
         return n->addFullyConnected(*x, 5, n.randomWeights(5 * 7), n.randomWeights(5))->getOutput(0);
       }},
      {"FullyConnectedOnThreads", Dims3{300, 2, 2},
       [](Net& n, ITensor* x) {
         return n->addFullyConnected(*x, 1000, n.randomWeights(1000 * 1200), n.randomWeights(1000))->getOutput(0);
       }},
      // Several rows per sample: oneDNN's inner product, with packed weights.
      {"FullyConnectedRows", Dims4{3, 7, 1, 1},
       [](Net& n, ITensor* x) {
         return n->addFullyConnected(*x, 5, n.randomWeights(5 * 7), n.randomWeights(5))->getOutput(0);
       }},
      {"ConvolutionInBands", Dims3{16, 64, 64},
       [](Net& n, ITensor* x) {
         IConvolutionLayer* c = n->addConvolutionNd(*x, 32, DimsHW{3, 3}, n.randomWeights(32 * 16 * 9), Net::none());
         c->setPaddingNd(DimsHW{1, 1});
         return c->getOutput(0);
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.output(c.layer(net, net.input(c.input)));
    std::vector<uint8_t> const plan = net.build();
    auto engine = load(plan, net.logger);
    ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
    EXPECT_EQ(serialized(*engine), plan);
  }
}

TEST(PlanRoundTrip, WeightsAreCopiedAtBuildTime) {
  Net net;
  std::vector<float> kernel{2.0f};
  ITensor* x = net.input(Dims3{1, 1, 2});
  Weights w{DataType::kFLOAT, kernel.data(), 1};
  net.output(net->addConvolutionNd(*x, 1, DimsHW{1, 1}, w, Net::none())->getOutput(0));
  std::vector<uint8_t> plan = net.build();
  kernel[0] = 100.0f;  // the caller frees or reuses its values after the build
  auto engine = load(plan, net.logger);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(run(*engine, {{1, 3}}).at(0), (std::vector<float>{2, 6}));
}

// A small plan with a plugin, for the corruption tests.
std::vector<uint8_t> smallPlan(ScalePluginCreator& creator) {
  PluginNetwork p(creator);
  return p.net.build();
}

TEST(PlanCorruption, EveryTruncationIsRefusedWithOneError) {
  RegisteredScalePlugin registered;
  std::vector<uint8_t> const plan = smallPlan(registered.creator);
  ASSERT_GT(plan.size(), 100u);
  CapturingLogger logger;
  Owned<IRuntime> runtime(createInferRuntime(logger));
  for (size_t length = 0; length < plan.size(); ++length) {
    logger.clear();
    // A buffer of exactly that length, so that a read past it is a fault under AddressSanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length + 1]);
    std::memcpy(copy.get(), plan.data(), length);
    EXPECT_EQ(runtime->deserializeCudaEngine(length == 0 ? nullptr : copy.get(), length), nullptr) << length;
    EXPECT_EQ(logger.count(Severity::kERROR), 1) << length;
  }
}

TEST(PlanCorruption, ByteFlipsAreCaughtByTheChecksum) {
  RegisteredScalePlugin registered;
  std::vector<uint8_t> const plan = smallPlan(registered.creator);
  CapturingLogger logger;
  Owned<IRuntime> runtime(createInferRuntime(logger));
  std::mt19937 random(99);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<uint8_t> bad = plan;
    size_t at = random() % bad.size();
    bad[at] ^= static_cast<uint8_t>(1 + random() % 255);
    logger.clear();
    Owned<ICudaEngine> engine(runtime->deserializeCudaEngine(bad.data(), bad.size()));
    // Flipping the stored checksum itself, or the magic, is caught too.
    EXPECT_EQ(engine, nullptr) << "byte " << at;
    EXPECT_EQ(logger.count(Severity::kERROR), 1) << "byte " << at;
  }
}

// Behind the checksum: flips with a matching checksum reach the parser, which must refuse or
// accept them without reading out of bounds or allocating from a bad size.
TEST(PlanCorruption, ResealedByteFlipsNeverCrashTheParser) {
  RegisteredScalePlugin registered;
  std::vector<uint8_t> const plan = smallPlan(registered.creator);
  CapturingLogger logger;
  Owned<IRuntime> runtime(createInferRuntime(logger));
  std::mt19937 random(7);
  int refused = 0;
  // The parser is the same for both kernel paths; the reference one loads without packing.
  nvinfer_cpu::setReferenceKernels(true);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> bad = plan;
    for (int flips = 1 + trial % 3; flips > 0; --flips)
      bad[28 + random() % (bad.size() - 28)] = static_cast<uint8_t>(random());
    nvinfer_cpu::resealPlan(bad);
    logger.clear();
    Owned<ICudaEngine> engine(runtime->deserializeCudaEngine(bad.data(), bad.size()));
    if (!engine) {
      ++refused;
      EXPECT_EQ(logger.count(Severity::kERROR), 1);
    }
  }
  nvinfer_cpu::setReferenceKernels(false);
  EXPECT_GT(refused, 1000);  // most flips hit structure, not weight values
}

TEST(PlanCorruption, ForeignFilesAndOtherVersionsAreNamed) {
  RegisteredScalePlugin registered;
  std::vector<uint8_t> plan = smallPlan(registered.creator);
  CapturingLogger logger;
  std::vector<uint8_t> text(plan.size(), 'x');
  EXPECT_EQ(load(text, logger), nullptr);
  EXPECT_NE(logger.text(Severity::kERROR).find("no KORVPLAN magic"), std::string::npos);
  logger.clear();
  plan[8] = 9;  // format version
  nvinfer_cpu::resealPlan(plan);
  EXPECT_EQ(load(plan, logger), nullptr);
  EXPECT_NE(logger.text(Severity::kERROR).find("format version 9; this engine reads versions 1 to 3"),
            std::string::npos)
      << logger.text(Severity::kERROR);
  logger.clear();
  std::vector<uint8_t> longer = smallPlan(registered.creator);
  longer.push_back(0);
  EXPECT_EQ(load(longer, logger), nullptr);
  EXPECT_NE(logger.text(Severity::kERROR).find("announces"), std::string::npos) << logger.text(Severity::kERROR);
}

// Writes an unsigned field of `bytes` bytes at `at`, little-endian.
void poke(std::vector<uint8_t>& plan, size_t at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) plan[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(PlanVersions, ThePlanKeepsTheNetworkNameAndPlansWithoutOneStillLoad) {
  RegisteredScalePlugin registered;
  PluginNetwork p(registered.creator);
  p.net->setName("scaled twice");
  std::vector<uint8_t> plan = p.net.build();
  ASSERT_FALSE(plan.empty()) << p.net.logger.text(Severity::kERROR);
  auto named = load(plan, p.net.logger);
  ASSERT_NE(named, nullptr) << p.net.logger.text(Severity::kERROR);
  EXPECT_STREQ(named->getName(), "scaled twice");

  // Version 1 had no name before the graph (a u32 length and 12 bytes at the graph section's
  // start, after the 28-byte header and three section sizes), versions 1 and 2 no BF16 flag (after
  // the maximum batch and the optimisation flag): drop them and shrink the sizes.
  constexpr size_t kHeader = 28, kGraphAt = kHeader + 24, kNameBytes = 4 + 12, kBf16At = kGraphAt + kNameBytes + 5;
  uint64_t graphSize = 0;
  std::memcpy(&graphSize, &plan[kHeader], sizeof graphSize);
  std::vector<float> in = ramp(24);
  for (uint32_t version : {1u, 2u}) {
    std::vector<uint8_t> old = plan;
    old.erase(old.begin() + kBf16At);
    if (version == 1) old.erase(old.begin() + kGraphAt, old.begin() + kGraphAt + kNameBytes);
    poke(old, 8, version, 4);
    poke(old, 12, old.size() - kHeader, 8);
    poke(old, kHeader, graphSize - (plan.size() - old.size()), 8);
    nvinfer_cpu::resealPlan(old);
    auto older = load(old, p.net.logger);
    ASSERT_NE(older, nullptr) << "version " << version << ": " << p.net.logger.text(Severity::kERROR);
    EXPECT_STREQ(older->getName(), version == 1 ? "" : "scaled twice");
    EXPECT_EQ(run(*older, {in}, 1), run(*named, {in}, 1));
  }
}

}  // namespace
}  // namespace engine_test
