/*
 * Declares the contract between the engine and user code, with almost no logic of its own. A
 * static registrar hands a creator to the shared registry at load time; a lookup by key then
 * returns that creator, which makes a plugin either from named fields or from bytes an earlier
 * plugin serialized. The plugin goes through configuration, initialize, any number of enqueue
 * calls and terminate. Three plugin interfaces extend one another, and each packs its generation
 * into the top byte of its version number so that a holder of the base pointer can tell them
 * apart.
 */
#pragma once

// Types shared by the runtime and the builder: dimensions, weights, the logger, and the plugin
// interfaces with their process-wide registry.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "NvInferVersion.h"

// Keeps the marked functions exported even when the library is built with hidden symbol
// visibility.
#define TENSORRTAPI __attribute__((visibility("default")))

// Forward declarations of the GPU library contexts a plugin may be attached to.
extern "C" {
// Incomplete types are enough here because plugins receive these contexts as pointers, so this
// header needs neither library's own headers.
struct cublasContext;
struct cudnnContext;
}

// The CUDA runtime's event handle, declared as the runtime declares it, so that the engine header
// does not depend on events being part of the runtime it is compiled against.
typedef struct CUevent_st* cudaEvent_t;

namespace nvinfer1 {

using AsciiChar = char;

class IGpuAllocator;

// The numbering is independent of PluginFieldType: kINT8 is 2 here but 3 there, so a cast between
// the two enums picks the wrong type.
enum class DataType : int32_t {
  kFLOAT = 0,
  kHALF = 1,
  kINT8 = 2,
  kINT32 = 3,
  kBOOL = 4,
  kUINT8 = 5,
};

enum class TensorFormat : int32_t {
  kLINEAR = 0,
  kCHW2 = 1,
  kHWC8 = 2,
  kCHW4 = 3,
  kCHW16 = 4,
  kCHW32 = 5,
  kDHWC8 = 6,
  kCDHW32 = 7,
  kHWC = 8,
  kDLA_LINEAR = 9,
  kDLA_HWC4 = 10,
  kHWC16 = 11,
};
using PluginFormat = TensorFormat;

// A plain aggregate with no constructor: a default-initialized local has indeterminate nbDims and
// d, so set both before reading. Entries of d from nbDims upward carry no meaning.
class Dims32 {
 public:
  static constexpr int32_t MAX_DIMS{8};
  int32_t nbDims;
  int32_t d[MAX_DIMS];
};
using Dims = Dims32;

// The sized variants add constructors and accessors but no data members, so copying one into a
// plain Dims loses nothing.
class Dims2 : public Dims {
 public:
  // The default is rank 2 with zero extents, not rank 0.
  Dims2() : Dims2(0, 0) {}
  Dims2(int32_t d0, int32_t d1) {
    nbDims = 2;
    d[0] = d0;
    d[1] = d1;
    // Clears the unused tail so the whole array has defined contents: Dims2(3, 5) gives nbDims 2
    // and d = 3, 5, 0, 0, 0, 0, 0, 0.
    for (int32_t i{nbDims}; i < Dims::MAX_DIMS; ++i) d[i] = 0;
  }
};

// Names the two entries in height, width order: DimsHW(3, 5) has h() == 3 and w() == 5. The
// non-const accessors return references, so they can be assigned through.
class DimsHW : public Dims2 {
 public:
  DimsHW() : Dims2() {}
  DimsHW(int32_t height, int32_t width) : Dims2(height, width) {}
  int32_t& h() { return d[0]; }
  int32_t h() const { return d[0]; }
  int32_t& w() { return d[1]; }
  int32_t w() const { return d[1]; }
};

class Dims3 : public Dims {
 public:
  Dims3() : Dims3(0, 0, 0) {}
  Dims3(int32_t d0, int32_t d1, int32_t d2) {
    nbDims = 3;
    d[0] = d0;
    d[1] = d1;
    d[2] = d2;
    for (int32_t i{nbDims}; i < Dims::MAX_DIMS; ++i) d[i] = 0;
  }
};

class Dims4 : public Dims {
 public:
  Dims4() : Dims4(0, 0, 0, 0) {}
  Dims4(int32_t d0, int32_t d1, int32_t d2, int32_t d3) {
    nbDims = 4;
    d[0] = d0;
    d[1] = d1;
    d[2] = d2;
    d[3] = d3;
    for (int32_t i{nbDims}; i < Dims::MAX_DIMS; ++i) d[i] = 0;
  }
};

// Values borrowed from the caller; the builder copies them into the plan.
class Weights {
 public:
  DataType type;
  // Untyped, so type must describe the elements before they can be read.
  void const* values;
  int64_t count;
};

// A block of bytes owned by the engine, such as a serialized plan. Released with delete.
class IHostMemory {
 public:
  virtual ~IHostMemory() noexcept = default;
  virtual void* data() const noexcept = 0;
  virtual std::size_t size() const noexcept = 0;
  virtual DataType type() const noexcept = 0;
};

class ILogger {
 public:
  // Lower numbers are more serious, so a threshold filter keeps messages whose value is less than
  // or equal to its limit.
  enum class Severity : int32_t {
    kINTERNAL_ERROR = 0,
    kERROR = 1,
    kWARNING = 2,
    kINFO = 3,
    kVERBOSE = 4,
  };
  // An exception that escapes an implementation ends the process, because the function is
  // noexcept.
  virtual void log(Severity severity, AsciiChar const* msg) noexcept = 0;
  virtual ~ILogger() = default;
};

// ---- Plugins ---------------------------------------------------------------------------------

enum class PluginVersion : uint8_t {
  // Zero, so a version number with an empty top byte, as the base plugin interface returns it,
  // reads as this generation.
  kV2 = 0,
  kV2_EXT = 1,
  kV2_IOEXT = 2,
  kV2_DYNAMICEXT = 3,
};

struct PluginTensorDesc {
  Dims dims;
  DataType type;
  TensorFormat format;
  float scale;
};

// The base of the plugin interfaces. This form has a single type and format for the whole plugin,
// passed to configureWithFormat; the derived interfaces refine that.
class IPluginV2 {
 public:
  virtual int32_t getTensorRTVersion() const noexcept { return NV_TENSORRT_VERSION; }
  virtual AsciiChar const* getPluginType() const noexcept = 0;
  virtual AsciiChar const* getPluginVersion() const noexcept = 0;
  virtual int32_t getNbOutputs() const noexcept = 0;
  virtual Dims getOutputDimensions(int32_t index, Dims const* inputs, int32_t nbInputDims) noexcept = 0;
  virtual bool supportsFormat(DataType type, PluginFormat format) const noexcept = 0;
  virtual void configureWithFormat(Dims const* inputDims, int32_t nbInputs, Dims const* outputDims, int32_t nbOutputs,
                                   DataType type, PluginFormat format, int32_t maxBatchSize) noexcept = 0;
  virtual int32_t initialize() noexcept = 0;
  virtual void terminate() noexcept = 0;
  virtual std::size_t getWorkspaceSize(int32_t maxBatchSize) const noexcept = 0;
  virtual int32_t enqueue(int32_t batchSize, void const* const* inputs, void* const* outputs, void* workspace,
                          cudaStream_t stream) noexcept = 0;
  // Paired with serialize, which is given no length: the caller sizes the buffer from this result,
  // so serialize must write no more than this many bytes.
  virtual std::size_t getSerializationSize() const noexcept = 0;
  virtual void serialize(void* buffer) const noexcept = 0;
  // Lets the plugin decide how it is released, since its creator chose how to allocate it.
  virtual void destroy() noexcept = 0;
  virtual IPluginV2* clone() const noexcept = 0;
  virtual void setPluginNamespace(AsciiChar const* pluginNamespace) noexcept = 0;
  virtual AsciiChar const* getPluginNamespace() const noexcept = 0;

