// The builder: refusal of bad networks with a reason, the flags, and the optimisations: each
// fusion and copy-free placement against the same graph built as defined.

#include "engine_fixture.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

// One row of the refusal table. define must leave exactly one thing wrong with the network, since
// the test accepts a single logged error and looks for every fragment of reason in it.
struct BadNetwork {
  char const* name;
  std::function<void(Net&)> define;
  std::vector<char const*> reason;  // fragments of the one error line
};

// Each row is kept valid apart from its one defect, so that the expected message cannot be
// displaced by another. Tensors and layers belong to the Net passed in, which the test creates
// afresh for each row.
std::vector<BadNetwork> badNetworks() {
  return {
      {"KernelWeightCount",
       [](Net& n) {
         ITensor* x = n.input(Dims3{3, 8, 8});
         // One value short: 16 * 3 * 9 - 1 = 431. The layer is named so that the message can be
         // checked for the name.
         IConvolutionLayer* c = n->addConvolutionNd(*x, 16, DimsHW{3, 3}, n.randomWeights(16 * 3 * 9 - 1), Net::none());
         c->setName("model.0.conv");
         n.output(c->getOutput(0));
       },
       {"'model.0.conv'", "kernel weights hold 431 values", "16 output maps x 3 input channels x 3 x 3 kernel = 432"}},
      {"BiasWeightCount",
       [](Net& n) {
         ITensor* x = n.input(Dims3{3, 8, 8});
         // The 4 * 3 = 12 kernel values are right and only the bias is short, 3 for 4 maps.
         // Without a name set, the message falls back to the layer's index.
         n.output(n->addConvolutionNd(*x, 4, DimsHW{1, 1}, n.randomWeights(12), n.randomWeights(3))->getOutput(0));
       },
       {"layer 0", "bias weights hold 3 values", "(4)"}},
      {"ConcatenationDimensions",
       [](Net& n) {
         ITensor* a = n.input(Dims3{2, 4, 4}, "a");
         // Rank 3 inputs are joined along axis 0 by default, so the other axes must agree; the
         // last one has 5 against 4.
         ITensor* b = n.input(Dims3{2, 4, 5}, "b");
         ITensor* both[] = {a, b};
         IConcatenationLayer* c = n->addConcatenation(both, 2);
         c->setName("cat11");
         n.output(c->getOutput(0));
       },
       {"'cat11'", "input 1 (2, 4, 5) does not match input 0 (2, 4, 4)"}},
      {"SliceOutOfRange",
       [](Net& n) {
         ITensor* x = n.input(Dims2{144, 400});
         // Starting at 64 with size 81, the last element read is 64 + 80 = 144, one past the last
         // valid index 143.
         ISliceLayer* s = n->addSlice(*x, Dims2{64, 0}, Dims2{81, 400}, Dims2{1, 1});
         s->setName("split");
         n.output(s->getOutput(0));
       },
       {"'split'", "slice out of range", "elements 64 to 144 of an input of extent 144"}},
      {"FullyConnectedWeightCount",
       [](Net& n) {
         ITensor* x = n.input(Dims3{8, 2, 2});
         // The input is flattened to 8 * 2 * 2 = 32 values, so 10 outputs need 320 weights, one
         // more than given.
         n.output(n->addFullyConnected(*x, 10, n.randomWeights(319), Net::none())->getOutput(0));
       },
       {"kernel weights hold 319 values", "expected 10 outputs x 32 inputs"}},
      {"ScaleCount",
       [](Net& n) {
         ITensor* x = n.input(Dims3{4, 2, 2});
         // The first weights argument is the shift. Per-channel mode needs four of them here; the
         // absent scale and power are allowed.
         n.output(n->addScale(*x, ScaleMode::kCHANNEL, n.randomWeights(3), Net::none(), Net::none())->getOutput(0));
       },
       {"shift weights hold 3 values", "one per channel"}},
      {"NoBroadcast",
       [](Net& n) {
         ITensor* a = n.input(Dims3{2, 3, 4}, "a");
         ITensor* b = n.input(Dims3{2, 2, 4}, "b");
         // Extents may differ only where one of them is 1. Here dimension 1 has 3 against 2.
         n.output(n->addElementWise(*a, *b, ElementWiseOperation::kSUM)->getOutput(0));
       },
       {"do not broadcast along dimension 1"}},
      {"ReshapeVolume",
       [](Net& n) {
         ITensor* x = n.input(Dims3{2, 3, 4});
         IShuffleLayer* s = n->addShuffle(*x);
         s->setReshapeDimensions(Dims2{5, 5});
         n.output(s->getOutput(0));
       },
       {"cannot reshape (2, 3, 4) (24 elements) to (5, 5) (25 elements)"}},
      {"WindowTooLarge",
       [](Net& n) {
         ITensor* x = n.input(Dims3{1, 4, 4});
         // Without padding a 5-wide window does not fit even once into an extent of 4.
         n.output(n->addPoolingNd(*x, PoolingType::kMAX, DimsHW{5, 5})->getOutput(0));
       },
       {"window"}},
      {"OnlyTheFirstBadLayerIsReported",
       [](Net& n) {
         ITensor* x = n.input(Dims3{3, 8, 8});
         // The convolution needs 2 * 3 = 6 weights and gets 5. The activation has no valid input
         // as a result, but that is a consequence and must not be logged as a second error.
         IConvolutionLayer* c = n->addConvolutionNd(*x, 2, DimsHW{1, 1}, n.randomWeights(5), Net::none());
         c->setName("first");
         IActivationLayer* a = n->addActivation(*c->getOutput(0), ActivationType::kRELU);
         a->setName("second");
         n.output(a->getOutput(0));
       },
       {"'first'", "kernel weights hold 5 values"}},
      {"InvalidLayerFeedsAShuffle",
       [](Net& n) {
         ITensor* x = n.input(Dims3{3, 8, 8});
         IConvolutionLayer* c = n->addConvolutionNd(*x, 2, DimsHW{1, 1}, n.randomWeights(7), Net::none());
         c->setName("head");
         IShuffleLayer* s = n->addShuffle(*c->getOutput(0));
         // The -1 would be worked out from the input's volume, which an invalid convolution cannot
         // supply. The shuffle must not add a complaint of its own or hide the one about 'head'.
         s->setReshapeDimensions(Dims2{2, -1});
         s->setSecondTranspose(Permutation{{1, 0}});
         n.output(s->getOutput(0));
       },
       {"'head'", "kernel weights hold 7 values"}},
      {"InputRankAboveEight",
       [](Net& n) {
         // Dims has room for eight extents, so rank 9 claims one that does not exist. The rank has
         // to be checked before the extents are read.
         Dims nine{9, {1, 1, 1, 1, 1, 1, 1, 1}};
         ITensor* x = n.input(nine);
         n.output(n->addShuffle(*x)->getOutput(0));
       },
       {"rank 9 is outside 1 to 8"}},
      {"NoOutputs",
       [](Net& n) {
         n.input(Dims3{1, 2, 2});
       },
       {"no outputs"}},
      {"InputIsOutput",
       [](Net& n) {
         // The tensor is an input already, and no layer separates the two roles.
         n->markOutput(*n.input(Dims3{1, 2, 2}));
       },
       {"'input' is both an input and an output"}},
      {"DuplicateBindingNames",
       [](Net& n) {
         ITensor* a = n.input(Dims3{1, 2, 2}, "data");
         ITensor* b = n.input(Dims3{1, 2, 2}, "data");
         // Bindings are looked up by name, so a shared name would leave one of the two inputs
         // unreachable.
         n.output(n->addElementWise(*a, *b, ElementWiseOperation::kSUM)->getOutput(0));
       },
       {"two bindings are named 'data'"}},
      {"HalfInput",
       [](Net& n) {
         // Goes to addInput directly because this case has to choose the data type itself.
         ITensor* x = n->addInput("data", DataType::kHALF, Dims3{1, 2, 2});
         n.output(n->addActivation(*x, ActivationType::kRELU)->getOutput(0));
       },
       {"input 'data'", "FP32"}},
      {"BadInputDimensions",
       [](Net& n) {
         ITensor* x = n.input(Dims3{3, 0, 2});
         n.output(n->addActivation(*x, ActivationType::kRELU)->getOutput(0));
       },
       {"not all positive"}},
      {"Int8WeightType",
       [](Net& n) {
         ITensor* x = n.input(Dims3{1, 2, 2});
         int8_t values[] = {1};
         // The count of 1 is right for one 1 x 1 kernel over one channel, so only the type is at
         // fault. The message prints the type as its enum value, 2 for kINT8.
         n.output(
             n->addConvolutionNd(*x, 1, DimsHW{1, 1}, Weights{DataType::kINT8, values, 1}, Net::none())->getOutput(0));
       },
       {"kernel weights are of type 2", "FP32 or FP16"}},
      {"LinearResize",
       [](Net& n) {
         IResizeLayer* r = n->addResize(*n.input(Dims3{1, 2, 2}));
         r->setResizeMode(ResizeMode::kLINEAR);
         r->setOutputDimensions(Dims3{1, 4, 4});
         n.output(r->getOutput(0));
       },
       {"only nearest-neighbour resizing"}},
      {"Int8WithoutCalibrator",
       [](Net& n) {
         n.output(n->addActivation(*n.input(Dims3{1, 2, 2}), ActivationType::kRELU)->getOutput(0));
         // The network itself is valid here; the refusal comes from the configuration alone.
         n.config->setFlag(BuilderFlag::kINT8);
       },
       {"kINT8 is set without an INT8 calibrator"}},
  };
}

