// The builder and its configuration: validation, optimisation for this CPU, and the plan.

#include <nvinfer_cpu.h>

#include <algorithm>

#include "calibration_pass.h"
#include "factories.h"
#include "host_memory.h"
#include "log.h"
#include "lowering.h"
#include "memory_plan.h"
#include "optimize.h"
#include "plan.h"
#include "text.h"

namespace nvinfer_cpu {
namespace {

using nvinfer1::BuilderFlag;
using nvinfer1::MemoryPoolType;

// Settings a build reads when it runs, so changes made between two builds affect only the later
// one. The workspace limit has two pairs of accessors over one field, and BF16 sits outside the
// interface, reached through setBf16 and bf16.
class BuilderConfig final : public nvinfer1::IBuilderConfig {
 public:
  void setMaxWorkspaceSize(std::size_t size) noexcept override { workspace_ = size; }
  std::size_t getMaxWorkspaceSize() const noexcept override { return workspace_; }
  // Limits for the other pools are dropped, and getMemoryPoolLimit reads them back as 0.
  void setMemoryPoolLimit(MemoryPoolType pool, std::size_t size) noexcept override {
    if (pool == MemoryPoolType::kWORKSPACE) workspace_ = size;
  }
  std::size_t getMemoryPoolLimit(MemoryPoolType pool) const noexcept override {
    return pool == MemoryPoolType::kWORKSPACE ? workspace_ : 0;
  }
  // Replaces the whole mask, whose bits are 1 << flag, not the enumerator values: setFlags(1)
  // turns on kFP16 (0), while kINT8 (1) needs 2.
  void setFlags(nvinfer1::BuilderFlags flags) noexcept override { flags_ = flags; }
  nvinfer1::BuilderFlags getFlags() const noexcept override { return flags_; }
  void setFlag(BuilderFlag flag) noexcept override { flags_ |= bit(flag); }
  void clearFlag(BuilderFlag flag) noexcept override { flags_ &= ~bit(flag); }
  bool getFlag(BuilderFlag flag) const noexcept override { return (flags_ & bit(flag)) != 0; }
  void setInt8Calibrator(nvinfer1::IInt8Calibrator* calibrator) noexcept override { calibrator_ = calibrator; }
  nvinfer1::IInt8Calibrator* getInt8Calibrator() const noexcept override { return calibrator_; }
  // Assigning a fresh object restores each member's initializer, so a field added later is reset
  // too as long as it has one.
  void reset() noexcept override { *this = BuilderConfig(); }

  bool bf16 = false;

 private:
  static nvinfer1::BuilderFlags bit(BuilderFlag flag) { return 1u << static_cast<uint32_t>(flag); }

  // The real builder's default: the device memory; here a generous fixed bound.
  std::size_t workspace_ = std::size_t{1} << 30;
  nvinfer1::BuilderFlags flags_ = 0;
  // Borrowed: it must stay alive through any build with kINT8 set, and is not deleted here.
  nvinfer1::IInt8Calibrator* calibrator_ = nullptr;
};

// Turns a network into a serialized plan: prepare checks and lowers it to a graph, then build
// optimises, quantizes if asked, and writes the result. Only the logger and the maximum batch size
// persist between builds.
class Builder final : public nvinfer1::IBuilder {
 public:
  explicit Builder(nvinfer1::ILogger* logger) : logger_(logger) {}

  // Stored unchecked and read when prepare lowers a network, so it also applies to networks
  // created earlier.
  void setMaxBatchSize(int32_t batchSize) noexcept override { maxBatch_ = batchSize; }
  int32_t getMaxBatchSize() const noexcept override { return maxBatch_; }
  bool platformHasFastFp16() const noexcept override { return false; }
  bool platformHasFastInt8() const noexcept override { return false; }
  nvinfer1::IBuilderConfig* createBuilderConfig() noexcept override { return new BuilderConfig; }

  nvinfer1::INetworkDefinition* createNetworkV2(nvinfer1::NetworkDefinitionCreationFlags flags) noexcept override {
    if (flags != 0) {
      report(logger_, Severity::kERROR,
             cat("createNetworkV2: flags ", flags,
                 " ask for an explicit-batch network; the CPU engine builds "
                 "implicit-batch networks only (flags 0)"));
      return nullptr;
    }
    // prepare accepts only this concrete type.
    return new Network(logger_);
  }

  nvinfer1::IHostMemory* buildSerializedNetwork(nvinfer1::INetworkDefinition& network,
                                                nvinfer1::IBuilderConfig& config) noexcept override {
    // The cast gives the fallback the same pointer type as build's result; a bare nullptr would
    // have type nullptr_t.
    return guarded(logger_, "buildSerializedNetwork", static_cast<nvinfer1::IHostMemory*>(nullptr),
                   [&] { return build(network, config); });
  }

