// KORVANE_MAX_CPU_ISA reaches oneDNN: a process started under the cap builds its kernels for the
// capped level, as the engine's own kernels do. Each case runs in a fresh process (a death test),
// since both the table and oneDNN's level are fixed at their first use.

#include <cpu_features.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "dnnl/engine.h"
#include "kernels/dnnl_isa.h"

namespace {

using host_cpu::Isa;

class DnnlIsaCap : public testing::TestWithParam<Isa> {};

TEST_P(DnnlIsaCap, LimitsOneDnnToTheCappedLevel) {
  Isa const cap = GetParam();
  if (host_cpu::detectedIsa() <= cap) GTEST_SKIP() << "the processor has no level above " << host_cpu::isaName(cap);
  ASSERT_EQ(setenv("KORVANE_MAX_CPU_ISA", host_cpu::isaName(cap), 1), 0);
  EXPECT_EXIT(
      {
        nvinfer_cpu::cpuEngine();
        std::exit(dnnl::get_effective_cpu_isa() == nvinfer_cpu::dnnlIsa(cap) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Kernels, DnnlIsaCap, testing::Values(Isa::kBaseline, Isa::kAvx2, Isa::kAvx512),
                         [](testing::TestParamInfo<Isa> const& info) { return host_cpu::isaName(info.param); });

}  // namespace
