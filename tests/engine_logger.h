#pragma once

// An engine logger for tests: keeps the warnings and errors so that a test can show or check why
// the engine refused something.

#include <NvInfer.h>

#include <string>
#include <vector>

class RecordingLogger : public nvinfer1::ILogger {
 public:
  void log(Severity severity, const char* msg) noexcept override {
    if (severity <= Severity::kERROR) errors.emplace_back(msg);
  }
  std::string joinedErrors() const {
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    return all;
  }
  std::vector<std::string> errors;
};
