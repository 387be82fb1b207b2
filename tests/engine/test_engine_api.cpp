// The interface as a TensorRT user meets it: dimensions while a network is defined, defaults,
// bindings, execution and its refusals, the registry and the version check.

#include <cudart_cpu.h>
#include <omp.h>

#include "engine_fixture.h"
#include "test_plugin.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

// The rank is asserted first so that the loop cannot compare extents of dimensions that only one
// side has. ASSERT_EQ leaves just this helper, so after a rank mismatch the calling test carries
// on with its next check. Two invalid shapes of rank -1 compare equal, as the loop then has
// nothing to visit.
void expectDims(Dims actual, Dims expected) {
  ASSERT_EQ(actual.nbDims, expected.nbDims);
  for (int32_t i = 0; i < expected.nbDims; ++i) EXPECT_EQ(actual.d[i], expected.d[i]) << "dimension " << i;
}

// Nothing is built here: each getter has to reflect the setters called so far, including those on
// layers upstream. Extents are floor((in + 2 * pad - window) / stride) + 1, so a height of 10
// under a 3-wide kernel gives 8, and the 2-wide pool over it gives 7.
TEST(Definition, DimensionsFollowLaterSettersDownstream) {
  Net net;
  ITensor* x = net.input(Dims3{3, 10, 10});
  IConvolutionLayer* conv = net->addConvolutionNd(*x, 8, DimsHW{3, 3}, net.randomWeights(8 * 27), Net::none());
  IPoolingLayer* pool = net->addPoolingNd(*conv->getOutput(0), PoolingType::kMAX, DimsHW{2, 2});
  expectDims(conv->getOutput(0)->getDimensions(), Dims3{8, 8, 8});  // stride 1, no padding by default
  expectDims(pool->getOutput(0)->getDimensions(), Dims3{8, 7, 7});  // pooling stride 1 by default
  conv->setPaddingNd(DimsHW{1, 1});
  expectDims(conv->getOutput(0)->getDimensions(), Dims3{8, 10, 10});
  // With padding 1 and stride 2 the extent is floor((10 + 2 - 3) / 2) + 1 = 5, and the pool, still
  // at stride 1, sees 5 and gives 4.
  conv->setStrideNd(DimsHW{2, 2});
  expectDims(conv->getOutput(0)->getDimensions(), Dims3{8, 5, 5});
  expectDims(pool->getOutput(0)->getDimensions(), Dims3{8, 4, 4});
  pool->setStrideNd(DimsHW{2, 2});
  expectDims(pool->getOutput(0)->getDimensions(), Dims3{8, 2, 2});
  // Changing the network input has to pass through both layers: the convolution gives (21 + 2 - 3)
  // / 2 + 1 = 11, and the pool floor((11 - 2) / 2) + 1 = 5.
  x->setDimensions(Dims3{3, 21, 21});
  expectDims(pool->getOutput(0)->getDimensions(), Dims3{8, 5, 5});
  expectDims(conv->getStrideNd(), DimsHW{2, 2});
  expectDims(conv->getPaddingNd(), DimsHW{1, 1});
  EXPECT_EQ(conv->getNbGroups(), 1);
}

TEST(Definition, InvalidLayersHaveNoDimensionsUntilFixed) {
  Net net;
  ITensor* x = net.input(Dims3{2, 4, 4});
  // Size 3 along an axis of extent 2 makes the slice invalid. That is no error at definition time:
  // the rank of -1 travels on through the activation, and disappears once setSize asks for a slice
  // that fits.
  ISliceLayer* s = net->addSlice(*x, Dims3{0, 0, 0}, Dims3{3, 4, 4}, Dims3{1, 1, 1});
  IActivationLayer* a = net->addActivation(*s->getOutput(0), ActivationType::kRELU);
  EXPECT_EQ(a->getOutput(0)->getDimensions().nbDims, -1);
  s->setSize(Dims3{1, 4, 4});
  expectDims(a->getOutput(0)->getDimensions(), Dims3{1, 4, 4});
}

