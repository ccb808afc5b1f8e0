// What the planner statistics and the declared property indexes of the open segments are worth
// to a read view: one immutable record per rebuild of the published read sources, which the
// query planners read on every query without touching a segment. Every aggregate says through
// a SegmentCoverage which segments it speaks for, so that a planner probes exactly the others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "access/read_snapshot.h"
#include "core/index_decl.h"
#include "segment/segment_view.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

// How the open segments stand towards one aggregate: each in exactly one list.
struct SegmentCoverage {
  std::vector<uint64_t> covered;    // ascending
  std::vector<uint64_t> uncovered;  // open segment list order
  std::vector<uint64_t> excluded;   // ascending

  bool complete() const { return uncovered.empty() && excluded.empty(); }
  bool covers(uint64_t segment_id) const;
  bool operator==(const SegmentCoverage&) const = default;
};

struct EqualityIndexSegmentStats {
  uint64_t total_postings = 0;
  uint64_t value_group_count = 0;
  std::map<uint64_t, uint64_t> top_values;
  uint64_t top_postings = 0;
};

struct EqualityIndexRuntime {
  uint64_t index_id = 0;
  uint32_t label_id = 0;
  std::string prop_key;
  SegmentCoverage coverage;
  uint64_t total_postings = 0;
  uint64_t value_group_count = 0;
  uint64_t max_group_postings = 0;
  std::map<uint64_t, uint64_t> top_values;
  std::map<uint64_t, EqualityIndexSegmentStats> segment_stats;
};

struct RangeIndexSegmentStats {
  std::vector<RangeBucket> buckets;
  uint64_t total_entries = 0;
  std::optional<NumericRangeSortKey> min_key;
  std::optional<NumericRangeSortKey> max_key;
};

struct RangeIndexRuntime {
  uint64_t index_id = 0;
  uint32_t label_id = 0;
  std::string prop_key;
  SegmentCoverage coverage;
  uint64_t total_entries = 0;
  std::optional<NumericRangeSortKey> min_key;
  std::optional<NumericRangeSortKey> max_key;
  std::map<uint64_t, RangeIndexSegmentStats> segment_stats;
};

struct LabelStatsAggregate {
  uint32_t label_id = 0;
  uint64_t node_count = 0;
  std::optional<uint64_t> min_node_id;
  std::optional<uint64_t> max_node_id;
  std::optional<int64_t> min_updated_at_ms;
  std::optional<int64_t> max_updated_at_ms;
};

struct TimestampSegmentStats {
  int64_t min_ms = 0;
  int64_t max_ms = 0;
  std::vector<TimestampBucket> buckets;
  uint64_t count = 0;
};

struct TimestampStatsAggregate {
  uint32_t label_id = 0;
  SegmentCoverage coverage;
  uint64_t count = 0;
  std::optional<int64_t> min_ms;
  std::optional<int64_t> max_ms;
  std::map<uint64_t, TimestampSegmentStats> segment_stats;
};

struct PropertyStatsAggregate {
  uint32_t label_id = 0;
  std::string prop_key;
  SegmentCoverage coverage;
  uint64_t present_count = 0;
  uint64_t null_count = 0;
  std::map<uint64_t, uint64_t> top_values;
};

struct AdjacencyStatsAggregate {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  std::optional<uint32_t> edge_label_id;
  SegmentCoverage coverage;
  uint64_t source_node_count = 0;
  uint64_t total_edges = 0;
  uint32_t max_fanout = 0;
  uint32_t p99_fanout = 0;
  std::vector<NodeFanoutFrequency> top_hubs;
};

// How far newer segments hold again or tombstone a segment's nodes, graded from its sample.
enum class ShadowClass : uint8_t { Unshadowed = 0, LightlyShadowed = 1, HeavilyShadowed = 2, Unassessed = 3 };

struct SecondaryIndexRuntime {
  SegmentCoverage node_totals_coverage;
  uint64_t node_total = 0;
  uint64_t edge_total = 0;
  SegmentCoverage label_stats_coverage;
  SegmentCoverage stats_coverage;
  uint64_t runtime_generation = 0;
  uint64_t segment_count = 0;
  uint64_t merged_segment_count = 0;
  uint64_t absent_stats_segment_count = 0;
  uint64_t invalid_stats_segment_count = 0;
  std::map<std::pair<uint32_t, std::string>, PropertyStatsAggregate, std::less<>> property_aggregates;
  std::map<uint32_t, LabelStatsAggregate> label_aggregates;
  std::map<uint32_t, TimestampStatsAggregate> timestamp_aggregates;
  std::map<uint64_t, EqualityIndexRuntime> equality_indexes;
  std::map<uint64_t, RangeIndexRuntime> range_indexes;
  std::map<std::pair<PlannerStatsDirection, std::optional<uint32_t>>, AdjacencyStatsAggregate>
      adjacency_aggregates;
  std::map<uint64_t, ShadowClass> shadow_classes;
};

// One open segment as the runtime build sees it: its statistics, when they loaded, or why not.
struct SegmentStatsInput {
  uint64_t segment_id = 0;
  PlannerStatsLoad::Kind load = PlannerStatsLoad::Kind::Absent;
  std::shared_ptr<const SegmentPlannerStatsV1> stats;  // Loaded only
  const TombstoneMap* node_tombstones = nullptr;        // for the shadow classes
};

// The inputs of the open segments, in list order (newest first).
std::vector<SegmentStatsInput> segment_stats_inputs(std::span<const SegmentHandle> segments);

// Every ready declaration against every open segment, under each segment's state lock in turn.
SidecarStateMap build_sidecar_state_map(std::span<const SecondaryIndexDeclaration> declarations,
                                        std::span<const SegmentHandle> segments);

// The record with `shadow_classes` empty; the caller fills it.
SecondaryIndexRuntime build_secondary_index_runtime(
    uint64_t generation, std::span<const SegmentStatsInput> segments,
    std::span<const SecondaryIndexDeclaration> declarations, const SidecarStateMap& states);

std::map<uint64_t, ShadowClass> compute_shadow_classes(std::span<const SegmentStatsInput> segments);

}  // namespace quarvelle
