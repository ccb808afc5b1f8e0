// The planner statistics of a segment a compaction writes. The merge has already decided every
// surviving node and edge, and what it holds of them (ids, labels, update times, endpoints) is
// enough for the label, timestamp, fan-out and id-sample sections, which cover everything. Only
// the property statistics need the records themselves: they are taken from a bounded sample read
// back from the input segments, the first nodes in id order up to 1,024 nodes or 4 MiB of stored
// records, whichever runs out first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/index_decl.h"
#include "core/label_set.h"
#include "segment/segment_view.h"
#include "stats/flush_stats.h"

namespace quarvelle {

// Sampling budget of the property statistics.
inline constexpr uint64_t kCompactionSampleMaxNodes = 1024;
inline constexpr uint64_t kCompactionSampleMaxBytes = 4ull << 20;

// One surviving node of the output, in output order (ascending id).
struct CompactionStatsNode {
  uint64_t node_id = 0;
  int64_t updated_at = 0;
  uint64_t source_position = 0;  // index of the input segment holding the winning record
  uint64_t record_offset = 0;    // in that segment's NodeRecords payload
  uint32_t record_len = 0;
  std::array<uint32_t, kMaxNodeLabels> labels{};
  uint8_t label_count = 0;

  std::span<const uint32_t> label_ids() const {
    return {labels.data(), std::min<size_t>(label_count, kMaxNodeLabels)};
  }
};

// One surviving edge of the output.
struct CompactionStatsEdge {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
};

// The record-dependent statistics of the output. Fails with CorruptRecord when a sampled record
// is malformed and SerializationError when its properties do not decode; the caller drops any
// failure and publishes the segment without statistics.
PlannerStatsParts build_compaction_planner_stats(
    std::span<const std::shared_ptr<const SegmentView>> input_segments,
    std::span<const CompactionStatsNode> nodes, std::span<const CompactionStatsEdge> edges,
    std::span<const SecondaryIndexDeclaration> declared);

// The adjacency groups of the output, one direction at a time: `walk(outgoing, visit)` calls
// `visit(node, label, edges)` for every (node, label) pair with edges, ascending by node and
// then label.
using AdjacencyGroupVisit = std::function<void(uint64_t node, uint32_t label, uint64_t edges)>;
using AdjacencyGroupWalk = std::function<void(bool outgoing, const AdjacencyGroupVisit& visit)>;

// The same, with the fan-outs counted from the output's adjacency groups instead of from every
// edge: what a node has of each label is its group's size, and its total the sum of its groups.
PlannerStatsParts build_compaction_planner_stats(
    std::span<const std::shared_ptr<const SegmentView>> input_segments,
    std::span<const CompactionStatsNode> nodes, uint64_t edge_count,
    const AdjacencyGroupWalk& adjacency_groups, std::span<const SecondaryIndexDeclaration> declared);

}  // namespace quarvelle
