// The chooser of a layer kind's implementation list, on a list of its own: the first entry that
// applies and prepares runs the layer, a refused preparation hands it on with nothing kept, and the
// reference takes every layer it is asked for.

#include <cpu_features.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ops/implementation_list.h"

namespace {

using host_cpu::CpuFeatures;
using host_cpu::Isa;
using nvinfer_cpu::Implementation;
using nvinfer_cpu::Implementations;

struct Layer {
  bool packs;  // the wide entry's preparation succeeds
};
struct Desc {
  int size;
};
struct Prepared {
  std::string by;
};
using Entry = Implementation<Layer, Desc, Prepared>;

std::unique_ptr<nvinfer_cpu::Kernel> none(Layer const&, Desc const&, Prepared const&, nvinfer_cpu::KernelSetup const&) {
  return nullptr;
}

Implementations<Layer, Desc, Prepared> const kList{
    {"wide", [](Desc const&, CpuFeatures const& cpu) { return cpu.has(Isa::kAvx512); },
     [](Layer const& l, Desc const&, Prepared& p) {
       p.by = "wide";
       return l.packs;
     },
     none},
    {"unprepared", [](Desc const& d, CpuFeatures const&) { return d.size > 0; }, nullptr, none},
    {"reference", nvinfer_cpu::always,
     [](Layer const&, Desc const&, Prepared& p) {
       p.by = "reference";
       return true;
     },
     none},
};

TEST(ImplementationList, ChoosesTheFirstEntryThatAppliesAndPrepares) {
  struct Case {
    Isa isa;
    bool packs;
    int size;
    bool reference;
    char const* chosen;
    char const* preparedBy;
  } const cases[] = {
      {Isa::kAvx512, true, 1, false, "wide", "wide"},
      {Isa::kAvx512, false, 1, false, "unprepared", ""},  // what the refused entry readied is dropped
      {Isa::kAvx2, true, 1, false, "unprepared", ""},
      {Isa::kAvx2, true, 0, false, "reference", "reference"},
      {Isa::kAvx512, true, 1, true, "reference", "reference"},
  };
  for (Case const& c : cases) {
    Prepared p;
    Entry const& chosen =
        nvinfer_cpu::chooseImplementation(kList, Layer{c.packs}, Desc{c.size}, CpuFeatures{c.isa}, c.reference, p);
    std::string const context = std::string(host_cpu::isaName(c.isa)) + (c.packs ? " packs" : " refuses") + " size " +
                                std::to_string(c.size) + (c.reference ? " reference" : "");
    EXPECT_STREQ(chosen.name, c.chosen) << context;
    EXPECT_EQ(p.by, c.preparedBy) << context;
  }
}

}  // namespace
