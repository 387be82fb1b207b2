// Streams run their work in issue order. Immediately, when issued, by default; with deferred
// streams, work waits in the stream's queue until something synchronises with the stream, so a
// missing synchronisation shows as wrong results instead of passing by luck.
//
// The default stream (0) follows the legacy rules: its work waits for what other streams issued
// before it, and work issued on other streams waits for it.

#include "stream.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

// A stream held while it is used: one that another thread destroys meanwhile is freed when the
// last user lets it go.
using Stream = std::shared_ptr<CUstream_st>;

CUstream_st defaultStream;
std::mutex streamsMutex;
std::map<CUstream_st*, Stream> liveStreams;

// The stream behind a handle; null for one that does not exist.
Stream find(cudaStream_t stream) {
  // The default stream lives as long as the process: held without an owner.
  if (stream == nullptr) return Stream(Stream(), &defaultStream);
  std::lock_guard<std::mutex> lock(streamsMutex);
  auto it = liveStreams.find(stream);
  return it == liveStreams.end() ? nullptr : it->second;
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
  std::vector<Stream> streams;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    for (auto const& live : liveStreams) streams.push_back(live.second);
  }
  if (except != &defaultStream) drain(&defaultStream);
  for (Stream const& s : streams)
    if (s.get() != except) drain(s.get());
}

}  // namespace

bool deferredStreams() { return kDeferred; }

cudaError_t enqueueHostWork(cudaStream_t stream, std::function<void()> work) { return submit(stream, std::move(work)); }

cudaError_t submit(cudaStream_t stream, std::function<void()> work) {
  Stream const held = find(stream);
  if (!held) return fail(cudaErrorInvalidResourceHandle);
  CUstream_st* s = held.get();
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
  Stream const created = std::make_shared<CUstream_st>();
  *stream = created.get();
  std::lock_guard<std::mutex> lock(streamsMutex);
  liveStreams.emplace(*stream, created);
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  Stream gone;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto it = liveStreams.find(stream);
    if (it == liveStreams.end()) return fail(cudaErrorInvalidResourceHandle);
    gone = std::move(it->second);
    liveStreams.erase(it);
  }
  // As on the device, work already issued still completes.
  drain(gone.get());
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  Stream const held = find(stream);
  if (!held) return fail(cudaErrorInvalidResourceHandle);
  drain(held.get());
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  synchronizeAll();
  return cudaSuccess;
}
