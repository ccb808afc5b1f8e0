// How many visible edges touch a node in a direction, and what their weights add up to: from the
// degree cache (the counters kept beside every memtable and in every segment's sidecar) when it
// can answer, else by counting the node's adjacency in every source at an instant. Also the batch
// form that counts many nodes in one pass over each source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "memtable/degree_overlay.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

// The degree cache's answer for a node: each count clamped to [0, 2^32 - 1], each weight the
// float sum, or 0.0 where its clamped count is 0.
struct DegreeSummary {
  double out_weight = 0.0;
  double in_weight = 0.0;
  double self_loop_weight = 0.0;
  uint32_t out_count = 0;
  uint32_t in_count = 0;
  uint32_t self_loop_count = 0;

  bool operator==(const DegreeSummary&) const = default;
};

// A counted answer: the edges and the sum of their weights.
struct DegreeStats {
  uint64_t edge_count = 0;
  double weight_sum = 0.0;

  bool operator==(const DegreeStats&) const = default;
};

// Node id to a degree above 0.
using DegreeMap = absl::flat_hash_map<uint64_t, uint64_t>;

// The degrees of a batch as the binding hands them over: node ids ascending, each once, each
// with a degree above 0.
struct NodeDegree {
  uint64_t node_id = 0;
  uint64_t degree = 0;

  bool operator==(const NodeDegree&) const = default;
};
using DegreeList = std::vector<NodeDegree>;

// The cache's answer for the node now, over every label and with nothing pruned; none when some
// segment has no degree sidecar or the node has an edge whose validity window is bounded (its
// contribution then depends on the instant). Never fails. `overlay` is the view's active one.
std::optional<DegreeSummary> lookup_degree_sidecar(const SourceList& sources,
                                                   const DegreeOverlay* overlay, uint64_t node_id);

// The count and the weight sum a summary gives in a direction; Both counts a self loop once.
DegreeStats degree_from_summary(const DegreeSummary& summary, Direction direction);

// The node's edges in `direction` valid at `at_epoch`, counted over every source, newest source
// deciding each edge; `edge_label_ids` (ascending, distinct) limits the labels when given. When
// the view has prune policies, edges to a neighbour they hide now (the wall clock, not
// `at_epoch`) leave the count and the sum. The node itself needs not exist and is not tested
// against the policies. The segment reader's CorruptRecord errors and those of the prune
// lookup end the call.
DegreeStats compute_degree_stats(const ReadView& view, uint64_t node_id, Direction direction,
                                 std::optional<std::span<const uint32_t>> edge_label_ids,
                                 int64_t at_epoch);

// The answer of degree, sum_edge_weights and avg_edge_weight: the edge label names resolved (a
// name that breaks the label-name rules throws its InvalidOperation; no registered name gives
// 0 and 0.0 without reading), then the cache when there is no filter, no `at_epoch` and no prune
// policy and it answers, else compute_degree_stats at `at_epoch` or the wall clock now.
DegreeStats node_degree_stats(const ReadView& view, uint64_t node_id, Direction direction,
                              const std::optional<std::vector<std::string>>& edge_label_names,
                              std::optional<int64_t> at_epoch);

// The degrees of the ids (any order, repeats allowed), counted in one pass over each source,
// without prune policies: each distinct id once, the newest source deciding each (node, edge)
// pair, each segment's adjacency index walked once per pass when that beats a search per id.
// Only degrees above 0 are kept.
DegreeMap scan_degrees_batch(const SourceList& sources, std::span<const uint64_t> node_ids,
                             Direction direction,
                             std::optional<std::span<const uint32_t>> edge_label_ids,
                             int64_t at_epoch);

// The engine side of `degrees`: the label names resolved as for node_degree_stats (no
// registered name: an empty map); then, without filter, `at_epoch` and prune policy and with
// every segment's sidecar available, the cache for every id it answers and one scan at the
// wall clock now for the rest; otherwise one scan at `at_epoch` or now, which with prune
// policies also takes away each node's edges to neighbours they hide now.
DegreeList compute_degrees_batch(const ReadView& view, std::span<const uint64_t> node_ids,
                                Direction direction,
                                const std::optional<std::vector<std::string>>& edge_label_names,
                                std::optional<int64_t> at_epoch);

// compute_degrees_batch for strictly ascending ids (std::logic_error otherwise), answered in the
// ids' positions: element i is the degree of node_ids[i], 0 included. The binding's usual batch
// (every id in order) so finds each answer's key by position, and the cache path skips building
// and walking a list of pairs.
std::vector<uint64_t> compute_degrees_in_order(
    const ReadView& view, std::span<const uint64_t> node_ids, Direction direction,
    const std::optional<std::vector<std::string>>& edge_label_names,
    std::optional<int64_t> at_epoch);

}  // namespace quarvelle
