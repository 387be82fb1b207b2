/*
 * Checks how the processor's instruction-set level is named, parsed and lowered by a cap. Levels
 * are ordered, and the result is the lower of the detected level and the cap. The last test checks
 * that the table for the whole process follows the same rule as cappedFeatures.
 */
#include <gtest/gtest.h>

#include "cpu_features.h"

using host_cpu::Isa;

// A null, empty or unknown cap such as "sse9" leaves the detected level alone, and upper case is
// accepted. A cap above the detected level changes nothing: avx512_bf16 on an AVX2 processor stays
// AVX2.
TEST(CpuFeatures, CapLowersTheLevelButNeverRaisesIt) {
  struct Case {
    Isa detected;
    char const* cap;
    Isa expected;
  } const cases[] = {
      {Isa::kAvx512Bf16, nullptr, Isa::kAvx512Bf16}, {Isa::kAvx512Bf16, "", Isa::kAvx512Bf16},
      {Isa::kAvx512Bf16, "avx2", Isa::kAvx2},        {Isa::kAvx512Bf16, "AVX512", Isa::kAvx512},
      {Isa::kAvx512Vnni, "baseline", Isa::kBaseline}, {Isa::kAvx2, "avx512_bf16", Isa::kAvx2},
      {Isa::kAvx512, "avx512_vnni", Isa::kAvx512},    {Isa::kAvx512Bf16, "sse9", Isa::kAvx512Bf16},
  };
  for (Case const& c : cases) {
    host_cpu::CpuFeatures const f = host_cpu::cappedFeatures(c.detected, c.cap);
    EXPECT_EQ(f.isa, c.expected) << "cap " << (c.cap ? c.cap : "(none)") << " on " << host_cpu::isaName(c.detected);
  }
}

TEST(CpuFeatures, EveryLevelParsesFromItsName) {
  for (Isa level : {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512, Isa::kAvx512Vnni, Isa::kAvx512Bf16}) {
    Isa parsed = Isa::kBaseline;
    std::string problem;
    ASSERT_TRUE(host_cpu::parseIsa(host_cpu::isaName(level), parsed, problem)) << problem;
    EXPECT_EQ(parsed, level);
  }
  Isa parsed;
  std::string problem;
  EXPECT_FALSE(host_cpu::parseIsa("avx3", parsed, problem));
  // The message lists the accepted names, so a new level changes this text too.
  EXPECT_EQ(problem, "'avx3' is not one of baseline avx2 avx512 avx512_vnni avx512_bf16");
}

TEST(CpuFeatures, HasIncludesEveryLowerLevel) {
  host_cpu::CpuFeatures f;
  f.isa = Isa::kAvx512;
  EXPECT_TRUE(f.has(Isa::kBaseline));
  EXPECT_TRUE(f.has(Isa::kAvx2));
  EXPECT_TRUE(f.has(Isa::kAvx512));
  EXPECT_FALSE(f.has(Isa::kAvx512Vnni));
}

// The process's table is the processor's level under the environment's cap.
TEST(CpuFeatures, TableFollowsTheEnvironment) {
  char const* cap = std::getenv("KORVANE_MAX_CPU_ISA");
  EXPECT_EQ(host_cpu::cpuFeatures().isa, host_cpu::cappedFeatures(host_cpu::detectedIsa(), cap).isa);
}
