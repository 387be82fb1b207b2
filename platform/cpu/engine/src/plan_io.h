#pragma once

// Byte-level writing and bounds-checked reading of plan files. The reader never reads past its
// buffer and never sizes an allocation from a field it has not checked against the bytes left;
// the first problem it meets is kept and every later read yields zeros.

#include <NvInferRuntimeCommon.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blob.h"

namespace nvinfer_cpu {

// A plugin as the plan stores it: the creator's key and the plugin's own bytes.
struct PluginRecord {
  std::string type;
  std::string version;
  std::string nameSpace;
  std::vector<uint8_t> bytes;
};

class PlanWriter {
 public:
  void u8(uint8_t v) { raw(&v, 1); }
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void str(std::string const& s);
  void dims(nvinfer1::Dims const& d);
  void floats(Blob const& values);
  void raw(void const* data, size_t size);

  std::vector<uint8_t> const& bytes() const { return bytes_; }

  // Weight blobs and plugins go to sections of their own; the graph refers to them by index.
  void weights(Blob const& values);
  void plugin(PluginRecord const& record);
  std::vector<Blob> const& weightTable() const { return weightTable_; }
  std::vector<PluginRecord const*> const& pluginTable() const { return pluginTable_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Blob> weightTable_;  // shared with the layers, or made for the writing
  std::vector<PluginRecord const*> pluginTable_;
};

class PlanReader {
 public:
  PlanReader(uint8_t const* data, size_t size) : p_(data), left_(size) {}

  bool ok() const { return error_.empty(); }
  std::string const& error() const { return error_; }
  // Keeps the first problem only.
  void fail(std::string const& problem);
  size_t remaining() const { return left_; }

  uint8_t u8(char const* what) { return scalar<uint8_t>(what); }
  uint32_t u32(char const* what) { return scalar<uint32_t>(what); }
  int32_t i32(char const* what) { return scalar<int32_t>(what); }
  float f32(char const* what) { return scalar<float>(what); }
  uint64_t u64(char const* what) { return scalar<uint64_t>(what); }
  bool flag(char const* what);
  std::string str(char const* what);
  nvinfer1::Dims dims(char const* what);
  std::vector<float> floats(char const* what);
  std::vector<uint8_t> blob(char const* what);
  // A count of items of at least itemBytes each, refused when the bytes left cannot hold them.
  uint32_t count(char const* what, size_t itemBytes);
  // A value of an enumeration whose values run from 0 to last.
  template <typename Enum>
  Enum enumeration(char const* what, Enum last) {
    uint32_t v = u32(what);
    if (v > static_cast<uint32_t>(last)) {
      fail(std::string(what) + " has the unknown value " + std::to_string(v));
      return Enum{};
    }
    return static_cast<Enum>(v);
  }
  bool raw(void* dst, size_t size, char const* what);
  // A reader over the next size bytes, which this reader skips.
  PlanReader section(size_t size, char const* what);

  // Tables of the weight and plugin sections, filled before the graph is read. The graph refers
  // to each entry once, in table order, so that a plan has one form only.
  std::vector<std::vector<float>>* weightTable = nullptr;
  std::vector<PluginRecord>* pluginTable = nullptr;
  size_t weightsTaken = 0;
  size_t pluginsTaken = 0;
  Blob weights(char const* what);
  PluginRecord plugin(char const* what);

 private:
  template <typename T>
  T scalar(char const* what) {
    T v{};
    raw(&v, sizeof v, what);
    return v;
  }

  uint8_t const* p_;
  size_t left_;
  std::string error_;
};

}  // namespace nvinfer_cpu
