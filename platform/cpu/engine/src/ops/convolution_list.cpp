#include "convolution_list.h"

#include <cpu_features.h>

#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../kernels/conv1x1_plane_sums.h"
#include "../kernels/conv_reference.h"
#include "../kernels/x86/conv1x1_avx512.h"
#include "../kernels/x86/conv1x1_bf16_avx512.h"
#include "../kernels/x86/conv3x3_direct_avx512.h"
#include "../kernels/x86/conv3x3_strided_avx512.h"
#include "../kernels/x86/conv3x3s1_winograd_avx512.h"

namespace nvinfer_cpu {
namespace {

using host_cpu::CpuFeatures;
using host_cpu::Isa;
using Conv = ConvolutionOp;

int64_t inPixels(ConvDesc const& d) { return d.H * d.W; }
int64_t outPixels(ConvDesc const& d) { return d.OH * d.OW; }
int64_t outVectors(ConvDesc const& d) { return roundUp(d.K, kLanes) / kLanes; }
bool channelsLastBoth(ConvDesc const& d) { return d.srcPixel > 0 && d.dstPixel > 0; }

// Our AVX-512 kernels: one group, no activation or SiLU, a channels-last residual.
bool ours(ConvDesc const& d, CpuFeatures const& cpu) {
  bool const activated = d.activation.fn == Fn::kNONE || d.activation.fn == Fn::kSILU;
  return cpu.has(Isa::kAvx512) && d.groups == 1 && activated && (!d.residual || d.residualPixel > 0);
}

// The DFL's expected bin: plain maps into at most this many plain maps.
constexpr int64_t kPlaneSumsMostMaps = 4;
bool planeSumsApply(ConvDesc const& d, CpuFeatures const&) {
  return squareWindow(d, 1, 1, 0) && d.srcPixel == 0 && d.dstPixel == 0 && d.groups == 1 && d.K <= kPlaneSumsMostMaps &&
         d.activation.fn == Fn::kNONE && !d.residual;
}

// Winograd's 4 x 4 tiles on maps of this many pixels or more; on smaller ones the 36 points'
// transformed weights cost more than their products save (14 x 14 on Zen 5: 0.5 times the speed
// of 2 x 2 tiles; 28 x 28 there ran 1.15 times as fast).
constexpr int64_t kWinogradF4Pixels = 28 * 28;
// Few channels leave the products too small to gain on the direct convolution, but for the 4 x 4
// tiles' fewer multiplications: 16 -> 16 at 56 x 56 and 160 x 160 took 0.72 and 0.75 times its
// time on Zen 5.
constexpr int64_t kWinogradF4Channels = 16, kWinogradF2Channels = 32;
// Output pixels from which the 2 x 2 tiles take a layer: its weights transformed at load, it takes
// yolov8n-cls's 7 x 7 layers in 0.76 times oneDNN's time; smaller maps are untried.
constexpr int64_t kWinogradF2Pixels = 7 * 7;
bool winogradChannels(ConvDesc const& d, int64_t least) { return d.C >= least && d.K >= least; }
bool winogradF4Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  return ours(d, cpu) && channelsLastBoth(d) && squareWindow(d, 3, 1, 1) && inPixels(d) >= kWinogradF4Pixels &&
         winogradChannels(d, kWinogradF4Channels);
}
bool winogradF2Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  return ours(d, cpu) && channelsLastBoth(d) && squareWindow(d, 3, 1, 1) && inPixels(d) < kWinogradF4Pixels &&
         outPixels(d) >= kWinogradF2Pixels && winogradChannels(d, kWinogradF2Channels);
}

