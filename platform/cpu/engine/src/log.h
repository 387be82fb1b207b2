#pragma once

#include <NvInferRuntimeCommon.h>

#include <exception>
#include <string>

namespace nvinfer_cpu {

using Severity = nvinfer1::ILogger::Severity;

inline void report(nvinfer1::ILogger* logger, Severity severity, std::string const& message) {
  if (logger != nullptr) logger->log(severity, message.c_str());
}

// Runs f for an entry point that must not throw: an exception (memory exhausted, a oneDNN
// failure) becomes a logged error and the given failure result.
template <typename F, typename R>
R guarded(nvinfer1::ILogger* logger, char const* call, R failed, F f) noexcept {
  try {
    return f();
  } catch (std::exception const& e) {
    report(logger, Severity::kERROR, std::string(call) + ": " + e.what());
  } catch (...) {
    report(logger, Severity::kERROR, std::string(call) + ": an unknown exception");
  }
  return failed;
}

}  // namespace nvinfer_cpu
