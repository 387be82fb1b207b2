#pragma once

#include <cstddef>

namespace cudart_cpu {

enum class MemoryKind { Device, Pinned };

// Where a pointer lies: in no allocation of ours (pageable host memory, or garbage), or in one
// device or pinned allocation, with the bytes left from the pointer to that allocation's end.
struct Region {
  bool known = false;
  MemoryKind kind = MemoryKind::Device;
  size_t bytesToEnd = 0;
};

void* allocate(size_t size, MemoryKind kind);  // null when the host is out of memory
bool release(void* base, MemoryKind kind);      // false unless base starts a live allocation of kind
Region locate(const void* ptr);

}  // namespace cudart_cpu
