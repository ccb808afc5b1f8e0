#include "util/large_block_alloc.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace quarvelle {

namespace {

int advice_for(LargeBlockPages pages) {
  return pages == LargeBlockPages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE;
}

void* map_aligned(size_t length, LargeBlockPages pages) {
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
  // A hint: ordinary pages where the kernel declines huge ones.
  madvise(block, length, advice_for(pages));
  return block;
}

// Under AddressSanitizer a freed block is unmapped at once, so that a use after free faults
// instead of reading a block that has been handed out again.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRetainFreedBlocks = false;
#else
constexpr bool kRetainFreedBlocks = true;
#endif

// Freed blocks kept mapped for the next allocation, oldest first. Blocks are whole 2 MiB units
// on 2 MiB boundaries, so a larger cached block serves a smaller request and keeps its tail.
class RetainedBlocks {
 public:
  // A cached block of `length`, advised for `pages` where it was left with the other advice.
  void* take(size_t length, LargeBlockPages pages) {
    std::lock_guard lock(mutex_);
    // The smallest cached block that fits, so the large ones stay whole for large requests;
    // among equals the one freed last, whose pages are the likeliest still to be resident.
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->length >= length && (best == blocks_.end() || it->length <= best->length)) best = it;
    }
    if (best == blocks_.end()) return nullptr;
    const uintptr_t start = best->start;
    const LargeBlockPages had = best->pages;
    retained_ -= length;
    if (best->length > length) {
      best->start += length;
      best->length -= length;
    } else {
      blocks_.erase(best);
    }
    if (had != pages) madvise(reinterpret_cast<void*>(start), length, advice_for(pages));
    return reinterpret_cast<void*>(start);
  }

  void give(void* start, size_t length, LargeBlockPages pages) noexcept {
    std::lock_guard lock(mutex_);
    if (!kRetainFreedBlocks || length > kRetainedLargeBlockBytes) {
      munmap(start, length);
      return;
    }
    // The oldest blocks go first when the new one would overflow the bound.
    while (retained_ + length > kRetainedLargeBlockBytes) {
      munmap(reinterpret_cast<void*>(blocks_.front().start), blocks_.front().length);
      retained_ -= blocks_.front().length;
      blocks_.erase(blocks_.begin());
    }
    try {
      blocks_.push_back({reinterpret_cast<uintptr_t>(start), length, pages});
    } catch (...) {
      munmap(start, length);
      return;
    }
    retained_ += length;
    // The kernel may take the pages back under memory pressure (a later write then faults in
    // zeroed ones); until it does, they are reused as they are.
    madvise(start, length, MADV_FREE);
  }

  size_t retained() {
    std::lock_guard lock(mutex_);
    return retained_;
  }

 private:
  struct Block {
    uintptr_t start;
    size_t length;
    LargeBlockPages pages;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;
  size_t retained_ = 0;
};

RetainedBlocks& retained_blocks() {
  static RetainedBlocks* blocks = new RetainedBlocks;  // outlives every static destructor
  return *blocks;
}

}  // namespace

void* allocate_large_block(size_t bytes, LargeBlockPages pages) {
  const size_t length = large_block_length(bytes);
  if (void* block = retained_blocks().take(length, pages)) return block;
  return map_aligned(length, pages);
}

void free_large_block(void* block, size_t bytes, LargeBlockPages pages) noexcept {
  retained_blocks().give(block, large_block_length(bytes), pages);
}

size_t retained_large_block_bytes() { return retained_blocks().retained(); }

void populate_pages(void* at, size_t bytes) noexcept {
  if (bytes == 0) return;
  // madvise starts on a page boundary: the range is widened to the pages it touches.
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(at) & ~(kPage - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(at) + bytes;
#ifdef MADV_POPULATE_WRITE
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

}  // namespace quarvelle
