// GQL request conversion and read lowering seen from Python, before execute_gql exists:
// gql_request gives the converted options and parameters, lower_gql the lowered target in its
// text form, and graph_row_request_text / pipeline_request_text the same text form of a parsed
// request dictionary, so that a statement and its dictionary twin can be compared.
#include <fmt/format.h>

#include "gql/parser.h"
#include "gql_lower/read_lowering.h"
#include "gql_lower/target_text.h"
#include "gql_requests.h"
#include "graph_row_requests.h"
#include "pipeline_ir/pipeline_text.h"
#include "pipeline_requests.h"
#include "result_dict.h"
#include "testing_hooks.h"

namespace quarvelle::py {
namespace {

// Holds the converted arguments of one call. The query is an owned copy, so nothing here depends
// on the Python string, and both GQL hooks below start from this struct.
struct ConvertedRequest {
  std::string query;
  GqlRequestOptions options;
  GqlParamMap params;
};

// (query, params=None, **options), converted in the order of the GQL methods.
ConvertedRequest convert_request(PyObject* args, PyObject* kwargs) {
  PyObject* query = nullptr;
  // PyArg_UnpackTuple leaves the pointer of a missing optional argument untouched, so an omitted
  // params reads the same as an explicit None.
  PyObject* params = Py_None;
  // Both pointers are borrowed from args. The query has to be positional, because keyword
  // arguments go to the options as a whole further down.
  if (!PyArg_UnpackTuple(args, "gql_request", 1, 2, &query, &params)) throw_pending();
  // The query is checked before params, so a call with both of the wrong type reports the query.
  if (!PyUnicode_Check(query)) {
    extract_argument("query", [&] { return extract_str(query); });
  }
  if (params != Py_None && !PyDict_Check(params)) {
    extract_argument("params", [&] {
      throw_downcast_error(params, kDictKind);
      return 0;
    });
  }
  ConvertedRequest out;
  out.query = std::string(extract_str(query));
  out.options = build_gql_request_options(gql_option_args_from_kwargs(kwargs));
  // The options are converted before the statement is looked at, because three of them bound the
  // parse that collects the parameter names.
  GqlParseLimits limits;
  limits.max_query_bytes = out.options.max_query_bytes;
  limits.max_ast_depth = out.options.max_ast_depth;
  limits.max_literal_items = out.options.max_literal_items;
  const std::vector<std::string> refs = collect_gql_param_refs(out.query, limits);
  // params is either None or a dict by now, and refs tells the conversion which names the
  // statement uses.
  out.params = convert_gql_params(params, refs, out.options);
  return out;
}

PyRef options_dict(const GqlRequestOptions& o) {
  PyRef d = check_new(PyDict_New());
  dict_set_string(d.get(), "mode", o.mode == GqlMode::Auto ? "auto" : "read_only");
  dict_set_bool(d.get(), "allow_full_scan", o.allow_full_scan);
  dict_set_u64(d.get(), "max_rows", o.max_rows);
  // Both branches must have one type, so None is wrapped in a PyRef like the new string.
  dict_set_object(d.get(), "cursor", o.cursor ? to_py_str(*o.cursor) : PyRef::borrow(Py_None));
  // The limits share the value type uint64_t, so one loop can write them; a limit added to the
  // options shows up in the result once it has a row here.
  const std::pair<const char*, uint64_t> caps[] = {
      {"max_cursor_bytes", o.max_cursor_bytes},
      {"max_mutation_rows", o.max_mutation_rows},
      {"max_mutation_ops", o.max_mutation_ops},
      {"max_pipeline_rows", o.max_pipeline_rows},
      {"max_groups", o.max_groups},
      {"max_collect_items", o.max_collect_items},
      {"max_union_branches", o.max_union_branches},
      {"max_subquery_invocations", o.max_subquery_invocations},
      {"max_subquery_depth", o.max_subquery_depth},
      {"max_shortest_path_pairs", o.max_shortest_path_pairs},
      {"max_intermediate_bindings", o.max_intermediate_bindings},
      {"max_frontier", o.max_frontier},
      {"max_path_hops", o.max_path_hops},
      {"max_paths_per_start", o.max_paths_per_start},
      {"max_order_materialization", o.max_order_materialization},
      {"max_skip", o.max_skip},
      {"max_query_bytes", o.max_query_bytes},
      {"max_param_bytes", o.max_param_bytes},
      {"max_ast_depth", o.max_ast_depth},
      {"max_literal_items", o.max_literal_items},
  };
  for (const auto& [name, value] : caps) dict_set_u64(d.get(), name, value);
  dict_set_bool(d.get(), "include_plan", o.include_plan);
  dict_set_bool(d.get(), "profile", o.profile);
  dict_set_bool(d.get(), "compact_rows", o.compact_rows);
  dict_set_bool(d.get(), "include_vectors", o.include_vectors);
  return d;
}

PyRef params_dict(const GqlParamMap& params) {
  PyRef d = check_new(PyDict_New());
  // Values go out as debug text, which keeps the converted form visible instead of turning it back
  // into a Python value.
  for (const auto& [name, value] : params) dict_set_string(d.get(), name, prop_value_debug(value));
  return d;
}

}  // namespace

PyObject* testing_gql_request(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ConvertedRequest r = convert_request(args, kwargs);
    PyRef d = check_new(PyDict_New());
    dict_set_object(d.get(), "options", options_dict(r.options));
    dict_set_object(d.get(), "params", params_dict(r.params));
    // Gives up ownership without dropping the reference, so the dict survives d and passes to the
    // Python caller.
    return d.release();
  });
}

// Runs the same conversion as testing_gql_request and then lowers, so bad arguments fail in the
// same way in both hooks.
PyObject* testing_lower_gql(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ConvertedRequest r = convert_request(args, kwargs);
    const GqlReadTarget t = lower_gql_read_text(r.query, r.params, r.options);
    PyRef d = check_new(PyDict_New());
    dict_set_string(d.get(), "kind", t.is_graph_row() ? "graph_row" : "pipeline");
    dict_set_string(d.get(), "text", gql_read_target_text(t));
    std::vector<std::string> notes;
    // A note with alias a, side b and text c becomes a|b|c.
    for (const PushdownNote& n : t.pushed_down) notes.push_back(fmt::format("{}|{}|{}", n.alias, n.side, n.text));
    dict_set_string_list(d.get(), "pushed_down", std::move(notes));
    // Residual entries are given by count, unlike the pushed-down ones, which are listed by text.
    dict_set_u64(d.get(), "residual", t.residual.size());
    dict_set_string_list(d.get(), "warnings", t.warnings);
    return d.release();
  });
}

PyObject* testing_graph_row_request_text(PyObject*, PyObject* request) {
  return guarded([&] { return to_py_str(graph_row_query_text(parse_graph_row_request(request))).release(); });
}

PyObject* testing_pipeline_request_text(PyObject*, PyObject* request) {
  return guarded([&] { return to_py_str(pipeline_query_text(parse_graph_pipeline_request(request))).release(); });
}

}  // namespace quarvelle::py
