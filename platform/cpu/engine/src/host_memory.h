/*
 * Hands a byte vector to callers through the engine's host memory interface. The object owns the
 * bytes, so the pointer from data() is valid only while it lives.
 */
#pragma once

#include <NvInferRuntimeCommon.h>

#include <cstdint>
#include <vector>

namespace nvinfer_cpu {

class HostMemory final : public nvinfer1::IHostMemory {
 public:
  explicit HostMemory(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void* data() const noexcept override { return const_cast<uint8_t*>(bytes_.data()); }
  std::size_t size() const noexcept override { return bytes_.size(); }
  nvinfer1::DataType type() const noexcept override { return nvinfer1::DataType::kUINT8; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace nvinfer_cpu
