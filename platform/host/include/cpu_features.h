#pragma once

#include <string>

// The host processor's instruction sets, read once: every kernel that has variants for wider
// vectors asks this table, never the processor, so that one setting can cap them all.
// KORVANE_MAX_CPU_ISA=<level> caps the table (and oneDNN with it), to run the narrower paths on a
// processor that has the wider ones.
namespace host_cpu {

// Ordered: each level includes the ones before it.
enum class Isa { kBaseline, kAvx2, kAvx512, kAvx512Vnni, kAvx512Bf16 };

struct CpuFeatures {
  Isa isa = Isa::kBaseline;  // the highest level present and allowed
  bool has(Isa level) const { return isa >= level; }
};

// The table of this process: the processor's levels under the cap in KORVANE_MAX_CPU_ISA.
CpuFeatures const& cpuFeatures();

// What the processor has, uncapped.
Isa detectedIsa();

// The name KORVANE_MAX_CPU_ISA takes for a level ("baseline", "avx2", "avx512", "avx512_vnni",
// "avx512_bf16").
char const* isaName(Isa isa);

// The level a KORVANE_MAX_CPU_ISA value names (case-insensitive); false with the reason in
// `problem` for any other value.
bool parseIsa(std::string const& value, Isa& isa, std::string& problem);

// The table for a processor of level `detected` under an optional cap (null or empty: none).
// An unknown cap is ignored with a warning on standard error.
CpuFeatures cappedFeatures(Isa detected, char const* cap);

}  // namespace host_cpu