class BadNetworks : public ::testing::TestWithParam<BadNetwork> {};

// The empty plan, the single error and its wording are all checked before isNetworkSupported is
// called, since that call may log too and would upset the count.
TEST_P(BadNetworks, FailTheBuildWithOneLoggedReason) {
  Net net;
  GetParam().define(net);
  EXPECT_TRUE(net.build().empty());
  ASSERT_EQ(net.logger.count(Severity::kERROR), 1) << net.logger.text(Severity::kERROR);
  std::string const error = net.logger.text(Severity::kERROR);
  for (char const* fragment : GetParam().reason) EXPECT_NE(error.find(fragment), std::string::npos) << error;
  EXPECT_FALSE(net.builder->isNetworkSupported(*net.network, *net.config));
}

// The row's name becomes the test's name, so it must be unique in the table and consist of letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(Builder, BadNetworks, ::testing::ValuesIn(badNetworks()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Builder, ExplicitBatchNetworksAreRefused) {
  CapturingLogger logger;
  Owned<IBuilder> builder(createInferBuilder(logger));
  // The enumerator is a bit position, not a mask, hence the shift.
  EXPECT_EQ(builder->createNetworkV2(1u << static_cast<uint32_t>(NetworkDefinitionCreationFlag::kEXPLICIT_BATCH)),
            nullptr);
  EXPECT_NE(logger.text(Severity::kERROR).find("implicit-batch networks only"), std::string::npos);
}

