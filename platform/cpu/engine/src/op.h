#pragma once

// The layer kinds of a built graph. Each kind infers its output shapes (the one validation that
// the builder and the plan loader share), writes and reads its parameters, and makes the kernels
// that run it: a reference kernel of plain loops and a fast one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plan_io.h"
#include "shape.h"

namespace dnnl {
struct stream;
}

namespace nvinfer_cpu {

using Shapes = std::vector<Dims>;

// Values are stored in the plan; never renumber.
enum class OpKind : uint32_t {
  kConvolution = 0,
  kDeconvolution = 1,
  kPooling = 2,
  kFullyConnected = 3,
  kScale = 4,
  kActivation = 5,
  kElementWise = 6,
  kConcatenation = 7,
  kSlice = 8,
  kShuffle = 9,
  kResize = 10,
  kSoftMax = 11,
  kPlugin = 12,
  kSymmetricInt8 = 13,  // earlier engines' integer convolution, of s8 sources: no longer loaded
  kConvolutionInt8 = 14,
};
constexpr OpKind kLastOpKind = OpKind::kConvolutionInt8;

// A tensor of a running batch: sample n starts at data + n * batchStride. A plain sample is
// contiguous; a channels-last one (pixelStride > 0) holds the channels of pixel p at
// sample + p * pixelStride, more than its own channels apart when it is a range of a wider value.
struct TensorRef {
  float* data;
  int64_t batchStride;
  int64_t pixelStride = 0;
  float* sample(int32_t n) const { return data + n * batchStride; }
};

// How a layer's fast kernel meets channels-last operands.
enum class LayoutUse {
  kPlainOnly,  // every operand plain
  kEach,       // each operand in either layout, converted where its primitive wants the other
  kUniform,    // all operands in one layout, either
};

struct RunArgs {
  int32_t batch;
  TensorRef const* in;
  TensorRef const* out;
  dnnl::stream& stream;
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual void run(RunArgs const& args) = 0;
};

// Scratch memory that the kernels of one context share: they run one at a time. Kernels reserve
// slots while they are created; the pool allocates once all are, and stays put after that.
class ScratchPool {
 public:
  // kIntermediate holds a layer's own result between the primitive it runs and its final layout.
  enum Slot { kSource = 0, kDestination = 1, kPrimitive = 2, kIntermediate = 3, kSlots = 4 };
  void reserve(Slot slot, size_t bytes);
  // Empty on success, the reason otherwise.
  std::string allocate();
  void* get(Slot slot) const { return buffers_[slot].get(); }
  size_t bytes() const;

 private:
  struct Free {
    void operator()(void* p) const;
  };
  size_t sizes_[kSlots] = {};
  std::unique_ptr<void, Free> buffers_[kSlots];
};

// What a kernel learns beyond shapes and layouts: from the memory plan, inputs that already sit
// where the output wants them, so that a concatenation copies only the others; and the context's
// scratch.
struct KernelSetup {
  std::vector<bool> inputInPlace;
  ScratchPool* scratch;
};

class Op {
 public:
  virtual ~Op() = default;
  virtual OpKind kind() const = 0;
  // Lower-case kind for messages: "convolution".
  virtual char const* kindName() const = 0;
  virtual int32_t nbOutputs() const { return 1; }
  // A copy with the same parameters and weights, not prepared.
  virtual std::unique_ptr<Op> clone() const = 0;
  // Output shapes for these input shapes, or what is wrong.
  virtual std::string inferShapes(Shapes const& in, Shapes& out) const = 0;
  virtual void save(PlanWriter& w) const = 0;
  // What the fast kernel can do with channels-last operands of these shapes.
  virtual LayoutUse layoutUse(Shapes const& in, Shapes const& out) const;
  // Once per loaded engine, before prepare: the pixel stride of every operand the memory plan
  // keeps channels-last, 0 for plain ones; inputs, then outputs.
  void place(std::vector<int64_t> inPixels, std::vector<int64_t> outPixels);
  // Once per loaded engine, after inferShapes accepted these shapes: keeps them and readies what
  // every context shares, such as packed weights.
  virtual void prepare(Shapes const& in, Shapes const& out, bool reference);
  // Once per execution context.
  virtual std::unique_ptr<Kernel> createKernel(KernelSetup const& setup) const = 0;
  // Prepared to run on a oneDNN primitive.
  virtual bool usesPrimitive() const { return false; }
  // Once prepared, the entry of the kind's implementation list that runs it; null for kinds
  // without one.
  virtual char const* implementation() const { return nullptr; }
  // Placed with any operand channels-last.
  bool channelsLast() const;

 protected:
  Shapes in_;
  Shapes out_;
  std::vector<int64_t> inPixels_;
  std::vector<int64_t> outPixels_;
  bool reference_ = false;
};

// Reads the parameters of one layer of the given kind; null, with the reader failed, on error.
std::unique_ptr<Op> loadOp(OpKind kind, PlanReader& r);

}  // namespace nvinfer_cpu