  IPluginV2() = default;
  virtual ~IPluginV2() noexcept = default;

 protected:
  // Copying is protected so that a plugin cannot be sliced through a base reference, while a
  // derived class can still use its copy constructor to implement clone.
  IPluginV2(IPluginV2 const&) = default;
  IPluginV2(IPluginV2&&) = default;
  IPluginV2& operator=(IPluginV2 const&) & = default;
  IPluginV2& operator=(IPluginV2&&) & = default;
};

// Adds a data type for each input and output, plus broadcasting across the batch. The format
// passed to configurePlugin is still shared by the floating-point tensors.
class IPluginV2Ext : public IPluginV2 {
 public:
  virtual DataType getOutputDataType(int32_t index, DataType const* inputTypes, int32_t nbInputs) const noexcept = 0;
  virtual bool isOutputBroadcastAcrossBatch(int32_t outputIndex, bool const* inputIsBroadcasted,
                                            int32_t nbInputs) const noexcept = 0;
  virtual bool canBroadcastInputAcrossBatch(int32_t inputIndex) const noexcept = 0;
  virtual void configurePlugin(Dims const* inputDims, int32_t nbInputs, Dims const* outputDims, int32_t nbOutputs,
                               DataType const* inputTypes, DataType const* outputTypes, bool const* inputIsBroadcast,
                               bool const* outputIsBroadcast, PluginFormat floatFormat,
                               int32_t maxBatchSize) noexcept = 0;

