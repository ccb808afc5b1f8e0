// The probes of one segment's property index sidecars: the ids of an equality sidecar's value
// group, page by page or whole, the posting counts of a group, and the range sidecar's entries or
// entry count between two key bounds, resumable from a cursor. Sidecars are reached through the
// segment's cache (sidecar_caches.h), so each is opened and header-checked once per open segment
// and then read in place under its cache lock; the payload functions below work on bytes a
// caller got that way.
//
// Equality sidecars match by value hash and range sidecars by sort key only: every id they give
// is a candidate the caller checks against the newest visible record. Ids the same segment
// tombstones are left out. A read past a payload or a malformed key is a CorruptRecord; through
// the segment-level forms it also evicts the sidecar and marks it failed before it is thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/range_key.h"
#include "segment/property_sidecar_checks.h"
#include "segment/segment_view.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

// --- equality sidecars ---

// The group of the value hash, its postings checked to lie inside the payload; nothing when no
// group has that hash. The header is checked again (constant work).
std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash);
// The same through the payload's samples (sample_equality_groups): only the groups between the
// samples around the hash are searched.
std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash,
                                                        std::span<const uint64_t> samples,
                                                        uint8_t bits);

// One segment's search for a value hash's group, carried from the passes that ask memory for its
// lines to the probe that reads it, so that the samples and the group table are searched once per
// segment rather than once per pass. Each step is kept with the payload bytes it was made in and
// taken up again only in the same bytes; a search that never got as far (a damaged group, a
// sidecar not loaded yet) leaves the probe to search afresh, which meets and reports what the
// passes passed over.
struct EqualityGroupSearch {
  enum class Stage : uint8_t { Fresh, Narrowed, Searched };
  Stage stage = Stage::Fresh;
  const uint8_t* payload = nullptr;
  uint64_t payload_size = 0;
  // Narrowed: the groups the samples leave for the hash.
  uint64_t lo = 0;
  uint64_t hi = 0;
  // Searched: the hash's group, checked, or none.
  std::optional<EqualitySidecarGroup> group;

  // Whether a step was made in exactly these bytes.
  bool made_in(ByteSpan bytes) const {
    return stage != Stage::Fresh && payload == bytes.data() && payload_size == bytes.size();
  }
};

// find_equality_group through the samples, taking up `search` where an earlier pass left it in
// the same payload and recording where this one ends.
std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash,
                                                        std::span<const uint64_t> samples,
                                                        uint8_t bits, EqualityGroupSearch& search);
// The same through a cached sidecar's lookup: its group table when it has one (one lookup, no
// search of the payload), else its samples.
std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash,
                                                        const SidecarLookup& lookup,
                                                        EqualityGroupSearch& search);

// One page of a group: the ids read, where the next page starts, and whether the group ends here.
struct EqualityGroupPage {
  std::vector<uint64_t> ids;  // ascending as the group stores them, tombstoned ids left out
  uint64_t next_position = 0;
  bool exhausted = true;

  bool operator==(const EqualityGroupPage&) const = default;
};

// Postings [start, start + limit) of the hash's group (a limit of 0 reads one), less the ids in
// `tombstones`. An absent group is empty and exhausted at position 0; a start at or past the end
// reads nothing, positioned at the group's size.
EqualityGroupPage probe_equality_group(ByteSpan payload, const TombstoneMap& tombstones,
                                       uint64_t value_hash, uint64_t start, uint64_t limit);
// The same through the payload's samples, taking up `search` when there is one.
EqualityGroupPage probe_equality_group(ByteSpan payload, const TombstoneMap& tombstones,
                                       uint64_t value_hash, uint64_t start, uint64_t limit,
                                       std::span<const uint64_t> samples, uint8_t bits,
                                       EqualityGroupSearch* search = nullptr);
// The same through a cached sidecar's lookup.
EqualityGroupPage probe_equality_group(ByteSpan payload, const TombstoneMap& tombstones,
                                       uint64_t value_hash, uint64_t start, uint64_t limit,
                                       const SidecarLookup& lookup,
                                       EqualityGroupSearch* search = nullptr);

// Starts the loads find_equality_group will make for `value_hash` (the groups the samples leave),
// reading no posting: a caller probing several segments asks for every segment's lines first,
// so that their misses overlap.
void prefetch_equality_group(ByteSpan payload, uint64_t value_hash,
                             std::span<const uint64_t> samples, uint8_t bits);
// The same through the segment's sidecar cache, for a sidecar already loaded and checked there;
// any other is left to the probe that follows, which loads, checks and reports it.
void prefetch_equality_sidecar_group(const SegmentView& segment, uint64_t index_id,
                                     IndexEntity target, uint64_t value_hash,
                                     EqualityGroupSearch& search);
