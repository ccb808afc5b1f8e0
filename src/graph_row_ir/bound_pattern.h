// A lowered graph-row query normalised against one read view: node patterns as normalised node
// queries with their slots, and the pattern pieces of each scope (the top level, or the inside of
// one optional group) bound to slots: edges with resolved labels, explicit ids and normalised
// filters, runs of consecutive edges as segments, and the ordered steps (segment, variable-length
// piece, fixed path, optional group) the graph-row planner turns into its runtimes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/projection_needs.h"
#include "query/edge_filter.h"
#include "query/plan_warning.h"
#include "query/query_normalise.h"

namespace quarvelle {

// Ordered by kind (Node < Edge < Path < Scalar < HiddenOccurrence), then index.
struct BindingSlotOrder {
  bool operator()(const BindingSlot& a, const BindingSlot& b) const { return binding_slot_less(a, b); }
};
using BindingSlotSet = absl::btree_set<BindingSlot, BindingSlotOrder>;

struct NormalizedNodePattern {
  // No limit, no after, no keys (they became ids).
  NormalizedNodeQuery query;
  std::string alias;
  BindingSlot slot;  // kind Node
};

struct BoundEdgePattern {
  // MatchAll when the piece has no filter.
  NormalizedEdgeFilter filter;
  // Ascending, distinct; empty without alias or without pinned ids.
  std::vector<uint64_t> explicit_edge_ids;
  std::vector<PlanWarning> warnings;
  std::optional<std::string> alias;
  // Absent: any label; present and empty: no label can match.
  std::optional<std::vector<uint32_t>> label_ids;
  BindingSlot from_slot;
  BindingSlot to_slot;
  // Exactly one of the two is present.
  std::optional<BindingSlot> edge_slot;
  std::optional<BindingSlot> hidden_slot;
  Direction direction = Direction::Outgoing;
  std::string from_alias;
  std::string to_alias;
};

// A variable-length piece ready to run.
struct BoundVariableLengthPattern {
  NormalizedEdgeFilter filter;
  std::string from_alias;
  std::string to_alias;
  std::vector<uint64_t> explicit_edge_ids;
  std::vector<PlanWarning> warnings;
  std::optional<std::string> path_alias;
  std::optional<std::string> edge_alias;
  std::optional<std::vector<uint32_t>> label_ids;
  BindingSlot from_slot;
  BindingSlot to_slot;
  std::optional<BindingSlot> path_slot;
  std::optional<BindingSlot> edge_slot;
  // Present exactly when neither alias is given.
  std::optional<BindingSlot> hidden_slot;
  uint64_t piece_position = 0;
  Direction direction = Direction::Outgoing;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
};

// A maximal run of consecutive edge pieces of a scope.
struct PatternSegment {
  // Positions in the scope's `edges`, in piece order.
  std::vector<uint64_t> edges;
  // The variable-length pieces (true) and optional groups (false) bound since the previous
  // segment, as (piece position, variable-length).
  std::vector<std::pair<uint64_t, bool>> barriers;
};

struct FixedPathEdgeSlot {
  enum class Kind : uint8_t { Named, Hidden };
  Kind kind = Kind::Named;
  BindingSlot slot;
};

struct BoundFixedPath {
  std::string alias;
  std::vector<BindingSlot> node_slots;
  std::vector<FixedPathEdgeSlot> edge_slots;
  BindingSlot path_slot;
};

struct BoundGraphPattern;

struct BoundOptionalWhere {
  BoundGraphRowExpr expr;
  // Need class residual, finalised.
  ProjectionNeedSet needs;
};

struct BoundOptionalGroup {
  Box<BoundGraphPattern> inner;
  // Slots bound in the enclosing scope when the group is reached.
  std::vector<BindingSlot> left_slots;
  // Of those, the ones the group's pieces or its where_ reference.
  std::vector<BindingSlot> dependency_slots;
  // Bound by the group and not before it.
  std::vector<BindingSlot> introduced_slots;
  std::optional<BoundOptionalWhere> where_;
  // The group's position in the enclosing scope, and its direct piece count.
  uint64_t piece_index = 0;
  uint64_t pieces = 0;
};

struct BindingStep {
  struct Segment {
    uint64_t segment = 0;  // position in `segments`
  };
  std::variant<Segment, BoundVariableLengthPattern, BoundFixedPath, BoundOptionalGroup> step;
};

struct BoundGraphPattern {
  // Every node pattern of the query, in request order (each scope holds its own copy).
  std::vector<NormalizedNodePattern> nodes;
  std::vector<BoundEdgePattern> edges;
  std::vector<PatternSegment> segments;
  std::vector<BindingStep> steps;
  // Each code at most once, in order of first appearance.
  std::vector<PlanWarning> warnings;
  absl::btree_map<std::string, uint64_t> node_index;
};

// Node patterns to normalised node queries (keys looked up among the visible nodes and merged
// into the ids), then the top-level pieces bound by bind_graph_row_pattern.
BoundGraphPattern normalize_graph_row_query(const ReadView& view, const LoweredGraphRowQuery& query);

// Binds the pieces of one scope (`scope` is the path of enclosing optional group positions).
// `hidden_counter` is shared by every scope of one normalisation; `bound` is the enclosing
// scope's bound slot set, updated in place.
BoundGraphPattern bind_graph_row_pattern(const ReadView& view, const LoweredGraphRowQuery& query,
                                         const std::vector<GraphPatternPiece>& pieces,
                                         const std::vector<uint64_t>& scope,
                                         std::vector<NormalizedNodePattern> nodes,
                                         absl::btree_map<std::string, uint64_t> node_index,
                                         uint64_t& hidden_counter, BindingSlotSet& bound);

BoundVariableLengthPattern bind_variable_length_pattern(const ReadView& view, uint64_t piece_position,
                                                        const GraphVariableLengthPattern& piece,
                                                        const BindingSchema& schema,
                                                        const EdgeIdsByAlias& edge_ids_by_alias,
                                                        uint64_t& hidden_counter);

// An owned copy of a node pattern's query.
NormalizedNodeQuery node_query_from_pattern(const NormalizedNodePattern& pattern);

}  // namespace quarvelle
