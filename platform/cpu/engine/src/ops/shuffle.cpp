/*
 * Transposes a tensor, reshapes it and transposes it again. inferShapes validates the two
 * permutations and the element count, and the kernels rely on that without checking again.
 * createKernel then looks for the cheapest equivalent: a plain copy when neither transpose
 * reorders elements, a threaded single transpose when just one does, and otherwise a per-element
 * index map that can express the full chain. That map also serves as the reference kernel, and it
 * reads the op while running, so the op must outlive it.
 */
#include "shuffle.h"

#include <cstring>

#include "../text.h"
#include "../threads.h"

namespace nvinfer_cpu {
namespace {

// Row-major strides counted in elements: dimensions (2, 3, 4) give 12, 4, 1.
std::vector<int64_t> stridesOf(Dims const& d) {
  std::vector<int64_t> strides(d.nbDims, 1);
  for (int32_t i = d.nbDims - 2; i >= 0; --i) strides[i] = strides[i + 1] * d.d[i + 1];
  return strides;
}

// With exactly rank entries, all in range and none repeated, every dimension must occur once. For
// rank 3, {0, 0, 1} fails at the second 0. The range test comes before seen[p], which would
// otherwise be indexed out of bounds.
std::string permutationProblem(std::vector<int32_t> const& perm, int32_t rank, char const* which) {
  if (static_cast<int32_t>(perm.size()) != rank)
    return cat("the ", which, " transpose has ", perm.size(), " entries for ", rank, " dimensions");
  std::vector<bool> seen(rank, false);
  for (int32_t p : perm) {
    if (p < 0 || p >= rank || seen[p]) return cat("the ", which, " transpose is not a permutation of 0 to ", rank - 1);
    seen[p] = true;
  }
  return {};
}

// Output dimension i takes the extent of input dimension perm[i]. The rank is copied from d, so
// perm needs one entry per dimension.
Dims permute(Dims const& d, std::vector<int32_t> const& perm) {
  Dims out = d;
  for (size_t i = 0; i < perm.size(); ++i) out.d[i] = d.d[perm[i]];
  return out;
}

// A transpose that moves only dimensions of extent 1 leaves the elements in their order.
bool keepsOrder(std::vector<int32_t> const& perm, Dims const& d) {
  // The dimensions larger than 1 must appear in increasing order. For {1, 0, 2}, an input of (1,
  // 8, 8) passes because dimension 0 is skipped, while (2, 8, 8) fails when 0 follows 1.
  int32_t previous = -1;
  for (int32_t p : perm)
    if (d.d[p] != 1) {
      if (p < previous) return false;
      previous = p;
    }
  return true;
}

// Input offset of every output element, through transpose, reshape and transpose.
class ShuffleMap {
 public:
  ShuffleMap(ShuffleOp const& op, Dims const& in)
      : op_(op), middle_(permute(in, op.first)), out_(permute(op.reshape, op.second)), inStrides_(stridesOf(in)) {}

  // Walks one output position back to the input. Take input (2, 3), first {1, 0}, reshape (3, 2)
  // and second {0, 1}: position 1 becomes reshaped index (0, 1), flat position 1, then index (0,
  // 1) of the transposed (3, 2) tensor. Its last index moves along input dimension 0, whose stride
  // is 3, so the result is 3, the input element (1, 0).
  int64_t source(int64_t at) const {
    // Output index -> reshaped index -> flat position -> first-transposed index -> input.
    int64_t reshaped[Dims::MAX_DIMS] = {};
    for (int32_t i = out_.nbDims - 1; i >= 0; --i) {
      reshaped[op_.second[i]] = at % out_.d[i];
      at /= out_.d[i];
    }
    int64_t flat = 0;
    for (int32_t i = 0; i < op_.reshape.nbDims; ++i) flat = flat * op_.reshape.d[i] + reshaped[i];
    int64_t offset = 0;
    for (int32_t i = middle_.nbDims - 1; i >= 0; --i) {
      offset += (flat % middle_.d[i]) * inStrides_[op_.first[i]];
      flat /= middle_.d[i];
    }
    return offset;
  }

 private:
  ShuffleOp const& op_;
  Dims middle_, out_;
  std::vector<int64_t> inStrides_;
};

class ReferenceShuffle : public Kernel {
 public:
  ReferenceShuffle(ShuffleOp const& op, Dims in, Dims out) : map_(op, in), total_(volume(out)) {}

  void run(RunArgs const& args) override {
    for (int32_t n = 0; n < args.batch; ++n)
      for (int64_t at = 0; at < total_; ++at) args.out[0].sample(n)[at] = args.in[0].sample(n)[map_.source(at)];
  }

