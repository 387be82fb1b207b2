/*
 * Carries a plugin through its life as a graph layer: found through the registry and deserialized,
 * asked for its output shapes, told its tensors, initialized, and at last terminated and
 * destroyed. Each tensor described to a plugin here is FP32 and linear, so one that needs another
 * type or layout is turned down in inferShapes. A loaded op owns its plugin while a clone borrows
 * the same pointer, so the owner must outlive its clones. On an owned op, initialize comes after
 * load, and its outcome decides whether the destructor calls terminate.
 */
#include "plugin.h"

#include "../text.h"

namespace nvinfer_cpu {

void configurePlugin(nvinfer1::IPluginV2& plugin, Shapes const& in, Shapes const& out, int32_t maxBatch) {
  using nvinfer1::DataType;
  auto const n = static_cast<int32_t>(in.size()), m = static_cast<int32_t>(out.size());
  // The order of these tests matters: IPluginV2IOExt derives from IPluginV2Ext, so asking for the
  // base first would catch the plugins that take one descriptor per tensor and configure them
  // through the older call.
  if (auto* io = dynamic_cast<nvinfer1::IPluginV2IOExt*>(&plugin)) {
    std::vector<nvinfer1::PluginTensorDesc> inDesc, outDesc;
    for (Dims const& d : in) inDesc.push_back({d, DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR, -1.0f});
    for (Dims const& d : out) outDesc.push_back({d, DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR, -1.0f});
    io->configurePlugin(inDesc.data(), n, outDesc.data(), m);
  } else if (auto* ext = dynamic_cast<nvinfer1::IPluginV2Ext*>(&plugin)) {
    std::vector<DataType> inTypes(in.size(), DataType::kFLOAT), outTypes(out.size(), DataType::kFLOAT);
    // Plain bool arrays, because std::vector<bool> packs its bits and cannot give the bool pointer
    // this call takes. The trailing () clears them, so no tensor is declared as broadcast across
    // the batch.
    std::unique_ptr<bool[]> inBroadcast(new bool[in.size()]()), outBroadcast(new bool[out.size()]());
    ext->configurePlugin(in.data(), n, out.data(), m, inTypes.data(), outTypes.data(), inBroadcast.get(),
                         outBroadcast.get(), nvinfer1::TensorFormat::kLINEAR, maxBatch);
  } else {
    plugin.configureWithFormat(in.data(), n, out.data(), m, DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR,
                               maxBatch);
  }
}

// terminate pairs with an initialize that succeeded, while destroy is due for an owned plugin even
// if it was never initialized.
PluginOp::~PluginOp() {
  if (!owned || plugin == nullptr) return;
  if (initialized_) plugin->terminate();
  plugin->destroy();
}

// owned and initialized_ keep their default of false in the copy, so its destructor leaves the
// shared plugin alone. The record goes along, so a clone can be saved like the op it came from.
std::unique_ptr<Op> PluginOp::clone() const {
  auto copy = std::make_unique<PluginOp>();
  copy->record = record;
  copy->plugin = plugin;
  return copy;
}

// Returns the reason for a refusal. After one, out may hold just the outputs that came before the
// refused one.
std::string PluginOp::inferShapes(Shapes const& in, Shapes& out) const {
  int32_t const n = static_cast<int32_t>(in.size());
  if (n < 1) return "has no inputs";
  int32_t const outputs = plugin->getNbOutputs();
  // The count comes from the plugin's own code, so it is bounded before it drives the loops below.
  if (outputs < 1 || outputs > 64) return cat("reports ", outputs, " outputs");
  auto* io = dynamic_cast<nvinfer1::IPluginV2IOExt const*>(plugin);
  auto* ext = dynamic_cast<nvinfer1::IPluginV2Ext const*>(plugin);
  out.clear();
  for (int32_t i = 0; i < outputs; ++i) {
    Dims d = plugin->getOutputDimensions(i, in.data(), n);
    if (std::string problem = shapeProblem(d); !problem.empty()) return cat("output ", i, " ", problem);
    out.push_back(d);
  }
  // The engine hands plugins FP32 linear tensors only.
  std::vector<nvinfer1::DataType> types(in.size(), nvinfer1::DataType::kFLOAT);
  // The output type query exists from IPluginV2Ext on; for an older plugin ext is null and the
  // loop does not start.
  for (int32_t i = 0; ext != nullptr && i < outputs; ++i)
    if (ext->getOutputDataType(i, types.data(), n) != nvinfer1::DataType::kFLOAT)
      return cat("output ", i, " is not FP32, the only type the CPU engine computes");
  if (io != nullptr) {
    std::vector<nvinfer1::PluginTensorDesc> desc;
    for (Dims const& d : in) desc.push_back({d, nvinfer1::DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR, -1.0f});
    for (Dims const& d : out) desc.push_back({d, nvinfer1::DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR, -1.0f});
    // Positions count the inputs first and the outputs after them: with 2 inputs and 1 output,
    // position 2 is output 0.
    for (int32_t pos = 0; pos < static_cast<int32_t>(desc.size()); ++pos)
      if (!io->supportsFormatCombination(pos, desc.data(), n, outputs))
        return cat("does not accept an FP32 linear tensor at position ", pos);
  } else if (!plugin->supportsFormat(nvinfer1::DataType::kFLOAT, nvinfer1::TensorFormat::kLINEAR)) {
    return "does not accept FP32 linear tensors";
  }
  return {};
}

void PluginOp::save(PlanWriter& w) const { w.plugin(record); }

std::unique_ptr<Op> PluginOp::load(PlanReader& r) {
  auto op = std::make_unique<PluginOp>();
  op->record = r.plugin("plugin");
  // A record that was not read whole must not reach the registry lookup.
  if (!r.ok()) return nullptr;
  PluginRecord const& p = op->record;
  nvinfer1::IPluginCreator* creator =
      getPluginRegistry()->getPluginCreator(p.type.c_str(), p.version.c_str(), p.nameSpace.c_str());
  if (creator == nullptr) {
    r.fail(cat("no plugin creator is registered for type \"", p.type, "\" version \"", p.version, "\" namespace \"",
               p.nameSpace, "\"; register it before loading the plan"));
    return nullptr;
  }
  op->plugin = creator->deserializePlugin(p.type.c_str(), p.bytes.data(), p.bytes.size());
  if (op->plugin == nullptr) {
    r.fail(cat("the creator of plugin \"", p.type, "\" version \"", p.version, "\" refused its serialized data"));
    return nullptr;
  }
  // Set once there is a plugin to own; the failing returns above leave nothing to destroy.
  op->owned = true;
  return op;
}

std::string PluginOp::initialize(Shapes const& in, Shapes const& out, int32_t maxBatch) {
  // As at build: a plugin whose stored settings do not fit the network it is attached to refuses here.
  configurePlugin(*plugin, in, out, maxBatch);
  // On failure initialized_ stays false, so the destructor destroys the plugin without terminating
  // it.
  if (int32_t status = plugin->initialize(); status != 0)
    return cat("plugin \"", record.type, "\" failed to initialize (status ", status, ")");
  initialized_ = true;
  return {};
}

std::unique_ptr<Kernel> PluginOp::createKernel(KernelSetup const&) const { return nullptr; }

}  // namespace nvinfer_cpu
