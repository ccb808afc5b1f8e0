// One node's adjacency in one direction: edge id to its versioned slot, in ascending edge id.
//
// Most lists are short and grow at their end (new edges get the highest ids), so a list starts as
// a sorted array: appends are cheap, a read walks contiguous memory, and the whole list is one
// block. A list that outgrows kMaxSortedEntries moves into a B-tree, so that inserting into the
// middle of a long list (an edge moved onto a hub) never costs more than a tree insert.
//
// A memtable's lists take their arrays from SortedListBlocks rather than from the heap: a bulk
// load grows hundreds of thousands of lists a few entries at a time, and on the heap each growth
// is an allocation, a free, and (as the heap grows) fresh pages faulted in one by one on the
// thread that writes the lists; freeing the memtable then frees every array one by one.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "memtable/memtable_slot.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

// The capacities a sorted list's array takes as it grows: doubling for the first few entries,
// then by half (lists are many and mostly short), up to the most a list holds before it moves
// into a tree.
inline constexpr std::array<uint32_t, 10> kSortedListCapacities = {1, 2, 4, 8, 12, 18, 27, 40, 60, 64};

// Where the arrays of a table's sorted lists live: blocks of the capacities above, cut from
// chunks that are freed only with this, and each block a list outgrows is handed to the next list
// growing to that capacity, so the memory held stays within a small factor of what the lists
// hold. The chunks start small, so that a small memtable stays small, and double up to one large
// block, whose pages a freed memtable's chunks leave resident for the next one to reuse.
//
// Not synchronised: one thread at a time takes and gives back blocks of one SortedListBlocks.
class SortedListBlocks {
 public:
  SortedListBlocks() = default;
  SortedListBlocks(const SortedListBlocks&) = delete;
  SortedListBlocks& operator=(const SortedListBlocks&) = delete;
  ~SortedListBlocks() {
    for (const Chunk& c : chunks_) {
      if (c.bytes >= kLargeBlockBytes) {
        free_large_block(c.at, c.bytes, LargeBlockPages::Ordinary);
      } else {
        ::operator delete(c.at);
      }
    }
  }

  // A block of `bytes` for capacity class `klass` (an index into kSortedListCapacities); each
  // class always asks for the same number of bytes. Throws std::bad_alloc.
  void* take(size_t klass, size_t bytes) {
    if (FreeBlock* block = free_[klass]) {
      free_[klass] = block->next;
      return block;
    }
    bytes = (bytes + kAlign - 1) / kAlign * kAlign;
    if (static_cast<size_t>(end_ - at_) < bytes) add_chunk(bytes);
    void* block = at_;
    at_ += bytes;
    return block;
  }

  // A block taken for `klass` that its list no longer uses.
  void give_back(void* block, size_t klass) noexcept {
    free_[klass] = ::new (block) FreeBlock{free_[klass]};
  }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kFirstChunkBytes = size_t{4} << 10;

  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    void* at;
    size_t bytes;
  };

  void add_chunk(size_t at_least) {
    size_t bytes = chunks_.empty() ? kFirstChunkBytes : std::min(2 * chunks_.back().bytes, kLargeBlockBytes);
    bytes = std::max(bytes, at_least);
    chunks_.reserve(chunks_.size() + 1);
    void* at = bytes >= kLargeBlockBytes ? allocate_large_block(bytes, LargeBlockPages::Ordinary)
                                         : ::operator new(bytes);
    chunks_.push_back({at, bytes});
    at_ = static_cast<std::byte*>(at);
    end_ = at_ + bytes;
  }

  std::array<FreeBlock*, kSortedListCapacities.size()> free_{};
  std::byte* at_ = nullptr;
  std::byte* end_ = nullptr;
  std::vector<Chunk> chunks_;
};

template <typename Slot>
class SortedSlotList {
 public:
  using State = std::remove_cvref_t<decltype(std::declval<const Slot&>().current())>;
  static constexpr size_t kMaxSortedEntries = kSortedListCapacities.back();

  SortedSlotList() = default;
  SortedSlotList(SortedSlotList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        klass_(std::exchange(other.klass_, 0)),
        blocks_(std::exchange(other.blocks_, nullptr)),
        tree_(std::move(other.tree_)) {}
  SortedSlotList& operator=(SortedSlotList&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      klass_ = std::exchange(other.klass_, 0);
      blocks_ = std::exchange(other.blocks_, nullptr);
      tree_ = std::move(other.tree_);
    }
    return *this;
  }
  SortedSlotList(const SortedSlotList&) = delete;
  SortedSlotList& operator=(const SortedSlotList&) = delete;
  // A block taken from SortedListBlocks stays there: the blocks are freed with their chunks.
  ~SortedSlotList() { release(); }

  size_t size() const { return tree_ ? tree_->size() : size_; }
  bool empty() const { return size() == 0; }