  bool isNetworkSupported(nvinfer1::INetworkDefinition const& network,
                          nvinfer1::IBuilderConfig const& config) const noexcept override {
    // Runs the same preparation as a build and discards the graph. Optimisation and calibration
    // are not tried, so a network reported as supported can still fail in quantize; the reason for
    // a refusal is not logged.
    return guarded(logger_, "isNetworkSupported", false, [&] {
      std::string error;
      return prepare(network, config, error) != nullptr;
    });
  }

  nvinfer1::ILogger* getLogger() const noexcept override { return logger_; }
  void reset() noexcept override { maxBatch_ = 1; }

 private:
  nvinfer1::IHostMemory* build(nvinfer1::INetworkDefinition& network, nvinfer1::IBuilderConfig& config) {
    std::string error;
    std::unique_ptr<Graph> graph = prepare(network, config, error);
    if (!graph) {
      report(logger_, Severity::kERROR, cat("buildSerializedNetwork: ", error));
      return nullptr;
    }
    // Comes before quantize, which therefore works on the layers left after fusion.
    if (graphOptimizations()) optimize(*graph);
    graph->bf16 = nvinfer_cpu::bf16(config);
    // The calibrator can be dereferenced because prepare has already refused kINT8 without one. An
    // empty string from quantize means success.
    if (config.getFlag(BuilderFlag::kINT8))
      if (std::string problem = quantize(*graph, *config.getInt8Calibrator(), logger_); !problem.empty()) {
        report(logger_, Severity::kERROR, cat("buildSerializedNetwork: ", problem));
        return nullptr;
      }
    // Serves only the log line below; writePlan receives the graph alone.
    MemoryPlan plan = planMemory(*graph, false);  // layouts do not change the sizes
    // Layers not elided are the ones counted. Sizes are in floats of 4 bytes, so 1000 floats are
    // logged as 4000 bytes.
    report(logger_, Severity::kINFO,
           cat("built ", std::count(plan.elided.begin(), plan.elided.end(), false), " layers (", plan.copyLayers,
               " copying data); activation memory ", plan.arenaFloats * 4, " bytes per context (",
               plan.unplannedFloats * 4, " without reuse)"));
    return new HostMemory(writePlan(*graph));
  }

  // The checked graph of the network under this configuration; null with the reason otherwise.
  std::unique_ptr<Graph> prepare(nvinfer1::INetworkDefinition const& definition, nvinfer1::IBuilderConfig const& config,
                                 std::string& error) const {
    // lower needs the concrete class, not the interface; a failed pointer cast yields null instead
    // of throwing.
    auto const* network = dynamic_cast<Network const*>(&definition);
    if (network == nullptr) {
      error = "the network was not created by this builder's createNetworkV2";
      return nullptr;
    }
    if (config.getFlag(BuilderFlag::kINT8) && nvinfer_cpu::bf16(config)) {
      error = "kINT8 is set together with BF16 (setBf16); a plan has one of the two precisions";
      return nullptr;
    }
    if (config.getFlag(BuilderFlag::kINT8) && config.getInt8Calibrator() == nullptr) {
      error = "kINT8 is set without an INT8 calibrator; set one with IBuilderConfig::setInt8Calibrator";
      return nullptr;
    }
    // BF16 is tested first, so with kFP16 also set only its message appears. kFP16 has no effect
    // here beyond the log line.
    if (nvinfer_cpu::bf16(config))
      report(logger_, Severity::kINFO,
             "BF16: convolutions take bfloat16 inputs and weights where the processor has AVX512_BF16");
    else if (config.getFlag(BuilderFlag::kFP16))
      report(logger_, Severity::kINFO, "kFP16: the CPU engine computes in FP32");
    // The batch size and workspace limit are copied in at this point; on failure lower supplies
    // the reason through error.
    return lower(*network, BuildSettings{maxBatch_, config.getMaxWorkspaceSize()}, error);
  }

  nvinfer1::ILogger* logger_;
  int32_t maxBatch_ = 1;
};

}  // namespace

// The builder keeps the logger pointer without owning it, so the logger must outlive the builder.
nvinfer1::IBuilder* createBuilder(nvinfer1::ILogger* logger) { return new Builder(logger); }

// A configuration of another builder has no BF16 to ask for.
void setBf16(nvinfer1::IBuilderConfig& config, bool on) {
  if (auto* own = dynamic_cast<BuilderConfig*>(&config)) own->bf16 = on;
}
bool bf16(nvinfer1::IBuilderConfig const& config) {
  // For a foreign configuration this reads false, so prepare's conflict check with kINT8 cannot
  // trigger on one.
  auto const* own = dynamic_cast<BuilderConfig const*>(&config);
  return own != nullptr && own->bf16;
}

}  // namespace nvinfer_cpu
