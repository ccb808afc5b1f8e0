// Listings decided by the source that lists them. The newest source that knows an id (a record
// or a deletion) gives its newest-wins answer; so an id that a source lists under a label (or in
// a time window), that no newer source knows and that the source does not delete itself, is
// answered by that listing as it stands, and an id some newer source knows is that source's to
// answer. Each source's listing less the ids newer sources know is therefore exactly the part of
// the answer that source decides: the parts never meet, and their union is the whole answer,
// with nothing read back.
//
// This holds where a source's listings follow its own newest versions: a memtable at any
// snapshot, a segment (whose indexes are written from its records) less its own tombstones.
// Prune policies and property tests still need the records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "access/merged_read.h"
#include "access/read_source.h"
#include "access/source_list.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

// Membership in the ids one source knows, for probes in ascending order: each probe moves a
// position forward, so a walk over an ascending listing costs the two lists' lengths, not a
// search per id.
class KnownIds {
 public:
  enum class Kind : uint8_t { Nodes, Edges };

  // The ids a memtable decides at a snapshot (memtable_known_node_ids).
  explicit KnownIds(SharedIdList ids);
  // The ids of a segment's record table and its tombstones.
  KnownIds(const SegmentView& segment, Kind kind);

  // Whether the source knows `id`; ids must not decrease from one call to the next.
  bool contains(uint64_t id);

 private:
  uint64_t row_id(uint64_t row) const;

  SharedIdList list_;
  // A segment's sorted record table: `count` rows from `payload`.
  ByteSpan payload_;
  uint64_t count_ = 0;
  const TombstoneMap* tombstones_ = nullptr;
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
  bool empty_ = true;
  uint64_t at_ = 0;
};

// The ids of `listing` (source `source` of `list`'s order: memtables, then segments, newest
// first) that the source decides: none a newer source knows, none the source itself tombstones.
class DecidedIdCursor final : public IdCursor {
 public:
  DecidedIdCursor(const SourceList& list, size_t source, KnownIds::Kind kind,
                  std::unique_ptr<IdCursor> listing);
  bool valid() const override { return listing_->valid(); }
  uint64_t id() const override { return listing_->id(); }
  void next() override;
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override { return listing_->size_estimate(); }
  size_t fill(std::span<uint64_t> out) override;
  size_t fill_below(std::span<uint64_t> out, uint64_t bound) override;

 private:
  bool decided(uint64_t id);
  void settle();

  std::unique_ptr<IdCursor> listing_;
  std::vector<KnownIds> newer_;
  const TombstoneMap* own_tombstones_ = nullptr;
};

// Which of `ids` (ascending) source `source` decides: out[i] is set exactly when no newer source
// knows ids[i] and the source does not tombstone it. For an id the source lists in an index
// written from its own records, the listing then says all the answer needs of the node's
// newest record.
void decided_node_ids(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                      std::vector<bool>& out);
// The same for edge ids. For an edge a segment decides, its adjacency postings say all the
// answer needs of the edge's newest record but its update time.
void decided_edge_ids(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                      std::vector<bool>& out);
// decided_node_ids for the listings of consecutive sources at once: listing k, the ids from
// ends[k - 1] (0 for the first) to ends[k], ascending, is source first + k's, and out[i] says
// whether that source decides ids[i]. Each memtable is locked once for all of them. A find
// asks this of a few ids, so the verdicts stay inline.
using ListingVerdicts = absl::InlinedVector<bool, 64>;
void decided_node_listings(const SourceList& list, size_t first, std::span<const uint64_t> ids,
                           std::span<const size_t> ends, ListingVerdicts& out);

// For each ids[i] (ascending) that source `source` decides, whether its record there carries
// `label_id` and holds `key` equal to `value` (segment_match_node_property): only a segment's
// records are read this way, so a memtable's ids stay Unread, as do those the segment's record
// table cannot answer without a failing read. out has ids.size() entries.
void match_decided_nodes(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                         uint32_t label_id, std::string_view key, const PropValue& value,
                         std::span<StoredMatch> out);

// How many sources a list has, and source i's own listing cursors, for node labels: null when
// it lists nothing.
size_t source_count(const SourceList& list);
std::unique_ptr<IdCursor> source_label_postings(const SourceList& list, size_t source,
                                                uint32_t label_id);

// The label's visible nodes, ascending, each once, without prune policies: the union of every
// source's decided label postings. Never null.
std::unique_ptr<IdCursor> decided_label_nodes(const SourceList& list, uint32_t label_id);
// How many they are: the sources' decided counts added up.
uint64_t count_decided_label_nodes(const SourceList& list, uint32_t label_id);
// The nodes of the label whose newest update time lies in [from_ms, to_ms], the same way.
std::unique_ptr<IdCursor> decided_time_range_nodes(const SourceList& list, uint32_t label_id,
                                                   int64_t from_ms, int64_t to_ms);

// --- reading candidates from the source that decides them ---

// The union of decided listings (each id comes from one source only) that also names, for the
// current id, the source deciding it.
class DecidedUnionCursor final : public IdCursor {
 public:
  // parts[i] is decided by source sources[i]; null parts are dropped.
  DecidedUnionCursor(std::vector<std::unique_ptr<IdCursor>> parts, std::vector<size_t> sources);
  bool valid() const override { return merged_->valid(); }
  uint64_t id() const override { return merged_->id(); }
  void next() override { merged_->next(); }
  void seek(uint64_t target) override { merged_->seek(target); }
  uint64_t size_estimate() const override { return merged_->size_estimate(); }
  // The source deciding id().
  size_t source() const { return sources_[merged_->source()]; }

 private:
  std::unique_ptr<MergingIdCursor> merged_;
  std::vector<size_t> sources_;
};

// The nodes carrying any of `labels`, each once, as one ascending cursor per deciding source:
// the parts never share an id, and a DecidedUnionCursor of them lists them all in order.
struct DecidedPart {
  size_t source = 0;
  std::unique_ptr<IdCursor> ids;
};
std::vector<DecidedPart> decided_label_parts(const SourceList& list,
                                             std::span<const uint32_t> labels);

// A node as the source deciding it holds it. A memtable's record is the memtable's own; a
// segment's properties stay encoded until asked for, and each asked key is decoded once.
class DecidedNode {
 public:
  uint64_t id = 0;
  NodeLabelSet labels;
  int64_t updated_at = 0;
  float weight = 0.0f;
  std::string_view key;

  // The node's value of `key`, null when it lacks it; valid while the visit runs.
  const PropValue* property(std::string_view key) const;

 private:
  friend void visit_decided_nodes(const SourceList&, size_t, std::span<const uint64_t>,
                                  std::span<const std::string>,
                                  const std::function<void(size_t, const DecidedNode&)>&);
  // A memtable version's properties; absent for a segment's node.
  std::optional<StoredProps> memtable_props_;
  const StoredNodeFields* stored_ = nullptr;
  // The keys decoded together at the first property asked for, and their values.
  std::span<const std::string> keys_;
  mutable bool loaded_ = false;
  mutable std::vector<std::optional<PropValue>> values_;
  mutable std::optional<PropValue> other_;
};

// Calls visit(i, node) for each ids[i] (ascending) that source `source` holds live, in order.
// Meant for ids the source decides: nothing newer is consulted. `property_keys` are the keys the
// visit will ask for, decoded from a stored record in one pass.
void visit_decided_nodes(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                         std::span<const std::string> property_keys,
                         const std::function<void(size_t, const DecidedNode&)>& visit);

}  // namespace quarvelle
