// The checks a decoded statistics record passes before a planner may use it: counts against the
// segment and against each other, one entry per key in keyed sections, sorted lists, sums that
// fit in 64 bits, and index statistics that match the declarations stored beside them. The first
// failing check refuses the whole record; nothing is repaired.
#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "stats/planner_stats_codec.h"

namespace quarvelle {

namespace {

// Wraps a message as the error side of std::expected. std::unexpected converts to either result
// type used here, so one helper serves the functions returning StatsValidation and the one
// returning label counts.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// A running sum that refuses instead of wrapping.
struct CheckedSum {
  std::string_view section;
  uint64_t total = 0;

  // An empty result means success, here and in the validators below, so callers test it with !c
  // and pass the failure up. On refusal total keeps its old value.
  StatsValidation add(uint64_t v) {
    // Compares against the room left, because total + v would already have wrapped. With total at
    // UINT64_MAX - 2, adding 2 passes and adding 3 is refused.
    if (v > UINT64_MAX - total) return refuse(fmt::format("planner stats {} overflow", section));
    total += v;
    return {};
  }
};

// Bounds come as a pair: both set or both missing. Equal bounds pass, and T needs no comparison
// other than <.
template <typename T>
bool bounds_consistent(const std::optional<T>& lo, const std::optional<T>& hi) {
  if (lo.has_value() != hi.has_value()) return false;
  return !lo || !(*hi < *lo);
}

StatsValidation check_bounds(bool consistent, std::string_view section) {
  if (!consistent) return refuse(fmt::format("planner stats {} are inconsistent", section));
  return {};
}

}  // namespace

// Checks a list of frequent values: capped length, descending counts, and a sum no larger than
// total. The total is a ceiling, not an exact match, since a capped list may leave values out.
// Counts 5, 3, 3 sum to 11 and pass with a total of 12, but are refused with 10.
StatsValidation validate_frequency_list(const std::vector<ValueFrequency>& entries,
                                          uint64_t total, std::string_view section) {
  if (entries.size() > kPlannerStatsMaxTopEntries) {
    return refuse(fmt::format("planner stats {} exceed cap", section));
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    const ValueFrequency& prev = entries[i - 1];
    const ValueFrequency& cur = entries[i];
    // Larger counts come first and ties go by ascending hash. As (count, hash), the list (5, 9),
    // (3, 2), (3, 7) passes; swapping the last two is refused. Equal pairs side by side are
    // allowed.
    const bool ordered = cur.count < prev.count ||
                         (cur.count == prev.count && cur.value_hash >= prev.value_hash);
    if (!ordered) {
      return refuse(fmt::format("planner stats {} are not deterministically sorted", section));
    }
  }
  CheckedSum sum{section};
  for (const ValueFrequency& e : entries) {
    if (StatsValidation c = sum.add(e.count); !c) return c;
  }
  if (sum.total > total) {
    return refuse(fmt::format("planner stats {} sum to {}, exceeds {}", section, sum.total, total));
  }
  return {};
}

// Checks buckets against the total stored beside them. Upper keys may repeat but not fall, and the
// counts have to add up exactly: 4 and 6 match an expected 10, while 4 and 5 are refused.
StatsValidation validate_range_buckets(uint64_t expected_total,
                                         const std::vector<RangeBucket>& buckets) {
  // The size bound empties bucket lists and keeps their totals.
  if (buckets.empty()) return {};
  for (size_t i = 1; i < buckets.size(); ++i) {
    if (buckets[i].upper_key < buckets[i - 1].upper_key) {
      return refuse("planner stats range buckets are not sorted");
    }
  }
  CheckedSum sum{"range bucket counts"};
  for (const RangeBucket& b : buckets) {
    if (StatsValidation c = sum.add(b.count); !c) return c;
  }
  if (sum.total != expected_total) {
    return refuse(fmt::format("planner stats range buckets sum to {}, expected {}", sum.total,
                              expected_total));
  }
  return {};
}

// Builds the map from label id to node count in which the timestamp, property and index checks
// look labels up. They rely on what is settled here: listed labels are unique, and their counts
// lie between 1 and the segment's node count.
std::expected<PlannerStatsLabelCounts, std::string> validate_node_label_stats(
    const SegmentPlannerStatsV1& stats) {
  PlannerStatsLabelCounts labels;
  CheckedSum sum{"node label counts"};
  for (const NodeLabelPlannerStats& l : stats.node_label_stats) {
    if (l.node_count == 0) {
      return refuse(fmt::format("planner stats label {} has zero node count", l.label_id));
    }
    if (l.node_count > stats.node_count) {
      return refuse(fmt::format("planner stats label {} node count {} exceeds segment node count {}",
                                l.label_id, l.node_count, stats.node_count));
    }
    if (!labels.emplace(l.label_id, l.node_count).second) {
      return refuse(fmt::format("planner stats label {} appears more than once", l.label_id));
    }
    // The result type differs from StatsValidation, so the error is wrapped again instead of
    // returning c itself.
    if (StatsValidation c = sum.add(l.node_count); !c) return std::unexpected(c.error());
    if (!bounds_consistent(l.min_node_id, l.max_node_id)) {
      return refuse("planner stats node label id bounds are inconsistent");
    }
    if (!bounds_consistent(l.min_updated_at_ms, l.max_updated_at_ms)) {
      return refuse("planner stats node label updated-at bounds are inconsistent");
    }
  }
  // With a single label, every node has to carry it, so its count equals the node count. An empty
  // list sums to 0 and passes only for a segment without nodes.
  if (stats.node_label_stats.size() <= 1 && sum.total != stats.node_count) {
    return refuse(fmt::format("planner stats label counts sum to {}, expected {} for single-label stats",
                              sum.total, stats.node_count));
  }
  // Every node carries one to ten labels.
  if (stats.node_count > UINT64_MAX / 10) return refuse("planner stats label count bound overflow");
  // Cannot wrap after the division test above. For 100 nodes the counts may sum to anything from
  // 100 to 1000, because a node with three labels is counted three times.
  const uint64_t upper = stats.node_count * 10;
  if (sum.total < stats.node_count || sum.total > upper) {
    return refuse(fmt::format("planner stats label counts sum to {}, expected between {} and {}",
                              sum.total, stats.node_count, upper));
  }
  return labels;
}

// Accepts at most one timestamp summary per label, and its count has to equal the label's node
// count. A label without a summary is accepted; a summary without a label is not.
StatsValidation validate_timestamp_stats(const std::vector<TimestampPlannerStats>& entries,
                                           const PlannerStatsLabelCounts& labels) {
  absl::flat_hash_set<uint32_t> seen;
  for (const TimestampPlannerStats& t : entries) {
    const auto label = labels.find(t.label_id);
    if (label == labels.end()) {
      return refuse(fmt::format("planner stats timestamp section references unknown label {}",
                                t.label_id));
    }
    if (!seen.insert(t.label_id).second) {
      return refuse(fmt::format("planner stats timestamp section repeats label {}", t.label_id));
    }
    if (t.count != label->second) {
      return refuse(fmt::format("planner stats timestamp count for label {} is {}, expected {}",
                                t.label_id, t.count, label->second));
    }
    if (t.min_ms > t.max_ms) return refuse("planner stats timestamp bounds are reversed");
    if (t.count == 0) {
      if (!t.buckets.empty()) return refuse("planner stats timestamp buckets exist for empty summary");
      continue;
    }
    if (t.buckets.empty()) return refuse("planner stats timestamp summary has no buckets");
    for (size_t i = 1; i < t.buckets.size(); ++i) {
      if (t.buckets[i].upper_ms < t.buckets[i - 1].upper_ms) {
        return refuse("planner stats timestamp buckets are not sorted");
      }
    }
    // Overflow is refused before the comparison, because a wrapped sum could match t.count by
    // chance. Buckets of 25 and 15 fit a count of 40.
    CheckedSum sum{"timestamp bucket counts"};
    for (const TimestampBucket& b : t.buckets) {
      if (StatsValidation c = sum.add(b.count); !c) return c;
    }
    if (sum.total != t.count) {
      return refuse(fmt::format("planner stats timestamp buckets sum to {}, expected {}", sum.total,
                                t.count));
    }
  }
  return {};
}

// Checks property summaries keyed by label and property name. The counts nest: nulls lie within
// the present values, and those within the label's nodes. A label without property entries is not
// refused.
StatsValidation validate_property_stats(const std::vector<PropertyPlannerStats>& entries,
                                          const PlannerStatsLabelCounts& labels) {
  // The keys are views into entries, which stays unchanged for the whole call, so no string is
  // copied. The label is part of the key: the same property under two labels is no duplicate.
  absl::flat_hash_set<std::pair<uint32_t, std::string_view>> seen;
  for (const PropertyPlannerStats& p : entries) {
    const std::string_view key = p.prop_key;
    const auto label = labels.find(p.label_id);
    if (label == labels.end()) {
      return refuse(fmt::format("planner stats property {} references unknown label {}", key,
                                p.label_id));
    }
    if (!seen.emplace(p.label_id, key).second) {
      return refuse(fmt::format("planner stats property {} for label {} appears more than once",
                                key, p.label_id));
    }
    if (p.present_count > label->second) {
      return refuse(fmt::format("planner stats property {} present count exceeds label count", key));
    }
    if (p.null_count > p.present_count) {
      return refuse(fmt::format("planner stats property {} null count exceeds present count", key));
    }
    const ValueKindCounts& k = p.value_kind_counts;
    if (k.null_count != p.null_count) {
      return refuse(fmt::format("planner stats property {} null kind count mismatch", key));
    }
    CheckedSum kinds{"value kind counts"};
    // Nulls are a kind of their own, so the nine kinds have to split the present count without a
    // remainder. With 10 present, 2 nulls, 5 ints and 3 strings add up.
    for (uint64_t v : {k.null_count, k.bool_count, k.int_count, k.uint_count, k.float_count,
                       k.string_count, k.bytes_count, k.array_count, k.map_count}) {
      if (StatsValidation c = kinds.add(v); !c) return c;
    }
    if (kinds.total != p.present_count) {
      return refuse(fmt::format("planner stats property {} value-kind counts sum to {}, expected {}",
                                key, kinds.total, p.present_count));
    }
    // Both distinct figures are optional and are tested only when set. A value has to be present
    // to be counted as distinct, so 10 present values limit either figure to 10.
    if (p.exact_distinct_count && *p.exact_distinct_count > p.present_count) {
      return refuse(
          fmt::format("planner stats property {} exact distinct count exceeds present count", key));
    }
    if (p.distinct_lower_bound && *p.distinct_lower_bound > p.present_count) {
      return refuse(
          fmt::format("planner stats property {} distinct lower bound exceeds present count", key));
    }
    if (StatsValidation c = validate_frequency_list(p.top_values, p.present_count,
                                                      "property top values");
        !c) {
      return c;
    }
    for (const RangeValueSummary& s : p.numeric_summaries) {
      if (s.count > p.present_count) {
        return refuse(
            fmt::format("planner stats property {} numeric summary exceeds present count", key));
      }
      if (StatsValidation c = check_bounds(bounds_consistent(s.min_key, s.max_key),
                                             "property numeric bounds");
          !c) {
        return c;
      }
      if (StatsValidation c = validate_range_buckets(s.count, s.buckets); !c) return c;
    }
  }
  return {};
}

// Ties index statistics to the declarations in the same record: an entry needs a declaration of
// the same id, kind, label and property key, and its total may not exceed what the target label
// holds. A declaration without statistics is accepted.
StatsValidation validate_index_stats(const SegmentPlannerStatsV1& stats,
                                       const PlannerStatsLabelCounts& labels) {
  absl::flat_hash_map<uint64_t, const DeclaredIndexStatsFingerprint*> declarations;
  // Holds pointers into stats.declared_indexes, valid because stats is const here and outlives the
  // map. Ids are unique across kinds, so one id cannot serve both an equality and a range index.
  for (const DeclaredIndexStatsFingerprint& d : stats.declared_indexes) {
    if (!declarations.emplace(d.index_id, &d).second) {
      return refuse(fmt::format("planner stats declaration {} appears more than once", d.index_id));
    }
  }
  // An edge label's target count is its largest labelled fan-out total in either direction.
  absl::flat_hash_map<uint32_t, uint64_t> edge_totals;
  for (const AdjacencyPlannerStats& a : stats.adjacency_stats) {
    if (!a.edge_label_id) continue;
    // A new label starts at 0, so the larger direction wins in either order: 7 outgoing and 9
    // incoming give 9. These totals are read before validate_adjacency_stats checks them, but one
    // it rejects still refuses the whole record.
    uint64_t& total = edge_totals[*a.edge_label_id];
    total = std::max(total, a.total_edges);
  }
  // Gives the upper limit for index entries: edges for an edge-property index, nodes for other
  // targets. An unknown label yields 0, which leaves room only for an index with no entries.
  const auto target_count = [&](const DeclaredIndexStatsFingerprint& d, uint32_t label_id) {
    if (fingerprint_target(d) == PlannerStatsDeclaredIndexTarget::EdgeProperty) {
      const auto it = edge_totals.find(label_id);
      return it == edge_totals.end() ? uint64_t{0} : it->second;
    }
    const auto it = labels.find(label_id);
    return it == labels.end() ? uint64_t{0} : it->second;
  };
  const auto matches = [](const DeclaredIndexStatsFingerprint& d, PlannerStatsDeclaredIndexKind kind,
                          uint32_t label_id, const std::string& prop_key) {
    return fingerprint_kind(d) == kind && d.target_label_id == label_id && d.prop_key == prop_key;
  };

  absl::flat_hash_set<uint64_t> seen_equality;
  for (const EqualityIndexPlannerStats& e : stats.equality_index_stats) {
    const auto decl = declarations.find(e.index_id);
    if (decl == declarations.end()) {
      return refuse(fmt::format("planner stats equality index {} has no declaration", e.index_id));
    }
    if (!matches(*decl->second, PlannerStatsDeclaredIndexKind::Equality, e.target_label_id,
                 e.prop_key)) {
      return refuse(fmt::format("planner stats equality index {} declaration mismatch", e.index_id));
    }
    if (!seen_equality.insert(e.index_id).second) {
      return refuse(fmt::format("planner stats equality index {} appears more than once", e.index_id));
    }
    if (e.total_postings > target_count(*decl->second, e.target_label_id)) {
      return refuse(
          fmt::format("planner stats equality index {} postings exceed target count", e.index_id));
    }
    // Five postings can form at most five groups, and the largest group can hold at most all five;
    // the next check covers that second limit.
    if (e.value_group_count > e.total_postings) {
      return refuse(
          fmt::format("planner stats equality index {} group count exceeds postings", e.index_id));
    }
    if (e.max_group_postings > e.total_postings) {
      return refuse(
          fmt::format("planner stats equality index {} max group exceeds postings", e.index_id));
    }
    if (StatsValidation c = validate_frequency_list(e.top_value_hashes, e.total_postings,
                                                      "equality heavy hitters");
        !c) {
      return c;
    }
  }

  absl::flat_hash_set<uint64_t> seen_range;
  for (const RangeIndexPlannerStats& r : stats.range_index_stats) {
    const auto decl = declarations.find(r.index_id);
    if (decl == declarations.end()) {
      return refuse(fmt::format("planner stats range index {} has no declaration", r.index_id));
    }
    if (!matches(*decl->second, PlannerStatsDeclaredIndexKind::Range, r.target_label_id,
                 r.prop_key)) {
      return refuse(fmt::format("planner stats range index {} declaration mismatch", r.index_id));
    }
    if (!seen_range.insert(r.index_id).second) {
      return refuse(fmt::format("planner stats range index {} appears more than once", r.index_id));
    }
    if (r.total_entries > target_count(*decl->second, r.target_label_id)) {
      return refuse(
          fmt::format("planner stats range index {} entries exceed target count", r.index_id));
    }
    if (StatsValidation c = check_bounds(bounds_consistent(r.min_key, r.max_key),
                                           "range index bounds");
        !c) {
      return c;
    }
    if (StatsValidation c = validate_range_buckets(r.total_entries, r.buckets); !c) return c;
  }
  return {};
}

// Checks fan-out summaries, at most one per direction and edge label. A segment without edges can
// have none: zero totals are refused, and so are totals above edge_count.
StatsValidation validate_adjacency_stats(const SegmentPlannerStatsV1& stats) {
  // A missing label is a key value of its own, so the summary over all edges can sit beside the
  // labelled ones.
  absl::flat_hash_set<std::pair<uint8_t, std::optional<uint32_t>>> seen;
  for (const AdjacencyPlannerStats& a : stats.adjacency_stats) {
    if (!seen.emplace(static_cast<uint8_t>(a.direction), a.edge_label_id).second) {
      return refuse("planner stats adjacency section repeats a direction/type");
    }
    if (a.source_node_count == 0 || a.total_edges == 0) {
      return refuse("planner stats adjacency section has empty counts");
    }
    if (a.source_node_count > a.total_edges) {
      return refuse("planner stats adjacency source count exceeds total edge count");
    }
    if (a.total_edges > stats.edge_count) {
      return refuse("planner stats adjacency total exceeds segment edge count");
    }
    // The unlabelled summary covers all edges in its direction and needs the exact count, while a
    // labelled one may stay below it.
    if (!a.edge_label_id && a.total_edges != stats.edge_count) {
      return refuse("planner stats global adjacency total does not match edge count");
    }
    // Both ends are included. With a range of 1 to 8, a p99 of 8 passes and 9 is refused.
    const auto within = [&a](uint32_t v) { return v >= a.min_fanout && v <= a.max_fanout; };
    if (a.min_fanout < 1 || a.min_fanout > a.max_fanout || !within(a.p50_fanout) ||
        !within(a.p90_fanout) || !within(a.p99_fanout)) {
      return refuse("planner stats adjacency fanout summary is inconsistent");
    }
    if (a.top_hubs.size() > a.source_node_count) {
      return refuse("planner stats adjacency hub sample exceeds source count");
    }
    for (const NodeFanoutFrequency& h : a.top_hubs) {
      if (h.count < 1 || h.count > a.max_fanout) {
        return refuse("planner stats adjacency hub sample is inconsistent");
      }
    }
  }
  return {};
}

// Ties the record to its segment first, then checks the sections. The section checks measure
// against stats.node_count and stats.edge_count, which is meaningful only once those equal the
// caller's expected counts.
StatsValidation validate_planner_stats(const SegmentPlannerStatsV1& stats,
                                         uint64_t expected_segment_id,
                                         uint64_t expected_node_count,
                                         uint64_t expected_edge_count) {
  if (stats.format_version != kPlannerStatsFormatVersion) {
    return refuse(fmt::format("planner stats payload version mismatch: {}", stats.format_version));
  }
  if (stats.segment_id != expected_segment_id) {
    return refuse(fmt::format("planner stats segment id mismatch: expected {}, got {}",
                              expected_segment_id, stats.segment_id));
  }
  if (stats.node_count != expected_node_count) {
    return refuse(fmt::format("planner stats node count mismatch: expected {}, got {}",
                              expected_node_count, stats.node_count));
  }
  if (stats.edge_count != expected_edge_count) {
    return refuse(fmt::format("planner stats edge count mismatch: expected {}, got {}",
                              expected_edge_count, stats.edge_count));
  }
  if (stats.general_property_sampled_node_count > stats.node_count) {
    return refuse("planner stats sampled node count exceeds node count");
  }
  // Complete property statistics require that all nodes were sampled: 80 of 100 with the flag set
  // is refused. The flag may be off even at 100 of 100.
  if (stats.general_property_sampled_node_count != stats.node_count &&
      stats.general_property_stats_complete) {
    return refuse("planner stats complete property section has partial sample count");
  }
  if (stats.node_id_sample.size() > kPlannerStatsMaxNodeIdSample ||
      stats.node_id_sample.size() > stats.node_count) {
    return refuse("planner stats node id sample exceeds allowed size");
  }
  if (!std::is_sorted(stats.node_id_sample.begin(), stats.node_id_sample.end())) {
    return refuse("planner stats node id sample is not sorted");
  }
  // Has to run before the next three checks, which take its map. The map is built from the record
  // for this call and not stored.
  std::expected<PlannerStatsLabelCounts, std::string> labels = validate_node_label_stats(stats);
  if (!labels) return std::unexpected(std::move(labels.error()));
  if (StatsValidation c = validate_timestamp_stats(stats.timestamp_stats, *labels); !c) return c;
  if (StatsValidation c = validate_property_stats(stats.property_stats, *labels); !c) return c;
  if (StatsValidation c = validate_index_stats(stats, *labels); !c) return c;
  return validate_adjacency_stats(stats);
}

}  // namespace quarvelle
