// One node's adjacency in one direction: edge id to its versioned slot, in ascending edge id.
//
// Most lists are short and grow at their end (new edges get the highest ids), so a list starts as
// a sorted array: appends are cheap, a read walks contiguous memory, and the whole list is one
// heap block. A list that outgrows kMaxSortedEntries moves into a B-tree, so that inserting into
// the middle of a long list (an edge moved onto a hub) never costs more than a tree insert.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "memtable/memtable_slot.h"

namespace quarvelle {

template <typename Slot>
class SortedSlotList {
 public:
  using State = std::remove_cvref_t<decltype(std::declval<const Slot&>().current())>;
  static constexpr size_t kMaxSortedEntries = 64;

  size_t size() const { return tree_ ? tree_->size() : sorted_.size(); }
  bool empty() const { return size() == 0; }

  // Writes `state` at `seq` into the slot of `edge_id`, creating it when absent.
  SlotWrite write(uint64_t edge_id, State state, uint64_t seq) {
    if (tree_) return write_keyed_slot(*tree_, edge_id, std::move(state), seq);
    const bool appends = sorted_.empty() || sorted_.back().first < edge_id;
    auto it = appends ? sorted_.end() : lower_bound(edge_id);
    if (it != sorted_.end() && it->first == edge_id) {
      return it->second.write(std::move(state), seq) ? SlotWrite::NewSequence
                                                     : SlotWrite::SameSequence;
    }
    if (sorted_.size() == kMaxSortedEntries) {
      move_to_tree();
      return write_keyed_slot(*tree_, edge_id, std::move(state), seq);
    }
    const auto offset = it - sorted_.begin();
    grow_if_full();
    sorted_.emplace(sorted_.begin() + offset, edge_id, Slot(std::move(state), seq));
    return SlotWrite::Created;
  }

  // Starts loading the end of the list, where new edges are appended.
  void prefetch_tail() const {
    keep_prefetches();
    if (!tree_ && !sorted_.empty()) __builtin_prefetch(&sorted_.back(), 1);
  }

  // Starts loading the list's entries (the first few cache lines of a long one), for a write
  // that lands anywhere in it.
  void prefetch_entries() const {
    keep_prefetches();
    if (!tree_ && !sorted_.empty()) prefetch_block(sorted_.data(), sorted_.size() * sizeof(Entry));
  }

  // Visits (edge id, slot) in ascending edge id.
  template <typename F>
  void for_each(F&& f) const {
    if (tree_) {
      for (const auto& [edge_id, slot] : *tree_) f(edge_id, slot);
    } else {
      for (const auto& [edge_id, slot] : sorted_) f(edge_id, slot);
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
    auto it = after ? std::upper_bound(sorted_.begin(), sorted_.end(), *after,
                                       [](uint64_t id, const Entry& e) { return id < e.first; })
                    : sorted_.begin();
    for (; it != sorted_.end(); ++it) {
      if (pred(it->second)) return it->first;
    }
    return std::nullopt;
  }

  const Slot* find(uint64_t edge_id) const {
    if (tree_) {
      const auto it = tree_->find(edge_id);
      return it == tree_->end() ? nullptr : &it->second;
    }
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), edge_id,
                                     [](const Entry& e, uint64_t id) { return e.first < id; });
    return it != sorted_.end() && it->first == edge_id ? &it->second : nullptr;
  }

 private:
  using Entry = std::pair<uint64_t, Slot>;

  typename std::vector<Entry>::iterator lower_bound(uint64_t edge_id) {
    return std::lower_bound(sorted_.begin(), sorted_.end(), edge_id,
                            [](const Entry& e, uint64_t id) { return e.first < id; });
  }

  // Grows by half rather than doubling past the first few entries: lists are many and mostly
  // short.
  void grow_if_full() {
    if (sorted_.size() < sorted_.capacity()) return;
    const size_t n = sorted_.size();
    sorted_.reserve(std::min(kMaxSortedEntries, n < 8 ? (n == 0 ? 1 : 2 * n) : n + n / 2));
  }

  void move_to_tree() {
    tree_ = std::make_unique<absl::btree_map<uint64_t, Slot>>();
    for (Entry& e : sorted_) tree_->emplace_hint(tree_->end(), e.first, std::move(e.second));
    std::vector<Entry>().swap(sorted_);
  }

  std::vector<Entry> sorted_;
  std::unique_ptr<absl::btree_map<uint64_t, Slot>> tree_;
};

}  // namespace quarvelle
