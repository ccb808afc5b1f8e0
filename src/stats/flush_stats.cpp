/*
 * Computes the planner statistics of one segment build from its node and edge records and writes
 * them as a component file in the build directory. Nodes are walked twice through a property
 * collector: the first walk finds which keys each label carries, the second measures the values of
 * the chosen ones. Edges go through a fan-out counter that gathers endpoints and counts them by
 * sorting at the end. The sections are then joined with the index statistics and the declarations
 * into one record, encoded and written; a standard exception on that last stretch costs only the
 * statistics, and the caller gets an empty result.
 */
#include "stats/flush_stats.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "access/index_declarations.h"
#include "core/range_key.h"
#include "memtable/memtable_index.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "stats/planner_stats_codec.h"
#include "stats/stats_routines.h"
#include "util/radix_sort.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Stops at the largest value. Wrapping to 0 would turn the most counted key of a summary into its
// least counted one, and the next new key would evict it.
uint64_t saturating_increment(uint64_t n) { return n == kMaxCount ? n : n + 1; }

// Property keys by their bytes, looked up without building a string.
template <typename V>
using KeyMap = std::map<std::string, V, std::less<>>;

// Label id to property key to why a declared index tracks it.
using DeclaredPropertyTargets = std::map<uint32_t, KeyMap<PropertyStatsTrackedReason>>;

// Two kinds declared on one label and key merge in either order: Equality then Range, or Range
// then Equality, both end as DeclaredEqualityAndRange. A repeat of the same kind changes nothing,
// and a merged reason fits neither half of the test, so further declarations leave it alone.
DeclaredPropertyTargets declared_property_targets(
    std::span<const SecondaryIndexDeclaration> declared) {
  using R = PropertyStatsTrackedReason;
  DeclaredPropertyTargets targets;
  for (const SecondaryIndexDeclaration& d : declared) {
    if (d.target.entity != SecondaryIndexTarget::Entity::NodeProperty) continue;
    const R reason = d.kind == SecondaryIndexKind::Equality ? R::DeclaredEquality : R::DeclaredRange;
    auto& keys = targets[d.target.label_id];
    const auto [it, inserted] = keys.try_emplace(d.target.prop_key, reason);
    if (inserted) continue;
    if ((it->second == R::DeclaredEquality && reason == R::DeclaredRange) ||
        (it->second == R::DeclaredRange && reason == R::DeclaredEquality)) {
      it->second = R::DeclaredEqualityAndRange;
    }
  }
  return targets;
}

bool is_declared(const DeclaredPropertyTargets& targets, uint32_t label, std::string_view key) {
  const auto it = targets.find(label);
  return it != targets.end() && it->second.find(key) != it->second.end();
}

}  // namespace

// The collector's state names these types, so they cannot be file-local: a member whose type has
// internal linkage would give the externally visible state a different meaning in every unit.
namespace flush_stats_detail {

// A space-saving summary of the keys a label's nodes carry: at most the capacity, and a new key
// past it replaces the least counted (the greatest of those), taking its count plus one.
struct PropertyKeySummary {
  KeyMap<uint64_t> counts;

  void add(std::string_view key) {
    if (const auto it = counts.find(key); it != counts.end()) {
      it->second = saturating_increment(it->second);
      return;
    }
    // Until the first replacement the counts are exact, since a key enters at 1 and is only
    // incremented.
    if (counts.size() < kPropertyKeySummaryCapacity) {
      counts.emplace(std::string(key), 1);
      return;
    }
    // With <= the later of two equal counts wins, and the map runs in key order: among a at 3, m
    // at 1 and z at 1 the scan ends on z.
    auto least = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second <= least->second) least = it;  // the greatest key among equal counts
    }
    // Read before the erase, which invalidates the iterator. The newcomer inherits the count
    // because it may have been evicted earlier, so a count can be too high but not too low: if z
    // leaves at 1, q enters at 2. Of N added keys, one that occurs more than N/1024 times is
    // therefore sure to be in the summary at the end.
    const uint64_t count = saturating_increment(least->second);
    counts.erase(least);
    counts.emplace(std::string(key), count);
  }
};

