// The planner statistics of a segment a flush writes, computed from the same node and edge
// records the segment writer gets, beside it on the worker pool: label populations, update
// times, property value distributions, fan-out and a node id sample. Every limit caps the work
// instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/index_decl.h"
#include "segment/flush_services.h"
#include "segment/segment_writer.h"
#include "stats/planner_stats_model.h"
#include "stats/stats_routines.h"

namespace quarvelle {

// Per-label property keys a summary tracks, value hashes and numeric keys per tracked property,
// general properties kept per label, and node ids in the sample.
inline constexpr size_t kPropertyKeySummaryCapacity = 1024;
inline constexpr size_t kMaxTrackedValueHashes = 4096;
inline constexpr size_t kMaxTrackedNumericKeys = 4096;
inline constexpr size_t kMaxGeneralPropertiesPerLabel = 256;
inline constexpr size_t kMaxNodeIdSample = 1024;

// The sections of SegmentPlannerStatsV1 that depend on the records.
struct PlannerStatsParts {
  std::vector<NodeLabelPlannerStats> node_label_stats;
  std::vector<TimestampPlannerStats> timestamp_stats;
  std::vector<PropertyPlannerStats> property_stats;
  std::vector<AdjacencyPlannerStats> adjacency_stats;
  std::vector<uint64_t> node_id_sample;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t general_property_sampled_node_count = 0;
  uint64_t general_property_sampled_raw_bytes = 0;
  bool truncated = false;
  bool general_property_stats_complete = true;
  bool general_property_budget_exhausted = false;
};

// The property side of a statistics build, over whichever nodes the build examines, fed in the
// same node order twice: every node's labels and properties to `summarise_keys`, then once
// `choose_tracked` with the label populations, then the same nodes to `accumulate_values`. The
// tracked pairs are the declared node properties of labels present and, per label, the keys its
// summary kept; `finish` gives their statistics in the stored order.
class PropertyStatsCollector {
 public:
  explicit PropertyStatsCollector(std::span<const SecondaryIndexDeclaration> declared);
  ~PropertyStatsCollector();
  PropertyStatsCollector(const PropertyStatsCollector&) = delete;
  PropertyStatsCollector& operator=(const PropertyStatsCollector&) = delete;

  void summarise_keys(std::span<const uint32_t> labels, const PropertyMap& props);
  void choose_tracked(const NodeLabelAccumulators& labels);
  void accumulate_values(std::span<const uint32_t> labels, const PropertyMap& props);
  std::vector<PropertyPlannerStats> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The fan-out of the edges added, in any order: per (direction, all labels or one label), the
// edges of every node that has some.
class FanoutCounter {
 public:
  // `edge_count`: how many edges will be added, reserved once.
  explicit FanoutCounter(size_t edge_count);
  ~FanoutCounter();
  FanoutCounter(const FanoutCounter&) = delete;
  FanoutCounter& operator=(const FanoutCounter&) = delete;

  void add(uint64_t from, uint64_t to, uint32_t label_id);
  // One entry per key with counted nodes, in key order; the counter is left empty.
  std::vector<AdjacencyPlannerStats> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

PlannerStatsParts build_flush_planner_stats(const FlushNodeMap& nodes, const FlushEdgeMap& edges,
                                            std::span<const SecondaryIndexDeclaration> declared);
// The same over the edges as rows, in ascending id order.
PlannerStatsParts build_flush_planner_stats(const FlushNodeMap& nodes,
                                            std::span<const EdgeRow> edges,
                                            std::span<const SecondaryIndexDeclaration> declared);

// The `count` evenly spaced ids of ascending `ids` that always include the first and the last.
std::vector<uint64_t> sample_node_ids(std::vector<uint64_t> ids);

// The whole record of a new segment: format 2, built at 0, the fingerprint entries of the Ready
// declarations, the index statistics ascending by index id, and the parts.
SegmentPlannerStatsV1 assemble_segment_planner_stats(
    uint64_t segment_id, PlannerStatsBuildKind kind,
    std::span<const SecondaryIndexDeclaration> declarations,
    std::vector<EqualityIndexPlannerStats> equality_index_stats,
    std::vector<RangeIndexPlannerStats> range_index_stats, PlannerStatsParts parts);

// Assembles the record of the build, encodes it within the size budget and writes
// "planner_stats.dat" into the build directory. Statistics are optional: nothing comes back
// (and no file stays) when any step fails or the record cannot be made small enough.
std::optional<ComponentRecord> write_planner_stats_file(
    const std::filesystem::path& build_dir, uint64_t segment_id, PlannerStatsBuildKind kind,
    std::span<const SecondaryIndexDeclaration> declarations, const Digest32& segment_data_id,
    std::vector<EqualityIndexPlannerStats> equality_index_stats,
    std::vector<RangeIndexPlannerStats> range_index_stats, PlannerStatsParts parts);

// The whole statistics step of a flush once the segment writer is done: assembles the record
// with the index statistics the sidecar writers gathered, encodes it within the size budget and
// writes "planner_stats.dat" into the build directory. Statistics are optional: nothing comes
// back when the record cannot be brought under the cap or any step fails, and the flush goes on.
std::optional<ComponentRecord> write_flush_planner_stats(
    const std::filesystem::path& build_dir, uint64_t segment_id,
    std::span<const SecondaryIndexDeclaration> declarations, const FlushBuildOutput& output,
    PlannerStatsParts parts);

}  // namespace quarvelle
