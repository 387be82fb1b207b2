/*
 * Runs transposed convolutions, with a short cut for windows that tile the output without overlap:
 * these become a 1 x 1 convolution to outputMaps maps per tile position, whose results are then
 * placed as tiles. inferShapes checks the layer, and prepare picks an entry of the implementation
 * list and lets it fill prepared_ with packed weights. createKernel then builds the running kernel
 * from that choice, so it needs prepare first. When our own AVX-512 kernel is chosen, its arranged
 * weights replace the plain kernel, and save rebuilds the plain form from them.
 */
#include "deconvolution.h"

#include <cpu_features.h>

#include <algorithm>
#include <cstring>

#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "../kernels/deconv_reference.h"
#include "../kernels/x86/deconv_tiled_avx512.h"
#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

using dnnl::memory;

// Windows that tile the output without overlap: one 1x1 convolution gives, per input pixel, the
// maps of every position of its tile, channels-last in scratch memory; each tile position is then
// copied into place. oneDNN's own deconvolutions run several times slower on this case.
class TiledDeconvolution : public Kernel {
 public:
  // The tile is the window's kernel size, which tilesApply has matched to the stride. The
  // convolution writes its maps densely, channels-last, so its output pixel stride is the map
  // count itself: 64 output maps with a 2 x 2 tile make 256 floats per input pixel.
  TiledDeconvolution(std::shared_ptr<DnnlPrimitive const> conv, KernelSetup const& setup, ConvDesc const& d,
                     int32_t const (&tile)[2])
      : scratch_(*setup.scratch),
        H_(static_cast<int32_t>(d.H)),
        W_(static_cast<int32_t>(d.W)),
        K_(static_cast<int32_t>(d.K)),
        tileH_(tile[0]),
        tileW_(tile[1]),
        outPixels_(d.dstPixel) {
    int64_t const maps = int64_t{K_} * tileH_ * tileW_;
    conv_ = dnnlKernel(std::move(conv), setup, {d.srcPixel}, maps);
    // Room for the tiles of one sample is enough, since run handles the samples one after another
    // and reuses it.
    scratch_.reserve(ScratchPool::kIntermediate, static_cast<size_t>(maps * H_ * W_) * sizeof(float));
  }

  // For each sample the convolution first fills the scratch tiles, then a parallel loop over the
  // input pixels copies them out. Each output pixel belongs to exactly one input pixel and tile
  // position, so the threads never write the same place.
  void run(RunArgs const& args) override {
    float* tiles = static_cast<float*>(scratch_.get(ScratchPool::kIntermediate));
    int64_t const maps = int64_t{K_} * tileH_ * tileW_, OH = int64_t{H_} * tileH_, OW = int64_t{W_} * tileW_;
    for (int32_t n = 0; n < args.batch; ++n) {
      TensorRef const in{args.in[0].sample(n), 0, args.in[0].pixelStride}, intermediate{tiles, 0, maps};
      // The batch is 1 here because the loop around it steps through the samples; the intermediate
      // holds just the current one.
      conv_->run(RunArgs{1, &in, &intermediate, args.stream});
      float* dst = args.out[0].sample(n);
      parallelEach(H_, W_, loopTeam(maps * H_ * W_), [&](int32_t y, int64_t x) {
        float const* pixel = tiles + (int64_t{y} * W_ + x) * maps;
        for (int32_t i = 0; i < tileH_; ++i)
          for (int32_t j = 0; j < tileW_; ++j) {
            // Tile positions follow each other row by row, K_ maps apiece. With a 2 x 2 tile,
            // input pixel (3, 5) at i = 1, j = 0 reads from 2 * K_ on and lands at output row 7,
            // column 10.
            float const* from = pixel + (int64_t{i} * tileW_ + j) * K_;
            int64_t const oy = int64_t{y} * tileH_ + i, ox = int64_t{x} * tileW_ + j;
            // A positive stride means channels-last output, where a pixel's maps are contiguous
            // and one copy moves them. Zero means plain maps, each OH * OW floats after the one
            // before, so the values are scattered one by one.
            if (outPixels_ > 0) {
              std::memcpy(dst + (oy * OW + ox) * outPixels_, from, K_ * sizeof(float));
            } else {
              for (int32_t k = 0; k < K_; ++k) dst[(k * OH + oy) * OW + ox] = from[k];
            }
          }
      });
    }
  }

