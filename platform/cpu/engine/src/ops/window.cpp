/*
 * Turns a layer's window settings into explicit padding per axis and rejects windows that cannot
 * produce output. Both resolvers check the dimension counts, copy the fields, check their ranges
 * and only then apply the padding mode, as each step relies on the one before. Errors travel as
 * strings, with an empty one for success, and a failed call may leave the window partly filled.
 * Saving and loading carry the resolved window, so the padding mode is not stored.
 */
#include "window.h"

#include <algorithm>

#include "../shape.h"
#include "../text.h"

namespace nvinfer_cpu {
namespace {

using nvinfer1::PaddingMode;

std::string checkSettings(WindowSettings const& s) {
  if (s.kernel.nbDims != 2) return cat("only 2-D windows are supported; the kernel size is ", str(s.kernel));
  struct Named {
    char const* name;
    nvinfer1::Dims const& dims;
  };
  for (Named n : {Named{"stride", s.stride}, Named{"pre-padding", s.prePadding}, Named{"post-padding", s.postPadding},
                  Named{"dilation", s.dilation}})
    if (n.dims.nbDims != 2) return cat("the ", n.name, " ", str(n.dims), " does not have 2 dimensions like the kernel");
  if (s.mode == PaddingMode::kCAFFE_ROUND_DOWN || s.mode == PaddingMode::kCAFFE_ROUND_UP)
    return "the Caffe padding modes are not supported by the CPU engine";
  return {};
}

// Reads two entries of every setting, so checkSettings has to pass first.
void fill(WindowSettings const& s, Window& w) {
  for (int a = 0; a < 2; ++a) {
    w.kernel[a] = s.kernel.d[a];
    w.stride[a] = s.stride.d[a];
    w.dilation[a] = s.dilation.d[a];
    w.pre[a] = s.prePadding.d[a];
    w.post[a] = s.postPadding.d[a];
  }
}

// SAME modes: the padding that gives want outputs, split with the odd element after (upper) or
// before (lower).
void samePadding(Window& w, int a, int64_t total, PaddingMode mode) {
  // The total is negative when the stride exceeds the span: input 4, kernel 1, stride 2 wants 2
  // outputs and gives 2 + 1 - 4 = -1, which needs no padding.
  total = std::max<int64_t>(total, 0);
  int32_t smaller = static_cast<int32_t>(total / 2), larger = static_cast<int32_t>(total - total / 2);
  w.pre[a] = mode == PaddingMode::kSAME_UPPER ? smaller : larger;
  w.post[a] = mode == PaddingMode::kSAME_UPPER ? larger : smaller;
}

}  // namespace

WindowSettings defaultWindow(nvinfer1::Dims kernel) {
  return WindowSettings{kernel,           makeDims({1, 1}), makeDims({0, 0}),
                        makeDims({0, 0}), makeDims({1, 1}), PaddingMode::kEXPLICIT_ROUND_DOWN};
}

int64_t Window::forwardExtent(int a, int32_t in) const {
  int64_t room = int64_t{in} + pre[a] + post[a] - span(a);
  // Division truncates toward zero, so without the test a room of -1 at stride 2 would count as
  // one output.
  return room < 0 ? 0 : room / stride[a] + 1;
}

int64_t Window::transposedExtent(int a, int32_t in) const {
  // The result can be zero or negative when padding outweighs the rest; resolveTransposed rejects
  // that.
  return (int64_t{in} - 1) * stride[a] + span(a) - pre[a] - post[a];
}

std::string windowProblem(Window const& w) {
  for (int a = 0; a < 2; ++a) {
    if (w.kernel[a] < 1 || w.kernel[a] > 1 << 16) return cat("kernel extent ", w.kernel[a], " is out of range");
    if (w.stride[a] < 1 || w.stride[a] > 1 << 16) return cat("stride ", w.stride[a], " is not positive");
    if (w.dilation[a] < 1 || w.dilation[a] > 1 << 16) return cat("dilation ", w.dilation[a], " is not positive");
    if (w.pre[a] < 0 || w.post[a] < 0 || w.pre[a] > 1 << 20 || w.post[a] > 1 << 20)
      return cat("padding ", w.pre[a], ", ", w.post[a], " is out of range");
  }
  return {};
}

std::string resolveForward(WindowSettings const& s, int32_t const in[2], Window& w) {
  if (std::string problem = checkSettings(s); !problem.empty()) return problem;
  fill(s, w);
  // The strides must be known to be positive before the modes below divide by them. Explicit
  // padding is checked even for the SAME modes, which then overwrite it.
  if (std::string problem = windowProblem(w); !problem.empty()) return problem;
  for (int a = 0; a < 2; ++a) {
    switch (s.mode) {
      case PaddingMode::kSAME_UPPER:
      case PaddingMode::kSAME_LOWER: {
        // The input over the stride, rounded up: input 5 at stride 2 wants 3 outputs, and a span
        // of 3 then needs 2 * 2 + 3 - 5 = 2 elements of padding.
        int64_t want = (int64_t{in[a]} + w.stride[a] - 1) / w.stride[a];
        samePadding(w, a, (want - 1) * w.stride[a] + w.span(a) - in[a], s.mode);
        break;
      }
      case PaddingMode::kEXPLICIT_ROUND_UP: {
        // Extra padding after, never read as data, turns the rounded-down extent into the
        // rounded-up one.
        int64_t room = int64_t{in[a]} + w.pre[a] + w.post[a] - w.span(a);
        // Input 6, span 3 and stride 2 without padding leave room 3, so one element is added and
        // the extent goes from 2 to 3. Negative room is left alone for the extent check below to
        // report.
        if (room >= 0 && room % w.stride[a] != 0) w.post[a] += w.stride[a] - static_cast<int32_t>(room % w.stride[a]);
        break;
      }
      default:
        break;
    }
    if (w.forwardExtent(a, in[a]) < 1)
      return cat("the window of ", w.span(a), " does not fit the input extent ", in[a], " with padding ", w.pre[a],
                 " + ", w.post[a]);
  }
  return {};
}

std::string resolveTransposed(WindowSettings const& s, int32_t const in[2], Window& w) {
  if (std::string problem = checkSettings(s); !problem.empty()) return problem;
  fill(s, w);
  if (std::string problem = windowProblem(w); !problem.empty()) return problem;
  for (int a = 0; a < 2; ++a) {
    // The total comes to span - stride, which makes the output in * stride: input 4, stride 2 and
    // span 3 drop one element of 9 to give 8. A span below the stride is clamped to no padding,
    // and the output stays shorter than that.
    if (s.mode == PaddingMode::kSAME_UPPER || s.mode == PaddingMode::kSAME_LOWER)
      samePadding(w, a, (int64_t{in[a]} - 1) * w.stride[a] + w.span(a) - int64_t{in[a]} * w.stride[a], s.mode);
    if (w.transposedExtent(a, in[a]) < 1)
      return cat("the padding ", w.pre[a], " + ", w.post[a], " removes the whole output along axis ", a);
  }
  return {};
}

// loadWindow reads the fields back in this same order, so the two must change together.
void saveWindow(PlanWriter& writer, Window const& w) {
  for (int a = 0; a < 2; ++a) {
    writer.i32(w.kernel[a]);
    writer.i32(w.stride[a]);
    writer.i32(w.dilation[a]);
    writer.i32(w.pre[a]);
    writer.i32(w.post[a]);
  }
}

// Takes the values as they come; range checking is left to windowProblem.
Window loadWindow(PlanReader& r) {
  Window w{};
  for (int a = 0; a < 2; ++a) {
    w.kernel[a] = r.i32("kernel extent");
    w.stride[a] = r.i32("stride");
    w.dilation[a] = r.i32("dilation");
    w.pre[a] = r.i32("padding");
    w.post[a] = r.i32("padding");
  }
  return w;
}

}  // namespace nvinfer_cpu
