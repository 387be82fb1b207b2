// The integer convolution kernel alone, on the shapes of yolov8n's and yolov8s's layers at
// 640 x 640 that INT8 plans run on integers, with the work in integer multiply-adds (GOP/s counts
// two operations a multiply-add, as GFLOP/s does). Threads: OMP_NUM_THREADS, as for the engine.

#include <memory>
#include <string>
#include <vector>

#include "kernel_bench.h"
#include "kernels/x86/conv_int8_vnni.h"

namespace {

using namespace nvinfer_cpu;

struct Layer {
  char const* layer;  // where the shape comes from
  int32_t C, H, W, K, size, stride;
  int32_t srcPixel;  // floats between input pixels: more than C for a channel range of a C2f's split
  bool plainOut = false;
};

// clang-format off
constexpr Layer kLayers[] = {
    //  layer                 C    H    W    K  size s  srcPixel
    {"n.model.2.m.0.cv1",    16, 160, 160,  16, 3, 1,  32},
    {"n.model.2.m.0.cv2",    16, 160, 160,  16, 3, 1,  16},
    {"n.model.3",            32, 160, 160,  64, 3, 2,  32},
    {"n.model.4.m.0.cv1",    32,  80,  80,  32, 3, 1,  64},
    {"n.model.4.cv2",       128,  80,  80,  64, 1, 1, 128},
    {"n.model.6.m.0.cv1",    64,  40,  40,  64, 3, 1, 128},
    {"n.model.8.m.0.cv1",   128,  20,  20, 128, 3, 1, 256},
    {"n.model.9.cv2",       512,  20,  20, 256, 1, 1, 512},
    {"s.model.6.m.0.cv1",   128,  40,  40, 128, 3, 1, 256},
    {"s.model.7",           256,  40,  40, 512, 3, 2, 256},
    {"s.model.8.m.0.cv1",   256,  20,  20, 256, 3, 1, 512},
    {"s.model.15.cv1",      384,  80,  80, 128, 1, 1, 384},
    {"n-seg.model.22.proto.cv3", 64, 160, 160, 32, 1, 1, 64, true},
};
// clang-format on

void runLayer(benchmark::State& state, Layer const& l) {
  if (!allowedByTable(state, host_cpu::Isa::kAvx512Vnni)) return;
  int32_t const pad = l.size / 2;
  ConvDesc d{};
  d.C = l.C, d.H = l.H, d.W = l.W, d.K = l.K;
  d.window = Window{{l.size, l.size}, {l.stride, l.stride}, {1, 1}, {pad, pad}, {pad, pad}};
  d.OH = (l.H + 2 * pad - l.size) / l.stride + 1;
  d.OW = (l.W + 2 * pad - l.size) / l.stride + 1;
  d.srcPixel = l.srcPixel;
  d.dstPixel = l.plainOut ? 0 : l.K;
  d.activation.fn = Fn::kSILU;
  int64_t const taps = int64_t{l.size} * l.size;
  std::vector<float> const bias = benchValues(static_cast<size_t>(d.K), -0.1f, 0.1f);
  std::vector<float> const scales(static_cast<size_t>(d.K), 0.001f);
  std::vector<int8_t> kernel(static_cast<size_t>(d.K * d.C * taps));
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<int8_t>(i * 37 % 255 - 127);
  d.bias = bias.data();
  ConvInt8Weights const q{kernel.data(), scales.data(), 1.0f / 100, 128};
  std::unique_ptr<ConvKernel> const k =
      convInt8Vnni(d, std::make_shared<Int8PanelWeights const>(arrangeInt8ForProduct(d, q)));
  std::vector<float> const src = benchValues(static_cast<size_t>(d.H * d.W * d.srcPixel), -1.0f, 1.0f);
  std::vector<float> dst(static_cast<size_t>(d.OH * d.OW * d.K));
  std::vector<uint8_t> scratch(k->scratchBytes() + 1);
  for (auto _ : state) {
    k->run({src.data(), dst.data(), nullptr, scratch.data()});
    benchmark::DoNotOptimize(dst.data());
  }
  double const ops = 2.0 * static_cast<double>(kernel.size()) * static_cast<double>(d.OH * d.OW);
  state.counters["GOP"] = benchmark::Counter(ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

bool const registered = [] {
  for (Layer const& l : kLayers)
    benchmark::RegisterBenchmark((std::string("conv_int8_vnni_avx512/") + l.layer).c_str(), runLayer, l)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return true;
}();

}  // namespace