// What the second pass gathers for one pair of label and key. The hashes and the numeric keys each
// stop at 4096; the plain counters go on past both limits.
struct PropertyStatsAccumulator {
  PropertyStatsTrackedReason reason = PropertyStatsTrackedReason::GeneralTopProperty;
  uint64_t present_count = 0;
  uint64_t null_count = 0;
  ValueKindCounts kinds;
  absl::flat_hash_map<uint64_t, uint64_t> hashes;
  bool distinct_overflow = false;
  std::vector<NumericRangeSortKey> numeric_keys;
};
using PropertyAccumulators = std::map<uint32_t, KeyMap<PropertyStatsAccumulator>>;

}  // namespace flush_stats_detail

using flush_stats_detail::PropertyAccumulators;
using flush_stats_detail::PropertyKeySummary;
using flush_stats_detail::PropertyStatsAccumulator;

namespace {

void count_kind(ValueKindCounts& k, PropKind kind) {
  switch (kind) {
    case PropKind::Null: ++k.null_count; break;
    case PropKind::Bool: ++k.bool_count; break;
    case PropKind::Int: ++k.int_count; break;
    case PropKind::UInt: ++k.uint_count; break;
    case PropKind::Float: ++k.float_count; break;
    case PropKind::String: ++k.string_count; break;
    case PropKind::Bytes: ++k.bytes_count; break;
    case PropKind::Array: ++k.array_count; break;
    case PropKind::Map: ++k.map_count; break;
  }
}

// A null counts as present too: it raises present_count, null_count and the null kind, so the
// values that are not null number present_count minus null_count.
void accumulate_value(PropertyStatsAccumulator& acc, const PropValue& value) {
  ++acc.present_count;
  count_kind(acc.kinds, value.kind());
  if (value.is_null()) ++acc.null_count;
  // Hash tracking ends for the pair once a new hash finds the map full. After 4096 distinct hashes
  // the next new one sets the flag, and from then on repeats of known hashes go uncounted as well,
  // so the frequencies describe the values seen up to that point.
  if (!acc.distinct_overflow) {
    const uint64_t hash = equality_value_hash(value);
    if (const auto it = acc.hashes.find(hash); it != acc.hashes.end()) {
      ++it->second;
    } else if (acc.hashes.size() < kMaxTrackedValueHashes) {
      acc.hashes.emplace(hash, 1);
    } else {
      acc.distinct_overflow = true;
    }
  }
  // Keeps the first 4096 values that have a numeric key, in feeding order. Other values take up no
  // room, and testing the size first saves the encoding once the list is full.
  if (acc.numeric_keys.size() < kMaxTrackedNumericKeys) {
    // Ints, uints and finite floats only.
    if (const std::optional<NumericRangeSortKey> key = encode_numeric_range_key(value)) {
      acc.numeric_keys.push_back(*key);
    }
  }
}

PropertyPlannerStats finish_property(uint32_t label, const std::string& key,
                                     PropertyStatsAccumulator& acc) {
  PropertyPlannerStats stats;
  stats.label_id = label;
  stats.prop_key = key;
  stats.tracked_reason = acc.reason;
  stats.present_count = acc.present_count;
  stats.null_count = acc.null_count;
  stats.value_kind_counts = acc.kinds;
  // Just one of the two fields is filled: 3 hashes without overflow give an exact count of 3,
  // while an overflow gives a lower bound of 4096.
  if (acc.distinct_overflow) {
    stats.distinct_lower_bound = acc.hashes.size();
  } else {
    stats.exact_distinct_count = acc.hashes.size();
  }
  std::vector<ValueFrequency> top;
  top.reserve(acc.hashes.size());
  for (const auto& [hash, count] : acc.hashes) top.push_back(ValueFrequency{hash, count});
  // The hash breaks ties so that the order is total. The hash map's iteration order is not fixed,
  // and comparing counts alone would let it decide which equal entries survive the cut.
  const auto before = [](const ValueFrequency& a, const ValueFrequency& b) {
    return a.count != b.count ? a.count > b.count : a.value_hash < b.value_hash;
  };
  const size_t kept = std::min(top.size(), kMaxTopEntries);
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(kept), top.end(), before);
  top.resize(kept);
  stats.top_values = std::move(top);
  if (!acc.numeric_keys.empty()) {
    // Must come before the reads below: the smallest and largest keys are taken from the ends, and
    // the buckets are built from the sorted list. The count is that of the kept keys, so it stays
    // at 4096 however many numeric values there were.
    std::sort(acc.numeric_keys.begin(), acc.numeric_keys.end());
    RangeValueSummary summary;
    summary.count = acc.numeric_keys.size();
    summary.min_key = acc.numeric_keys.front();
    summary.max_key = acc.numeric_keys.back();
    summary.buckets = build_equi_depth_buckets(acc.numeric_keys);
    stats.numeric_summaries.push_back(std::move(summary));
  }
  return stats;
}

