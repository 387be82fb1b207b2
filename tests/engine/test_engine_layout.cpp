// Channels-last activations: which tensors the fast engine keeps channels-last, and networks that
// mix every layer working on them (strided channel views, concatenations written in place,
// pooling, resizing, residual sums) against the reference kernels on plain data.

#include <cpu_features.h>

#include <cmath>

#include "engine_fixture.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

using Define = std::function<ITensor*(Net&, ITensor*)>;

// Convolution with weights of order one activations, then x * sigmoid(x) as the library builds it.
// x sigmoid(x), as the networks write it.
ITensor* silu(Net& n, ITensor* y) {
  ITensor* sig = n->addActivation(*y, ActivationType::kSIGMOID)->getOutput(0);
  return n->addElementWise(*y, *sig, ElementWiseOperation::kPROD)->getOutput(0);
}

ITensor* convSiLU(Net& n, ITensor* x, int32_t maps, int32_t k, int32_t s = 1) {
  int32_t const c = x->getDimensions().d[0];
  IConvolutionLayer* conv = n->addConvolutionNd(*x, maps, DimsHW{k, k},
                                                n.randomWeights(int64_t{maps} * c * k * k, 1.5f / std::sqrt(c * k * k)),
                                                n.randomWeights(maps, 0.2f));
  conv->setStrideNd(DimsHW{s, s});
  conv->setPaddingNd(DimsHW{k / 2, k / 2});
  return silu(n, conv->getOutput(0));
}

ITensor* channels(Net& n, ITensor* x, int32_t first, int32_t count) {
  Dims d = x->getDimensions();
  return n->addSlice(*x, Dims3{first, 0, 0}, Dims3{count, d.d[1], d.d[2]}, Dims3{1, 1, 1})->getOutput(0);
}

ITensor* join(Net& n, std::vector<ITensor*> parts) {
  return n->addConcatenation(parts.data(), static_cast<int32_t>(parts.size()))->getOutput(0);
}

ITensor* maxPool(Net& n, ITensor* x) {
  IPoolingLayer* p = n->addPoolingNd(*x, PoolingType::kMAX, DimsHW{5, 5});
  p->setPaddingNd(DimsHW{2, 2});
  return p->getOutput(0);
}

struct Widths {
  int32_t half, maps;
};

// A cross-stage block (halves as slices, a bottleneck with its residual, chained concatenations),
// a strided convolution into pooling joined by concatenation, a nearest resize to the block's
// size (not a whole factor for odd sizes) joined with the block's output, a sum of two channel
// ranges, a deconvolution, and a softmax over channels at the end.
ITensor* mixed(Net& n, ITensor* x, Widths w) {
  ITensor* a = convSiLU(n, x, 2 * w.half, 3);
  ITensor* low = channels(n, a, 0, w.half);
  ITensor* high = channels(n, a, w.half, w.half);
  ITensor* b = convSiLU(n, convSiLU(n, high, w.half, 3), w.half, 3);
  b = n->addElementWise(*high, *b, ElementWiseOperation::kSUM)->getOutput(0);
  ITensor* block = convSiLU(n, join(n, {join(n, {low, high}), b}), w.maps, 1);
  ITensor* down = convSiLU(n, block, w.maps, 3, 2);
  ITensor* p1 = maxPool(n, down);
  ITensor* pyramid = convSiLU(n, join(n, {down, p1, maxPool(n, p1)}), w.maps, 1);
  IResizeLayer* up = n->addResize(*pyramid);
  up->setOutputDimensions(block->getDimensions());
  ITensor* both = join(n, {up->getOutput(0), block});
  ITensor* sum =
      n->addElementWise(*channels(n, both, 0, w.maps), *channels(n, both, w.maps, w.maps), ElementWiseOperation::kSUM)
          ->getOutput(0);
  IDeconvolutionLayer* deconv = n->addDeconvolutionNd(*sum, w.maps, DimsHW{2, 2},
                                                      n.randomWeights(int64_t{w.maps} * w.maps * 4, 0.5f), Net::none());
  deconv->setStrideNd(DimsHW{2, 2});
  return n->addSoftMax(*convSiLU(n, deconv->getOutput(0), 4, 1))->getOutput(0);
}

constexpr int32_t kMixedPrimitives = 7 + 2 + 1;  // convolutions, pooling, deconvolution

