#include "memtable/large_block_alloc.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quarvelle {

namespace {

size_t mapped_length(size_t bytes) {
  return (bytes + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes;
}

}  // namespace

void* allocate_large_block(size_t bytes) {
  const size_t length = mapped_length(bytes);
  // Over-map by one huge page and trim, so that the block starts on a 2 MiB boundary.
  void* raw = mmap(nullptr, length + kLargeBlockBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargeBlockBytes - 1) & ~(uintptr_t{kLargeBlockBytes} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + length + kLargeBlockBytes;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // a hint; ordinary pages when declined
  return block;
}

void free_large_block(void* block, size_t bytes) noexcept { munmap(block, mapped_length(bytes)); }

}  // namespace quarvelle
