// Every layer kind: hand-computed cases on both kernel paths, and the fast path against the
// reference on random shapes.

#include <cmath>

#include "engine_fixture.h"

namespace engine_test {
namespace {

using namespace nvinfer1;

using Define = std::function<ITensor*(Net&, ITensor*)>;

// One layer setup with answers known in advance. The dimensions leave out the batch, and input and
// expected each hold a single sample flattened with the last dimension varying fastest; the test
// repeats the sample to fill its batch.
struct HandCase {
  char const* name;
  Dims in;
  std::vector<float> input;
  // Adds the layers under test to the net and returns the one tensor that the test marks as its
  // output.
  Define define;
  // Compared with the dimensions the builder infers, before an engine exists, so a wrong shape
  // rule shows up separately from wrong values.
  Dims outDims;
  std::vector<float> expected;
};

// Weights run output map first, then input channel, then kernel rows and columns. Leaving out b
// passes an empty set of weights, which gives a convolution without bias.
ITensor* conv(Net& n, ITensor* x, int32_t maps, Dims kernel, std::vector<float> w, std::vector<float> b = {}) {
  return n->addConvolutionNd(*x, maps, kernel, n.weights(std::move(w)), n.weights(std::move(b)))->getOutput(0);
}

// A k x k convolution of random weights and bias, padded to keep the size at stride 1.
ITensor* paddedConv(Net& n, ITensor* in, int32_t maps, int32_t k, int32_t stride) {
  // Tensor dimensions carry no batch here, so d[0] is the channel count of a rank 3 input.
  int32_t const c = in->getDimensions().d[0];
  // Each output map needs one k x k kernel per input channel: 16 maps from 4 channels with k = 3
  // take 16 * 4 * 9 = 576 weights.
  IConvolutionLayer* l =
      n->addConvolutionNd(*in, maps, DimsHW{k, k}, n.randomWeights(maps * c * k * k), n.randomWeights(maps));
  l->setStrideNd(DimsHW{stride, stride});
  // The integer half keeps the size for odd k only: with k = 5 the padding is 2 and 130 rows stay
  // 130 + 4 - 5 + 1 = 130, while k = 1 pads nothing. An even k would grow the output by one.
  l->setPaddingNd(DimsHW{k / 2, k / 2});
  return l->getOutput(0);
}

// The size counts the elements taken along each dimension, not the span they cover, so size 3 with
// stride 3 reaches over seven input positions.
ITensor* slice(Net& n, ITensor* x, Dims start, Dims size, Dims stride) {
  return n->addSlice(*x, start, size, stride)->getOutput(0);
}

// Two operands from one input (2, 2, 2): channel 0 as (1, 2, 2) and the first row of channel 1 as
// (1, 1, 2), which broadcasts over the rows.
ITensor* elementwise(Net& n, ITensor* x, ElementWiseOperation op) {
  // With the input 1 to 8 this operand is {1, 2, 3, 4}. It comes first, which matters for the
  // difference, quotient and power.
  ITensor* a = slice(n, x, Dims3{0, 0, 0}, Dims3{1, 2, 2}, Dims3{1, 1, 1});
  // With the input 1 to 8 this is {5, 6}, used again for the second row: the sum gives 1 + 5, 2 +
  // 6, 3 + 5, 4 + 6 = 6, 8, 8, 10. The remaining two input values, 7 and 8, are not read.
  ITensor* b = slice(n, x, Dims3{1, 0, 0}, Dims3{1, 1, 2}, Dims3{1, 1, 1});
  return n->addElementWise(*a, *b, op)->getOutput(0);
}

// Both parameters are set whatever the type. Their meaning depends on it: for kCLIP they are the
// lower and upper bound, for kHARD_SIGMOID the slope and the offset, and kRELU takes no notice of
// them.
ITensor* activation(Net& n, ITensor* x, ActivationType type, float alpha = 0.0f, float beta = 0.0f) {
  IActivationLayer* l = n->addActivation(*x, type);
  l->setAlpha(alpha);
  l->setBeta(beta);
  return l->getOutput(0);
}

// Values equal to their own flat index make slices, transposes and poolings easy to check, since
// an output value tells which element it came from.
std::vector<float> iota(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// Computes the expected values independently of the engine's kernels; the engine's result only has
// to agree within the test's tolerance.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Builds the table of hand-worked cases. The numbers are small and mostly distinct so that a
// swapped axis, a wrong weight order or a missed bias changes the result. Adding an entry is
// enough to have it run on both kernel paths, but its name must be unique and fit for use in a
// test name.
std::vector<HandCase> handCases() {
  // Read as a 3 x 3 plane with rows 1 2 3, 4 5 6 and 7 8 9.
  std::vector<float> const ramp9{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // One value far below zero, one just below, zero itself and one far above, so that the
  // activations are seen on both sides of their bends and limits.
  std::vector<float> const acts{-2.0f, -0.5f, 0.0f, 3.0f};
  return {
      {"ConvolutionSums",
       Dims3{1, 3, 3},
       ramp9,
       [](Net& n, ITensor* x) {
         // The kernel of ones adds up each 2 x 2 window: the first is 1 + 2 + 4 + 5 = 12, plus the
         // bias 0.5.
         return conv(n, x, 1, DimsHW{2, 2}, {1, 1, 1, 1}, {0.5f});
       },
       Dims3{1, 2, 2},
       {12.5f, 16.5f, 24.5f, 28.5f}},
      {"ConvolutionPaddedStrided",
       Dims3{1, 3, 3},
       ramp9,
       [](Net& n, ITensor* x) {
         // Only the centre and the lower-right corner of the kernel are nonzero, which shows that
         // the kernel is applied as written, without being flipped.
         IConvolutionLayer* c =
             n->addConvolutionNd(*x, 1, DimsHW{3, 3}, n.weights({0, 0, 0, 0, 1, 0, 0, 0, 2}), Net::none());
         // With one row of padding at both ends, (3 + 2 - 3) / 2 + 1 = 2 positions fit, so the
         // window centres land on the four corners 1, 3, 7 and 9.
         c->setStrideNd(DimsHW{2, 2});
         c->setPaddingNd(DimsHW{1, 1});
         return c->getOutput(0);
       },
       // centre + 2 x lower-right neighbour, zero outside
       Dims3{1, 2, 2},
       {1 + 2 * 5, 3 + 2 * 0, 7 + 0, 9}},
      {"ConvolutionGroups",
       Dims3{2, 1, 1},
       {3, 5},
       [](Net& n, ITensor* x) {
         // With two groups each output map sees one input channel, so two weights suffice where an
         // ungrouped convolution would need four.
         IConvolutionLayer* c = n->addConvolutionNd(*x, 2, DimsHW{1, 1}, n.weights({2, 10}), Net::none());
         // The groups split the channels: 3 * 2 = 6 and 5 * 10 = 50, with no term mixing the two.
         c->setNbGroups(2);
         return c->getOutput(0);
       },
       Dims3{2, 1, 1},
       {6, 50}},
      {"ConvolutionAcrossChannels",
       Dims3{2, 1, 1},
       {3, 5},
       [](Net& n, ITensor* x) {
         // Fixes the weight order as output map before input channel: 1 * 3 + 2 * 5 = 13 and 3 * 3
         // + 4 * 5 = 29. The transposed order would give 18 and 26.
         return conv(n, x, 2, DimsHW{1, 1}, {1, 2, 3, 4});
       },
       Dims3{2, 1, 1},
       {13, 29}},
      {"ConvolutionDilated",
       Dims3{1, 1, 5},
       {1, 2, 3, 4, 5},
       [](Net& n, ITensor* x) {
         IConvolutionLayer* c = n->addConvolutionNd(*x, 1, DimsHW{1, 2}, n.weights({1, 10}), Net::none());
         // The two taps lie three columns apart, so the kernel spans 4 columns and fits 5 - 4 + 1
         // = 2 times; the first output is 1 * 1 + 10 * 4 = 41.
         c->setDilationNd(DimsHW{1, 3});
         return c->getOutput(0);
       },
       Dims3{1, 1, 2},
       {1 + 40, 2 + 50}},
      {"DeconvolutionStride2",
       Dims3{1, 2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // Each input value writes a scaled copy of the kernel into the output. The powers of ten
         // show which kernel element reached which place.
         IDeconvolutionLayer* d =
             n->addDeconvolutionNd(*x, 1, DimsHW{2, 2}, n.weights({1, 10, 100, 1000}), Net::none());
         // A stride equal to the kernel size keeps the copies apart, and the plane grows to (2 -
         // 1) * 2 + 2 = 4 in each direction.
         d->setStrideNd(DimsHW{2, 2});
         return d->getOutput(0);
       },
       Dims3{1, 4, 4},
       {1, 10, 2, 20, 100, 1000, 200, 2000, 3, 30, 4, 40, 300, 3000, 400, 4000}},
      {"DeconvolutionOverlapsAndBias",
       Dims3{1, 1, 2},
       {1, 2},
       [](Net& n, ITensor* x) {
         // At the default stride of 1 the copies overlap in the middle column and add up. The
         // first map gives 1, 1 + 2, 2 and then 0.5 on each; the second, with kernel {1, -1},
         // gives 1, -1 + 2, -2. The bias is added once per output, not once per copy.
         return n->addDeconvolutionNd(*x, 2, DimsHW{1, 2}, n.weights({1, 1, 1, -1}), n.weights({0.5f, 0}))
             ->getOutput(0);
       },
       Dims3{2, 1, 3},
       {1.5f, 3.5f, 2.5f, 1, 1, -2}},
      {"MaxPooling",
       Dims3{1, 4, 4},
       iota(16),
       [](Net& n, ITensor* x) {
         // In a rising ramp the largest value of a window is its lower-right element, so the first
         // window {0, 1, 4, 5} gives 5.
         IPoolingLayer* p = n->addPoolingNd(*x, PoolingType::kMAX, DimsHW{2, 2});
         p->setStrideNd(DimsHW{2, 2});
         return p->getOutput(0);
       },
       Dims3{1, 2, 2},
       {5, 7, 13, 15}},
      {"AveragePoolingDefaultStride",
       Dims3{1, 2, 3},
       {1, 2, 3, 4, 5, 6},
       [](Net& n, ITensor* x) {
         // No stride is set, and the expected width of 2 pins the default to 1 rather than to the
         // window size: the windows {1, 2, 4, 5} and {2, 3, 5, 6} overlap and average 3 and 4.
         return n->addPoolingNd(*x, PoolingType::kAVERAGE, DimsHW{2, 2})->getOutput(0);
       },
       Dims3{1, 1, 2},
       {3, 4}},
      {"AveragePoolingExcludesPadding",
       Dims3{1, 2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // A 3 x 3 window on a padded 2 x 2 plane covers the four real values at each position, so
         // the sum is 10 everywhere and only the divisor is tested. By default padding is not
         // counted: 10 / 4 = 2.5.
         IPoolingLayer* p = n->addPoolingNd(*x, PoolingType::kAVERAGE, DimsHW{3, 3});
         p->setPaddingNd(DimsHW{1, 1});
         return p->getOutput(0);
       },
       Dims3{1, 2, 2},
       {2.5f, 2.5f, 2.5f, 2.5f}},
      {"AveragePoolingIncludesPadding",
       Dims3{1, 2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         IPoolingLayer* p = n->addPoolingNd(*x, PoolingType::kAVERAGE, DimsHW{3, 3});
         p->setPaddingNd(DimsHW{1, 1});
         // Now the divisor is the full window of nine cells, padding included, which gives 10 / 9
         // from the same sums.
         p->setAverageCountExcludesPadding(false);
         return p->getOutput(0);
       },
       Dims3{1, 2, 2},
       {10.0f / 9, 10.0f / 9, 10.0f / 9, 10.0f / 9}},
      {"BlendPooling",
       Dims3{1, 1, 2},
       {1, 3},
       [](Net& n, ITensor* x) {
         IPoolingLayer* p = n->addPoolingNd(*x, PoolingType::kMAX_AVERAGE_BLEND, DimsHW{1, 2});
         // The factor weighs the maximum and its complement the average: 0.25 * 3 + 0.75 * 2 =
         // 2.25. Swapping the two would give 2.75.
         p->setBlendFactor(0.25f);
         return p->getOutput(0);
       },
       Dims3{1, 1, 1},
       {0.25f * 3 + 0.75f * 2}},
      {"FullyConnected",
       Dims3{3, 1, 1},
       {1, 2, 3},
       [](Net& n, ITensor* x) {
         // The weights hold one row of three per output: {1, 0, 1} gives 1 + 3 = 4 with bias 0,
         // and {2, 2, 2} gives 12 with bias 1.
         return n->addFullyConnected(*x, 2, n.weights({1, 0, 1, 2, 2, 2}), n.weights({0, 1}))->getOutput(0);
       },
       Dims3{2, 1, 1},
       {4, 13}},
      {"FullyConnectedFlattensChannelsAndPlane",
       Dims3{1, 2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // Each weight is a decimal place, so the result 4321 spells out the order in which the
         // plane is flattened, rows before columns.
         return n->addFullyConnected(*x, 1, n.weights({1, 10, 100, 1000}), Net::none())->getOutput(0);
       },
       Dims3{1, 1, 1},
       {4321}},
      {"ScalePerChannelWithPower",
       Dims3{2, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // The weights come as shift, scale, power, and the result is (x * scale + shift) ^ power.
         // The second channel gives (3 * 3 - 1) ^ 2 = 64 and (4 * 3 - 1) ^ 2 = 121.
         return n->addScale(*x, ScaleMode::kCHANNEL, n.weights({1, -1}), n.weights({2, 3}), n.weights({1, 2}))
             ->getOutput(0);
       },
       Dims3{2, 1, 2},
       {3, 5, 64, 121}},
      {"ScaleUniform",
       Dims3{2, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // A single shift and a single scale serve the whole tensor, giving 2x + 1; without a
         // power the result is left linear.
         return n->addScale(*x, ScaleMode::kUNIFORM, n.weights({1}), n.weights({2}), Net::none())->getOutput(0);
       },
       Dims3{2, 1, 2},
       {3, 5, 7, 9}},
      {"ScalePerElement",
       Dims3{2, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // There is one scale for each of the four elements, equal to the input itself, so the
         // output is its square. The missing shift counts as 0.
         return n->addScale(*x, ScaleMode::kELEMENTWISE, Net::none(), n.weights({1, 2, 3, 4}), Net::none())
             ->getOutput(0);
       },
       Dims3{2, 1, 2},
       {1, 4, 9, 16}},
      {"Relu",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kRELU); },
       Dims3{1, 1, 4},
       {0, 0, 0, 3}},
      {"LeakyRelu",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kLEAKY_RELU, 0.1f); },
       Dims3{1, 1, 4},
       {-0.2f, -0.05f, 0, 3}},
      {"Sigmoid",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kSIGMOID); },
       Dims3{1, 1, 4},
       {sigmoid(-2), sigmoid(-0.5f), 0.5f, sigmoid(3)}},
      {"Tanh",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kTANH); },
       Dims3{1, 1, 4},
       {std::tanh(-2.0f), std::tanh(-0.5f), 0, std::tanh(3.0f)}},
      {"Clip",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kCLIP, -1, 1); },
       Dims3{1, 1, 4},
       {-1, -0.5f, 0, 1}},
      {"Elu",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kELU, 2); },
       Dims3{1, 1, 4},
       {2 * (std::exp(-2.0f) - 1), 2 * (std::exp(-0.5f) - 1), 0, 3}},
      {"HardSigmoid",
       Dims3{1, 1, 4},
       acts,
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kHARD_SIGMOID, 0.5f, 0.5f); },
       Dims3{1, 1, 4},
       {0, 0.25f, 0.5f, 1}},
      {"Sum",
       Dims3{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kSUM); },
       Dims3{1, 2, 2},
       {6, 8, 8, 10}},
      {"Prod",
       Dims3{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kPROD); },
       Dims3{1, 2, 2},
       {5, 12, 15, 24}},
      {"Sub",
       Dims3{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kSUB); },
       Dims3{1, 2, 2},
       {-4, -4, -2, -2}},
      {"Div",
       Dims3{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kDIV); },
       Dims3{1, 2, 2},
       {0.2f, 2.0f / 6, 0.6f, 4.0f / 6}},
      {"Max",
       Dims3{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kMAX); },
       Dims3{1, 2, 2},
       {5, 6, 5, 6}},
      {"Min",
       Dims3{2, 2, 2},
       {1, 2, 3, 7, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kMIN); },
       Dims3{1, 2, 2},
       {1, 2, 3, 6}},
      {"Pow",
       Dims3{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Net& n, ITensor* x) { return elementwise(n, x, ElementWiseOperation::kPOW); },
       Dims3{1, 2, 2},
       {1, 64, 243, 4096}},
      {"ConcatenationDefaultAxisRank3",
       Dims3{2, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // The same tensor may appear more than once in the list, and its data must then be copied
         // twice.
         ITensor* both[] = {x, x};
         // Without setAxis a rank 3 input is joined on its first dimension, the channels, so the
         // two copies follow each other whole.
         return n->addConcatenation(both, 2)->getOutput(0);
       },
       Dims3{4, 1, 2},
       {1, 2, 3, 4, 1, 2, 3, 4}},
      {"ConcatenationDefaultAxisRank4",
       Dims4{2, 1, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         ITensor* both[] = {x, x};
         // At rank 4 the default moves to dimension 1, the third from the end. The copies are
         // therefore interleaved per leading index: 1 2 1 2, then 3 4 3 4.
         return n->addConcatenation(both, 2)->getOutput(0);
       },
       Dims4{2, 2, 1, 2},
       {1, 2, 1, 2, 3, 4, 3, 4}},
      {"ConcatenationDefaultAxisRank2",
       Dims2{2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         ITensor* both[] = {x, x};
         // Rank 2 has no third dimension from the end, and the default falls back to dimension 0.
         return n->addConcatenation(both, 2)->getOutput(0);
       },
       Dims2{4, 2},
       {1, 2, 3, 4, 1, 2, 3, 4}},
      {"ConcatenationOfOneInput",
       Dims3{2, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         // A list of one makes the layer a plain copy, an edge case for code that works out
         // offsets between inputs.
         ITensor* one[] = {x};
         return n->addConcatenation(one, 1)->getOutput(0);
       },
       Dims3{2, 1, 2},
       {1, 2, 3, 4}},
      {"ConcatenationLastAxis",
       Dims3{2, 1, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         ITensor* both[] = {x, x};
         IConcatenationLayer* c = n->addConcatenation(both, 2);
         // Joining on the innermost dimension makes each contiguous run just two values long, the
         // opposite extreme to joining whole channels.
         c->setAxis(2);
         return c->getOutput(0);
       },
       Dims3{2, 1, 4},
       {1, 2, 1, 2, 3, 4, 3, 4}},
      {"SliceStrided",
       Dims3{1, 1, 10},
       iota(10),
       [](Net& n, ITensor* x) {
         // Starting at 1 with step 3 reads the indices 1, 4 and 7, and the input values equal
         // their indices.
         return slice(n, x, Dims3{0, 0, 1}, Dims3{1, 1, 3}, Dims3{1, 1, 3});
       },
       Dims3{1, 1, 3},
       {1, 4, 7}},
      {"SliceBackwards",
       Dims3{1, 1, 10},
       iota(10),
       [](Net& n, ITensor* x) {
         // A negative stride walks towards the front from the start index, reading 8, 5 and 2.
         return slice(n, x, Dims3{0, 0, 8}, Dims3{1, 1, 3}, Dims3{1, 1, -3});
       },
       Dims3{1, 1, 3},
       {8, 5, 2}},
      {"SliceChannels",
       Dims3{3, 1, 2},
       iota(6),
       [](Net& n, ITensor* x) {
         // Skipping the first channel with unit steps leaves one contiguous block, beginning at
         // flat index 2.
         return slice(n, x, Dims3{1, 0, 0}, Dims3{2, 1, 2}, Dims3{1, 1, 1});
       },
       Dims3{2, 1, 2},
       {2, 3, 4, 5}},
      {"ShuffleReshapeWithZeroAndMinusOne", Dims3{2, 3, 1}, iota(6),
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         // A 0 copies the input dimension at the same position, here 2, and -1 stands for whatever
         // is left: 6 / 2 = 3. The data keeps its order.
         s->setReshapeDimensions(Dims2{0, -1});
         return s->getOutput(0);
       },
       Dims2{2, 3}, iota(6)},
      {"ShuffleFirstTranspose",
       Dims3{2, 3, 1},
       iota(6),
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         // Output dimension i takes input dimension order[i], so (2, 3, 1) becomes (3, 2, 1) and
         // the rows 0 1 2 and 3 4 5 are read by columns.
         s->setFirstTranspose(Permutation{{1, 0, 2}});
         return s->getOutput(0);
       },
       Dims3{3, 2, 1},
       {0, 3, 1, 4, 2, 5}},
      {"ShuffleReshapeThenSecondTranspose",
       Dims3{1, 6, 1},
       iota(6),
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         s->setReshapeDimensions(Dims2{2, 3});
         // Applied after the reshape, so the permutation has the rank of the reshaped tensor, two,
         // and not that of the input.
         s->setSecondTranspose(Permutation{{1, 0}});
         return s->getOutput(0);
       },
       Dims2{3, 2},
       {0, 3, 1, 4, 2, 5}},
      {"ShuffleAllThree",
       Dims3{2, 2, 2},
       iota(8),
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         s->setFirstTranspose(Permutation{{2, 0, 1}});  // (2, 2, 2) with w first
         s->setReshapeDimensions(Dims2{2, 4});
         // Turns the two rows of four into four rows of two, pairing 0 with 1, 2 with 3 and so on.
         // Skipping any step or changing the order of the steps would break the rising sequence.
         s->setSecondTranspose(Permutation{{1, 0}});
         return s->getOutput(0);
       },
       // first transpose: t[w][c][h] = x[c][h][w] = 4c + 2h + w -> rows w: [0 2 4 6], [1 3 5 7]
       Dims2{4, 2},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"ResizeNearestByScales",
       Dims3{1, 2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         IResizeLayer* r = n->addResize(*x);
         r->setResizeMode(ResizeMode::kNEAREST);
         float const scales[] = {1, 2, 2};
         // There is one scale per dimension of the tensor, channels included, hence the leading 1
         // and the count of 3.
         r->setScales(scales, 3);
         return r->getOutput(0);
       },
       Dims3{1, 4, 4},
       {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"ResizeNearestToDimensions",
       Dims3{1, 2, 2},
       {1, 2, 3, 4},
       [](Net& n, ITensor* x) {
         IResizeLayer* r = n->addResize(*x);
         // Going from 2 to 3 is a scale of 1.5, and the source index is rounded down: 0 / 1.5, 1 /
         // 1.5 and 2 / 1.5 give 0, 0 and 1. Each row therefore repeats its first value, and the
         // first row is repeated as well.
         r->setOutputDimensions(Dims3{1, 3, 3});
         return r->getOutput(0);
       },
       Dims3{1, 3, 3},
       {1, 1, 2, 1, 1, 2, 3, 3, 4}},
      {"SoftMaxDefaultAxis",
       Dims3{2, 1, 2},
       {0, 0, std::log(3.0f), 0},
       [](Net& n, ITensor* x) { return n->addSoftMax(*x)->getOutput(0); },
       Dims3{2, 1, 2},
       {0.25f, 0.5f, 0.75f, 0.5f}},
      {"SoftMaxLastAxis",
       Dims3{2, 1, 2},
       {0, 0, std::log(3.0f), 0},
       [](Net& n, ITensor* x) {
         ISoftMaxLayer* s = n->addSoftMax(*x);
         // The axes are a bit mask, so bit 2 selects the last dimension. The second channel holds
         // log 3 and 0, whose exponentials 3 and 1 normalise to 0.75 and 0.25; over channels the
         // same input gives 0.25 and 0.75 in its first column.
         s->setAxes(1u << 2);
         return s->getOutput(0);
       },
       Dims3{2, 1, 2},
       {0.5f, 0.5f, 0.75f, 0.25f}},
  };
}