TEST(Builder, ForeignTensorsAreRefusedWhenAdded) {
  Net one, two;
  ITensor* x = one.input(Dims3{1, 2, 2});
  // The tensor comes from the other network. The refusal is immediate, as a null layer and a
  // logged error, rather than waiting for the build.
  EXPECT_EQ(two->addActivation(*x, ActivationType::kRELU), nullptr);
  EXPECT_NE(two.logger.text(Severity::kERROR).find("addActivation: the tensor is null or does not belong"),
            std::string::npos);
  // An empty list of inputs is refused in the same way.
  EXPECT_EQ(two->addConcatenation(nullptr, 0), nullptr);
}

TEST(Builder, Fp16IsAcceptedAndComputedInFp32) {
  Net net;
  net.config->setFlag(BuilderFlag::kFP16);
  EXPECT_TRUE(net.config->getFlag(BuilderFlag::kFP16));
  EXPECT_FALSE(net.config->getFlag(BuilderFlag::kINT8));
  net.output(net->addActivation(*net.input(Dims3{1, 1, 2}), ActivationType::kSIGMOID)->getOutput(0));
  std::vector<uint8_t> plan = net.build();
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(net.logger.text(Severity::kINFO).find("kFP16: the CPU engine computes in FP32"), std::string::npos);
  auto engine = load(plan, net.logger);
  std::vector<float> out = run(*engine, {{0.001f, 0.0f}}).at(0);
  // The sigmoid of 0.001 is about 0.50025, which lies between the neighbouring half-precision
  // values 0.5 and 0.50049. Rounding anywhere to half would therefore break the exact comparison.
  EXPECT_EQ(out[0], 1.0f / (1.0f + std::exp(-0.001f)));  // no rounding to half precision
  net.config->clearFlag(BuilderFlag::kFP16);
  // kFP16 was the only flag set, so clearing it leaves the mask empty.
  EXPECT_EQ(net.config->getFlags(), 0u);
}

