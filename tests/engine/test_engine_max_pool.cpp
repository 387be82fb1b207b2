// The pyramid of chained 5 x 5 max poolings joined to their input, on channels-last maps between
// convolutions: our own kernel runs every pooling, on teams of any size alike, and the network
// matches the reference.

#include <cudart_cpu.h>
#include <omp.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

// Builds a small network, loads its plan on the fast path and as the reference, and compares the
// two. A 1 x 1 convolution sets the channel count, three poolings run one after another, and a
// concatenation of all four maps feeds a last 1 x 1 convolution to 3 channels. The fast engine
// then repeats one input on several team sizes.
ITensor* pointwise(Net& n, ITensor* x, int32_t maps) {
  int32_t const c = x->getDimensions().d[0];
  return n->addConvolutionNd(*x, maps, DimsHW{1, 1}, n.randomWeights(int64_t{c} * maps), n.randomWeights(maps))
      ->getOutput(0);
}

struct PyramidCase {
  char const* name;
  Dims in;
  int32_t maps;  // channels of the pooled maps
};

class MaxPoolPyramid : public testing::TestWithParam<PyramidCase> {};

TEST_P(MaxPoolPyramid, RunsOnOurKernelAlikeOnEveryTeam) {
  PyramidCase const& c = GetParam();
  Net net;
  net.builder->setMaxBatchSize(2);
  ITensor* pooled[4] = {pointwise(net, net.input(c.in), c.maps)};
  for (int i = 1; i < 4; ++i) {
    IPoolingLayer* p = net->addPoolingNd(*pooled[i - 1], PoolingType::kMAX, DimsHW{5, 5});
    // Two cells of padding keep height and width, which the concatenation needs: 20 + 2 * 2 - 5 +
    // 1 = 20.
    p->setPaddingNd(DimsHW{2, 2});
    // The prefix "pool" is what the count of kernels below selects layers by.
    p->setName(("pool" + std::to_string(i)).c_str());
    pooled[i] = p->getOutput(0);
  }
  net.output(pointwise(net, net->addConcatenation(pooled, 4)->getOutput(0), 3));
  std::vector<uint8_t> const plan = net.build();
  auto fast = load(plan, net.logger);
  auto reference = load(plan, net.logger, true);
  ASSERT_TRUE(fast && reference) << net.logger.text(Severity::kERROR);
  int32_t ours = 0;
  for (auto const& [layer, implementation] : nvinfer_cpu::layerImplementations(*fast))
    ours += layer.rfind("pool", 0) == 0 && implementation.rfind("max_pool_f32_", 0) == 0;
  EXPECT_EQ(ours, 3);

  std::vector<float> const in = randomValues(volume(c.in) * 2, net.random);
  std::vector<float> const want = run(*reference, {in}, 2)[0];
  int const before = omp_get_max_threads();
  std::vector<float> one;
  for (int team : {1, 2, 3, 7, cudart_cpu::availableThreads()}) {
    omp_set_num_threads(team);
    std::vector<float> const got = run(*fast, {in}, 2)[0];
    // The setting outlasts the run, so it is put back before anything is checked.
    omp_set_num_threads(before);
    EXPECT_LT(maxRelativeError(got, want), 1e-4) << team << " threads";
    // The first team has one thread, so later teams must equal its result exactly, while the
    // reference only has to agree within a tolerance.
    if (one.empty()) one = got;
    EXPECT_EQ(got, one) << team << " threads against one";
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, MaxPoolPyramid,
                         testing::Values(PyramidCase{"DetectorOfTwentyCells", Dims3{16, 20, 20}, 64},
                                         PyramidCase{"OddSizesPartialVector", Dims3{5, 13, 9}, 21},
                                         PyramidCase{"FewerRowsThanThreads", Dims3{8, 3, 40}, 32}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