struct MixedCase {
  char const* name;
  Dims in;
  Widths widths;
};

class MixedNetworks : public ::testing::TestWithParam<MixedCase> {};

TEST_P(MixedNetworks, FastChannelsLastMatchesTheReference) {
  Widths const w = GetParam().widths;
  expectFastMatchesReference(
      GetParam().in, [w](Net& n, ITensor* x) { return mixed(n, x, w); }, kMixedPrimitives);
}

INSTANTIATE_TEST_SUITE_P(Layout, MixedNetworks,
                         ::testing::Values(MixedCase{"ThreeChannelsIn", Dims3{3, 12, 10}, {5, 17}},
                                           MixedCase{"WideHalves", Dims3{5, 8, 6}, {72, 80}},
                                           MixedCase{"OddSizes", Dims3{17, 9, 7}, {40, 5}},
                                           MixedCase{"OneChannelRanges", Dims3{3, 5, 5}, {1, 3}}),
                         [](auto const& info) { return std::string(info.param.name); });

// The plan keeps no layout: the reference engine of the same plan is all plain, the fast one is
// not, and serialising and reloading the fast engine gives the same plan and the same results.
TEST(LayoutPlan, RoundTripKeepsResultsAndLeavesLayoutsToTheLoader) {
  Net net;
  net.builder->setMaxBatchSize(2);
  net.output(mixed(net, net.input(Dims3{3, 12, 10}), {5, 17}));
  std::vector<uint8_t> plan = net.build();
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(nvinfer_cpu::engineStats(*reference).channelsLastValues, 0);
  EXPECT_GT(nvinfer_cpu::engineStats(*fast).channelsLastValues, 0);
  std::vector<uint8_t> const copy = serialized(*fast);
  EXPECT_EQ(copy, plan);
  auto reloaded = load(copy, net.logger);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(nvinfer_cpu::engineStats(*reloaded).channelsLastValues, nvinfer_cpu::engineStats(*fast).channelsLastValues);
  std::vector<float> in = randomValues(2 * 3 * 12 * 10, net.random);
  std::vector<float> const first = run(*fast, {in}, 2).at(0);
  EXPECT_EQ(run(*reloaded, {in}, 2).at(0), first);
  EXPECT_LE(maxRelativeError(first, run(*reference, {in}, 2).at(0)), 1e-4);
}

struct LayoutCase {
  char const* name;
  Define define;
  int32_t channelsLast;  // tensors the fast engine keeps channels-last
};

