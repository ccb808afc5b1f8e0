// The candidate edges of a fixed edge pattern read from the edges themselves, before any
// endpoint is bound: the pattern becomes one edge query per label, each planned by the edge query
// planner, and the planned candidates are collected under max_frontier. Only candidate ids come
// out; the executor resolves and verifies them through expand_graph_row_frontier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_ir/bound_pattern.h"
#include "query/edge_filter.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// What materialisation reads of a compiled edge pattern (a fixed edge or a variable-length
// piece).
struct EdgeCandidatePattern {
  const NormalizedEdgeFilter* filter = nullptr;
  std::span<const uint64_t> explicit_ids;
  const EdgeLabelIds* labels = nullptr;

  static EdgeCandidatePattern of(const BoundEdgePattern& p) {
    return {&p.filter, p.explicit_edge_ids, &p.label_ids};
  }
  static EdgeCandidatePattern of(const BoundVariableLengthPattern& p) {
    return {&p.filter, p.explicit_edge_ids, &p.label_ids};
  }
};

struct EdgeCandidateSourceResult {
  struct Materialized {
    // Ascending, unique.
    std::vector<uint64_t> ids;
    std::vector<IndexStateReport> reports;
    // The label queries' plan texts joined by "|", or "none".
    std::string source_text;
    // The plan texts of the label queries planned as an intersection, joined by "|".
    std::optional<std::string> intersection_text;
    // Asked for and held when every label query was run (not merely collected): parallel to
    // `ids`, each edge as that run verified it (newest version, label, both endpoints visible
    // under the cutoffs, the whole filter).
    std::optional<std::vector<EdgeMeta>> metas;
  };
  struct TooBroad {
    std::vector<IndexStateReport> reports;
    // The plan text of the label query that overflowed.
    std::string source_text;
  };
  struct PlannerRefused {};
  std::variant<Materialized, TooBroad, PlannerRefused> outcome;

  const Materialized* materialized() const { return std::get_if<Materialized>(&outcome); }
  const TooBroad* too_broad() const { return std::get_if<TooBroad>(&outcome); }
  bool planner_refused() const { return std::holds_alternative<PlannerRefused>(outcome); }
};

// Plans each label of the pattern (in list order; one unlabelled query without a label list) as
// an edge query limited to max_frontier + 1 and collects its candidates, or runs a full edge scan
// whose estimate fits max_frontier. The running union of the labels' ids is capped: more than
// max_frontier distinct ids is TooBroad. A planner refusal (InvalidOperation, such as an
// unanchored pattern without allow_full_scan) is PlannerRefused; other errors propagate. A
// never-matching filter or an empty label list is Materialized and empty without planning.
// `frontier_peak` is raised to the ids held after each label. With `with_metas`, the verified
// metadata comes along where every label query was run.
EdgeCandidateSourceResult materialize_edge_candidate_source(const ReadView& view, uint64_t max_frontier,
                                                            bool allow_full_scan,
                                                            const EdgeCandidatePattern& pattern,
                                                            PruneCutoffs cutoffs,
                                                            uint64_t& frontier_peak, bool with_metas = false);

// "alias:{alias}", or "hidden-edge" for a pattern without alias.
std::string edge_pattern_display_name(const BoundEdgePattern& pattern);

}  // namespace quarvelle
