/*
 * Reads a Python request into a GraphPipelineQuery, raising at the first field that does not fit.
 * The request entry resolves the object to a dict and bounds its size, then the field parser reads
 * the options, the page and the stages, sending each stage dict to a parser chosen by its kind.
 * Call and union stages come back through the request entry for their inner pipelines, with the
 * current depth kept in RequestNestingScope. A path text is extended on the way down so that
 * errors can name the place they refer to.
 */
#include "pipeline_requests.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph_args.h"
#include "query/filter_normalise.h"
#include "graph_row_requests.h"
#include "request_fields.h"

namespace quarvelle::py {
namespace {

// Some keys serve more than one level: skip and limit are integers on the request but expressions
// in a project stage, where belongs to match and project stages, and optional to match and
// shortest path stages.
FixedKey kOptionsKey("options"), kSkipKey("skip"), kLimitKey("limit"), kCursorKey("cursor");
FixedKey kStagesKey("stages"), kKindKey("kind"), kNodesKey("nodes"), kPiecesKey("pieces");
FixedKey kOptionalKey("optional"), kWhereKey("where"), kCandidateWhereKey("optional_candidate_where");
FixedKey kProjectKindKey("project_kind"), kItemsKey("items"), kDistinctKey("distinct");
FixedKey kExprKey("expr"), kQueryKey("query"), kImportAliasesKey("import_aliases");
FixedKey kBranchesKey("branches"), kAllKey("all"), kDirectionKey("direction"), kModeKey("mode");
FixedKey kMaxCostKey("max_cost"), kOutputPathAliasKey("output_path_alias"), kFromKey("from"), kToKey("to");
FixedKey kEdgeLabelFilterKey("edge_label_filter"), kMinHopsKey("min_hops"), kMaxHopsKey("max_hops");
FixedKey kWeightFieldKey("weight_field"), kMaxPathsKey("max_paths"), kAliasKey("alias");
FixedKey kNodeIdKey("node_id"), kNodeKeyKey("node_key"), kLabelKey("label"), kKeyKey("key");

FixedKey kAllowFullScanKey("allow_full_scan"), kMaxRowsKey("max_rows"), kMaxPipelineRowsKey("max_pipeline_rows");
FixedKey kMaxGroupsKey("max_groups"), kMaxCollectItemsKey("max_collect_items");
FixedKey kMaxUnionBranchesKey("max_union_branches"), kMaxSubqueryInvocationsKey("max_subquery_invocations");
FixedKey kMaxSubqueryDepthKey("max_subquery_depth"), kMaxShortestPathPairsKey("max_shortest_path_pairs");
FixedKey kMaxIntermediateKey("max_intermediate_bindings"), kMaxFrontierKey("max_frontier");
FixedKey kMaxPathHopsKey("max_path_hops"), kMaxPathsPerStartKey("max_paths_per_start");
FixedKey kMaxOrderKey("max_order_materialization"), kMaxSkipKey("max_skip"), kMaxCursorBytesKey("max_cursor_bytes");
FixedKey kMaxQueryBytesKey("max_query_bytes"), kMaxParamBytesKey("max_param_bytes");
FixedKey kMaxAstDepthKey("max_ast_depth"), kMaxLiteralItemsKey("max_literal_items");
FixedKey kIncludePlanKey("include_plan"), kProfileKey("profile");


// Reads the size again on each round and holds each item by its own reference, because parsing an
// item can run Python code that changes the list. If a list of 3 shrinks to 1 while item 0 is
// parsed, the loop ends at i = 1. The caller must keep the list itself alive.
template <class F>
void for_each_list_item(PyObject* list, F&& f) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    f(static_cast<size_t>(i), item.get());
  }
}

