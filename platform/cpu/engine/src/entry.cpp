// The entry points behind createInferRuntime and createInferBuilder.

#include <NvInfer.h>

#include "factories.h"
#include "log.h"
#include "text.h"

namespace {

// Callers compiled against another major or minor release would misread our objects.
bool compatible(nvinfer1::ILogger* logger, int32_t version, char const* entry) {
  // Integer division drops the last two digits, so 8601 and 8612 both give 86 and match, while
  // 8510 gives 85 and is refused.
  if (version / 100 == NV_TENSORRT_VERSION / 100) return true;
  nvinfer_cpu::report(logger, nvinfer_cpu::Severity::kERROR,
                      nvinfer_cpu::cat(entry, ": the caller was compiled for engine version ", version,
                                       "; this is version ", NV_TENSORRT_VERSION));
  return false;
}

}  // namespace

// The version check comes first, so a mismatched caller gets null and no object is made. The
// logger may be null, in which case the mismatch goes unreported. Being noexcept, this ends the
// process if an exception escapes the factory.
extern "C" void* createInferRuntime_INTERNAL(void* logger, int32_t version) noexcept {
  auto* l = static_cast<nvinfer1::ILogger*>(logger);
  return compatible(l, version, "createInferRuntime") ? nvinfer_cpu::createRuntime(l) : nullptr;
}

extern "C" void* createInferBuilder_INTERNAL(void* logger, int32_t version) noexcept {
  auto* l = static_cast<nvinfer1::ILogger*>(logger);
  return compatible(l, version, "createInferBuilder") ? nvinfer_cpu::createBuilder(l) : nullptr;
}

extern "C" int32_t getInferLibVersion() noexcept { return NV_TENSORRT_VERSION; }
