/*
 * Builds the export in two passes over one view: first the visible nodes and their label table,
 * then the outgoing edges of those nodes. Node ids are listed once and drive everything after:
 * metadata is read in their order, neighbours are expanded from them, and the position index built
 * on them decides which edge targets are kept. Label ids are turned into dense positions as the
 * tables fill, and a label id with no name ends the call with an error.
 */
#include "graph/adjacency_export.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/interrupt.h"
#include "access/merged_read.h"
#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "graph/node_enumeration.h"
#include "read/scan_support.h"

namespace quarvelle {

AdjacencyExport export_adjacency(const ReadView& view, const AdjacencyExportRequest& request) {
  const ResolvedLabelFilter nodes =
      resolve_label_filter(view.labels->node_names_to_ids, request.node_label_filter);
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  AdjacencyExport out;
  // Tested only after the edge filter is resolved, so an error in the edge label names is raised
  // even when no node can match.
  if (nodes.kind == ResolvedLabelFilter::Kind::NoMatch) return out;
  const auto cutoffs = scan_support::compile_view_cutoffs(view);
  const SourceList list = source_list_of(view);
  out.node_ids = list_visible_node_ids(view, nodes, scan_support::cutoff_span(cutoffs));
  if (out.node_ids.empty()) return out;
  const NodePositionIndex positions(out.node_ids);

  const std::vector<NodeMeta> metas = merged_node_metas(list, out.node_ids);
  // Filled with placeholder zeros first and numbered afterwards, because a position is known only
  // once every label id is collected. If the nodes carry ids 7 and 3, the ordered map gives 3
  // position 0 and 7 position 1.
  absl::btree_map<uint32_t, uint32_t> label_positions;
  for (size_t i = 0; i < metas.size(); ++i) {
    if (metas[i].state != kNodeMetaLive) {
      throw EngineError::invalid_operation(fmt::format(
          "export node {} is not live in latest visibility metadata", out.node_ids[i]));
    }
    for (const uint32_t label : metas[i].labels.ids()) label_positions.emplace(label, 0);
  }
  for (auto& [label, position] : label_positions) {
    const SharedLabelName name = label_name_for_id(view.labels->node_ids_to_names, label);
    if (!name) {
      throw EngineError::invalid_operation(fmt::format(
          "export node label side table references missing node label_id {}", label));
    }
    position = static_cast<uint32_t>(out.node_labels.size());
    out.node_labels.push_back(*name);
  }
  out.node_label_indexes = export_adjacency_label_index(metas, label_positions);

  const PrunedNodeLookup pruned = pruned_node_lookup(view);
  const NeighborMap reached = expand_neighbors_batch(list, out.node_ids, Direction::Outgoing,
                                                     edges.filter(), std::nullopt, std::nullopt,
                                                     &pruned);
  absl::flat_hash_map<uint32_t, uint32_t> edge_label_positions;
  // Walking node_ids rather than the map is what gives the edges their ascending from_id order.
  for (const uint64_t from : out.node_ids) {
    check_interrupt();
    const auto it = reached.find(from);
    if (it == reached.end()) continue;
    for (const NeighborEntry& e : it->second) {
      // Must come before the label is registered, or edge_labels would list labels whose only
      // edges lead to nodes left out.
      if (!positions.contains(e.node_id)) continue;
      // The size is read before the name is appended, so it is the new label's index; edges
      // labelled 9, 4, 9 get 0, 1, 0.
      auto [slot, added] = edge_label_positions.try_emplace(
          e.label, static_cast<uint32_t>(out.edge_labels.size()));
      if (added) {
        const SharedLabelName name = label_name_for_id(view.labels->edge_ids_to_names, e.label);
        if (!name) {
          throw EngineError::invalid_operation(fmt::format(
              "export edge {} references missing edge-label label_id {}", e.edge_id, e.label));
        }
        out.edge_labels.push_back(*name);
      }
      std::optional<double> weight;
      if (request.include_weights) weight = static_cast<double>(e.weight);
      out.edges.push_back(ExportedEdge{from, e.node_id, slot->second, weight});
    }
  }
  return out;
}

std::vector<std::vector<uint32_t>> export_adjacency_label_index(
    std::span<const NodeMeta> metas, const absl::btree_map<uint32_t, uint32_t>& positions) {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(metas.size());
  for (const NodeMeta& meta : metas) {
    std::vector<uint32_t>& entry = out.emplace_back();
    entry.reserve(meta.labels.size());
    // Throws if a label has no position, so the map must cover every label in metas.
    for (const uint32_t label : meta.labels.ids()) entry.push_back(positions.at(label));
  }
  return out;
}

}  // namespace quarvelle