TEST(Definition, ReshapePlaceholdersAndTransposes) {
  Net net;
  ITensor* x = net.input(Dims3{64, 20, 20});
  IShuffleLayer* rows = net->addShuffle(*x);
  // 0 copies the input extent at the same position, 64, and -1 takes what remains: 25600 / 64 =
  // 400.
  rows->setReshapeDimensions(Dims2{0, -1});
  expectDims(rows->getOutput(0)->getDimensions(), Dims2{64, 400});
  IShuffleLayer* dfl = net->addShuffle(*rows->getOutput(0));
  dfl->setReshapeDimensions(Dims3{4, 16, 400});
  // The second transpose applies after the reshape: output axis i takes reshaped axis order[i], so
  // (4, 16, 400) becomes (16, 4, 400).
  dfl->setSecondTranspose(Permutation{{1, 0, 2}});
  expectDims(dfl->getOutput(0)->getDimensions(), Dims3{16, 4, 400});
  IShuffleLayer* literal = net->addShuffle(*x);
  // Without the placeholder meaning, (0, 25600) has no elements and cannot hold the input's 25600,
  // so the layer has no valid dimensions.
  literal->setZeroIsPlaceholder(false);
  literal->setReshapeDimensions(Dims2{0, 25600});
  EXPECT_EQ(literal->getOutput(0)->getDimensions().nbDims, -1);  // 0 is an extent of its own now
}

TEST(Definition, DefaultAxesFollowTheRankAndNamesAreUnique) {
  Net net;
  ITensor* x = net.input(Dims4{2, 3, 4, 5});
  ITensor* both[] = {x, x};
  IConcatenationLayer* cat = net->addConcatenation(both, 2);
  // The default axis is the rank minus three, here 4 - 3 = 1. Softmax reports the same axis as a
  // bit mask, hence 1u << 1 below.
  EXPECT_EQ(cat->getAxis(), 1);
  ISoftMaxLayer* soft = net->addSoftMax(*x);
  EXPECT_EQ(soft->getAxes(), 1u << 1);
  EXPECT_STRNE(cat->getName(), soft->getName());
  EXPECT_STRNE(cat->getOutput(0)->getName(), soft->getOutput(0)->getName());
  EXPECT_EQ(cat->getType(), LayerType::kCONCATENATION);
  EXPECT_EQ(cat->getNbInputs(), 2);
  EXPECT_EQ(cat->getInput(1), x);
  // Index 2 is one past the last input, and the answer is null rather than a failure.
  EXPECT_EQ(cat->getInput(2), nullptr);
  EXPECT_EQ(net->getLayer(1), soft);
  EXPECT_EQ(net->getNbLayers(), 2);
  EXPECT_TRUE(x->isNetworkInput());
  EXPECT_FALSE(cat->getOutput(0)->isNetworkInput());
}

TEST(Definition, ResizeByScalesOrDimensions) {
  Net net;
  ITensor* x = net.input(Dims3{16, 20, 20});
  IResizeLayer* r = net->addResize(*x);
  float const scales[] = {1.0f, 2.0f, 2.0f};
  r->setScales(scales, 3);
  expectDims(r->getOutput(0)->getDimensions(), Dims3{16, 40, 40});
  float back[3] = {};
  EXPECT_EQ(r->getScales(3, back), 3);
  EXPECT_EQ(back[2], 2.0f);
  // Explicit dimensions replace the scales set before. getScales then returns -1 instead of a
  // count, which tells callers that no scales are in force.
  r->setOutputDimensions(Dims3{16, 30, 50});
  expectDims(r->getOutput(0)->getDimensions(), Dims3{16, 30, 50});
  EXPECT_EQ(r->getScales(3, back), -1);
}

