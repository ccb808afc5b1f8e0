// The reader's side of the property index sidecars: the checks every reader runs before it
// trusts a payload, and the checked reads of its groups, postings and entries. The header
// checks are constant work and run when a sidecar is first cached; the full checks are one
// forward pass and run before a sidecar is trusted entirely (after an index build, before a
// compaction reuses it, in the scrub). Every failure is a CorruptRecord naming the first defect;
// nothing here repairs or copies a payload. The layout itself is in property_index_layout.h.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/range_key.h"
#include "segment/property_index_layout.h"
#include "util/coding.h"

namespace quarvelle {

// --- equality sidecars ---

struct EqualitySidecarHeader {
  uint64_t group_count = 0;
  // 8 + 20 * group_count: where the group table ends and the postings may begin.
  uint64_t groups_end = 0;
};

// "secondary equality sidecar missing header", "... index overflow", or
// "... index length {} exceeds file length {}".
EqualitySidecarHeader parse_equality_sidecar_header(ByteSpan payload);

struct EqualitySidecarGroup {
  uint64_t postings_offset = 0;
  uint32_t posting_count = 0;
  // postings_offset + 8 * posting_count, inside the payload.
  uint64_t postings_end = 0;
};

// The group whose entry starts at `entry_offset`, its postings checked to lie in
// [groups_end, payload end): "secondary equality sidecar group end overflow" or
// "secondary equality sidecar group range [{}, {}) exceeds file length {}".
EqualitySidecarGroup read_equality_sidecar_group(ByteSpan payload, uint64_t groups_end,
                                                 uint64_t entry_offset);

// The offset of group `index`'s entry. For an index below the header's group count it lies in
// the group table, which the header check proved to fit the payload, so it cannot overflow.
inline uint64_t equality_sidecar_entry_offset(uint64_t index) {
  return equality_sidecar::kGroupsAt + equality_sidecar::kGroupSize * index;
}
// The value hash of group `index` (checked read).
uint64_t equality_sidecar_value_hash(ByteSpan payload, uint64_t index);
// Posting `k` of a group read above (checked read).
uint64_t equality_sidecar_posting(ByteSpan payload, const EqualitySidecarGroup& group, uint64_t k);

// Samples of a header-checked payload's sort order, read in one pass, with the stride's log2 in
// `bits`: the value hash of every 2^bits-th equality group, or the first eight key bytes
// (big-endian) of every 2^bits-th range entry. None (bits 0) where the table is too small or too
// large to gain from them. Value hashes crowd into few top-bit buckets, so samples rather than
// buckets narrow a probe. On a damaged payload out of order the samples only narrow probes
// wrongly, never outside the table.
std::vector<uint64_t> sample_equality_groups(ByteSpan payload, uint8_t& bits);
std::vector<uint64_t> sample_range_entries(ByteSpan payload, uint8_t& bits);

// The part [lo, hi) of a sorted table of `count` rows that holds every row whose sort value
// equals `value`, from samples of every 2^bits-th row's sort value (or their prefix, which orders
// the same way); the whole table without samples of that table.
std::pair<uint64_t, uint64_t> narrow_by_samples(std::span<const uint64_t> samples, uint8_t bits,
                                                uint64_t count, uint64_t value);

// The header, then every group in order: value hashes strictly increasing, postings inside the
// payload, not overlapping an earlier group's, ids strictly increasing within a group. Gaps
// between groups, empty groups and bytes after the last posting are accepted.
void validate_equality_sidecar(ByteSpan payload);

// --- range sidecars ---

// The entry count N: "secondary range sidecar missing header", "... index overflow", or
// "secondary range sidecar length {} does not match expected fixed-width length {}".
uint64_t parse_range_sidecar_header(ByteSpan payload);

// The 24 key bytes at `offset`, checked to lie in the payload and to be a canonical key (the
// key decoder's "numeric range sidecar ..." texts).
NumericRangeSortKey read_range_sidecar_key(ByteSpan payload, uint64_t offset);

struct RangeSidecarEntry {
  NumericRangeSortKey key;
  uint64_t id = 0;
  bool operator==(const RangeSidecarEntry&) const = default;
};

// Entry `index` with its key checked as above.
RangeSidecarEntry range_sidecar_entry(ByteSpan payload, uint64_t index);

// The header, then every entry: a canonical key, and (key bytes, id) strictly increasing.
void validate_range_sidecar(ByteSpan payload);

}  // namespace quarvelle