// Each declared pair goes out, even one that no node carried, which then has zero counts. Only the
// general keys compete for the 256 places of a label.
std::vector<PropertyPlannerStats> finish_property_stats(PropertyAccumulators& accumulators) {
  std::vector<PropertyPlannerStats> out;
  for (auto& [label, keys] : accumulators) {
    std::vector<std::pair<const std::string*, PropertyStatsAccumulator*>> general;
    for (auto& [key, acc] : keys) {
      if (acc.reason == PropertyStatsTrackedReason::GeneralTopProperty) {
        general.emplace_back(&key, &acc);
      } else {
        out.push_back(finish_property(label, key, acc));
      }
    }
    // The most present general keys, equal counts by key.
    std::stable_sort(general.begin(), general.end(), [](const auto& a, const auto& b) {
      return a.second->present_count > b.second->present_count;
    });
    // A label can arrive here with up to 1024 general keys from its summary. The present counts of
    // the second pass decide which 256 stay, not the summary's estimates.
    if (general.size() > kMaxGeneralPropertiesPerLabel) general.resize(kMaxGeneralPropertiesPerLabel);
    for (auto& [key, acc] : general) out.push_back(finish_property(label, *key, *acc));
  }
  // The ranking by presence only served the cut; this is the final order. A label and key occur
  // once in the list, so no two elements compare equal and an unstable sort is enough.
  std::sort(out.begin(), out.end(), [](const PropertyPlannerStats& a, const PropertyPlannerStats& b) {
    if (a.label_id != b.label_id) return a.label_id < b.label_id;
    if (a.tracked_reason != b.tracked_reason) return a.tracked_reason < b.tracked_reason;
    return a.prop_key < b.prop_key;
  });
  return out;
}

// The counted nodes of one fan-out key from the node of each of its edges: sorted, then runs.
NodeFanouts fanouts_of(LargeVector<uint64_t>& nodes) {
  // Brings equal ids together, in the caller's vector, so that the loop can count runs: 7, 3, 7
  // becomes 3, 7, 7 and yields node 3 with 1 and node 7 with 2.
  radix_sort(nodes, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
  NodeFanouts out;
  for (size_t i = 0; i < nodes.size();) {
    size_t j = i;
    while (j < nodes.size() && nodes[j] == nodes[i]) ++j;
    // Counted in 64 bits and clamped below, since casting a run of 2^32 straight to 32 bits would
    // give 0.
    const uint64_t run = j - i;
    out.push_back(NodeFanoutFrequency{
        nodes[i], static_cast<uint32_t>(std::min<uint64_t>(run, std::numeric_limits<uint32_t>::max()))});
    i = j;
  }
  return out;
}

}  // namespace

std::vector<uint64_t> sample_node_ids(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  const uint64_t n = ids.size();
  // Up to 1024 ids the sample is the whole sorted list, which may be empty.
  if (n <= kMaxNodeIdSample) return ids;
  std::vector<uint64_t> sample;
  sample.reserve(kMaxNodeIdSample);
  for (uint64_t i = 0; i < kMaxNodeIdSample; ++i) {
    // The position is 0 for the first i and n - 1 for i = 1023, so both ends are taken. For 2047
    // ids it is 2i, every second id. Here n is at least 1025, so consecutive positions differ by
    // at least one and none repeats. The 128-bit product cannot overflow.
    const auto at = static_cast<uint64_t>(static_cast<unsigned __int128>(i) * (n - 1) /
                                          (kMaxNodeIdSample - 1));
    sample.push_back(ids[static_cast<size_t>(at)]);
  }
  return sample;
}

// The targets serve the whole build, the summaries only the first pass, the accumulators only the
// second pass and the finish.
struct PropertyStatsCollector::State {
  DeclaredPropertyTargets targets;
  std::map<uint32_t, PropertyKeySummary> summaries;
  PropertyAccumulators accumulators;
};