// Inputs in the order added, then outputs in the order marked.
TEST(Bindings, OrderNamesAndDimensions) {
  Net net;
  net.builder->setMaxBatchSize(4);
  ITensor* a = net.input(Dims3{1, 2, 3}, "a");
  ITensor* b = net.input(Dims3{1, 2, 3}, "b");
  ITensor* sum = net->addElementWise(*a, *b, ElementWiseOperation::kSUM)->getOutput(0);
  ITensor* prod = net->addElementWise(*a, *b, ElementWiseOperation::kPROD)->getOutput(0);
  // The product is marked before the sum although its layer was added after it, so the expected
  // order of names below can only come from the marking.
  net.output(prod, "prod");
  net.output(sum, "sum");
  EXPECT_TRUE(prod->isNetworkOutput());
  auto engine = load(net.build(), net.logger);
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  ASSERT_EQ(engine->getNbBindings(), 4);
  char const* names[] = {"a", "b", "prod", "sum"};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(engine->getBindingName(i), names[i]);
    EXPECT_EQ(engine->getBindingIndex(names[i]), i);
    EXPECT_EQ(engine->bindingIsInput(i), i < 2);
    // Binding dimensions leave out the batch, which is implicit: they stay (1, 2, 3) whatever the
    // maximum batch size is.
    expectDims(engine->getBindingDimensions(i), Dims3{1, 2, 3});
    EXPECT_EQ(engine->getBindingDataType(i), DataType::kFLOAT);
    EXPECT_EQ(engine->getTensorIOMode(names[i]), i < 2 ? TensorIOMode::kINPUT : TensorIOMode::kOUTPUT);
  }
  // Bad lookups answer with a sentinel each: -1 for an unknown name, null for an index past the
  // end, rank -1 for a negative index.
  EXPECT_EQ(engine->getBindingIndex("missing"), -1);
  EXPECT_EQ(engine->getBindingName(4), nullptr);
  EXPECT_EQ(engine->getBindingDimensions(-1).nbDims, -1);
  EXPECT_EQ(engine->getMaxBatchSize(), 4);
  EXPECT_EQ(engine->getNbLayers(), 2);
  EXPECT_TRUE(engine->hasImplicitBatchDimension());

  // Twelve floats are two inferences of 1 x 2 x 3 values, below the maximum batch of 4. Index 11
  // is the last element of the second one: 12 * 2 = 24 in the product, 12 + 2 = 14 in the sum.
  std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, y(12, 2.0f);
  std::vector<std::vector<float>> out = run(*engine, {x, y}, 2);
  EXPECT_EQ(out[0][11], 24.0f);
  EXPECT_EQ(out[1][11], 14.0f);
}

// Loads a single ReLU over four floats with a maximum batch of 2, so each buffer holds 2 * 4 = 8
// floats. buffers_[0] is the input binding and buffers_[1] the output binding.
class Execution : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.builder->setMaxBatchSize(2);
    net_.output(net_->addActivation(*net_.input(Dims3{1, 1, 4}), ActivationType::kRELU)->getOutput(0));
    engine_ = load(net_.build(), logger_);
    ASSERT_NE(engine_, nullptr);
    context_.reset(engine_->createExecutionContext());
    ASSERT_NE(context_, nullptr);
    for (void*& b : buffers_) ASSERT_EQ(cudaMalloc(&b, 8 * sizeof(float)), cudaSuccess);
  }
  // GoogleTest runs this even after a fatal failure in SetUp. The pointers start as null, and
  // cudaFree accepts null, so a partly finished set-up is released correctly.
  void TearDown() override {
    for (void* b : buffers_) cudaFree(b);
  }

  // The call under test has already run when its result arrives here. Its message is looked up in
  // the log, which is then cleared, so that a later refusal cannot pass on the text of an earlier
  // one.
  void expectRefused(bool result, char const* reason) {
    EXPECT_FALSE(result);
    EXPECT_NE(logger_.text(Severity::kERROR).find(reason), std::string::npos) << logger_.text(Severity::kERROR);
    logger_.clear();
  }

  // Members are destroyed in reverse order: the context goes before the engine that created it,
  // and both go before the logger that was handed to load. Keep that order when adding members.
  Net net_;
  CapturingLogger logger_;
  Owned<ICudaEngine> engine_;
  Owned<IExecutionContext> context_;
  void* buffers_[2] = {};
};

