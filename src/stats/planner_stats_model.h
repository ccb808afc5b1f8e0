// The planner statistics record of one segment and everything nested in it. These are plain owned
// values: a build fills one field by field, the encoder consumes it, a loaded one is shared
// read-only with its open segment. Fields are declared in their wire order: the payload is
// written by position, so reordering a field here changes the format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/index_declarations.h"
#include "core/range_key.h"

namespace quarvelle {

inline constexpr uint32_t kPlannerStatsFormatVersion = 2;
// Caps that the builds respect and validation enforces.
inline constexpr size_t kPlannerStatsMaxBuckets = 64;
inline constexpr size_t kPlannerStatsMaxTopEntries = 32;
inline constexpr size_t kPlannerStatsMaxNodeIdSample = 1024;

// The enumerations' underlying values are their variant positions, which the decoder also
// accepts in place of the names the encoder writes.
enum class PlannerStatsBuildKind : uint8_t { Flush = 0, Compaction = 1, SecondaryIndexRefresh = 2 };
enum class PlannerStatsDeclaredIndexTarget : uint8_t { NodeProperty = 0, EdgeProperty = 1 };
enum class PlannerStatsDeclaredIndexKind : uint8_t { Equality = 0, Range = 1 };
enum class PropertyStatsTrackedReason : uint8_t {
  DeclaredEquality = 0,
  DeclaredRange = 1,
  DeclaredEqualityAndRange = 2,
  GeneralTopProperty = 3,
};
enum class PlannerStatsDirection : uint8_t { Outgoing = 0, Incoming = 1 };

// The names the payload carries for the variants.
std::string_view variant_name(PlannerStatsBuildKind value);
std::string_view variant_name(PlannerStatsDeclaredIndexTarget value);
std::string_view variant_name(PlannerStatsDeclaredIndexKind value);
std::string_view variant_name(PropertyStatsTrackedReason value);
std::string_view variant_name(PlannerStatsDirection value);

// DeclaredIndexStatsFingerprint (access/index_declarations.h) holds `target` and `kind` as the
// codes of the two enumerations above.
inline PlannerStatsDeclaredIndexTarget fingerprint_target(const DeclaredIndexStatsFingerprint& f) {
  return static_cast<PlannerStatsDeclaredIndexTarget>(f.target);
}
inline PlannerStatsDeclaredIndexKind fingerprint_kind(const DeclaredIndexStatsFingerprint& f) {
  return static_cast<PlannerStatsDeclaredIndexKind>(f.kind);
}

// A key24 is the byte-wise ordered numeric range key; statistics copy and compare keys without
// looking inside them.
using PlannerStatsKey = NumericRangeSortKey;

struct NodeLabelPlannerStats {
  uint32_t label_id = 0;
  uint64_t node_count = 0;
  std::optional<uint64_t> min_node_id;
  std::optional<uint64_t> max_node_id;
  std::optional<int64_t> min_updated_at_ms;
  std::optional<int64_t> max_updated_at_ms;

  bool operator==(const NodeLabelPlannerStats&) const = default;
};

struct TimestampBucket {
  int64_t upper_ms = 0;
  uint64_t count = 0;

  bool operator==(const TimestampBucket&) const = default;
};

struct TimestampPlannerStats {
  uint32_t label_id = 0;
  uint64_t count = 0;
  int64_t min_ms = 0;
  int64_t max_ms = 0;
  std::vector<TimestampBucket> buckets;

  bool operator==(const TimestampPlannerStats&) const = default;
};

// Counts per property value kind, in the order of the kinds of PropValue.
struct ValueKindCounts {
  uint64_t null_count = 0;
  uint64_t bool_count = 0;
  uint64_t int_count = 0;
  uint64_t uint_count = 0;
  uint64_t float_count = 0;
  uint64_t string_count = 0;
  uint64_t bytes_count = 0;
  uint64_t array_count = 0;
  uint64_t map_count = 0;

  bool operator==(const ValueKindCounts&) const = default;
};

struct ValueFrequency {
  uint64_t value_hash = 0;
  uint64_t count = 0;

  bool operator==(const ValueFrequency&) const = default;
};

struct RangeBucket {
  PlannerStatsKey upper_key;
  uint64_t count = 0;

  bool operator==(const RangeBucket&) const = default;
};

// The count precedes the bounds here; in RangeIndexPlannerStats the bounds precede the buckets.
struct RangeValueSummary {
  uint64_t count = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::vector<RangeBucket> buckets;

