#pragma once

// Running oneDNN primitives on the runtime's pool: a stream per thread, and the arguments of one
// execution without the allocations of oneDNN's C++ call.

#include <cudart_cpu.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <dnnl.hpp>
#include <vector>

#include "../threads.h"
#include "engine.h"

namespace nvinfer_cpu {

// The arguments of one execution as oneDNN's C interface takes them. The C++ call takes a map,
// which a band would have to keep for every thread or build, allocating, on every call.
class ExecArgs {
 public:
  // An empty memory (no weights, no bias) is left out.
  ExecArgs& add(int arg, dnnl::memory const& memory) {
    if (memory) args_[count_++] = {arg, memory.get()};
    return *this;
  }
  void execute(dnnl::primitive const& primitive, dnnl::stream& stream) const {
    dnnl::error::wrap_c_api(dnnl_primitive_execute(primitive.get(), stream.get(), count_, args_.data()),
                            "could not execute a primitive");
  }

 private:
  std::array<dnnl_exec_arg_t, 5> args_{};
  int count_ = 0;
};

// A stream for each thread that may run a band at once.
class ThreadStreams {
 public:
  ThreadStreams() {
    for (int t = 0; t < cudart_cpu::availableThreads(); ++t) streams_.emplace_back(cpuEngine());
  }
  int threads() const { return static_cast<int>(streams_.size()); }
  // The calling thread's, inside a range of a job of at most threads() threads.
  dnnl::stream& mine() { return streams_[cudart_cpu::poolThread()]; }

 private:
  std::vector<dnnl::stream> streams_;
};

// Runs job(band) for bands [0, count) on at most `team` threads, each band on the calling
// thread's stream, which it waits for. oneDNN runs on each thread alone: it would open a region
// of its own for what it runs on every available thread.
template <typename Job>
void runBands(int64_t count, int team, ThreadStreams& streams, Job const& job) {
  cudart_cpu::parallelFor(count, std::min(team, streams.threads()), [&](int64_t begin, int64_t end) {
    ThreadLimit const one(1);
    dnnl::stream& stream = streams.mine();
    for (int64_t b = begin; b < end; ++b) job(b, stream);
    stream.wait();
  });
}

}  // namespace nvinfer_cpu