TEST(Builder, HalfWeightsAreConverted) {
  Net net;
  // The last value is 2 to the power -24, a subnormal in half precision but a normal number in
  // float. A conversion that flushed subnormals would give 0.
  uint16_t const half[] = {0x3C00, 0xC000, 0x3800, 0x0001};  // 1, -2, 0.5, smallest subnormal
  ITensor* x = net.input(Dims3{4, 1, 1});
  net.output(net->addScale(*x, ScaleMode::kCHANNEL, Net::none(), Weights{DataType::kHALF, half, 4}, Net::none())
                 ->getOutput(0));
  auto engine = load(net.build(), net.logger);
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  // An input of ones makes each output equal to its channel's scale, so the converted weights can
  // be compared exactly.
  std::vector<float> out = run(*engine, {{1, 1, 1, 1}}).at(0);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -2.0f, 0.5f, std::ldexp(1.0f, -24)}));
}

// ---- Optimisations ----

// The library's convolution block: conv, folded batch norm as a channel scale, x * sigmoid(x).
ITensor* convBnSiLU(Net& n, ITensor* x, int32_t maps, int32_t k, int32_t s) {
  // Expects a rank 3 tensor with its channels first. The kernel weights number maps * c * k * k.
  int32_t const c = x->getDimensions().d[0];
  IConvolutionLayer* conv =
      n->addConvolutionNd(*x, maps, DimsHW{k, k}, n.randomWeights(int64_t{maps} * c * k * k, 0.3f), Net::none());
  conv->setStrideNd(DimsHW{s, s});
  // For odd k this padding keeps the extent at stride 1: k = 3 pads 1 and k = 1 pads 0.
  conv->setPaddingNd(DimsHW{k / 2, k / 2});
  std::vector<float> scale(maps), shift(maps);
  // Scales run from 0.8 to 1.1 and shifts from -0.2 to 0.2, with periods 7 and 5, so that
  // neighbouring channels differ and a value folded into the wrong channel shows. Channel 8, for
  // example, gets 0.85 and 0.1.
  for (int32_t i = 0; i < maps; ++i) scale[i] = 0.8f + 0.05f * (i % 7), shift[i] = 0.1f * (i % 5) - 0.2f;
  ITensor* bn = n->addScale(*conv->getOutput(0), ScaleMode::kCHANNEL, n.weights(shift), n.weights(scale), Net::none())
                    ->getOutput(0);
  ITensor* sig = n->addActivation(*bn, ActivationType::kSIGMOID)->getOutput(0);
  // bn is read twice, by the sigmoid and by this product. The fusion has to recognise the pair as
  // one activation, although a value with two readers otherwise blocks folding.
  return n->addElementWise(*bn, *sig, ElementWiseOperation::kPROD)->getOutput(0);
}

// A cross-stage block as the library builds it: split halves as slices, bottlenecks with
// residual sums, every result joined by chained concatenations.
ITensor* c2f(Net& n, ITensor* x, int32_t width, int32_t blocks) {
  // width must be even, since the result is cut into two halves of width / 2 maps.
  ITensor* cv1 = convBnSiLU(n, x, width, 1, 1);
  Dims d = cv1->getDimensions();
  ITensor* first = n->addSlice(*cv1, Dims3{0, 0, 0}, Dims3{d.d[0] / 2, d.d[1], d.d[2]}, Dims3{1, 1, 1})->getOutput(0);
  ITensor* y =
      n->addSlice(*cv1, Dims3{d.d[0] / 2, 0, 0}, Dims3{d.d[0] / 2, d.d[1], d.d[2]}, Dims3{1, 1, 1})->getOutput(0);
  ITensor* halves[] = {first, y};
  ITensor* cat = n->addConcatenation(halves, 2)->getOutput(0);
  for (int32_t i = 0; i < blocks; ++i) {
    ITensor* b = convBnSiLU(n, convBnSiLU(n, y, width / 2, 3, 1), width / 2, 3, 1);
    // y has three uses: the residual sum here, the next bottleneck and the growing concatenation.
    // After n blocks cat holds width + n * width / 2 maps, so 12 + 3 * 6 = 30 for width 12 and
    // three blocks.
    y = n->addElementWise(*y, *b, ElementWiseOperation::kSUM)->getOutput(0);
    ITensor* more[] = {cat, y};
    cat = n->addConcatenation(more, 2)->getOutput(0);
  }
  return convBnSiLU(n, cat, width, 1, 1);
}

