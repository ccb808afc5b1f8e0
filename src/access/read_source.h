// One source of a read (a memtable at the view's sequence, or an open segment) behind one
// interface, and the cursors its ordered answers come in. What a source says is its own answer
// only: whether a newer source shadows it is the merge's business (access/merged_read.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "access/segment_steps.h"
#include "access/source_list.h"
#include "core/records.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_read.h"
#include "segment/adjacency_reads.h"
#include "segment/node_reads.h"

namespace quarvelle {

// What one source knows about an id: a live record, a deletion (a tombstone or a deleted
// version), or nothing, in which case an older source is asked.
enum class SourceVerdict : uint8_t { Live, Deleted, Unknown };

// An ascending cursor over ids.
//
// Contract: while valid(), id() is the current id and ids strictly increase from one position to
// the next. next() requires valid(). seek(target) moves forward to the first id >= target and
// never moves backwards (a target at or below the current id leaves the cursor where it is).
// size_estimate() is an upper bound of the ids still ahead, cheap to ask, for planners choosing
// the smallest input. A cursor may throw the segment's CorruptRecord from any of these.
class IdCursor {
 public:
  virtual ~IdCursor() = default;
  virtual bool valid() const = 0;
  virtual uint64_t id() const = 0;
  virtual void next() = 0;
  virtual void seek(uint64_t target) = 0;
  virtual uint64_t size_estimate() const = 0;

  // --- scans: batch pulls ---
  // Copies the ids from the current one on into `out` (at most out.size() of them), moving past
  // them; returns how many were copied, fewer than out.size() only when the cursor ran out.
  // Cursors over stored lists override it with a copy; the default steps through next().
  virtual size_t fill(std::span<uint64_t> out);
  // The same, stopping before the first id at or above `bound`: fewer than out.size() when the
  // cursor ran out or stands on such an id. A merge copies one child's run up to the id another
  // child stands on this way.
  virtual size_t fill_below(std::span<uint64_t> out, uint64_t bound);
};

// Copies the ids of rows [at, count) of an ascending stored run (`read(row)` gives a row's id)
// into `out` while they lie below `bound`, moving `at` past them; returns how many. The
// fill_below of stored lists.
template <typename Position, typename Read>
size_t copy_run_below(std::span<uint64_t> out, Position& at, uint64_t count, uint64_t bound, Read read) {
  const size_t most = static_cast<size_t>(std::min<uint64_t>(out.size(), count - at));
  size_t n = 0;
  for (; n < most; ++n) {
    const uint64_t id = read(at + n);
    if (id >= bound) break;
    out[n] = id;
  }
  at += n;
  return n;
}

// The ids of one ascending list; owns them.
class VectorIdCursor final : public IdCursor {
 public:
  explicit VectorIdCursor(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  bool valid() const override { return at_ < ids_.size(); }
  uint64_t id() const override { return ids_[at_]; }
  void next() override { ++at_; }
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override { return ids_.size() - at_; }

  // --- scans ---
  size_t fill(std::span<uint64_t> out) override;
  size_t fill_below(std::span<uint64_t> out, uint64_t bound) override;

 private:
  std::vector<uint64_t> ids_;
  size_t at_ = 0;
};

// The ids of one shared ascending list (a memtable's list kept for its snapshot).
class SharedIdCursor final : public IdCursor {
 public:
  explicit SharedIdCursor(SharedIdList ids) : ids_(std::move(ids)) {}
  bool valid() const override { return at_ < ids_->size(); }
  uint64_t id() const override { return (*ids_)[at_]; }
  void next() override { ++at_; }
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override { return ids_->size() - at_; }

  // --- scans ---
  size_t fill(std::span<uint64_t> out) override;
  size_t fill_below(std::span<uint64_t> out, uint64_t bound) override;

 private:
  SharedIdList ids_;
  size_t at_ = 0;
};

// A node a source's key index names for the probe at `position`. A memtable gives the record
// it holds, a segment only the id.
struct NodeKeyHit {
  uint64_t position = 0;
  uint64_t node_id = 0;
  std::optional<NodeRecord> record;
};

// Node id to its adjacency entries.
using NeighborMap = absl::flat_hash_map<uint64_t, std::vector<NeighborEntry>>;

class ReadSource {
 public:
  virtual ~ReadSource() = default;

