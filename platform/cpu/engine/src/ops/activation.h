#pragma once

// The activation layer, and its parameters as the network gives them and the plan stores them.

#include <NvInfer.h>

#include <memory>
#include <string>

#include "../kernels/activation.h"
#include "../op.h"

namespace nvinfer_cpu {

Activation fromLayer(nvinfer1::ActivationType type, float alpha, float beta);
void saveActivation(PlanWriter& w, Activation const& a);
Activation loadActivation(PlanReader& r);

class ActivationOp : public Op {
 public:
  Activation activation;

  OpKind kind() const override { return OpKind::kActivation; }
  std::unique_ptr<Op> clone() const override { return std::make_unique<ActivationOp>(*this); }
  char const* kindName() const override { return "activation"; }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  static std::unique_ptr<Op> load(PlanReader& r);
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
};

}  // namespace nvinfer_cpu
