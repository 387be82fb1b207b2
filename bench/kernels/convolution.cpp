// The convolution kernels alone, on the shapes of yolov8n's and yolov8s's layers at 640 x 640, with
// the direct convolution's work in GFLOP/s, so that a kernel can be tuned without the engine.
// Threads: OMP_NUM_THREADS, as for the engine.

#include <memory>
#include <string>
#include <vector>

#include "kernel_bench.h"
#include "kernels/conv1x1_plane_sums.h"
#include "kernels/x86/conv1x1_avx512.h"
#include "kernels/x86/conv1x1_bf16_avx512.h"
#include "kernels/x86/conv3x3_direct_avx512.h"
#include "kernels/x86/conv3x3_strided_avx512.h"
#include "kernels/x86/conv3x3s1_winograd_avx512.h"
#include "kernels/x86/deconv_tiled_avx512.h"

namespace {

using namespace nvinfer_cpu;

// One row of the benchmark table. `kernel` is both the first half of the benchmark's name and the
// string by which make() picks the builder, descOf() the shape and runLayer() the instruction set
// it needs. A new kernel therefore needs its own branch in make(), as the last one there takes
// every name left over as a Winograd kernel.
struct Layer {
  char const* kernel;
  char const* layer;  // where the shape comes from
  // C channels of H x W go in and K channels come out; size and stride hold for both axes. The
  // output's height and width are not listed, since descOf() derives them.
  int32_t C, H, W, K, size, stride;
  // A plain side gets a pixel step of 0 in descOf() in place of its channel count, and a plain
  // output also goes without the activation.
  bool plainIn, plainOut;
};

// clang-format off
constexpr Layer kLayers[] = {
    //  kernel                          layer                      C    H    W    K  size s plainIn plainOut
    {"conv3x3_direct_avx512",        "n.model.0",                 3, 640, 640,  16, 3, 2, true,  false},
    {"conv3x3_direct_avx512",        "n.model.1",                16, 320, 320,  32, 3, 2, false, false},
    {"conv3x3_direct_avx512",        "s.model.0",                 3, 640, 640,  32, 3, 2, true,  false},
    {"conv3x3_strided_avx512",       "n.model.3",                32, 160, 160,  64, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "s.model.1",                32, 320, 320,  64, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "s.model.3",                64, 160, 160, 128, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "s.model.5",               128,  80,  80, 256, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "s.model.7",               256,  40,  40, 512, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "s.model.16",              128,  80,  80, 128, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "s.model.19",              256,  40,  40, 256, 3, 2, false, false},
    {"conv3x3_strided_avx512",       "n.model.7",               128,  40,  40, 256, 3, 2, false, false},
    {"conv3x3s1_winograd_f4_avx512", "n.model.2.m.0.cv1",        16, 160, 160,  16, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "n.model.4.m.0.cv1",        32,  80,  80,  32, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "n.model.6.m.0.cv1",        64,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "s.model.6.m.0.cv1",       128,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.6.m.0.cv1",       128,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "n.model.6.m.0.cv1",        64,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "n.model.4.m.0.cv1",        32,  80,  80,  32, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "n.model.22.cv2.1.0",      128,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "n.model.22.cv2.1.0",      128,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "n.model.22.cv3.1.0",      128,  40,  40,  80, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "n.model.22.cv3.1.0",      128,  40,  40,  80, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "s.model.4.m.0.cv1",        64,  80,  80,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.4.m.0.cv1",        64,  80,  80,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "s.model.22.cv3.0.1",      128,  80,  80, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.22.cv3.0.1",      128,  80,  80, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "s.model.22.cv2.1.0",      256,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.22.cv2.1.0",      256,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_avx512", "s.model.22.cv3.1.0",      256,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.22.cv3.1.0",      256,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "n.model.8.m.0.cv1",       128,  20,  20, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.8.m.0.cv1",       256,  20,  20, 256, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "s.model.22.cv2.2.0",      512,  20,  20,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_avx512", "n-cls.model.8.m.0.cv1",   128,   7,   7, 128, 3, 1, false, false},
    {"conv1x1_avx512",               "n.model.2.cv1",            32, 160, 160,  32, 1, 1, false, false},
    {"conv1x1_avx512",               "s.model.9.cv2",          1024,  20,  20, 512, 1, 1, false, false},
    {"conv1x1_avx512",               "n.model.22.cv3.0.2",       80,  80,  80,  80, 1, 1, false, true},
    {"conv1x1_bf16_avx512",          "n.model.2.cv1",            32, 160, 160,  32, 1, 1, false, false},
    {"conv1x1_bf16_avx512",          "s.model.2.cv1",            64, 160, 160,  64, 1, 1, false, false},
    {"conv1x1_avx512",               "s.model.2.cv1",            64, 160, 160,  64, 1, 1, false, false},
    {"conv1x1_bf16_avx512",          "s.model.9.cv2",          1024,  20,  20, 512, 1, 1, false, false},
    {"conv3x3_bf16_avx512",          "s.model.1",                32, 320, 320,  64, 3, 2, false, false},
    {"conv3x3_bf16_avx512",          "s.model.8.m.0.cv1",       256,  20,  20, 256, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","n.model.4.m.0.cv1",        32,  80,  80,  32, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","n.model.4.m.0.cv1",        32,  80,  80,  32, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "n.model.4.m.0.cv1",        32,  80,  80,  32, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","s.model.4.m.0.cv1",        64,  80,  80,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","s.model.4.m.0.cv1",        64,  80,  80,  64, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "s.model.4.m.0.cv1",        64,  80,  80,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","s.model.22.cv3.0.1",       128,  80,  80, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","s.model.22.cv3.0.1",       128,  80,  80, 128, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "s.model.22.cv3.0.1",       128,  80,  80, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","n.model.6.m.0.cv1",        64,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","n.model.6.m.0.cv1",        64,  40,  40,  64, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "n.model.6.m.0.cv1",        64,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","s.model.6.m.0.cv1",        128,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","s.model.6.m.0.cv1",        128,  40,  40, 128, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "s.model.6.m.0.cv1",        128,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","n.model.22.cv2.1.0",       128,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","n.model.22.cv2.1.0",       128,  40,  40,  64, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "n.model.22.cv2.1.0",       128,  40,  40,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f4_bf16_avx512","s.model.22.cv3.1.0",       256,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","s.model.22.cv3.1.0",       256,  40,  40, 128, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "s.model.22.cv3.1.0",       256,  40,  40, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","n.model.8.m.0.cv1",        128,  20,  20, 128, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "n.model.8.m.0.cv1",        128,  20,  20, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","s.model.22.cv2.2.0",       512,  20,  20,  64, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "s.model.22.cv2.2.0",       512,  20,  20,  64, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","n-cls.model.8.m.0.cv1",    128,   7,   7, 128, 3, 1, false, false},
    {"conv3x3_bf16_avx512",            "n-cls.model.8.m.0.cv1",    128,   7,   7, 128, 3, 1, false, false},
    {"conv3x3s1_winograd_f2_bf16_avx512","s.model.8.m.0.cv1",        256,  20,  20, 256, 3, 1, false, false},
    {"conv1x1_plane_sums",           "n.model.22.dfl",           16,   4, 8400,  1, 1, 1, true,  true},
    {"deconv_tiled_avx512",          "n-seg.model.22.proto.upsample", 64, 80, 80, 64, 2, 2, false, false},
};
// clang-format on

// Plain weights of the cold copies: their transformed forms (up to 4 times as large) fill several
// times a 32 MB last-level cache.
constexpr int64_t kColdWeightBytes = int64_t{64} << 20;

// The deconvolution differs from the other rows in three places that ask this: the padding and
// output size, the arrangement of the weights, and the pixels by which the work is counted.
bool isDeconvolution(Layer const& l) { return std::string(l.kernel) == "deconv_tiled_avx512"; }

// Describes the layer to the kernel builders, all but the bias: make() sets that pointer once it
// has made the values.
ConvDesc descOf(Layer const& l) {
  ConvDesc d{};
  d.C = l.C, d.H = l.H, d.W = l.W, d.K = l.K;
  // Half the window keeps the image size at stride 1: 1 for a 3 x 3 kernel, 0 for a 1 x 1. The 2 x
  // 2 deconvolution would get 1 by this rule, so it is set to 0 apart.
  int32_t const pad = isDeconvolution(l) ? 0 : l.size / 2;
  d.window = Window{{l.size, l.size}, {l.stride, l.stride}, {1, 1}, {pad, pad}, {pad, pad}};
  // For 640 rows, size 3 and stride 2 this gives (640 + 2 - 3) / 2 + 1 = 319 + 1 = 320, the
  // division rounding down. The deconvolution multiplies by the size alone, 80 * 2 = 160, which
  // holds only while its stride equals its size, so that the tiles neither overlap nor leave gaps.
  d.OH = isDeconvolution(l) ? l.H * l.size : (l.H + 2 * pad - l.size) / l.stride + 1;
  d.OW = isDeconvolution(l) ? l.W * l.size : (l.W + 2 * pad - l.size) / l.stride + 1;
  d.srcPixel = l.plainIn ? 0 : l.C;
  d.dstPixel = l.plainOut ? 0 : l.K;
  // Rows with a plain output are timed without an activation, the others with SiLU, so its cost is
  // part of their time.
  d.activation.fn = l.plainOut ? Fn::kNONE : Fn::kSILU;
  return d;
}

// The kernel with weights of the layer's size arranged as it takes them; holds what it reads.
struct Made {
  // The kernel is built from pointers into these vectors. Moving a Made, as when the vector of
  // copies grows, moves the buffers' ownership and not the buffers, so the pointers stay valid.
  // Members are destroyed in reverse order, so the kernel goes before the values.
  std::vector<float> plain, bias;
  std::unique_ptr<ConvKernel> kernel;
};

// Makes random weights and bias, points d.bias at them, then hands both to the builder the name
// selects. Each call overwrites d.bias, so after several calls d refers to the bias of the last
// copy, while each kernel was built with its own.
Made make(Layer const& l, ConvDesc& d) {
  Made m;
  // 9 for a 3 x 3 kernel, 4 for the 2 x 2 deconvolution, 1 for a 1 x 1.
  int64_t const taps = int64_t{l.size} * l.size;
  m.plain = benchValues(static_cast<size_t>(d.K * d.C * taps), -0.1f, 0.1f);
  // Long enough for the deconvolution, whose product has K * taps rows with a bias each: 64 * 4 =
  // 256. The convolutions get the same length, taps times their K output channels.
  m.bias = benchValues(static_cast<size_t>(d.K * taps), -0.1f, 0.1f);
  // Has to come before the branches below, since each builder receives d with this pointer in it.
  d.bias = m.bias.data();
  std::string const name = l.kernel;
  // Wraps the arranged weights in the shared pointer to const that the builders take. The order of
  // channels and taps within a row is the kernel's choice, so it has to match the kernel the
  // weights are passed to.
  auto arranged = [&](int64_t K, RowOrder order) {
    return std::make_shared<PanelWeights const>(arrangeForProduct(m.plain.data(), K, d.C, taps, order));
  };
  // This builder takes the plain weights by pointer, without an arranged form in between.
  if (name == "conv1x1_plane_sums") {
    m.kernel = conv1x1PlaneSums(d, m.plain.data());
  } else if (name == "conv1x1_avx512") {
    m.kernel = conv1x1Avx512(d, arranged(d.K, RowOrder::kChannelTap));
  } else if (name == "conv1x1_bf16_avx512" || name == "conv3x3_bf16_avx512") {
    // The 1 x 1 and 3 x 3 BF16 kernels take the same arrangement in pairs; only taps, 1 or 9,
    // tells their weights apart.
    auto pairs = std::make_shared<Bf16PairWeights const>(arrangeBf16Pairs(m.plain.data(), d.K, d.C, taps));
    m.kernel = name == "conv1x1_bf16_avx512" ? conv1x1Bf16Avx512(d, pairs) : conv3x3Bf16Avx512(d, pairs);
  } else if (name == "conv3x3_direct_avx512") {
    m.kernel = conv3x3DirectAvx512(d, arranged(d.K, RowOrder::kChannelTap));
  } else if (name == "conv3x3_strided_avx512") {
    // The strided kernel is the one here that wants its rows ordered by tap first, then by
    // channel.
    m.kernel = conv3x3StridedAvx512(d, arranged(d.K, RowOrder::kTapChannel));
  } else if (isDeconvolution(l)) {
    // Weights as the tile positions' maps of a 1 x 1 product, their order no matter for the time.
    auto product =
        std::make_shared<TileProduct const>(TileProduct{arrangeForProduct(m.plain.data(), d.K * taps, d.C, 1), m.bias});
    // Each of the 4 tap positions of a 2 x 2 tile counts as K output maps of its own, so the
    // product has 64 * 4 = 256 rows over 64 input channels and a single tap.
    m.kernel = deconvTiledAvx512(d, product);
  } else {
    // The remaining names are Winograd's: "_f4_" in the name selects the larger tile, anything
    // else F2. The search for "bf16" below can be this loose because the other BF16 kernels were
    // taken by the branches above.
    WinogradTile const tile = name.find("_f4_") != std::string::npos ? WinogradTile::kF4 : WinogradTile::kF2;
    // The Winograd weights are transformed from this arranged form and not from m.plain, so both
    // steps belong to the setup and neither is timed.
    auto const g = arranged(d.K, RowOrder::kChannelTap);
    m.kernel = name.find("bf16") != std::string::npos
                   ? conv3x3s1WinogradBf16Avx512(tile, d, conv3x3s1WinogradBf16Weights(tile, *g, d.C, d.K))
                   : conv3x3s1WinogradAvx512(tile, d, conv3x3s1WinogradWeights(tile, *g, d.C, d.K));
  }
  return m;
}

// Times one row of the table. Argument 0 runs a single copy over and over, whose weights may stay
// in cache; argument 1 goes round the cold copies.
void runLayer(benchmark::State& state, Layer const& l) {
  // The needed instruction set is read from the name: "bf16" asks for AVX-512 BF16, other "avx512"
  // names for plain AVX-512. conv1x1_plane_sums has neither and runs everywhere. The test precedes
  // the setup, so a skipped row builds no kernel.
  bool const bf16 = std::string(l.kernel).find("bf16") != std::string::npos;
  if (std::string(l.kernel).find("avx512") != std::string::npos &&
      !allowedByTable(state, bf16 ? host_cpu::Isa::kAvx512Bf16 : host_cpu::Isa::kAvx512))
    return;
  ConvDesc d = descOf(l);
  // Cold: copies of the layer whose weights together outgrow the last-level cache, taken in turn,
  // so that each run reads its weights from memory as a layer in a network does.
  std::vector<Made> copies;
  copies.push_back(make(l, d));
  int64_t const weightBytes = static_cast<int64_t>(sizeof(float) * copies[0].plain.size());
  // Adds copies until their plain weights reach 64 MiB. A 3 x 3 layer of 32 to 32 channels has
  // 9216 weights, 36864 bytes, and so takes 1821 copies; one of 256 to 256 takes 29. The 16
  // weights of conv1x1_plane_sums take 1048576.
  while (state.range(0) == 1 && static_cast<int64_t>(copies.size()) * weightBytes < kColdWeightBytes)
    copies.push_back(make(l, d));
  int64_t const inPixels = d.H * d.W, outPixels = d.OH * d.OW;
  // Planar and interleaved images hold the same number of floats, so one size serves both layouts.
  std::vector<float> src(static_cast<size_t>(d.C * inPixels), 0.5f), dst(static_cast<size_t>(d.K * outPixels));
  // The division drops a remainder of bytes and may give 0; the extra float covers both cases. One
  // buffer serves all copies, since they share a shape and run in turn.
  PanelWeights scratch(copies[0].kernel->scratchBytes() / sizeof(float) + 1);
  size_t next = 0;
  for (auto _ : state) {
    copies[next].kernel->run({src.data(), dst.data(), nullptr, scratch.data()});
    // With one copy this stays at 0, so the warm and the cold runs go through the same loop.
    next = (next + 1) % copies.size();
    benchmark::DoNotOptimize(dst.data());
  }
  // Two operations per weight and pixel. A convolution applies its weights once per output pixel:
  // n.model.0 takes 2 * 432 * 320 * 320, about 0.088 GFLOP. A deconvolution applies them once per
  // input pixel. Winograd kernels are credited with the direct convolution's work too, which keeps
  // their rates comparable though they multiply less.
  double const flops = 2.0 * static_cast<double>(copies[0].plain.size()) * (isDeconvolution(l) ? inPixels : outPixels);
  // The flag multiplies by the iterations and divides by the time, so the counter reads as
  // GFLOP/s.
  state.counters["GFLOP"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The initializer runs before main and registers each row twice, as cold:0 and cold:1; the
// variable exists only to make that happen. Real time is asked for because the kernels may spread
// over OpenMP threads, whose work the main thread's CPU time would miss.
bool const registered = [] {
  for (Layer const& l : kLayers)
    benchmark::RegisterBenchmark((std::string(l.kernel) + "/" + l.layer).c_str(), runLayer, l)
        ->ArgName("cold")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return true;
}();

}  // namespace
