/*
 * Translates the host's instruction set levels into oneDNN's and passes on a cap that lies below
 * what the processor offers.
 */
#include "dnnl_isa.h"

#include <cstdio>

namespace nvinfer_cpu {

dnnl::cpu_isa dnnlIsa(host_cpu::Isa isa) {
  switch (isa) {
    case host_cpu::Isa::kBaseline:
      return dnnl::cpu_isa::sse41;
    case host_cpu::Isa::kAvx2:
      return dnnl::cpu_isa::avx2;
    case host_cpu::Isa::kAvx512:
      return dnnl::cpu_isa::avx512_core;
    case host_cpu::Isa::kAvx512Vnni:
      return dnnl::cpu_isa::avx512_core_vnni;
    case host_cpu::Isa::kAvx512Bf16:
      return dnnl::cpu_isa::avx512_core_bf16;
  }
  // Reached only for a value outside the cases above.
  return dnnl::cpu_isa::sse41;
}

void capDnnlIsa() {
  host_cpu::Isa const allowed = host_cpu::cpuFeatures().isa;
  // Relies on Isa values ascending with capability; without a lower cap oneDNN's setting stays
  // untouched.
  if (allowed >= host_cpu::detectedIsa()) return;
  if (dnnl::set_max_cpu_isa(dnnlIsa(allowed)) != dnnl::status::success)
    std::fprintf(stderr, "KORVANE_MAX_CPU_ISA: oneDNN was already in use and keeps its own instruction set\n");
}

}  // namespace nvinfer_cpu
