#include "bands.h"

#include <algorithm>
#include <array>
#include <map>

#include "../threads.h"
#include "engine.h"

namespace nvinfer_cpu {

std::vector<std::pair<int64_t, int64_t>> evenParts(int64_t total, int64_t parts) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t p = 0, first = 0; p < parts; ++p) {
    int64_t const length = total / parts + (p < total % parts ? 1 : 0);
    ranges.emplace_back(first, length);
    first += length;
  }
  return ranges;
}

namespace {

// Bands of fewer rows than kMinimumRows spend more on the weights than on the rows, unless there
// are fewer rows than threads.
constexpr int64_t kMinimumRows = 4;

// Bands of one height where a count up to kBandsPerThread per thread divides the rows: every
// band shape is a primitive with generated code of its own, and equal bands need only the first,
// a middle and the last.
int64_t bandCount(int64_t rows, int64_t threads) {
  if (threads < 2) return 1;
  int64_t const most = kBandsPerThread * threads;
  int64_t const wanted = std::min(std::max(rows / kMinimumRows, std::min(rows, threads)), most);
  for (int64_t count = wanted; count <= std::min(rows, most); ++count)
    if (rows % count == 0) return count;
  return wanted;
}

}  // namespace

namespace {

// The bands of splitIntoBands, their weights packed anew from `source` (unless it is empty) when
// the bands take another layout than p's.
void splitIntoBandsFrom(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                        int64_t padTop, int64_t work, BandDescriber const& band, dnnl::memory const& source) {
  int64_t const C = in[0], H = in[1], W = in[2], K = out[0], OH = out[1], OW = out[2];
  int const threads = cudart_cpu::teamSize(work, kFlopsPerBandThread);
  int64_t const count = bandCount(OH, threads);
  if (count < 2) return;
  int64_t const srcBytes = dnnl::memory::data_type_size(p.pd.src_desc().data_type());
  int64_t const dstBytes = dnnl::memory::data_type_size(p.pd.dst_desc().data_type());
  ThreadLimit const one(1);
  // The band of `rows` output rows from oy: the input rows it reads, its rows, its top and
  // bottom padding.
  auto const shapeOf = [&](int64_t oy, int64_t rows) {
    int64_t const first = oy * stride - padTop, end = (oy + rows - 1) * stride - padTop + span;
    return std::array<int64_t, 4>{std::min(end, H) - std::max(first, int64_t{0}), rows, std::max(-first, int64_t{0}),
                                  std::max(end - H, int64_t{0})};
  };
  auto const make = [&](dnnl::memory::desc const& weights, std::array<int64_t, 4> const& shape) {
    return band(weights, shape[0], shape[1], shape[2], shape[3]);
  };
  // The bands' primitives with the weights in this layout; false when one takes another or
  // reference code.
  auto const tryLayout = [&](dnnl::memory::desc const& weights) {
    std::map<std::array<int64_t, 4>, size_t> shapes;
    std::vector<dnnl::primitive_desc> pds;
    std::vector<DnnlPrimitive::Band> bands;
    try {
      for (auto [oy, rows] : evenParts(OH, count)) {
        auto [at, added] = shapes.emplace(shapeOf(oy, rows), pds.size());
        if (added) {
          dnnl::primitive_desc pd = make(weights, at->first);
          if (pd.weights_desc() != weights || isReferenceCode(pd)) return false;
          pds.push_back(pd);
        }
        int64_t const firstRow = std::max(oy * stride - padTop, int64_t{0});
        bands.push_back({at->second, firstRow * W * C * srcBytes, oy * OW * K * dstBytes});
      }
    } catch (dnnl::error const&) {
      return false;
    }
    p.bandPds = std::move(pds);
    p.bands = std::move(bands);
    p.bandTeam = threads;
    return true;
  };
  if (tryLayout(p.pd.weights_desc())) return;
  // Some primitives pack their weights for the height of their input: take the layout of a band's
  // own choice for every band, and pack the weights in it instead.
  if (!source) return;
  dnnl::memory::desc const& packed = p.pd.weights_desc();
  try {
    dnnl::memory::desc const any(packed.dims(), packed.data_type(), dnnl::memory::format_tag::any);
    dnnl::memory::desc const chosen = make(any, shapeOf(0, OH / count)).weights_desc();
    if (!tryLayout(chosen)) return;
    dnnl::memory repacked(chosen, cpuEngine());
    dnnl::stream stream(cpuEngine());
    dnnl::memory from = source;
    dnnl::reorder(from, repacked).execute(stream, from, repacked);
    stream.wait();
    p.weights = repacked;
  } catch (dnnl::error const&) {
    p.bandPds.clear();
    p.bands.clear();
  }
}

}  // namespace

void splitIntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                    int64_t padTop, int64_t work, BandDescriber const& band) {
  // A reorder between two layouts of FP32 or BF16 weights loses nothing, so the packed ones serve.
  auto const type = p.pd.weights_desc().data_type();
  bool const floats = type == dnnl::memory::data_type::f32 || type == dnnl::memory::data_type::bf16;
  splitIntoBandsFrom(p, in, out, stride, span, padTop, work, band, floats ? p.weights : dnnl::memory());
}

void splitInt8IntoBands(DnnlPrimitive& p, int64_t const in[3], int64_t const out[3], int64_t stride, int64_t span,
                        int64_t padTop, int64_t work, BandDescriber const& band, dnnl::memory const& plainWeights) {
  splitIntoBandsFrom(p, in, out, stride, span, padTop, work, band, plainWeights);
}

}  // namespace nvinfer_cpu
