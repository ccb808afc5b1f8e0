// Storage of one GQL syntax tree: a bump allocator owned by the parsed statement, so that a tree
// of many thousand nodes costs a few large allocations, lies contiguous in memory in the order it
// was parsed, and is released at once. Everything placed in it is trivially destructible.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarvelle {

class GqlArena {
 public:
  // `expected_bytes` sizes the first block, so that a tree of about that size needs one block.
  explicit GqlArena(size_t expected_bytes = 0);
  ~GqlArena();
  GqlArena(GqlArena&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        next_(std::exchange(other.next_, nullptr)),
        end_(std::exchange(other.end_, nullptr)) {}
  GqlArena& operator=(GqlArena&&) = delete;
  GqlArena(const GqlArena&) = delete;
  GqlArena& operator=(const GqlArena&) = delete;

  void* allocate(size_t bytes, size_t align) {
    assert(align <= alignof(std::max_align_t) && (align & (align - 1)) == 0);
    auto p = reinterpret_cast<uintptr_t>(next_);
    p = (p + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    const auto end = reinterpret_cast<uintptr_t>(end_);
    if (next_ == nullptr || p > end || bytes > end - p) return allocate_slow(bytes);
    next_ = reinterpret_cast<std::byte*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }

  template <typename T>
  T* allocate_array(size_t n) {
    static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  template <typename T, typename... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
    return ::new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // Takes back the latest allocation (`bytes` at `p`) when nothing was handed out after it; any
  // other allocation stays. Used where a value built in the arena is moved out of it at once.
  void give_back(const void* p, size_t bytes) {
    if (static_cast<const std::byte*>(p) + bytes == next_) next_ = const_cast<std::byte*>(static_cast<const std::byte*>(p));
  }

  // Grows the latest allocation, which ends at `end`, by `bytes` in place when the block has room.
  bool try_extend(const void* end, size_t bytes) {
    if (static_cast<const std::byte*>(end) != next_ || bytes > static_cast<size_t>(end_ - next_)) return false;
    next_ += bytes;
    return true;
  }

  // A copy of `text` that lives as long as the arena.
  std::string_view copy_text(std::string_view text) {
    if (text.empty()) return {};
    auto* p = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // Bytes handed out so far (with the padding between them): what a copy of the tree needs.
  size_t bytes_used() const;

 private:
  struct Block;
  [[gnu::noinline]] void* allocate_slow(size_t bytes);

  Block* head_ = nullptr;  // the block being filled; earlier blocks are linked behind it
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

// A list kept in the arena: written order, grown by doubling. Most lists of a tree hold one item,
// so the first holds exactly one; a list whose storage is the arena's latest allocation grows in
// place, and outgrown storage elsewhere stays in the arena until the tree is released. Trivially copyable, so copying a list shares its items;
// gql_clone makes an independent copy.
template <typename T>
class GqlList {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  GqlList() = default;

  void push_back(GqlArena& arena, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "lists grow and copy by bytes");
    if (size_ == capacity_) grow(arena);
    data_[size_++] = value;
  }
  // A list of `n` items, for copies: the items are assigned by the caller.
  void resize_uninitialized(GqlArena& arena, size_t n) {
    data_ = n == 0 ? nullptr : arena.allocate_array<T>(n);
    size_ = capacity_ = static_cast<uint32_t>(n);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) {
    assert(i < size_);
    return data_[i];
  }
  const T& operator[](size_t i) const {
    assert(i < size_);
    return data_[i];
  }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("GqlList::at");
    return data_[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("GqlList::at");
    return data_[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

 private:
  void grow(GqlArena& arena) {
    if (capacity_ != 0 && arena.try_extend(data_ + capacity_, capacity_ * sizeof(T))) {
      capacity_ *= 2;
      return;
    }
    const uint32_t cap = capacity_ == 0 ? 1 : capacity_ * 2;
    T* p = arena.allocate_array<T>(cap);
    if (size_ != 0) std::memcpy(static_cast<void*>(p), static_cast<const void*>(data_), size_ * sizeof(T));
    data_ = p;
    capacity_ = cap;
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// A single child held indirectly in the arena, for types that contain themselves. Copying the
// box shares the child; gql_clone copies it.
template <typename T>
class GqlBox {
 public:
  explicit GqlBox(T* ptr) : ptr_(ptr) { assert(ptr_ != nullptr); }

  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

}  // namespace quarvelle
