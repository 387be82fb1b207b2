#pragma once

// oneDNN held to the host's feature table: it compiles its kernels for the widest instruction set
// it finds itself, so a cap on the table reaches it only through its own setting.

#include <cpu_features.h>

#include <dnnl.hpp>

namespace nvinfer_cpu {

// oneDNN's level for one of the table's; the baseline is its lowest, SSE4.1.
dnnl::cpu_isa dnnlIsa(host_cpu::Isa isa);

// Where KORVANE_MAX_CPU_ISA caps the table below the processor, caps oneDNN at the same level.
// Takes effect only before oneDNN makes its first kernel; warns on standard error if it comes too
// late.
void capDnnlIsa();

}  // namespace nvinfer_cpu
