#pragma once

// Building messages and printing dimensions.

#include <NvInferRuntimeCommon.h>

#include <sstream>
#include <string>

namespace nvinfer_cpu {

template <typename... Parts>
std::string cat(Parts const&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// "(3, 640, 640)"
std::string str(nvinfer1::Dims const& dims);

}  // namespace nvinfer_cpu