  // Point gets: what this source says about the id; `out`, when given (and empty), receives a
  // live record, constructed in place, and stays empty otherwise.
  virtual SourceVerdict get_node(uint64_t id, std::optional<NodeRecord>* out) const = 0;
  virtual SourceVerdict get_edge(uint64_t id, std::optional<EdgeRecord>* out) const = 0;
  // Whether the source records the id as deleted (its tombstones only).
  virtual bool node_deleted(uint64_t id) const = 0;
  virtual bool edge_deleted(uint64_t id) const = 0;
  // Whether the source knows the edge at all (a record or a deletion).
  virtual bool knows_edge(uint64_t id) const = 0;

  // Batch steps over pending (position, id) pairs: the pairs the source decides are answered in
  // `results` and leave `pending`; the rest stay, in their order, for older sources. Segment
  // sources expect `pending` sorted by id (the merge sorts it once before the first segment).
  virtual void node_metas(std::vector<PositionedId>& pending, std::span<NodeMeta> results) const = 0;
  virtual void edge_records(std::vector<PositionedId>& pending,
                            std::span<std::optional<EdgeRecord>> results) const = 0;
  virtual void node_records(std::vector<PositionedId>& pending,
                            std::vector<std::optional<NodeRecord>>& results) const = 0;
  virtual void node_properties(std::vector<PositionedId>& pending, std::string_view key,
                               std::span<std::optional<NodePropertyRead>> results) const = 0;
  virtual void edge_cores(std::vector<PositionedId>& pending,
                          std::span<std::optional<EdgeCore>> results) const = 0;

  // Key and triple index probes. The source's index is trusted: a hit is checked neither
  // against the label, the key or the triple, nor against newer sources; that is the merge's.
  //
  // Every pending probe (probe_index: its input position) the key index names a node for
  // gets a hit and leaves `pending`. Segment sources expect `pending` sorted by (label, key),
  // keys by their bytes.
  virtual void node_key_hits(std::vector<KeyProbe>& pending, std::vector<NodeKeyHit>& hits) const = 0;
  // The source's record of an edge its triple index names for the triple, or none.
  virtual std::optional<EdgeRecord> edge_by_triple(const EdgeTriple& triple) const = 0;
  // Every pending triple the triple index names an edge for leaves `pending` and has its
  // position appended to `answered`, with the source's record of the edge in `results` (a
  // segment leaves the slot empty where the edge is tombstoned or missing in it; a memtable
  // keeps a triple pending when it deleted the edge or moved it off the triple). Segment sources
  // expect `pending` sorted by (from, to, label).
  virtual void edge_triple_hits(std::vector<PositionedTriple>& pending,
                                std::span<std::optional<EdgeRecord>> results,
                                std::vector<uint64_t>& answered) const = 0;

  // Adjacency as the source's own lists give it, its own deletions applied.
  //
  // The node's entries in `direction` (Both: the outgoing ones, then the incoming ones, a self
  // loop once), each passing `filter`.
  virtual std::vector<NeighborEntry> adjacency(uint64_t node_id, Direction direction,
                                               const EdgeLabelFilter& filter) const = 0;
  // The same entries appended to `out`: a merge building one list makes no list of its own.
  virtual void append_adjacency(uint64_t node_id, Direction direction, const EdgeLabelFilter& filter,
                                std::vector<NeighborEntry>& out) const = 0;
  // adjacency for each of the ascending, distinct `ids`, into out[id] for every id with entries.
  virtual void adjacency_batch(std::span<const uint64_t> ids, Direction direction,
                               const EdgeLabelFilter& filter, NeighborMap& out) const = 0;
  // The ids of the edges incident to the ascending, distinct `node_ids` in `direction` that
  // pass `filter`, ascending, each once; null when the source has none.
  virtual std::unique_ptr<IdCursor> incident_edges(std::span<const uint64_t> node_ids,
                                                   Direction direction,
                                                   const EdgeLabelFilter& filter) const = 0;

  // What the source lists under a node label, ascending, without the newest-wins rule; null
  // when the source lists nothing under it.
  virtual std::unique_ptr<IdCursor> label_postings(uint32_t label_id) const = 0;

  // Adds every id the source records as deleted.
  virtual void add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                               absl::flat_hash_set<uint64_t>& edge_ids) const = 0;

  // Every node id the source holds a visible version or an untombstoned record row of, in the
  // source's own order; liveness across sources is the caller's to decide.
  virtual std::vector<uint64_t> node_ids() const = 0;