  // Writes `state` at `seq` into the slot of `edge_id`, creating it when absent. The list's array
  // comes from `blocks` when given (the first write that makes one decides, and every later one
  // must pass the same), else from the heap.
  SlotWrite write(uint64_t edge_id, State state, uint64_t seq, SortedListBlocks* blocks = nullptr) {
    if (tree_) return write_keyed_slot(*tree_, edge_id, std::move(state), seq);
    const bool appends = size_ == 0 || data_[size_ - 1].first < edge_id;
    Entry* it = appends ? data_ + size_ : lower_bound(edge_id);
    if (it != data_ + size_ && it->first == edge_id) {
      return it->second.write(std::move(state), seq) ? SlotWrite::NewSequence
                                                     : SlotWrite::SameSequence;
    }
    if (size_ == kMaxSortedEntries) {
      move_to_tree();
      return write_keyed_slot(*tree_, edge_id, std::move(state), seq);
    }
    const size_t offset = static_cast<size_t>(it - data_);
    if (size_ == capacity()) grow(blocks);
    // Opens the gap at `offset` from the end; the slots' moves do not throw.
    Entry* at = data_ + offset;
    if (offset == size_) {
      ::new (static_cast<void*>(at)) Entry(edge_id, Slot(std::move(state), seq));
    } else {
      ::new (static_cast<void*>(data_ + size_)) Entry(std::move(data_[size_ - 1]));
      std::move_backward(at, data_ + size_ - 1, data_ + size_);
      *at = Entry(edge_id, Slot(std::move(state), seq));
    }
    ++size_;
    return SlotWrite::Created;
  }

  // Starts loading the end of the list, where new edges are appended.
  void prefetch_tail() const {
    keep_prefetches();
    if (!tree_ && size_ != 0) __builtin_prefetch(&data_[size_ - 1], 1);
  }

  // Starts loading the list's entries (the first few cache lines of a long one), for a write
  // that lands anywhere in it.
  void prefetch_entries() const {
    keep_prefetches();
    if (!tree_ && size_ != 0) prefetch_block(data_, size_ * sizeof(Entry));
  }

  // Visits (edge id, slot) in ascending edge id.
  template <typename F>
  void for_each(F&& f) const {
    if (tree_) {
      for (const auto& [edge_id, slot] : *tree_) f(edge_id, slot);
    } else {
      for (const auto& [edge_id, slot] : sorted()) f(edge_id, slot);
    }
  }

  // The first edge id greater than `after` (from the start when absent) whose slot satisfies
  // `pred`, in ascending order.
  template <typename Pred>
  std::optional<uint64_t> first_after(std::optional<uint64_t> after, Pred&& pred) const {
    if (tree_) {
      for (auto it = after ? tree_->upper_bound(*after) : tree_->begin(); it != tree_->end(); ++it) {
        if (pred(it->second)) return it->first;
      }
      return std::nullopt;
    }
    const std::span<const Entry> entries = sorted();
    auto it = after ? std::upper_bound(entries.begin(), entries.end(), *after,
                                       [](uint64_t id, const Entry& e) { return id < e.first; })
                    : entries.begin();
    for (; it != entries.end(); ++it) {
      if (pred(it->second)) return it->first;
    }
    return std::nullopt;
  }

  const Slot* find(uint64_t edge_id) const {
    if (tree_) {
      const auto it = tree_->find(edge_id);
      return it == tree_->end() ? nullptr : &it->second;
    }
    const Entry* it = lower_bound(edge_id);
    return it != data_ + size_ && it->first == edge_id ? &it->second : nullptr;
  }

 private:
  using Entry = std::pair<uint64_t, Slot>;

  std::span<const Entry> sorted() const { return {data_, size_}; }
  size_t capacity() const { return data_ == nullptr ? 0 : kSortedListCapacities[klass_]; }

  Entry* lower_bound(uint64_t edge_id) const {
    return std::lower_bound(data_, data_ + size_, edge_id,
                            [](const Entry& e, uint64_t id) { return e.first < id; });
  }

  static constexpr size_t block_bytes(size_t klass) { return kSortedListCapacities[klass] * sizeof(Entry); }

  void* take_block(size_t klass) {
    if (blocks_ != nullptr) return blocks_->take(klass, block_bytes(klass));
    return ::operator new(block_bytes(klass));
  }
  void free_block(void* block, size_t klass) noexcept {
    if (blocks_ != nullptr) {
      blocks_->give_back(block, klass);
    } else {
      ::operator delete(block);
    }
  }

  // The entries into the block of the next capacity.
  void grow(SortedListBlocks* blocks) {
    if (data_ == nullptr) {
      blocks_ = blocks;
      data_ = static_cast<Entry*>(take_block(0));
      klass_ = 0;
      return;
    }
    assert(blocks == blocks_);
    const size_t next = klass_ + 1;
    auto* fresh = static_cast<Entry*>(take_block(next));
    for (uint32_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) Entry(std::move(data_[i]));
      data_[i].~Entry();
    }
    free_block(data_, klass_);
    data_ = fresh;
    klass_ = static_cast<uint8_t>(next);
  }

  void move_to_tree() {
    tree_ = std::make_unique<absl::btree_map<uint64_t, Slot>>();
    for (Entry& e : std::span<Entry>(data_, size_)) tree_->emplace_hint(tree_->end(), e.first, std::move(e.second));
    destroy_entries();
    free_block(data_, klass_);
    data_ = nullptr;
    size_ = 0;
  }

  void destroy_entries() noexcept {
    if constexpr (!std::is_trivially_destructible_v<Entry>) {
      for (uint32_t i = 0; i < size_; ++i) data_[i].~Entry();
    }
  }

  void release() noexcept {
    if (data_ != nullptr) {
      destroy_entries();
      if (blocks_ == nullptr) ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = 0;
    tree_.reset();
  }

  Entry* data_ = nullptr;
  uint32_t size_ = 0;
  uint8_t klass_ = 0;  // the capacity class of `data_`'s block
  SortedListBlocks* blocks_ = nullptr;
  std::unique_ptr<absl::btree_map<uint64_t, Slot>> tree_;
};

}  // namespace quarvelle
