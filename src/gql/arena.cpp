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
constexpr size_t kMaxSpareBlock = 0;
#else
// A block up to this size is kept by the thread for the next tree when its tree is released, so
// that parsing a long statement again does not map and fault in fresh pages for its nodes.
constexpr size_t kMaxSpareBlock = 64u << 20;
#endif

// The spare block of this thread (storage size in `size`), released when the thread ends.
struct SpareBlock {
  void* block = nullptr;
  size_t size = 0;
  ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock spare;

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
    if (b->size > spare.size && b->size <= kMaxSpareBlock) {
      std::free(spare.block);
      spare.block = b;
      spare.size = b->size;
    } else {
      std::free(b);
    }
  }
}

void* GqlArena::allocate_slow(size_t bytes) {
  const size_t want = bytes + alignof(std::max_align_t);
  Block* b = nullptr;
  if (spare.block != nullptr && spare.size >= want) {
    b = static_cast<Block*>(spare.block);
    spare.block = nullptr;
    spare.size = 0;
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