// The flag beside the case picks the kernel path: true loads the engine with the reference
// kernels, false with the fast ones.
class HandComputed : public ::testing::TestWithParam<std::tuple<HandCase, bool>> {};

TEST_P(HandComputed, MatchesOnBothKernelPaths) {
  auto const& [c, reference] = GetParam();
  Net net;
  // The batch is not part of the tensor dimensions, so room for the two samples run below has to
  // be declared on the builder.
  net.builder->setMaxBatchSize(2);
  ITensor* out = c.define(net, net.input(c.in));
  Dims dims = out->getDimensions();
  EXPECT_EQ(dims.nbDims, c.outDims.nbDims);
  // Non-fatal checks, so one run reports each dimension that differs along with any wrong values.
  for (int32_t i = 0; i < dims.nbDims; ++i) EXPECT_EQ(dims.d[i], c.outDims.d[i]) << "dimension " << i;
  net.output(out);
  std::vector<uint8_t> plan = net.build();
  // Fatal, because there would be nothing to load from an empty plan; the logged errors say why
  // the build failed.
  ASSERT_FALSE(plan.empty()) << net.logger.text(Severity::kERROR);
  auto engine = load(plan, net.logger, reference);
  ASSERT_NE(engine, nullptr) << net.logger.text(Severity::kERROR);
  // Two samples: the second is the first plus 100 where the output is linear in it, so check
  // the first and that the second was computed from its own sample.
  std::vector<float> input = c.input;
  // Both samples hold the same values, which is why the comparison below can reuse the expected
  // values modulo their count.
  input.insert(input.end(), c.input.begin(), c.input.end());
  // One vector goes in per network input and one comes back per output, each with the samples of
  // the batch one after the other.
  std::vector<std::vector<float>> result = run(*engine, {input}, 2);
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].size(), 2 * c.expected.size());
  // The tolerance grows with the expected value: it is 0.00001 at 0 and about 0.041 at 4096. A
  // purely relative bound would demand exact zeros.
  for (size_t i = 0; i < result[0].size(); ++i)
    EXPECT_NEAR(result[0][i], c.expected[i % c.expected.size()],
                1e-5 * (1 + std::fabs(c.expected[i % c.expected.size()])))
        << "element " << i;
}