PropertyStatsCollector::PropertyStatsCollector(std::span<const SecondaryIndexDeclaration> declared)
    : state_(std::make_unique<State>()) {
  state_->targets = declared_property_targets(declared);
}

// Defined where State is complete, because unique_ptr cannot delete an incomplete type.
PropertyStatsCollector::~PropertyStatsCollector() = default;

void PropertyStatsCollector::summarise_keys(std::span<const uint32_t> labels,
                                            const PropertyMap& props) {
  for (uint32_t label : labels) {
    PropertyKeySummary* summary = nullptr;
    for (const auto& [key, value] : props) {
      // Declared keys are tracked anyway, so they stay out of the summary and use none of its
      // places.
      if (is_declared(state_->targets, label, key)) continue;
      // Created at the first undeclared key, so a label whose nodes carry only declared keys gets
      // no summary. The pointer saves a lookup for the node's further keys.
      if (summary == nullptr) summary = &state_->summaries[label];
      summary->add(key);
    }
  }
}

void PropertyStatsCollector::choose_tracked(const NodeLabelAccumulators& labels) {
  // The declared pairs of labels present here, then what the summaries kept.
  PropertyAccumulators& accumulators = state_->accumulators;
  // A declared label without nodes gets no accumulator. A label that is present gets one for each
  // of its declared keys, whether or not a node carries the key.
  for (const auto& [label, keys] : state_->targets) {
    if (!labels.contains(label)) continue;
    for (const auto& [key, reason] : keys) accumulators[label][key].reason = reason;
  }
  for (const auto& [label, summary] : state_->summaries) {
    auto& keys = accumulators[label];
    // Takes the key and drops the estimated count, as the second pass counts from zero. A new
    // entry keeps the default reason, GeneralTopProperty.
    for (const auto& [key, count] : summary.counts) keys.try_emplace(key);
  }
  state_->summaries.clear();
}

void PropertyStatsCollector::accumulate_values(std::span<const uint32_t> labels,
                                               const PropertyMap& props) {
  for (uint32_t label : labels) {
    const auto tracked = state_->accumulators.find(label);
    if (tracked == state_->accumulators.end()) continue;
    for (const auto& [key, value] : props) {
      // A node with several labels counts under each: with labels 1 and 2 both tracking a key, its
      // value goes into both accumulators.
      const auto it = tracked->second.find(key);
      if (it != tracked->second.end()) accumulate_value(it->second, value);
    }
  }
}

std::vector<PropertyPlannerStats> PropertyStatsCollector::finish() {
  return finish_property_stats(state_->accumulators);
}

struct FanoutCounter::State {
  // Per key the endpoint of each of its edges; one node counts once per edge.
  std::map<AdjacencyStatsKey, LargeVector<uint64_t>> endpoints;
  // These and the pairs in by_label point at values inside endpoints. A std::map leaves its values
  // in place when others are inserted, so the pointers hold while new labels arrive, and an edge
  // of a known label needs no lookup in the ordered map.
  LargeVector<uint64_t>* all_out = nullptr;
  LargeVector<uint64_t>* all_in = nullptr;
  absl::flat_hash_map<uint32_t, std::pair<LargeVector<uint64_t>*, LargeVector<uint64_t>*>> by_label;
};

FanoutCounter::FanoutCounter(size_t edge_count) : state_(std::make_unique<State>()) {
  state_->all_out = &state_->endpoints[{PlannerStatsDirection::Outgoing, std::nullopt}];
  state_->all_in = &state_->endpoints[{PlannerStatsDirection::Incoming, std::nullopt}];
  // Each edge adds one id to each of these two lists, so the edge count is their exact final size.
  // How the edges split over labels is not known here, and the lists per label grow as needed.
  state_->all_out->reserve(edge_count);
  state_->all_in->reserve(edge_count);
}

FanoutCounter::~FanoutCounter() = default;

// An edge lands in four lists. From 1 to 2 with label 5, it puts 1 into the outgoing lists of all
// labels and of label 5, and 2 into the two incoming ones.
void FanoutCounter::add(uint64_t from, uint64_t to, uint32_t label_id) {
  State& s = *state_;
  s.all_out->push_back(from);
  s.all_in->push_back(to);
  auto [it, inserted] = s.by_label.try_emplace(label_id);
  // A fresh slot holds null pointers, so it has to be filled before the pushes below.
  if (inserted) {
    it->second = {&s.endpoints[{PlannerStatsDirection::Outgoing, label_id}],
                  &s.endpoints[{PlannerStatsDirection::Incoming, label_id}]};
  }
  it->second.first->push_back(from);
  it->second.second->push_back(to);
}

