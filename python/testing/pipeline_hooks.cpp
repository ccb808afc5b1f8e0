// The graph pipeline request parser and validation seen from Python, before any pipeline method
// exists: parse_graph_pipeline gives the parsed request as plain data (expressions and filters in
// their text forms), validate_graph_pipeline what validation settles or the engine's refusal as
// QuarvelleError, pipeline_shape the graph-row query of a Match-then-Return pipeline.
#include <fmt/format.h>

#include "pipeline_ir/pipeline_shape.h"
#include "pipeline_ir/validate.h"
#include "pipeline_requests.h"
#include "prop_convert.h"
#include "result_dict.h"
#include "testing_hooks.h"

namespace quarvelle::py {
namespace {

// A missing expression gives None. The skip and limit of a project stage come through this
// function because they are expressions, while the page skip and limit in query_dict are plain
// numbers.
PyRef opt_expr(const std::optional<GraphRowExpr>& e) {
  return opt_text(e ? std::optional(graph_row_expr_text(*e)) : std::nullopt);
}

// Names the kind of reference and its content: id 7 gives NodeId(7), label A with key k gives
// NodeKey(A,k).
std::string endpoint_text(const GraphShortestPathEndpoint& e) {
  if (const auto* a = std::get_if<GraphNodeRef::Alias>(&e.ref)) return fmt::format("Alias({})", a->alias);
  if (const auto* n = std::get_if<GraphNodeRef::NodeId>(&e.ref)) return fmt::format("NodeId({})", n->id);
  if (const auto* k = std::get_if<GraphNodeRef::NodeKey>(&e.ref)) return fmt::format("NodeKey({},{})", k->label, k->key);
  // With three alternatives ruled out, an expression is left; std::get would throw if the variant
  // held something else.
  return fmt::format("Expr({})", graph_row_expr_text(std::get<GraphNodeRef::Expr>(e.ref).expr));
}

// Declared ahead because stages and queries contain each other: a call stage holds a query and a
// union stage holds a list of them.
PyRef query_dict(const GraphPipelineQuery& q);

// Asks the stage for its form one accessor at a time and writes the keys of that form, with kind
// to tell them apart.
PyRef stage_dict(const GraphPipelineStage& stage) {
  PyRef d = check_new(PyDict_New());
  if (const auto* m = stage.match()) {
    dict_set_string(d.get(), "kind", "match");
    dict_set_bool(d.get(), "optional", m->optional);
    std::vector<PyRef> nodes;
    for (const auto& n : m->nodes) nodes.push_back(to_py_str(graph_node_pattern_text(n)));
    dict_set_object(d.get(), "nodes", list_of(std::move(nodes)));
    dict_set_object(d.get(), "pieces", testing_pieces_list(m->pieces));
    dict_set_object(d.get(), "where", opt_expr(m->where_));
    // Kept beside where under its own key, so a test can see which of the two conditions the
    // parser filled.
    dict_set_object(d.get(), "optional_candidate_where", opt_expr(m->optional_candidate_where));
  } else if (const auto* p = stage.project()) {
    dict_set_string(d.get(), "kind", "project");
    dict_set_string(d.get(), "project_kind", p->kind == GraphProjectKind::With ? "with" : "return");
    // A star gives the string *, an explicit list gives a list, so the type of items tells them
    // apart even when the explicit list is empty.
    if (p->items.kind == GraphProjectItems::Kind::Star) {
      dict_set_string(d.get(), "items", "*");
    } else {
      std::vector<PyRef> items;
      for (const auto& i : p->items.items) {
        PyRef item = check_new(PyDict_New());
        dict_set_string(item.get(), "expr", graph_row_expr_text(i.expr));
        dict_set_object(item.get(), "alias", opt_text(i.alias));
        // Goes through the graph-row hook's text, so a projection reads the same in both kinds of
        // request.
        dict_set_string(item.get(), "projection", testing_projection_text(i.projection));
        items.push_back(std::move(item));
      }
      dict_set_object(d.get(), "items", list_of(std::move(items)));
    }
    dict_set_bool(d.get(), "distinct", p->distinct);
    dict_set_object(d.get(), "where", opt_expr(p->where_));
    std::vector<PyRef> order;
    for (const auto& o : p->order_by) {
      order.push_back(to_py_str(fmt::format("{} {}", graph_row_expr_text(o.expr), sort_direction_name(o.direction))));
    }
    dict_set_object(d.get(), "order_by", list_of(std::move(order)));
    dict_set_object(d.get(), "skip", opt_expr(p->skip));
    dict_set_object(d.get(), "limit", opt_expr(p->limit));
  } else if (const auto* s = stage.shortest_path()) {
    dict_set_string(d.get(), "kind", "shortest_path");
    dict_set_bool(d.get(), "optional", s->optional);
    dict_set_string(d.get(), "output_path_alias", s->output_path_alias);
    dict_set_string(d.get(), "mode", s->mode == GraphShortestPathMode::One ? "one" : "all");
    dict_set_string(d.get(), "from", endpoint_text(s->from));
    dict_set_string(d.get(), "to", endpoint_text(s->to));
    dict_set_string(d.get(), "direction", direction_word(s->direction));
    dict_set_string_list(d.get(), "edge_label_filter", s->edge_label_filter);
    dict_set_u8(d.get(), "min_hops", s->min_hops);
    dict_set_u8(d.get(), "max_hops", s->max_hops);
    dict_set_opt_string(d.get(), "weight_field", s->weight_field);
    // The test is on presence, so a maximum cost of 0 is shown as 0.0 and a missing one as None.
    dict_set_object(d.get(), "max_cost", s->max_cost ? to_py_f64(*s->max_cost) : PyRef::borrow(Py_None));
    dict_set_opt_u64(d.get(), "max_paths", s->max_paths);
  } else if (const auto* c = stage.call()) {
    dict_set_string(d.get(), "kind", "call");
    // The nested query is rendered in full, with its own params, page, output and options.
    dict_set_object(d.get(), "query", query_dict(*c->query));
    dict_set_string_list(d.get(), "import_aliases", c->import_aliases);
  } else {
    // The last form left, so the pointer is used without a test; a sixth kind of stage would need
    // its branch before this one.
    const auto& u = *stage.union_stage();
    dict_set_string(d.get(), "kind", "union");
    std::vector<PyRef> branches;
    for (const auto& b : u.branches) branches.push_back(query_dict(b));
    dict_set_object(d.get(), "branches", list_of(std::move(branches)));
    dict_set_bool(d.get(), "all", u.all);
  }
  return d;
}

// Used for the request itself, for the query of a call stage and for union branches, so the keys
// are the same at each depth. The recursion ends at a query that has no call or union stage.
PyRef query_dict(const GraphPipelineQuery& q) {
  PyRef out = check_new(PyDict_New());
  std::vector<PyRef> stages;
  for (const auto& s : q.stages) stages.push_back(stage_dict(s));
  dict_set_object(out.get(), "stages", list_of(std::move(stages)));
  dict_set_object(out.get(), "params", params_list(q.params));
  dict_set_opt_i64(out.get(), "at_epoch", q.at_epoch);
  dict_set_u64(out.get(), "skip", q.page.skip);
  dict_set_u64(out.get(), "limit", q.page.limit);
  dict_set_opt_string(out.get(), "cursor", q.page.cursor);
  dict_set_object(out.get(), "output", output_dict(q.output));
  const GraphPipelineOptions& o = q.options;
  PyRef options = check_new(PyDict_New());
  dict_set_bool(options.get(), "allow_full_scan", o.allow_full_scan);
  dict_set_u64(options.get(), "max_rows", o.max_rows);
  dict_set_u64(options.get(), "max_pipeline_rows", o.max_pipeline_rows);
  dict_set_u64(options.get(), "max_groups", o.max_groups);
  dict_set_u64(options.get(), "max_collect_items", o.max_collect_items);
  dict_set_u64(options.get(), "max_union_branches", o.max_union_branches);
  dict_set_u64(options.get(), "max_subquery_invocations", o.max_subquery_invocations);
  dict_set_u64(options.get(), "max_subquery_depth", o.max_subquery_depth);
  dict_set_u64(options.get(), "max_shortest_path_pairs", o.max_shortest_path_pairs);
  dict_set_u64(options.get(), "max_intermediate_bindings", o.max_intermediate_bindings);
  dict_set_u64(options.get(), "max_frontier", o.max_frontier);
  // Hop counts go through the u8 setter, like min_hops and max_hops of a shortest path stage; the
  // other limits here are written as u64.
  dict_set_u8(options.get(), "max_path_hops", o.max_path_hops);
  dict_set_u64(options.get(), "max_paths_per_start", o.max_paths_per_start);
  dict_set_u64(options.get(), "max_order_materialization", o.max_order_materialization);
  dict_set_u64(options.get(), "max_skip", o.max_skip);
  dict_set_u64(options.get(), "max_cursor_bytes", o.max_cursor_bytes);
  dict_set_u64(options.get(), "max_query_bytes", o.max_query_bytes);
  dict_set_u64(options.get(), "max_param_bytes", o.max_param_bytes);
  dict_set_u64(options.get(), "max_ast_depth", o.max_ast_depth);
  dict_set_u64(options.get(), "max_literal_items", o.max_literal_items);
  dict_set_bool(options.get(), "include_plan", o.include_plan);
  dict_set_bool(options.get(), "profile", o.profile);
  dict_set_object(out.get(), "options", std::move(options));
  return out;
}

// The high half comes first and both halves are padded to 16 digits, which makes 32 digits for
// every value. Without the padding of the low half its leading zeros would be lost: 2^64 gives
// fifteen zeros, a 1 and sixteen zeros.
std::string u128_hex(u128 v) {
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}

// A nullable slot labelled n of kind K reads n:K?, and n:K when it is not nullable.
std::vector<std::string> schema_columns(const BindingSchema& schema) {
  std::vector<std::string> out;
  for (const auto& e : schema.entries()) {
    out.push_back(fmt::format("{}:{}{}", e.label, binding_slot_kind_name(e.kind), e.nullable ? "?" : ""));
  }
  return out;
}

}  // namespace

// Parses without validating, so a pipeline that validation refuses can still be looked at.
PyObject* testing_parse_graph_pipeline(PyObject*, PyObject* request) {
  return guarded([&] { return query_dict(parse_graph_pipeline_request(request)).release(); });
}

PyObject* testing_validate_graph_pipeline(PyObject*, PyObject* request) {
  return guarded([&] {
    const GraphPipelineQuery q = parse_graph_pipeline_request(request);
    const ValidatedGraphPipeline v = validate_graph_pipeline(q, BindingSchema{}, 0);
    // Indexed by the position of the alternative in the stage variant, so the words must follow
    // the order of its alternatives, which is not the order of tests in stage_dict: index 1 is
    // shortest_path here.
    static constexpr const char* kStageKinds[] = {"match", "shortest_path", "project", "call", "union"};
    PyRef out = check_new(PyDict_New());
    dict_set_string_list(out.get(), "columns", v.output_columns);
    std::vector<std::string> kinds;
    for (const auto& s : v.stages) kinds.emplace_back(kStageKinds[s.stage.index()]);
    dict_set_string_list(out.get(), "stages", std::move(kinds));
    dict_set_string_list(out.get(), "terminal_schema", schema_columns(v.terminal_schema));
    PyRef fp = check_new(PyDict_New());
    // The four fingerprints have separate keys, so a test can see which of them differ between two
    // requests.
    dict_set_string(fp.get(), "query", u128_hex(v.fingerprints.query));
    dict_set_string(fp.get(), "order", u128_hex(v.fingerprints.order));
    dict_set_string(fp.get(), "output", u128_hex(v.fingerprints.output));
    dict_set_string(fp.get(), "params", u128_hex(v.fingerprints.params));
    dict_set_object(out.get(), "fingerprints", std::move(fp));
    dict_set_bool(out.get(), "has_call_stage", v.has_call_stage);
    return out.release();
  });
}

PyObject* testing_pipeline_shape(PyObject*, PyObject* request) {
  return guarded([&] {
    const GraphRowQuery q = check_pipeline_shape(parse_graph_pipeline_request(request));
    PyRef out = check_new(PyDict_New());
    // A query without return items counts as a star; a present but empty list would give false.
    dict_set_bool(out.get(), "return_star", !q.return_items.has_value());
    // Not among the options query_dict shows for a pipeline, so this value shows what the
    // reshaping settled.
    dict_set_u64(out.get(), "max_page_limit", q.options.max_page_limit);
    dict_set_u64(out.get(), "max_intermediate_bindings", q.options.max_intermediate_bindings);
    dict_set_u64(out.get(), "limit", q.page.limit);
    dict_set_u64(out.get(), "skip", q.page.skip);
    return out.release();
  });
}

}  // namespace quarvelle::py
