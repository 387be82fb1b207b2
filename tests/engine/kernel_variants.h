#pragma once

// The instruction-set variants of one kernel, each tested against the kernel's reference where the
// feature table allows it: under KORVANE_MAX_CPU_ISA the wider ones are skipped, as the engine
// would skip them.

#include <cpu_features.h>
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

template <typename Function>
struct KernelVariant {
  char const* name;
  Function function;
  host_cpu::Isa isa;
};

// Printed by name in the tests' descriptions rather than as bytes.
template <typename Function>
void PrintTo(KernelVariant<Function> const& variant, std::ostream* os) {
  *os << variant.name;
}

template <typename Function>
std::string variantName(testing::TestParamInfo<KernelVariant<Function>> const& info) {
  return info.param.name;
}

#define KORVANE_SKIP_ABOVE_TABLE(variant)                                                                  \
  if (!host_cpu::cpuFeatures().has((variant).isa))                                                         \
  GTEST_SKIP() << (variant).name << " needs " << host_cpu::isaName((variant).isa) << "; the table allows " \
               << host_cpu::isaName(host_cpu::cpuFeatures().isa)

inline std::vector<float> uniformValues(size_t n, float low, float high, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(n);
  for (float& v : values) v = value(random);
  return values;
}