// Starts from the defaults of GraphPipelineOptions and replaces the ones the request gives, so a
// missing options dict yields the plain defaults.
GraphPipelineOptions parse_options(PyObject* dict) {
  GraphPipelineOptions opt;
  PyRef value = dict_get_opt_object(dict, kOptionsKey);
  if (!value) return opt;
  PyObject* o = require_dict(value.get());
  // Passing the field's own value to value_or keeps the default when the key is absent. An
  // explicit 0 counts as a value and is stored.
  auto u64 = [&](FixedKey& key, std::string_view name, uint64_t& field) {
    field = dict_get_opt_u64(o, key, name).value_or(field);
  };
  opt.allow_full_scan = dict_get_opt_flag(o, kAllowFullScanKey).value_or(opt.allow_full_scan);
  u64(kMaxRowsKey, "max_rows", opt.max_rows);
  u64(kMaxPipelineRowsKey, "max_pipeline_rows", opt.max_pipeline_rows);
  u64(kMaxGroupsKey, "max_groups", opt.max_groups);
  u64(kMaxCollectItemsKey, "max_collect_items", opt.max_collect_items);
  u64(kMaxUnionBranchesKey, "max_union_branches", opt.max_union_branches);
  u64(kMaxSubqueryInvocationsKey, "max_subquery_invocations", opt.max_subquery_invocations);
  u64(kMaxSubqueryDepthKey, "max_subquery_depth", opt.max_subquery_depth);
  u64(kMaxShortestPathPairsKey, "max_shortest_path_pairs", opt.max_shortest_path_pairs);
  u64(kMaxIntermediateKey, "max_intermediate_bindings", opt.max_intermediate_bindings);
  u64(kMaxFrontierKey, "max_frontier", opt.max_frontier);
  // The helper above binds a uint64_t reference, which this 8-bit field cannot supply, so it is
  // read on its own.
  opt.max_path_hops = dict_get_opt_u8(o, kMaxPathHopsKey, "max_path_hops").value_or(opt.max_path_hops);
  u64(kMaxPathsPerStartKey, "max_paths_per_start", opt.max_paths_per_start);
  u64(kMaxOrderKey, "max_order_materialization", opt.max_order_materialization);
  u64(kMaxSkipKey, "max_skip", opt.max_skip);
  u64(kMaxCursorBytesKey, "max_cursor_bytes", opt.max_cursor_bytes);
  u64(kMaxQueryBytesKey, "max_query_bytes", opt.max_query_bytes);
  u64(kMaxParamBytesKey, "max_param_bytes", opt.max_param_bytes);
  u64(kMaxAstDepthKey, "max_ast_depth", opt.max_ast_depth);
  u64(kMaxLiteralItemsKey, "max_literal_items", opt.max_literal_items);
  opt.include_plan = dict_get_opt_flag(o, kIncludePlanKey).value_or(opt.include_plan);
  opt.profile = dict_get_opt_flag(o, kProfileKey).value_or(opt.profile);
  return opt;
}

// Calls parse for each dict of an optional list; an absent key means no calls. The path given to
// parse joins all three parts: path "P", step "pieces" and index 2 give "P pieces[2]".
template <class Parse>
void parse_dict_list(PyObject* dict, FixedKey& key, std::string_view path, std::string_view step, Parse&& parse) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return;
  require_list(value.get());
  for_each_list_item(value.get(), [&](size_t i, PyObject* item) {
    require_dict(item);
    parse(item, fmt::format("{} {}[{}]", path, step, i));
  });
}

// An absent field becomes nullopt, which keeps "no expression" apart from any expression the
// request spells out.
std::optional<GraphRowExpr> opt_expr(PyObject* dict, FixedKey& key, std::string_view path, std::string_view tail) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return parse_expr_field(value.get(), sub(path, tail));
}

// Neither list is required here: with nodes and pieces both absent, the stage is returned with two
// empty vectors.
GraphPipelineMatchStage parse_pipeline_match_stage(PyObject* dict, std::string_view path) {
  GraphPipelineMatchStage m;
  parse_dict_list(dict, kNodesKey, path, "nodes",
                  [&](PyObject* item, const std::string& p) { m.nodes.push_back(parse_node_pattern(item, p)); });
  parse_dict_list(dict, kPiecesKey, path, "pieces",
                  [&](PyObject* item, const std::string& p) { m.pieces.push_back(parse_pattern_piece(item, p)); });
  m.optional = dict_get_opt_flag(dict, kOptionalKey).value_or(false);
  m.where_ = opt_expr(dict, kWhereKey, path, "where");
  m.optional_candidate_where = opt_expr(dict, kCandidateWhereKey, path, "optional_candidate_where");
  return m;
}