// The direct kernel's weights within this many floats, most of a first-level cache (24 -> 48
// channels, 41 KB, ran at 0.88 to 0.94 times oneDNN's speed); four vectors of output channels
// would leave room for 4 pixels a tile (16 -> 64 channels ran at 0.9 times oneDNN's speed in two
// passes of two).
constexpr int64_t kDirectMostWeights = 7 * 1024;
// Of stride 2 a tap row's input values serve fewer sums: 32 -> 16 and 48 -> 16 channels ran at
// 0.9 times oneDNN's speed.
constexpr int64_t kDirectStride2MostChannels = 16;
// Plain maps in: an image's planes, the network's first layer (on oneDNN about 13 GFLOP/s).
constexpr int64_t kDirectPlainMostChannels = 4;
bool directApplies(ConvDesc const& d, CpuFeatures const& cpu) {
  bool const stride = squareWindow(d, 3, 1, 1) || (squareWindow(d, 3, 2, 1) && d.C <= kDirectStride2MostChannels);
  return ours(d, cpu) && d.dstPixel > 0 && stride && (d.srcPixel > 0 || d.C <= kDirectPlainMostChannels) &&
         outVectors(d) <= kConv3x3DirectMostVectors && 9 * d.C * kLanes * outVectors(d) <= kDirectMostWeights;
}

// With more input channels a tap's weights of a panel (32 KB at 128) and a tile's inputs no
// longer share the first-level cache: 128 -> 256 and 128 -> 128 at 20 x 20 ran at 0.85 and 0.93
// times oneDNN's speed on one thread.
constexpr int64_t kStridedMostChannels = 64;
// On smaller maps the weights outweigh the pixels: the passes over them cost more than oneDNN's
// whole layer (yolov8n-cls at one thread on Zen 5: 1.1 times at 14 x 14).
constexpr int64_t kStridedPixels = 16 * 16;
bool stridedApplies(ConvDesc const& d, CpuFeatures const& cpu) {
  return ours(d, cpu) && channelsLastBoth(d) && squareWindow(d, 3, 0, 1) && d.C <= kStridedMostChannels &&
         outPixels(d) >= kStridedPixels;
}

// Channels-last in; out either, a plain one (the head's last layers, which the output layer reads
// map by map, and the segmentation prototypes) without a residual.
bool conv1x1Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  return ours(d, cpu) && squareWindow(d, 1, 1, 0) && d.srcPixel > 0 && (d.dstPixel > 0 || !d.residual);
}

// oneDNN, with the activation fused.
bool onednnApplies(ConvDesc const& d, CpuFeatures const&) {
  return d.activation.fn == Fn::kNONE || fusableIntoConvolution(d.activation.fn);
}

// oneDNN's BF16 convolution, where the plan allows it and the processor has bfloat16 products:
// the layers our bfloat16 kernels leave (other windows, groups, dilations, activations). It
// comes after the 4 x 4 Winograd tiles: on FP32 they multiply 4 times less than oneDNN's BF16
// direct products, which took 1.1 to 1.7 times their time on det-n and det-s at one thread. It
// leaves the few input channels of our direct kernel to it (det-n's first layer took 1.05 to 1.2
// times as long in BF16), and 1 x 1 layers of fewer products per pixel than kBf16Conv1x1Products
// to ours, whose time is that of reading their inputs (32 -> 32 at 160 x 160 took twice as long,
// 64 -> 64 1.25 times; 128 -> 128 at 80 x 80 0.9 times, 256 -> 128 and more 0.55 to 0.8 times).
// It needs both operands channels-last: otherwise it has no bands of rows and would run on one
// thread.
constexpr int64_t kBf16Conv1x1Products = 128 * 128;
bool onednnBf16Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  bool const readBound = squareWindow(d, 1, 1, 0) && d.C * d.K < kBf16Conv1x1Products;
  return d.bf16 && cpu.has(Isa::kAvx512Bf16) && onednnApplies(d, cpu) && channelsLastBoth(d) &&
         !directApplies(d, cpu) && !readBound;
}