 private:
  // Held by reference, so the pool must outlive this kernel.
  ScratchPool& scratch_;
  std::unique_ptr<Kernel> conv_;
  int32_t H_, W_, K_, tileH_, tileW_;
  // Floats from one output pixel to the next, or 0 for plain maps.
  int64_t outPixels_;
};

}  // namespace

DeconvolutionOp::DeconvolutionOp() = default;
DeconvolutionOp::~DeconvolutionOp() = default;

// Returns the problem as text, or an empty string on success; out is assigned only once all checks
// have passed.
std::string DeconvolutionOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  if (in[0].nbDims != 3) return cat("needs a (C, H, W) input, not ", str(in[0]));
  if (std::string problem = windowProblem(window); !problem.empty()) return problem;
  int32_t const C = in[0].d[0];
  if (outputMaps < 1) return cat("has ", outputMaps, " output maps");
  // Testing groups < 1 first keeps the remainders, and the division by groups below, from dividing
  // by zero.
  if (groups < 1 || C % groups != 0 || outputMaps % groups != 0)
    return cat(groups, " groups do not divide the ", C, " input channels and ", outputMaps, " output maps");
  // The count is taken in 64 bits so that large layers do not overflow it. 64 inputs, 32 maps, 1
  // group and a 2 x 2 window expect 64 * 32 * 4 = 8192 weights.
  int64_t const expected = int64_t{C} * (outputMaps / groups) * window.kernel[0] * window.kernel[1];
  if (static_cast<int64_t>(kernel.size()) != expected)
    return cat("kernel weights hold ", kernel.size(), " values; expected ", C, " input channels x ",
               outputMaps / groups, " output maps x ", window.kernel[0], " x ", window.kernel[1],
               " kernel = ", expected);
  if (!bias.empty() && static_cast<int64_t>(bias.size()) != outputMaps)
    return cat("bias weights hold ", bias.size(), " values; expected none or one per output map (", outputMaps, ")");
  Dims result = makeDims({outputMaps, 0, 0});
  for (int a = 0; a < 2; ++a) {
    // The extent stays in 64 bits until its range is checked, and is narrowed to 32 bits only
    // after that.
    int64_t extent = window.transposedExtent(a, in[0].d[1 + a]);
    if (extent < 1 || extent > kMaxVolume) return cat("the padding leaves no output of the input ", str(in[0]));
    result.d[1 + a] = static_cast<int32_t>(extent);
  }
  if (std::string problem = shapeProblem(result); !problem.empty()) return cat("output ", problem);
  out = {result};
  return {};
}

// The fields go out in the order load reads them back: output maps, groups, window, kernel, bias.
// A change to one of the two needs the same change in the other.
void DeconvolutionOp::save(PlanWriter& w) const {
  w.i32(outputMaps);
  w.i32(groups);
  saveWindow(w, window);
  // Our own kernel holds the only copy of the weights, arranged for its product.
  if (prepared_.product) {
    int32_t const C = in_[0].d[0];
    int64_t const maps = tileMapCount();
    // Undoes the two steps of arrangeTileMaps in reverse: from the product's arrangement to plain
    // tile maps, then to the kernel's input-major order. A saved plan thus has the same kernel
    // layout whichever implementation was chosen.
    w.weights(Blob(kernelFromTileMaps(plainFromProduct(prepared_.product->weights, maps, C, 1), C)));
  } else {
    w.weights(kernel);
  }
  w.weights(bias);
}

std::unique_ptr<Op> DeconvolutionOp::load(PlanReader& r) {
  auto op = std::make_unique<DeconvolutionOp>();
  op->outputMaps = r.i32("output maps");
  op->groups = r.i32("groups");
  op->window = loadWindow(r);
  op->kernel = r.weights("kernel weights");
  op->bias = r.weights("bias weights");
  return op;
}

LayoutUse DeconvolutionOp::layoutUse(Shapes const&, Shapes const&) const { return LayoutUse::kEach; }

// From C channels to the K maps of each of the kh x kw tile positions, position major: output
// map (i * kw + j) * K + k is weighted by kernel[c][k][i][j].
template <typename F>
void forEachTileWeight(int32_t C, int32_t K, int32_t kh, int32_t kw, F const& f) {
  // Calls f with the index in the tile maps, the index in the kernel, the map and k. For C = 2, K
  // = 3 and a 2 x 2 window, c = 1, k = 2, i = 0, j = 1 gives map 5, tile index 11 and kernel index
  // 21. The indices pair one to one, so the same walk serves both directions.
  for (int32_t c = 0; c < C; ++c)
    for (int32_t k = 0; k < K; ++k)
      for (int32_t i = 0; i < kh; ++i)
        for (int32_t j = 0; j < kw; ++j) {
          int64_t const map = (int64_t{i} * kw + j) * K + k;
          f(map * C + c, ((int64_t{c} * K + k) * kh + i) * kw + j, map, k);
        }
}

