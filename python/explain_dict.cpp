/*
 * Turns the explain record of a node or edge query into nested Python dictionaries.
 * node_edge_explain_to_dict drives the work: it walks the plan tree through the recursive
 * plan_node_to_dict, then adds the estimate, the texts and the label inputs. Records taken by
 * value are consumed, with their strings moved out, while the plan tree is only read. A Python
 * dict keeps insertion order, so the order of the setter calls is the order the caller sees.
 */
#include "explain_dict.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "result_dict.h"

namespace quarvelle::py {
namespace {

// By QueryPlanNode position.
constexpr std::array<const char*, 28> kPlanNodeKinds = {
    "explicit_ids",
    "key_lookup",
    "node_label_index",
    "node_label_any_index",
    "property_equality_index",
    "property_range_index",
    "timestamp_index",
    "adjacency_expansion",
    "explicit_edge_ids",
    "edge_label_index",
    "edge_triple_index",
    "edge_endpoint_adjacency",
    "edge_weight_index",
    "edge_updated_at_index",
    "edge_validity_index",
    "edge_metadata_scan",
    "edge_property_equality_index",
    "edge_property_range_index",
    "intersect",
    "union",
    "verify_node_filter",
    "verify_edge_filter",
    "verify_edge_predicates",
    "fallback_node_label_scan",
    "fallback_full_node_scan",
    "fallback_edge_label_scan",
    "fallback_full_edge_scan",
    "empty_result",
};

PyRef new_dict() { return check_new(PyDict_New()); }

PyRef label_input_to_dict(ExplainLabelInput input) {
  PyRef dict = new_dict();
  dict_set_opt_string(dict.get(), "alias", std::move(input.alias));
  dict_set_string(dict.get(), "name", std::move(input.name));
  dict_set_bool(dict.get(), "known", input.known);
  // Starts out empty and stays so for a mode other than Any and All, so the entry then carries no
  // mode text.
  std::optional<std::string> mode;
  if (input.mode == ExplainLabelMode::Any) mode = "any";
  if (input.mode == ExplainLabelMode::All) mode = "all";
  dict_set_opt_string(dict.get(), "mode", std::move(mode));
  return dict;
}

std::vector<PyRef> label_inputs_to_dicts(std::vector<ExplainLabelInput> inputs) {
  std::vector<PyRef> dicts;
  dicts.reserve(inputs.size());
  for (ExplainLabelInput& input : inputs) dicts.push_back(label_input_to_dict(std::move(input)));
  return dicts;
}

}  // namespace

// Recurses once per child, so the nesting of the result mirrors the tree.
PyRef plan_node_to_dict(const QueryPlanTree& node) {
  PyRef dict = new_dict();
  // The enum value is used as an index without a range check, so the table and QueryPlanNode must
  // keep the same order: 0 gives "explicit_ids" and 18 gives "intersect".
  dict_set_string(dict.get(), "kind", kPlanNodeKinds[static_cast<size_t>(node.node)]);
  // A kind that takes several inputs gets the "inputs" list even when it has no children. A kind
  // with a single input gets "input" only if a child exists; otherwise the key is left out, not
  // set to None.
  if (plan_node_has_inputs(node.node)) {
    std::vector<PyRef> inputs;
    inputs.reserve(node.children.size());
    for (const QueryPlanTree& child : node.children) inputs.push_back(plan_node_to_dict(child));
    dict_set_object_list(dict.get(), "inputs", std::move(inputs));
  } else if (plan_node_has_input(node.node) && !node.children.empty()) {
    dict_set_object(dict.get(), "input", plan_node_to_dict(node.children.front()));
  }
  return dict;
}

PyRef explain_public_inputs_to_dict(ExplainPublicInputs inputs) {
  PyRef dict = new_dict();
  dict_set_object_list(dict.get(), "node_labels", label_inputs_to_dicts(std::move(inputs.node_labels)));
  dict_set_object_list(dict.get(), "edge_labels", label_inputs_to_dicts(std::move(inputs.edge_labels)));
  return dict;
}

PyRef node_edge_explain_to_dict(QueryExplain explain) {
  PyRef dict = new_dict();
  // Every kind other than NodeQuery is labelled "edge_query", so a new kind would need its own
  // case here.
  dict_set_string(dict.get(), "kind",
                  explain.kind == QueryExplainKind::NodeQuery ? "node_query" : "edge_query");
  dict_set_object(dict.get(), "root", plan_node_to_dict(explain.root));
  dict_set_opt_u64(dict.get(), "estimated_candidates", explain.estimated_candidates);
  std::vector<std::string> warnings;
  warnings.reserve(explain.warnings.size());
  for (PlanWarning w : explain.warnings) warnings.emplace_back(plan_warning_text(w));
  dict_set_string_list(dict.get(), "warnings", std::move(warnings));
  std::vector<std::string> notes;
  notes.reserve(explain.notes.size());
  for (PlanNote n : explain.notes) notes.emplace_back(plan_note_text(n));
  dict_set_string_list(dict.get(), "notes", std::move(notes));
  dict_set_object(dict.get(), "public_inputs",
                  explain_public_inputs_to_dict(std::move(explain.public_inputs)));
  return dict;
}

}  // namespace quarvelle::py
