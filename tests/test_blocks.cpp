// Batch-norm folding and the building blocks on a network definition: the layers each block adds,
// their shapes, and the weight names they read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block.h"
#include "engine_logger.h"

using namespace nvinfer1;

namespace {

// The dimensions, or {-1} for a tensor whose layer the engine finds invalid.
std::vector<int> shape(const ITensor& t) {
  // The array in Dims has a fixed capacity, and only its first nbDims entries carry meaning.
  const Dims d = t.getDimensions();
  // A negative count would otherwise give the vector an end before its beginning. The value -1
  // equals no real shape, so the comparison in the test fails and shows it.
  if (d.nbDims < 0) return {-1};
  return std::vector<int>(d.d, d.d + d.nbDims);
}

// Copies the values, so the result stays usable after the map frees its blocks. It reads them as
// floats without looking at the type field, so it suits only kFLOAT weights.
std::vector<float> valuesOf(const Weights& w) {
  const float* v = static_cast<const float*>(w.values);
  return std::vector<float>(v, v + w.count);
}

// Holds one network under construction and the weight map it reads from. Tests first provide
// weights by name, then create the input, call a block and inspect the layers it added. The
// network is never compiled into an engine, so the weight values matter only where a test reads
// them back.
class BlockTest : public ::testing::Test {
 protected:
  // Creation flags of 0 give a network with an implicit batch dimension, which is why shapes here
  // begin with the channels. A failed ASSERT in set-up keeps GoogleTest from running the test
  // body.
  void SetUp() override {
    builder.reset(createInferBuilder(logger));
    ASSERT_TRUE(builder);
    network.reset(builder->createNetworkV2(0U));
    ASSERT_TRUE(network);
  }
  // The network goes first because its layers point into the weight blocks. Everything in the map
  // is released with free, including entries that the code under test adds, so those must come
  // from malloc too. A null entry from a failed lookup is harmless to free.
  void TearDown() override {
    network.reset();
    for (auto& entry : weights) std::free(const_cast<void*>(entry.second.values));
  }

  // A fresh network and weight map, for one more case in the same test.
  void restart() {
    // TearDown frees the blocks but leaves their entries behind. Without the clear, the next
    // TearDown would free the same pointers again. Tensors and layers obtained before this call
    // are gone afterwards.
    TearDown();
    weights.clear();
    SetUp();
  }

  // The tensor belongs to the network, so the reference lasts only until the next restart or
  // TearDown.
  ITensor& input(const Dims& dims) { return *network->addInput("images", DataType::kFLOAT, dims); }

  // Stores a malloc copy of the values, owned by the map. Give a name once per network, because
  // the assignment replaces the entry without freeing an earlier block.
  void provide(const std::string& name, const std::vector<float>& values) {
    // The extra byte keeps the request above zero, since malloc(0) may return null. Null marks a
    // name that was not provided, whereas an empty vector must count as present with 0 values.
    float* block = static_cast<float*>(std::malloc(values.size() * sizeof(float) + 1));
    // An empty vector may hold no buffer at all, and memcpy takes no null pointer.
    if (!values.empty()) std::memcpy(block, values.data(), values.size() * sizeof(float));
    weights[name] = Weights{DataType::kFLOAT, block, static_cast<int64_t>(values.size())};
  }
  // The kernel and batch-norm statistics of one k x k convolution block from cin to ch channels.
  void provideConv(const std::string& prefix, int cin, int ch, int k) {
    // The cast comes first so that the product is computed in size_t. For 3 to 16 channels with a
    // 3 x 3 kernel this makes 16 * 3 * 9 = 432 values.
    provide(prefix + ".conv.weight", std::vector<float>(static_cast<size_t>(ch) * cin * k * k, 0.5f));
    // Gamma 1, beta 0, mean 0 and variance 1 are valid statistics that make the fold nearly an
    // identity.
    provide(prefix + ".bn.weight", std::vector<float>(ch, 1.0f));
    provide(prefix + ".bn.bias", std::vector<float>(ch, 0.0f));
    provide(prefix + ".bn.running_mean", std::vector<float>(ch, 0.0f));
    provide(prefix + ".bn.running_var", std::vector<float>(ch, 1.0f));
  }
  // Each bottleneck gets two 3 x 3 convolutions that keep the width at ch, named like
  // model.2.m.0.cv1. With n of 0 nothing is provided.
  void provideBottlenecks(const std::string& prefix, int n, int ch) {
    for (int i = 0; i < n; ++i) {
      provideConv(prefix + ".m." + std::to_string(i) + ".cv1", ch, ch, 3);
      provideConv(prefix + ".m." + std::to_string(i) + ".cv2", ch, ch, 3);
    }
  }