TEST_F(Execution, ExecuteRunsAndWaits) {
  float const in[8] = {-1, 2, -3, 4, 5, -6, 7, -8};
  ASSERT_EQ(cudaMemcpy(buffers_[0], in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  // No stream synchronisation follows, because execute returns only when the outputs are ready.
  // Both inferences are checked: out[1] belongs to the first, out[5] and out[6] to the second.
  ASSERT_TRUE(context_->execute(2, buffers_));
  float out[8];
  ASSERT_EQ(cudaMemcpy(out, buffers_[1], sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[5], 0.0f);
  EXPECT_EQ(out[6], 7.0f);
}

// The engine sizes its parallel work itself, and leaves the caller's OpenMP limit as it was.
TEST_F(Execution, LoadingAndRunningLeaveTheCallersThreadLimit) {
  int const before = omp_get_max_threads();
  int const limit = omp_get_num_procs() + 5;  // more than the engine would use
  omp_set_num_threads(limit);
  Owned<ICudaEngine> loaded = load(net_.build(), logger_);
  // The limits are only recorded here. They are checked after the old limit is back, so that a
  // failing expectation cannot leave the raised limit to later tests.
  int const afterLoad = omp_get_max_threads();
  bool const ran = context_->execute(2, buffers_);
  int const afterRun = omp_get_max_threads();
  omp_set_num_threads(before);
  EXPECT_NE(loaded, nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(afterLoad, limit);
  EXPECT_EQ(afterRun, limit);
}

TEST_F(Execution, RefusesWhatItCannotRun) {
  expectRefused(context_->enqueue(3, buffers_, nullptr, nullptr),
                "batch size 3 is outside 1 to the engine's maximum 2");
  expectRefused(context_->enqueue(0, buffers_, nullptr, nullptr), "batch size 0");
  expectRefused(context_->enqueue(1, nullptr, nullptr, nullptr), "bindings array is null");
  // The array itself is valid but its second entry is null, so the refusal has to name the one
  // binding that lacks a buffer.
  void* missing[2] = {buffers_[0], nullptr};
  expectRefused(context_->enqueue(1, missing, nullptr, nullptr), "binding 1 'output' has no buffer");
  cudaEvent_t event = nullptr;
  expectRefused(context_->enqueue(1, buffers_, nullptr, &event), "no events");
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // The handle is destroyed before use, so enqueue receives a non-null value that no longer
  // denotes a stream.
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  expectRefused(context_->enqueue(1, buffers_, stream, nullptr), "not one of the CUDA runtime");
}

// Work issued on a stream waits for the stream in deferred mode; copies, layers and plugin
// launches keep the order they were issued in.
TEST(Streams, PluginLaunchesLandBetweenTheLayersAroundThem) {
  // Declared first and therefore destroyed last, so the registration outlasts the engine that
  // contains the plugin.
  RegisteredScalePlugin registered;
  Net net;
  ITensor* x = net.input(Dims3{1, 1, 3});
  // The weights are shift 1 and scale 2, giving 2 * x + 1. The plugin then multiplies by 3 and the
  // ReLU clips, so first becomes 9, 0, 15 and second becomes 0, 3, 27.
  ITensor* a = net->addScale(*x, ScaleMode::kUNIFORM, net.weights({1}), net.weights({2}), Net::none())->getOutput(0);
  float factor = 3;
  PluginField field("factor", &factor, PluginFieldType::kFLOAT32, 1);
  PluginFieldCollection fc{1, &field};
  IPluginV2* plugin = registered.creator.createPlugin("scale", &fc);
  ITensor* b = net->addPluginV2(&a, 1, *plugin)->getOutput(0);
  net.output(net->addActivation(*b, ActivationType::kRELU)->getOutput(0));
  auto engine = load(net.build(), net.logger);
  // The inferences below run after this object is gone, so the loaded engine must not depend on
  // it.
  plugin->destroy();
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  Owned<IExecutionContext> context(engine->createExecutionContext());
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  float* device[2];
  for (float*& d : device) ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 3 * sizeof(float)), cudaSuccess);
  float const first[3] = {1, -1, 2}, second[3] = {-4, 0, 4};
  float out[2][3];
  // Two inferences queued back to back on one stream, each with its own input copy.
  for (int round = 0; round < 2; ++round) {
    // Both rounds share the same device buffers, so the second input copy may not overtake the
    // first inference or its output copy. The host arrays must stay alive until the stream is
    // synchronised, and out may not be read before then.
    ASSERT_EQ(cudaMemcpyAsync(device[0], round == 0 ? first : second, sizeof first, cudaMemcpyHostToDevice, stream),
              cudaSuccess);
    ASSERT_TRUE(context->enqueue(1, reinterpret_cast<void**>(device), stream, nullptr));
    ASSERT_EQ(cudaMemcpyAsync(out[round], device[1], sizeof out[round], cudaMemcpyDeviceToHost, stream), cudaSuccess);
  }
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[0][i], std::max(0.0f, 3 * (2 * first[i] + 1))) << i;
    EXPECT_EQ(out[1][i], std::max(0.0f, 3 * (2 * second[i] + 1))) << i;
  }
  for (float* d : device) cudaFree(d);
  // The context is released while the stream it was given still exists.
  context.reset();
  cudaStreamDestroy(stream);
}

