#include "gql/arena.h"

#include <algorithm>
#include <cstdlib>

namespace quarvelle {

struct GqlArena::Block {
  Block* prev;
  size_t size;  // bytes of storage after the header
};

namespace {

constexpr size_t kMinBlock = 4096;
constexpr size_t kHeader = 2 * alignof(std::max_align_t);
static_assert(kHeader >= 2 * sizeof(void*));

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block goes back to malloc at once, so a use after free is caught.
constexpr size_t kMaxSpareBytes = 0;
#else
// Blocks up to this many bytes in all are kept by the thread for the next tree when their tree is
// released, so that parsing a long statement again does not map and fault in fresh pages.
constexpr size_t kMaxSpareBytes = 64u << 20;
#endif
constexpr size_t kSpareSlots = 4;

// The spare blocks of this thread, released when the thread ends.
struct SpareBlocks {
  void* block[kSpareSlots] = {};
  size_t size[kSpareSlots] = {};  // storage bytes of each block, 0 for an empty slot
  size_t total = 0;

  // The smallest spare block of at least `want` bytes, or null.
  void* take(size_t want, size_t& got) {
    size_t best = kSpareSlots;
    for (size_t i = 0; i < kSpareSlots; ++i) {
      if (size[i] >= want && (best == kSpareSlots || size[i] < size[best])) best = i;
    }
    if (best == kSpareSlots) return nullptr;
    void* b = block[best];
    got = size[best];
    total -= got;
    block[best] = nullptr;
    size[best] = 0;
    return b;
  }
  // Keeps the block if a slot is free and the total stays in bounds; frees it otherwise.
  void give(void* b, size_t bytes) {
    if (total + bytes <= kMaxSpareBytes) {
      for (size_t i = 0; i < kSpareSlots; ++i) {
        if (size[i] == 0) {
          block[i] = b;
          size[i] = bytes;
          total += bytes;
          return;
        }
      }
    }
    std::free(b);
  }
  ~SpareBlocks() {
    for (void* b : block) std::free(b);
  }
};
thread_local SpareBlocks spare;

}  // namespace

GqlArena::GqlArena(size_t expected_bytes) {
  if (expected_bytes > 0) {
    allocate_slow(expected_bytes);
    next_ = reinterpret_cast<std::byte*>(head_) + kHeader;  // nothing handed out yet
  }
}

GqlArena::~GqlArena() {
  while (head_ != nullptr) {
    Block* b = head_;
    head_ = b->prev;
    spare.give(b, b->size);
  }
}

void* GqlArena::allocate_slow(size_t bytes) {
  const size_t want = bytes + alignof(std::max_align_t);
  size_t got = 0;
  auto* b = static_cast<Block*>(spare.take(want, got));
  if (b != nullptr) {
    b->size = got;
  } else {
    // Each block at least doubles the storage held, so a tree of n bytes takes O(log n) blocks.
    const size_t held = head_ == nullptr ? 0 : head_->size;
    const size_t size = std::max({want, kMinBlock, held * 2});
    void* mem = std::malloc(kHeader + size);
    if (mem == nullptr) throw std::bad_alloc();
    b = static_cast<Block*>(mem);
    b->size = size;
  }
  b->prev = head_;
  head_ = b;
  next_ = reinterpret_cast<std::byte*>(b) + kHeader;
  end_ = next_ + b->size;
  return allocate(bytes, alignof(std::max_align_t));
}

size_t GqlArena::bytes_used() const {
  if (head_ == nullptr) return 0;
  size_t total = static_cast<size_t>(next_ - (reinterpret_cast<const std::byte*>(head_) + kHeader));
  for (const Block* b = head_->prev; b != nullptr; b = b->prev) total += b->size;
  return total;
}

}  // namespace quarvelle
