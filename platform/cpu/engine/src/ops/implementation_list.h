#pragma once

// A layer kind's implementations as an ordered list, fastest first: the first entry that applies to
// a layer on this processor and readies it at load (oneDNN may still turn a shape down) runs the
// layer. The list ends with the reference, which always does.

#include <cstddef>
#include <memory>
#include <vector>

#include "../op.h"

namespace host_cpu {
struct CpuFeatures;
}

namespace nvinfer_cpu {

// What an entry of a kind that arranges nothing at load keeps.
struct NothingPrepared {};

// Layer: the op; Desc: the layer as its kernels take it; Prepared: what an entry readies at load.
template <typename Layer, typename Desc, typename Prepared = NothingPrepared>
struct Implementation {
  char const* name;
  bool (*applies)(Desc const& d, host_cpu::CpuFeatures const& cpu);
  // At load: weights arranged or packed for the kernels into p; false hands the layer on. Null for
  // an entry that arranges nothing.
  bool (*prepare)(Layer const& layer, Desc const& d, Prepared& p);
  std::unique_ptr<Kernel> (*create)(Layer const& layer, Desc const& d, Prepared const& p, KernelSetup const& setup);
};

// Applies to every layer on every processor: the reference's test.
template <typename Desc>
bool always(Desc const&, host_cpu::CpuFeatures const&) {
  return true;
}

template <typename Layer, typename Desc, typename Prepared = NothingPrepared>
using Implementations = std::vector<Implementation<Layer, Desc, Prepared>>;

// The entry that runs a layer on a processor of these features, with what it prepared in p: the
// reference (the last) when asked for, otherwise the first that applies and prepares.
template <typename Layer, typename Desc, typename Prepared>
Implementation<Layer, Desc, Prepared> const& chooseImplementation(Implementations<Layer, Desc, Prepared> const& list,
                                                                  Layer const& layer, Desc const& d,
                                                                  host_cpu::CpuFeatures const& cpu, bool reference,
                                                                  Prepared& p) {
  auto const prepares = [&](Implementation<Layer, Desc, Prepared> const& entry) {
    return entry.prepare == nullptr || entry.prepare(layer, d, p);
  };
  for (size_t i = 0; i + 1 < list.size() && !reference; ++i) {
    if (list[i].applies(d, cpu) && prepares(list[i])) return list[i];
    p = {};
  }
  prepares(list.back());
  return list.back();
}

}  // namespace nvinfer_cpu
