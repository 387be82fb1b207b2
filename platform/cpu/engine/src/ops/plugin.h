#pragma once

// A plugin layer: the record it is stored as and the plugin that answers shape queries. The
// execution context runs plugins itself, through their own enqueue.

#include <NvInfer.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../op.h"

namespace nvinfer_cpu {

// Tells a plugin the FP32 linear tensors of these shapes it will run on, through the most specific
// configure call it implements: where a plugin sees its network and may refuse it.
void configurePlugin(nvinfer1::IPluginV2& plugin, Shapes const& in, Shapes const& out, int32_t maxBatch);

class PluginOp : public Op {
 public:
  PluginRecord record;
  nvinfer1::IPluginV2* plugin = nullptr;
  bool owned = false;  // by a loaded engine, which initializes it and releases it with destroy

  ~PluginOp() override;
  OpKind kind() const override { return OpKind::kPlugin; }
  // Refers to the same plugin without owning it.
  std::unique_ptr<Op> clone() const override;
  char const* kindName() const override { return "plugin"; }
  int32_t nbOutputs() const override { return plugin->getNbOutputs(); }
  std::string inferShapes(Shapes const& in, Shapes& out) const override;
  void save(PlanWriter& w) const override;
  // Finds the creator in the registry and deserializes the plugin through it.
  static std::unique_ptr<Op> load(PlanReader& r);
  // Plugins have no kernel of the engine's own: the context calls their enqueue.
  std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const override;
  // Once the engine holding an owned plugin is complete, with the shapes it was built for; empty
  // on success.
  std::string initialize(Shapes const& in, Shapes const& out, int32_t maxBatch);

 private:
  bool initialized_ = false;
};

}  // namespace nvinfer_cpu
