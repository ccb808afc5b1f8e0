// The nodes of a label whose property equals a value or lies in a numeric range. Values compare
// with the cross-kind numeric equality and order (Int 5, UInt 5 and Float 5.0 are one value);
// nodes hidden by a prune policy of the view at the wall-clock time of the call are left out.
//
// Two paths give the same answers. The scans walk the label's merged postings and check every
// candidate's newest visible record; every caller can fall back on them. The index paths, taken
// when the view declares a Ready index of the right kind on (label, key), check only the
// candidates the index gives. When a segment cannot serve the index (its sidecar is missing or
// damaged) the index path gives way to the scan, and the find hands back the index-state report
// the caller queues with the coordinator without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "core/index_decl.h"
#include "core/numeric.h"
#include "core/prop_value.h"
#include "read/label_scans.h"
#include "read/prune_cutoff.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// The declaration of the given kind on the node property (label, key), when the view has one,
// whatever its state; the caller takes an index path only for a Ready one.
std::optional<SecondaryIndexDeclaration> lookup_node_property_index(const ReadView& view,
                                                                    uint32_t label_id,
                                                                    std::string_view prop_key,
                                                                    SecondaryIndexKind kind);
// The same for an edge property (edge label, key).
std::optional<SecondaryIndexDeclaration> find_edge_property_index_declaration(
    const ReadView& view, uint32_t edge_label_id, std::string_view prop_key,
    SecondaryIndexKind kind);

// --- equality ---

// A page of a find with the report its index path left for the coordinator, if any.
struct PropertyFind {
  IdPage page;
  std::optional<IndexStateReport> report;
};

// The find behind find_nodes and find_nodes_paged: the index path through a Ready equality
// declaration on (label, key), else (and whenever the index path gives way) the scan
// find_nodes_page. Same page contract as find_nodes_page.
PropertyFind find_nodes_by_property(const ReadView& view, uint32_t label_id, std::string_view key,
                                    const PropValue& value, const IdPageRequest& request);

struct PropertyIndexFind {
  // Absent: a segment could not serve the index, and the caller runs the scan.
  std::optional<IdPage> page;
  std::optional<IndexStateReport> report;
};

// The index path through the node equality index `index_id`: candidates from every source's
// postings or sidecar (equality_sidecar_candidates), merged ascending and verified a batch at a
// time, under find_nodes_page's page contract. A segment read failing other than in its sidecar
// throws.
PropertyIndexFind find_nodes_by_property_index(const ReadView& view, uint32_t label_id,
                                               uint64_t index_id, std::string_view key,
                                               const PropValue& value,
                                               const IdPageRequest& request);

// The candidates that the segments listing them decide (no newer source knows the node, the
// segment does not tombstone it), segment by segment: the node's newest record is that
// segment's. Listing k is ids[ends[k - 1], ends[k]) (from 0 for the first), ascending, of the
// segment at position sources[k] of the source list; each id is in at most one listing.
struct SegmentDecidedIds {
  // A find decides a few ids per segment: they stay inline.
  absl::InlinedVector<uint64_t, 32> ids;
  // A view has a few segments.
  absl::InlinedVector<size_t, 8> ends;
  absl::InlinedVector<size_t, 8> sources;

  bool empty() const { return ids.empty(); }
  std::span<const uint64_t> listing(size_t k) const {
    const size_t from = k == 0 ? 0 : ends[k - 1];
    return std::span<const uint64_t>(ids).subspan(from, ends[k] - from);
  }
};

// Appends to `accepted`, in their order, those of `candidates` (ascending) whose newest visible
// record is live, carries the label, holds `key` equal to `value` and is hidden by no prune
// policy of `cutoffs`, until `accepted` holds `want` ids. When no prune policy is set, ids in
// `trusted` (ascending: the active memtable's own matches) are accepted unread, and ids in
// `decided` are checked against their deciding segment's record alone.
// A find accepts a few ids per call: they stay inline.
using AcceptedIds = absl::InlinedVector<uint64_t, 32>;
void accept_property_candidates(const SourceList& list, std::span<const uint64_t> candidates,
                                std::span<const uint64_t> trusted,
                                const SegmentDecidedIds& decided, uint32_t label_id,
                                std::string_view key, const PropValue& value,
                                const std::optional<std::vector<PruneCutoff>>& cutoffs,
                                uint64_t want, AcceptedIds& accepted);

// Every node of the label whose newest record holds `key` equal to `value`, ascending.
std::vector<uint64_t> find_nodes_by_property_scan(const ReadView& view, uint32_t label_id,
                                                  std::string_view key, const PropValue& value);

// One page of the same matches, ascending: with a limit n, the first n matches above `after`
// and `next_after` = the n-th exactly when a further match exists; without a limit (or 0) every
// match above `after` and no `next_after`.
IdPage find_nodes_page(const ReadView& view, uint32_t label_id, std::string_view key,
                       const PropValue& value, const IdPageRequest& request);

// --- numeric ranges ---

// A position in range order: the value and node id of the last item of a page.
struct RangeCursor {
  PropValue value;
  uint64_t node_id = 0;
};

struct RangePageRequest {
  std::optional<uint64_t> limit;  // absent or 0: no limit
  std::optional<RangeCursor> after;
};

// Node ids in range order (ascending numeric value, exact across Int, UInt and Float, then
// ascending node id) and, when the page is full and more matches follow, the cursor of its last
// item (the value as the node stores it).
struct RangePage {
  std::vector<uint64_t> ids;
  std::optional<RangeCursor> next;
};

struct RangeFind {
  RangePage page;
  std::optional<IndexStateReport> report;
};

// The nodes of the label whose newest `key` is a finite number inside the bounds and, with a
// cursor, after it in range order. Validates first with validate_range_query_bounds (no bound at
// all, a non-numeric or non-finite bound or cursor value: InvalidOperation with its text); an
// empty range (lower above upper, or equal ends not both included) gives an empty page. Callers
// with an unknown label call validate_range_query_bounds alone.
//
// With a Ready range declaration on (label, key) the index answers: one reader per source, the
// memtables' postings and the segments' range sidecars, merged in range order, each candidate
// checked against the node's newest record. A reader that cannot serve the index hands the whole
// request to the scan, with the index-state report for the coordinator.
RangeFind find_nodes_in_range(const ReadView& view, uint32_t label_id, std::string_view key,
                              const std::optional<RangeBound>& lower,
                              const std::optional<RangeBound>& upper,
                              const RangePageRequest& request);

// The scan behind find_nodes_in_range, for requests already validated and not empty.
RangePage find_nodes_in_range_scan(const ReadView& view, uint32_t label_id, std::string_view key,
                                   const std::optional<RangeBound>& lower,
                                   const std::optional<RangeBound>& upper,
                                   const RangePageRequest& request);

}  // namespace quarvelle
