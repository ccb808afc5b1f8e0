// What the graph-row planner reads of a normalised pattern, gathered once per plan: for every
// edge pattern its endpoints, labels, direction, what its filter implies for planning and the
// summary of its candidate source; for every node pattern its alias, node query, explicit ids
// and target selectivity; and the required segments. Anchor choice, the fanout simulation and
// the physical-plan explain all work from this one value, so each edge's candidate source is
// planned once however many anchors are costed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "core/bounds.h"
#include "core/engine_error.h"
#include "memtable/memtable_adjacency.h"
#include "plan/node_candidate_plan.h"
#include "plan/candidate_plan.h"
#include "query/edge_filter.h"
#include "query/plan_warning.h"
#include "query/query_normalise.h"

namespace quarvelle {

inline constexpr uint64_t kFrontierClamp = 65537;
inline constexpr uint64_t kUnknownEstimate = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kDoubledUnknownEstimate = 2 * kUnknownEstimate;

// Edge source modes as the executor and explain number them; 6 marks an edge without one.
enum class EdgeSourceMode : uint8_t {
  ExplicitEdgeIds = 0,
  EndpointAdjacency = 1,
  EdgeCandidateSource = 2,
  MixedEndpointAndEdgeSource = 3,
  EmptyResult = 4,
  SkippedEmptyFrontier = 5,
  Undecided = 6,
};

// How an edge pattern's candidates can be found with nothing bound.
struct EdgeSourcePlan {
  enum class Kind : uint8_t {
    UnknownEstimate = 0,
    Estimated = 1,
    // No legal unbound source without the full-scan opt-in.
    NeedsFullScan = 2,
  };
  Kind kind = Kind::NeedsFullScan;
  uint64_t estimate = 0;
  CandidateCost cost;
  std::string description;
  std::vector<PlanWarning> warnings;
};

struct PlannerEdge {
  std::string from_alias;
  std::string to_alias;
  std::optional<std::string> alias;
  // Absent: every label; present and empty: no label can match.
  std::optional<std::vector<uint32_t>> label_ids;
  Direction direction = Direction::Outgoing;
  // Ascending, distinct.
  std::vector<uint64_t> explicit_ids;
  NormalizedEdgeFilter filter;
  EdgeSourcePlan source;

  bool always_false() const { return filter.is_match_none(); }
  // "alias:{}" or "hidden-edge", the edge's name in every plan text.
  std::string name() const;
};

// A node pattern's own estimate against the estimate of scanning all nodes, kept when smaller.
struct TargetSelectivity {
  uint64_t estimate = 0;
  uint64_t reference = 0;
};

// The node query of a pattern planned as a driver (limit max_intermediate_bindings + 1), or why
// it cannot be.
struct DriverPlan {
  std::optional<NodeQueryPlan> plan;
  std::optional<EngineError> error;
};

struct PlannerNode {
  std::string alias;
  NormalizedNodeQuery query;
  // Absent when the pattern names none.
  std::optional<std::vector<uint64_t>> ids;
  std::optional<TargetSelectivity> selectivity;
  // Planned once, on first use, for anchor choice and the physical plan alike.
  mutable std::shared_ptr<const DriverPlan> driver_plan;

  // Whether the pattern restricts its candidates at all: explicit ids, a label filter or a filter.
  bool constrained() const;
};

enum class BarrierKind : uint8_t { Optional, VariableLength };

struct SegmentBarrier {
  uint64_t piece_index = 0;
  BarrierKind kind = BarrierKind::Optional;
};

// A run of required fixed edges between barriers.
struct PlannerSegment {
  // Edge indexes in pattern order.
  std::vector<uint64_t> edges;
  std::vector<SegmentBarrier> barriers_before;
};

// The limits and flags of the request that planning reads.
struct GraphRowPlanSettings {
  bool explicit_at_epoch = false;
  bool allow_full_scan = false;
  uint64_t max_intermediate_bindings = 0;
  uint64_t max_frontier = 0;
  uint64_t max_order_materialization = 0;
};

struct PlannerPattern {
  std::vector<PlannerNode> nodes;
  std::vector<PlannerEdge> edges;
  std::vector<PlannerSegment> segments;
  std::map<std::string, uint64_t, std::less<>> node_index;
};

// The node's driver plan against the view, planned on first use.
const DriverPlan& driver_plan_of(const ReadView& view, const GraphRowPlanSettings& settings, const PlannerNode& node);

// The executor's source mode for an edge that no hop placed: explicit ids, the empty result for
// an always-false filter or an empty label list, else adjacency when the edge has no unbound
// source and its candidate source otherwise.
EdgeSourceMode query_order_edge_mode(const PlannerEdge& edge);

}  // namespace quarvelle
