// The runtime's thread pool. A job is a number of ranges that threads claim one at a time from one
// atomic word; the caller claims too and returns when every range has run. Nobody waits for a
// thread to arrive: on a shared machine a processor is taken away for milliseconds at a time, and
// a parallel region whose barrier waits for every thread of its team then waits for that one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <omp.h>
#include <thread>
#include <vector>

#include "cudart_cpu.h"

namespace cudart_cpu {
namespace {

// More ranges than threads, so that a thread that stops running holds up only a small part of a
// job, and a thread that comes late still finds work.
constexpr int64_t kRangesPerThread = 16;
// A worker watches for the next job for a while before it sleeps: the next layer's job usually
// comes sooner, and waking a sleeping thread costs far more.
constexpr std::chrono::microseconds kWatch{2000};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The job word: generation (20 bits), helpers (12), ranges (16), next range to claim (16).
struct Word {
  static uint64_t pack(uint64_t generation, uint64_t helpers, uint64_t ranges) {
    return generation << 44 | helpers << 32 | ranges << 16;
  }
  static uint32_t generation(uint64_t w) { return uint32_t(w >> 44); }
  static int helpers(uint64_t w) { return int(w >> 32 & 0xfff); }
  static int64_t ranges(uint64_t w) { return int64_t(w >> 16 & 0xffff); }
  static int64_t next(uint64_t w) { return int64_t(w & 0xffff); }
  static constexpr uint32_t kGenerations = 1u << 20;
  static constexpr int64_t kMaxRanges = 0xffff;
  static constexpr int kMaxHelpers = 0xfff;
};

thread_local bool inRange = false;
thread_local int threadIndex = 0;  // 0 for callers, 1 + i for worker i

class Pool {
 public:
  void run(int64_t items, int team, RangeBody body, void* context) {
    // A range that starts a job of its own, or a second caller, runs it alone.
    if (inRange) return body(context, 0, items);
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy) return body(context, 0, items);
    int const helpers = std::min(team - 1, Word::kMaxHelpers);
    grow(helpers);
    int64_t const ranges = std::min({items, kRangesPerThread * team, Word::kMaxRanges});
    items_ = items;
    body_ = body;
    context_ = context;
    failure_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    generation_ = (generation_ + 1) % Word::kGenerations;
    word_.store(Word::pack(generation_, helpers, ranges), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(sleep_);
      wake_.notify_all();
    }
    work(generation_);
    while (done_.load(std::memory_order_acquire) < ranges) relax();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Claims and runs ranges of the job of this generation until none is left.
  void work(uint32_t generation) {
    uint64_t w = word_.load(std::memory_order_acquire);
    while (Word::generation(w) == generation && Word::next(w) < Word::ranges(w)) {
      if (!word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) continue;
      // The claim holds the job open, so its fields stay those of this generation.
      int64_t const range = Word::next(w), ranges = Word::ranges(w);
      inRange = true;
      try {
        body_(context_, range * items_ / ranges, (range + 1) * items_ / ranges);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureLock_);
        if (!failure_) failure_ = std::current_exception();
      }
      inRange = false;
      done_.fetch_add(1, std::memory_order_acq_rel);
      w = word_.load(std::memory_order_acquire);
    }
  }

  void grow(int helpers) {
    while (static_cast<int>(workers_.size()) < helpers) {
      int const index = static_cast<int>(workers_.size());
      workers_.emplace_back([this, index, seen = generation_] { serve(index, seen); });
      workers_.back().detach();  // the pool lives as long as the process
    }
  }

  void serve(int index, uint32_t seen) {
    threadIndex = index + 1;
    // OpenMP code that a range calls, as oneDNN's, runs on this thread alone.
    omp_set_num_threads(1);
    for (;;) {
      uint64_t const w = awaitJob(seen);
      seen = Word::generation(w);
      if (index < Word::helpers(w)) work(seen);
    }
  }

  uint64_t awaitJob(uint32_t seen) {
    auto const until = std::chrono::steady_clock::now() + kWatch;
    for (int spin = 1;; ++spin) {
      uint64_t const w = word_.load(std::memory_order_acquire);
      if (Word::generation(w) != seen) return w;
      relax();
      if (spin % 256 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock<std::mutex> lock(sleep_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return Word::generation(word_.load(std::memory_order_seq_cst)) != seen; });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return word_.load(std::memory_order_acquire);
  }

  std::mutex busy_;  // held by the caller of a job
  std::vector<std::thread> workers_;
  uint32_t generation_ = 0;
  // The word that idle workers watch, and the count that every range adds to, on lines of their
  // own.
  alignas(64) std::atomic<uint64_t> word_{0};
  alignas(64) std::atomic<int64_t> done_{0};
  alignas(64) int64_t items_ = 0;
  RangeBody body_ = nullptr;
  void* context_ = nullptr;
  std::mutex failureLock_;
  std::exception_ptr failure_;
  std::mutex sleep_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
};

}  // namespace

int poolThread() { return threadIndex; }

void runRanges(int64_t items, int team, RangeBody body, void* context) {
  if (items <= 0) return;
  if (team <= 1 || items == 1) return body(context, 0, items);
  // Never destroyed: its workers may still be waiting when the process exits.
  static Pool* const pool = new Pool;
  pool->run(items, team, body, context);
}

}  // namespace cudart_cpu
