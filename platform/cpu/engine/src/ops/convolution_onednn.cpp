// oneDNN's convolution, an entry of the convolution's implementation list.

#include "../dnnl/bands.h"
#include "../dnnl/engine.h"
#include "../dnnl/primitive_kernel.h"
#include "convolution_list.h"

namespace nvinfer_cpu {

using dnnl::memory;

// One lambda, describe, turns a row count and its top and bottom padding into a primitive
// descriptor. It serves twice: first for the whole image, then for the row bands, so both get the
// same strides, attributes and post-ops.
std::shared_ptr<DnnlPrimitive> convolutionPrimitive(ConvolutionOp const& op, ConvDesc const& d,
                                                    memory::data_type products) {
  int32_t const C = static_cast<int32_t>(d.C), K = op.outputMaps, G = op.groups;
  Window const& w = op.window;
  // With groups oneDNN wants them as a leading dimension: 32 inputs, 64 maps and 32 groups of 3 x
  // 3 give {32, 2, 1, 3, 3}.
  memory::dims weights =
      G == 1 ? memory::dims{K, C, w.kernel[0], w.kernel[1]} : memory::dims{G, K / G, C / G, w.kernel[0], w.kernel[1]};
  auto plain =
      memory::desc(weights, memory::data_type::f32, G == 1 ? memory::format_tag::oihw : memory::format_tag::goihw);
  auto biasMd = memory::desc({K}, memory::data_type::f32, memory::format_tag::a);
  // Post-ops run in the order they are appended, so the activation applies to the convolution
  // alone and the residual, already in the destination, is added after it.
  dnnl::post_ops ops;
  appendActivation(op.activation, ops);
  if (op.residual) ops.append_sum(1.0f);
  // The convolution of ih input rows, padded by top and bottom, into oh output rows.
  auto describe = [&](memory::format_tag layout, memory::desc const& weightsMd, int64_t ih, int64_t oh, int64_t top,
                      int64_t bottom) {
    memory::dims src{1, C, ih, d.W}, dst{1, K, oh, d.OW};
    auto srcMd = memory::desc(src, products, layout);
    auto dstMd = memory::desc(dst, memory::data_type::f32, layout);
    // oneDNN counts the gaps between taps, so an undilated window is 0 here, not 1.
    memory::dims strides{w.stride[0], w.stride[1]}, dilates{w.dilation[0] - 1, w.dilation[1] - 1};
    memory::dims padL{top, w.pre[1]}, padR{bottom, w.post[1]};
    auto desc =
        op.bias.empty()
            ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              srcMd, weightsMd, dstMd, strides, dilates, padL, padR)
            : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              srcMd, weightsMd, biasMd, dstMd, strides, dilates, padL, padR);
    return dnnl::convolution_forward::primitive_desc(desc, kernelAttributes(ops), cpuEngine());
  };
  std::shared_ptr<DnnlPrimitive> fast = requirePrimitive(
      op, tryDnnl(op.channelsLast(), [&](memory::format_tag layout) {
        // The tag any leaves the weight layout to oneDNN; packWeights below then converts the FP32
        // kernel to that layout and to the type in products.
        auto any = memory::desc(weights, products, memory::format_tag::any);
        dnnl::convolution_forward::primitive_desc pd = describe(layout, any, d.H, d.OH, w.pre[0], w.post[0]);
        auto shared = std::make_shared<DnnlPrimitive>();
        shared->pd = pd;
        shared->plainSrc = memory::desc({1, C, d.H, d.W}, memory::data_type::f32, memory::format_tag::nchw);
        shared->plainDst = memory::desc({1, K, d.OH, d.OW}, memory::data_type::f32, memory::format_tag::nchw);
        shared->weights = packWeights(op.kernel.data(), plain, pd.weights_desc());
        shared->plainWeights = plain;
        // This wraps the op's own bias without copying it, so the vector must stay alive and in
        // place as long as the primitive is used.
        if (!op.bias.empty()) shared->bias = dnnl::memory(biasMd, cpuEngine(), const_cast<float*>(op.bias.data()));
        shared->residual = op.residual;
        return shared;
      }));
  if (!fast) return nullptr;
  if (denseChannelsLast(fast->pd.src_desc()) && denseChannelsLast(fast->pd.dst_desc())) {
    int64_t const inShape[3] = {C, d.H, d.W}, outShape[3] = {K, d.OH, d.OW};
    // A multiplication and an addition per weight and output pixel: 64 -> 64 maps, 3 x 3, at 80 x
    // 80 is 2 * 64 * 64 * 9 * 6400, about 472 million.
    int64_t const work = 2 * int64_t{C / G} * K * w.kernel[0] * w.kernel[1] * d.OH * d.OW;
    splitIntoBands(*fast, inShape, outShape, w.stride[0], w.span(0), w.pre[0], work,
                   [&](memory::desc const& weightsMd, int64_t ih, int64_t oh, int64_t top, int64_t bottom) {
                     // Only rows and vertical padding differ between bands; an inner band of 10
                     // output rows, 3 x 3 at stride 1, needs 12 input rows and no padding.
                     return dnnl::primitive_desc(describe(memory::format_tag::nhwc, weightsMd, ih, oh, top, bottom));
                   });
  }
  return fast;
}

}  // namespace nvinfer_cpu
