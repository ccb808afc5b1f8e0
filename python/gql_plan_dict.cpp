/*
 * Turns the plan of a GQL request into nested Python dictionaries. gql_plan_to_dict is the
 * outermost step and hands the read part, the mutation part and the caps to their own converters;
 * a mutation's read prefix leads back into gql_read_plan_to_dict, and a native plan goes on to the
 * explain converter. Plans are taken by value and their strings moved out, whereas caps are only
 * read. An optional part that is absent is written as None, so its key is present either way.
 */
#include "gql_plan_dict.h"

#include <string>
#include <utility>
#include <vector>

#include "explain_dict.h"
#include "result_dict.h"

namespace quarvelle::py {

namespace {

// The full-scan flag is a separate parameter because gql_plan_to_dict takes it from the plan
// itself, while the limits come from the request options.
PyRef gql_plan_caps_to_dict(const GqlRequestOptions& o, bool allow_full_scan) {
  PyRef d = check_new(PyDict_New());
  dict_set_bool(d.get(), "allow_full_scan", allow_full_scan);
  dict_set_u64(d.get(), "max_rows", o.max_rows);
  dict_set_u64(d.get(), "max_cursor_bytes", o.max_cursor_bytes);
  dict_set_u64(d.get(), "max_mutation_rows", o.max_mutation_rows);
  dict_set_u64(d.get(), "max_mutation_ops", o.max_mutation_ops);
  dict_set_u64(d.get(), "max_pipeline_rows", o.max_pipeline_rows);
  dict_set_u64(d.get(), "max_groups", o.max_groups);
  dict_set_u64(d.get(), "max_collect_items", o.max_collect_items);
  dict_set_u64(d.get(), "max_union_branches", o.max_union_branches);
  dict_set_u64(d.get(), "max_subquery_invocations", o.max_subquery_invocations);
  dict_set_u64(d.get(), "max_subquery_depth", o.max_subquery_depth);
  dict_set_u64(d.get(), "max_shortest_path_pairs", o.max_shortest_path_pairs);
  dict_set_u64(d.get(), "max_query_bytes", o.max_query_bytes);
  dict_set_u64(d.get(), "max_param_bytes", o.max_param_bytes);
  dict_set_u64(d.get(), "max_ast_depth", o.max_ast_depth);
  dict_set_u64(d.get(), "max_literal_items", o.max_literal_items);
  dict_set_u64(d.get(), "max_intermediate_bindings", o.max_intermediate_bindings);
  dict_set_u64(d.get(), "max_frontier", o.max_frontier);
  // The one limit here written through the 8-bit setter; the other numbers use the 64-bit one.
  dict_set_u8(d.get(), "max_path_hops", o.max_path_hops);
  dict_set_u64(d.get(), "max_paths_per_start", o.max_paths_per_start);
  dict_set_u64(d.get(), "max_order_materialization", o.max_order_materialization);
  dict_set_u64(d.get(), "max_skip", o.max_skip);
  return d;
}

// Py_NewRef adds the reference that steal then takes over, so the count of None stays balanced
// when the PyRef is dropped or stored.
PyRef gql_none() { return PyRef::steal(Py_NewRef(Py_None)); }

// Consumes the record: the references r and e below point into m, and their strings are moved out,
// so no field may be read again after it has been written.
PyRef gql_mutation_plan_to_dict(GqlMutationPlanRecord m) {
  PyRef d = check_new(PyDict_New());
  if (m.read_prefix) {
    GqlMutationReadPrefixPlan& r = *m.read_prefix;
    PyRef prefix = check_new(PyDict_New());
    // Reuses the converter for ordinary reads, so the target has the same keys as the "read" entry
    // of a query plan.
    dict_set_object(prefix.get(), "graph_row_target", gql_read_plan_to_dict(std::move(r.graph_row_target)));
    dict_set_string_list(prefix.get(), "internal_columns", std::move(r.internal_columns));
    dict_set_string_list(prefix.get(), "target_aliases", std::move(r.target_aliases));
    dict_set_u64(prefix.get(), "expression_columns", r.expression_columns);
    dict_set_object(d.get(), "read_prefix", std::move(prefix));
  } else {
    dict_set_object(d.get(), "read_prefix", gql_none());
  }
  // Starts at length 0 and grows by append, so a failure halfway leaves a valid shorter list and
  // no unfilled slots.
  PyRef ops = check_new(PyList_New(0));
  for (GqlMutationOperationEntry& e : m.operations) {
    PyRef entry = check_new(PyDict_New());
    dict_set_string(entry.get(), "op", std::move(e.op));
    dict_set_opt_string(entry.get(), "target_alias", std::move(e.target_alias));
    dict_set_string(entry.get(), "row_multiplicity", std::move(e.row_multiplicity));
    dict_set_string(entry.get(), "detail", std::move(e.detail));
    // PyList_Append takes its own reference, so entry may drop its one at the end of the pass. The
    // call reports failure through its return value, which is why that is checked.
    check_status(PyList_Append(ops.get(), entry.get()));
  }
  dict_set_object(d.get(), "operations", std::move(ops));
  if (m.return_plan) {
    GqlMutationReturnPlanRecord& r = *m.return_plan;
    PyRef ret = check_new(PyDict_New());
    dict_set_string_list(ret.get(), "columns", std::move(r.columns));
    dict_set_u64(ret.get(), "order_items", r.order_items);
    dict_set_u64(ret.get(), "skip", r.skip);
    // Optional, unlike skip, because no limit and a limit of 0 mean different things: the first
    // returns everything, the second nothing.
    dict_set_opt_u64(ret.get(), "limit", r.limit);
    dict_set_string(ret.get(), "post_commit_hydration", std::move(r.post_commit_hydration));
    dict_set_object(d.get(), "return_plan", std::move(ret));
  } else {
    dict_set_object(d.get(), "return_plan", gql_none());
  }
  dict_set_string_list(d.get(), "would_create_node_labels", std::move(m.would_create_node_labels));
  dict_set_string_list(d.get(), "would_create_edge_labels", std::move(m.would_create_edge_labels));
  dict_set_bool(d.get(), "uses_transaction_snapshot", m.uses_transaction_snapshot);
  dict_set_bool(d.get(), "uses_write_txn", m.uses_write_txn);
  dict_set_bool(d.get(), "replacement_adapters", m.replacement_adapters);
  dict_set_bool(d.get(), "atomic_commit", m.atomic_commit);
  return d;
}

}  // namespace

// Covers the limits of a single read. Its keys also occur in gql_plan_caps_to_dict, but in a
// different order, so the two can't share a block without changing what callers see.
PyRef gql_limits_to_dict(const GqlReadLimits& l) {
  PyRef d = check_new(PyDict_New());
  dict_set_bool(d.get(), "allow_full_scan", l.allow_full_scan);
  dict_set_u64(d.get(), "max_rows", l.max_rows);
  dict_set_u64(d.get(), "max_intermediate_bindings", l.max_intermediate_bindings);
  dict_set_u64(d.get(), "max_skip", l.max_skip);
  dict_set_u64(d.get(), "max_query_bytes", l.max_query_bytes);
  dict_set_u64(d.get(), "max_param_bytes", l.max_param_bytes);
  dict_set_u64(d.get(), "max_ast_depth", l.max_ast_depth);
  dict_set_u64(d.get(), "max_literal_items", l.max_literal_items);
  return d;
}

PyRef gql_read_plan_to_dict(GqlReadPlan plan) {
  PyRef d = check_new(PyDict_New());
  dict_set_string_list(d.get(), "columns", std::move(plan.columns));
  dict_set_string(d.get(), "target", std::string(gql_read_target_kind_name(plan.target)));
  // The native plan is optional; when there is one, its whole explain record is moved into the
  // converter and must not be used afterwards.
  if (plan.native_plan) {
    dict_set_object(d.get(), "native_plan", node_edge_explain_to_dict(std::move(*plan.native_plan)));
  } else {
    dict_set_object(d.get(), "native_plan", PyRef::steal(Py_NewRef(Py_None)));
  }
  dict_set_string_list(d.get(), "pushed_down", std::move(plan.pushed_down));
  dict_set_string_list(d.get(), "residual", std::move(plan.residual));
  dict_set_string_list(d.get(), "projection", std::move(plan.projection));
  std::vector<std::string> ops;
  ops.reserve(plan.row_ops.size());
  // Row operations are stored as enum values and become names here, in plan order and with repeats
  // kept.
  for (GqlTargetRowOp op : plan.row_ops) ops.emplace_back(gql_target_row_op_name(op));
  dict_set_string_list(d.get(), "row_ops", std::move(ops));
  dict_set_object(d.get(), "caps", gql_limits_to_dict(plan.caps));
  dict_set_string_list(d.get(), "warnings", std::move(plan.warnings));
  return d;
}

// Whether read and mutation are filled depends on the optionals, not on kind. A plan of kind Query
// that has only a read part gives "kind": "query", a dictionary under "read" and None under
// "mutation".
PyRef gql_plan_to_dict(GqlPlan plan) {
  PyRef d = check_new(PyDict_New());
  dict_set_string(d.get(), "kind", plan.kind == GqlPlanKind::Query ? "query" : "mutation");
  dict_set_string_list(d.get(), "columns", std::move(plan.columns));
  if (plan.read) {
    dict_set_object(d.get(), "read", gql_read_plan_to_dict(std::move(*plan.read)));
  } else {
    dict_set_object(d.get(), "read", PyRef::steal(Py_NewRef(Py_None)));
  }
  if (plan.mutation) {
    dict_set_object(d.get(), "mutation", gql_mutation_plan_to_dict(std::move(*plan.mutation)));
  } else {
    dict_set_object(d.get(), "mutation", PyRef::steal(Py_NewRef(Py_None)));
  }
  // These are the caps of the whole request; a read plan nested above carries its own, smaller
  // "caps" dictionary.
  dict_set_object(d.get(), "caps", gql_plan_caps_to_dict(plan.caps, plan.allow_full_scan));
  dict_set_string_list(d.get(), "warnings", std::move(plan.warnings));
  dict_set_string_list(d.get(), "notes", std::move(plan.notes));
  return d;
}

}  // namespace quarvelle::py
