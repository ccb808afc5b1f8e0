// An in-memory table from value hash to group, built once from an equality sidecar, so that a
// probe finds a hash's postings with one lookup instead of a search of the samples and then of
// the group table in the mapped file (a cache and a TLB miss at nearly every step).
//
// The table answers exactly what a bisection of the group table answers, and is therefore built
// only from a payload where the bisection is exact and cannot fail: every group reads back inside
// the payload and the value hashes strictly increase. Any other payload gets no table, and its
// probes search it as before, meeting and reporting what is wrong where they did.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "segment/property_sidecar_checks.h"
#include "util/large_block_alloc.h"
#include "util/prefetch.h"

namespace quarvelle {

class EqualityGroupTable {
 public:
  // The table of a payload whose header passed its check, or nothing: the payload breaks the
  // conditions above, a group does not fit a slot (postings past 2^40 bytes or 2^24 ids), or
  // the table would take more than `max_bytes`.
  static std::optional<EqualityGroupTable> build(ByteSpan payload, uint64_t max_bytes);

  // What the table holds for a sidecar of `group_count` groups, before its build.
  static uint64_t bytes_for(uint64_t group_count);

  // The group of `value_hash`, as read_equality_sidecar_group reads it; none when no group has it.
  std::optional<EqualitySidecarGroup> find(uint64_t value_hash) const {
    for (uint64_t at = home(value_hash);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.packed == kEmpty) return std::nullopt;
      if (slot.hash == value_hash) return unpack(slot.packed);
    }
  }

  // Asks for the line where find(value_hash) starts.
  void prefetch(uint64_t value_hash) const { prefetch_line(&slots_[home(value_hash)]); }

  uint64_t bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  // The group's postings offset in the high 40 bits, its id count in the low 24. A group's
  // postings never start before the group table's end (8 bytes at least), so no group packs
  // to 0, which marks an empty slot.
  struct Slot {
    uint64_t hash = 0;
    uint64_t packed = 0;
  };
  static constexpr uint64_t kEmpty = 0;
  static constexpr int kCountBits = 24;

  static EqualitySidecarGroup unpack(uint64_t packed) {
    EqualitySidecarGroup g;
    g.postings_offset = packed >> kCountBits;
    g.posting_count = static_cast<uint32_t>(packed & ((uint64_t{1} << kCountBits) - 1));
    g.postings_end = g.postings_offset + uint64_t{g.posting_count} * equality_sidecar::kIdSize;
    return g;
  }

  // Value hashes are FNV-1a of short encodings and share many low and high bits, so the slot
  // comes from the top bits of a multiplicative mix.
  uint64_t home(uint64_t value_hash) const {
    return (value_hash * 0x9E3779B97F4A7C15ull) >> shift_;
  }

  // Random reads over a few megabytes per segment: offered for huge pages, so that a lookup
  // rarely pays for a page walk.
  std::vector<Slot, LargeBlockAllocator<Slot>> slots_;
  uint64_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace quarvelle