 private:
  ShuffleMap map_;
  int64_t total_;
};

// One transpose of a dense tensor `source` (the other is order-preserving): rows of the last
// output dimension read the source with a fixed step.
class FastTranspose : public Kernel {
 public:
  FastTranspose(Dims source, std::vector<int32_t> perm) : out_(permute(source, perm)) {
    std::vector<int64_t> strides = stridesOf(source);
    // Each output dimension keeps the stride of the source dimension it came from. A source of (2,
    // 3, 4) with perm {1, 2, 0} has strides 12, 4, 1, so the steps are 4, 1, 12.
    for (int32_t p : perm) steps_.push_back(strides[p]);
  }

  void run(RunArgs const& args) override {
    int32_t const last = out_.nbDims - 1;
    int64_t const length = out_.d[last], rows = volume(out_) / length, step = steps_[last];
    parallelEach(args.batch, rows, loopTeam(rows * length * args.batch), [&](int32_t n, int64_t r) {
      int64_t rest = r, offset = 0;
      // Splits the row number into the leading output indices, last one fastest. In the (3, 4, 2)
      // output of that example, row 5 is index (1, 1), giving offset 1 * 1 + 1 * 4 = 5, and the
      // row reads source elements 5 and 17.
      for (int32_t i = last - 1; i >= 0; --i) {
        offset += (rest % out_.d[i]) * steps_[i];
        rest /= out_.d[i];
      }
      float const* src = args.in[0].sample(n) + offset;
      float* dst = args.out[0].sample(n) + r * length;
      if (step == 1) {
        std::memcpy(dst, src, length * sizeof(float));
      } else {
        for (int64_t i = 0; i < length; ++i) dst[i] = src[i * step];
      }
    });
  }

 private:
  Dims out_;
  std::vector<int64_t> steps_;
};

class Copy : public Kernel {
 public:
  explicit Copy(int64_t n) : n_(n) {}
  void run(RunArgs const& args) override {
    for (int32_t b = 0; b < args.batch; ++b)
      std::memcpy(args.out[0].sample(b), args.in[0].sample(b), n_ * sizeof(float));
  }

 private:
  int64_t n_;
};

}  // namespace

std::string ShuffleOp::inferShapes(Shapes const& in, Shapes& out) const {
  if (in.size() != 1) return cat("takes 1 input, not ", in.size());
  // The order of the checks matters: first must be valid before permute uses it in the message
  // below, and reshape must be valid before its rank is used to check second.
  if (std::string problem = permutationProblem(first, in[0].nbDims, "first"); !problem.empty()) return problem;
  if (std::string problem = shapeProblem(reshape); !problem.empty()) return cat("reshape ", problem);
  if (volume(reshape) != volume(in[0]))
    return cat("cannot reshape ", str(permute(in[0], first)), " (", volume(in[0]), " elements) to ", str(reshape), " (",
               volume(reshape), " elements)");
  if (std::string problem = permutationProblem(second, reshape.nbDims, "second"); !problem.empty()) return problem;
  out = {permute(reshape, second)};
  return {};
}

bool ShuffleOp::isReshapeOnly(Dims const& in) const { return keepsOrder(first, in) && keepsOrder(second, reshape); }

void ShuffleOp::save(PlanWriter& w) const {
  w.u32(static_cast<uint32_t>(first.size()));
  for (int32_t p : first) w.i32(p);
  w.dims(reshape);
  w.u32(static_cast<uint32_t>(second.size()));
  for (int32_t p : second) w.i32(p);
}

std::unique_ptr<Op> ShuffleOp::load(PlanReader& r) {
  auto op = std::make_unique<ShuffleOp>();
  auto permutation = [&r](std::vector<int32_t>& perm) {
    uint32_t n = r.u32("transpose rank");
    // Checked before the loop, so that no entries are read for a rank larger than Dims can hold.
    if (n > static_cast<uint32_t>(Dims::MAX_DIMS)) return r.fail(cat("a transpose has rank ", n));
    for (uint32_t i = 0; i < n; ++i) perm.push_back(r.i32("transpose entry"));
  };
  permutation(op->first);
  op->reshape = r.dims("reshape dimensions");
  permutation(op->second);
  return op;
}

std::unique_ptr<Kernel> ShuffleOp::createKernel(KernelSetup const&) const {
  if (reference_) return std::make_unique<ReferenceShuffle>(*this, in_[0], out_[0]);
  if (isReshapeOnly(in_[0])) return std::make_unique<Copy>(volume(in_[0]));
  // The reshape and a second transpose that keeps the order leave the elements where the first
  // transpose put them, so transposing the input alone fills the output correctly.
  if (keepsOrder(second, reshape)) return std::make_unique<FastTranspose>(in_[0], first);
  // Here the first transpose keeps the order, so the input buffer can be read directly as a dense
  // tensor of the reshaped dimensions.
  if (keepsOrder(first, in_[0])) return std::make_unique<FastTranspose>(reshape, second);
  // Both transposes reorder elements, which a single set of steps over one source shape does not
  // cover in general.
  return std::make_unique<ReferenceShuffle>(*this, in_[0], out_[0]);
}

}  // namespace nvinfer_cpu
