#include "util/large_block_alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// Freed blocks kept mapped for the next allocation, in address order. Blocks are whole 2 MiB
// units on 2 MiB boundaries, so a larger cached block serves a smaller request and keeps its
// tail, and a freed block joins the free blocks either side of it: a block that was split to
// serve smaller requests is whole again once they are freed, instead of staying in pieces that
// are each too small for the next large request (which would then map fresh pages).
class RetainedBlocks {
 public:
  // A cached block of `length`, advised for `pages` where it was left with the other advice.
  void* take(size_t length, LargeBlockPages pages) {
    std::lock_guard lock(mutex_);
    // The smallest cached block that fits, so the large ones stay whole for large requests;
    // among equals the one freed last, whose pages are the likeliest still to be resident.
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->length < length) continue;
      if (best == blocks_.end() || it->length < best->length ||
          (it->length == best->length && it->freed > best->freed)) {
        best = it;
      }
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
    // The longest-kept blocks give way when the new one would overflow the bound, each only by
    // as much as is needed (from its end, in whole units).
    while (retained_ + length > kRetainedLargeBlockBytes) {
      auto oldest = std::min_element(blocks_.begin(), blocks_.end(),
                                     [](const Block& a, const Block& b) { return a.freed < b.freed; });
      const size_t cut = std::min(oldest->length, retained_ + length - kRetainedLargeBlockBytes);
      munmap(reinterpret_cast<void*>(oldest->start + oldest->length - cut), cut);
      retained_ -= cut;
      oldest->length -= cut;
      if (oldest->length == 0) blocks_.erase(oldest);
    }
    const auto at = reinterpret_cast<uintptr_t>(start);
    auto next = std::lower_bound(blocks_.begin(), blocks_.end(), at,
                                 [](const Block& b, uintptr_t a) { return b.start < a; });
    // Only blocks with the same page advice join, so that a block keeps one advice throughout.
    const bool joins_prev = next != blocks_.begin() && std::prev(next)->start + std::prev(next)->length == at &&
                            std::prev(next)->pages == pages;
    const bool joins_next = next != blocks_.end() && at + length == next->start && next->pages == pages;
    const uint64_t freed = ++clock_;
    if (joins_prev) {
      Block& prev = *std::prev(next);
      prev.length += length;
      prev.freed = freed;
      if (joins_next) {
        prev.length += next->length;
        blocks_.erase(next);
      }
    } else if (joins_next) {
      next->start = at;
      next->length += length;
      next->freed = freed;
    } else {
      try {
        blocks_.insert(next, Block{at, length, freed, pages});
      } catch (...) {
        munmap(start, length);
        return;
      }
    }
    retained_ += length;
    // The pages stay as they are, mapped and resident, for the next allocation to reuse without
    // a fault. Offering them to the kernel (MADV_FREE) would cost this thread a walk of every
    // page and a TLB flush on every core the process runs on, and a reclaim under memory
    // pressure would leave the reuse to fault in (and zero) fresh pages after all; the bound
    // on what is kept caps what this holds back from the rest of the machine.
  }

  size_t retained() {
    std::lock_guard lock(mutex_);
    return retained_;
  }

 private:
  struct Block {
    uintptr_t start;
    size_t length;
    uint64_t freed;  // when it was last given back, on clock_
    LargeBlockPages pages;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;  // by start, none touching another with the same advice
  size_t retained_ = 0;
  uint64_t clock_ = 0;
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
