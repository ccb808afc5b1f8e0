// Node id to a 32-bit position (where a node's record lies in a NodeRecordMemo): one open-addressed
// table with linear probing over (id, position) slots. An expansion step hands over all the nodes
// it read as one batch, so reserve() sizes the table once for them and the inserts that follow
// only probe; a later batch grows it by doubling. The slots are searched as a general hash map's
// would be, with no per-entry allocation and one cache line per probe run.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <absl/hash/hash.h>

#include "util/prefetch.h"

namespace quarvelle {

class NodePositionMap {
 public:
  // No position is this value: a memo never holds that many records (see record_endpoint_records).
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Room for `n` entries in all without growing.
  void reserve(size_t n) {
    if (n <= limit()) return;
    size_t capacity = std::bit_ceil(std::max<size_t>(16, n + n / 2 + 1));
    while (capacity - capacity / 4 < n) capacity *= 2;
    rehash(capacity);
  }

  // Adds id at `position` unless the map holds id already (the first position stays).
  void emplace(uint64_t id, uint32_t position) {
    assert(position != kNone);
    if (size_ + 1 > limit()) reserve(size_ + 1 < 16 ? 16 : 2 * size_);
    size_t at = home(id);
    while (slots_[at].position != kNone) {
      if (slots_[at].id == id) return;
      at = (at + 1) & mask_;
    }
    slots_[at] = Slot{id, position};
    ++size_;
  }

  // The position of id, or kNone.
  uint32_t find(uint64_t id) const {
    if (size_ == 0) return kNone;
    for (size_t at = home(id);; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.position == kNone || s.id == id) return s.position;
    }
  }
  bool contains(uint64_t id) const { return find(id) != kNone; }
  // Asks for the line where find(id) starts probing, so that a lookup a few ids later meets it loaded.
  void prefetch(uint64_t id) const {
    if (size_ != 0) prefetch_line(&slots_[home(id)]);
  }

 private:
  struct Slot {
    uint64_t id = 0;
    uint32_t position = kNone;
  };

  // At most three quarters full, so that every probe run ends at an empty slot.
  size_t limit() const { return slots_.size() - slots_.size() / 4; }
  // Node ids come in runs of consecutive values: the library's mixing hash spreads them.
  size_t home(uint64_t id) const { return absl::Hash<uint64_t>{}(id) & mask_; }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (s.position == kNone) continue;
      size_t at = home(s.id);
      while (slots_[at].position != kNone) at = (at + 1) & mask_;
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quarvelle
