// BF16 plans: their convolutions against the FP32 reference, on processors with bfloat16
// products; and where the processor or KORVANE_MAX_CPU_ISA has none, the FP32 plan's results.

#include <cpu_features.h>
#include <cudart_cpu.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dnnl/primitive.h"
#include "engine_fixture.h"
#include "ops/convolution_list.h"

namespace {

using namespace engine_test;
using namespace nvinfer1;

bool hasBf16() { return host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512Bf16); }

struct Bf16Case {
  char const* name;
  Dims3 in;
  int32_t maps, size, stride, groups, dilation;
  bool silu, residual;  // the residual is a second input of the output's shape
  char const* implementation = "onednn_bf16";
};

// Printed by name in the tests' descriptions rather than as bytes.
void PrintTo(Bf16Case const& c, std::ostream* os) { *os << c.name; }

ITensor* silu(Net& n, ITensor* x) {
  ITensor* s = n->addActivation(*x, ActivationType::kSIGMOID)->getOutput(0);
  return n->addElementWise(*x, *s, ElementWiseOperation::kPROD)->getOutput(0);
}

// A value through a 1 x 1 max pooling, which changes nothing: the layers between two of them keep
// their values channels-last, as inside a network (bindings are plain).
ITensor* pooled(Net& n, ITensor* x) { return n->addPoolingNd(*x, PoolingType::kMAX, DimsHW{1, 1})->getOutput(0); }

// The case's layer with these weights, as a BF16 plan or not.
std::vector<uint8_t> convPlan(Bf16Case const& c, std::vector<float> const& kernel, std::vector<float> const& bias,
                              bool asBf16, CapturingLogger& logger) {
  Net net;
  net.builder->setMaxBatchSize(2);
  nvinfer_cpu::setBf16(*net.config, asBf16);
  IConvolutionLayer* conv = net->addConvolutionNd(*pooled(net, net.input(c.in)), c.maps, DimsHW{c.size, c.size},
                                                  net.weights(kernel), net.weights(bias));
  int32_t const pad = c.dilation * (c.size / 2);
  conv->setStrideNd(DimsHW{c.stride, c.stride});
  conv->setPaddingNd(DimsHW{pad, pad});
  conv->setNbGroups(c.groups);
  conv->setDilationNd(DimsHW{c.dilation, c.dilation});
  conv->setName("conv");
  ITensor* y = conv->getOutput(0);
  if (c.silu) y = silu(net, y);
  if (c.residual)
    y = net->addElementWise(*y, *pooled(net, net.input(y->getDimensions(), "residual")), ElementWiseOperation::kSUM)
            ->getOutput(0);
  net.output(pooled(net, y));
  std::vector<uint8_t> plan = net.build();
  logger.messages.insert(logger.messages.end(), net.logger.messages.begin(), net.logger.messages.end());
  return plan;
}

class Bf16Layers : public testing::TestWithParam<Bf16Case> {};

