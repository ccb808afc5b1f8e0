// Backing memory for large flat arrays: the memtable's hash tables and slot chunks, flush sort
// buffers, the vector graph build.
//
// Lookups and writes land on random positions of tables that grow to hundreds of megabytes; with
// 4 KiB pages nearly every such access also misses the TLB and pays for a page walk. Blocks of
// 2 MiB and more are therefore mapped on 2 MiB boundaries and offered to the kernel for
// transparent huge pages (a hint: where the kernel declines, they are ordinary pages). Smaller
// blocks come from the ordinary allocator.
//
// The first write to fresh anonymous memory costs a page fault and the zeroing of the page, and
// a flush build or a new memtable allocates hundreds of megabytes that the one before has just
// freed; freed blocks are therefore kept, up to a bound, and reused before anything new is
// mapped. They are kept resident as they were left: offering them back to the kernel
// (MADV_FREE) costs a TLB flush across the process's cores on every free, and a block the kernel
// then reclaims faults in fresh pages on its reuse; the bound caps what this withholds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarvelle {

inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;

// The length a block of `bytes` is mapped with: whole 2 MiB units. A caller may use all of it.
inline constexpr size_t large_block_length(size_t bytes) {
  return (bytes + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes;
}

// Whether a block is offered for huge pages. A huge page saves page walks on random accesses,
// but its first write needs 2 MiB of contiguous free memory, which a busy machine often has to
// compact first: that stall costs tens of milliseconds where ordinary pages fault in about one.
// Memory written once and seldom read (a memtable's superseded versions) asks for ordinary pages.
enum class LargeBlockPages : uint8_t { Huge, Ordinary };

// A block of at least `bytes`, mapped in whole 2 MiB units on a 2 MiB boundary; freed with the
// same `bytes`. Its contents are unspecified: a freed block is kept for reuse, up to
// kRetainedLargeBlockBytes in all over the process, and handed out again as it was left, with
// the pages asked for this time. Throws std::bad_alloc.
void* allocate_large_block(size_t bytes, LargeBlockPages pages = LargeBlockPages::Huge);
void free_large_block(void* block, size_t bytes, LargeBlockPages pages = LargeBlockPages::Huge) noexcept;

// Maps the pages of `bytes` at `at` writable ahead of their first write, leaving every byte as
// it is: a thread with nothing else to do takes the page faults and the zeroing that the first
// writes would otherwise wait on. A hint: nothing happens where the kernel declines.
void populate_pages(void* at, size_t bytes) noexcept;

inline constexpr size_t kRetainedLargeBlockBytes = size_t{256} << 20;
// The bytes of freed blocks now kept for reuse.
size_t retained_large_block_bytes();

// Arrays of `kFromBytes` and more come from the large blocks, smaller ones from the ordinary
// allocator. The default serves tables that grow large; an array that a hot path fills and frees
// again and again (a statement's batch of records) takes a lower bound, so that each time it
// reuses pages already faulted in rather than fresh ones from the ordinary allocator. `kPages`
// is the blocks' page advice.
template <typename T, size_t kFromBytes = kLargeBlockBytes, LargeBlockPages kPages = LargeBlockPages::Huge>
struct LargeBlockAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = LargeBlockAllocator<U, kFromBytes, kPages>;
  };

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U, kFromBytes, kPages>&) {}  // NOLINT: rebinding converts implicitly

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kFromBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(allocate_large_block(bytes, kPages));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kFromBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      free_large_block(p, bytes, kPages);
    }
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U, kFromBytes, kPages>&) const {
    return true;
  }
};

}  // namespace quarvelle