  // Names a block looked up that no weight was provided for (each became an empty entry).
  std::vector<std::string> namesNotProvided() const {
    // Looking up an absent name with the map's operator[] inserts an entry whose pointer is null,
    // so a misspelt or unexpected name leaves a trace. Tests compare the result with an empty
    // list, which prints the wrong names on failure.
    std::vector<std::string> names;
    for (const auto& entry : weights) {
      if (entry.second.values == nullptr) names.push_back(entry.first);
    }
    return names;
  }

  // The result follows the order in which the layers were added to the network, and tests rely on
  // that, for example to tell the first slice from the second.
  std::vector<ILayer*> layers(LayerType type) const {
    std::vector<ILayer*> found;
    for (int i = 0; i < network->getNbLayers(); ++i) {
      if (network->getLayer(i)->getType() == type) found.push_back(network->getLayer(i));
    }
    return found;
  }
  // Walks backwards from a tensor to the layer that outputs it, comparing addresses. A network
  // input has no such layer and gives null.
  ILayer* producer(const ITensor* tensor) const {
    for (int i = 0; i < network->getNbLayers(); ++i) {
      ILayer* layer = network->getLayer(i);
      for (int o = 0; o < layer->getNbOutputs(); ++o) {
        if (layer->getOutput(o) == tensor) return layer;
      }
    }
    return nullptr;
  }
  std::vector<ElementWiseOperation> elementWiseOps() const {
    std::vector<ElementWiseOperation> ops;
    // The static_cast is valid because the list holds only layers whose type is element-wise.
    for (ILayer* l : layers(LayerType::kELEMENTWISE)) ops.push_back(static_cast<IElementWiseLayer*>(l)->getOperation());
    return ops;
  }
  int count(ElementWiseOperation op) const {
    int n = 0;
    // The comparison binds tighter than the addition, so each match adds 1.
    for (ElementWiseOperation o : elementWiseOps()) n += o == op;
    return n;
  }