// A stage kind of "with" or "return" settles the projection kind by itself, and project_kind is
// then not read. For "project" the field decides, and without it the default of GraphProjectStage
// stands.
GraphProjectStage parse_project_stage(PyObject* dict, std::string_view kind, std::string_view path) {
  GraphProjectStage p;
  if (kind == "with") {
    p.kind = GraphProjectKind::With;
  } else if (kind == "return") {
    p.kind = GraphProjectKind::Return;
  } else if (PyRef pk = dict_get_opt_object(dict, kProjectKindKey)) {
    const std::string text = require_str(pk.get());
    if (text == "with") {
      // "return" is accepted without an assignment, so this branch depends on the default kind of
      // GraphProjectStage being Return.
      p.kind = GraphProjectKind::With;
    } else if (text != "return") {
      throw_value_error(fmt::format("{} project_kind must be 'with' or 'return', got '{}'", path, text));
    }
  }
  if (PyRef items = dict_get_opt_object(dict, kItemsKey)) {
    // Absent items and the texts "*" and "star" all leave the default of p.items in place. A list
    // switches to explicit items, even when it is empty.
    if (PyUnicode_Check(items.get())) {
      const std::string_view text = extract_str(items.get());
      if (text != "*" && text != "star") throw_value_error(fmt::format("{} items string must be 'star' or '*'", path));
    } else {
      require_list(items.get());
      p.items.kind = GraphProjectItems::Kind::Items;
      for_each_list_item(items.get(), [&](size_t i, PyObject* item) {
        require_dict(item);
        const std::string ipath = fmt::format("{} items[{}]", path, i);
        PyRef expr = dict_get_opt_object(item, kExprKey);
        if (!expr) throw_value_error(fmt::format("{} requires expr", ipath));
        // The expression is parsed before the alias and the projection, so an item with several
        // faults reports the one in its expression.
        GraphRowExpr e = parse_expr_field(expr.get(), sub(ipath, "expr"));
        std::optional<std::string> alias = parse_item_alias(item, ipath);
        p.items.items.push_back({std::move(e), std::move(alias), parse_item_projection(item, ipath)});
      });
    }
  }
  p.distinct = dict_get_opt_flag(dict, kDistinctKey).value_or(false);
  p.where_ = opt_expr(dict, kWhereKey, path, "where");
  // Takes the whole stage dict and no path, unlike its neighbours.
  p.order_by = parse_order_by_items(dict);
  p.skip = opt_expr(dict, kSkipKey, path, "skip");
  p.limit = opt_expr(dict, kLimitKey, path, "limit");
  return p;
}

// An integer an endpoint may be: bools count as 0 and 1, anything out of range is no id.
std::optional<uint64_t> endpoint_id(PyObject* value) {
  // An object that is not an int gets one try through __index__. PyNumber_Index returns an int, so
  // the recursive call takes the other branch and goes no deeper.
  if (!PyLong_Check(value)) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
      // The exception is cleared because nullopt is an ordinary answer here; the caller picks its
      // own message, and a pending exception would disturb the Python calls that follow.
      PyErr_Clear();
      return std::nullopt;
    }
    return endpoint_id(index.get());
  }
  const unsigned long long u = PyLong_AsUnsignedLongLong(value);
  // All bits set is both the failure value and the valid id 18446744073709551615, so the pending
  // exception has to tell them apart. For -5 the conversion raises an overflow error and the
  // result is nullopt.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(u);
}

// Accepts two short forms, a string as an alias and an integer as a node id, besides the dict form
// that names its kind by key.
GraphShortestPathEndpoint parse_path_endpoint(PyObject* value, std::string_view path) {
  if (PyUnicode_Check(value)) return {GraphNodeRef::Alias{std::string(extract_str(value))}};
  // Dicts and floats are kept from the id attempt, even if a subclass defines __index__. An
  // integer out of range gives no id and ends in the type error below.
  if (!PyDict_Check(value) && !PyFloat_Check(value)) {
    if (auto id = endpoint_id(value)) return {GraphNodeRef::NodeId{*id}};
  }
  if (!PyDict_Check(value)) throw_type_error(fmt::format("{} must be an endpoint", path));
  const int present = dict_get_field(value, kAliasKey) + dict_get_field(value, kNodeIdKey) +
                      dict_get_field(value, kNodeKeyKey) + dict_get_field(value, kExprKey);
  // Checked before any form is read, so an endpoint with both alias and expr is refused instead of
  // alias winning by its place in the order below.
  if (present != 1) {
    throw_value_error(fmt::format("{} must contain exactly one of alias, node_id, node_key, or expr", path));
  }
  if (PyRef alias = dict_get_opt_object(value, kAliasKey)) {
    return {GraphNodeRef::Alias{require_str(alias.get())}};
  }
  if (PyRef id = dict_get_opt_object(value, kNodeIdKey)) return {GraphNodeRef::NodeId{extract_u64(id.get())}};
  if (PyRef key = dict_get_opt_object(value, kNodeKeyKey)) {
    // This form is itself a dict, and both its label and its key are required.
    PyObject* k = require_dict(key.get());
    std::string label = dict_get_required_str(k, kLabelKey);
    std::string node_key = dict_get_required_str(k, kKeyKey);
    return {GraphNodeRef::NodeKey{std::move(label), std::move(node_key)}};
  }
  if (PyRef expr = dict_get_opt_object(value, kExprKey)) {
    return {GraphNodeRef::Expr{parse_expr_field(expr.get(), sub(path, "expr"))}};
  }
  // Reached when the count above was one but none of the four lookups returned an object.
  throw_value_error(fmt::format("{} requires expr", path));
}

