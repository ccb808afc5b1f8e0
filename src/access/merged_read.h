// The one merge of a read's sources. Sources are asked newest first (the active memtable, the
// frozen memtables, the segments, each group newest first); the first source that knows an id
// (a live record or a deletion) decides it, memtables at the view's sequence. Readers ask here
// instead of walking the sources themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "access/memtable_probe.h"
#include "access/read_source.h"
#include "access/segment_steps.h"
#include "access/source_list.h"
#include "segment/segment_id_bounds.h"
#include "segment/segment_view.h"

namespace quarvelle {

// Calls fn(source) per source newest first while it returns true; returns false when fn stopped
// the walk. The sources are built on the stack, one at a time, and handed over as their own
// (final) types: a fn taking `const ReadSource&` sees the interface, one taking `const auto&`
// calls them directly, which the point reads do on their hot path.
template <typename Fn>
bool for_each_source(const SourceList& list, Fn&& fn) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (!fn(MemtableSource(list.memtable(m), list.visible_seq))) return false;
  }
  for (const SegmentHandle& segment : list.segments) {
    if (!fn(SegmentSource(*segment))) return false;
  }
  return true;
}

// Which ids a batch merge reads: segments are skipped for the pending ids outside their bounds
// of that kind, since such an id is unknown to them.
enum class MergedIds : uint8_t { Nodes, Edges };

namespace merged_detail {

inline const SegmentIdBounds& bounds_of(const SegmentView& segment, MergedIds kind) {
  return kind == MergedIds::Nodes ? segment_node_id_bounds(segment) : segment_edge_id_bounds(segment);
}

// Runs `step(pending)` on the part of `pending` (sorted by id) inside the segment's bounds only,
// and keeps what it leaves there in place, in order, with the pairs outside the bounds. `window`
// is scratch space the caller keeps across segments, so that a merge over several segments
// allocates it once.
template <typename Step>
void step_within_bounds(const SegmentView& segment, MergedIds kind,
                        std::vector<PositionedId>& pending, std::vector<PositionedId>& window,
                        Step&& step) {
  const SegmentIdBounds& b = bounds_of(segment, kind);
  if (b.empty) return;
  if (pending.front().id >= b.lo && pending.back().id <= b.hi) {
    step(pending);
    return;
  }
  const auto by_id = [](const PositionedId& p, uint64_t id) { return p.id < id; };
  const auto first = std::lower_bound(pending.begin(), pending.end(), b.lo, by_id);
  const auto end = std::upper_bound(first, pending.end(), b.hi,
                                    [](uint64_t id, const PositionedId& p) { return id < p.id; });
  if (first == end) return;
  window.assign(first, end);
  step(window);
  if (window.size() == static_cast<size_t>(end - first)) return;
  // Close the gap the step left: what stays of the window, then the pairs above it.
  const auto after = std::move(window.begin(), window.end(), first);
  pending.erase(std::move(end, pending.end(), after), pending.end());
}

}  // namespace merged_detail

// The batch merge: `pending` runs through each memtable with memtable_step(const Memtable&,
// span pending) -> still pending, then, sorted by id once, through each segment with
// segment_step(const SegmentView&, vector& pending), which removes what it decides; a segment
// sees only the pending ids inside its bounds of `kind`. Stops as soon as nothing is pending.
template <typename MemtableStep, typename SegmentStep>
void merge_pending(const SourceList& list, MergedIds kind, std::vector<PositionedId> pending,
                   MemtableStep&& memtable_step, SegmentStep&& segment_step) {
  for (size_t m = 0; m < list.memtable_count() && !pending.empty(); ++m) {
    pending = memtable_step(list.memtable(m), std::span<const PositionedId>(pending));
  }
  if (pending.empty() || list.segments.empty()) return;
  sort_pending_by_id(pending);
  std::vector<PositionedId> window;
  for (const SegmentHandle& segment : list.segments) {
    if (pending.empty()) return;
    merged_detail::step_within_bounds(*segment, kind, pending, window,
                                      [&](std::vector<PositionedId>& p) { segment_step(*segment, p); });
  }
}

// As merge_pending, with one ReadSource batch step, step(const ReadSource&, vector& pending),
// for every source.
template <typename Step>
void merge_pending_sources(const SourceList& list, MergedIds kind, std::vector<PositionedId> pending,
                           Step&& step) {
  for (size_t m = 0; m < list.memtable_count() && !pending.empty(); ++m) {
    step(static_cast<const ReadSource&>(MemtableSource(list.memtable(m), list.visible_seq)), pending);
  }
  if (pending.empty() || list.segments.empty()) return;
  sort_pending_by_id(pending);
  std::vector<PositionedId> window;
  for (const SegmentHandle& segment : list.segments) {
    if (pending.empty()) return;
    merged_detail::step_within_bounds(*segment, kind, pending, window, [&](std::vector<PositionedId>& p) {
      step(static_cast<const ReadSource&>(SegmentSource(*segment)), p);
    });
  }
}