// Pyramid pooling and a detection-head-like tail: reshape, slices, softmax over bins.
ITensor* sppfAndHead(Net& n, ITensor* x) {
  int32_t const c = x->getDimensions().d[0];
  ITensor* cv1 = convBnSiLU(n, x, c / 2, 1, 1);
  ITensor* pools[4] = {cv1};
  for (int i = 1; i < 4; ++i) {
    // Window 5, padding 2 and the default stride of 1 keep the extents, which lets all four
    // results be joined along the channels.
    IPoolingLayer* p = n->addPoolingNd(*pools[i - 1], PoolingType::kMAX, DimsHW{5, 5});
    p->setPaddingNd(DimsHW{2, 2});
    pools[i] = p->getOutput(0);
  }
  // The 37 maps are 4 * 8 = 32 rows for the bins and 5 that bypass the softmax. The reshape and
  // both slices below rely on that split.
  ITensor* sppf = convBnSiLU(n, n->addConcatenation(pools, 4)->getOutput(0), 32 + 5, 1, 1);
  Dims d = sppf->getDimensions();
  int32_t const grid = d.d[1] * d.d[2];
  IShuffleLayer* rows = n->addShuffle(*sppf);
  rows->setReshapeDimensions(Dims2{37, grid});
  ITensor* box = n->addSlice(*rows->getOutput(0), Dims2{0, 0}, Dims2{32, grid}, Dims2{1, 1})->getOutput(0);
  ITensor* cls = n->addSlice(*rows->getOutput(0), Dims2{32, 0}, Dims2{5, grid}, Dims2{1, 1})->getOutput(0);
  IShuffleLayer* bins = n->addShuffle(*box);
  bins->setReshapeDimensions(Dims3{4, 8, grid});
  // Moves the eight bins to axis 0, the default softmax axis at rank 3. The 1 x 1 convolution then
  // sees the bins as its input channels.
  bins->setSecondTranspose(Permutation{{1, 0, 2}});
  ITensor* soft = n->addSoftMax(*bins->getOutput(0))->getOutput(0);
  IConvolutionLayer* dfl =
      n->addConvolutionNd(*soft, 1, DimsHW{1, 1}, n.weights({0, 1, 2, 3, 4, 5, 6, 7}), Net::none());
  IShuffleLayer* flat = n->addShuffle(*dfl->getOutput(0));
  flat->setReshapeDimensions(Dims2{4, grid});
  ITensor* parts[] = {flat->getOutput(0), cls};
  return n->addConcatenation(parts, 2)->getOutput(0);
}

struct Variant {
  Owned<ICudaEngine> engine;
  nvinfer_cpu::EngineStats stats;
};

// The same network built with and without graph optimisations.
class Optimisations : public ::testing::Test {
 protected:
  // Each call defines the network anew, so comparing two variants relies on randomWeights giving
  // the same sequence in every fresh Net.
  Variant build(std::function<ITensor*(Net&, ITensor*)> const& define, Dims in, bool optimise, bool reference,
                int32_t batch) {
    Net net;
    net.builder->setMaxBatchSize(batch);
    net.output(define(net, net.input(in)));
    // The switch is global, not part of the builder, so it is set just around the build and turned
    // back on at once. The choice of kernels, by contrast, is made when the plan is loaded.
    nvinfer_cpu::setGraphOptimizations(optimise);
    std::vector<uint8_t> plan = net.build();
    nvinfer_cpu::setGraphOptimizations(true);
    Variant v{load(plan, logger_, reference), {}};
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the statistics are read only if there is an engine.
    EXPECT_NE(v.engine, nullptr) << net.logger.text(Severity::kERROR);
    if (v.engine) v.stats = nvinfer_cpu::engineStats(*v.engine);
    return v;
  }

