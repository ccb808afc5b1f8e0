// Which nodes and edges carry a label, over one read view: id lists, pages in ascending id order,
// whole records, counts, and the nodes of a label whose update time lies in a window. Candidates
// come from the merged label postings (or time indexes) of every source; a candidate is answered
// only when its newest visible version is live, still carries the label and, for nodes, no prune
// policy of the view hides it at the wall-clock time of the call.
//
// The callers resolve label names first; an unknown label never reaches these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/read_snapshot.h"
#include "core/label_set.h"
#include "core/records.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

// One page asked for: at most `limit` ids (absent or 0: no limit), all strictly above `after`.
struct IdPageRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> after;

  // The limit when there is one: absent for no limit and for 0.
  std::optional<uint64_t> effective_limit() const {
    return limit && *limit != 0 ? limit : std::nullopt;
  }
};

// One page of ids in the read's order. A present `next_after` is passed back as `after` to
// continue; an absent one means the read is complete.
struct IdPage {
  std::vector<uint64_t> ids;
  std::optional<uint64_t> next_after;

  bool operator==(const IdPage&) const = default;
};

// The same page with the records of its ids, in page order; ids whose record could not be read
// any more are dropped, `next_after` is still the id page's.
struct NodeRecordPage {
  std::optional<uint64_t> next_after;
  std::vector<NodeRecord> records;
};

// --- edges ---

// The ids of the label's live edges, each once, in source order: the active memtable's first,
// then each frozen memtable's, then each segment's (newest first), an id keeping the place of
// its first listing. An edge whose newest visible version is deleted or carries another label
// is left out, whatever older sources still list. No validity window applies.
std::vector<uint64_t> scan_edge_label(const ReadView& view, uint32_t edge_label_id);

// One page of the same edges, ascending by id. With a limit n, `next_after` is set whenever the
// page holds n ids and some source still lists ids beyond it (the next page may then be empty).
IdPage scan_edges_by_label_segment(const ReadView& view, uint32_t edge_label_id,
                                   const IdPageRequest& request);

// --- nodes of one label ---

// The visible, unpruned nodes of the label, ascending, each once.
std::vector<uint64_t> resolve_visible_nodes(const ReadView& view, uint32_t label_id);
// Their newest records, in the same order.
std::vector<NodeRecord> read_nodes_by_labels(const ReadView& view, uint32_t label_id);

// One page of resolve_visible_nodes. With a limit n and no prune policy, `next_after` is set
// exactly when a further node follows; with a prune policy, whenever the page holds n ids (the
// next page may then be empty). Without a limit every node after `after`, no `next_after`.
IdPage page_nodes_by_labels(const ReadView& view, uint32_t label_id, const IdPageRequest& request);
NodeRecordPage page_node_records_by_labels(const ReadView& view, uint32_t label_id,
                                           const IdPageRequest& request);

// --- nodes carrying every label of a set ---

// The visible, unpruned nodes whose newest version carries every one of `label_ids` (1 to 10
// distinct ids), ascending, under the page contract of page_nodes_by_labels. The postings of the
// label with the smallest estimate are scanned (the lower id on ties); the other labels are
// tested on each candidate's newest version.
IdPage page_nodes_by_label_set(const ReadView& view, std::span<const uint32_t> label_ids,
                               const IdPageRequest& request);
NodeRecordPage page_node_records_by_label_set(const ReadView& view,
                                              std::span<const uint32_t> label_ids,
                                              const IdPageRequest& request);

// --- counts ---

// How many visible, unpruned nodes match the filter: 0 for match-none without reading anything;
// every visible node for match-all; a node listed under several labels of an any-mode filter
// counts once. Candidates are streamed and checked 256 at a time.
uint64_t count_visible_nodes_by_labels(const ReadView& view, const ResolvedNodeLabelFilter& filter);

// The per-batch step of the count: adds to `count` the ids of `batch` whose newest version is
// live, matches `filter` and is not hidden by `cutoffs` (none: nothing is hidden).
void count_visible_batch(const ReadView& view, std::optional<std::span<const PruneCutoff>> cutoffs,
                         const ResolvedNodeLabelFilter& filter, std::span<const uint64_t> batch,
                         uint64_t& count);

// --- time windows ---

// The visible, unpruned nodes of the label whose newest `updated_at` lies in [from_ms, to_ms]
// (both inclusive), ascending, paged as page_nodes_by_labels without prune policies: with a
// limit n, `next_after` is set exactly when a further match follows. from_ms > to_ms gives an
// empty page. A segment whose time index is shorter than 8 bytes fails the call with
// CorruptRecord "timestamp index missing or truncated (< 8 bytes)".
IdPage find_nodes_by_time_range_segments(const ReadView& view, uint32_t label_id, int64_t from_ms,
                                         int64_t to_ms, const IdPageRequest& request);

}  // namespace quarvelle