// Small networks on an (8, 6, 6) input, with the tensors that stay channels-last counted by hand.
std::vector<LayoutCase> layoutCases() {
  return {
      {"BetweenConvolutions", [](Net& n, ITensor* x) { return convSiLU(n, convSiLU(n, x, 5, 3), 3, 1); }, 1},
      {"NetworkInputsAndOutputsStayPlain", [](Net& n, ITensor* x) { return convSiLU(n, x, 5, 3); }, 0},
      {"ConcatenationWithItsInputsInPlace",
       [](Net& n, ITensor* x) {
         return convSiLU(n, join(n, {convSiLU(n, x, 3, 1), convSiLU(n, x, 5, 3)}), 4, 1);
       },
       3},
      {"ChannelRangesAreViews",
       [](Net& n, ITensor* x) {
         ITensor* a = convSiLU(n, x, 6, 1);
         return convSiLU(n, channels(n, a, 2, 3), 4, 3);
       },
       2},
      {"ASoftmaxReadsPlain",
       [](Net& n, ITensor* x) { return convSiLU(n, n->addSoftMax(*convSiLU(n, x, 5, 3))->getOutput(0), 3, 1); }, 0},
      {"AReshapeReadsPlain",
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*convSiLU(n, x, 4, 1));
         s->setReshapeDimensions(Dims3{2, 12, 6});
         return convSiLU(n, s->getOutput(0), 3, 1);
       },
       0},
      {"PlainnessSpreadsThroughConcatenations",
       [](Net& n, ITensor* x) {
         // The concatenation is joined to the plain input, so its other input is plain too.
         ITensor* cat = join(n, {x, convSiLU(n, x, 5, 3)});
         return convSiLU(n, cat, 3, 1);
       },
       0},
      {"BroadcastingSumsReadPlain",
       [](Net& n, ITensor* x) {
         ITensor* a = convSiLU(n, x, 4, 1);
         ITensor* row = n->addSlice(*a, Dims3{0, 0, 0}, Dims3{4, 1, 6}, Dims3{1, 1, 1})->getOutput(0);
         return convSiLU(n, n->addElementWise(*a, *row, ElementWiseOperation::kSUM)->getOutput(0), 3, 1);
       },
       0},
      {"ResizeAndPoolingBetweenConvolutions",
       [](Net& n, ITensor* x) {
         IResizeLayer* r = n->addResize(*maxPool(n, convSiLU(n, x, 5, 3)));
         float const scales[] = {1, 2, 2};
         r->setScales(scales, 3);
         return convSiLU(n, r->getOutput(0), 3, 1);
       },
       3},
      {"ResizeOfChannelsAndUnevenScales",
       [](Net& n, ITensor* x) {
         IResizeLayer* r = n->addResize(*convSiLU(n, x, 5, 3));
         r->setOutputDimensions(Dims3{7, 13, 9});
         return convSiLU(n, r->getOutput(0), 3, 1);
       },
       2},
  };
}

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, KeepTheCountedTensorsChannelsLastAndMatchTheReference) {
  Net net;
  net.builder->setMaxBatchSize(2);
  net.output(GetParam().define(net, net.input(Dims3{8, 6, 6})));
  std::vector<uint8_t> plan = net.build();
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  EXPECT_EQ(nvinfer_cpu::engineStats(*fast).channelsLastValues, GetParam().channelsLast);
  std::vector<float> in = randomValues(2 * 8 * 6 * 6, net.random);
  EXPECT_LE(maxRelativeError(run(*fast, {in}, 2).at(0), run(*reference, {in}, 2).at(0)), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Layout, Layouts, ::testing::ValuesIn(layoutCases()),
                         [](auto const& info) { return std::string(info.param.name); });

// A fast engine keeps convolution weights only packed (grouped and odd-sized ones included);
// serialising unpacks them into the very plan it was loaded from.
TEST(LayoutPlan, FastConvolutionsHoldTheirWeightsOnceAndSerializeThemBack) {
  Net net;
  ITensor* x = net.input(Dims3{6, 7, 5});
  IConvolutionLayer* grouped = net->addConvolutionNd(*x, 9, DimsHW{3, 3}, net.randomWeights(9 * 2 * 3 * 3, 0.5f),
                                                     net.randomWeights(9, 0.2f));
  grouped->setNbGroups(3);
  grouped->setPaddingNd(DimsHW{1, 1});
  ITensor* y = convSiLU(net, grouped->getOutput(0), 13, 1);
  net.output(convSiLU(net, y, 5, 3, 2));
  std::vector<uint8_t> plan = net.build();
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  ASSERT_EQ(nvinfer_cpu::engineStats(*fast).primitiveLayers, 3);
  EXPECT_EQ(nvinfer_cpu::engineStats(*fast).plainWeightBytes, 0u);
  EXPECT_EQ(nvinfer_cpu::engineStats(*reference).plainWeightBytes, (9 * 2 * 9 + 13 * 9 + 5 * 13 * 9) * sizeof(float));
  std::vector<float> in = randomValues(6 * 7 * 5, net.random);
  std::vector<float> const first = run(*fast, {in}).at(0);
  std::vector<uint8_t> const copy = serialized(*fast);
  EXPECT_EQ(copy, plan);
  EXPECT_EQ(run(*fast, {in}).at(0), first);
  EXPECT_LE(maxRelativeError(first, run(*reference, {in}).at(0)), 1e-4);
}

// A 3 x 3 convolution padded by one, with or without x * sigmoid(x) as the library builds it.
ITensor* conv3x3(Net& n, ITensor* x, int32_t maps, int32_t stride, bool activated) {
  int32_t const c = x->getDimensions().d[0];
  IConvolutionLayer* conv =
      n->addConvolutionNd(*x, maps, DimsHW{3, 3}, n.randomWeights(int64_t{maps} * c * 9, 1.5f / std::sqrt(9.0f * c)),
                          n.randomWeights(maps, 0.2f));
  conv->setStrideNd(DimsHW{stride, stride});
  conv->setPaddingNd(DimsHW{1, 1});
  ITensor* y = conv->getOutput(0);
  return activated ? silu(n, y) : y;
}

// A channels-last tensor of `maps` channels from the network's input: the output of a 1 x 1
// convolution, or a channel view of one.
ITensor* channelsLastInput(Net& net, Dims3 in, int32_t maps, bool view) {
  ITensor* x = convSiLU(net, net.input(in), maps + (view ? 8 : 0), 1);
  return view ? channels(net, x, 8, maps) : x;
}

// net's plan on the fast kernels against the reference ones for a batch of 2: the same results,
// every weight held only by the kernels, and the very plan written back; expectStats checks what
// ran where. Our own kernels need AVX-512.
void expectOwnKernels(Net& net, Dims3 in, std::function<void(nvinfer_cpu::EngineStats const&)> const& expectStats) {
  std::vector<uint8_t> plan = net.build();
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  if (!host_cpu::cpuFeatures().has(host_cpu::Isa::kAvx512)) GTEST_SKIP() << "our own kernels need AVX-512";
  nvinfer_cpu::EngineStats const stats = nvinfer_cpu::engineStats(*fast);
  expectStats(stats);
  EXPECT_EQ(stats.plainWeightBytes, 0u);
  std::vector<float> values = randomValues(2 * volume(in), net.random);
  std::vector<float> const got = run(*fast, {values}, 2).at(0);
  EXPECT_LE(maxRelativeError(got, run(*reference, {values}, 2).at(0)), 1e-4);
  EXPECT_EQ(serialized(*fast), plan);
  EXPECT_EQ(run(*fast, {values}, 2).at(0), got);
}

// 3 x 3 convolutions of stride 1 between channels-last tensors of 7 x 7 pixels or more run on
// the Winograd kernel (in 2 x 2 tiles, from 28 x 28 in 4 x 4 ones), the 1 x 1 ones around them on
// the matrix product: maps that are not whole vectors, sizes that are not whole tiles (1, 2 or 3
// outputs of the last 4 x 4 tile in each axis), a channel view in and out, a fused residual, no
// activation, input channels summed in pieces, the smallest maps it takes, 16 channels (in 4 x 4
// tiles only), and enough tiles and pixels for several blocks per thread. The plan written back
// is the one loaded.
struct WinogradCase {
  char const* name;
  int32_t height, width, in, out;
  bool view, residual, silu;
};

class WinogradConvolutions : public ::testing::TestWithParam<WinogradCase> {};

TEST_P(WinogradConvolutions, MatchTheReferenceAndSerializeTheirWeightsBack) {
  WinogradCase const c = GetParam();
  Net net;
  net.builder->setMaxBatchSize(2);
  Dims3 const in{3, c.height, c.width};
  ITensor* x = channelsLastInput(net, in, c.in, c.view);
  ITensor* y = conv3x3(net, x, c.out, 1, c.silu);
  if (c.residual) y = net->addElementWise(*x, *y, ElementWiseOperation::kSUM)->getOutput(0);
  ITensor* both = join(net, {y, x});
  ITensor* z = convSiLU(net, c.view ? channels(net, both, 1, c.out) : both, c.out, 1);
  net.output(convSiLU(net, z, 5, 1));
  expectOwnKernels(net, in, [](nvinfer_cpu::EngineStats const& stats) {
    EXPECT_EQ(stats.winogradLayers, 1);
    EXPECT_EQ(stats.pointwiseLayers, 2);  // the first reads a plain tensor, on oneDNN
  });
}

INSTANTIATE_TEST_SUITE_P(Layout, WinogradConvolutions,
                         ::testing::Values(WinogradCase{"WholeTilesAndVectors", 16, 20, 32, 48, false, false, true},
                                           WinogradCase{"OddSizesAndMaps", 19, 15, 51, 51, false, true, true},
                                           WinogradCase{"ViewsWithoutActivation", 25, 11, 40, 33, true, false, false},
                                           WinogradCase{"SmallestMap", 7, 7, 64, 64, false, false, true},
                                           WinogradCase{"FourteenSquareResidual", 14, 14, 64, 64, true, true, true},
                                           WinogradCase{"SmallMapManyBlocks", 28, 27, 48, 48, true, true, true},
                                           WinogradCase{"ManyBlocks", 46, 38, 48, 48, true, true, true},
                                           WinogradCase{"SixteenChannelsLargeMap", 40, 33, 16, 16, true, true, true},
                                           WinogradCase{"LargePartialTiles", 37, 35, 48, 48, false, true, true},
                                           WinogradCase{"LargeViewsWithoutActivation", 39, 33, 40, 33, true, false,
                                                        false}),
                         [](auto const& info) { return std::string(info.param.name); });

// 1 x 1 convolutions from channels-last tensors into plain ones run on the matrix product too,
// their maps written in place from pieces of pixels: as the head's last layers (two, without
// activation, into a concatenation that is reshaped into rows of cells) and a network output
// of its own. Maps of part of a vector, of several with a tail and whole ones; pixels that are
// not whole vectors or pieces, a small map, and enough of them for several blocks per thread.
struct PlainOutputCase {
  char const* name;
  int32_t height, width, in, first, second;
  bool silu;
};

class PlainOutputConvolutions : public ::testing::TestWithParam<PlainOutputCase> {};

TEST_P(PlainOutputConvolutions, MatchTheReferenceAndSerializeTheirWeightsBack) {
  PlainOutputCase const c = GetParam();
  Net net;
  net.builder->setMaxBatchSize(2);
  Dims3 const in{3, c.height, c.width};
  ITensor* x = channelsLastInput(net, in, c.in, true);
  auto conv1x1 = [&](int32_t maps) {
    IConvolutionLayer* conv = net->addConvolutionNd(
        *x, maps, DimsHW{1, 1}, net.randomWeights(int64_t{maps} * c.in, 1.5f / std::sqrt(float(c.in))),
        net.randomWeights(maps, 0.2f));
    return c.silu ? silu(net, conv->getOutput(0)) : conv->getOutput(0);
  };
  IShuffleLayer* rows = net->addShuffle(*join(net, {conv1x1(c.first), conv1x1(c.second)}));
  rows->setReshapeDimensions(Dims2{c.first + c.second, c.height * c.width});
  net.output(rows->getOutput(0));
  expectOwnKernels(net, in, [](nvinfer_cpu::EngineStats const& stats) {
    EXPECT_EQ(stats.pointwiseLayers, 2);  // the first reads a plain tensor, on oneDNN
  });
}

INSTANTIATE_TEST_SUITE_P(Layout, PlainOutputConvolutions,
                         ::testing::Values(PlainOutputCase{"PartOfAVectorAndSeveralWithATail", 19, 17, 40, 5, 37,
                                                           false},
                                           PlainOutputCase{"WholeVectorsWithSiLU", 16, 16, 16, 16, 64, true},
                                           PlainOutputCase{"SmallMap", 5, 3, 40, 21, 16, true},
                                           PlainOutputCase{"ManyBlocks", 83, 61, 64, 64, 80, false}),
                         [](auto const& info) { return std::string(info.param.name); });

// Deconvolutions whose windows tile the output, between channels-last tensors with maps in whole
// vectors, run on the matrix product too, each sum stored into its output pixel: the
// segmentation head's 2 x 2 upsampling, an oblong tile, a channel view in, and enough rows for
// several blocks per thread. The plan written back is the one loaded.
struct TileCase {
  char const* name;
  int32_t height, width, in, maps, tileH, tileW;
  bool view;
};

class TilingDeconvolutions : public ::testing::TestWithParam<TileCase> {};

TEST_P(TilingDeconvolutions, MatchTheReferenceAndSerializeTheirWeightsBack) {
  TileCase const c = GetParam();
  Net net;
  net.builder->setMaxBatchSize(2);
  Dims3 const in{3, c.height, c.width};
  ITensor* x = channelsLastInput(net, in, c.in, c.view);
  IDeconvolutionLayer* up = net->addDeconvolutionNd(
      *x, c.maps, DimsHW{c.tileH, c.tileW},
      net.randomWeights(int64_t{c.in} * c.maps * c.tileH * c.tileW, 1.5f / std::sqrt(float(c.in))),
      net.randomWeights(c.maps, 0.2f));
  up->setStrideNd(DimsHW{c.tileH, c.tileW});
  net.output(convSiLU(net, convSiLU(net, up->getOutput(0), 16, 1), 5, 1));
  expectOwnKernels(net, in, [](nvinfer_cpu::EngineStats const& stats) {
    // The first convolution reads a plain tensor, on oneDNN; the other two are 1 x 1 ones.
    EXPECT_EQ(stats.pointwiseLayers, 3);
  });
}

INSTANTIATE_TEST_SUITE_P(Layout, TilingDeconvolutions,
                         ::testing::Values(TileCase{"TwoByTwo", 9, 11, 64, 64, 2, 2, false},
                                           TileCase{"OblongViewIn", 9, 14, 24, 16, 3, 2, true},
                                           TileCase{"ManyBlocks", 40, 36, 32, 48, 2, 2, true}),
                         [](auto const& info) { return std::string(info.param.name); });

// Where a 3 x 3 convolution into a channels-last tensor runs, and what it reads: a channels-last
// tensor of its own or a channel view of one, or the network's input image in plain maps.
enum class Runs { kDirect, kStridedProduct, kOneDnn };
enum class In { kChannelsLast, kView, kImage };

struct WindowCase {
  char const* name;
  int32_t height, width, in, out, stride;
  In input;
  bool viewOut, residual, silu;
  Runs runs;
};

// The convolution of c from a channel view, a whole tensor or the image into a concatenation's input
// written in place or a tensor of its own, against the reference kernels.
void expectWindowConvolution(WindowCase const& c) {
  Net net;
  net.builder->setMaxBatchSize(2);
  Dims3 const in{c.input == In::kImage ? c.in : 3, c.height, c.width};
  ITensor* x = c.input == In::kImage ? net.input(in) : channelsLastInput(net, in, c.in, c.input == In::kView);
  ITensor* y = conv3x3(net, x, c.out, c.stride, c.silu);
  if (c.residual) y = net->addElementWise(*x, *y, ElementWiseOperation::kSUM)->getOutput(0);
  if (c.viewOut) y = join(net, {convSiLU(net, y, 3, 1), y});
  net.output(convSiLU(net, y, 5, 1));
  expectOwnKernels(net, in, [&c](nvinfer_cpu::EngineStats const& stats) {
    EXPECT_EQ(stats.directLayers, c.runs == Runs::kDirect ? 1 : 0);
    EXPECT_EQ(stats.stridedLayers, c.runs == Runs::kStridedProduct ? 1 : 0);
    EXPECT_EQ(stats.winogradLayers, 0);
  });
}

constexpr In kLast = In::kChannelsLast, kView = In::kView, kImage = In::kImage;

// 3 x 3 convolutions of stride 1 or 2 of few channels into channels-last tensors run on the
// direct kernel: maps that are not whole vectors (one, two and three of them), odd and even sizes
// (the last column and row of stride 2 inside the input or not), a single column (a tile that is
// both the first and the last of its row), small maps down to one pixel, a channel view in and a
// concatenation's written in place out, a fused residual, no activation, the network's input image
// read from its plain maps, and enough rows for several blocks per thread; layers with more
// channels stay on oneDNN (of stride 1 on maps too small for the Winograd kernel as well), or of
// stride 2 go to the strided product. The plan written back is the one loaded.
class DirectConvolutions : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DirectConvolutions, MatchTheReferenceAndSerializeTheirWeightsBack) { expectWindowConvolution(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Layout, DirectConvolutions,
    ::testing::Values(
        WindowCase{"WholeVectors", 16, 24, 16, 16, 1, kLast, false, false, true, Runs::kDirect},
        WindowCase{"OddSizesAndMaps", 19, 17, 13, 21, 1, kView, false, false, true, Runs::kDirect},
        WindowCase{"ThreeVectorsWithoutActivation", 18, 23, 5, 40, 1, kLast, true, false, false, Runs::kDirect},
        WindowCase{"ThreeWholeVectorsViewsInAndOut", 17, 20, 16, 48, 1, kView, true, false, true, Runs::kDirect},
        WindowCase{"WideInput", 16, 17, 48, 16, 1, kLast, false, false, true, Runs::kDirect},
        WindowCase{"ResidualIntoAView", 21, 18, 16, 16, 1, kView, true, true, true, Runs::kDirect},
        WindowCase{"OneColumn", 260, 1, 16, 16, 1, kLast, true, true, false, Runs::kDirect},
        WindowCase{"StrideTwoOddSizes", 37, 35, 16, 32, 2, kView, true, false, true, Runs::kDirect},
        WindowCase{"StrideTwoEvenSizes", 40, 34, 5, 40, 2, kLast, false, false, false, Runs::kDirect},
        WindowCase{"StrideTwoOneColumn", 520, 2, 16, 21, 2, kView, false, false, true, Runs::kDirect},
        WindowCase{"SmallMap", 7, 7, 16, 16, 1, kView, true, true, true, Runs::kDirect},
        WindowCase{"StrideTwoOnePixel", 2, 1, 13, 24, 2, kLast, false, false, true, Runs::kDirect},
        WindowCase{"ManyBlocks", 70, 66, 16, 32, 2, kView, true, false, true, Runs::kDirect},
        WindowCase{"ManyBlocksWithResidual", 64, 61, 15, 15, 1, kView, true, true, true, Runs::kDirect},
        WindowCase{"SixteenChannelsBelowTheWinogradLargeMaps", 27, 29, 16, 16, 1, kView, false, true, true,
                   Runs::kDirect},
        WindowCase{"ImageOddSizes", 41, 37, 3, 16, 2, kImage, false, false, true, Runs::kDirect},
        WindowCase{"ImageEvenSizesIntoAView", 66, 70, 3, 32, 2, kImage, true, false, true, Runs::kDirect},
        WindowCase{"ImageOfFourMapsStrideOne", 19, 21, 4, 21, 1, kImage, false, false, false, Runs::kDirect},
        WindowCase{"FourVectorsStayOnOneDnn", 16, 16, 16, 64, 1, kLast, true, false, true, Runs::kOneDnn},
        WindowCase{"LargeWeightsStayOnOneDnn", 16, 16, 24, 48, 1, kView, false, false, true, Runs::kOneDnn},
        WindowCase{"WideStrideTwoGoesToTheStridedProduct", 33, 32, 32, 16, 2, kLast, false, false, true,
                   Runs::kStridedProduct},
        WindowCase{"ImageOfFiveMapsStaysOnOneDnn", 16, 16, 5, 16, 1, kImage, false, false, true, Runs::kOneDnn},
        WindowCase{"WideBelowTheWinogradMapsStaysOnOneDnn", 6, 8, 64, 64, 1, kView, false, true, true, Runs::kOneDnn}),
    [](auto const& info) { return std::string(info.param.name); });

// 3 x 3 convolutions of stride 2 of more channels between channels-last tensors of 16 x 16 output
// pixels or more run on the strided product: odd and even sizes (the last column and row inside
// the input or not), maps that are not whole vectors and more than one panel of output channels,
// a channel view in and a concatenation's written in place out, no activation, a single output
// column (its one tile at both edges), the smallest map it takes, enough rows for several blocks
// per thread, and a stride of 3; wider inputs and smaller maps stay on oneDNN. A residual cannot
// meet a stride: the shapes differ. The plan written back is the one loaded.
class StridedProductConvolutions : public ::testing::TestWithParam<WindowCase> {};

TEST_P(StridedProductConvolutions, MatchTheReferenceAndSerializeTheirWeightsBack) {
  expectWindowConvolution(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Layout, StridedProductConvolutions,
    ::testing::Values(
        WindowCase{"OddSizesAndMaps", 37, 35, 24, 40, 2, kView, false, false, true, Runs::kStridedProduct},
        WindowCase{"EvenSizesWholeVectors", 40, 34, 32, 64, 2, kLast, false, false, true, Runs::kStridedProduct},
        WindowCase{"TwoPanelsWithATail", 33, 36, 40, 84, 2, kLast, true, false, true, Runs::kStridedProduct},
        WindowCase{"ViewsInAndOutWithoutActivation", 35, 40, 64, 48, 2, kView, true, false, false,
                   Runs::kStridedProduct},
        WindowCase{"OneColumn", 520, 1, 48, 32, 2, kView, false, false, true, Runs::kStridedProduct},
        WindowCase{"SmallestMap", 31, 32, 64, 128, 2, kView, true, false, true, Runs::kStridedProduct},
        WindowCase{"SmallMapStaysOnOneDnn", 14, 13, 64, 128, 2, kView, true, false, true, Runs::kOneDnn},
        WindowCase{"OnePixelStaysOnOneDnn", 2, 2, 32, 40, 2, kLast, false, false, true, Runs::kOneDnn},
        WindowCase{"ManyBlocks", 90, 71, 33, 64, 2, kView, true, false, true, Runs::kStridedProduct},
        WindowCase{"StrideThree", 50, 49, 24, 32, 3, kView, false, false, true, Runs::kStridedProduct},
        WindowCase{"WideInputStaysOnOneDnn", 33, 32, 80, 64, 2, kLast, false, false, true, Runs::kOneDnn}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
