/*
 * Applies one function to every float of a sample, so the kernels need only the sample's volume,
 * not its shape. The parameters pass from the network through fromLayer into an Activation, which
 * the plan stores and reads back. createKernel picks a serial reference loop or a threaded kernel
 * that cuts the sample into chunks; both take the function and its alpha and beta by value.
 */
#include "activation.h"

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {

Activation fromLayer(nvinfer1::ActivationType type, float alpha, float beta) {
  // ActivationType runs kRELU .. kTHRESHOLDED_RELU in the same order as Fn from kRELU.
  return Activation{static_cast<Fn>(static_cast<uint32_t>(type) + static_cast<uint32_t>(Fn::kRELU)), alpha, beta};
}

// The order of function, alpha and beta is part of the plan's format: loadActivation reads the
// same three fields in this order, so the two change together.
void saveActivation(PlanWriter& w, Activation const& a) {
  w.u32(static_cast<uint32_t>(a.fn));
  w.f32(a.alpha);
  w.f32(a.beta);
}

Activation loadActivation(PlanReader& r) {
  Activation a;
  a.fn = r.enumeration("activation function", Fn::kTHRESHOLDED_RELU);
  a.alpha = r.f32("activation alpha");
  a.beta = r.f32("activation beta");
  return a;
}

namespace {

class ReferenceActivation : public Kernel {
 public:
  ReferenceActivation(Activation a, int64_t n) : a_(a), n_(n) {}
  void run(RunArgs const& args) override {
    for (int32_t b = 0; b < args.batch; ++b)
      activation_f32_reference(a_, args.in[0].sample(b), args.out[0].sample(b), n_);
  }

 private:
  Activation a_;
  int64_t n_;
};

class FastActivation : public Kernel {
 public:
  FastActivation(Activation a, int64_t n) : a_(a), n_(n) {}
  void run(RunArgs const& args) override {
    constexpr int64_t kChunk = 16384;
    // Rounded up, so that the last chunk takes the remainder: 40000 values give 3 chunks of 16384,
    // 16384 and 7232.
    int64_t const chunks = (n_ + kChunk - 1) / kChunk;
    parallelEach(args.batch, chunks, loopTeam(n_ * args.batch, kTranscendentalCost), [&](int32_t b, int64_t c) {
      int64_t begin = c * kChunk, size = std::min(kChunk, n_ - begin);
      activation_f32_baseline(a_, args.in[0].sample(b) + begin, args.out[0].sample(b) + begin, size);
    });
  }

 private:
  Activation a_;
  int64_t n_;
};

}  // namespace

std::string ActivationOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  // A convolution may hold kNONE to mean no activation, but a layer of its own must have a
  // function.
  if (activation.fn == Fn::kNONE) return "has no activation function";
  out = {in[0]};
  return {};
}

void ActivationOp::save(PlanWriter& w) const { saveActivation(w, activation); }

std::unique_ptr<Op> ActivationOp::load(PlanReader& r) {
  auto op = std::make_unique<ActivationOp>();
  op->activation = loadActivation(r);
  return op;
}

std::unique_ptr<Kernel> ActivationOp::createKernel(KernelSetup const&) const {
  int64_t n = volume(in_[0]);
  if (reference_) return std::make_unique<ReferenceActivation>(activation, n);
  return std::make_unique<FastActivation>(activation, n);
}

}  // namespace nvinfer_cpu