  IPluginV2Ext() = default;
  ~IPluginV2Ext() override = default;

  // Does nothing by default, so a plugin that needs neither library can leave it and
  // detachFromContext alone.
  virtual void attachToContext(cudnnContext*, cublasContext*, IGpuAllocator*) noexcept {}
  virtual void detachFromContext() noexcept {}
  // Narrows the return type and stays pure, so a clone made through this interface needs no cast.
  IPluginV2Ext* clone() const noexcept override = 0;

 protected:
  IPluginV2Ext(IPluginV2Ext const&) = default;
  IPluginV2Ext(IPluginV2Ext&&) = default;
  IPluginV2Ext& operator=(IPluginV2Ext const&) & = default;
  IPluginV2Ext& operator=(IPluginV2Ext&&) & = default;

  // Puts the generation in bits 24 to 31 and the library version in the low 24. With kV2_EXT equal
  // to 1, low bits of 0x001234 give 0x01001234. The arithmetic is unsigned and the mask keeps the
  // version from spilling into the tag. Though protected here, it stays callable through an
  // IPluginV2 pointer.
  int32_t getTensorRTVersion() const noexcept override {
    return static_cast<int32_t>((static_cast<uint32_t>(PluginVersion::kV2_EXT) << 24U) |
                                (static_cast<uint32_t>(NV_TENSORRT_VERSION) & 0xFFFFFFU));
  }
  // Satisfies the base's pure function so that concrete plugins need not; the richer
  // configurePlugin takes its place.
  void configureWithFormat(Dims const*, int32_t, Dims const*, int32_t, DataType, PluginFormat,
                           int32_t) noexcept override {}
};

// Describes each tensor by its own descriptor, so inputs and outputs can differ in type, format
// and scale.
class IPluginV2IOExt : public IPluginV2Ext {
 public:
  virtual void configurePlugin(PluginTensorDesc const* in, int32_t nbInput, PluginTensorDesc const* out,
                               int32_t nbOutput) noexcept = 0;
  // pos counts through the inputs and then the outputs: with two inputs, pos 2 is the first
  // output. An answer for pos may depend on the descriptors before it.
  virtual bool supportsFormatCombination(int32_t pos, PluginTensorDesc const* inOut, int32_t nbInputs,
                                         int32_t nbOutputs) const noexcept = 0;

  IPluginV2IOExt() = default;
  ~IPluginV2IOExt() override = default;

 protected:
  IPluginV2IOExt(IPluginV2IOExt const&) = default;
  IPluginV2IOExt(IPluginV2IOExt&&) = default;
  IPluginV2IOExt& operator=(IPluginV2IOExt const&) & = default;
  IPluginV2IOExt& operator=(IPluginV2IOExt&&) & = default;

  // Same packing with tag 2, so low bits of 0x001234 give 0x02001234. It must be overridden again
  // here, or the plugin would report the previous generation.
  int32_t getTensorRTVersion() const noexcept override {
    return static_cast<int32_t>((static_cast<uint32_t>(PluginVersion::kV2_IOEXT) << 24U) |
                                (static_cast<uint32_t>(NV_TENSORRT_VERSION) & 0xFFFFFFU));
  }

 private:
  // The older configuration entry points; an IOExt plugin is configured through the form above.
  void configurePlugin(Dims const*, int32_t, Dims const*, int32_t, DataType const*, DataType const*, bool const*,
                       bool const*, PluginFormat, int32_t) noexcept final {}
  // Final and always false, so asking through the base interface finds no supported format;
  // supportsFormatCombination is the question to ask instead.
  bool supportsFormat(DataType, PluginFormat) const noexcept final { return false; }
};

enum class PluginFieldType : int32_t {
  kFLOAT16 = 0,
  kFLOAT32 = 1,
  kFLOAT64 = 2,
  kINT8 = 3,
  kINT16 = 4,
  kINT32 = 5,
  kCHAR = 6,
  kDIMS = 7,
  kUNKNOWN = 8,
};

// A name and an untyped pointer, both borrowed: the pointed-to storage must outlive the field.
// type says how to read data.
class PluginField {
 public:
  AsciiChar const* name;
  void const* data;
  PluginFieldType type;
  int32_t length;