  // Expects equal results from the optimised and the defined graph, on both kernel paths, and
  // returns the optimised and unoptimised statistics.
  std::pair<nvinfer_cpu::EngineStats, nvinfer_cpu::EngineStats> compare(
      std::function<ITensor*(Net&, ITensor*)> const& define, Dims in, int32_t batch = 2) {
    // The fixed seed makes a failure repeatable. One input, long enough for the whole batch,
    // serves all four engines.
    std::mt19937 random(5);
    std::vector<float> input = randomValues(volume(in) * batch, random);
    std::pair<nvinfer_cpu::EngineStats, nvinfer_cpu::EngineStats> stats;
    for (bool reference : {false, true}) {
      Variant fused = build(define, in, true, reference, batch);
      Variant plain = build(define, in, false, reference, batch);
      // build has already recorded the failure, so this only avoids running a null engine. The
      // statistics returned are then those gathered so far, or zeros.
      if (!fused.engine || !plain.engine) return stats;
      // The comparison allows a small relative error because scaling the kernel weights in advance
      // rounds differently from scaling the convolution's result.
      EXPECT_LE(maxRelativeError(run(*fused.engine, {input}, batch).at(0), run(*plain.engine, {input}, batch).at(0)),
                1e-5)
          << (reference ? "reference kernels" : "fast kernels");
      // Layer counts are taken from the fast kernels only; the reference pass contributes just its
      // results.
      if (!reference) stats = {fused.stats, plain.stats};
    }
    return stats;
  }

  CapturingLogger logger_;
};

TEST_F(Optimisations, ScaleAndSiluFoldIntoTheConvolution) {
  // Stride 2 over odd and uneven extents, 13 and 11, exercises the fused path at the borders too.
  // The four layers as defined are convolution, scale, sigmoid and product.
  auto [fused, plain] = compare([](Net& n, ITensor* x) { return convBnSiLU(n, x, 9, 3, 2); }, Dims3{5, 13, 11});
  EXPECT_EQ(plain.layers, 4);
  EXPECT_EQ(fused.layers, 1);
  EXPECT_EQ(fused.primitiveLayers, 1);
}

TEST_F(Optimisations, PlainActivationsFoldIntoTheConvolution) {
  for (ActivationType type : {ActivationType::kRELU, ActivationType::kLEAKY_RELU, ActivationType::kSIGMOID,
                              ActivationType::kTANH, ActivationType::kCLIP}) {
    auto [fused, plain] = compare(
        [type](Net& n, ITensor* x) {
          ITensor* c =
              n->addConvolutionNd(*x, 6, DimsHW{3, 3}, n.randomWeights(6 * 4 * 9), n.randomWeights(6))->getOutput(0);
          IActivationLayer* a = n->addActivation(*c, type);
          // alpha and beta mean different things by type: for the clip they are the lower and
          // upper bound, so alpha has to be below beta, while the leaky ReLU takes alpha as its
          // slope.
          a->setAlpha(type == ActivationType::kCLIP ? -0.3f : 0.2f);
          a->setBeta(0.4f);
          return a->getOutput(0);
        },
        Dims3{4, 7, 9});
    EXPECT_EQ(fused.layers, 1) << static_cast<int>(type);
    EXPECT_EQ(plain.layers, 2);
  }
}

TEST_F(Optimisations, ResidualSumFusesIntoTheLaterConvolution) {
  auto [fused, plain] = compare(
      [](Net& n, ITensor* x) {
        ITensor* b = convBnSiLU(n, convBnSiLU(n, x, 6, 3, 1), 6, 3, 1);
        return n->addElementWise(*x, *b, ElementWiseOperation::kSUM)->getOutput(0);
      },
      Dims3{6, 9, 10});
  // Two blocks of four layers and the sum make 9. Fused, each block is a single convolution, and
  // the second one also adds x, leaving 2.
  EXPECT_EQ(plain.layers, 9);
  EXPECT_EQ(fused.layers, 2);
}

TEST_F(Optimisations, NothingFusesAcrossAValueOthersNeed) {
  auto [fused, plain] = compare(
      [](Net& n, ITensor* x) {
        ITensor* c = n->addConvolutionNd(*x, 3, DimsHW{1, 1}, n.randomWeights(9), Net::none())->getOutput(0);
        ITensor* s = n->addScale(*c, ScaleMode::kUNIFORM, Net::none(), n.weights({2}), Net::none())->getOutput(0);
        // c is read twice, so the scale cannot fold; the sum of two convolution results fuses
        // into the later one only.
        ITensor* d = n->addConvolutionNd(*c, 3, DimsHW{1, 1}, n.randomWeights(9), Net::none())->getOutput(0);
        return n->addElementWise(*s, *d, ElementWiseOperation::kSUM)->getOutput(0);
      },
      Dims3{3, 4, 4});
  EXPECT_EQ(plain.layers, 4);
  // What remains is the convolution producing c, the scale, and the convolution producing d with
  // the sum folded in.
  EXPECT_EQ(fused.layers, 3);
}