// Gives the weights and biases of the equivalent 1 x 1 convolution. Groups play no part in the
// indexing, so it holds for one group, which tilesApply demands.
void DeconvolutionOp::tileMaps(int32_t C, std::vector<float>& weights, std::vector<float>& biases) const {
  int64_t const maps = tileMapCount();
  weights.assign(static_cast<size_t>(maps * C), 0.0f);
  biases.assign(static_cast<size_t>(maps), 0.0f);
  forEachTileWeight(C, outputMaps, window.kernel[0], window.kernel[1],
                    [&](int64_t at, int64_t from, int64_t map, int32_t k) {
                      weights[at] = kernel[from];
                      // Each tile position has its own maps, so output map k's bias is repeated at
                      // every position. Without a bias the zeros assigned above remain, and the
                      // convolution can take a bias in either case.
                      if (!bias.empty()) biases[map] = bias[k];
                    });
}

// The inverse of tileMaps for the weights. The biases need none, as the op keeps its own.
std::vector<float> DeconvolutionOp::kernelFromTileMaps(std::vector<float> const& weights, int32_t C) const {
  std::vector<float> plain(weights.size());
  forEachTileWeight(C, outputMaps, window.kernel[0], window.kernel[1],
                    [&](int64_t at, int64_t from, int64_t, int32_t) { plain[from] = weights[at]; });
  return plain;
}

// Builds the 1 x 1 convolution at the input's resolution; spreading its maps into tiles is left to
// TiledDeconvolution.
std::shared_ptr<DnnlPrimitive> DeconvolutionOp::tileConvolution(Dims const& in) const {
  int32_t const C = in.d[0];
  int64_t const maps = tileMapCount();
  std::vector<float> weights, biases;
  tileMaps(C, weights, biases);
  auto biasMd = memory::desc({maps}, memory::data_type::f32, memory::format_tag::a);
  // The convolution of `rows` rows of the input.
  auto describe = [&](memory::format_tag layout, memory::desc const& weightsMd, int64_t rows) {
    memory::dims src{1, C, rows, in.d[2]}, dst{1, maps, rows, in.d[2]};
    dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                         memory::desc(src, memory::data_type::f32, layout), weightsMd, biasMd,
                                         memory::desc(dst, memory::data_type::f32, layout), {1, 1}, {0, 0}, {0, 0},
                                         {0, 0});
    return dnnl::convolution_forward::primitive_desc(desc, kernelAttributes(dnnl::post_ops()), cpuEngine());
  };
  std::shared_ptr<DnnlPrimitive> made = tryDnnl(true, [&](memory::format_tag layout) {
    auto plain = memory::desc({maps, C, 1, 1}, memory::data_type::f32, memory::format_tag::oihw);
    auto any = memory::desc({maps, C, 1, 1}, memory::data_type::f32, memory::format_tag::any);
    dnnl::convolution_forward::primitive_desc pd = describe(layout, any, in.d[1]);
    auto shared = std::make_shared<DnnlPrimitive>();
    shared->pd = pd;
    shared->plainSrc = memory::desc({1, C, in.d[1], in.d[2]}, memory::data_type::f32, memory::format_tag::nchw);
    shared->plainDst = memory::desc({1, maps, in.d[1], in.d[2]}, memory::data_type::f32, memory::format_tag::nchw);
    shared->weights = packWeights(weights.data(), plain, pd.weights_desc());
    // oneDNN allocates this memory and the biases are copied in, because the local vector is gone
    // once the function returns.
    shared->bias = dnnl::memory(biasMd, cpuEngine());
    std::copy(biases.begin(), biases.end(), static_cast<float*>(shared->bias.get_data_handle()));
    return shared;
  });
  if (made && denseChannelsLast(made->pd.src_desc()) && denseChannelsLast(made->pd.dst_desc())) {
    int64_t const inShape[3] = {C, in.d[1], in.d[2]}, outShape[3] = {maps, in.d[1], in.d[2]};
    // A 1 x 1 window at stride 1 has no padding and gives as many rows as it takes, so a band is
    // described by its row count alone and the other arguments are ignored.
    splitIntoBands(*made, inShape, outShape, 1, 1, 0, 2 * C * maps * in.d[1] * in.d[2],
                   [&](memory::desc const& weightsMd, int64_t rows, int64_t, int64_t, int64_t) {
                     return dnnl::primitive_desc(describe(memory::format_tag::nhwc, weightsMd, rows));
                   });
  }
  return made;
}