TEST(Registry, KeysCreatorsByNameVersionAndNamespace) {
  // Two creators of the same class share name and version, so within one namespace the second
  // registration must be refused and the lookup must keep returning the first.
  ScalePluginCreator creator, other;
  IPluginRegistry* registry = getPluginRegistry();
  ASSERT_TRUE(registry->registerCreator(creator, "test"));
  EXPECT_FALSE(registry->registerCreator(other, "test"));
  EXPECT_STREQ(creator.getPluginNamespace(), "test");
  EXPECT_EQ(registry->getPluginCreator("KorvaneTestScale", "1", "test"), &creator);
  // Leaving out the namespace means the empty one. It is not a wildcard, so a creator registered
  // under "test" is not found.
  EXPECT_EQ(registry->getPluginCreator("KorvaneTestScale", "1"), nullptr);
  EXPECT_EQ(registry->getPluginCreator("KorvaneTestScale", "2", "test"), nullptr);
  int32_t count = 0;
  IPluginCreator* const* list = registry->getPluginCreatorList(&count);
  // The registry serves the whole process and may hold other creators, so the test counts its own
  // entry instead of expecting a list of length one.
  EXPECT_EQ(std::count(list, list + count, &creator), 1);
  // The creator lives on this test's stack, so it has to leave the registry before the test ends.
  // The second attempt reports false because nothing is left to remove.
  EXPECT_TRUE(registry->deregisterCreator(creator));
  EXPECT_FALSE(registry->deregisterCreator(creator));
  EXPECT_EQ(registry->getPluginCreator("KorvaneTestScale", "1", "test"), nullptr);
}

TEST(Registry, RegistrarRegistersForItsLifetime) {
  {
    // The registrar registers under the empty namespace. Leaving the inner scope destroys it,
    // after which the same lookup has to return null.
    PluginRegistrar<ScalePluginCreator> registrar;
    EXPECT_NE(getPluginRegistry()->getPluginCreator("KorvaneTestScale", "1", ""), nullptr);
  }
  EXPECT_EQ(getPluginRegistry()->getPluginCreator("KorvaneTestScale", "1", ""), nullptr);
}

TEST(Version, EntryPointsCheckTheCallersVersion) {
  EXPECT_EQ(getInferLibVersion(), 8503);
  CapturingLogger logger;
  // The internal entry point takes the version the caller was compiled against. A number other
  // than the library's own yields null and a logged reason, whereas createInferRuntime passes the
  // version from the headers.
  EXPECT_EQ(createInferRuntime_INTERNAL(&logger, 7103), nullptr);
  EXPECT_NE(logger.text(Severity::kERROR).find("compiled for engine version 7103"), std::string::npos);
  Owned<IRuntime> runtime(createInferRuntime(logger));
  EXPECT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->getLogger(), &logger);
}

}  // namespace
}  // namespace engine_test
