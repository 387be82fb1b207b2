#include "registry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "cudart_cpu.h"

namespace cudart_cpu {
namespace {

constexpr size_t kAlignment = 64;

struct Allocation {
  size_t size;
  MemoryKind kind;
};

std::mutex registryMutex;
std::map<uintptr_t, Allocation> allocations;  // by base address

}  // namespace

void* allocate(size_t size, MemoryKind kind) {
  if (size > SIZE_MAX - kAlignment) return nullptr;
  size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  void* base = std::aligned_alloc(kAlignment, rounded);
  if (base == nullptr) return nullptr;
  // Fresh device memory reads as NaN where the build asks for it (test builds), so that a kernel
  // reading what nobody wrote shows in its results. It touches every page: without it, and for
  // pinned memory, which host code fills before a copy reads it, pages stay out of the resident
  // set until they are used.
  if (poisonsDeviceMemory() && kind == MemoryKind::Device) std::memset(base, 0xFF, rounded);
  std::lock_guard<std::mutex> lock(registryMutex);
  allocations[reinterpret_cast<uintptr_t>(base)] = Allocation{size, kind};
  return base;
}

bool release(void* base, MemoryKind kind) {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = allocations.find(reinterpret_cast<uintptr_t>(base));
    if (it == allocations.end() || it->second.kind != kind) return false;
    allocations.erase(it);
  }
  std::free(base);
  return true;
}

Region locate(const void* ptr) {
  uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = allocations.upper_bound(address);
  if (it == allocations.begin()) return Region{};
  --it;
  size_t offset = address - it->first;
  if (offset >= it->second.size) return Region{};
  return Region{true, it->second.kind, it->second.size - offset};
}

bool poisonsDeviceMemory() {
#ifdef KORVANE_POISON_DEVICE_MEMORY
  return true;
#else
  return false;
#endif
}

size_t liveAllocations() {
  std::lock_guard<std::mutex> lock(registryMutex);
  return allocations.size();
}

}  // namespace cudart_cpu