std::vector<AdjacencyPlannerStats> FanoutCounter::finish() {
  AdjacencyFanoutCounts counts;
  for (auto& [key, nodes] : state_->endpoints) counts.emplace(key, fanouts_of(nodes));
  state_->endpoints.clear();
  state_->by_label.clear();
  return collect_adjacency_planner_stats(std::move(counts));
}

namespace {

// `add_edges(fanouts)` adds every edge, in ascending id order.
template <typename AddEdges>
PlannerStatsParts build_parts(const FlushNodeMap& nodes, size_t edge_count,
                              std::span<const SecondaryIndexDeclaration> declared,
                              const AddEdges& add_edges) {
  // The id order matters to more than the output: evictions from the key summaries and the values
  // that fit under the tracking limits depend on arrival, so a fixed order makes the result
  // repeatable for the same records.
  const auto node_refs = refs_in_id_order(nodes);

  // First pass: label populations and, per label, the keys worth tracking.
  NodeLabelAccumulators labels;
  PropertyStatsCollector properties(declared);
  for (const IdRef<NodeRecord>& ref : node_refs) {
    const NodeRecord& node = *ref.value;
    for (uint32_t label : node.labels.ids()) {
      accumulate_node_label(labels, ref.id, label, node.updated_at);
    }
    properties.summarise_keys(node.labels.ids(), node.props);
  }
  // Has to stand between the two walks. It needs the label populations and summaries of all nodes,
  // and the second walk fills only accumulators that exist by then.
  properties.choose_tracked(labels);

  // Second pass: the values of the tracked pairs.
  for (const IdRef<NodeRecord>& ref : node_refs) {
    properties.accumulate_values(ref.value->labels.ids(), ref.value->props);
  }

  FanoutCounter fanouts(edge_count);
  add_edges(fanouts);

  PlannerStatsParts parts;
  // Reads the label accumulators before the next statement moves them away.
  parts.timestamp_stats = collect_stats_map_entries(labels);
  parts.node_label_stats = collect_stats_map_records(std::move(labels));
  parts.property_stats = properties.finish();
  parts.adjacency_stats = fanouts.finish();
  std::vector<uint64_t> ids;
  ids.reserve(node_refs.size());
  for (const IdRef<NodeRecord>& ref : node_refs) ids.push_back(ref.id);
  parts.node_id_sample = sample_node_ids(std::move(ids));
  parts.node_count = nodes.size();
  parts.edge_count = edge_count;
  // Both passes visit all nodes, so the sampled count equals the node count, and the flags for
  // truncation and an exhausted budget keep their defaults.
  parts.general_property_sampled_node_count = parts.node_count;
  return parts;
}

}  // namespace

PlannerStatsParts build_flush_planner_stats(const FlushNodeMap& nodes, const FlushEdgeMap& edges,
                                            std::span<const SecondaryIndexDeclaration> declared) {
  const auto edge_refs = refs_in_id_order(edges);
  return build_parts(nodes, edge_refs.size(), declared, [&](FanoutCounter& fanouts) {
    for (const IdRef<EdgeRecord>& ref : edge_refs) {
      fanouts.add(ref.value->from, ref.value->to, ref.value->label_id);
    }
  });
}

PlannerStatsParts build_flush_planner_stats(const FlushNodeMap& nodes,
                                            std::span<const EdgeRow> edges,
                                            std::span<const SecondaryIndexDeclaration> declared) {
  return build_parts(nodes, edges.size(), declared, [&](FanoutCounter& fanouts) {
    for (const EdgeRow& e : edges) fanouts.add(e.from, e.to, e.label_id);
  });
}

