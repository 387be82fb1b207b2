/*
 * Checks a CUDA runtime whose kernels and copies run on the host's processors. Small kernels leave
 * a count or a value in device memory; a test launches them, copies the memory back and compares
 * it with a result worked out on the host. The tests go from error codes and pointer checks,
 * through the order of work on streams, to launches and the thread pool underneath. Launches
 * report a refusal through the last-error state, which outlives a test, so tests that provoke
 * errors read or clear it. OmpLimit narrows the thread limit that launches and host loops obey.
 */
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cuda_utils.h"
#include "cudart_cpu.h"
#include "host_threads.h"

namespace {

__global__ void recordCoordinates(int* seen, int n) {
  // Thread 5 of block 3 with 256 threads per block has position 3 * 256 + 5 = 773. Adding instead
  // of storing makes a position that is visited twice show as 2.
  int position = blockIdx.x * blockDim.x + threadIdx.x;
  if (position >= n) return;
  atomicAdd(&seen[position], 1);
}

__global__ void countInto(float* floatCounter, int* intCounter) {
  atomicAdd(floatCounter, 1.0f);
  atomicAdd(intCounter, 1);
}

__global__ void recordGrid(int* cells) {
  // x runs fastest, then y, then z, for blocks and for threads alike. Each pair of block and
  // thread gets a cell of its own, so a wrong index leaves one cell at 0 and another at 2.
  unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  unsigned threadsPerBlock = blockDim.x * blockDim.y * blockDim.z;
  atomicAdd(&cells[block * threadsPerBlock + thread], 1);
}

__global__ void addOne(float* data, int n) {
  int position = blockIdx.x * blockDim.x + threadIdx.x;
  // A plain addition is enough, because no two threads of a launch share a position.
  if (position < n) data[position] += 1.0f;
}

// Per block, the pool thread that ran it, or -1 outside a parallel region.
__global__ void recordPoolThread(int* thread) {
  // One thread per block does the store, so the 256 threads of a block do not all write the same
  // cell.
  if (threadIdx.x == 0) thread[blockIdx.x] = cudart_cpu::poolThread();
}

// Sets the calling thread's OpenMP limit for a scope.
class OmpLimit {
 public:
  // The old limit is read in the initialiser, before the body changes it, and the destructor puts
  // it back.
  explicit OmpLimit(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~OmpLimit() { omp_set_num_threads(previous_); }

 private:
  int previous_;
};

// Counts the processors this thread may run on, which can be fewer than the machine has, for
// instance in a container.
int processorsAllowed() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// Owns one device allocation for a scope. The checks use EXPECT because GoogleTest's ASSERT macros
// cannot be used in constructors and destructors.
struct DeviceBuffer {
  void* ptr = nullptr;
  explicit DeviceBuffer(size_t bytes) { EXPECT_EQ(cudaMalloc(&ptr, bytes), cudaSuccess); }
  ~DeviceBuffer() { EXPECT_EQ(cudaFree(ptr), cudaSuccess); }
  template <typename T>
  T* as() const {
    return static_cast<T*>(ptr);
  }
};

TEST(CudartErrors, CodesHaveCudaValuesAndNames) {
  struct Case {
    cudaError_t error;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {cudaSuccess, 0, "cudaSuccess"},
      {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue"},
      {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation"},
      {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration"},
      {cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection"},
      {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice"},
      {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle"},
      {cudaErrorNotSupported, 801, "cudaErrorNotSupported"},
  };
  // A set drops duplicates, so two errors with the same description would leave it smaller than
  // the table.
  std::set<std::string> strings;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error), c.value) << c.name;
    EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
    strings.insert(cudaGetErrorString(c.error));
  }
  EXPECT_EQ(strings.size(), std::size(cases)) << "every error has its own description";
}

TEST(CudartErrors, LastErrorIsReportedOnceThenCleared) {
  // Drops an error that an earlier test may have left, so that the next lines see just their own.
  cudaGetLastError();
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  // Peeking leaves the error in place, while cudaGetLastError returns it and resets the state to
  // success.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST(CudartRegistry, RefusesWhatADeviceWouldRefuse) {
  void* device = nullptr;
  void* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  char host[128] = {};
  cudaStream_t destroyed;
  ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
  // The handle is kept after its stream is gone, to check below that the runtime recognises it as
  // stale.
  ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);

  struct Case {
    const char* what;
    cudaError_t got;
    cudaError_t expected;
  };
  // A char pointer allows offsets in bytes. The allocation has 64 bytes, so 64 bytes from d + 1
  // end at byte 65, one too far, and 8 bytes from d + 60 end at 68.
  char* d = static_cast<char*>(device);
  // The calls run in the order written while the array is filled, before the loop compares
  // anything. The refused frees must leave both allocations alive, since later rows still use
  // them.
  const Case cases[] = {
      {"free of a host pointer", cudaFree(host), cudaErrorInvalidValue},
      {"free inside an allocation", cudaFree(d + 8), cudaErrorInvalidValue},
      {"free of pinned memory as device memory", cudaFree(pinned), cudaErrorInvalidValue},
      {"free of device memory as pinned memory", cudaFreeHost(device), cudaErrorInvalidValue},
      {"copy to device past the end", cudaMemcpy(d + 1, host, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
      {"copy from device past the end", cudaMemcpy(host, d, 65, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
      {"copy filling pinned memory", cudaMemcpy(pinned, d, 64, cudaMemcpyDeviceToHost), cudaSuccess},
      {"copy into pinned memory past the end",
       cudaMemcpy(static_cast<char*>(pinned) + 1, d, 64, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
      {"copy from pinned memory past the end",
       cudaMemcpy(d, static_cast<char*>(pinned) + 4, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
      {"host to device into host memory", cudaMemcpy(host, host + 64, 8, cudaMemcpyHostToDevice),
       cudaErrorInvalidMemcpyDirection},
      {"device to host from host memory", cudaMemcpy(host, host + 64, 8, cudaMemcpyDeviceToHost),
       cudaErrorInvalidMemcpyDirection},
      {"host to device from device memory", cudaMemcpy(d, d + 32, 8, cudaMemcpyHostToDevice),
       cudaErrorInvalidMemcpyDirection},
      {"device to device into pinned memory", cudaMemcpy(pinned, d, 8, cudaMemcpyDeviceToDevice),
       cudaErrorInvalidMemcpyDirection},
      {"unknown copy kind", cudaMemcpy(d, host, 8, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection},
      {"copy to null", cudaMemcpy(nullptr, d, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
      {"memset past the end", cudaMemset(d + 60, 0, 8), cudaErrorInvalidValue},
      {"memset of host memory", cudaMemset(host, 0, 8), cudaErrorInvalidValue},
      {"work on a destroyed stream", cudaMemsetAsync(d, 0, 8, destroyed), cudaErrorInvalidResourceHandle},
      {"synchronising a destroyed stream", cudaStreamSynchronize(destroyed), cudaErrorInvalidResourceHandle},
      {"second device", cudaSetDevice(1), cudaErrorInvalidDevice},
      {"free of null", cudaFree(nullptr), cudaSuccess},
      {"free of null pinned", cudaFreeHost(nullptr), cudaSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // Both allocations are still live here. The count must fall by exactly 2, so the refused second
  // frees must not lower it again.
  const size_t live = cudart_cpu::liveAllocations();
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue) << "double free of pinned memory";
  EXPECT_EQ(cudart_cpu::liveAllocations(), live - 2);
  // The refused calls above leave an error behind, which would otherwise reach the next test that
  // reads it.
  cudaGetLastError();
}

TEST(CudartRegistry, DefaultKindFollowsThePointers) {
  DeviceBuffer device(16);
  const float in[4] = {1, 2, 3, 4};
  float out[4] = {};
  // No direction is given: the runtime must work out from the two addresses which side is device
  // memory.
  ASSERT_EQ(cudaMemcpy(device.ptr, in, sizeof in, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out, device.ptr, sizeof out, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
}

TEST(CudartRegistry, AllocationsAreAlignedAndFreshMemoryIsNotZero) {
  // Odd sizes make it unlikely that the second allocation is aligned by chance.
  DeviceBuffer a(3), b(100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.ptr) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.ptr) % 64, 0u);
  // The alignment checks above hold in either build, so the skip comes after them.
  if (!cudart_cpu::poisonsDeviceMemory()) GTEST_SKIP() << "built without KORVANE_POISON_DEVICE_MEMORY";
  float fresh;
  ASSERT_EQ(cudaMemcpy(&fresh, b.ptr, sizeof fresh, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(std::isnan(fresh)) << "unwritten device memory must not pass for zeros";
}

// Follow three elements. Element 5 becomes 6, is cleared to 0 and ends at 1. Element 15 becomes 16
// and then 17. Element 25 becomes 26 and is not touched again. Another order of the four steps
// would change at least one of these.
TEST(CudartStreams, CopiesMemsetsAndLaunchesRunInIssueOrder) {
  const int n = 1000;
  DeviceBuffer device(n * sizeof(float));
  std::vector<float> in(n), out(n, -7.0f);
  for (int i = 0; i < n; ++i) in[i] = float(i);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);

  ASSERT_EQ(cudaMemcpyAsync(device.ptr, in.data(), n * sizeof(float), cudaMemcpyHostToDevice, stream), cudaSuccess);
  // 4 blocks of 256 threads make 1024 positions, and the kernel skips the 24 beyond n.
  launch_kernel(addOne, dim3(4), dim3(256), 0, stream, device.as<float>(), n);
  ASSERT_EQ(cudaMemsetAsync(device.ptr, 0, 10 * sizeof(float), stream), cudaSuccess);
  launch_kernel(addOne, dim3(4), dim3(256), 0, stream, device.as<float>(), 20);
  // Launches return no code, so a refused one would be seen only here.
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(out.data(), device.ptr, n * sizeof(float), cudaMemcpyDeviceToHost, stream), cudaSuccess);
  if (cudart_cpu::deferredStreams()) {
    // -7 is the value out was filled with, so it is still there as long as the copy has not run.
    EXPECT_EQ(out[0], -7.0f) << "deferred work must wait for a synchronisation";
  }
  // The vectors in and out must stay alive until this returns, as the copies may not touch them
  // before.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (int i = 0; i < n; ++i) {
    float expected = i < 10 ? 1.0f : i < 20 ? float(i) + 2.0f : float(i) + 1.0f;
    ASSERT_EQ(out[i], expected) << "element " << i;
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Copies and fills of megabytes are cut into pieces for several threads: every byte must land
// once, at odd sizes and offsets too, and copies within one allocation that overlap must still
// move as memmove does.
TEST(CudartStreams, LargeCopiesAndFillsMoveEveryByte) {
  OmpLimit threads(4);
  const size_t n = (3u << 20) + 13;
  DeviceBuffer device(n);
  std::vector<unsigned char> want(n), got(n);
  // The multiplication spreads the index over the byte taken, so that neighbouring pieces differ
  // and one that lands in the wrong place is noticed.
  for (size_t i = 0; i < n; ++i) want[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  ASSERT_EQ(cudaMemcpy(device.ptr, want.data(), n, cudaMemcpyHostToDevice), cudaSuccess);

  unsigned char* d = device.as<unsigned char>();
  // The fill starts at byte 5 and leaves the last 995 bytes alone, so both ends test that nothing
  // outside the range is written.
  ASSERT_EQ(cudaMemset(d + 5, 0xab, n - 1000), cudaSuccess);
  std::memset(want.data() + 5, 0xab, n - 1000);
  // Up and down by more than a thread's piece, so that pieces read what others have written.
  ASSERT_EQ(cudaMemcpy(d + n / 3, d, n / 2, cudaMemcpyDeviceToDevice), cudaSuccess);
  std::memmove(want.data() + n / 3, want.data(), n / 2);
  ASSERT_EQ(cudaMemcpy(d + 1, d + n / 3, n / 2, cudaMemcpyDeviceToDevice), cudaSuccess);
  std::memmove(want.data() + 1, want.data() + n / 3, n / 2);

  ASSERT_EQ(cudaMemcpy(got.data(), d, n, cudaMemcpyDeviceToHost), cudaSuccess);
  // std::mismatch gives the position of the first difference, or n if there is none, so a failure
  // prints the first wrong byte.
  EXPECT_EQ(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin(), static_cast<ptrdiff_t>(n))
      << "first wrong byte";
}

TEST(CudartStreams, DefaultStreamWaitsForOtherStreamsAndDestroyCompletesWork) {
  DeviceBuffer device(sizeof(float));
  const float one = 1.0f;
  float out = 0.0f;
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(device.ptr, &one, sizeof one, cudaMemcpyHostToDevice, stream), cudaSuccess);
  launch_kernel(addOne, dim3(1), dim3(1), 0, stream, device.as<float>(), 1);
  // A synchronous copy runs on the default stream, after what other streams issued before it.
  ASSERT_EQ(cudaMemcpy(&out, device.ptr, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  // The copied 1 plus one addition. A 1 would mean that the copy back had overtaken the kernel.
  EXPECT_EQ(out, 2.0f);

  launch_kernel(addOne, dim3(1), dim3(1), 0, stream, device.as<float>(), 1);
  // There is no synchronisation before this, so the kernel issued above may still be waiting when
  // the stream goes.
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&out, device.ptr, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out, 3.0f) << "work issued before a stream is destroyed still completes";
}

// Freeing memory waits for every stream, so a thread that frees goes through streams that other
// threads create and destroy meanwhile (task objects made and released on their own threads).
TEST(CudartStreams, StreamsComeAndGoWhileAnotherThreadWaitsForEveryStream) {
  DeviceBuffer device(sizeof(float));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, frees{0};
  // Errors are counted in an atomic and checked after the join, so the two threads share no other
  // result.
  std::thread freer([&] {
    while (!done) {
      void* p = nullptr;
      if (cudaMalloc(&p, 64) != cudaSuccess || cudaFree(p) != cudaSuccess) ++failures;
      ++frees;
    }
  });
  while (frees == 0) std::this_thread::yield();
  // The loop starts only after the other thread has freed once, so the two really overlap.
  for (int round = 0; round < 20000; ++round) {
    cudaStream_t stream;
    if (cudaStreamCreate(&stream) != cudaSuccess) {
      ++failures;
      // Without a stream there is no handle to use or destroy in this round.
      continue;
    }
    if (cudaMemsetAsync(device.ptr, 0, sizeof(float), stream) != cudaSuccess) ++failures;
    if (cudaStreamDestroy(stream) != cudaSuccess) ++failures;
  }
  // The flag must be set before the join, because the other thread loops until it sees it.
  done = true;
  freer.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CudartLaunch, GridThatIsNotAMultipleOfTheBlockCoversEachPositionOnce) {
  const int n = 1000, block = 256;
  // Rounds up: (1000 + 255) / 256 = 4 blocks, which make 1024 positions.
  const int grid = (n + block - 1) / block;
  DeviceBuffer device((grid * block) * sizeof(int));
  ASSERT_EQ(cudaMemset(device.ptr, 0, grid * block * sizeof(int)), cudaSuccess);
  launch_kernel(recordCoordinates, dim3(grid), dim3(block), 0, nullptr, device.as<int>(), n);
  std::vector<int> seen(grid * block);
  ASSERT_EQ(cudaMemcpy(seen.data(), device.ptr, seen.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  // The buffer covers the whole grid, so the last 24 cells must still be 0.
  for (int i = 0; i < grid * block; ++i) ASSERT_EQ(seen[i], i < n ? 1 : 0) << "position " << i;
}

TEST(CudartLaunch, ThreeDimensionalGridsSetEveryIndex) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  // 3 * 2 * 2 = 12 blocks of 4 * 3 * 2 = 24 threads make 288 cells.
  const int cells = 12 * 24;
  DeviceBuffer device(cells * sizeof(int));
  ASSERT_EQ(cudaMemset(device.ptr, 0, cells * sizeof(int)), cudaSuccess);
  launch_kernel(recordGrid, grid, block, 0, nullptr, device.as<int>());
  std::vector<int> seen(cells);
  ASSERT_EQ(cudaMemcpy(seen.data(), device.ptr, cells * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < cells; ++i) ASSERT_EQ(seen[i], 1) << "cell " << i;
}

TEST(CudartLaunch, AtomicsStayExactUnderManyParallelBlocks) {
  DeviceBuffer counters(2 * sizeof(int));
  // Zero bytes are the number 0 both as a float and as an int, so one fill serves both counters.
  ASSERT_EQ(cudaMemset(counters.ptr, 0, 2 * sizeof(int)), cudaSuccess);
  const int blocks = 4096, threads = 256;
  launch_kernel(countInto, dim3(blocks), dim3(threads), 0, nullptr, counters.as<float>(), counters.as<int>() + 1);
  float floatCount;
  int intCount;
  ASSERT_EQ(cudaMemcpy(&floatCount, counters.ptr, sizeof floatCount, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&intCount, counters.as<int>() + 1, sizeof intCount, cudaMemcpyDeviceToHost), cudaSuccess);
  // 4096 * 256 = 1048576 is below 2^24, up to which a float holds each whole number exactly, so an
  // exact comparison is right.
  EXPECT_EQ(floatCount, float(blocks * threads));
  EXPECT_EQ(intCount, blocks * threads);
}

TEST(CudartLaunch, RefusesConfigurationsADeviceWouldRefuse) {
  DeviceBuffer device(sizeof(int));
  // The cell starts at 0, and the kernel would add 1 to it if one of the launches below ran.
  ASSERT_EQ(cudaMemset(device.ptr, 0, sizeof(int)), cudaSuccess);
  struct Case {
    const char* what;
    dim3 grid, block;
    size_t sharedMem;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"empty grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {"block of 1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"block of 32 x 33 threads", dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
      {"dynamic shared memory", dim3(1), dim3(1), 16, cudaErrorNotSupported},
  };
  for (const Case& c : cases) {
    launch_kernel(recordCoordinates, c.grid, c.block, c.sharedMem, nullptr, device.as<int>(), 1);
    // Reading the error also clears it, so each row sees the result of its own launch.
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
  }
  // Starts at -1, so that a 0 afterwards can only come from the copy.
  int seen = -1;
  ASSERT_EQ(cudaMemcpy(&seen, device.ptr, sizeof seen, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(seen, 0) << "a refused launch runs nothing";
}

TEST(CudartThreads, AvailableThreadsAreTheCallersLimitWithinTheProcessorsAllowed) {
  int const processors = processorsAllowed();
  // The last limit lies above the processors allowed and must be cut back: with 8 processors the
  // results are 1, 2, 8 and 8.
  for (int limit : {1, 2, processors, processors + 5}) {
    OmpLimit scope(limit);
    EXPECT_EQ(cudart_cpu::availableThreads(), std::min(limit, processors)) << "limit " << limit;
  }
}

TEST(CudartThreads, AThreadForEveryGrainOfWorkUpToTheAvailableThreads) {
  OmpLimit scope(processorsAllowed() + 5);
  int const available = cudart_cpu::availableThreads();
  struct Case {
    int64_t items, grain;
    int expected;
  };
  // Grains are rounded up: 101 items at grain 100 need 2 threads, and 350 need 4. No work still
  // gives a team of 1, and 2^40 items check that the count does not overflow 32 bits.
  const Case cases[] = {
      {0, 100, 1},
      {100, 100, 1},
      {101, 100, std::min(2, available)},
      {350, 100, std::min(4, available)},
      {int64_t{1} << 40, 1, available},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cudart_cpu::teamSize(c.items, c.grain), c.expected) << c.items << " items, grain " << c.grain;
}

TEST(CudartThreads, GridsRunOnNoMoreThreadsThanTheLimit) {
  const int limit = 2;
  if (processorsAllowed() < limit) GTEST_SKIP() << "needs two processors";
  OmpLimit scope(limit);
  const int blocks = 64;
  DeviceBuffer device(blocks * sizeof(int));
  std::vector<int> thread(blocks);
  launch_kernel(recordPoolThread, dim3(blocks), dim3(256), 0, nullptr, device.as<int>());
  ASSERT_EQ(cudaMemcpy(thread.data(), device.ptr, thread.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int b = 0; b < blocks; ++b) {
    // -1 would mean that the block ran outside a parallel region, so the grid was not spread over
    // the pool.
    EXPECT_GE(thread[b], 0) << "block " << b;
    EXPECT_LT(thread[b], limit) << "block " << b << " ran on a thread beyond the limit";
  }
}

// Per item, how often a job ran it and on which pool thread.
struct Coverage {
  // The counters start at 0 and the threads at -1, so an item that was not run shows in both.
  explicit Coverage(int64_t items) : runs(items), thread(items, -1) {}
  std::vector<std::atomic<int>> runs;
  std::vector<int> thread;
  void record(int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // The counter is atomic so that an item run by two threads is counted as 2. The plain store
      // below relies on each item being run once.
      runs[i].fetch_add(1);
      thread[i] = cudart_cpu::poolThread();
    }
  }
};

TEST(CudartPool, RunsEveryItemOnceOnAtMostTheTeam) {
  struct Case {
    int64_t items;
    int team;
  };
  // At least 2, so that a machine with one processor still tests a team.
  const int many = std::max(2, processorsAllowed());
  // The rows include no items, fewer items than threads, a team of one, and a team three times
  // larger than the processors allowed.
  const Case cases[] = {{0, many}, {1, many}, {7, 1}, {7, many}, {1000, 2}, {100000, many}, {70000, 3 * many}};
  for (const Case& c : cases) {
    Coverage coverage(c.items);
    cudart_cpu::parallelFor(c.items, c.team, [&](int64_t begin, int64_t end) {
      EXPECT_LE(0, begin);
      // Ranges are half-open and not empty, so with 0 items the body must not be called.
      EXPECT_LT(begin, end);
      EXPECT_LE(end, c.items);
      coverage.record(begin, end);
    });
    for (int64_t i = 0; i < c.items; ++i) {
      ASSERT_EQ(coverage.runs[i].load(), 1) << "item " << i << " of " << c.items << ", team " << c.team;
      ASSERT_GE(coverage.thread[i], 0);
      ASSERT_LT(coverage.thread[i], std::max(c.team, 1)) << "item " << i << " of " << c.items;
    }
  }
}

TEST(CudartPool, RethrowsTheFirstFailureOnceEveryRangeHasRun) {
  const int64_t items = 5000;
  Coverage coverage(items);
  std::atomic<int> failures{0};
  try {
    cudart_cpu::parallelFor(items, 4, [&](int64_t begin, int64_t end) {
      // Recorded before the throw, so that a failing range still counts as run in the check at the
      // end.
      coverage.record(begin, end);
      if (begin % 2 == 0) {
        failures.fetch_add(1);
        throw std::runtime_error("range failed");
      }
    });
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "range failed");
  }
  // One range starts at item 0, and 0 is even, so at least one range throws however the items are
  // cut.
  EXPECT_GT(failures.load(), 0);
  for (int64_t i = 0; i < items; ++i) ASSERT_EQ(coverage.runs[i].load(), 1) << "item " << i;
}

TEST(CudartPool, OthersTakeTheRangesOfAThreadThatIsHeldUp) {
  if (processorsAllowed() < 2) GTEST_SKIP() << "needs two processors";
  OmpLimit scope(2);
  const int64_t items = 64;
  Coverage coverage(items);
  std::atomic<int64_t> ran{0};
  std::atomic<bool> came{false};
  // Gives up after 20 seconds, so that a pool that does not share its work fails the test instead
  // of hanging it.
  auto const waitFor = [](auto const& done) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  cudart_cpu::parallelFor(items, 2, [&](int64_t begin, int64_t end) {
    // exchange returns the old value, so the pool's thread stops in its first range only and runs
    // later ones normally.
    if (cudart_cpu::poolThread() == 1 && !came.exchange(true)) {
      // The pool's thread stops in its first range until every other item has run: the caller
      // must take the rest of that thread's share as well as its own.
      EXPECT_TRUE(waitFor([&] { return ran.load() == items - (end - begin); }))
          << "the other items of the held-up thread's share did not run";
    } else if (cudart_cpu::poolThread() == 0) {
      // The caller holds back until the pool's thread has taken a range. Otherwise it could finish
      // all 64 items alone and test nothing.
      ASSERT_TRUE(waitFor([&] { return came.load(); })) << "the pool's thread did not come";
    }
    coverage.record(begin, end);
    // Added after the range is recorded, so ran counts finished items. With a held range of 4
    // items, the other thread must bring it to 60.
    ran += end - begin;
  });
  for (int64_t i = 0; i < items; ++i) ASSERT_EQ(coverage.runs[i].load(), 1) << "item " << i;
}

// The library's host loops, which the runtime provides: on its pool, within the caller's limit.
TEST(CudartHostThreads, LoopsRunOnThePoolWithinTheRuntimesLimit) {
  int const processors = processorsAllowed();
  for (int limit : {1, 2, processors + 5}) {
    OmpLimit scope(limit);
    int const threads = std::min(limit, processors);
    EXPECT_EQ(host_threads(), threads) << "limit " << limit;
    const int64_t items = 64;
    Coverage coverage(items);
    std::atomic<bool> pool_came{false};
    // Unlike parallelFor, this loop hands its body one item at a time, so each call records the
    // range from i to i + 1.
    host_parallel_for(items, [&](int64_t i) {
      if (cudart_cpu::poolThread() > 0) pool_came = true;
      // With threads to spare, the caller waits in its first item for one of the pool's.
      if (threads > 1 && i == 0 && cudart_cpu::poolThread() == 0) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pool_came && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      coverage.record(i, i + 1);
    });
    // With one thread the caller must do everything itself. With more, a thread of the pool must
    // have helped.
    EXPECT_EQ(pool_came.load(), threads > 1) << "limit " << limit;
    for (int64_t i = 0; i < items; ++i) {
      ASSERT_EQ(coverage.runs[i].load(), 1) << "item " << i << ", limit " << limit;
      ASSERT_LT(coverage.thread[i], threads) << "item " << i << ", limit " << limit;
    }
  }
}

TEST(CudartPool, NestedJobsAndConcurrentCallersRunTheirItemsToo) {
  const int team = std::max(2, processorsAllowed());
  const int64_t outer = 64, inner = 300;
  // Item i of outer item o has the counter o * 300 + i, so the 64 * 300 = 19200 counters show
  // exactly which inner item was lost or repeated.
  auto nested = [&](std::vector<std::atomic<int>>& runs) {
    cudart_cpu::parallelFor(outer, team, [&](int64_t begin, int64_t end) {
      for (int64_t o = begin; o < end; ++o)
        cudart_cpu::parallelFor(inner, team, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) runs[o * inner + i].fetch_add(1);
        });
    });
  };
  // The two callers have separate counters, so items of one job that ran for the other would upset
  // both counts.
  std::vector<std::atomic<int>> first(outer * inner), second(outer * inner);
  std::thread other([&] {
    for (int round = 0; round < 20; ++round) nested(second);
  });
  // Runs at the same time as the other thread, so inner jobs start from inside outer ones while
  // two callers compete for the pool.
  for (int round = 0; round < 20; ++round) nested(first);
  other.join();
  for (int64_t i = 0; i < outer * inner; ++i) {
    ASSERT_EQ(first[i].load(), 20) << "item " << i;
    ASSERT_EQ(second[i].load(), 20) << "item " << i;
  }
}

TEST(CudaCheck, ReportsCodeFileAndLineAndEndsTheProcess) {
  // The macro ends a child process with code 1. The pattern is anchored at both ends, so the
  // message must be all that is written to stderr.
  EXPECT_EXIT(CUDA_CHECK(cudaSetDevice(3)), testing::ExitedWithCode(1),
              "^CUDA error 101 at .*test_cudart\\.cpp:[0-9]+\n$");
}

}  // namespace
