// The runtime's thread pool. A job's ranges are dealt out in equal runs, one to each thread of the
// team; a thread takes the ranges of its own run first, then those left in the others'. The caller
// takes its share too and returns when every range has run. Nobody waits for a thread to arrive: on
// a shared machine a processor is taken away for milliseconds at a time, and a parallel region
// whose barrier waits for every thread of its team then waits for that one. A thread's own run is
// the same part of every job of the same size, so that what it wrote for one layer is still in its
// cache when it reads it for the next, and it claims its ranges on a word that the others touch
// only when they come to help: one word that every thread claims on costs a cache line's round
// trip per range (on 11 threads of a 15-core EPYC, an empty job of 176 ranges took 23 us).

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
constexpr int64_t kRangesPerThread = 4;
// A worker watches for the next job for a while before it sleeps: the next layer's job usually
// comes sooner, and waking a sleeping thread costs far more.
constexpr std::chrono::microseconds kWatch{2000};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr uint32_t kGenerations = 1u << 20;

// The job word that idle workers watch: generation (20 bits), helpers (12), ranges (16).
struct Job {
  static uint64_t pack(uint64_t generation, uint64_t helpers, uint64_t ranges) {
    return generation << 44 | helpers << 32 | ranges << 16;
  }
  static uint32_t generation(uint64_t w) { return uint32_t(w >> 44); }
  static int helpers(uint64_t w) { return int(w >> 32 & 0xfff); }
  static int64_t ranges(uint64_t w) { return int64_t(w >> 16 & 0xffff); }
  static constexpr int64_t kMaxRanges = 0xffff;
  static constexpr int kMaxHelpers = 0xfff;
};

// A thread's run of ranges: generation (20 bits), end (22), next range to claim (22). The
// generation keeps a thread that comes late from claiming in a later job's run.
struct Run {
  static uint64_t pack(uint64_t generation, uint64_t begin, uint64_t end) {
    return generation << 44 | end << 22 | begin;
  }
  static uint32_t generation(uint64_t w) { return uint32_t(w >> 44); }
  static int64_t end(uint64_t w) { return int64_t(w >> 22 & 0x3fffff); }
  static int64_t next(uint64_t w) { return int64_t(w & 0x3fffff); }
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
    int const helpers = std::min(team - 1, Job::kMaxHelpers);
    grow(helpers);
    int64_t const ranges = std::min({items, kRangesPerThread * (helpers + 1), Job::kMaxRanges});
    items_ = items;
    body_ = body;
    context_ = context;
    failure_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    generation_ = (generation_ + 1) % kGenerations;
    for (int t = 0; t <= helpers; ++t)
      runs_[t].word.store(Run::pack(generation_, t * ranges / (helpers + 1), (t + 1) * ranges / (helpers + 1)),
                          std::memory_order_relaxed);
    word_.store(Job::pack(generation_, helpers, ranges), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(sleep_);
      wake_.notify_all();
    }
    work(generation_, 0, helpers + 1, ranges);
    while (done_.load(std::memory_order_acquire) < ranges) relax();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Claims and runs ranges of the job of this generation until none is left: those of the run of
  // thread `own` of the team first, then the others'.
  void work(uint32_t generation, int own, int team, int64_t ranges) {
    int64_t ran = 0;
    for (int i = 0; i < team; ++i) {
      std::atomic<uint64_t>& run = runs_[(own + i) % team].word;
      uint64_t w = run.load(std::memory_order_acquire);
      while (Run::generation(w) == generation && Run::next(w) < Run::end(w)) {
        if (!run.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) continue;
        // The claim holds the job open, so its fields stay those of this generation.
        int64_t const range = Run::next(w);
        inRange = true;
        try {
          body_(context_, range * items_ / ranges, (range + 1) * items_ / ranges);
        } catch (...) {
          std::lock_guard<std::mutex> lock(failureLock_);
          if (!failure_) failure_ = std::current_exception();
        }
        inRange = false;
        ++ran;
        w = run.load(std::memory_order_acquire);
      }
    }
    if (ran > 0) done_.fetch_add(ran, std::memory_order_acq_rel);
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
      seen = Job::generation(w);
      if (index < Job::helpers(w)) work(seen, index + 1, Job::helpers(w) + 1, Job::ranges(w));
    }
  }

  uint64_t awaitJob(uint32_t seen) {
    auto const until = std::chrono::steady_clock::now() + kWatch;
    for (int spin = 1;; ++spin) {
      uint64_t const w = word_.load(std::memory_order_acquire);
      if (Job::generation(w) != seen) return w;
      relax();
      if (spin % 256 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock<std::mutex> lock(sleep_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return Job::generation(word_.load(std::memory_order_seq_cst)) != seen; });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return word_.load(std::memory_order_acquire);
  }

  std::mutex busy_;  // held by the caller of a job
  std::vector<std::thread> workers_;
  uint32_t generation_ = 0;
  // The word that idle workers watch, the count that every thread adds its ranges to, and the
  // threads' runs, on lines of their own.
  alignas(64) std::atomic<uint64_t> word_{0};
  alignas(64) std::atomic<int64_t> done_{0};
  struct alignas(64) Line {
    std::atomic<uint64_t> word{0};
  };
  std::vector<Line> runs_ = std::vector<Line>(Job::kMaxHelpers + 1);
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