SegmentPlannerStatsV1 assemble_segment_planner_stats(
    uint64_t segment_id, PlannerStatsBuildKind kind,
    std::span<const SecondaryIndexDeclaration> declarations,
    std::vector<EqualityIndexPlannerStats> equality_index_stats,
    std::vector<RangeIndexPlannerStats> range_index_stats, PlannerStatsParts parts) {
  SegmentPlannerStatsV1 stats;
  stats.format_version = 2;
  stats.segment_id = segment_id;
  stats.build_kind = kind;
  stats.built_at_ms = 0;
  stats.declared_indexes = collect_fingerprint_entries(declarations);
  // Hashes the entries stored just above, so it must follow them for the fingerprint to match the
  // list in the record.
  stats.declaration_fingerprint = fnv1a_declaration_entries(stats.declared_indexes);
  stats.node_count = parts.node_count;
  stats.edge_count = parts.edge_count;
  stats.truncated = parts.truncated;
  stats.general_property_stats_complete = parts.general_property_stats_complete;
  stats.general_property_sampled_node_count = parts.general_property_sampled_node_count;
  stats.general_property_sampled_raw_bytes = parts.general_property_sampled_raw_bytes;
  stats.general_property_budget_exhausted = parts.general_property_budget_exhausted;
  stats.node_label_stats = std::move(parts.node_label_stats);
  stats.timestamp_stats = std::move(parts.timestamp_stats);
  stats.property_stats = std::move(parts.property_stats);
  const auto by_index = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::sort(equality_index_stats.begin(), equality_index_stats.end(), by_index);
  std::sort(range_index_stats.begin(), range_index_stats.end(), by_index);
  stats.equality_index_stats = std::move(equality_index_stats);
  stats.range_index_stats = std::move(range_index_stats);
  stats.adjacency_stats = std::move(parts.adjacency_stats);
  stats.node_id_sample = std::move(parts.node_id_sample);
  return stats;
}

namespace {

// The cast is not checked at run time, so the list must hold objects of the requested type. Refs
// without statistics are skipped, which can make the result shorter than the input, and the shared
// objects are copied, not moved from.
template <typename Stats>
std::vector<Stats> unwrap_stats(const std::vector<IndexPlannerStatsRef>& refs) {
  std::vector<Stats> out;
  out.reserve(refs.size());
  for (const IndexPlannerStatsRef& ref : refs) {
    if (ref.stats) out.push_back(*std::static_pointer_cast<const Stats>(ref.stats));
  }
  return out;
}

}  // namespace

std::optional<ComponentRecord> write_planner_stats_file(
    const std::filesystem::path& build_dir, uint64_t segment_id, PlannerStatsBuildKind kind,
    std::span<const SecondaryIndexDeclaration> declarations, const Digest32& segment_data_id,
    std::vector<EqualityIndexPlannerStats> equality_index_stats,
    std::vector<RangeIndexPlannerStats> range_index_stats, PlannerStatsParts parts) {
  try {
    SegmentPlannerStatsV1 stats =
        assemble_segment_planner_stats(segment_id, kind, declarations, std::move(equality_index_stats),
                                       std::move(range_index_stats), std::move(parts));
    const std::optional<ByteBuffer> payload = encode_planner_stats_payload(std::move(stats));
    // Leaves before a file is created, so there is nothing to remove.
    if (!payload) return std::nullopt;
    ComponentFileWriter file = create_external_component_file(
        build_dir, segment_id, "planner_stats.dat", ComponentKey::of(ComponentKind::PlannerStats),
        planner_stats_component_identity(declarations));
    write_hashed_bytes(file, ByteSpan(*payload));
    return finish_external_component(std::move(file),
                                     declared_index_dependencies(segment_data_id, declarations));
  } catch (const std::exception&) {
    // Dropped: a segment without statistics is complete, and the planners estimate without.
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, and a missing file is no
    // error to it. The writer was local to the try block, so unwinding has destroyed it by now.
    std::filesystem::remove(build_dir / "planner_stats.dat", ignored);
    return std::nullopt;
  }
}

std::optional<ComponentRecord> write_flush_planner_stats(
    const std::filesystem::path& build_dir, uint64_t segment_id,
    std::span<const SecondaryIndexDeclaration> declarations, const FlushBuildOutput& output,
    PlannerStatsParts parts) {
  // Needs the finished output of the segment writer, because its data id becomes part of the
  // component's dependencies.
  return write_planner_stats_file(build_dir, segment_id, PlannerStatsBuildKind::Flush, declarations,
                                  output.identity.data_id,
                                  unwrap_stats<EqualityIndexPlannerStats>(output.equality_index_stats),
                                  unwrap_stats<RangeIndexPlannerStats>(output.range_index_stats),
                                  std::move(parts));
}

}  // namespace quarvelle
