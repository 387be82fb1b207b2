/*
 * Helpers that carry a small network from definition to results. Net collects layers and weights
 * and builds them into plan bytes, load makes an engine from those bytes with reference or fast
 * kernels, and run feeds it host vectors and returns its outputs. expectFastMatchesReference
 * chains these steps for both kinds of kernel and compares the results.
 */
#include "engine_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace engine_test {

std::string CapturingLogger::text(Severity severity) const {
  std::string all;
  for (auto const& [s, m] : messages)
    if (s == severity) all += m + "\n";
  return all;
}

int CapturingLogger::count(Severity severity) const {
  int n = 0;
  for (auto const& m : messages) n += m.first == severity;
  return n;
}

// Members initialise in declaration order, so the class must declare logger, then builder, before
// config and network.
Net::Net()
    : builder(nvinfer1::createInferBuilder(logger)),
      config(builder->createBuilderConfig()),
      network(builder->createNetworkV2(0)) {}

nvinfer1::ITensor* Net::input(Dims dims, char const* name) {
  return network->addInput(name, nvinfer1::DataType::kFLOAT, dims);
}

void Net::output(nvinfer1::ITensor* tensor, char const* name) {
  tensor->setName(name);
  network->markOutput(*tensor);
}

// The returned struct merely points at the values, so kept_ owns them and the Net must live until
// build is done. Each vector has its own allocation, so its data stays put when kept_ grows.
nvinfer1::Weights Net::weights(std::vector<float> values) {
  kept_.push_back(std::make_unique<std::vector<float>>(std::move(values)));
  return nvinfer1::Weights{nvinfer1::DataType::kFLOAT, kept_.back()->data(),
                           static_cast<int64_t>(kept_.back()->size())};
}

nvinfer1::Weights Net::randomWeights(int64_t count, float scale) { return weights(randomValues(count, random, scale)); }

// Returns an empty vector when building fails. The bytes are copied because the plan memory is
// released on return.
std::vector<uint8_t> Net::build() {
  Owned<nvinfer1::IHostMemory> plan(builder->buildSerializedNetwork(*network, *config));
  if (!plan) return {};
  auto const* bytes = static_cast<uint8_t const*>(plan->data());
  return std::vector<uint8_t>(bytes, bytes + plan->size());
}

Owned<nvinfer1::ICudaEngine> load(std::vector<uint8_t> const& plan, CapturingLogger& logger, bool reference) {
  Owned<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  // The switch isn't tied to one engine, so it is on just for this deserialization and then reset,
  // leaving later loads unaffected.
  nvinfer_cpu::setReferenceKernels(reference);
  Owned<nvinfer1::ICudaEngine> engine(runtime->deserializeCudaEngine(plan.data(), plan.size()));
  nvinfer_cpu::setReferenceKernels(false);
  return engine;
}

std::vector<uint8_t> serialized(nvinfer1::ICudaEngine& engine) {
  Owned<nvinfer1::IHostMemory> memory(engine.serialize());
  if (!memory) return {};
  auto const* bytes = static_cast<uint8_t const*>(memory->data());
  return std::vector<uint8_t>(bytes, bytes + memory->size());
}

int64_t volume(Dims const& d) {
  int64_t v = 1;
  for (int32_t i = 0; i < d.nbDims; ++i) v *= d.d[i];
  return v;
}

// Inputs are taken, and outputs returned, in binding order. Binding dimensions describe one item,
// so sizes are multiplied by batch.
std::vector<std::vector<float>> run(nvinfer1::ICudaEngine& engine, std::vector<std::vector<float>> const& inputs,
                                    int32_t batch) {
  Owned<nvinfer1::IExecutionContext> context(engine.createExecutionContext());
  EXPECT_NE(context, nullptr);
  if (!context) return {};
  int32_t const bindings = engine.getNbBindings();
  std::vector<void*> buffers(bindings, nullptr);
  std::vector<std::vector<float>> outputs;
  cudaStream_t stream;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  size_t next = 0;
  for (int32_t i = 0; i < bindings; ++i) {
    size_t const count = static_cast<size_t>(volume(engine.getBindingDimensions(i)) * batch);
    EXPECT_EQ(cudaMalloc(&buffers[i], count * sizeof(float)), cudaSuccess);
    if (engine.bindingIsInput(i)) {
      EXPECT_EQ(inputs.at(next).size(), count) << "input " << i;
      EXPECT_EQ(
          cudaMemcpyAsync(buffers[i], inputs[next++].data(), count * sizeof(float), cudaMemcpyHostToDevice, stream),
          cudaSuccess);
    } else {
      outputs.emplace_back(count, 0.0f);
    }
  }
  // Copies in, inference and copies out are queued on one stream and run in that order. The host
  // vectors and device buffers must therefore stay alive until the synchronize call below.
  EXPECT_TRUE(context->enqueue(batch, buffers.data(), stream, nullptr));
  size_t out = 0;
  for (int32_t i = 0; i < bindings; ++i)
    if (!engine.bindingIsInput(i)) {
      std::vector<float>& host = outputs[out++];
      EXPECT_EQ(cudaMemcpyAsync(host.data(), buffers[i], host.size() * sizeof(float), cudaMemcpyDeviceToHost, stream),
                cudaSuccess);
    }
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (void* b : buffers) cudaFree(b);
  cudaStreamDestroy(stream);
  return outputs;
}

std::vector<float> randomValues(int64_t count, std::mt19937& random, float scale) {
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = uniform(random);
  return values;
}

std::vector<float> bf16(std::vector<float> v) {
  for (float& x : v) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Rounds to the nearest value with 16 bits kept, ties to even. 0x3F808000 is a tie with an
    // even upper half and becomes 0x3F800000; 0x3F818000 has an odd one and becomes 0x3F820000.
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    std::memcpy(&x, &bits, sizeof bits);
  }
  return v;
}

double maxRelativeError(std::vector<float> const& a, std::vector<float> const& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Adding 1 makes the error relative for large values and nearly absolute around zero: 100
    // against 99 gives 1 / 100.
    double e = std::fabs(static_cast<double>(a[i]) - b[i]) / (1.0 + std::fabs(static_cast<double>(b[i])));
    if (!(e <= worst)) worst = e;  // NaN counts as worst
  }
  return worst;
}

void expectFastMatchesReference(Dims inputDims, std::function<nvinfer1::ITensor*(Net&, nvinfer1::ITensor*)> define,
                                int32_t primitives, int32_t batch, double tolerance) {
  Net net;
  net.builder->setMaxBatchSize(batch);
  net.output(define(net, net.input(inputDims)));
  std::vector<uint8_t> plan = net.build();
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  auto reference = load(plan, net.logger, true);
  auto fast = load(plan, net.logger, false);
  ASSERT_TRUE(reference && fast) << net.logger.text(Severity::kERROR);
  // Confirms that the two engines really run different kernels; otherwise matching results would
  // prove nothing.
  EXPECT_EQ(nvinfer_cpu::engineStats(*reference).primitiveLayers, 0);
  EXPECT_EQ(nvinfer_cpu::engineStats(*fast).primitiveLayers, primitives);
  // Both engines get the same random input, so a difference comes from the kernels.
  std::vector<float> in = randomValues(volume(inputDims) * batch, net.random);
  std::vector<std::vector<float>> expected = run(*reference, {in}, batch);
  std::vector<std::vector<float>> actual = run(*fast, {in}, batch);
  ASSERT_EQ(actual.size(), 1u);
  EXPECT_LE(maxRelativeError(actual[0], expected[0]), tolerance);
}

}  // namespace engine_test
