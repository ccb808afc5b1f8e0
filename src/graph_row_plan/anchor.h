// Where execution of one required segment starts: every legal node anchor (the candidates of an
// endpoint node pattern) and edge anchor (the candidate source of one of the segment's edges) is
// costed by its own source and by the fanout simulation, the alternatives are ordered by fixed
// criteria with deterministic tie-breaks, and the first wins. Without a legal alternative the
// segment keeps query order. Every alternative considered, legal or not, is kept for explain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row_plan/fanout.h"
#include "graph_row_plan/plan_pattern.h"

namespace quarvelle {

struct GraphRowInitialDriver {
  enum class Kind : uint8_t { EmptyBindingRow = 0, NodeAnchor = 1, EdgeAnchor = 2 };
  Kind kind = Kind::EmptyBindingRow;
  // The reason, the node alias or the edge name.
  std::string text = "no required fixed edge segment";
  // The node or edge pattern index of an anchor.
  uint64_t index = 0;

  static GraphRowInitialDriver empty_row(std::string reason) { return {Kind::EmptyBindingRow, std::move(reason), 0}; }
  static GraphRowInitialDriver node(std::string alias, uint64_t index) { return {Kind::NodeAnchor, std::move(alias), index}; }
  static GraphRowInitialDriver edge(std::string name, uint64_t index) { return {Kind::EdgeAnchor, std::move(name), index}; }
  // "EmptyBindingRow({})", "NodeAnchor(alias={}, index={})", "EdgeAnchor(edge={}, index={})".
  std::string display() const;
  bool operator==(const GraphRowInitialDriver&) const = default;
};

// The figures of a costed alternative as explain shows them.
struct GraphRowPlanCost {
  uint64_t cost_work = 0;
  uint64_t simulated_frontier = 0;
  bool fanout_complete = false;
  uint8_t confidence_rank = 0;
  uint8_t stale_risk_rank = 0;
  uint8_t hub_risk_rank = 0;
  bool frontier_capped = false;
  uint64_t source_rank = 0;
  std::string canonical_key;
};

struct GraphRowPlanAlternative {
  bool chosen = false;
  std::string kind;
  std::string description;
  std::optional<std::string> decision;
  std::optional<GraphRowPlanCost> cost;
};

struct AnchorCandidate {
  FanoutSimulation fanout;
  GraphRowInitialDriver driver;
  std::string kind;
  std::string detail;
};

struct AnchorDecision {
  GraphRowInitialDriver driver;
  std::vector<SegmentBarrier> barriers_before;
  std::vector<uint64_t> edge_order;
  std::vector<std::pair<uint64_t, EdgeSourceMode>> edge_modes;
  uint64_t segment = 0;
  std::vector<GraphRowPlanAlternative> alternatives;
};

// The name of the first criterion on which the two differ and whether `a` orders first on it;
// none when they are equal on all of them.
struct AnchorDifference {
  std::string_view criterion;
  bool a_first = false;
};
std::optional<AnchorDifference> compare_anchor_candidates(const AnchorCandidate& a, const AnchorCandidate& b);

// Fails only with the fanout simulation's error; a node pattern that cannot be planned is a
// rejected alternative.
AnchorDecision choose_segment_anchor(const ReadView& view, const GraphRowPlanSettings& settings,
                                     const PlannerPattern& pattern, const PlannerSegment& segment,
                                     uint64_t segment_number);

// Debug texts of explain: "Some(5)" or "None"; "[MissingReadyIndex, UsingFallbackScan]".
std::string optional_count_text(const std::optional<uint64_t>& n);
std::string warning_names_text(std::span<const PlanWarning> warnings);

}  // namespace quarvelle
