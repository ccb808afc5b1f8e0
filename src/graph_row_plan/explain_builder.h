// The collector of a graph-row explain while a plan is prepared: plan items and row operations in
// push order, notes without repeats in first-push order, warning names kept sorted and unique,
// and the aliases bound so far with their explicit ids, which edge planning reads to know what
// is bound at each point of the plan. Small renderers of plan texts sit beside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph_row_plan/plan_pattern.h"

namespace quarvelle {

struct GraphRowExplainItem {
  std::string kind;
  std::string detail;
  std::vector<GraphRowExplainItem> children;

  bool operator==(const GraphRowExplainItem&) const = default;
};

struct GraphRowRowOp {
  std::string kind;
  std::string detail;

  bool operator==(const GraphRowRowOp&) const = default;
};

struct GraphRowExplainBuilder {
  std::vector<GraphRowExplainItem> items;
  std::vector<GraphRowRowOp> row_ops;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;  // sorted, unique
  std::set<std::string, std::less<>> aliases;
  std::map<std::string, std::vector<uint64_t>, std::less<>> alias_ids;
};

void explain_text_push(GraphRowExplainBuilder& b, std::string kind, std::string detail);
void explain_row_op_push(GraphRowExplainBuilder& b, std::string kind, std::string detail);
void explain_note_push(GraphRowExplainBuilder& b, std::string note);
void push_explain_warning(GraphRowExplainBuilder& b, std::string_view warning);
// Inserts the alias; stores its ids sorted and distinct when there are any.
void record_alias_ids(GraphRowExplainBuilder& b, std::string_view alias, const std::optional<std::vector<uint64_t>>& ids);

// "none", or "{}@piece{}" entries (Optional, VariableLength) joined by "|".
std::string render_segment_barriers(std::span<const SegmentBarrier> barriers);
// "unconstrained", "empty/unknown-label" or "resolved_token_ids=[3, 7]".
std::string describe_edge_label_constraint(const std::optional<std::vector<uint32_t>>& labels);
// The sorted distinct reasons a filter leaves to verification: always_false,
// edge_property_projection, metadata_only, negated_filter.
std::vector<std::string> collect_edge_verifier_reasons(const NormalizedEdgeFilter& filter);
// ["a", "hidden-edge"]: each text in double quotes, with quotes and backslashes escaped.
std::string quoted_list(std::span<const std::string> texts);

inline std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The pattern direction as plan texts name it.
std::string_view direction_name(Direction d);

}  // namespace quarvelle
