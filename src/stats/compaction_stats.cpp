/*
 * Builds the planner statistics of a compaction's output from the node and edge data the merge
 * hands over. Both public overloads go through build_parts and differ in the callable that
 * supplies the fan-out section: one adds each edge to a counter, the other sums adjacency groups.
 * build_parts goes over all nodes for labels, timestamps and ids, but decodes properties just for
 * a leading run of nodes within the sampling budget. That sample is used twice, with the choice of
 * tracked pairs in between. A malformed sampled record throws, so no partial result is returned.
 */
#include "stats/compaction_stats.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <vector>

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "segment/record_layout.h"
#include "stats/stats_routines.h"

namespace quarvelle {

namespace {

[[noreturn]] void corrupt(std::string message) {
  throw EngineError::corrupt_record(std::move(message));
}

// The property map of a sampled node's record, each bound checked against the end of the
// payload before it is read.
PropertyMap read_sampled_props(const SegmentView* segment, const CompactionStatsNode& node) {
  // Without a segment the payload is empty, so any offset fails the next test and the node is
  // reported as corrupt.
  const ByteSpan payload = segment ? component_bytes(segment->node_records) : ByteSpan{};
  const uint64_t id = node.node_id;
  if (node.record_offset >= payload.size()) {
    corrupt(fmt::format("node {} record too short for label count", id));
  }
  const uint64_t at = node.record_offset;
  const uint64_t available = payload.size() - at;
  const uint64_t n = payload[at + node_record::kLabelCountAt];
  if (n == 0 || n > kMaxNodeLabels) {
    corrupt(fmt::format("node {} record has invalid label count {}", id, n));
  }
  // This and the later positions are relative to the record's start, so they are compared with
  // `available`, and `at` is added only when reading.
  const uint64_t key_at = node_record::key_at(n);
  if (available < key_at) corrupt(fmt::format("node {} record too short for key length", id));
  const uint64_t k = read_u16_at(payload, at + node_record::key_len_at(n));
  const uint64_t tail_at = key_at + k;
  if (available < tail_at + node_record::kTailSize) {
    corrupt(fmt::format("node {} record too short for props length", id));
  }
  const uint64_t p = read_u32_at(payload, at + tail_at + node_record::kPropLenAt);
  const uint64_t props_at = tail_at + node_record::kPropsAt;
  // Compared with what remains after the props start, so an oversized length is refused before the
  // subspan is taken.
  if (available - props_at < p) corrupt(fmt::format("node {} props range exceeds record data", id));
  try {
    return decode_prop_map(payload.subspan(at + props_at, p));
  } catch (const MsgpackError& e) {
    // A decoding failure becomes a serialization error, which keeps it apart from the
    // corrupt-record errors of the bounds above.
    throw EngineError::serialization(fmt::format("decode node {} props: {}", id, e.what()));
  }
}

}  // namespace

namespace {

// `adjacency()` gives the fan-out statistics.
template <typename Adjacency>
PlannerStatsParts build_parts(std::span<const std::shared_ptr<const SegmentView>> input_segments,
                              std::span<const CompactionStatsNode> nodes, uint64_t edge_count,
                              std::span<const SecondaryIndexDeclaration> declared,
                              const Adjacency& adjacency) {
  // Every node counts for its labels; no record is read for that.
  NodeLabelAccumulators labels;
  for (const CompactionStatsNode& node : nodes) {
    for (uint32_t label : node.label_ids()) {
      accumulate_node_label(labels, node.node_id, label, node.updated_at);
    }
  }

  // The sample: its nodes' properties feed the key summaries at once and are kept for the
  // value pass, which needs the tracked pairs the summaries end up with.
  struct Sampled {
    // Points into the caller's `nodes`, which must stay in place until the value pass is over.
    const CompactionStatsNode* node;
    PropertyMap props;
  };
  std::vector<Sampled> sample;
  PropertyStatsCollector properties(declared);
  uint64_t sampled_bytes = 0;
  bool exhausted = false;
  for (const CompactionStatsNode& node : nodes) {
    // The budget counts as exhausted only when a further node is waiting: 1,024 small nodes are
    // all sampled and complete, while a 1,025th ends the loop here.
    if (sample.size() >= kCompactionSampleMaxNodes) {
      exhausted = true;
      break;
    }
    const uint64_t total = saturating_add(sampled_bytes, node.record_len);
    // A total of exactly 4 MiB still fits. The first node that does not fit ends the sampling,
    // even if later ones are smaller, so the sample stays a prefix of `nodes`; an oversized first
    // node leaves it empty.
    if (total > kCompactionSampleMaxBytes) {
      exhausted = true;
      break;
    }
    const SegmentView* segment = node.source_position < input_segments.size()
                                     ? input_segments[node.source_position].get()
                                     : nullptr;
    PropertyMap props = read_sampled_props(segment, node);
    properties.summarise_keys(node.label_ids(), props);
    sample.push_back({&node, std::move(props)});
    sampled_bytes = total;
  }
  // Has to run after every sampled node's keys are summarised and before any values are
  // accumulated. It also reads `labels`, which is moved from further down.
  properties.choose_tracked(labels);
  for (const Sampled& s : sample) properties.accumulate_values(s.node->label_ids(), s.props);

  PlannerStatsParts parts;
  // Taken before the next line moves `labels` away.
  parts.timestamp_stats = collect_stats_map_entries(labels);
  parts.node_label_stats = collect_stats_map_records(std::move(labels));
  parts.property_stats = properties.finish();
  parts.adjacency_stats = adjacency();
  std::vector<uint64_t> ids;
  ids.reserve(nodes.size());
  for (const CompactionStatsNode& node : nodes) ids.push_back(node.node_id);
  parts.node_id_sample = sample_node_ids(std::move(ids));
  parts.node_count = nodes.size();
  parts.edge_count = edge_count;
  parts.general_property_sampled_node_count = sample.size();
  parts.general_property_sampled_raw_bytes = sampled_bytes;
  parts.general_property_budget_exhausted = exhausted;
  // Zero nodes count as complete, with an empty sample.
  parts.general_property_stats_complete = !exhausted && sample.size() == nodes.size();
  parts.truncated = !parts.general_property_stats_complete;
  return parts;
}

}  // namespace

PlannerStatsParts build_compaction_planner_stats(
    std::span<const std::shared_ptr<const SegmentView>> input_segments,
    std::span<const CompactionStatsNode> nodes, std::span<const CompactionStatsEdge> edges,
    std::span<const SecondaryIndexDeclaration> declared) {
  return build_parts(input_segments, nodes, edges.size(), declared, [&] {
    FanoutCounter fanouts(edges.size());
    for (const CompactionStatsEdge& e : edges) fanouts.add(e.from, e.to, e.label_id);
    return fanouts.finish();
  });
}

PlannerStatsParts build_compaction_planner_stats(
    std::span<const std::shared_ptr<const SegmentView>> input_segments,
    std::span<const CompactionStatsNode> nodes, uint64_t edge_count,
    const AdjacencyGroupWalk& adjacency_groups, std::span<const SecondaryIndexDeclaration> declared) {
  return build_parts(input_segments, nodes, edge_count, declared, [&] {
    AdjacencyFanoutCounts counts;
    // Sums stay in 64 bits and are clamped when stored, so a huge fan-out becomes the u32 maximum
    // instead of wrapping to a small number.
    const auto capped = [](uint64_t n) {
      return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
    };
    for (const bool outgoing : {true, false}) {
      const PlannerStatsDirection direction =
          outgoing ? PlannerStatsDirection::Outgoing : PlannerStatsDirection::Incoming;
      // `all` and the pointers in by_label are held while further labels are added to `counts`, so
      // its entries must not move on insertion.
      NodeFanouts& all = counts[{direction, std::nullopt}];
      absl::flat_hash_map<uint32_t, NodeFanouts*> by_label;
      uint64_t node = 0;
      uint64_t total = 0;
      // Tells "no group seen yet" from a group of node 0, as `node` starts at 0.
      bool open = false;
      const auto close_node = [&] {
        if (open) all.push_back({node, capped(total)});
      };
      // Relies on a node's groups arriving together. If node 7 has 2 edges of label 1 and 3 of
      // label 4, the label lists get {7, 2} and {7, 3}, and `all` gets {7, 5} once the next node
      // begins.
      adjacency_groups(outgoing, [&](uint64_t group_node, uint32_t label, uint64_t edges) {
        if (!open || group_node != node) {
          close_node();
          node = group_node;
          total = 0;
          open = true;
        }
        total += edges;
        auto [it, inserted] = by_label.try_emplace(label, nullptr);
        if (inserted) it->second = &counts[{direction, label}];
        it->second->push_back({group_node, capped(edges)});
      });
      // No later group follows the last node, so its total is stored here; with no groups at all
      // this does nothing.
      close_node();
    }
    return collect_adjacency_planner_stats(std::move(counts));
  });
}

}  // namespace quarvelle
