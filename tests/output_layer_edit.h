#pragma once

// Edits to the serialized output layer inside a plan of the CPU engine, resealed so that the engine
// reads them: the plans a user could make by hand from a real one.

#include <nvinfer_cpu.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace output_layer_edit {

// Offsets of the fields in the layer's serialized data; the flags follow the strides.
enum Field : size_t {
  kClasses = 0,
  kKeypoints = 4,
  kKeypointThreshold = 8,
  kThreads = 12,
  kWidth = 16,
  kHeight = 20,
  kRecords = 24,
  kScales = 28,
  kFirstStride = 32,
};
inline size_t segmentation_flag(int scales) { return kFirstStride + 4 * size_t(scales); }
inline size_t pose_flag(int scales) { return segmentation_flag(scales) + 1; }

// Where the layer's data starts in the plan, or std::string::npos. The plan stores a plugin as its
// type, version and namespace (each a 32-bit length and the text), a 64-bit length, then the data.
inline size_t data_offset(const std::string& plan) {
  const std::string type = "YoloLayer_TRT";
  std::string key(4, '\0');
  const uint32_t length = uint32_t(type.size());
  std::memcpy(&key[0], &length, 4);
  const size_t at = plan.find(key + type + std::string("\x01\0\0\0" "1" "\0\0\0\0", 9));
  if (at == std::string::npos) return at;
  const size_t data = at + key.size() + type.size() + 9 + 8;
  return data <= plan.size() ? data : std::string::npos;
}

inline int32_t scales(const std::string& plan, size_t data) {
  int32_t value = 0;
  std::memcpy(&value, plan.data() + data + kScales, 4);
  return value;
}

inline std::string resealed(const std::string& plan) {
  std::vector<uint8_t> bytes(plan.begin(), plan.end());
  nvinfer_cpu::resealPlan(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The plan with `size` bytes of the layer's data at `field` replaced by those of `value`, resealed;
// empty when the plan holds no output layer.
template <typename T>
std::string with_field(const std::string& plan, size_t field, T value) {
  const size_t data = data_offset(plan);
  if (data == std::string::npos || data + field + sizeof(T) > plan.size()) return std::string();
  std::string edited = plan;
  std::memcpy(&edited[data + field], &value, sizeof(T));
  return resealed(edited);
}

}  // namespace output_layer_edit