TEST_F(Optimisations, CrossStageBlockJoinsWithoutCopyingItsResults) {
  auto [fused, plain] = compare([](Net& n, ITensor* x) { return c2f(n, x, 12, 3); }, Dims3{7, 10, 9});
  EXPECT_EQ(plain.copyLayers, 6);  // two slices, four concatenations
  // The first convolution's output goes into the concatenation whole, with its halves as views.
  EXPECT_EQ(fused.copyLayers, 0);
  // One convolution before the split, two per bottleneck with the residual sum inside the second,
  // and one after the join: 8 in all.
  EXPECT_EQ(fused.layers, 1 + 3 * 2 + 1);  // no concatenation runs
}

// Slices that are not their value whole and in order keep their copy: the value stays where it
// is, and the concatenation gathers its slices.
TEST_F(Optimisations, SlicesOutOfOrderOrPartJoinByCopy) {
  struct Case {
    char const* name;
    bool reversed;  // both halves, second first; otherwise the first half and another value
  };
  for (Case c : {Case{"Reversed", true}, Case{"OneHalf", false}}) {
    auto [fused, plain] = compare(
        [c](Net& n, ITensor* x) {
          ITensor* cv1 = convBnSiLU(n, x, 12, 1, 1);
          Dims d = cv1->getDimensions();
          // Half 0 covers maps 0 to 5 of cv1 and half 1 maps 6 to 11.
          auto half = [&](int32_t i) {
            return n->addSlice(*cv1, Dims3{6 * i, 0, 0}, Dims3{6, d.d[1], d.d[2]}, Dims3{1, 1, 1})->getOutput(0);
          };
          // Reversed joins 6 + 6 maps in the wrong order; OneHalf joins 6 maps of cv1 with 5 of an
          // unrelated convolution. Neither is cv1 whole, so its memory cannot serve as the
          // concatenation's.
          ITensor* parts[] = {c.reversed ? half(1) : half(0), c.reversed ? half(0) : convBnSiLU(n, x, 5, 1, 1)};
          return convBnSiLU(n, n->addConcatenation(parts, 2)->getOutput(0), 4, 1, 1);
        },
        Dims3{7, 10, 9});
    EXPECT_EQ(fused.copyLayers, 1) << c.name;  // the concatenation, the slices being views
    EXPECT_LT(fused.copyLayers, plain.copyLayers) << c.name;
  }
}

TEST_F(Optimisations, PoolingPyramidAndHeadMatchTheDefinedGraph) {
  // One bottleneck and the pooling head over a 12 x 10 grid end in 4 + 5 = 9 rows of 120 values.
  // Only the direction of the layer counts is checked, while compare checks the values.
  auto [fused, plain] = compare([](Net& n, ITensor* x) { return sppfAndHead(n, c2f(n, x, 16, 1)); }, Dims3{8, 12, 10});
  EXPECT_LT(fused.copyLayers, plain.copyLayers);
  EXPECT_LT(fused.layers, plain.layers);
}

TEST_F(Optimisations, ActivationMemoryIsReusedAlongAChain) {
  Variant chain = build(
      [](Net& n, ITensor* x) {
        for (int i = 0; i < 12; ++i) {
          IConvolutionLayer* c = n->addConvolutionNd(*x, 8, DimsHW{3, 3}, n.randomWeights(8 * 8 * 9), Net::none());
          c->setPaddingNd(DimsHW{1, 1});
          // Each tanh folds into its convolution, so the chain runs as 12 steps. The last result
          // is the network output and not an intermediate value, which leaves 11.
          x = n->addActivation(*c->getOutput(0), ActivationType::kTANH)->getOutput(0);
        }
        return x;
      },
      Dims3{8, 40, 40}, true, false, 2);
  ASSERT_TRUE(chain.engine);
  // One value for the full batch of 2 takes 2 * 8 * 40 * 40 * 4 = 102400 bytes. A convolution
  // cannot overwrite the input it is still reading, so two such blocks used in turn are the least
  // that works.
  std::size_t const block = 2 * 8 * 40 * 40 * sizeof(float);
  // Of 11 intermediate values, two are alive at any step.
  EXPECT_EQ(chain.stats.unplannedBytes, 11 * block);
  EXPECT_EQ(chain.stats.activationBytes, 2 * block);
}

}  // namespace
}  // namespace engine_test
