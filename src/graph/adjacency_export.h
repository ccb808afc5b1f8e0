// The whole visible graph, or the part label filters select, in one index-based form for
// building adjacency matrices: ascending node ids, a table of node label names with each node's
// positions in it, a table of edge label names, and one record per directed edge valid now.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "access/read_snapshot.h"
#include "graph/neighbors.h"
#include "memtable/memtable_read.h"

namespace quarvelle {

struct ExportedEdge {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t edge_label_index = 0;  // position in edge_labels
  std::optional<double> weight;   // the stored 32-bit weight, widened; none without weights

  bool operator==(const ExportedEdge&) const = default;
};

struct AdjacencyExport {
  std::vector<uint64_t> node_ids;  // ascending
  std::vector<std::string> node_labels;  // by ascending label id
  std::vector<std::vector<uint32_t>> node_label_indexes;  // per node, positions in node_labels
  std::vector<std::string> edge_labels;  // in order of first appearance along the edges
  std::vector<ExportedEdge> edges;  // grouped by ascending from_id
};

struct AdjacencyExportRequest {
  std::optional<NodeLabelFilter> node_label_filter;
  // Absent or empty: every edge label.
  std::optional<std::vector<std::string>> edge_label_filter;
  bool include_weights = true;
};

// The node filter is resolved first, then the edge label names (their InvalidOperation errors
// end the call). Every exported edge has both ends among node_ids; a parallel edge is a record
// of its own, a self-loop one record. A view whose parts disagree fails with InvalidOperation
// "export node {} is not live in latest visibility metadata", "export node label side table
// references missing node label_id {}" or "export edge {} references missing edge-label
// label_id {}".
AdjacencyExport export_adjacency(const ReadView& view, const AdjacencyExportRequest& request);

// Each node's labels as positions, in the node's label-set order, through the map from node label
// id to position.
std::vector<std::vector<uint32_t>> export_adjacency_label_index(
    std::span<const NodeMeta> metas, const absl::btree_map<uint32_t, uint32_t>& positions);

}  // namespace quarvelle
