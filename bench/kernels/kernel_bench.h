#pragma once

// What the kernel benchmarks share: variants the feature table does not allow are reported as
// skipped, so that a capped run times only what the engine would run.

#include <benchmark/benchmark.h>
#include <cpu_features.h>

#include <random>
#include <string>
#include <vector>

inline bool allowedByTable(benchmark::State& state, host_cpu::Isa isa) {
  if (host_cpu::cpuFeatures().has(isa)) return true;
  state.SkipWithError((std::string("needs ") + host_cpu::isaName(isa)).c_str());
  return false;
}

inline std::vector<float> benchValues(size_t n, float low, float high) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(n);
  for (float& v : values) v = value(random);
  return values;
}