namespace {

using host_cpu::CpuFeatures;
using Deconv = DeconvolutionOp;

// Windows that tile the output: stride equal to the kernel, no dilation, padding or groups.
bool tilesApply(ConvDesc const& d, CpuFeatures const&) {
  // With these conditions each output pixel depends on a single input pixel. A 3 x 3 kernel at
  // stride 2 would make neighbouring tiles overlap and need summing, which a plain copy cannot do.
  Window const& w = d.window;
  for (int a = 0; a < 2; ++a)
    if (w.stride[a] != w.kernel[a] || w.dilation[a] != 1 || w.pre[a] != 0 || w.post[a] != 0) return false;
  return d.groups == 1;
}
bool tiledAvx512Applies(ConvDesc const& d, CpuFeatures const& cpu) {
  // Beyond the tiling, this kernel takes channels-last on both sides and output maps that fill
  // whole vectors; other tiling layers are left to the entries after it.
  return tilesApply(d, cpu) && cpu.has(host_cpu::Isa::kAvx512) && d.srcPixel > 0 && d.dstPixel > 0 && d.K % kLanes == 0;
}

// Each tile map is one output of a product over the C input channels with a single tap. The biases
// move in beside the weights, so the product is complete without the op's kernel.
bool arrangeTileMaps(Deconv const& op, ConvDesc const& d, Deconv::Prepared& p) {
  std::vector<float> weights, biases;
  op.tileMaps(static_cast<int32_t>(d.C), weights, biases);
  p.product = std::make_shared<TileProduct const>(
      TileProduct{arrangeForProduct(weights.data(), op.tileMapCount(), d.C, 1), std::move(biases)});
  return true;
}
bool tileConvolution(Deconv const& op, ConvDesc const& d, Deconv::Prepared& p) {
  p.primitive =
      op.tileConvolution(makeDims({static_cast<int32_t>(d.C), static_cast<int32_t>(d.H), static_cast<int32_t>(d.W)}));
  return p.primitive != nullptr;
}
// Declared ahead because the list below takes its address before the definition.
bool deconvolutionPrimitive(Deconv const& op, ConvDesc const& d, Deconv::Prepared& p);

std::unique_ptr<Kernel> tiledAvx512(Deconv const&, ConvDesc const& d, Deconv::Prepared const& p, KernelSetup const& s) {
  return perSample(deconvTiledAvx512(d, p.product), s, false);
}
std::unique_ptr<Kernel> tiled(Deconv const& op, ConvDesc const& d, Deconv::Prepared const& p, KernelSetup const& s) {
  // The window's kernel serves as the tile size, since tilesApply has made sure the stride equals
  // it.
  return std::make_unique<TiledDeconvolution>(p.primitive, s, d, op.window.kernel);
}
std::unique_ptr<Kernel> onednn(Deconv const&, ConvDesc const& d, Deconv::Prepared const& p, KernelSetup const& s) {
  return dnnlKernel(p.primitive, s, {d.srcPixel}, d.dstPixel);
}
std::unique_ptr<Kernel> reference(Deconv const& op, ConvDesc const& d, Deconv::Prepared const&, KernelSetup const& s) {
  // Reads the op's plain kernel directly, so that must still be held when this entry is the
  // choice.
  return perSample(deconvReference(d, op.kernel.data()), s, false);
}

// Order matters: the special cases stand before the entries that apply always, and the reference
// must stay last, since usesPrimitive recognises it by its place. The list is static, so the entry
// that chosen_ points to stays valid.
ConvImplementations<DeconvolutionOp> const& deconvolutionImplementations() {
  static ConvImplementations<DeconvolutionOp> const list{
      {"deconv_tiled_avx512", tiledAvx512Applies, arrangeTileMaps, tiledAvx512},
      // oneDNN's own deconvolutions run several times slower on windows that tile the output.
      {"onednn_tiled_conv1x1", tilesApply, tileConvolution, tiled},
      {"onednn", always, deconvolutionPrimitive, onednn},
      {"reference", always, nullptr, reference},
  };
  return list;
}

// oneDNN's own deconvolution for the general case: overlapping windows, padding, dilation and
// groups. It is made for the whole image only, without the row bands that tileConvolution adds.
bool deconvolutionPrimitive(Deconv const& op, ConvDesc const& d, Deconv::Prepared& p) {
  int32_t const C = static_cast<int32_t>(d.C), K = op.outputMaps, G = op.groups;
  Window const& w = op.window;
  p.primitive = requirePrimitive(
      op, tryDnnl(op.channelsLast(), [&](memory::format_tag layout) {
        memory::dims src{1, C, d.H, d.W}, dst{1, K, d.OH, d.OW};
        // The dimensions are named output maps first, as for a convolution; the tag of plain below
        // tells oneDNN that the memory runs input channels first.
        memory::dims weights = G == 1 ? memory::dims{K, C, w.kernel[0], w.kernel[1]}
                                      : memory::dims{G, K / G, C / G, w.kernel[0], w.kernel[1]};
        // The layer's kernel is input-channel major.
        auto plain = memory::desc(weights, memory::data_type::f32,
                                  G == 1 ? memory::format_tag::iohw : memory::format_tag::giohw);
        auto any = memory::desc(weights, memory::data_type::f32, memory::format_tag::any);
        auto plainSrc = memory::desc(src, memory::data_type::f32, memory::format_tag::nchw);
        auto plainDst = memory::desc(dst, memory::data_type::f32, memory::format_tag::nchw);
        auto srcMd = memory::desc(src, memory::data_type::f32, layout);
        auto dstMd = memory::desc(dst, memory::data_type::f32, layout);
        auto biasMd = memory::desc({K}, memory::data_type::f32, memory::format_tag::a);
        // As in the convolution, oneDNN's dilation starts at 0 for adjacent taps.
        memory::dims strides{w.stride[0], w.stride[1]}, dilates{w.dilation[0] - 1, w.dilation[1] - 1};
        memory::dims padL{w.pre[0], w.pre[1]}, padR{w.post[0], w.post[1]};
        auto desc = op.bias.empty() ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                                        dnnl::algorithm::deconvolution_direct, srcMd,
                                                                        any, dstMd, strides, dilates, padL, padR)
                                    : dnnl::deconvolution_forward::desc(
                                          dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                          srcMd, any, biasMd, dstMd, strides, dilates, padL, padR);
        dnnl::deconvolution_forward::primitive_desc pd(desc, kernelAttributes(dnnl::post_ops()), cpuEngine());
        auto shared = std::make_shared<DnnlPrimitive>();
        shared->pd = pd;
        shared->plainSrc = plainSrc;
        shared->plainDst = plainDst;
        shared->weights = packWeights(op.kernel.data(), plain, pd.weights_desc());
        // Wraps the op's bias in place, unlike the copy in tileConvolution: the op owns this
        // vector, so it must outlive the primitive and not be resized.
        if (!op.bias.empty()) shared->bias = dnnl::memory(biasMd, cpuEngine(), const_cast<float*>(op.bias.data()));
        return shared;
      }));
  return p.primitive != nullptr;
}

}  // namespace

