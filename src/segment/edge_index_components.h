// The edge lookups a segment answers without decoding records: EdgeLabelIndex, EdgeTripleIndex,
// the outgoing and incoming adjacency (index and postings), the weight index and the three edge
// time indexes; their payload writers and the flush job that collects their entries, with the
// segment's degree sidecar, from a frozen memtable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "segment/degree_sidecar.h"
#include "segment/node_index_components.h"
#include "segment/record_components.h"

namespace quarvelle {

// One edge in one adjacency group: `other_node` is the target of an outgoing list and the
// source of an incoming one.
struct AdjacencyPosting {
  uint64_t edge_id = 0;
  uint64_t other_node = 0;
  int64_t valid_from = 0;
  float weight = 0.0f;
  int64_t valid_to = kOpenValidTo;

  bool operator==(const AdjacencyPosting&) const = default;
};

// The edges of one (node, label) pair: postings[first, first + count) of its AdjacencyGroups,
// ascending by edge id; `postings_offset` is the byte offset of its first entry in the postings
// payload.
struct AdjacencyGroup {
  uint64_t node_id = 0;
  uint32_t label_id = 0;
  uint64_t postings_offset = 0;
  uint64_t first = 0;
  uint64_t count = 0;

  bool operator==(const AdjacencyGroup&) const = default;
};

// Groups ascending by (node id, label id), one per pair with at least one edge.
struct AdjacencyGroups {
  LargeVector<AdjacencyGroup> groups;
  LargeVector<AdjacencyPosting> postings;
};

struct EdgeTripleEntry {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
  uint64_t edge_id = 0;

  bool operator==(const EdgeTripleEntry&) const = default;
};

struct EdgeWeightEntry {
  uint32_t label_id = 0;
  uint32_t weight_key = 0;
  uint64_t edge_id = 0;

  bool operator==(const EdgeWeightEntry&) const = default;
};

// Each list already in its payload's order; the writer neither sorts nor checks.
struct EdgeIndexInput {
  AdjacencyGroups outgoing;
  AdjacencyGroups incoming;
  std::vector<LabelGroup> label_groups;
  LargeVector<EdgeTripleEntry> triples;
  LargeVector<EdgeWeightEntry> weights;
  LargeVector<TimeIndexEntry> updated_at;
  LargeVector<TimeIndexEntry> valid_from;
  LargeVector<TimeIndexEntry> valid_to;
};

// The order-preserving image of an f32 weight: both zeros give 0x80000000, a positive weight its
// bits with the top bit set, a negative weight its bits inverted.
uint32_t edge_weight_sort_key(float weight);

// The bytes of one adjacency posting after the previous edge id of its group.
size_t adjacency_posting_size(const AdjacencyPosting& posting, uint64_t previous_edge_id);

void write_adjacency_postings(ComponentPayloadWriter& out, const AdjacencyGroups& groups);
void write_adjacency_index(ComponentPayloadWriter& out, const AdjacencyGroups& groups);

// The ten components in their fixed order: label, triple, out postings, out index, in
// postings, in index (source group 1), weight and the three time indexes (source group 4); the
// producers read `input`.
std::vector<IndexComponent> edge_index_components(const EdgeIndexInput& input);

// Appends the edge index components.
void write_edge_index_components(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                                 const EdgeIndexInput& input);

// --- collecting the entries at flush ---

// The present entries of one adjacency table, grouped, ordered and with their postings offsets.
// Takes the read lock while it copies.
AdjacencyGroups snapshot_adjacency_groups(const Memtable& memtable, bool outgoing);
// Appends the groups of one node's postings out.postings[begin, end), ordered by (label, edge
// id), where labels[i] is the label of posting i; `offset` is the running postings offset of the
// direction, advanced past the groups appended.
void append_adjacency_groups(AdjacencyGroups& out, uint64_t node_id,
                             std::span<const uint32_t> labels, size_t begin, size_t end,
                             uint64_t& offset);
// The present edge label memberships, label ascending, ids ascending. Takes the read lock.
std::vector<LabelGroup> snapshot_edge_label_groups(const Memtable& memtable);
// The edges as rows, in the order of `refs` (ascending id, as the builds use them). The rows are
// filled in parallel on the caller's task arena.
LargeVector<EdgeRow> collect_edge_rows(std::span<const IdRef<EdgeRecord>> refs);
// The live edges of the map as rows, in ascending id order.
LargeVector<EdgeRow> collect_edge_rows(const FlushEdgeMap& edges);

// The triple, weight and three time entry lists of `rows`, which must be in ascending id order
// (the sorts keep that order among equal keys instead of comparing ids), sorted.
void collect_edge_row_entries(std::span<const EdgeRow> rows, EdgeIndexInput& ix, bool parallel);

// The eight entry lists of the edge index components, from the memtable and the rows (in id
// order). The collections read only those and fill lists of their own; with `parallel` they run
// as tasks of the caller's task arena.
EdgeIndexInput collect_flush_edge_index_input(const Memtable& memtable,
                                              std::span<const EdgeRow> rows, bool parallel);

struct EdgeSideInput {
  FlushSideInput side;
  // Absent: no degree sidecar is written.
  const std::vector<DegreeDeltaEntry>* degree_deltas = nullptr;
};

struct EdgeSideOutput {
  // The degree sidecar first (when written), then the property sidecars.
  std::vector<ComponentRecord> records;
  std::vector<IndexPlannerStatsRef> equality_index_stats;
  std::vector<IndexPlannerStatsRef> range_index_stats;
};

// The degree sidecar and the property sidecars.
EdgeSideOutput build_flush_edge_side(const EdgeSideInput& input);

}  // namespace quarvelle