  // Every parameter has a default, so this also serves as the default constructor and gives an
  // empty field of kUNKNOWN type and length 0.
  PluginField(AsciiChar const* const name_ = nullptr, void const* const data_ = nullptr,
              PluginFieldType const type_ = PluginFieldType::kUNKNOWN, int32_t const length_ = 0) noexcept
      : name(name_), data(data_), type(type_), length(length_) {}
};

// Refers to an array held elsewhere; fields must stay valid for as long as the collection is read.
struct PluginFieldCollection {
  int32_t nbFields;
  PluginField const* fields;
};

// The factory for one kind of plugin. Its name, version and namespace form the key it is found
// under.
class IPluginCreator {
 public:
  virtual int32_t getTensorRTVersion() const noexcept { return NV_TENSORRT_VERSION; }
  virtual AsciiChar const* getPluginName() const noexcept = 0;
  virtual AsciiChar const* getPluginVersion() const noexcept = 0;
  virtual PluginFieldCollection const* getFieldNames() noexcept = 0;
  virtual IPluginV2* createPlugin(AsciiChar const* name, PluginFieldCollection const* fc) noexcept = 0;
  // The counterpart of the plugin's serialize: rebuilds a plugin from those bytes, whereas
  // createPlugin starts from fields.
  virtual IPluginV2* deserializePlugin(AsciiChar const* name, void const* serialData,
                                       std::size_t serialLength) noexcept = 0;
  virtual void setPluginNamespace(AsciiChar const* pluginNamespace) noexcept = 0;
  virtual AsciiChar const* getPluginNamespace() const noexcept = 0;

  IPluginCreator() = default;
  virtual ~IPluginCreator() = default;

 protected:
  IPluginCreator(IPluginCreator const&) = default;
  IPluginCreator(IPluginCreator&&) = default;
  IPluginCreator& operator=(IPluginCreator const&) & = default;
  IPluginCreator& operator=(IPluginCreator&&) & = default;
};

// The process-wide table of plugin creators, keyed by name, version and namespace. It does not own
// the creators.
class IPluginRegistry {
 public:
  // False, and nothing registered, when a creator of the same key is already there.
  virtual bool registerCreator(IPluginCreator& creator, AsciiChar const* const pluginNamespace) noexcept = 0;
  // The count comes back through numCreators, and the array holds pointers to creators that remain
  // owned by their registrants.
  virtual IPluginCreator* const* getPluginCreatorList(int32_t* const numCreators) const noexcept = 0;
  virtual IPluginCreator* getPluginCreator(AsciiChar const* const pluginName, AsciiChar const* const pluginVersion,
                                           AsciiChar const* const pluginNamespace = "") noexcept = 0;
  // Takes the creator itself rather than a key, so the caller needs the object it registered.
  virtual bool deregisterCreator(IPluginCreator const& creator) noexcept = 0;

  IPluginRegistry() = default;
  virtual ~IPluginRegistry() noexcept = default;

 protected:
  IPluginRegistry(IPluginRegistry const&) = default;
  IPluginRegistry(IPluginRegistry&&) = default;
  IPluginRegistry& operator=(IPluginRegistry const&) & = default;
  IPluginRegistry& operator=(IPluginRegistry&&) & = default;
};

}  // namespace nvinfer1

// C linkage gives an unmangled symbol name, so plugin libraries can find it by that name.
extern "C" TENSORRTAPI nvinfer1::IPluginRegistry* getPluginRegistry() noexcept;
// Reports the version of the library loaded at run time, which a program can compare with the
// NV_TENSORRT_VERSION it was compiled against.
extern "C" TENSORRTAPI int32_t getInferLibVersion() noexcept;

namespace nvinfer1 {

// Registers one creator of type T while the program or library that holds it is loaded. Unlike
// the GPU engine's, it also deregisters the creator when it goes away, so that a library unloaded
// before the registry cannot leave it a dangling creator.
template <typename T>
class PluginRegistrar {
 public:
  // Members are built before this body runs, so the registry receives a fully constructed creator.
  // The destructor body likewise runs before instance is destroyed, so the creator is still alive
  // while it is being deregistered.
  PluginRegistrar() { getPluginRegistry()->registerCreator(instance, ""); }
  ~PluginRegistrar() { getPluginRegistry()->deregisterCreator(instance); }
  // A copy would hold a second instance that was never registered, yet its destructor would still
  // try to deregister it.
  PluginRegistrar(PluginRegistrar const&) = delete;
  PluginRegistrar& operator=(PluginRegistrar const&) = delete;

 private:
  // The registry refers to this very object, so its address must stay fixed for the registrar's
  // lifetime.
  T instance{};
};

}  // namespace nvinfer1

// Defines a file-local static whose constructor registers the creator when the program or library
// loads. The argument is pasted into the variable name, so it must be one unqualified identifier:
// FooCreator yields pluginRegistrarFooCreator, while a name containing :: does not compile. The
// caller supplies the closing semicolon.
#define REGISTER_TENSORRT_PLUGIN(name) \
  static nvinfer1::PluginRegistrar<name> pluginRegistrar##name {}