// Built from the shapes and pixel strides the op holds, so it is meaningful only once those are
// set. The bias is passed as a pointer into the op, null when there is none; there is no
// activation or residual to fuse.
ConvDesc DeconvolutionOp::desc() const {
  return convolutionDesc(in_[0], out_[0], window, groups, inPixels_, outPixels_[0],
                         bias.empty() ? nullptr : bias.data(), Activation{}, false);
}

// The base class comes first, as desc reads the shapes it is handed here. prepared_ is emptied
// before the choice so that a product found in it afterwards is from this choice, which the
// release below and save both go by.
void DeconvolutionOp::prepare(Shapes const& in, Shapes const& out, bool reference) {
  Op::prepare(in, out, reference);
  prepared_ = {};
  chosen_ = &chooseImplementation(deconvolutionImplementations(), *this, desc(), host_cpu::cpuFeatures(), reference,
                                  prepared_);
  // Only the product can stand in for the plain kernel. With the other entries it stays, as the
  // reference kernel reads it and save writes it.
  if (prepared_.product) kernel.release();
}

bool DeconvolutionOp::usesPrimitive() const {
  // True for each entry but the reference, our AVX-512 kernel included, and false before prepare
  // has chosen one.
  return chosen_ != nullptr && chosen_ != &deconvolutionImplementations().back();
}

std::unique_ptr<Kernel> DeconvolutionOp::createKernel(KernelSetup const& setup) const {
  // Dereferences the choice without a check, so prepare must have run.
  return chosen_->create(*this, desc(), prepared_, setup);
}

}  // namespace nvinfer_cpu