  // --- label scans, counts and time windows ---
  // What the source lists under an edge label, ascending, without the newest-wins rule; null
  // when it lists nothing.
  virtual std::unique_ptr<IdCursor> edge_label_postings(uint32_t label_id) const = 0;
  // The nodes of the label its time index places in [from_ms, to_ms] (inclusive), ascending,
  // less what the source itself deletes; null when there are none. CorruptRecord for a segment
  // whose time index is shorter than 8 bytes.
  virtual std::unique_ptr<IdCursor> node_time_range(uint32_t label_id, int64_t from_ms,
                                                    int64_t to_ms) const = 0;
  // How many ids label_postings(label_id) lists, without opening it.
  virtual uint64_t node_label_count(uint32_t label_id) const = 0;
  // True when the source holds no node (no edge) at all, neither a record nor a deletion, so
  // that it can neither shadow nor hide what an older source lists.
  virtual bool holds_no_nodes() const = 0;
  virtual bool holds_no_edges() const = 0;
  // True when the source's label postings and time index list exactly its own live nodes
  // (edges) under their newest label and time: its listings need no check against itself.
  virtual bool node_listings_exact() const = 0;
  virtual bool edge_listings_exact() const = 0;
  // The least and the greatest node (edge) id the source holds a record or a deletion of; none
  // when it holds none. Sources whose ranges do not meet cannot shadow one another.
  virtual std::optional<std::pair<uint64_t, uint64_t>> node_id_bounds() const = 0;
  virtual std::optional<std::pair<uint64_t, uint64_t>> edge_id_bounds() const = 0;
};

// A memtable read at a snapshot: versions and tombstone states written after it are invisible.
// Every call takes the memtable's read lock for its own length.
class MemtableSource final : public ReadSource {
 public:
  MemtableSource(const Memtable& memtable, uint64_t snapshot)
      : memtable_(&memtable), snapshot_(snapshot) {}

  SourceVerdict get_node(uint64_t id, std::optional<NodeRecord>* out) const override;
  SourceVerdict get_edge(uint64_t id, std::optional<EdgeRecord>* out) const override;
  bool node_deleted(uint64_t id) const override;
  bool edge_deleted(uint64_t id) const override;
  bool knows_edge(uint64_t id) const override;
  void node_metas(std::vector<PositionedId>& pending, std::span<NodeMeta> results) const override;
  void edge_records(std::vector<PositionedId>& pending,
                    std::span<std::optional<EdgeRecord>> results) const override;
  void node_records(std::vector<PositionedId>& pending,
                    std::vector<std::optional<NodeRecord>>& results) const override;
  void node_properties(std::vector<PositionedId>& pending, std::string_view key,
                       std::span<std::optional<NodePropertyRead>> results) const override;
  void edge_cores(std::vector<PositionedId>& pending,
                  std::span<std::optional<EdgeCore>> results) const override;
  void node_key_hits(std::vector<KeyProbe>& pending, std::vector<NodeKeyHit>& hits) const override;
  // As node_key_hits, the records without their properties and vectors: for a writer placing
  // the nodes' next versions.
  void node_key_head_hits(std::vector<KeyProbe>& pending, std::vector<NodeKeyHit>& hits) const;
  std::optional<EdgeRecord> edge_by_triple(const EdgeTriple& triple) const override;
  void edge_triple_hits(std::vector<PositionedTriple>& pending,
                        std::span<std::optional<EdgeRecord>> results,
                        std::vector<uint64_t>& answered) const override;
  std::vector<NeighborEntry> adjacency(uint64_t node_id, Direction direction,
                                       const EdgeLabelFilter& filter) const override;
  void append_adjacency(uint64_t node_id, Direction direction, const EdgeLabelFilter& filter,
                        std::vector<NeighborEntry>& out) const override;
  void adjacency_batch(std::span<const uint64_t> ids, Direction direction,
                       const EdgeLabelFilter& filter, NeighborMap& out) const override;
  std::unique_ptr<IdCursor> incident_edges(std::span<const uint64_t> node_ids, Direction direction,
                                           const EdgeLabelFilter& filter) const override;
  std::unique_ptr<IdCursor> label_postings(uint32_t label_id) const override;
  void add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                       absl::flat_hash_set<uint64_t>& edge_ids) const override;
  std::vector<uint64_t> node_ids() const override;

  // --- label scans, counts and time windows ---
  std::unique_ptr<IdCursor> edge_label_postings(uint32_t label_id) const override;
  std::unique_ptr<IdCursor> node_time_range(uint32_t label_id, int64_t from_ms,
                                            int64_t to_ms) const override;
  uint64_t node_label_count(uint32_t label_id) const override;
  bool holds_no_nodes() const override;
  bool holds_no_edges() const override;
  bool node_listings_exact() const override;
  bool edge_listings_exact() const override;
  std::optional<std::pair<uint64_t, uint64_t>> node_id_bounds() const override;
  std::optional<std::pair<uint64_t, uint64_t>> edge_id_bounds() const override;

