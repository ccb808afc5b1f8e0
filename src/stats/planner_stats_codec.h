// The "planner_stats.dat" sidecar: a 28-byte envelope (magic, version, payload length, CRC-32,
// reserved word) around one positional MessagePack payload, written under a size bound and read
// back through the decoder and the validator.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "core/msgpack.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

inline constexpr uint64_t kPlannerStatsTargetBytes = 16777216;   // 16 MiB, envelope included
inline constexpr uint64_t kPlannerStatsHardCapBytes = 67108864;  // 64 MiB, inclusive
inline constexpr size_t kPlannerStatsEnvelopeSize = 28;
inline constexpr uint32_t kPlannerStatsEnvelopeVersion = 2;
inline constexpr char kPlannerStatsMagic[8] = {'Q', 'V', 'P', 'S', 'T', '0', '1', '\0'};

// --- writing ---

// The payload alone: every record an array of its fields in order, integers in their shortest
// form, absent optionals as nil, variants by name, keys as arrays of 24 integers.
void append_planner_stats_payload(ByteBuffer& out, const SegmentPlannerStatsV1& stats);

// The framed sidecar bytes of the record as it stands. Throws SerializationError when the
// writer cannot allocate.
ByteBuffer serialize_planner_stats_sidecar(const SegmentPlannerStatsV1& stats);

// The framed sidecar within the size target: above 16 MiB it sheds sections in a fixed order
// (general property statistics, adjacency hubs, adjacency statistics together with the index
// statistics on edge properties, which are bounded by them, frequency lists, range buckets),
// marking the record truncated and encoding again after each step that changed something.
// No bytes when even the most reduced record is above 64 MiB. Throws as the serializer does.
std::optional<ByteBuffer> encode_planner_stats_payload(SegmentPlannerStatsV1 stats);

// --- reading ---

// One positional (or field-keyed map) payload; bytes after the record are not looked at.
// Throws MsgpackError whose text is the failure.
SegmentPlannerStatsV1 decode_planner_stats_payload(ByteSpan payload);

// The component payload of a segment's sidecar (without the component identity header),
// checked, decoded and validated against the segment. Never fails otherwise.
PlannerStatsLoad read_planner_stats_sidecar(ByteSpan bytes, uint64_t expected_segment_id,
                                            uint64_t expected_node_count,
                                            uint64_t expected_edge_count);

// --- validation ---
//
// Each returns the text of the first failing check.

using StatsValidation = std::expected<void, std::string>;
// Node label id -> that label's node count.
using PlannerStatsLabelCounts = absl::flat_hash_map<uint32_t, uint64_t>;

StatsValidation validate_planner_stats(const SegmentPlannerStatsV1& stats,
                                         uint64_t expected_segment_id,
                                         uint64_t expected_node_count,
                                         uint64_t expected_edge_count);
std::expected<PlannerStatsLabelCounts, std::string> validate_node_label_stats(
    const SegmentPlannerStatsV1& stats);
StatsValidation validate_timestamp_stats(const std::vector<TimestampPlannerStats>& entries,
                                           const PlannerStatsLabelCounts& labels);
StatsValidation validate_property_stats(const std::vector<PropertyPlannerStats>& entries,
                                          const PlannerStatsLabelCounts& labels);
StatsValidation validate_index_stats(const SegmentPlannerStatsV1& stats,
                                       const PlannerStatsLabelCounts& labels);
StatsValidation validate_adjacency_stats(const SegmentPlannerStatsV1& stats);
StatsValidation validate_frequency_list(const std::vector<ValueFrequency>& entries,
                                          uint64_t total, std::string_view section);
StatsValidation validate_range_buckets(uint64_t expected_total,
                                         const std::vector<RangeBucket>& buckets);

}  // namespace quarvelle