// Fields are read in a fixed order, which decides the error a request with several faults gets: a
// bad direction is reported before a missing from.
GraphShortestPathStage parse_shortest_path_stage(PyObject* dict, std::string_view path) {
  GraphShortestPathStage s;
  if (PyRef d = dict_get_opt_object(dict, kDirectionKey)) {
    s.direction = parse_direction(require_str(d.get()));
  }
  if (PyRef mode = dict_get_opt_object(dict, kModeKey)) {
    const std::string text = require_str(mode.get());
    if (text == "all") {
      s.mode = GraphShortestPathMode::All;
    } else if (text != "one") {
      throw_value_error(fmt::format("{} mode must be 'one' or 'all', got '{}'", path, text));
    }
  }
  if (PyRef cost = dict_get_opt_object(dict, kMaxCostKey)) {
    const double v = PyFloat_AsDouble(cost.get());
    // -1.0 is also what a failed conversion returns, so a pending exception is needed to call it a
    // failure. A real max_cost of -1.0 passes this test and the next, which refuses NaN and the
    // infinities.
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    if (!std::isfinite(v)) throw_value_error(fmt::format("{} max_cost must be finite", path));
    s.max_cost = v;
  }
  s.optional = dict_get_opt_flag(dict, kOptionalKey).value_or(false);
  s.output_path_alias = dict_get_required_str(dict, kOutputPathAliasKey);
  PyRef from = dict_get_opt_object(dict, kFromKey);
  if (!from) throw_value_error(fmt::format("{} requires from", path));
  s.from = parse_path_endpoint(from.get(), sub(path, "from"));
  PyRef to = dict_get_opt_object(dict, kToKey);
  if (!to) throw_value_error(fmt::format("{} requires to", path));
  s.to = parse_path_endpoint(to.get(), sub(path, "to"));
  // An absent filter and an empty list end up the same: an empty vector.
  s.edge_label_filter = dict_get_opt_str_list(dict, kEdgeLabelFilterKey).value_or(std::vector<std::string>{});
  // Both hop bounds are required and must fit in 8 bits, so 256 is refused. Their order relative
  // to each other is not compared here.
  auto min_hops = dict_get_opt_u8(dict, kMinHopsKey, sub(path, "min_hops"));
  if (!min_hops) throw_value_error(fmt::format("{} requires min_hops", path));
  s.min_hops = *min_hops;
  auto max_hops = dict_get_opt_u8(dict, kMaxHopsKey, sub(path, "max_hops"));
  if (!max_hops) throw_value_error(fmt::format("{} requires max_hops", path));
  s.max_hops = *max_hops;
  s.weight_field = dict_get_opt_str(dict, kWeightFieldKey);
  // Stays unset when absent; no default is filled in at this point.
  s.max_paths = dict_get_opt_u64(dict, kMaxPathsKey, sub(path, "max_paths"));
  return s;
}

// A nested pipeline one level below the current one.
GraphPipelineQuery parse_nested_pipeline(PyObject* request, std::string_view path) {
  const size_t depth = RequestNestingScope::current() + 1;
  // Tested before the inner request is touched. With the maximum of 256, a pipeline at level 256
  // cannot hold another, since its child would be at 257.
  if (depth > kMaxFilterDepth) throw_request_too_deep(path);
  // A named local, so the raised depth holds for the whole parse below. The request entry reads
  // the same depth to tell a nested request from an outermost one.
  RequestNestingScope nested(depth);
  return parse_graph_pipeline_request(request);
}

// "{qualified type name}: {str(exception)}" of a raised Python exception.
std::string exception_text(PyError& error) {
  PyObject* value = error.value();
  std::string type_name = "?";
  if (PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(value)))) {
    type_name = std::string(extract_str(name.get()));
  } else {
    // Each failed step clears its exception, so the caller can raise its own error with none left
    // pending. The text then falls back to "?" or to the fixed phrase below.
    PyErr_Clear();
  }
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return type_name + ": <exception str() failed>";
  }
  PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(text.get()));
  // Encoding fails for text with lone surrogates, even though str() itself succeeded.
  if (!utf8) {
    PyErr_Clear();
    return type_name + ": <exception str() failed>";
  }
  return type_name + ": " + PyBytes_AsString(utf8.get());
}

