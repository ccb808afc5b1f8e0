// Node id to a 32-bit position (where a node's record lies in a NodeRecordMemo): one open-addressed
// table with linear probing over (id, position) slots. An expansion step hands over all the nodes
// it read as one batch, so reserve() sizes the table once for them and the inserts that follow
// only probe; a later batch grows it by doubling. The slots are searched as a general hash map's
// would be, with no per-entry allocation and one cache line per probe run.
//
// Entries added with emplace_later() enter the table at its next lookup, all at once: a memo read
// in id order is mostly searched by a walk beside its own ids (see NodeRecordMemo::locate), and
// then never pays for a table.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <absl/hash/hash.h>

#include "util/prefetch.h"

namespace quarvelle {

class NodePositionMap {
 public:
  // No position is this value: a memo never holds that many records (see record_endpoint_records).
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  bool empty() const { return table_.size == 0 && later_.empty(); }
  size_t size() const {
    settle();
    return table_.size;
  }

  void clear() {
    table_ = Table{};
    later_.clear();
  }

  // Room for `n` entries in all without growing.
  void reserve(size_t n) { table_.reserve(n); }

  // Adds id at `position` unless the map holds id already (the first position stays).
  void emplace(uint64_t id, uint32_t position) {
    settle();
    table_.emplace(id, position);
  }
  // emplace(id, position) as the next lookup makes it, in the order of such adds.
  void emplace_later(uint64_t id, uint32_t position) {
    assert(position != kNone);
    later_.push_back(Slot{id, position});
  }
  // emplace_later(ids[k], first + k) for each k in turn.
  void emplace_later(std::span<const uint64_t> ids, uint32_t first) {
    assert(ids.size() < size_t{kNone} - first);
    const size_t at = later_.size();
    later_.resize(at + ids.size());
    for (size_t k = 0; k < ids.size(); ++k) later_[at + k] = Slot{ids[k], static_cast<uint32_t>(first + k)};
  }

  // The position of id, or kNone.
  uint32_t find(uint64_t id) const {
    settle();
    return table_.find(id);
  }
  bool contains(uint64_t id) const { return find(id) != kNone; }
  // Asks for the line where find(id) starts probing, so that a lookup a few ids later meets it loaded.
  void prefetch(uint64_t id) const {
    settle();
    if (table_.size != 0) prefetch_line(&table_.slots[table_.home(id)]);
  }

 private:
  struct Slot {
    uint64_t id = 0;
    uint32_t position = kNone;
  };

  struct Table {
    std::vector<Slot> slots;
    size_t mask = 0;
    size_t size = 0;

    // At most three quarters full, so that every probe run ends at an empty slot.
    size_t limit() const { return slots.size() - slots.size() / 4; }
    // Node ids come in runs of consecutive values: the library's mixing hash spreads them.
    size_t home(uint64_t id) const { return absl::Hash<uint64_t>{}(id) & mask; }

    void reserve(size_t n) {
      if (n <= limit()) return;
      size_t capacity = std::bit_ceil(std::max<size_t>(16, n + n / 2 + 1));
      while (capacity - capacity / 4 < n) capacity *= 2;
      rehash(capacity);
    }

    void emplace(uint64_t id, uint32_t position) {
      assert(position != kNone);
      if (size + 1 > limit()) reserve(size + 1 < 16 ? 16 : 2 * size);
      size_t at = home(id);
      while (slots[at].position != kNone) {
        if (slots[at].id == id) return;
        at = (at + 1) & mask;
      }
      slots[at] = Slot{id, position};
      ++size;
    }

    uint32_t find(uint64_t id) const {
      if (size == 0) return kNone;
      for (size_t at = home(id);; at = (at + 1) & mask) {
        const Slot& s = slots[at];
        if (s.position == kNone || s.id == id) return s.position;
      }
    }

    void rehash(size_t capacity) {
      std::vector<Slot> old = std::move(slots);
      slots.assign(capacity, Slot{});
      mask = capacity - 1;
      for (const Slot& s : old) {
        if (s.position == kNone) continue;
        size_t at = home(s.id);
        while (slots[at].position != kNone) at = (at + 1) & mask;
        slots[at] = s;
      }
    }
  };

  // The deferred entries enter the table, which is sized once for all of them. A lookup through
  // a const map may do this: the entries it answers from are the same either way.
  void settle() const {
    if (later_.empty()) return;
    table_.reserve(table_.size + later_.size());
    for (const Slot& s : later_) table_.emplace(s.id, s.position);
    later_ = std::vector<Slot>();
  }

  mutable Table table_;
  mutable std::vector<Slot> later_;
};

}  // namespace quarvelle