// Our bfloat16 kernels, where the plan allows them and the processor has bfloat16 products, ahead
// of oneDNN's: on det-n and det-s at one thread they took 0.63 to 1.1 times its layers' time
// (about level on the whole plan: both near the core's bfloat16 peak), at four threads 0.46 to
// 1.0 times (their blocks share the team better than oneDNN's bands). The 1 x 1 kernel also takes
// the layers oneDNN left to our FP32 kernel: rounding its block's inputs costs less than the
// products it halves (32 -> 32 at 160 x 160: 0.88 times the FP32 kernel's time, 64 -> 64 0.77).
// After the 4 x 4 Winograd tiles and the direct kernel, as oneDNN's; ahead of the 2 x 2 tiles
// (256 -> 256 at 20 x 20: 0.9 times their time at one thread, level at four).
bool oursBf16(ConvDesc const& d, CpuFeatures const& cpu) {
  return d.bf16 && cpu.has(Isa::kAvx512Bf16) && ours(d, cpu) && channelsLastBoth(d);
}
// The Winograd tiles with bfloat16 products, on the layers the FP32 tiles would take, ahead of
// them and of our bfloat16 direct kernel: in korvane_kernel_bench on Zen 5 at one and four
// threads the 4 x 4 tiles took 0.64 to 0.82 times the FP32 ones' time and 0.47 to 0.68 times the
// direct kernel's on det-n's and det-s's 40 x 40 and 80 x 80 layers; the 2 x 2 tiles 0.57 to 0.71
// times the direct kernel's on their 20 x 20 layers and yolov8n-cls's 7 x 7. Detections of the
// trained two-class detector on 200 images: all 56 of the FP32 plan's kept, one added, as without
// them.
bool winogradF4Bf16Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  return oursBf16(d, cpu) && winogradF4Applies(d, cpu);
}
bool winogradF2Bf16Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  return oursBf16(d, cpu) && winogradF2Applies(d, cpu);
}
bool conv1x1Bf16Applies(ConvDesc const& d, CpuFeatures const& cpu) { return oursBf16(d, cpu) && squareWindow(d, 1, 1, 0); }
bool conv3x3Bf16Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  return oursBf16(d, cpu) && (squareWindow(d, 3, 0, 1) || squareWindow(d, 3, 1, 1)) && !directApplies(d, cpu);
}

// The layer's weights arranged for our products, rows in `order`.
template <RowOrder order>
bool arrange(Conv const& op, ConvDesc const& d, Conv::Prepared& p) {
  p.arranged = std::make_shared<PanelWeights const>(
      arrangeForProduct(op.kernel.data(), d.K, d.C, int64_t{d.window.kernel[0]} * d.window.kernel[1], order));
  p.order = order;
  return true;
}

template <WinogradTile tile>
bool arrangeForWinograd(Conv const& op, ConvDesc const& d, Conv::Prepared& p) {
  arrange<RowOrder::kChannelTap>(op, d, p);
  p.transformed = conv3x3s1WinogradWeights(tile, *p.arranged, d.C, d.K);
  return true;
}

template <WinogradTile tile>
bool arrangeForWinogradBf16(Conv const& op, ConvDesc const& d, Conv::Prepared& p) {
  arrange<RowOrder::kChannelTap>(op, d, p);
  p.pairs = conv3x3s1WinogradBf16Weights(tile, *p.arranged, d.C, d.K);
  p.arranged.reset();
  return true;
}

bool arrangeBf16(Conv const& op, ConvDesc const& d, Conv::Prepared& p) {
  p.pairs = std::make_shared<Bf16PairWeights const>(
      arrangeBf16Pairs(op.kernel.data(), d.K, d.C, int64_t{d.window.kernel[0]} * d.window.kernel[1]));
  return true;
}

bool packForOnednn(Conv const& op, ConvDesc const& d, Conv::Prepared& p) {
  p.primitive = convolutionPrimitive(op, d);
  return p.primitive != nullptr;
}
// Only a bfloat16 primitive: oneDNN may turn the shape down.
bool packForOnednnBf16(Conv const& op, ConvDesc const& d, Conv::Prepared& p) {
  p.primitive = convolutionPrimitive(op, d, dnnl::memory::data_type::bf16);
  return p.primitive != nullptr && !isReferenceCode(p.primitive->pd);
}

