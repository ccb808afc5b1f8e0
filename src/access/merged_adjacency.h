// The merge of the sources' adjacency: the edges touching nodes as the sources together say,
// the first source that reports an edge deciding its version, deletions of any source hiding
// edges and neighbours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "access/read_source.h"
#include "access/source_list.h"

namespace quarvelle {

// The node and edge ids any source of a view records as deleted; built once and shared by the
// calls of one request.
struct DeletedIdSets {
  absl::flat_hash_set<uint64_t> node_ids;
  absl::flat_hash_set<uint64_t> edge_ids;
};

DeletedIdSets merged_deleted_ids(const SourceList& list);

// `ids` less the nodes `deleted` names, in order: `ids` itself when it names none, else a view
// of `storage`, which receives the kept ids.
std::span<const uint64_t> without_deleted_nodes(std::span<const uint64_t> ids,
                                                const DeletedIdSets& deleted,
                                                std::vector<uint64_t>& storage);

// A few nodes looked up in several segments: each segment's search lies in tables far apart, so
// the lines every search reads are asked of memory, pass by pass, before the first search runs.
// Does nothing for a single segment or more than a few nodes, where the searches overlap anyway.
void prefetch_endpoint_rows(const SourceList& list, std::span<const uint64_t> nodes,
                            Direction direction);

// A node that some source deletes has no entries, whatever the other sources hold: ids are never
// reused, so a deletion is final, and the edges it left behind (those not valid when the node was
// deleted) must not reappear at another epoch or from an older source.
//
// The node's entries, the newest source's first (its own deletions already applied, so it is
// not tested against `deleted`), then each older source's entries for edges not reported yet
// whose edge and neighbour `deleted` does not hold.
std::vector<NeighborEntry> merged_adjacency(const SourceList& list, uint64_t node_id,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            const DeletedIdSets& deleted);
// The same into `out` (emptied first), whose room a reader may keep from one read to the next.
void merged_adjacency(const SourceList& list, uint64_t node_id, Direction direction,
                      const EdgeLabelFilter& filter, const DeletedIdSets& deleted,
                      std::vector<NeighborEntry>& out);
// The same for the ascending, distinct `ids`, one pass over each source; ids without entries
// may map to an empty list.
NeighborMap merged_adjacency_batch(const SourceList& list, std::span<const uint64_t> ids,
                                   Direction direction, const EdgeLabelFilter& filter,
                                   const DeletedIdSets& deleted);

// The ids of the edges incident to the ascending, distinct `node_ids`, each decided by the
// newest source that knows it (live or deleted), in visiting order: each source's ids
// ascending, newest source first. Stops after `limit` ids.
std::vector<uint64_t> merged_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            uint64_t limit);

// merged_incident_edges of each of the ascending, distinct `node_ids` alone, without a limit:
// one list per input position, ascending, each id once. Each source's adjacency is walked once
// for the whole set (its frontier walk), not once per node and edge.
std::vector<std::vector<uint64_t>> merged_incident_edges_of_each(const SourceList& list,
                                                                 std::span<const uint64_t> node_ids,
                                                                 Direction direction,
                                                                 const EdgeLabelFilter& filter);

// The adjacency rows an estimate found in each segment of a list for the ascending, distinct
// nodes in one direction, of the labels: a planner that estimated from them hands them to the
// execution of its plan, which then reads the rows' postings without finding the rows again.
// Most are made for one node of one label over a few segments, once per query: their lists stay
// inline.
struct FoundEndpointRows {
  absl::InlinedVector<uint64_t, 2> nodes;
  Direction direction = Direction::Outgoing;
  std::optional<absl::InlinedVector<uint32_t, 2>> labels;
  // Per segment of the list, in its order: the segment and its rows.
  absl::InlinedVector<const SegmentView*, 8> segments;
  absl::InlinedVector<std::vector<AdjacencyPostingCursor>, 8> rows;

  // Whether they were found in exactly these segments for exactly this request.
  bool answer(const SourceList& list, std::span<const uint64_t> node_ids, Direction direction,
              const EdgeLabelFilter& filter) const;
};

// merged_incident_edges taking each segment's rows from `found` where they answer the request
// (answer() above), and finding them otherwise.
std::vector<uint64_t> merged_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            uint64_t limit, const FoundEndpointRows* found);
// The same, also appending to `decided` the metadata of each returned edge that a segment decides,
// as its adjacency posting holds it (all but the update time, left 0), in the order returned.
std::vector<uint64_t> merged_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            uint64_t limit, const FoundEndpointRows* found,
                                            std::vector<EdgeCore>* decided);

// One core per input position; absent where no source holds a live version.
std::vector<std::optional<EdgeCore>> merged_edge_cores(const SourceList& list,
                                                       std::span<const uint64_t> edge_ids);

}  // namespace quarvelle
