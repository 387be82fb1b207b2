// Streams run their work in issue order. Immediately, when issued, by default; with deferred
// streams, work waits in the stream's queue until something synchronises with the stream, so a
// missing synchronisation shows as wrong results instead of passing by luck.
//
// The default stream (0) follows the legacy rules: its work waits for what other streams issued
// before it, and work issued on other streams waits for it.

#include "stream.h"

#include <deque>
#include <mutex>
#include <set>

#include "cudart_cpu.h"
#include "error.h"

struct CUstream_st {
  std::mutex queueMutex;
  std::deque<std::function<void()>> pending;
  std::recursive_mutex runMutex;  // work may itself synchronise its own stream
};

namespace cudart_cpu {
namespace {

#ifdef KORVANE_DEFERRED_STREAMS
constexpr bool kDeferred = true;
#else
constexpr bool kDeferred = false;
#endif

CUstream_st defaultStream;
std::mutex streamsMutex;
std::set<CUstream_st*> liveStreams;

CUstream_st* resolve(cudaStream_t stream) { return stream == nullptr ? &defaultStream : stream; }

bool exists(cudaStream_t stream) {
  if (stream == nullptr) return true;
  std::lock_guard<std::mutex> lock(streamsMutex);
  return liveStreams.count(stream) != 0;
}

void drain(CUstream_st* s) {
  std::lock_guard<std::recursive_mutex> running(s->runMutex);
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(s->queueMutex);
      if (s->pending.empty()) return;
      work = std::move(s->pending.front());
      s->pending.pop_front();
    }
    work();
  }
}

void drainOthers(CUstream_st* except) {
  std::set<CUstream_st*> streams;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    streams = liveStreams;
  }
  if (except != &defaultStream) drain(&defaultStream);
  for (CUstream_st* s : streams)
    if (s != except) drain(s);
}

}  // namespace

bool deferredStreams() { return kDeferred; }

cudaError_t enqueueHostWork(cudaStream_t stream, std::function<void()> work) { return submit(stream, std::move(work)); }

cudaError_t submit(cudaStream_t stream, std::function<void()> work) {
  if (!exists(stream)) return fail(cudaErrorInvalidResourceHandle);
  CUstream_st* s = resolve(stream);
  if (!kDeferred) {
    std::lock_guard<std::recursive_mutex> running(s->runMutex);
    work();
    return cudaSuccess;
  }
  if (s == &defaultStream)
    drainOthers(s);
  else
    drain(&defaultStream);
  std::lock_guard<std::mutex> lock(s->queueMutex);
  s->pending.push_back(std::move(work));
  return cudaSuccess;
}

void synchronizeAll() { drainOthers(nullptr); }

}  // namespace cudart_cpu

using namespace cudart_cpu;

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  if (stream == nullptr) return fail(cudaErrorInvalidValue);
  *stream = new CUstream_st;
  std::lock_guard<std::mutex> lock(streamsMutex);
  liveStreams.insert(*stream);
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  // As on the device, work already issued still completes.
  if (stream == nullptr || !exists(stream)) return fail(cudaErrorInvalidResourceHandle);
  drain(stream);
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    liveStreams.erase(stream);
  }
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!exists(stream)) return fail(cudaErrorInvalidResourceHandle);
  drain(resolve(stream));
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  synchronizeAll();
  return cudaSuccess;
}