  // Declared before the builder so that it is destroyed after it: the builder keeps a reference to
  // its logger.
  RecordingLogger logger;
  std::unique_ptr<IBuilder> builder;
  std::unique_ptr<INetworkDefinition> network;
  WeightMap weights;
};

using BatchNormTest = BlockTest;

TEST_F(BatchNormTest, FoldsIntoOneChannelScaleOwnedByTheMap) {
  // Channel 0 is the worked example: sqrt(3.999 + 0.001) = 2, so scale 1 and shift 1 - 0.5 * 2 / 2.
  provide("model.0.bn.weight", {2.0f, 3.0f});
  provide("model.0.bn.bias", {1.0f, -1.0f});
  provide("model.0.bn.running_mean", {0.5f, 2.0f});
  // For channel 1 the deviation is sqrt(8.999 + 0.001) = 3, so the scale is 3 / 3 = 1 and the
  // shift is -1 - 2 * 3 / 3 = -3.
  provide("model.0.bn.running_var", {3.999f, 8.999f});
  ITensor& x = input(Dims3{2, 4, 4});

  IScaleLayer* bn = addBatchNorm2d(network.get(), weights, x, "model.0.bn", 1e-3f);
  ASSERT_NE(bn, nullptr);
  // A single layer shows that the statistics were folded into constants and not built as separate
  // arithmetic layers.
  EXPECT_EQ(network->getNbLayers(), 1);
  EXPECT_EQ(bn->getInput(0), &x);
  EXPECT_EQ(bn->getMode(), ScaleMode::kCHANNEL);

  const std::vector<float> scale = valuesOf(bn->getScale());
  const std::vector<float> shift = valuesOf(bn->getShift());
  ASSERT_EQ(scale.size(), 2u);
  ASSERT_EQ(shift.size(), 2u);
  EXPECT_FLOAT_EQ(scale[0], 1.0f);
  EXPECT_FLOAT_EQ(shift[0], 0.5f);
  EXPECT_FLOAT_EQ(scale[1], 1.0f);
  EXPECT_FLOAT_EQ(shift[1], -3.0f);
  // A scale layer computes (x * scale + shift) ^ power, so a power of 1 leaves the linear result
  // unchanged.
  EXPECT_EQ(valuesOf(bn->getPower()), (std::vector<float>{1.0f, 1.0f}));

  // The layer borrows the folded blocks from the map, which frees them after the build.
  EXPECT_EQ(bn->getScale().values, weights.at("model.0.bn.scale").values);
  EXPECT_EQ(bn->getShift().values, weights.at("model.0.bn.shift").values);
  EXPECT_EQ(bn->getPower().values, weights.at("model.0.bn.power").values);
  for (const char* s : {".scale", ".shift", ".power"}) EXPECT_EQ(weights.at(std::string("model.0.bn") + s).count, 2);
}

// One damaged set of statistics for a layer of two channels. Every row spoils one thing only, so
// the report can be traced to it.
struct BadNorm {
  const char* what;
  // With null, all four arrays are provided and the fault lies in a length or a value.
  const char* omitted;  // suffix left out of the file, or null
  // The other arrays hold 2 values, so 2 is the correct length here.
  int biasLength;
  const char* report;
  // Goes into the last of the two variances, so a report about it must name value 1, counted from
  // 0.
  float lastVariance = 1.0f;
};

void PrintTo(const BadNorm& c, std::ostream* os) { *os << c.what; }

// Combines the network fixture with the parameter interface. GoogleTest runs suites whose name
// ends in DeathTest before the others.
class BatchNormDeathTest : public BlockTest, public ::testing::WithParamInterface<BadNorm> {};

TEST_P(BatchNormDeathTest, EndsNamingTheLayer) {
  const BadNorm& c = GetParam();
  for (const char* suffix : {".weight", ".bias", ".running_mean", ".running_var"}) {
    if (c.omitted && std::string(suffix) == c.omitted) continue;
    // A length of 0 provides an entry without values, which must be reported in the same words as
    // a missing one.
    const int length = std::string(suffix) == ".bias" ? c.biasLength : 2;
    std::vector<float> values(length, 1.0f);
    // Calling back() is valid here because only the bias can have a length of 0.
    if (std::string(suffix) == ".running_var") values.back() = c.lastVariance;
    provide(std::string("model.4.m.0.cv1.bn") + suffix, values);
  }
  ITensor& x = input(Dims3{2, 4, 4});
  // The call runs in a child process that must exit with EXIT_FAILURE and print a matching report
  // on standard error. The parent's network and map stay untouched, so TearDown works as usual.
  EXPECT_EXIT(addBatchNorm2d(network.get(), weights, x, "model.4.m.0.cv1.bn", 1e-3f),
              ::testing::ExitedWithCode(EXIT_FAILURE), c.report)
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BatchNormDeathTest,
    ::testing::Values(
        BadNorm{"no gamma", ".weight", 2,
                "batch norm model\\.4\\.m\\.0\\.cv1\\.bn: the weights file holds no "
                "model\\.4\\.m\\.0\\.cv1\\.bn\\.weight"},
        BadNorm{"no mean", ".running_mean", 2, "holds no model\\.4\\.m\\.0\\.cv1\\.bn\\.running_mean"},
        BadNorm{"no variance", ".running_var", 2, "holds no model\\.4\\.m\\.0\\.cv1\\.bn\\.running_var"},
        BadNorm{"empty beta", nullptr, 0, "holds no model\\.4\\.m\\.0\\.cv1\\.bn\\.bias"},
        BadNorm{"short beta", nullptr, 1,
                "batch norm model\\.4\\.m\\.0\\.cv1\\.bn: model\\.4\\.m\\.0\\.cv1\\.bn\\.bias holds 1 values, "
                "model\\.4\\.m\\.0\\.cv1\\.bn\\.running_var 2"},
        BadNorm{"long beta", nullptr, 3, "bn\\.bias holds 3 values, model\\.4\\.m\\.0\\.cv1\\.bn\\.running_var 2"},
        // Its square root would be NaN in every channel of the layer and all the layers after.
        BadNorm{"negative variance", nullptr, 2,
                "batch norm model\\.4\\.m\\.0\\.cv1\\.bn: value 1 of model\\.4\\.m\\.0\\.cv1\\.bn\\.running_var is "
                "-0\\.25; a variance cannot be negative",
                -0.25f}),
    [](const ::testing::TestParamInfo<BadNorm>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so "no gamma"
      // becomes no_gamma. A description with other punctuation would be rejected.
      std::string name = info.param.what;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST_F(BlockTest, ConvBnSiLUIsConvolutionScaleAndXTimesSigmoid) {
  provideConv("model.0", 3, 16, 3);
  ITensor& x = input(Dims3{3, 640, 640});
  IElementWiseLayer* block = convBnSiLU(network.get(), weights, x, 16, 3, 2, 1, "model.0");

  // With kernel 3, stride 2 and padding 1, a side of 640 gives floor((640 + 2 - 3) / 2) + 1 = 320.
  EXPECT_EQ(shape(*block->getOutput(0)), (std::vector<int>{16, 320, 320}));
  EXPECT_EQ(namesNotProvided(), std::vector<std::string>{});
  // An ASSERT, because the fixed layer indices below are meaningful only if exactly these four
  // layers exist.
  ASSERT_EQ(network->getNbLayers(), 4);

  auto* conv = static_cast<IConvolutionLayer*>(network->getLayer(0));
  ASSERT_EQ(conv->getType(), LayerType::kCONVOLUTION);
  EXPECT_EQ(conv->getInput(0), &x);
  EXPECT_EQ(conv->getNbOutputMaps(), 16);
  EXPECT_EQ(conv->getKernelWeights().values, weights.at("model.0.conv.weight").values);
  // The convolution has no bias of its own; the constant term enters through the shift of the
  // scale layer.
  EXPECT_EQ(conv->getBiasWeights().count, 0);
  EXPECT_EQ(conv->getKernelSizeNd().d[0], 3);
  EXPECT_EQ(conv->getStrideNd().d[1], 2);
  EXPECT_EQ(conv->getPaddingNd().d[1], 1);

  ILayer* bn = network->getLayer(1);
  // The cast precedes the type check, but the pointer is not used until the ASSERT below has
  // confirmed the type.
  auto* sigmoid = static_cast<IActivationLayer*>(network->getLayer(2));
  ASSERT_EQ(bn->getType(), LayerType::kSCALE);
  ASSERT_EQ(sigmoid->getType(), LayerType::kACTIVATION);
  EXPECT_EQ(sigmoid->getActivationType(), ActivationType::kSIGMOID);
  EXPECT_EQ(sigmoid->getInput(0), bn->getOutput(0));
  // SiLU is x * sigmoid(x), so the product must take the batch-norm output itself and the sigmoid
  // of that same tensor.
  EXPECT_EQ(block->getOperation(), ElementWiseOperation::kPROD);
  EXPECT_EQ(block->getInput(0), bn->getOutput(0));
  EXPECT_EQ(block->getInput(1), sigmoid->getOutput(0));
}

TEST_F(BlockTest, ConvBnSiLUKeepsTheSizeAtStrideOne) {
  provideConv("a", 4, 8, 3);
  provideConv("b", 4, 8, 1);
  // Unequal odd sides would expose swapped height and width. Both blocks keep them: 21 + 2 - 3 + 1
  // = 21 for kernel 3, and 21 - 1 + 1 = 21 for kernel 1.
  ITensor& x = input(Dims3{4, 21, 13});
  EXPECT_EQ(shape(*convBnSiLU(network.get(), weights, x, 8, 3, 1, 1, "a")->getOutput(0)),
            (std::vector<int>{8, 21, 13}));
  EXPECT_EQ(shape(*convBnSiLU(network.get(), weights, x, 8, 1, 1, 0, "b")->getOutput(0)),
            (std::vector<int>{8, 21, 13}));
}

TEST_F(BlockTest, BottleneckAddsItsInputOnlyWithShortcutAndEqualWidths) {
  const struct {
    int c1, c2;
    bool shortcut;
    // The expected outcome: true only where a shortcut is asked for and both widths agree, since
    // tensors of 16 and 32 channels cannot be added.
    bool residual;
  } cases[] = {{16, 16, true, true}, {16, 32, true, false}, {16, 16, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.c1) + " -> " + std::to_string(c.c2) + (c.shortcut ? " shortcut" : ""));
    // Must come before the weights and the input of the case, because it discards those of the
    // previous one.
    restart();
    provideConv("m.0.cv1", c.c1, c.c2, 3);
    provideConv("m.0.cv2", c.c2, c.c2, 3);
    ITensor& x = input(Dims3{c.c1, 10, 12});
    ILayer* b = bottleneck(network.get(), weights, x, c.c1, c.c2, c.shortcut, 1.0f, "m.0");

    EXPECT_EQ(shape(*b->getOutput(0)), (std::vector<int>{c.c2, 10, 12}));
    EXPECT_EQ(namesNotProvided(), std::vector<std::string>{});
    // Both outcomes end in an element-wise layer, a sum or the product that closes the second
    // convolution block, so the cast is valid and the operation tells them apart.
    ASSERT_EQ(b->getType(), LayerType::kELEMENTWISE);
    auto* ew = static_cast<IElementWiseLayer*>(b);
    if (c.residual) {
      EXPECT_EQ(ew->getOperation(), ElementWiseOperation::kSUM);
      EXPECT_EQ(ew->getInput(0), &x);
    } else {
      // The second convolution block itself, and no addition anywhere.
      EXPECT_EQ(ew->getOperation(), ElementWiseOperation::kPROD);
      EXPECT_EQ(count(ElementWiseOperation::kSUM), 0);
    }
  }
}

TEST_F(BlockTest, C2FJoinsBothHalvesAndEveryBottleneck) {
  const struct {
    int n;
    bool shortcut;
  } cases[] = {{0, true}, {1, false}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    restart();
    // The hidden width c_ is c2 times the expansion 0.5 passed below. The second convolution then
    // reads 32 channels for n = 0, 48 for n = 1 and 80 for n = 3.
    const int c2 = 32, c_ = 16;
    provideConv("model.2.cv1", 24, 2 * c_, 1);
    provideConv("model.2.cv2", (2 + c.n) * c_, c2, 1);
    provideBottlenecks("model.2", c.n, c_);
    ITensor& x = input(Dims3{24, 40, 30});
    IElementWiseLayer* block = C2F(network.get(), weights, x, 24, c2, c.n, c.shortcut, 0.5f, "model.2");

    EXPECT_EQ(shape(*block->getOutput(0)), (std::vector<int>{c2, 40, 30}));
    EXPECT_EQ(namesNotProvided(), std::vector<std::string>{});
    // The final block's convolution sees (2 + n) * c_ channels.
    ILayer* cv2conv = producer(producer(block->getInput(0))->getInput(0));
    ASSERT_NE(cv2conv, nullptr);
    ASSERT_EQ(cv2conv->getType(), LayerType::kCONVOLUTION);
    EXPECT_EQ(shape(*cv2conv->getInput(0)), (std::vector<int>{(2 + c.n) * c_, 40, 30}));
    // Both halves of cv1 are slices of c_ channels.
    const std::vector<ILayer*> slices = layers(LayerType::kSLICE);
    ASSERT_EQ(slices.size(), 2u);
    for (ILayer* s : slices) EXPECT_EQ(shape(*s->getOutput(0)), (std::vector<int>{c_, 40, 30}));
    // One sum per bottleneck when the shortcut is on, so the three cases expect 0, 0 and 3.
    EXPECT_EQ(count(ElementWiseOperation::kSUM), c.shortcut ? c.n : 0);
  }
}

TEST_F(BlockTest, C2RunsItsBottlenecksInSeriesOnTheFirstHalf) {
  const int c2 = 64, hidden = 32, n = 2;
  provideConv("model.14.cv1", 96, 2 * hidden, 1);
  // Unlike C2F, the joined width is 2 * hidden = 64 whatever n is, because only the end of the
  // chain is joined.
  provideConv("model.14.cv2", 2 * hidden, c2, 1);
  provideBottlenecks("model.14", n, hidden);
  ITensor& x = input(Dims3{96, 20, 20});
  IElementWiseLayer* block = C2(network.get(), weights, x, 96, c2, n, false, 0.5f, "model.14");

  EXPECT_EQ(shape(*block->getOutput(0)), (std::vector<int>{c2, 20, 20}));
  EXPECT_EQ(namesNotProvided(), std::vector<std::string>{});
  const std::vector<ILayer*> cats = layers(LayerType::kCONCATENATION);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(shape(*cats[0]->getOutput(0)), (std::vector<int>{2 * hidden, 20, 20}));
  // The chain's end first, then the untouched second half.
  const std::vector<ILayer*> slices = layers(LayerType::kSLICE);
  // Guards the indices below; slices[0] is the first half and slices[1] the second.
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(cats[0]->getInput(1), slices[1]->getOutput(0));
  // The first input must not be the raw first half, or the bottlenecks would have been bypassed.
  EXPECT_NE(cats[0]->getInput(0), slices[0]->getOutput(0));
  // The second half begins at channel 32, right after the 32 channels of the first.
  EXPECT_EQ(static_cast<ISliceLayer*>(slices[1])->getStart().d[0], hidden);
}

TEST_F(BlockTest, SPPFPoolsThreeTimesAtFullSize) {
  provideConv("model.9.cv1", 1024, 512, 1);
  // The 2048 input channels are the 512 from cv1 plus three pooled copies of 512.
  provideConv("model.9.cv2", 2048, 1024, 1);
  ITensor& x = input(Dims3{1024, 20, 20});
  IElementWiseLayer* block = SPPF(network.get(), weights, x, 1024, 1024, 5, "model.9");

  EXPECT_EQ(shape(*block->getOutput(0)), (std::vector<int>{1024, 20, 20}));
  EXPECT_EQ(namesNotProvided(), std::vector<std::string>{});
  const std::vector<ILayer*> pools = layers(LayerType::kPOOLING);
  ASSERT_EQ(pools.size(), 3u);
  for (ILayer* l : pools) {
    auto* pool = static_cast<IPoolingLayer*>(l);
    EXPECT_EQ(pool->getPoolingType(), PoolingType::kMAX);
    EXPECT_EQ(pool->getWindowSizeNd().d[0], 5);
    EXPECT_EQ(pool->getStrideNd().d[0], 1);
    // Padding 2 with window 5 and stride 1 keeps the size: 20 + 4 - 5 + 1 = 20. Without equal
    // sizes the four tensors could not be joined along the channels.
    EXPECT_EQ(pool->getPaddingNd().d[0], 2);
    EXPECT_EQ(shape(*pool->getOutput(0)), (std::vector<int>{512, 20, 20}));
  }
  const std::vector<ILayer*> cats = layers(LayerType::kCONCATENATION);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(shape(*cats[0]->getOutput(0)), (std::vector<int>{2048, 20, 20}));
  ASSERT_EQ(cats[0]->getNbInputs(), 4);
  // The unpooled output of cv1 comes first, followed by the pools in the order they were added.
  // The order matters because the weights of cv2 are tied to channel positions.
  EXPECT_EQ(producer(cats[0]->getInput(0))->getType(), LayerType::kELEMENTWISE);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(cats[0]->getInput(i), pools[i - 1]->getOutput(0));
  // The second pool reads the first one's output and not that of cv1, so the pooling runs in
  // series and its reach grows.
  EXPECT_EQ(pools[1]->getInput(0), pools[0]->getOutput(0));
}

TEST_F(BlockTest, DFLTurnsSixtyFourRowsIntoFourDistances) {
  provide("model.22.dfl.conv.weight", std::vector<float>(16, 1.0f));
  // The 64 rows are 4 box sides times 16 bins, with one column for each of the 6400 cells.
  ITensor& x = input(Dims2{64, 6400});
  // The last argument is the full name of the weight, not a prefix as for the other blocks.
  IShuffleLayer* dfl = DFL(network.get(), weights, x, 4, 6400, 1, 1, 0, "model.22.dfl.conv.weight");

  EXPECT_EQ(shape(*dfl->getOutput(0)), (std::vector<int>{4, 6400}));
  EXPECT_EQ(namesNotProvided(), std::vector<std::string>{});
  const std::vector<ILayer*> softmax = layers(LayerType::kSOFTMAX);
  ASSERT_EQ(softmax.size(), 1u);
  // Bins first: the softmax of each side and cell runs over dimension 0.
  EXPECT_EQ(shape(*softmax[0]->getInput(0)), (std::vector<int>{16, 4, 6400}));
  const std::vector<ILayer*> convs = layers(LayerType::kCONVOLUTION);
  ASSERT_EQ(convs.size(), 1u);
  auto* conv = static_cast<IConvolutionLayer*>(convs[0]);
  EXPECT_EQ(conv->getKernelWeights().values, weights.at("model.22.dfl.conv.weight").values);
  // One output map with 16 weights forms a weighted sum over the bins. This collapses 16 x 4 x
  // 6400 to 1 x 4 x 6400, and the returned shuffle then drops the leading 1.
  EXPECT_EQ(conv->getNbOutputMaps(), 1);
  EXPECT_EQ(shape(*conv->getOutput(0)), (std::vector<int>{1, 4, 6400}));
}

}  // namespace
