// Subgraph extraction: the nodes and edges reached from one node within a number of hops,
// breadth-first and level by level, over the edges valid at one time in one direction, and the
// record conversions (label ids to names) behind its node and edge views.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "core/records.h"
#include "graph/neighbors.h"
#include "manifest/label_registry.h"
#include "read/node_view_data.h"

namespace quarvelle {

// An edge record with its label's name.
struct EdgeViewRecord {
  EdgeRecord record;
  std::string label;
};

struct SubgraphRequest {
  uint64_t start_node_id = 0;
  uint32_t max_depth = 0;
  Direction direction = Direction::Outgoing;
  // Absent or empty: every edge label.
  std::optional<std::vector<std::string>> edge_label_filter;
  std::optional<NodeLabelFilter> node_label_filter;
  // Absent: each level reads the wall-clock now.
  std::optional<int64_t> at_epoch;
};

struct SubgraphResult {
  std::vector<NodeViewData> nodes;  // in the order accepted, the start node first
  std::vector<EdgeViewRecord> edges;  // level after level
};

// Empty when the start node is unknown, deleted, hidden by a prune policy or fails the node
// label filter; the start node alone for max_depth 0 or an edge label filter naming no
// registered label. Label name errors are InvalidOperation; records whose label id has no name
// fail with the conversions' InvalidOperation.
SubgraphResult extract_subgraph(const ReadView& view, const SubgraphRequest& request);

// One optional record per id, in input order: present for a live node that no prune policy of
// the view hides at the wall-clock now.
std::vector<std::optional<NodeRecord>> get_nodes_unpruned(const ReadView& view,
                                                          std::span<const uint64_t> ids);

// The records with their label ids named through the catalog, in input order; InvalidOperation
// "node record {} references missing node label_id {}" or "edge record {} references missing
// edge-label label_id {}" for the first id without a name.
std::vector<NodeViewData> node_records_into_views(std::vector<NodeRecord> records,
                                                  const LabelCatalog& labels);
std::vector<EdgeViewRecord> edge_records_into_views(std::vector<EdgeRecord> records,
                                                    const LabelCatalog& labels);

}  // namespace quarvelle
