// Candidates of a declared property index across every source of a read view: the memtables'
// postings and the segments' sidecars, newest first, with what a newer source deletes or already
// decides left out. Candidates are unverified: the callers check each against the newest visible
// record. Neither probe fails because a segment cannot serve the index (no sidecar, or a damaged
// one): it answers no candidates instead, with the index-state report the coordinator should get
// when the declared state no longer says what the probe found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "core/numeric.h"
#include "core/prop_value.h"
#include "core/range_key.h"
#include "memtable/memtable_index_probe.h"
#include "segment/index_state_report.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

// --- node equality indexes ---

// Removes from `ids` (from position `from` on) the nodes one of the first `count` memtables of `list` (the active one, then
// the frozen ones newest first) records as deleted at the list's sequence. Each id is looked up
// in the memtables' tombstones, rather than their deletions collected into a set first: a probe
// has a few candidates while a memtable may hold any number of deletions, and collecting them
// made every probe pay for all of them.
void erase_deleted_in_memtables(const SourceList& list, size_t count, std::vector<uint64_t>& ids,
                                size_t from = 0);

struct EqualityCandidates {
  // The active memtable's nodes whose visible value equals the wanted one, ascending. Its
  // postings follow its newest versions, so these need no further check.
  std::vector<uint64_t> active;
  // One ascending, distinct list per older source, back to back: the frozen memtables newest
  // first, then the segments newest first (older_list(k) is source k's). A list leaves out the
  // nodes a newer source deletes and, for a segment, those it tombstones itself; a node a newer
  // source updated stays, for verification to judge. A probe lists a few ids per source, so one
  // buffer holds them all.
  std::vector<uint64_t> older;
  absl::InlinedVector<size_t, 8> older_ends;

  size_t older_count() const { return older_ends.size(); }
  std::span<const uint64_t> older_list(size_t k) const {
    const size_t from = k == 0 ? 0 : older_ends[k - 1];
    return std::span<const uint64_t>(older).subspan(from, older_ends[k] - from);
  }
  // Every candidate of every source, ascending and distinct; the older lists are left empty,
  // `active` as it was.
  std::vector<uint64_t> take_all();
};

struct EqualityProbeOutcome {
  // Absent when some segment cannot serve the index: the caller finds the nodes another way.
  std::optional<EqualityCandidates> candidates;
  std::optional<IndexStateReport> report;
};

// The candidates of the node equality index `index_id` (declared on `prop_key`) for `value` at
// the view's sequence. Memtables compare values exactly; segment sidecars match by value hash
// only. Never throws a sidecar's error: it is evicted, marked failed and reported instead.
EqualityProbeOutcome equality_sidecar_candidates(const ReadView& view, uint64_t index_id,
                                                 std::string_view prop_key, const PropValue& value);

// --- range indexes ---

// One reader per source of the view in source order (the active memtable, the frozen memtables
// newest first, the segments newest first), each walking the range index's entries inside the
// bounds strictly after `after`, `batch_size` entries per refill. A memtable reader copies a batch
// under its read lock; a segment reader reads its sidecar (node or edge, as `target` says)
// through the segment's cache, leaving out what the segment tombstones, and is Unavailable
// without a usable sidecar. Entries are the sources' own: newest-wins is the caller's.
std::vector<RangeSource> range_index_readers(const ReadView& view, uint64_t index_id,
                                             IndexEntity target, const EncodedRangeBounds& bounds,
                                             uint64_t batch_size,
                                             const std::optional<RangePostingKey>& after = {});

struct RangeProbeResult {
  // Ascending and distinct, at most the cap; absent when some segment reached before the cap
  // cannot serve the index.
  std::optional<std::vector<uint64_t>> candidates;
  // Only with absent candidates, and only when the declared state should change.
  std::optional<IndexStateReport> report;
};

// The edges whose indexed value in the edge range index `index_id` lies inside the validated
// bounds, newest-wins: an older source's entry counts only when no newer source knows the edge at
// all, since a newer source's own entries stand for the edge's newer state. Collection stops as
// soon as `cap` ids are found (a cap of 0 reads nothing); the sources after that are not read.
RangeProbeResult probe_range_index_sources(const ReadView& view, uint64_t index_id,
                                           const std::optional<RangeBound>& lower,
                                           const std::optional<RangeBound>& upper, uint64_t cap);

}  // namespace quarvelle