GraphUnionStage parse_union_stage(PyObject* dict, std::string_view path) {
  GraphUnionStage u;
  PyRef branches = dict_get_opt_object(dict, kBranchesKey);
  if (!branches) throw_value_error(fmt::format("{} requires branches", path));
  require_list(branches.get());
  for_each_list_item(branches.get(), [&](size_t i, PyObject* item) {
    // A Python error from a branch is raised again as ValueError with the branch's place in front
    // and its former type in the text, such as "ValueError: graph pipeline limit must be > 0".
    // Unions inside unions add one prefix per level. Other exception types pass through.
    try {
      u.branches.push_back(parse_nested_pipeline(item, at(sub(path, "branches"), i)));
    } catch (PyError& error) {
      throw_value_error(fmt::format("{} branches[{}]: {}", path, i, exception_text(error)));
    }
  });
  u.all = dict_get_opt_flag(dict, kAllKey).value_or(false);
  return u;
}

}  // namespace

GraphSubqueryStage parse_subquery_stage(PyObject* dict, std::string_view path) {
  GraphSubqueryStage s;
  PyRef query = dict_get_opt_object(dict, kQueryKey);
  if (!query) throw_value_error(fmt::format("{} requires query", path));
  // Errors from the inner query leave here as they are, with no prefix added, unlike those of a
  // union branch.
  s.query = DeepBox<GraphPipelineQuery>(parse_nested_pipeline(query.get(), path));
  s.import_aliases = dict_get_opt_str_list(dict, kImportAliasesKey).value_or(std::vector<std::string>{});
  return s;
}

// Expects a dict that is already resolved and does not bound its size;
// parse_graph_pipeline_request does both before calling it.
GraphPipelineQuery parse_graph_pipeline_fields(PyObject* dict) {
  GraphPipelineQuery q;
  // The options must come first because max_rows is the default for the page limit: with max_rows
  // 500 and no limit, the page limit is 500.
  q.options = parse_options(dict);
  q.page.skip = dict_get_opt_u64(dict, kSkipKey, "graph pipeline skip").value_or(0);
  q.page.limit = dict_get_opt_u64(dict, kLimitKey, "graph pipeline limit").value_or(q.options.max_rows);
  q.page.cursor = dict_get_opt_str(dict, kCursorKey);
  // Tests the final value, so a max_rows of 0 with no limit given is refused as well.
  if (q.page.limit == 0) throw_value_error("graph pipeline limit must be > 0");
  PyRef stages = dict_get_opt_object(dict, kStagesKey);
  if (!stages) throw_value_error("graph pipeline request requires stages");
  require_list(stages.get());
  for_each_list_item(stages.get(), [&](size_t i, PyObject* item) {
    require_dict(item);
    const std::string path = at("graph pipeline stages", i);
    const std::string kind = dict_get_required_str(item, kKindKey);
    if (kind == "match") {
      q.stages.emplace_back(parse_pipeline_match_stage(item, path));
    } else if (kind == "project" || kind == "with" || kind == "return") {
      q.stages.emplace_back(parse_project_stage(item, kind, path));
    } else if (kind == "shortest_path" || kind == "shortestPath") {
      q.stages.emplace_back(parse_shortest_path_stage(item, path));
    } else if (kind == "call") {
      q.stages.emplace_back(parse_subquery_stage(item, path));
    } else if (kind == "union") {
      q.stages.emplace_back(parse_union_stage(item, path));
    } else {
      throw_value_error(fmt::format(
          "{} kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or 'union', got '{}'", path,
          kind));
    }
  });
  // Read after the stages, so an error in a stage is raised before one in the parameters, the
  // epoch or the output options.
  q.params = convert_graph_row_params(dict);
  q.at_epoch = dict_get_at_epoch(dict, "graph pipeline at_epoch");
  q.output = parse_output_options(dict);
  return q;
}

GraphPipelineQuery parse_graph_pipeline_request(PyObject* request) {
  // The result may be another object than request. This reference keeps it alive for the whole
  // parse, which works on the bare pointer.
  PyRef dict = request_dict(request, "graph pipeline");
  // The outermost request bounds the work of the whole parse; a nested one reached through
  // to_dict() was not part of that count and bounds its own.
  if (RequestNestingScope::current() == 0 || dict.get() != request) {
    check_request_node_count(dict.get(), "graph pipeline", kMaxGraphRowRequestNodes);
  }
  return parse_graph_pipeline_fields(dict.get());
}

}  // namespace quarvelle::py