  bool operator==(const RangeValueSummary&) const = default;
};

struct PropertyPlannerStats {
  uint32_t label_id = 0;
  std::string prop_key;
  PropertyStatsTrackedReason tracked_reason = PropertyStatsTrackedReason::GeneralTopProperty;
  uint64_t present_count = 0;
  uint64_t null_count = 0;
  ValueKindCounts value_kind_counts;
  std::optional<uint64_t> exact_distinct_count;
  std::optional<uint64_t> distinct_lower_bound;
  std::vector<ValueFrequency> top_values;
  std::vector<RangeValueSummary> numeric_summaries;

  bool operator==(const PropertyPlannerStats&) const = default;
};

struct EqualityIndexPlannerStats {
  uint64_t index_id = 0;
  uint32_t target_label_id = 0;
  std::string prop_key;
  uint64_t total_postings = 0;
  uint64_t value_group_count = 0;
  uint64_t max_group_postings = 0;
  std::vector<ValueFrequency> top_value_hashes;
  bool sidecar_present_at_build = false;

  bool operator==(const EqualityIndexPlannerStats&) const = default;
};

struct RangeIndexPlannerStats {
  uint64_t index_id = 0;
  uint32_t target_label_id = 0;
  std::string prop_key;
  uint64_t total_entries = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::vector<RangeBucket> buckets;
  bool sidecar_present_at_build = false;

  bool operator==(const RangeIndexPlannerStats&) const = default;
};

struct NodeFanoutFrequency {
  uint64_t node_id = 0;
  uint32_t count = 0;

  bool operator==(const NodeFanoutFrequency&) const = default;
};

struct AdjacencyPlannerStats {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  // Absent for the direction's global entry, which counts edges of every label.
  std::optional<uint32_t> edge_label_id;
  uint64_t source_node_count = 0;
  uint64_t total_edges = 0;
  uint32_t min_fanout = 0;
  uint32_t max_fanout = 0;
  uint32_t p50_fanout = 0;
  uint32_t p90_fanout = 0;
  uint32_t p99_fanout = 0;
  std::vector<NodeFanoutFrequency> top_hubs;

  bool operator==(const AdjacencyPlannerStats&) const = default;
};

struct SegmentPlannerStatsV1 {
  uint32_t format_version = kPlannerStatsFormatVersion;
  uint64_t segment_id = 0;
  PlannerStatsBuildKind build_kind = PlannerStatsBuildKind::Flush;
  int64_t built_at_ms = 0;
  uint64_t declaration_fingerprint = 0;
  std::vector<DeclaredIndexStatsFingerprint> declared_indexes;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  bool truncated = false;
  bool general_property_stats_complete = false;
  uint64_t general_property_sampled_node_count = 0;
  uint64_t general_property_sampled_raw_bytes = 0;
  bool general_property_budget_exhausted = false;
  std::vector<NodeLabelPlannerStats> node_label_stats;
  std::vector<TimestampPlannerStats> timestamp_stats;
  std::vector<PropertyPlannerStats> property_stats;
  std::vector<EqualityIndexPlannerStats> equality_index_stats;
  std::vector<RangeIndexPlannerStats> range_index_stats;
  std::vector<AdjacencyPlannerStats> adjacency_stats;
  std::vector<uint64_t> node_id_sample;

  bool operator==(const SegmentPlannerStatsV1&) const = default;
};

// What reading a segment's statistics sidecar found: a validated record, no sidecar bytes at
// all, or the text of the first failed check. Statistics never fail a segment open.
struct PlannerStatsLoad {
  enum class Kind : uint8_t { Loaded, Absent, Invalid };

  Kind kind = Kind::Absent;
  std::shared_ptr<const SegmentPlannerStatsV1> stats;  // Loaded only
  std::string reason;                                   // Invalid only

  static PlannerStatsLoad loaded(std::shared_ptr<const SegmentPlannerStatsV1> stats) {
    return PlannerStatsLoad{Kind::Loaded, std::move(stats), {}};
  }
  static PlannerStatsLoad absent() { return PlannerStatsLoad{}; }
  static PlannerStatsLoad invalid(std::string reason) {
    return PlannerStatsLoad{Kind::Invalid, nullptr, std::move(reason)};
  }
  bool is_loaded() const { return kind == Kind::Loaded; }
};

}  // namespace quarvelle