// oneDNN's bfloat16 convolution rounds the source and the weights and sums in FP32: on rounded
// values the FP32 reference gives its results but for the order of the sums, and on the values
// themselves a bfloat16's rounding away.
TEST_P(Bf16Layers, MatchTheFp32ReferenceOnRoundedValues) {
  if (!hasBf16()) GTEST_SKIP() << "the processor (or KORVANE_MAX_CPU_ISA) has no bfloat16 products";
  Bf16Case const& c = GetParam();
  int32_t const batch = 2, C = c.in.d[0];
  std::mt19937 random(77);
  std::vector<float> const kernel = randomValues(int64_t{c.maps} * (C / c.groups) * c.size * c.size, random, 0.5f);
  std::vector<float> const bias = randomValues(c.maps, random, 0.5f);
  CapturingLogger logger;
  std::vector<uint8_t> const plan = convPlan(c, kernel, bias, true, logger);
  std::vector<uint8_t> const exact = convPlan(c, kernel, bias, false, logger);
  std::vector<uint8_t> const rounded = convPlan(c, bf16(kernel), bias, false, logger);
  ASSERT_FALSE(plan.empty() || exact.empty() || rounded.empty()) << logger.text(Severity::kERROR);
  auto engine = load(plan, logger);
  auto exactReference = load(exact, logger, true), roundedReference = load(rounded, logger, true);
  ASSERT_TRUE(engine && exactReference && roundedReference) << logger.text(Severity::kERROR);
  // The poolings around the convolution are named by their list too.
  auto const layers = nvinfer_cpu::layerImplementations(*engine);
  auto const conv = std::find_if(layers.begin(), layers.end(), [](auto const& l) { return l.first == "conv"; });
  ASSERT_NE(conv, layers.end());
  EXPECT_EQ(conv->second, c.implementation);

  std::vector<std::vector<float>> inputs{randomValues(volume(c.in) * batch, random)};
  if (c.residual) inputs.push_back(randomValues(volume(engine->getBindingDimensions(1)) * batch, random));
  std::vector<std::vector<float>> roundedInputs = inputs;
  roundedInputs[0] = bf16(inputs[0]);
  std::vector<float> const actual = run(*engine, inputs, batch)[0];
  EXPECT_LE(maxRelativeError(actual, run(*roundedReference, roundedInputs, batch)[0]), 2e-5);
  double const error = maxRelativeError(actual, run(*exactReference, inputs, batch)[0]);
  EXPECT_LE(error, 0.02);
  EXPECT_GT(error, 0.0) << "not computed on bfloat16";
  // The plan it writes again is the one it was loaded from: the FP32 weights, and BF16 still.
  EXPECT_EQ(serialized(*engine), plan);
}

INSTANTIATE_TEST_SUITE_P(
    Bf16, Bf16Layers,
    testing::Values(
        Bf16Case{"Conv1x1Silu", Dims3{128, 10, 10}, 144, 1, 1, 1, 1, true, false, "conv1x1_bf16_avx512"},
        Bf16Case{"Conv1x1Residual", Dims3{160, 9, 7}, 128, 1, 1, 1, 1, false, true, "conv1x1_bf16_avx512"},
        Bf16Case{"Conv1x1InBlocks", Dims3{256, 20, 20}, 128, 1, 1, 1, 1, true, false, "conv1x1_bf16_avx512"},
        Bf16Case{"Conv3x3SmallMapSiluResidual", Dims3{32, 14, 14}, 24, 3, 1, 1, 1, true, true, "conv3x3_bf16_avx512"},
        Bf16Case{"Conv3x3Stride2", Dims3{32, 13, 11}, 64, 3, 2, 1, 1, true, false, "conv3x3_bf16_avx512"},
        Bf16Case{"Conv5x5", Dims3{8, 12, 12}, 8, 5, 1, 1, 1, false, false},
        Bf16Case{"Conv3x3Groups", Dims3{16, 10, 10}, 16, 3, 1, 4, 1, false, false},
        Bf16Case{"Conv3x3Dilated", Dims3{8, 12, 12}, 8, 3, 1, 1, 2, false, false}),
    [](testing::TestParamInfo<Bf16Case> const& info) { return std::string(info.param.name); });

// oneDNN packs a 1 x 1 layer's BF16 weights for the height of its input: its bands, each of a few
// rows, share them packed anew in the layout of their own choice, as FP32 ones do, instead of the
// whole layer running on one thread.
TEST(Bf16Convolution, BandsShareWeightsPackedForTheirRows) {
  if (!hasBf16()) GTEST_SKIP() << "the processor (or KORVANE_MAX_CPU_ISA) has no bfloat16 products";
  if (cudart_cpu::availableThreads() < 2) GTEST_SKIP() << "bands need two threads";
  int32_t const C = 256, K = 128, side = 20;
  std::mt19937 random(3);
  nvinfer_cpu::ConvolutionOp op;
  op.outputMaps = K;
  op.window = nvinfer_cpu::Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}};
  op.kernel = nvinfer_cpu::Blob(randomValues(int64_t{K} * C, random));
  op.bias = nvinfer_cpu::Blob(randomValues(K, random));
  op.place({C}, {K});
  nvinfer_cpu::ConvDesc d{};
  d.C = C, d.H = d.OH = side, d.W = d.OW = side, d.K = K;
  d.window = op.window;
  d.srcPixel = C, d.dstPixel = K;
  auto const p = nvinfer_cpu::convolutionPrimitive(op, d, dnnl::memory::data_type::bf16);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->bands.size(), 1u);
  ASSERT_FALSE(p->bandPds.empty());
  EXPECT_EQ(p->weights.get_desc(), p->bandPds[0].weights_desc());
  EXPECT_EQ(p->weights.get_desc().data_type(), dnnl::memory::data_type::bf16);
}

