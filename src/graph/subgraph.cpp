#include "graph/subgraph.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/interrupt.h"
#include "access/merged_read.h"
#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "graph/node_enumeration.h"
#include "read/point_reads.h"
#include "read/scan_support.h"
#include "read/source_list.h"

namespace quarvelle {

namespace {

// One level's newly reached nodes: each once, in discovery order.
struct LevelCandidates {
  std::vector<uint64_t> ids;
  absl::flat_hash_set<uint64_t> members;

  void add(uint64_t id) {
    if (members.insert(id).second) ids.push_back(id);
  }
};

}  // namespace

SubgraphResult extract_subgraph(const ReadView& view, const SubgraphRequest& request) {
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  const ResolvedLabelFilter nodes =
      resolve_label_filter(view.labels->node_names_to_ids, request.node_label_filter);
  SubgraphResult result;
  if (nodes.kind == ResolvedLabelFilter::Kind::NoMatch) return result;
  const SourceList list = source_list_of(view);
  std::optional<NodeRecord> start = get_node_record_at(list, request.start_node_id);
  if (!start || is_record_pruned(view, *start) || !label_filter_matches(nodes, start->labels)) {
    return result;
  }

  const bool labelled = nodes.kind == ResolvedLabelFilter::Kind::Labels;
  const PrunedNodeLookup pruned = pruned_node_lookup(view);
  absl::flat_hash_set<uint64_t> visited{request.start_node_id};
  absl::flat_hash_set<uint64_t> rejected;
  absl::flat_hash_set<uint64_t> edge_seen;
  std::vector<NodeRecord> node_list;
  node_list.push_back(std::move(*start));
  std::vector<EdgeRecord> edge_list;
  std::vector<uint64_t> frontier{request.start_node_id};

  // An edge label filter naming no registered label follows no edge.
  for (uint32_t depth = 0; depth < request.max_depth && !edges.unmatched(); ++depth) {
    check_interrupt_now();
    const NeighborMap reached =
        expand_neighbors_batch(list, frontier, request.direction, edges.filter(),
                               request.at_epoch, std::nullopt, &pruned);
    LevelCandidates candidates;
    std::vector<std::pair<uint64_t, uint64_t>> pending;  // (edge id, neighbour)
    std::vector<uint64_t> level_edges;
    for (const uint64_t u : frontier) {
      check_interrupt();
      const auto it = reached.find(u);
      if (it == reached.end()) continue;
      for (const NeighborEntry& e : it->second) {
        if (visited.contains(e.node_id)) {
          if (edge_seen.insert(e.edge_id).second) level_edges.push_back(e.edge_id);
        } else if (!rejected.contains(e.node_id)) {
          pending.emplace_back(e.edge_id, e.node_id);
          candidates.add(e.node_id);
        }
      }
    }
    // With a label filter the accepted nodes come back ascending; without, in discovery order.
    std::vector<uint64_t> accepted =
        labelled ? filter_nodes_by_label(list, candidates.ids, nodes, nullptr) : candidates.ids;
    const absl::flat_hash_set<uint64_t> accepted_set(accepted.begin(), accepted.end());
    for (const auto& [edge_id, neighbour] : pending) {
      if (accepted_set.contains(neighbour) && edge_seen.insert(edge_id).second) {
        level_edges.push_back(edge_id);
      }
    }
    visited.insert(accepted.begin(), accepted.end());
    if (labelled) {
      for (const uint64_t id : candidates.ids) {
        if (!accepted_set.contains(id)) rejected.insert(id);
      }
    }
    for (std::optional<EdgeRecord>& record : source_list_get_many(list, level_edges)) {
      if (record) edge_list.push_back(std::move(*record));
    }
    // A node accepted but gone (or hidden) by now stays visited, neither listed nor expanded.
    std::vector<std::optional<NodeRecord>> records = get_nodes_unpruned(view, accepted);
    frontier.clear();
    for (std::optional<NodeRecord>& record : records) {
      if (!record) continue;
      frontier.push_back(record->id);
      node_list.push_back(std::move(*record));
    }
    if (frontier.empty()) break;
  }

  result.nodes = node_records_into_views(std::move(node_list), *view.labels);
  result.edges = edge_records_into_views(std::move(edge_list), *view.labels);
  return result;
}

std::vector<std::optional<NodeRecord>> get_nodes_unpruned(const ReadView& view,
                                                          std::span<const uint64_t> ids) {
  std::vector<std::optional<NodeRecord>> records = merged_node_records(source_list_of(view), ids);
  if (view.sources->prune_policies.empty()) return records;
  const auto cutoffs = scan_support::compile_view_cutoffs(view);
  for (std::optional<NodeRecord>& record : records) {
    if (record && is_pruned(*cutoffs, record->labels, record->updated_at, record->weight)) {
      record.reset();
    }
  }
  return records;
}

std::vector<NodeViewData> node_records_into_views(std::vector<NodeRecord> records,
                                                  const LabelCatalog& labels) {
  std::vector<NodeViewData> views;
  views.reserve(records.size());
  for (NodeRecord& record : records) views.push_back(node_records_to_views(std::move(record), labels));
  return views;
}

std::vector<EdgeViewRecord> edge_records_into_views(std::vector<EdgeRecord> records,
                                                    const LabelCatalog& labels) {
  std::vector<EdgeViewRecord> views;
  views.reserve(records.size());
  for (EdgeRecord& record : records) {
    const SharedLabelName name = label_name_for_id(labels.edge_ids_to_names, record.label_id);
    if (!name) {
      throw EngineError::invalid_operation(
          fmt::format("edge record {} references missing edge-label label_id {}", record.id,
                      record.label_id));
    }
    views.push_back(EdgeViewRecord{std::move(record), *name});
  }
  return views;
}

}  // namespace quarvelle