// (position, id) pairs for ids in input order.
std::vector<PositionedId> positioned_ids(std::span<const uint64_t> ids);

// --- Point reads, newest wins ---

std::optional<NodeRecord> merged_node(const SourceList& list, uint64_t node_id);
std::optional<EdgeRecord> merged_edge(const SourceList& list, uint64_t edge_id);

// Whether any source records the id as deleted, whichever source a scan met it in.
bool deleted_in_any_source(const SourceList& list, uint64_t id, bool node);
// Every id any source records as deleted.
void collect_deleted_ids(const SourceList& list, absl::flat_hash_set<uint64_t>& node_ids,
                         absl::flat_hash_set<uint64_t>& edge_ids);
// How many tombstone entries (nodes and edges) the sources hold, without reading them: a bound
// of the ids collect_deleted_ids could give, since a memtable keeps an entry for every id it ever
// deleted, also when a later version revived it or the deletion came after the view's sequence.
uint64_t deleted_id_bound(const SourceList& list);

// How many node records the sources hold together, without reading them: at least the number
// of nodes the view shows, since each live node has a record in some source.
uint64_t node_record_bound(const SourceList& list);

// Whether a source newer than segment k knows the edge: any memtable, or one of the first k
// segments. k beyond the segments is a caller fault (std::logic_error).
bool edge_known_before_segment(const SourceList& list, uint64_t edge_id, size_t k);
// Whether a memtable, or one of the first k segments, records the edge as deleted.
bool edge_deleted_before_segment(const SourceList& list, uint64_t edge_id, size_t k);

// Every node id some source holds (node_ids), newest source first, each id once.
std::vector<uint64_t> node_ids_of_all_sources(const SourceList& list);

// --- Batch reads, newest wins, one answer per input position ---

std::vector<NodeMeta> merged_node_metas(const SourceList& list, std::span<const uint64_t> ids);
// Whether each node is live at the view (1) or not (0), as merged_node_metas's states say, for a
// caller that reads nothing else of them: a segment locates the node's row without reading it.
std::vector<uint8_t> merged_node_liveness(const SourceList& list, std::span<const uint64_t> ids);
std::vector<std::optional<EdgeRecord>> merged_edge_records(const SourceList& list,
                                                           std::span<const uint64_t> ids);
std::vector<std::optional<NodeRecord>> merged_node_records(const SourceList& list,
                                                           std::span<const uint64_t> ids);
// Calls visit(i, record) for each ids[i] whose newest visible state is a live record, in no set
// order: a memtable's record is its own, read under the memtable's lock and valid for the call
// only; a segment's is decoded for it. For a reader that keeps a part of each record, so that
// nothing else of it is copied.
void merged_visit_node_records(const SourceList& list, std::span<const uint64_t> ids,
                               const std::function<void(size_t, const NodeRecord&)>& visit);
// The newest visible state of each node as a property find checks it: labels, update time,
// weight and the value of `key`, without decoding the rest of the record.
std::vector<std::optional<NodePropertyRead>> merged_node_properties(const SourceList& list,
                                                                   std::span<const uint64_t> ids,
                                                                   std::string_view key);

// The newest visible state of each node as hydration reads it for a selection of `keys`
// (ascending, distinct) alone, without building records or property maps: heads[i] for ids[i]
// (live or not, labels, update time, weight) and values[i * keys.size() + j] for keys[j]. Every
// source validates and fails exactly as the hydration read of that selection does. Without
// `labels` the heads carry no labels and no segment reads its label runs.
struct NodeSelectedValues {
  std::vector<NodeSelectedHead> heads;
  std::vector<std::optional<PropValue>> values;
};
NodeSelectedValues merged_node_selected_values(const SourceList& list, std::span<const uint64_t> ids,
                                               std::span<const std::string> keys, bool labels = true);

// --- Merged cursors ---

// The union of ascending child cursors, each id once, ascending. Children are given newest
// source first; source() names the newest child standing on the current id, so a caller applying
// newest-wins knows which source's answer to take.
class MergingIdCursor final : public IdCursor {
 public:
  explicit MergingIdCursor(std::vector<std::unique_ptr<IdCursor>> children);
  bool valid() const override { return current_.has_value(); }
  uint64_t id() const override { return *current_; }
  void next() override;
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override;
  // The child index of the newest child holding id().
  size_t source() const { return source_; }

  // --- scans ---
  // The child on the least id copies its run up to the least id another child stands on; with
  // one child left standing, the rest of it.
  size_t fill(std::span<uint64_t> out) override;

 private:
  void settle();

  std::vector<std::unique_ptr<IdCursor>> children_;
  std::optional<uint64_t> current_;
  size_t source_ = 0;
};

// The per-source label postings, newest source first; sources listing nothing are skipped.
std::vector<std::unique_ptr<IdCursor>> label_posting_cursors(const SourceList& list,
                                                             uint32_t label_id);

}  // namespace quarvelle