  const Memtable& memtable() const { return *memtable_; }
  uint64_t snapshot() const { return snapshot_; }

 private:
  const Memtable* memtable_;
  uint64_t snapshot_;
};

// An open segment: immutable, so no snapshot; within it a tombstone decides before the records.
class SegmentSource final : public ReadSource {
 public:
  explicit SegmentSource(const SegmentView& segment) : segment_(&segment) {}

  SourceVerdict get_node(uint64_t id, std::optional<NodeRecord>* out) const override;
  SourceVerdict get_edge(uint64_t id, std::optional<EdgeRecord>* out) const override;
  bool node_deleted(uint64_t id) const override;
  bool edge_deleted(uint64_t id) const override;
  // A damaged edge index counts as not knowing the edge, so that it never hides the edge an
  // older segment holds.
  bool knows_edge(uint64_t id) const override;
  void node_metas(std::vector<PositionedId>& pending, std::span<NodeMeta> results) const override;
  void edge_records(std::vector<PositionedId>& pending,
                    std::span<std::optional<EdgeRecord>> results) const override;
  void node_records(std::vector<PositionedId>& pending,
                    std::vector<std::optional<NodeRecord>>& results) const override;
  void node_properties(std::vector<PositionedId>& pending, std::string_view key,
                       std::span<std::optional<NodePropertyRead>> results) const override;
  void edge_cores(std::vector<PositionedId>& pending,
                  std::span<std::optional<EdgeCore>> results) const override;
  void node_key_hits(std::vector<KeyProbe>& pending, std::vector<NodeKeyHit>& hits) const override;
  std::optional<EdgeRecord> edge_by_triple(const EdgeTriple& triple) const override;
  void edge_triple_hits(std::vector<PositionedTriple>& pending,
                        std::span<std::optional<EdgeRecord>> results,
                        std::vector<uint64_t>& answered) const override;
  std::vector<NeighborEntry> adjacency(uint64_t node_id, Direction direction,
                                       const EdgeLabelFilter& filter) const override;
  void append_adjacency(uint64_t node_id, Direction direction, const EdgeLabelFilter& filter,
                        std::vector<NeighborEntry>& out) const override;
  void adjacency_batch(std::span<const uint64_t> ids, Direction direction,
                       const EdgeLabelFilter& filter, NeighborMap& out) const override;
  std::unique_ptr<IdCursor> incident_edges(std::span<const uint64_t> node_ids, Direction direction,
                                           const EdgeLabelFilter& filter) const override;
  // incident_edges over rows of this segment's adjacency already found (adjacency_for_nodes).
  std::unique_ptr<IdCursor> incident_edges_from_rows(
      std::vector<AdjacencyPostingCursor> rows) const;
  std::unique_ptr<IdCursor> label_postings(uint32_t label_id) const override;
  void add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                       absl::flat_hash_set<uint64_t>& edge_ids) const override;
  std::vector<uint64_t> node_ids() const override;

  // --- label scans, counts and time windows ---
  std::unique_ptr<IdCursor> edge_label_postings(uint32_t label_id) const override;
  std::unique_ptr<IdCursor> node_time_range(uint32_t label_id, int64_t from_ms,
                                            int64_t to_ms) const override;
  uint64_t node_label_count(uint32_t label_id) const override;
  bool holds_no_nodes() const override;
  bool holds_no_edges() const override;
  bool node_listings_exact() const override;
  bool edge_listings_exact() const override;
  std::optional<std::pair<uint64_t, uint64_t>> node_id_bounds() const override;
  std::optional<std::pair<uint64_t, uint64_t>> edge_id_bounds() const override;

  const SegmentView& segment() const { return *segment_; }

 private:
  const SegmentView* segment_;
};

// A segment's postings under a label: `count` ids from `offset` of its node label index, which
// label_index_postings has checked to lie inside the component.
class SegmentPostingCursor final : public IdCursor {
 public:
  SegmentPostingCursor(const SegmentView& segment, uint64_t offset, uint64_t count);
  bool valid() const override { return at_ < count_; }
  uint64_t id() const override { return at(at_); }
  void next() override { ++at_; }
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override { return count_ - at_; }

  // --- scans ---
  size_t fill(std::span<uint64_t> out) override;
  size_t fill_below(std::span<uint64_t> out, uint64_t bound) override;

 private:
  uint64_t at(uint64_t i) const { return get_le<uint64_t>(ids_ + 8 * i); }

  const uint8_t* ids_;
  uint64_t count_;
  uint64_t at_ = 0;
};

}  // namespace quarvelle