// Crosses each case with both values of the flag, so a table entry yields two tests.
INSTANTIATE_TEST_SUITE_P(Layers, HandComputed, ::testing::Combine(::testing::ValuesIn(handCases()), ::testing::Bool()),
                         [](auto const& info) {
                           // Test names must be unique within the suite, and the suffix keeps the
                           // two runs of a case apart, as in Relu_Fast and Relu_Reference.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Reference" : "_Fast");
                         });

// A network without expected values: the reference path supplies them, so shapes can be large and
// awkward. Only the input shape and the layers need to be given.
struct RandomCase {
  char const* name;
  Dims in;
  Define define;
  // Entries that leave this out expect no such layer at all. The count matters because a layer
  // that quietly fell back to another kernel could still give the right values.
  int32_t primitives = 0;  // layers the fast engine runs on oneDNN
};

// Lets the factories below end in the same way for convolution, deconvolution and pooling layers,
// which share this base type.
ITensor* windowed(ILayer* layer) { return layer->getOutput(0); }

// Builds the table for the comparison of the two paths. The three local factories return a define
// callback for a square window; layers with uneven kernels or paddings, and whole chains, are
// written out in their entries.
std::vector<RandomCase> randomCases() {
  auto convolution = [](int32_t maps, int32_t k, int32_t s, int32_t p, int32_t groups = 1, int32_t dilation = 1,
                        bool bias = true) {
    // Captures by value, since the returned callback is called long after the factory's own
    // arguments are gone.
    return [=](Net& n, ITensor* x) {
      int32_t const c = x->getDimensions().d[0];
      // Grouping divides the weights needed: 9 maps of 6 channels in 3 groups with k = 3 take 9 *
      // 6 / 3 * 9 = 162. The product is formed before the division, in 64 bits.
      IConvolutionLayer* l =
          n->addConvolutionNd(*x, maps, DimsHW{k, k}, n.randomWeights(int64_t{maps} * c / groups * k * k),
                              bias ? n.randomWeights(maps) : Net::none());
      l->setStrideNd(DimsHW{s, s});
      l->setPaddingNd(DimsHW{p, p});
      l->setNbGroups(groups);
      l->setDilationNd(DimsHW{dilation, dilation});
      return windowed(l);
    };
  };
  // The counterpart for transposed convolutions, always with a bias and without dilation. Its
  // weight count is the same product of channels, maps and kernel area over the groups.
  auto deconvolution = [](int32_t maps, int32_t k, int32_t s, int32_t p, int32_t groups = 1) {
    return [=](Net& n, ITensor* x) {
      int32_t const c = x->getDimensions().d[0];
      IDeconvolutionLayer* l = n->addDeconvolutionNd(
          *x, maps, DimsHW{k, k}, n.randomWeights(int64_t{c} * maps / groups * k * k), n.randomWeights(maps));
      l->setStrideNd(DimsHW{s, s});
      l->setPaddingNd(DimsHW{p, p});
      l->setNbGroups(groups);
      return windowed(l);
    };
  };
  // The exclude flag changes only averages over padded windows; it is set for max poolings too,
  // where there is no divisor to change.
  auto pooling = [](PoolingType type, int32_t k, int32_t s, int32_t p, bool exclude = true) {
    return [=](Net& n, ITensor* x) {
      IPoolingLayer* l = n->addPoolingNd(*x, type, DimsHW{k, k});
      l->setStrideNd(DimsHW{s, s});
      l->setPaddingNd(DimsHW{p, p});
      l->setAverageCountExcludesPadding(exclude);
      return windowed(l);
    };
  };
  // The last number of an entry is the expected primitive count, which covers the whole network
  // and not only the layer the entry is named after.
  return {
      {"Conv3x3Pad1", Dims3{5, 13, 11}, convolution(7, 3, 1, 1), 1},
      {"Conv5x5Stride2", Dims3{3, 17, 19}, convolution(10, 5, 2, 2), 1},
      {"Conv1x1NoBias", Dims3{17, 8, 7}, convolution(9, 1, 1, 0, 1, 1, false), 1},
      // A few maps summed from plain ones: more pixels than a piece, and a piece's tail.
      {"Conv1x1FewMapsOfPlainMaps", Dims3{16, 37, 41}, convolution(3, 1, 1, 0), 1},
      {"Conv1x1ExpectedBinOfDfl", Dims3{16, 4, 300},
       [=](Net& n, ITensor* x) { return convolution(1, 1, 1, 0, 1, 1, false)(n, n->addSoftMax(*x)->getOutput(0)); }, 1},
      {"ConvGroupsDilated", Dims3{6, 11, 9}, convolution(9, 3, 1, 2, 3, 2), 1},
      {"ConvStride3OddSizes", Dims3{19, 23, 5}, convolution(33, 3, 3, 1), 1},
      {"ConvAsymmetricPadding", Dims3{4, 9, 10},
       [](Net& n, ITensor* x) {
         IConvolutionLayer* l = n->addConvolutionNd(*x, 5, DimsHW{3, 2}, n.randomWeights(5 * 4 * 3 * 2), Net::none());
         // Two rows are added above and one column on the right, so a 3 x 2 kernel keeps the
         // plane: 9 + 2 - 3 + 1 = 9 rows and 10 + 1 - 2 + 1 = 10 columns. Mixing up the two ends
         // would shift the result without changing its shape.
         l->setPrePadding(DimsHW{2, 0});
         l->setPostPadding(DimsHW{0, 1});
         return windowed(l);
       },
       1},
      {"ConvSameUpperStride2", Dims3{3, 10, 7},
       [](Net& n, ITensor* x) {
         IConvolutionLayer* l =
             n->addConvolutionNd(*x, 4, DimsHW{4, 3}, n.randomWeights(4 * 3 * 4 * 3), n.randomWeights(4));
         l->setStrideNd(DimsHW{2, 2});
         // The padding follows from the output size, which is the input over the stride, rounded
         // up: 10 rows give 5 and 7 columns give 4. The rows then need (5 - 1) * 2 + 4 - 10 = 2 of
         // padding.
         l->setPaddingMode(PaddingMode::kSAME_UPPER);
         return windowed(l);
       },
       1},
      {"ConvRoundUp", Dims3{3, 10, 9},
       [](Net& n, ITensor* x) {
         IConvolutionLayer* l = n->addConvolutionNd(*x, 4, DimsHW{3, 3}, n.randomWeights(4 * 3 * 3 * 3), Net::none());
         l->setStrideNd(DimsHW{2, 2});
         // Rounding up matters for the rows only: (10 - 3) / 2 = 3.5 becomes 4, so there is a
         // fifth window that runs past the lower edge. The columns divide evenly, (9 - 3) / 2 = 3.
         l->setPaddingMode(PaddingMode::kEXPLICIT_ROUND_UP);
         return windowed(l);
       },
       1},
      // Values between convolutions only stay in their blocked layout, padded channels included;
      // the one also used as a residual stays plain.
      {"ConvChainsKeepBlockedLayouts", Dims3{3, 20, 17},
       [](Net& n, ITensor* x) {
         auto layer = [&](ITensor* in, int32_t maps, int32_t k, int32_t stride) {
           return n->addActivation(*paddedConv(n, in, maps, k, stride), ActivationType::kRELU)->getOutput(0);
         };
         // The strided second layer takes the 20 x 17 plane to 10 x 9. Its result has two readers,
         // the next convolution and the sum.
         ITensor* b = layer(layer(x, 24, 3, 1), 32, 3, 2);
         // The pointwise layer must keep 32 maps and the plane size, or the two operands of the
         // sum would not match.
         ITensor* c = n->addElementWise(*layer(b, 32, 1, 1), *b, ElementWiseOperation::kSUM)->getOutput(0);
         return layer(layer(c, 16, 3, 1), 20, 3, 1);
       },
       5},
      // Enough rows and work for the channels-last convolutions inside to run in bands of rows,
      // strided, padded at either end and summed with a residual.
      {"ConvRowsInBands", Dims3{4, 130, 96},
       [](Net& n, ITensor* x) {
         auto layer = [&](ITensor* in, int32_t maps, int32_t k, int32_t stride) {
           return paddedConv(n, in, maps, k, stride);
         };
         // The stride of 2 turns 130 x 96 into 65 x 48, an odd number of rows to divide into
         // bands.
         ITensor* a = layer(layer(x, 16, 3, 1), 16, 3, 2);
         ITensor* s = n->addActivation(*layer(a, 16, 5, 1), ActivationType::kRELU)->getOutput(0);
         // The 5 x 5 layer between keeps both maps and size, so its activated output can be added
         // to its own input.
         ITensor* b = n->addElementWise(*s, *a, ElementWiseOperation::kSUM)->getOutput(0);
         return layer(b, 3, 1, 1);
       },
       4},
      // Channels-last poolings with work for bands of rows, padded at either end: max (on our own
      // kernel), then average with and without the padding counted (on oneDNN).
      {"PoolingRowsInBands", Dims3{3, 121, 60},
       [](Net& n, ITensor* x) {
         // Widens 3 channels to 32 before the poolings, which puts them between two convolutions
         // instead of next to the plain input.
         ITensor* wide =
             n->addConvolutionNd(*x, 32, DimsHW{1, 1}, n.randomWeights(32 * 3), n.randomWeights(32))->getOutput(0);
         IPoolingLayer* max = n->addPoolingNd(*wide, PoolingType::kMAX, DimsHW{5, 5});
         // No stride is set on the three poolings, so with half the window as padding each keeps
         // the plane at 121 x 60.
         max->setPaddingNd(DimsHW{2, 2});
         IPoolingLayer* counted = n->addPoolingNd(*max->getOutput(0), PoolingType::kAVERAGE, DimsHW{3, 3});
         counted->setPaddingNd(DimsHW{1, 1});
         counted->setAverageCountExcludesPadding(false);
         IPoolingLayer* excluded = n->addPoolingNd(*counted->getOutput(0), PoolingType::kAVERAGE, DimsHW{3, 3});
         excluded->setPaddingNd(DimsHW{1, 1});
         return n->addConvolutionNd(*excluded->getOutput(0), 2, DimsHW{1, 1}, n.randomWeights(2 * 32), Net::none())
             ->getOutput(0);
       },
       5},
      // A pointwise convolution whose primitive packs its weights for the height of its input, so
      // that its bands need them packed anew.
      {"ConvBandsPackTheirOwnWeights", Dims3{16, 20, 20},
       [](Net& n, ITensor* x) {
         // The channel count of the input is passed by hand and must agree with the maps of the
         // layer before, as it sets the number of weights.
         auto pointwise = [&](ITensor* in, int32_t from, int32_t maps) {
           return n->addConvolutionNd(*in, maps, DimsHW{1, 1}, n.randomWeights(maps * from), n.randomWeights(maps))
               ->getOutput(0);
         };
         return pointwise(pointwise(pointwise(x, 16, 256), 256, 128), 128, 4);
       },
       3},
      {"ConvFusedSiluAndResidual", Dims3{6, 9, 11},
       [](Net& n, ITensor* x) {
         IConvolutionLayer* c =
             n->addConvolutionNd(*x, 6, DimsHW{3, 3}, n.randomWeights(6 * 6 * 9), n.randomWeights(6));
         c->setPaddingNd(DimsHW{1, 1});
         ITensor* s = n->addActivation(*c->getOutput(0), ActivationType::kSIGMOID)->getOutput(0);
         // The convolution's output is read twice, by the sigmoid and by this product, and
         // together they form x * sigmoid(x). The expected count stays 1 for the whole network.
         ITensor* silu = n->addElementWise(*c->getOutput(0), *s, ElementWiseOperation::kPROD)->getOutput(0);
         // Six maps and a padding of 1 give the convolution the shape of the network's input,
         // which this sum needs.
         return n->addElementWise(*x, *silu, ElementWiseOperation::kSUM)->getOutput(0);
       },
       1},
      {"Deconv2x2Stride2", Dims3{6, 5, 7}, deconvolution(5, 2, 2, 0), 1},
      {"Deconv3x3Stride2Pad1", Dims3{4, 6, 6}, deconvolution(3, 3, 2, 1), 1},
      {"DeconvGroups", Dims3{4, 5, 3}, deconvolution(6, 3, 1, 1, 2), 1},
      {"MaxPool3Stride2Pad1", Dims3{7, 15, 13}, pooling(PoolingType::kMAX, 3, 2, 1), 1},
      {"MaxPool5Stride1Pad2", Dims3{9, 10, 11}, pooling(PoolingType::kMAX, 5, 1, 2), 1},
      {"AvgPool2Stride2", Dims3{5, 10, 9}, pooling(PoolingType::kAVERAGE, 2, 2, 0), 1},
      {"AvgPoolIncludePadding", Dims3{3, 7, 8}, pooling(PoolingType::kAVERAGE, 3, 1, 1, false), 1},
      {"AvgPoolWholePlane", Dims3{21, 9, 9}, pooling(PoolingType::kAVERAGE, 9, 1, 0), 1},
      {"FullyConnected", Dims3{13, 3, 5},
       [](Net& n, ITensor* x) {
         // The input is flattened to 13 * 3 * 5 = 195 values, each with a weight for each of the 9
         // outputs.
         return n->addFullyConnected(*x, 9, n.randomWeights(9 * 13 * 3 * 5), n.randomWeights(9))->getOutput(0);
       },
       1},
      // One row per sample, with enough weights for the outputs to be shared among threads.
      {"FullyConnectedOutputsOnThreads", Dims3{300, 2, 2},
       [](Net& n, ITensor* x) {
         return n->addFullyConnected(*x, 1000, n.randomWeights(1000 * 1200), n.randomWeights(1000))->getOutput(0);
       },
       1},
      // Outputs beyond the last whole block of rows, inputs beyond the last whole vector, no bias,
      // on threads.
      {"FullyConnectedOddSizesOnThreads", Dims3{37, 3, 3},
       [](Net& n, ITensor* x) {
         // The 37 * 3 * 3 = 333 inputs and 1001 outputs are both odd, so neither divides evenly
         // into blocks of a power of two.
         return n->addFullyConnected(*x, 1001, n.randomWeights(1001 * 333), Net::none())->getOutput(0);
       },
       1},
      // Fewer inputs than a vector holds, fewer outputs than a block of rows.
      {"FullyConnectedFewInputsAndOutputs", Dims3{5, 1, 1},
       [](Net& n, ITensor* x) {
         return n->addFullyConnected(*x, 3, n.randomWeights(3 * 5), n.randomWeights(3))->getOutput(0);
       },
       1},
      {"FullyConnectedRank4", Dims4{3, 7, 1, 1},
       [](Net& n, ITensor* x) {
         // At rank 4 only the last three dimensions are flattened. The leading 3 counts rows that
         // share the same 5 * 7 weights.
         return n->addFullyConnected(*x, 5, n.randomWeights(5 * 7), Net::none())->getOutput(0);
       },
       1},
      {"ScaleChannelPower", Dims3{5, 6, 7},
       [](Net& n, ITensor* x) {
         // The powers cover the identity, a square, a cube and a root. The root has no real value
         // for a negative base, and the shift of 3 on that channel moves the base upwards.
         return n
             ->addScale(*x, ScaleMode::kCHANNEL, n.weights({2, 3, 2.5f, 4, 3}), n.randomWeights(5),
                        n.weights({1, 2, 1, 3, 0.5f}))
             ->getOutput(0);
       }},
      {"ScaleElementwiseAxis1", Dims3{3, 4, 5},
       [](Net& n, ITensor* x) {
         // With the channel axis at 1, the elementwise weights cover dimensions 1 and 2, 4 * 5 =
         // 20 of them, and are used again for each of the 3 leading indices.
         return n->addScaleNd(*x, ScaleMode::kELEMENTWISE, n.randomWeights(20), n.randomWeights(20), Net::none(), 1)
             ->getOutput(0);
       }},
      {"Silu", Dims3{3, 17, 33},
       [](Net& n, ITensor* x) {
         // The same two layers as in the convolution case but fed by the network input, so no
         // convolution is there to take them in.
         ITensor* s = n->addActivation(*x, ActivationType::kSIGMOID)->getOutput(0);
         return n->addElementWise(*x, *s, ElementWiseOperation::kPROD)->getOutput(0);
       }},
      {"Softplus", Dims3{2, 3, 5},
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kSOFTPLUS, 1.5f, 0.5f); }},
      {"Selu", Dims3{2, 3, 5}, [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kSELU, 1.6f, 1.05f); }},
      {"ScaledTanh", Dims3{2, 3, 5},
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kSCALED_TANH, 1.7f, 0.66f); }},
      {"Softsign", Dims3{2, 3, 5}, [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kSOFTSIGN); }},
      {"ThresholdedRelu", Dims3{2, 3, 5},
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kTHRESHOLDED_RELU, 0.2f); }},
      {"BroadcastRows", Dims3{4, 5, 7},
       [](Net& n, ITensor* x) {
         // Row 2 of each channel is subtracted from the five rows of that channel, so the second
         // operand repeats along the middle dimension.
         ITensor* row = slice(n, x, Dims3{0, 2, 0}, Dims3{4, 1, 7}, Dims3{1, 1, 1});
         return n->addElementWise(*x, *row, ElementWiseOperation::kSUB)->getOutput(0);
       }},
      {"BroadcastColumnAndChannel", Dims3{4, 5, 7},
       [](Net& n, ITensor* x) {
         ITensor* column = slice(n, x, Dims3{1, 0, 3}, Dims3{1, 5, 1}, Dims3{1, 1, 1});
         // The small operand stands on the left here and repeats along two dimensions that are not
         // adjacent, channels and columns.
         return n->addElementWise(*column, *x, ElementWiseOperation::kMAX)->getOutput(0);
       }},
      {"FloorDivide", Dims3{2, 3, 5},
       [](Net& n, ITensor* x) {
         // Dividend and divisor are the first and second channel of the same random input.
         ITensor* a = slice(n, x, Dims3{0, 0, 0}, Dims3{1, 3, 5}, Dims3{1, 1, 1});
         ITensor* b = slice(n, x, Dims3{1, 0, 0}, Dims3{1, 3, 5}, Dims3{1, 1, 1});
         return n->addElementWise(*a, *b, ElementWiseOperation::kFLOOR_DIV)->getOutput(0);
       }},
      {"ConcatenationMiddleAxis", Dims3{3, 4, 5},
       [](Net& n, ITensor* x) {
         ITensor* part = slice(n, x, Dims3{0, 1, 0}, Dims3{3, 2, 5}, Dims3{1, 1, 1});
         // Inputs of different length along the axis, 4, 2 and 4 rows, make a result of 10 rows;
         // the offsets cannot come from a single common size.
         ITensor* in[] = {x, part, x};
         IConcatenationLayer* c = n->addConcatenation(in, 3);
         c->setAxis(1);
         return c->getOutput(0);
       }},
      {"SliceStepsEverywhere", Dims3{7, 9, 11},
       [](Net& n, ITensor* x) {
         // Each dimension steps, two of them backwards: channels 6, 4, 2, rows 1, 3, 5, 7 and
         // columns 10, 7, 4, 1. The ends stay inside 7 x 9 x 11.
         return slice(n, x, Dims3{6, 1, 10}, Dims3{3, 4, 4}, Dims3{-2, 2, -3});
       }},
      {"ShuffleDflLike", Dims2{64, 37},
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         // Splits the 64 rows into 4 groups of 16, and the transpose then brings the 16 to the
         // front, giving (16, 4, 37).
         s->setReshapeDimensions(Dims3{4, 16, 37});
         s->setSecondTranspose(Permutation{{1, 0, 2}});
         return s->getOutput(0);
       }},
      {"ShuffleTransposeBoth", Dims3{3, 4, 5},
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         s->setFirstTranspose(Permutation{{2, 0, 1}});
         // The first transpose gives (5, 3, 4), and its 60 values are regrouped as 10 x 6 across
         // the old dimension borders, so the two transposes cannot be merged into one.
         s->setReshapeDimensions(Dims2{10, 6});
         s->setSecondTranspose(Permutation{{1, 0}});
         return s->getOutput(0);
       }},
      {"ResizeNonInteger", Dims3{3, 5, 7},
       [](Net& n, ITensor* x) {
         IResizeLayer* r = n->addResize(*x);
         // The scales 11 / 5 and 9 / 7 are not whole, so source rows and columns are repeated
         // unevenly.
         r->setOutputDimensions(Dims3{3, 11, 9});
         return r->getOutput(0);
       }},
      {"SoftMaxBinsOfDfl", Dims3{16, 4, 300}, [](Net& n, ITensor* x) { return n->addSoftMax(*x)->getOutput(0); }},
      // Logits spread over hundreds: exponentials far below the smallest normal float, and the
      // largest of each column far above 88.
      {"SoftMaxWideLogits", Dims3{16, 4, 300},
       [](Net& n, ITensor* x) {
         // The weights are a shift of 0 and a scale of 300, which stretches the random input
         // before the softmax.
         ITensor* wide =
             n->addScale(*x, ScaleMode::kUNIFORM, n.weights({0}), n.weights({300}), Net::none())->getOutput(0);
         return n->addSoftMax(*wide)->getOutput(0);
       }},
      {"SoftMaxMiddleAxis", Dims3{3, 7, 5},
       [](Net& n, ITensor* x) {
         ISoftMaxLayer* s = n->addSoftMax(*x);
         // Bit 1 normalises along the 7 rows, so the values of one sum lie 5 apart in memory.
         s->setAxes(1u << 1);
         return s->getOutput(0);
       }},
      // Large enough for the loops to share their work among threads.
      {"ThreadsShareAConcatenation", Dims3{32, 30, 40},
       [](Net& n, ITensor* x) {
         // Rows 3 to 19, so the two inputs bring 30 and 17 rows to each of the 32 channels.
         ITensor* part = slice(n, x, Dims3{0, 3, 0}, Dims3{32, 17, 40}, Dims3{1, 1, 1});
         ITensor* in[] = {x, part};
         IConcatenationLayer* c = n->addConcatenation(in, 2);
         c->setAxis(1);
         return c->getOutput(0);
       }},
      // Blocks of several pieces and a part of one, which the threads share.
      {"ThreadsShareTheBlocksOfAConcatenation", Dims3{4, 100, 97},
       [](Net& n, ITensor* x) {
         ITensor* part = slice(n, x, Dims3{1, 0, 0}, Dims3{2, 100, 97}, Dims3{1, 1, 1});
         ITensor* in[] = {x, part};
         // With the default axis the inputs follow each other as whole blocks, 4 channels and then
         // 2.
         return n->addConcatenation(in, 2)->getOutput(0);
       }},
      {"ThreadsShareASteppedSlice", Dims3{32, 40, 80},
       [](Net& n, ITensor* x) {
         // Columns 79, 77 and so on down to 1, 40 in number, from rows 1 to 39: the last element
         // read is still inside the plane.
         return slice(n, x, Dims3{0, 1, 79}, Dims3{32, 39, 40}, Dims3{1, 1, -2});
       }},
      {"ThreadsShareATranspose", Dims3{32, 40, 40},
       [](Net& n, ITensor* x) {
         IShuffleLayer* s = n->addShuffle(*x);
         // Moves the innermost dimension to the front, so neighbouring output values lie 40 apart
         // in the input.
         s->setFirstTranspose(Permutation{{2, 0, 1}});
         return s->getOutput(0);
       }},
      {"ThreadsShareAResize", Dims3{16, 30, 40},
       [](Net& n, ITensor* x) {
         IResizeLayer* r = n->addResize(*x);
         // Doubles both sides of the plane and leaves the channels as they are.
         r->setOutputDimensions(Dims3{16, 60, 80});
         return r->getOutput(0);
       }},
      {"ThreadsShareABroadcast", Dims3{32, 40, 40},
       [](Net& n, ITensor* x) {
         ITensor* row = slice(n, x, Dims3{0, 7, 0}, Dims3{32, 1, 40}, Dims3{1, 1, 1});
         return n->addElementWise(*x, *row, ElementWiseOperation::kPROD)->getOutput(0);
       }},
      {"ThreadsShareAScale", Dims3{32, 40, 40},
       [](Net& n, ITensor* x) {
         return n->addScale(*x, ScaleMode::kCHANNEL, n.randomWeights(32), n.randomWeights(32), Net::none())
             ->getOutput(0);
       }},
      {"ThreadsShareAnActivation", Dims3{16, 32, 32},
       [](Net& n, ITensor* x) { return activation(n, x, ActivationType::kSOFTPLUS, 1.5f, 0.5f); }},
  };
}

// Needs no path flag as a parameter, since each test compares the two paths with each other.
class FastPath : public ::testing::TestWithParam<RandomCase> {};

TEST_P(FastPath, MatchesReference) {
  // The expected primitive count goes along with the shape and the callback, so a case states
  // which work the fast engine hands to oneDNN as well as what it computes.
  expectFastMatchesReference(GetParam().in, GetParam().define, GetParam().primitives);
}

// The case name is the whole test name here, so it has to be unique in the table.
INSTANTIATE_TEST_SUITE_P(Layers, FastPath, ::testing::ValuesIn(randomCases()),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