template <WinogradTile tile>
std::unique_ptr<Kernel> winograd(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv3x3s1WinogradAvx512(tile, d, p.transformed), s, d.residual);
}
template <WinogradTile tile>
std::unique_ptr<Kernel> winogradBf16(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv3x3s1WinogradBf16Avx512(tile, d, p.pairs), s, d.residual);
}
std::unique_ptr<Kernel> direct(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv3x3DirectAvx512(d, p.arranged), s, d.residual);
}
std::unique_ptr<Kernel> strided(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv3x3StridedAvx512(d, p.arranged), s, d.residual);
}
std::unique_ptr<Kernel> conv1x1(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv1x1Avx512(d, p.arranged), s, d.residual);
}
std::unique_ptr<Kernel> conv3x3Bf16(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv3x3Bf16Avx512(d, p.pairs), s, d.residual);
}
std::unique_ptr<Kernel> conv1x1Bf16(Conv const&, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  return perSample(conv1x1Bf16Avx512(d, p.pairs), s, d.residual);
}
std::unique_ptr<Kernel> planeSums(Conv const& op, ConvDesc const& d, Conv::Prepared const&, KernelSetup const& s) {
  return perSample(conv1x1PlaneSums(d, op.kernel.data()), s, d.residual);
}
std::unique_ptr<Kernel> onednn(Conv const& op, ConvDesc const& d, Conv::Prepared const& p, KernelSetup const& s) {
  std::vector<int64_t> in{d.srcPixel};
  if (op.residual) in.push_back(d.residualPixel);
  return dnnlKernel(p.primitive, s, in, d.dstPixel);
}
std::unique_ptr<Kernel> reference(Conv const& op, ConvDesc const& d, Conv::Prepared const&, KernelSetup const& s) {
  return perSample(convReference(d, op.kernel.data()), s, d.residual);
}

}  // namespace

ConvImplementations<ConvolutionOp> const& convolutionImplementations() {
  static ConvImplementations<ConvolutionOp> const list{
      {"conv1x1_plane_sums", planeSumsApply, nullptr, planeSums},
      {"conv3x3s1_winograd_f4_bf16_avx512", winogradF4Bf16Applies, arrangeForWinogradBf16<WinogradTile::kF4>,
       winogradBf16<WinogradTile::kF4>},
      {"conv3x3s1_winograd_f2_bf16_avx512", winogradF2Bf16Applies, arrangeForWinogradBf16<WinogradTile::kF2>,
       winogradBf16<WinogradTile::kF2>},
      {"conv3x3s1_winograd_f4_avx512", winogradF4Applies, arrangeForWinograd<WinogradTile::kF4>,
       winograd<WinogradTile::kF4>},
      {"conv1x1_bf16_avx512", conv1x1Bf16Applies, arrangeBf16, conv1x1Bf16},
      {"conv3x3_bf16_avx512", conv3x3Bf16Applies, arrangeBf16, conv3x3Bf16},
      {"onednn_bf16", onednnBf16Applies, packForOnednnBf16, onednn},
      {"conv3x3s1_winograd_f2_avx512", winogradF2Applies, arrangeForWinograd<WinogradTile::kF2>,
       winograd<WinogradTile::kF2>},
      {"conv3x3_direct_avx512", directApplies, arrange<RowOrder::kChannelTap>, direct},
      {"conv3x3_strided_avx512", stridedApplies, arrange<RowOrder::kTapChannel>, strided},
      {"conv1x1_avx512", conv1x1Applies, arrange<RowOrder::kChannelTap>, conv1x1},
      {"onednn", onednnApplies, packForOnednn, onednn},
      {"reference", always, nullptr, reference},
  };
  return list;
}

}  // namespace nvinfer_cpu
