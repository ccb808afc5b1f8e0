// What the steps of a graph-row query read of the elements they bind, per need class: which
// properties and record fields of which node, edge and path aliases (and of which anonymous
// occurrences, by their ordinal) must be loaded before the step runs. An alias without an entry
// is not read at all; an empty need still marks the element as read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/btree_map.h>

#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/projection.h"

namespace quarvelle {

// The step a need serves. Only the final output may read every property.
enum class NeedClass : uint8_t { Verifier = 0, Residual = 1, Order = 2, Output = 3 };
// "verifier", "residual", "order", "output".
std::string_view need_class_name(NeedClass c);

struct NodeNeed {
  PropertySelection props;
  bool key = false;
  bool created_at = false;
  VectorSelection vectors = VectorSelection::None;
  // Whether a reader asks for the node's labels. Left on unless the need is known to read only
  // properties or fields other than the labels: a far node filtered by a property alone is then
  // read without its label runs.
  bool labels = true;
};

struct EdgeNeed {
  PropertySelection props;
  bool created_at = false;
};

struct PathNeed {
  std::optional<NodeNeed> start;
  std::optional<NodeNeed> end;
  std::optional<NodeNeed> nodes;
  std::optional<EdgeNeed> edges;
  bool node_elements = false;
  bool edge_elements = false;
};

struct ProjectionNeedSet {
  absl::btree_map<std::string, NodeNeed> nodes;
  absl::btree_map<std::string, EdgeNeed> edges;
  absl::btree_map<std::string, PathNeed> paths;
  // By hidden occurrence ordinal.
  absl::btree_map<uint64_t, EdgeNeed> hidden_edges;
  absl::btree_map<uint64_t, PathNeed> hidden_paths;

  bool empty() const {
    return nodes.empty() && edges.empty() && paths.empty() && hidden_edges.empty() &&
           hidden_paths.empty();
  }
};

// The four need groups of one query.
struct ProjectionNeeds {
  ProjectionNeedSet verifier;
  ProjectionNeedSet residual;
  ProjectionNeedSet order;
  ProjectionNeedSet output;
};

// --- Merging (each validates the new need's selections for the class first; on failure the
// entry is left as it was) ---

// None stays None; All only for Output ("PropertySelection::All is only valid for final output
// needs, not {} needs"); Keys sorted without repeats, an empty key refused ("projection property
// key must not be empty"). All failures InvalidOperation.
PropertySelection merge_property_selection(const PropertySelection& selection, NeedClass need_class);
void merge_node_need(absl::btree_map<std::string, NodeNeed>& map, const std::string& alias,
                     const NodeNeed& need, NeedClass need_class);
void merge_edge_need(absl::btree_map<std::string, EdgeNeed>& map, const std::string& alias,
                     const EdgeNeed& need, NeedClass need_class);
void merge_path_need(absl::btree_map<std::string, PathNeed>& map, const std::string& alias,
                     const PathNeed& need, NeedClass need_class);
void merge_hidden_edge_need(absl::btree_map<uint64_t, EdgeNeed>& map, uint64_t ordinal,
                            const EdgeNeed& need, NeedClass need_class);
void merge_hidden_path_need(absl::btree_map<uint64_t, PathNeed>& map, uint64_t ordinal,
                            const PathNeed& need, NeedClass need_class);
// Every entry of `fresh` merged into `group`.
void merge_projection_needs(ProjectionNeedSet& group, const ProjectionNeedSet& fresh,
                            NeedClass need_class);

// --- Collection from expressions ---

// Records what evaluating `expr` reads; a Property over a path alias fails with "graph row
// property expression cannot reference path alias '{}'".
void collect_projection_needs(const GraphRowExpr& expr, const BindingSchema& schema,
                              ProjectionNeedSet& set, NeedClass need_class);
// Every property selection normalised for the class (node, edge, path, hidden edge, hidden path
// maps in key order; a path's parts in the order nodes, edges, start, end).
ProjectionNeedSet finalize_need_set(ProjectionNeedSet set, NeedClass need_class);

// --- Staged loading ---

// Both selections at once: All covers everything, None adds nothing, keys are united sorted.
PropertySelection union_property_selection(const PropertySelection& a, const PropertySelection& b);
// What `wanted` asks beyond `loaded`: an entry whose every field `loaded` already covers is
// dropped, any other entry is kept whole (loading a field twice only merges it again).
ProjectionNeedSet subtract_projection_needs(const ProjectionNeedSet& wanted, const ProjectionNeedSet& loaded);
// The union of a path's start, end and all-nodes needs: the one node read a path alias needs;
// absent when all three parts are.
std::optional<NodeNeed> path_node_needs(const PathNeed& need);

}  // namespace quarvelle