// The second pass of the same: once the group lines have landed, starts the loads of the
// group's first postings, so that the posting misses of several segments overlap as well. A
// damaged group is left to the probe, which meets and reports it.
void prefetch_equality_sidecar_postings(const SegmentView& segment, uint64_t index_id,
                                        IndexEntity target, uint64_t value_hash,
                                        EqualityGroupSearch& search);

// The same two passes and the probe that follows them on a payload and lookup the caller got
// from the segment's cache and still holds (HeldSidecar). The ids are appended as
// append_equality_sidecar_group_ids appends them; a damaged group throws its CorruptRecord for
// the holder to record.
void narrow_equality_group_search(ByteSpan payload, uint64_t value_hash,
                                  const SidecarLookup& lookup, EqualityGroupSearch& search);
void prefetch_equality_group_postings(ByteSpan payload, uint64_t value_hash,
                                      const SidecarLookup& lookup, EqualityGroupSearch& search);
void append_equality_group_ids(ByteSpan payload, const TombstoneMap& tombstones,
                               uint64_t value_hash, const SidecarLookup& lookup,
                               EqualityGroupSearch& search, std::vector<uint64_t>& ids);

// Every id of the hash's group in the segment's sidecar for the index, less those the segment
// tombstones, ascending and distinct; nothing when the segment has no usable sidecar for it.
std::optional<std::vector<uint64_t>> equality_sidecar_group_ids(const SegmentView& segment,
                                                                uint64_t index_id,
                                                                IndexEntity target,
                                                                uint64_t value_hash,
                                                                EqualityGroupSearch* search = nullptr);

// The same ids appended to `ids` (what it held before is left as it was); false, with nothing
// appended, when the segment has no usable sidecar for the index.
bool append_equality_sidecar_group_ids(const SegmentView& segment, uint64_t index_id,
                                       IndexEntity target, uint64_t value_hash,
                                       EqualityGroupSearch* search, std::vector<uint64_t>& ids);

// The planner's per-segment counts of a hash's group: for nodes the group's posting count as its
// entry records it (tombstones not read), for edges the postings the segment does not tombstone
// (saturating). 0 for an absent hash; nothing without a usable sidecar.
std::optional<uint64_t> equality_sidecar_candidates_for_plan(const SegmentView& segment,
                                                             uint64_t index_id,
                                                             uint64_t value_hash);
std::optional<uint64_t> edge_equality_sidecar_candidates(const SegmentView& segment,
                                                         uint64_t index_id, uint64_t value_hash);

// --- range sidecars ---
//
// Entries are ordered by (key bytes, id); a cursor is the last entry already returned and a scan
// resuming from it starts strictly after it.

// The index of the first of the `count` entries greater than `probe` (strict) or not less than it
// (not strict). The caller has read the count.
uint64_t range_partition_point(ByteSpan payload, uint64_t count, const RangeSidecarEntry& probe,
                               bool strict);
// The same through the payload's samples (sample_range_entries).
uint64_t range_partition_point(ByteSpan payload, uint64_t count, const RangeSidecarEntry& probe,
                               bool strict, std::span<const uint64_t> samples, uint8_t bits);

// The entries inside the bounds, from the later of the lower bound's start and the entry after
// `cursor`, in sidecar order, less the ids in `tombstones`, stopping once `limit` are collected
// (a limit of 0 still returns one entry when there is one).
std::vector<RangeSidecarEntry> collect_range_entries(ByteSpan payload,
                                                     const TombstoneMap& tombstones,
                                                     const RangeKeyBound& lower,
                                                     const RangeKeyBound& upper,
                                                     const std::optional<RangeSidecarEntry>& cursor,
                                                     uint64_t limit);
// The same with the start found through the payload's samples.
std::vector<RangeSidecarEntry> collect_range_entries(ByteSpan payload,
                                                     const TombstoneMap& tombstones,
                                                     const RangeKeyBound& lower,
                                                     const RangeKeyBound& upper,
                                                     const std::optional<RangeSidecarEntry>& cursor,
                                                     uint64_t limit,
                                                     std::span<const uint64_t> samples,
                                                     uint8_t bits);

// How many entries lie inside the bounds, less the ids in `tombstones`; without tombstones two
// binary searches answer and no entry is read.
uint64_t count_range_entries(ByteSpan payload, const TombstoneMap& tombstones,
                             const RangeKeyBound& lower, const RangeKeyBound& upper);

// collect_range_entries over the segment's range sidecar for the index (a node index against the
// segment's node tombstones, an edge index against its edge tombstones); nothing when the
// segment has no usable sidecar for it.
std::optional<std::vector<RangeSidecarEntry>> range_sidecar_candidates(
    const SegmentView& segment, uint64_t index_id, IndexEntity target, const RangeKeyBound& lower,
    const RangeKeyBound& upper, const std::optional<RangeSidecarEntry>& cursor, uint64_t limit);

}  // namespace quarvelle