// A few layers of a detector's kinds: a strided 3 x 3, a 1 x 1 and two 3 x 3 on a small map, one
// of them of enough channels for Winograd's tiles.
std::vector<uint8_t> smallNetwork(bool asBf16, CapturingLogger& logger) {
  Net net;
  ITensor* x = pooled(net, net.input(Dims3{32, 24, 24}));
  auto conv = [&](ITensor* in, int32_t maps, int32_t size, int32_t stride) {
    int32_t const C = in->getDimensions().d[0];
    IConvolutionLayer* l =
        net->addConvolutionNd(*in, maps, DimsHW{size, size}, net.randomWeights(int64_t{maps} * C * size * size, 0.3f),
                              net.randomWeights(maps));
    l->setStrideNd(DimsHW{stride, stride});
    l->setPaddingNd(DimsHW{size / 2, size / 2});
    return silu(net, l->getOutput(0));
  };
  net.output(pooled(net, conv(conv(conv(conv(x, 64, 3, 2), 256, 1, 1), 64, 3, 1), 16, 3, 1)));
  nvinfer_cpu::setBf16(*net.config, asBf16);
  std::vector<uint8_t> plan = net.build();
  logger.messages.insert(logger.messages.end(), net.logger.messages.begin(), net.logger.messages.end());
  return plan;
}

// 0 when the BF16 plan gives exactly the FP32 plan's results on no BF16 layer, 1 otherwise.
int sameAsFp32() {
  CapturingLogger logger;
  std::vector<uint8_t> const plan = smallNetwork(true, logger), fp32Plan = smallNetwork(false, logger);
  auto engine = load(plan, logger), fp32 = load(fp32Plan, logger);
  if (!engine || !fp32) return 1;
  for (auto const& [layer, implementation] : nvinfer_cpu::layerImplementations(*engine))
    if (implementation.find("bf16") != std::string::npos) return 1;
  std::mt19937 random(5);
  std::vector<float> const in = randomValues(32 * 24 * 24, random);
  return run(*engine, {in}) == run(*fp32, {in}) ? 0 : 1;
}

// A process started under the cap decides once, at its first use of the feature table.
TEST(Bf16Plan, BelowAvx512Bf16RunsAsTheFp32Plan) {
  if (!hasBf16()) {
    EXPECT_EQ(sameAsFp32(), 0);
    return;
  }
  CapturingLogger logger;
  auto engine = load(smallNetwork(true, logger), logger), fp32 = load(smallNetwork(false, logger), logger);
  ASSERT_TRUE(engine && fp32) << logger.text(Severity::kERROR);
  std::mt19937 random(5);
  std::vector<float> const in = randomValues(32 * 24 * 24, random);
  ASSERT_NE(run(*engine, {in}), run(*fp32, {in})) << "the network has no BF16 layer to leave out";

  char const* const before = std::getenv("KORVANE_MAX_CPU_ISA");
  std::optional<std::string> const kept = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(setenv("KORVANE_MAX_CPU_ISA", host_cpu::isaName(host_cpu::Isa::kAvx512), 1), 0);
  // A forked child would keep this process's table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(sameAsFp32()), testing::ExitedWithCode(0), "");
  if (kept)
    setenv("KORVANE_MAX_CPU_ISA", kept->c_str(), 1);
  else
    unsetenv("KORVANE_MAX_CPU_ISA");
}

TEST(Bf16Plan, IsRefusedWithInt8) {
  Net net;
  net.output(net->addActivation(*net.input(Dims3{2, 3, 3}), ActivationType::kRELU)->getOutput(0));
  net.config->setFlag(BuilderFlag::kINT8);
  nvinfer_cpu::setBf16(*net.config, true);
  EXPECT_TRUE(net.build().empty());
  EXPECT_NE(net.logger.text(Severity::kERROR).find("kINT8 is set together with BF16"), std::string::npos)
      << net.logger.text(Severity::kERROR);
}

}  // namespace
