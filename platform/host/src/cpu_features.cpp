/*
 * Probes the processor for feature groups, reduces them to one ordered level and lowers that by an
 * optional cap. cpuFeatures() feeds detectedIsa() and the environment value to cappedFeatures(),
 * which has parseIsa() read the cap. isaName() supplies both the spellings accepted and those
 * listed in an error.
 */
#include "cpu_features.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace host_cpu {
namespace {

// A new Isa value must be added here and in isaName(), or parseIsa() cannot accept it.
constexpr Isa kLevels[] = {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512, Isa::kAvx512Vnni, Isa::kAvx512Bf16};

}  // namespace

Isa detectedIsa() {
  __builtin_cpu_init();
  // The wide kernels use fused multiply-adds; AVX-512 ones also the byte and word forms.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Isa::kBaseline;
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512dq"))
    return Isa::kAvx2;
  // The first missing feature ends the climb: with BF16 but no VNNI the level is kAvx512.
  if (!__builtin_cpu_supports("avx512vnni")) return Isa::kAvx512;
  if (!__builtin_cpu_supports("avx512bf16")) return Isa::kAvx512Vnni;
  return Isa::kAvx512Bf16;
}

char const* isaName(Isa isa) {
  switch (isa) {
    case Isa::kBaseline: return "baseline";
    case Isa::kAvx2: return "avx2";
    case Isa::kAvx512: return "avx512";
    case Isa::kAvx512Vnni: return "avx512_vnni";
    case Isa::kAvx512Bf16: return "avx512_bf16";
  }
  return "?";
}

bool parseIsa(std::string const& value, Isa& isa, std::string& problem) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (Isa level : kLevels)
    if (lower == isaName(level)) {
      isa = level;
      return true;
    }
  problem = "'" + value + "' is not one of";
  for (Isa level : kLevels) problem += std::string(" ") + isaName(level);
  return false;
}

CpuFeatures cappedFeatures(Isa detected, char const* cap) {
  CpuFeatures features;
  features.isa = detected;
  if (cap == nullptr || *cap == '\0') return features;
  // Stays unset when parsing fails, so that path returns before reading it.
  Isa limit;
  std::string problem;
  if (!parseIsa(cap, limit, problem)) {
    std::fprintf(stderr, "KORVANE_MAX_CPU_ISA: %s; ignored\n", problem.c_str());
    return features;
  }
  // A cap only lowers: kAvx2 detected under "avx512" stays kAvx2.
  features.isa = std::min(detected, limit);
  return features;
}

CpuFeatures const& cpuFeatures() {
  // Initialized on the first call; later changes to the variable have no effect.
  static CpuFeatures const features = cappedFeatures(detectedIsa(), std::getenv("KORVANE_MAX_CPU_ISA"));
  return features;
}

}  // namespace host_cpu
