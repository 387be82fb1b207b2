/*
 * Normalises a tensor along one axis with softmax, seeing the shape as outer, extent and inner
 * sizes around that axis. The work is done by functions that handle a group of neighbouring inner
 * positions at once: the reference kernel passes them all together, the fast one splits them into
 * runs for a team of threads. A static list pairs each implementation with its processor test and
 * its factory. createKernel and implementation() both select through chosen, so the reported name
 * matches the kernel that gets built.
 */
#include "softmax.h"

#include <cpu_features.h>

#include <algorithm>
#include <cstdint>

#include "../kernels/softmax_f32.h"
#include "../text.h"
#include "../threads.h"
#include "implementation_list.h"

namespace nvinfer_cpu {
namespace {

struct Layout {
  int64_t outer, extent, inner;
};

// Describes width adjacent softmaxes starting at offset. The extent values of each lie inner
// elements apart: for shape (2, 3, 4) and axis 1, the first softmax covers elements 0, 4 and 8.
SoftmaxF32 positions(Layout const& l, RunArgs const& args, int32_t n, int64_t offset, int64_t width) {
  return SoftmaxF32{args.in[0].sample(n) + offset, args.out[0].sample(n) + offset, l.extent, l.inner, width};
}

class ReferenceSoftMax : public Kernel {
 public:
  explicit ReferenceSoftMax(Layout l) : l_(l) {}

  void run(RunArgs const& args) override {
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t o = 0; o < l_.outer; ++o)
        softmax_f32_reference(positions(l_, args, n, o * l_.extent * l_.inner, l_.inner));
  }

 private:
  Layout l_;
};

// Runs of positions of the inner dimensions of one outer index, shared among the team.
class FastSoftMax : public Kernel {
 public:
  FastSoftMax(Layout l, SoftmaxF32Kernel softmax) : l_(l), softmax_(softmax) {}

  void run(RunArgs const& args) override {
    // Rounds up so that a shorter last run covers the remainder. If kSoftmaxRun were 16, an inner
    // size of 40 would give 3 runs of 16, 16 and 8.
    int64_t const runs = (l_.inner + kSoftmaxRun - 1) / kSoftmaxRun;
    int const team = loopTeam(l_.outer * l_.extent * l_.inner * args.batch, kTranscendentalCost);
    parallelEach(args.batch, l_.outer * runs, team, [&](int32_t n, int64_t at) {
      // Recovers the outer index and the first inner position from the flat work number. In that
      // example, number 5 is outer index 1, run 2, beginning at 32, and min trims its width to 8.
      int64_t const o = at / runs, begin = at % runs * kSoftmaxRun;
      softmax_(positions(l_, args, n, o * l_.extent * l_.inner + begin, std::min(kSoftmaxRun, l_.inner - begin)));
    });
  }

 private:
  Layout l_;
  SoftmaxF32Kernel softmax_;
};

using Cpu = host_cpu::CpuFeatures;

template <host_cpu::Isa isa>
bool has(Layout const&, Cpu const& cpu) {
  return cpu.has(isa);
}

// Taking the function as a template argument gives each instance the same signature, so it can
// stand in the list as a plain factory.
template <SoftmaxF32Kernel Softmax>
std::unique_ptr<Kernel> fast(SoftMaxOp const&, Layout const& l, NothingPrepared const&, KernelSetup const&) {
  return std::make_unique<FastSoftMax>(l, Softmax);
}

std::unique_ptr<Kernel> reference(SoftMaxOp const&, Layout const& l, NothingPrepared const&, KernelSetup const&) {
  return std::make_unique<ReferenceSoftMax>(l);
}

Implementations<SoftMaxOp, Layout> const& softMaxImplementations() {
  // Static, so the reference to an entry that chosen returns stays valid after the call.
  static Implementations<SoftMaxOp, Layout> const list{
      {"softmax_f32_avx512", has<host_cpu::Isa::kAvx512>, nullptr, fast<softmax_f32_avx512>},
      {"softmax_f32_baseline", always, nullptr, fast<softmax_f32_baseline>},
      {"reference", always, nullptr, reference},
  };
  return list;
}

// The entries depend on the processor only, not on the layout.
Implementation<SoftMaxOp, Layout> const& chosen(SoftMaxOp const& op, bool reference) {
  NothingPrepared nothing;
  return chooseImplementation(softMaxImplementations(), op, Layout{}, host_cpu::cpuFeatures(), reference, nothing);
}

}  // namespace

std::string SoftMaxOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  // createKernel indexes the dimensions with the axis and splits the shape around it, so the axis
  // has to be in range by then.
  if (axis < 0 || axis >= in[0].nbDims) return cat("the axis ", axis, " is not a dimension of the input ", str(in[0]));
  out = {in[0]};
  return {};
}

void SoftMaxOp::save(PlanWriter& w) const { w.i32(axis); }

std::unique_ptr<Op> SoftMaxOp::load(PlanReader& r) {
  auto op = std::make_unique<SoftMaxOp>();
  op->axis = r.i32("softmax axis");
  return op;
}

// Softmax arranges nothing at load: the kernel is made with the context's.
std::unique_ptr<Kernel> SoftMaxOp::createKernel(KernelSetup const& setup) const {
  Dims const& d = in_[0];
  Layout const layout{volume(d, 0, axis), d.d[axis], volume(d, axis + 1, d.nbDims)};
  return chosen(*this, reference_).create(*this, layout, NothingPrepared{}, setup);
}

char const* SoftMaxOp::implementation() const { return chosen(*this, reference_).name; }

}  // namespace nvinfer_cpu
