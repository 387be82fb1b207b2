#pragma once

// A layer kind's implementations as an ordered list, fastest first: each entry says whether it
// applies to a layer on this processor, and the first that does makes the layer's kernel. The
// list ends with the reference, which always applies.

#include <cpu_features.h>

#include <cstddef>
#include <memory>

#include "../op.h"

namespace nvinfer_cpu {

template <typename Layer>
struct Implementation {
  char const* name;
  bool (*applies)(Layer const& layer, host_cpu::CpuFeatures const& cpu);
  std::unique_ptr<Kernel> (*create)(Layer const& layer);
};

template <typename Layer, size_t N>
Implementation<Layer> const& firstApplying(Implementation<Layer> const (&list)[N], Layer const& layer) {
  for (Implementation<Layer> const& entry : list)
    if (entry.applies(layer, host_cpu::cpuFeatures())) return entry;
  return list[N - 1];
}

}  // namespace nvinfer_cpu
