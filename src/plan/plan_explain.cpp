/*
 * Turns a planned query tree into explain output in two stages. Conversion walks an EdgePlan
 * recursively into a QueryPlanTree, and edge_query_explain wraps that tree in its verification
 * node and gathers the estimate, warnings and inputs. Rendering then walks a QueryPlanTree depth
 * first, appending to one shared string, either on one line or indented. Both renderers use the
 * same name table and the same two predicates to decide whether a node prints a list, a single
 * input or just its name.
 */
#include "plan/plan_explain.h"

#include <array>

namespace quarvelle {

namespace {

using P = QueryPlanNode;

// Indexed by the numeric value of QueryPlanNode, so entries must stay in the enum's order; a
// variant added in the middle of the enum shifts every later name.
constexpr std::array<std::string_view, 28> kNodeNames = {
    "ExplicitIds",           "KeyLookup",
    "NodeLabelIndex",        "NodeLabelAnyIndex",
    "PropertyEqualityIndex", "PropertyRangeIndex",
    "TimestampIndex",        "AdjacencyExpansion",
    "ExplicitEdgeIds",       "EdgeLabelIndex",
    "EdgeTripleIndex",       "EdgeEndpointAdjacency",
    "EdgeWeightIndex",       "EdgeUpdatedAtIndex",
    "EdgeValidityIndex",     "EdgeMetadataScan",
    "EdgePropertyEqualityIndex", "EdgePropertyRangeIndex",
    "Intersect",             "Union",
    "VerifyNodeFilter",      "VerifyEdgeFilter",
    "VerifyEdgePredicates",  "FallbackNodeLabelScan",
    "FallbackFullNodeScan",  "FallbackEdgeLabelScan",
    "FallbackFullEdgeScan",  "EmptyResult",
};

// Indexed by PlanNote code in the same way, so the order here follows the enum.
constexpr std::array<std::string_view, kPlanNoteCount> kNoteTexts = {
    "node_label_any_dedupe_before_pagination",
    "node_label_any_final_verification",
    "node_label_all_superset_verification",
    "stale_node_label_membership_verification",
};

// Answers "input" for leaves too, so callers rule leaves out first.
std::string_view field_name(P node) { return plan_node_has_inputs(node) ? "inputs" : "input"; }

void append_text(std::string& out, const QueryPlanTree& tree) {
  out += query_plan_node_name(tree.node);
  if (!plan_node_has_inputs(tree.node) && !plan_node_has_input(tree.node)) return;
  out += " { ";
  out += field_name(tree.node);
  out += ": ";
  if (plan_node_has_inputs(tree.node)) {
    out += '[';
    // An Intersect or Union without children still prints its brackets, as in "Union { inputs: []
    // }".
    for (size_t i = 0; i < tree.children.size(); ++i) {
      if (i > 0) out += ", ";
      append_text(out, tree.children[i]);
    }
    out += ']';
  } else if (!tree.children.empty()) {
    append_text(out, tree.children.front());
  }
  out += " }";
}

void indent(std::string& out, size_t level) { out.append(level * 4, ' '); }

// The caller has already indented the first line; `level` is the depth of that line and places the
// closing brace. No newline follows the brace, so the parent can add its own ",".
void append_multiline(std::string& out, const QueryPlanTree& tree, size_t level) {
  out += query_plan_node_name(tree.node);
  if (!plan_node_has_inputs(tree.node) && !plan_node_has_input(tree.node)) return;
  out += " {\n";
  indent(out, level + 1);
  out += field_name(tree.node);
  out += ": ";
  if (plan_node_has_inputs(tree.node)) {
    out += "[\n";
    for (const QueryPlanTree& child : tree.children) {
      indent(out, level + 2);
      // List elements sit two levels deeper, one for the field and one for the list. A single
      // input continues its field's line and so goes only one level deeper.
      append_multiline(out, child, level + 2);
      out += ",\n";
    }
    indent(out, level + 1);
    out += ']';
  } else if (!tree.children.empty()) {
    append_multiline(out, tree.children.front(), level + 1);
  }
  out += ",\n";
  indent(out, level);
  out += '}';
}

}  // namespace

std::string_view query_plan_node_name(QueryPlanNode node) {
  return kNodeNames[static_cast<size_t>(node)];
}

bool plan_node_has_inputs(QueryPlanNode node) { return node == P::Intersect || node == P::Union; }

bool plan_node_has_input(QueryPlanNode node) {
  return node == P::VerifyNodeFilter || node == P::VerifyEdgeFilter || node == P::VerifyEdgePredicates;
}

std::string plan_node_text(const QueryPlanTree& tree) {
  std::string out;
  append_text(out, tree);
  return out;
}

std::string plan_node_text_multiline(const QueryPlanTree& tree) {
  std::string out;
  append_multiline(out, tree, 0);
  return out;
}

QueryPlanNode edge_plan_variant_code(EdgeSourceKind kind) { return edge_source_kind_costs(kind).explain; }

QueryPlanTree edge_plan_to_plan_node(const EdgePlan& plan) {
  QueryPlanTree tree;
  // A default tree is already EmptyResult.
  if (plan.is_empty_result()) return tree;
  if (const EdgePlanSource* s = plan.source()) {
    tree.node = edge_plan_variant_code(s->kind);
    return tree;
  }
  const bool all = plan.intersect() != nullptr;
  tree.node = all ? P::Intersect : P::Union;
  // A plan that is neither empty, a source nor an intersection is taken to be a union, and
  // union_of() is dereferenced without a check.
  for (const EdgePlan& input : all ? plan.intersect()->inputs : plan.union_of()->inputs) {
    tree.children.push_back(edge_plan_to_plan_node(input));
  }
  return tree;
}

std::string_view plan_note_text(PlanNote note) { return kNoteTexts[static_cast<size_t>(note)]; }

QueryExplain edge_query_explain(const EdgeQueryPlan& plan, ExplainPublicInputs inputs) {
  QueryExplain explain;
  explain.kind = QueryExplainKind::EdgeQuery;
  // Estimated on the bare candidate plan, so verification does not lower the number.
  explain.estimated_candidates = edge_candidate_estimate(plan.root).estimated_candidates;
  explain.root.node = P::VerifyEdgeFilter;
  explain.root.children.push_back(edge_plan_to_plan_node(plan.root));
  explain.warnings = plan.warnings;
  explain.public_inputs = std::move(inputs);
  return explain;
}

}  // namespace quarvelle
