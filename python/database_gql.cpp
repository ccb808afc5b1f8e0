// GQL statements on the database: execute_gql runs one page of a read statement or a whole
// mutation, explain_gql plans either without running it. Arguments and
// parameters are converted with the interpreter lock held, before the database is touched; parsing,
// lowering and the run happen with the lock released.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "engine/gql_run.h"
#include "gql/parser.h"
#include "gql_mutation/gql_mutation_run.h"

#include "database.h"
#include "gql_requests.h"
#include "gql_plan_dict.h"
#include "graph_row_results.h"
#include "request_parses.h"
#include "result_dict.h"

namespace quarvelle::py {
namespace {

using arg_kind::Object;
using arg_kind::OptionalObject;

// The option objects pass through unconverted (null when left out): build_gql_request_options
// converts them all in signature order. These two only publish the defaults the text signature
// shows for the mode and the flags.
struct GqlModeArg {
  using type = PyObject*;
  // The inner quotes belong to the text, so the published default reads as a Python string,
  // "auto", and not as a bare name.
  static constexpr const char* default_text = "\"auto\"";
  // The pointer goes on as it came: no type check, and no reference taken. A wrong type is
  // therefore not noticed here, and the object is borrowed from the call's arguments.
  static PyObject* convert(const char*, PyObject* value) { return value; }
};
struct GqlFlagArg {
  using type = PyObject*;
  // Changing this text changes only what the signature shows. A flag left out still reaches
  // build_gql_request_options as null, and the value used then is decided there.
  static constexpr const char* default_text = "False";
  static PyObject* convert(const char*, PyObject* value) { return value; }
};

// One call's arguments in C++ form. The run and the plan read it with the interpreter lock
// released, so a field added here must be readable without that lock.
struct GqlCall {
  std::string statement;
  GqlRequestOptions options;
  // Shared because the same map can belong to this call and to the kept entry at once; const so
  // that neither holder can change it under the other.
  std::shared_ptr<const GqlParamMap> params;
};

// Compares what the converted map depends on besides the params dict itself. Options that only
// steer the run are left out on purpose: page two, with a new cursor, still matches page one. The
// same dict sent with max_param_bytes 1000 and then 500 does not match, so it is converted again
// under 500. If convert_gql_params comes to depend on a further option, that option must be added
// here and to KeptGqlParams, or a map made under another value would be reused.
bool same_conversion(const KeptGqlParams& kept, const GqlCall& call) {
  const GqlRequestOptions& o = call.options;
  return kept.statement == call.statement && kept.max_query_bytes == o.max_query_bytes &&
         kept.max_ast_depth == o.max_ast_depth && kept.max_literal_items == o.max_literal_items &&
         kept.max_param_bytes == o.max_param_bytes;
}

// The parameters converted, or as kept when the page before sent the same statement with the
// same parameters (see request_memo.h): a page of a statement over a long id list would
// otherwise convert and compare the whole list again.
std::shared_ptr<const GqlParamMap> converted_params(PyObject* self, PyObject* params, const GqlCall& call) {
  // Only an exact dict is kept. A subclass passes the check in convert_call but can override its
  // lookups in Python, so it is converted anew on each call; so are None and a params left out.
  const bool keepable = params != nullptr && PyDict_CheckExact(params);
  using Kept = KeptRequestParse<KeptGqlParams, std::monostate>;
  if (keepable) {
    // The entry comes out as a unique_ptr, so this call alone owns it until keep puts it back. If
    // the statement or a limit differs, it is destroyed at the end of this block and a new one is
    // made below. The null second argument names no key to leave out, unlike the graph-row
    // requests, which leave out their cursor.
    std::unique_ptr<Kept> kept = kept_parses(self).gql_params.take(params, nullptr);
    if (kept && same_conversion(kept->parsed, call)) {
      // The map is copied out before the entry is moved into keep; after the move, kept is null
      // and could not be read.
      std::shared_ptr<const GqlParamMap> out = kept->parsed.params;
      kept_parses(self).gql_params.keep(std::move(kept));
      return out;
    }
  }
  // The statement is searched for its parameter names under the limits of this call, the same
  // three that same_conversion compares, so a kept map stands for a search made under equal
  // limits.
  GqlParseLimits limits;
  limits.max_query_bytes = call.options.max_query_bytes;
  limits.max_ast_depth = call.options.max_ast_depth;
  limits.max_literal_items = call.options.max_literal_items;
  const std::vector<std::string> refs = collect_gql_param_refs(call.statement, limits);
  // A params left out is a null pointer and becomes None here, so the conversion sees one form of
  // "no parameters". It also runs before the snapshot is taken: if it throws, nothing is kept and
  // the next call starts afresh.
  auto out = std::make_shared<const GqlParamMap>(
      convert_gql_params(params == nullptr ? Py_None : params, refs, call.options));
  if (keepable) {
    auto kept = std::make_unique<Kept>();
    // Without a snapshot a later dict could not be compared with this one, so the entry is
    // dropped. The call itself is unaffected and still returns its map.
    kept->snapshot = request_snapshot(params, nullptr);
    if (kept->snapshot) {
      const GqlRequestOptions& o = call.options;
      // Filled by position: the order must follow the fields of KeptGqlParams, as two swapped
      // limits could compile and then match the wrong calls. The map is shared with the entry, not
      // copied.
      kept->parsed = KeptGqlParams{call.statement,      o.max_query_bytes, o.max_ast_depth, o.max_literal_items,
                                   o.max_param_bytes, out};
      kept_parses(self).gql_params.keep(std::move(kept));
    }
  }
  return out;
}

// Shared by both methods, so explaining a statement and then running it with the same dict and
// limits can reuse one converted map. The order of the steps decides which error is seen when
// several arguments are wrong: first the query, then the type of params, then the options, and
// last the parameter values.
GqlCall convert_call(PyObject* self, PyObject* statement, PyObject* params, const GqlOptionArgs& args) {
  GqlCall call;
  // The string owns its bytes, so the statement stays readable once the interpreter lock is
  // released, whatever becomes of the Python object.
  call.statement = std::string(extract_argument("query", [&] { return extract_str(statement); }));
  // Only the type is tested here, so that a params of the wrong type is reported ahead of a bad
  // option. Null and None pass, both meaning no parameters; a dict subclass passes too.
  if (params != nullptr && params != Py_None && !PyDict_Check(params)) {
    extract_argument("params", [&] {
      throw_downcast_error(params, kDictKind);
      return 0;
    });
  }
  // Must come before converted_params, which reads the statement and the limits from call.
  call.options = build_gql_request_options(args);
  call.params = converted_params(self, params, call);
  return call;
}

// Takes the stats by value so that the warnings can be moved out. Python dicts keep insertion
// order, so the order of these lines is the key order a caller sees.
PyRef gql_stats_to_dict(GqlResultStats stats) {
  PyRef dict = check_new(PyDict_New());
  dict_set_u64(dict.get(), "rows_returned", stats.rows_returned);
  dict_set_u64(dict.get(), "rows_matched", stats.rows_matched);
  dict_set_u64(dict.get(), "rows_after_filter", stats.rows_after_filter);
  dict_set_u64(dict.get(), "intermediate_bindings", stats.intermediate_bindings);
  dict_set_u64(dict.get(), "db_hits", stats.db_hits);
  dict_set_opt_u64(dict.get(), "elapsed_us", stats.elapsed_us);
  dict_set_string_list(dict.get(), "warnings", std::move(stats.warnings));
  return dict;
}

// The eighteen keys in their order; an unmeasured duration is None with its key kept.
PyRef mutation_stats_to_dict(GqlMutationStatementStats stats) {
  PyRef dict = check_new(PyDict_New());
  // Values and names are two parallel lists: value i goes under kGqlMutationStatNames[i], so both
  // must have the same length and order. The fourteen counters from mutation_rows to
  // duplicate_targets, with rows_matched before them and db_hits, elapsed_us and warnings after,
  // make the eighteen keys.
  const std::vector<uint64_t> counters = gql_mutation_stat_values(stats.counters);
  dict_set_u64(dict.get(), "rows_matched", stats.rows_matched);
  for (size_t i = 0; i < counters.size(); ++i) {
    dict_set_u64(dict.get(), kGqlMutationStatNames[i], counters[i]);
  }
  dict_set_u64(dict.get(), "db_hits", stats.db_hits);
  dict_set_opt_u64(dict.get(), "elapsed_us", stats.elapsed_us);
  dict_set_string_list(dict.get(), "warnings", std::move(stats.warnings));
  return dict;
}

// The order must be that of QUARVELLE_GQL_METHOD_ARGS, which gives the Python names. Since each
// parameter is a PyObject*, swapping two here compiles and hands, say, the value of max_skip to
// max_query_bytes.
#define QUARVELLE_GQL_OPTION_PARAMS \
  PyObject* mode, \
  PyObject* allow_full_scan, \
  PyObject* max_rows, \
  PyObject* cursor, \
  PyObject* max_cursor_bytes, \
  PyObject* max_mutation_rows, \
  PyObject* max_mutation_ops, \
  PyObject* max_pipeline_rows, \
  PyObject* max_groups, \
  PyObject* max_collect_items, \
  PyObject* max_union_branches, \
  PyObject* max_subquery_invocations, \
  PyObject* max_subquery_depth, \
  PyObject* max_shortest_path_pairs, \
  PyObject* max_intermediate_bindings, \
  PyObject* max_frontier, \
  PyObject* max_path_hops, \
  PyObject* max_paths_per_start, \
  PyObject* max_order_materialization, \
  PyObject* max_skip, \
  PyObject* max_query_bytes, \
  PyObject* max_param_bytes, \
  PyObject* max_ast_depth, \
  PyObject* max_literal_items, \
  PyObject* include_plan, \
  PyObject* profile, \
  PyObject* compact_rows, \
  PyObject* include_vectors

// Assigns by name, so the order here is free, but an option missing from this list would be
// accepted from Python and then ignored. The text is a run of plain statements with its own last
// semicolon: use it without one, and not as the body of an unbraced if.
#define QUARVELLE_GQL_PACK_OPTIONS(a) \
  a.mode = mode; \
  a.allow_full_scan = allow_full_scan; \
  a.max_rows = max_rows; \
  a.cursor = cursor; \
  a.max_cursor_bytes = max_cursor_bytes; \
  a.max_mutation_rows = max_mutation_rows; \
  a.max_mutation_ops = max_mutation_ops; \
  a.max_pipeline_rows = max_pipeline_rows; \
  a.max_groups = max_groups; \
  a.max_collect_items = max_collect_items; \
  a.max_union_branches = max_union_branches; \
  a.max_subquery_invocations = max_subquery_invocations; \
  a.max_subquery_depth = max_subquery_depth; \
  a.max_shortest_path_pairs = max_shortest_path_pairs; \
  a.max_intermediate_bindings = max_intermediate_bindings; \
  a.max_frontier = max_frontier; \
  a.max_path_hops = max_path_hops; \
  a.max_paths_per_start = max_paths_per_start; \
  a.max_order_materialization = max_order_materialization; \
  a.max_skip = max_skip; \
  a.max_query_bytes = max_query_bytes; \
  a.max_param_bytes = max_param_bytes; \
  a.max_ast_depth = max_ast_depth; \
  a.max_literal_items = max_literal_items; \
  a.include_plan = include_plan; \
  a.profile = profile; \
  a.compact_rows = compact_rows; \
  a.include_vectors = include_vectors;

// Both methods take the same arguments; these two spell them out once.

PyObject* execute_gql(PyObject* self, PyObject* statement, PyObject* params, QUARVELLE_GQL_OPTION_PARAMS) {
  GqlOptionArgs a;
  QUARVELLE_GQL_PACK_OPTIONS(a)
  const GqlCall call = convert_call(self, statement, params, a);
  DatabaseHandle handle = acquire_engine(self);
  // The lambda reads call by reference, which is sound because call lives in this frame until the
  // run is over. Only C++ data is handled inside; the Python objects are built after without_gil
  // returns.
  GqlStatementResult outcome = without_gil([&] {
    // Let go of the reference before the interpreter lock is taken again (it may close).
    DatabaseHandle held = std::move(handle);
    return run_gql_request(held, call.statement, call.params, call.options);
  });
  // The parts of result are moved out one by one below, so each must be used up before its move.
  // The columns are passed unmoved to the row conversion because the "columns" key still needs
  // them.
  GqlResult& result = outcome.result;
  PyRef rows;
  try {
    rows = graph_rows_to_py(result.columns, result.rows, call.options.compact_rows);
  } catch (PyError& error) {
    // mutation_stats has a value just for a mutation. A failed read changed nothing, so its error
    // simply goes on to the caller.
    if (!outcome.mutation_stats) throw;
    // The mutation is committed: its result still comes back, saying so.
    (void)error;
    const std::string warning = committed_mutation_warning("a value could not be converted to Python");
    // Added to both lists because "stats" and "mutation_stats" each publish their own warnings,
    // and added now because both are moved into dicts below.
    result.stats.warnings.push_back(warning);
    outcome.mutation_stats->warnings.push_back(warning);
    // An empty list, not None, so that a caller can loop over "rows" as usual. For a mutation
    // whose RETURN value fails to convert, the result has kind "mutation", its columns, rows []
    // and the warning.
    rows = check_new(PyList_New(0));
  }
  PyRef dict = check_new(PyDict_New());
  dict_set_string(dict.get(), "kind", outcome.mutation_stats ? "mutation" : "query");
  dict_set_string_list(dict.get(), "columns", result.columns);
  dict_set_object(dict.get(), "rows", std::move(rows));
  dict_set_opt_string(dict.get(), "next_cursor", std::move(result.next_cursor));
  dict_set_object(dict.get(), "stats", gql_stats_to_dict(std::move(result.stats)));
  // PyRef::steal takes over a reference, so Py_NewRef first makes one for it; stealing None
  // without that would lower its count by one too many.
  dict_set_object(dict.get(), "mutation_stats", outcome.mutation_stats
                                                    ? mutation_stats_to_dict(std::move(*outcome.mutation_stats))
                                                    : PyRef::steal(Py_NewRef(Py_None)));
  // The key is set either way, so a caller can read "plan" without testing for it.
  if (result.plan) {
    dict_set_object(dict.get(), "plan", gql_plan_to_dict(std::move(*result.plan)));
  } else {
    dict_set_object(dict.get(), "plan", PyRef::steal(Py_NewRef(Py_None)));
  }
  // Gives the reference up to the interpreter. Until this point the PyRef owns the dict, so an
  // exception in any step above frees it.
  return dict.release();
}

// Takes the same path as execute_gql up to the converted call, so both refuse bad arguments alike,
// and then asks for a plan instead of a run.
PyObject* explain_gql(PyObject* self, PyObject* statement, PyObject* params, QUARVELLE_GQL_OPTION_PARAMS) {
  GqlOptionArgs a;
  QUARVELLE_GQL_PACK_OPTIONS(a)
  const GqlCall call = convert_call(self, statement, params, a);
  GqlPlan plan = with_engine(acquire_engine(self), [&](DatabaseRuntime& rt) {
    // The map is dereferenced without a test: converted_params returns a map on both of its paths,
    // even when params is None or left out.
    return explain_gql_request(rt, call.statement, *call.params, call.options);
  });
  // The same converter fills "plan" in execute_gql, so the two dictionaries have one shape.
  return gql_plan_to_dict(std::move(plan)).release();
}

#undef QUARVELLE_GQL_PACK_OPTIONS
#undef QUARVELLE_GQL_OPTION_PARAMS

// The Python-side names, matched by position with the C++ parameters. A new option needs an entry
// here, one at the same place in QUARVELLE_GQL_OPTION_PARAMS, an assignment in
// QUARVELLE_GQL_PACK_OPTIONS and a field in GqlOptionArgs.
#define QUARVELLE_GQL_METHOD_ARGS \
  arg<Object>("query"), arg<OptionalObject>("params"), \
  kw<GqlModeArg>("mode"), \
  kw<GqlFlagArg>("allow_full_scan"), \
  kw<OptionalObject>("max_rows"), \
  kw<OptionalObject>("cursor"), \
  kw<OptionalObject>("max_cursor_bytes"), \
  kw<OptionalObject>("max_mutation_rows"), \
  kw<OptionalObject>("max_mutation_ops"), \
  kw<OptionalObject>("max_pipeline_rows"), \
  kw<OptionalObject>("max_groups"), \
  kw<OptionalObject>("max_collect_items"), \
  kw<OptionalObject>("max_union_branches"), \
  kw<OptionalObject>("max_subquery_invocations"), \
  kw<OptionalObject>("max_subquery_depth"), \
  kw<OptionalObject>("max_shortest_path_pairs"), \
  kw<OptionalObject>("max_intermediate_bindings"), \
  kw<OptionalObject>("max_frontier"), \
  kw<OptionalObject>("max_path_hops"), \
  kw<OptionalObject>("max_paths_per_start"), \
  kw<OptionalObject>("max_order_materialization"), \
  kw<OptionalObject>("max_skip"), \
  kw<OptionalObject>("max_query_bytes"), \
  kw<OptionalObject>("max_param_bytes"), \
  kw<OptionalObject>("max_ast_depth"), \
  kw<OptionalObject>("max_literal_items"), \
  kw<GqlFlagArg>("include_plan"), \
  kw<GqlFlagArg>("profile"), \
  kw<GqlFlagArg>("compact_rows"), \
  kw<GqlFlagArg>("include_vectors")

// A compile-time constant, because method_item takes it as a template argument. The limits publish
// no default in the argument list, so the numbers in this text must be kept in step by hand.
constexpr auto kExecuteGql =
    method(ClassId::Quarvelle, "execute_gql", QUARVELLE_GQL_METHOD_ARGS)
        .with_doc(R"doc(Runs one GQL statement: one page of a read statement, or a whole mutation.

A read statement is parsed, analysed and lowered to a graph-row query (one MATCH chain with a
plain RETURN) or to a staged pipeline (WITH, aggregates, DISTINCT, UNION and the rest), then run at
one read view. The page holds at most max_rows rows; pass its "next_cursor" back as cursor, with
the same statement, parameters and options, to read the next page. The database keeps the last
few such statements lowered (a graph-row read run without include_plan), so that their later
pages are neither parsed nor lowered again; lowering reads nothing of the stored data, so a kept
statement answers as a fresh one would, whatever was written since.

A mutation (CREATE, SET, REMOVE, DELETE, DETACH DELETE, after an optional MATCH read prefix) runs
in one write transaction: the read prefix is read at the view the transaction began on, every
change is staged, and one commit applies all of it or nothing; a write by another caller to what
the statement read or changed makes the commit fail with a conflict and nothing is written. A
RETURN after a mutation returns its rows as they are after the commit.

Args:
  query (str): the GQL text.
  params (dict or None): parameter values by name, without the "$"; None for none.
  mode (str): "auto" (default) or "read_only" (mutations are refused).
  allow_full_scan (bool): allow patterns without an anchoring label, id or index (default False).
  max_rows (int): rows per page of a read (default 10000).
  cursor (str or None): the "next_cursor" of an earlier page of the same read statement;
    mutations take none.
  max_mutation_rows (int): rows a mutation's read prefix may bind (default 10000).
  max_mutation_ops (int): write operations a mutation may stage (default 50000).
  max_cursor_bytes .. max_literal_items (int): the other limits of the run, parsing and
    parameters; a limit that would be exceeded fails the statement with a message naming it.
  include_plan (bool): attach the statement's plan under "plan" (default False); the same
    dictionary explain_gql returns (for a mutation, planned on the view its transaction began
    on).
  profile (bool): measure the statement; fills "elapsed_us" and "db_hits" (default False).
  compact_rows (bool): rows as lists in column order instead of dicts (default False).
  include_vectors (bool): include the vectors of returned node elements (default False).

Returns:
  dict: "columns" (the RETURN names, in order); "rows" (one dict per row keyed by column, or a
  list per row with compact_rows); "next_cursor" (None on the last page, for LIMIT 0 and for
  mutations); "stats" (rows_returned, rows_matched, rows_after_filter, intermediate_bindings,
  db_hits, elapsed_us (with profile, else None), warnings); "mutation_stats" (None for reads; for
  a mutation a dict of rows_matched, mutation_rows, mutation_ops, nodes_created, nodes_updated,
  nodes_deleted, edges_created, edges_updated, edges_deleted, labels_added, labels_removed,
  properties_set, properties_removed, skipped_null_targets, duplicate_targets, db_hits,
  elapsed_us, warnings, in that order); "plan" (the plan dictionary with include_plan, else None).
  A mutation that committed is never reported as failed: should anything after its commit fail,
  its result still comes back, with a warning that says it was committed.

Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed; the statement cannot be parsed, analysed or lowered
    (GQL errors carry the position in the text); the cursor does not belong to the statement; a
    limit is exceeded; a mutation is given a cursor, runs in read_only mode, writes a value that
    cannot be stored, or conflicts with a concurrent write (nothing of it is written then).)doc");

// Built from the same argument list as kExecuteGql, so the keywords of an execute_gql call can be
// passed here unchanged, even those that have no effect on a plan.
constexpr auto kExplainGql =
    method(ClassId::Quarvelle, "explain_gql", QUARVELLE_GQL_METHOD_ARGS)
        .with_doc(R"doc(The plan of a GQL statement, without running it.

Takes exactly the arguments of execute_gql and parses, analyses and lowers the statement the same
way. A graph-row target (one MATCH chain with a plain RETURN) is planned on a read view, its cursor
decoded and checked as a run would; a statement with LIMIT 0 is planned without reading anything.
A pipeline target is explained by the pipeline explain, which runs it only with profile=True.
A mutation is refused as a run would refuse it (cursor, read_only mode, validation), then its
read prefix is planned on a read view but never run, and its operations and RETURN tail are
described. Nothing is written: no transaction, label token, log record or id is taken.

Args:
  query (str): the GQL text.
  params (dict or None): parameter values by name, without the "$"; None for none.
  mode, allow_full_scan, cursor, max_rows .. max_literal_items, profile: as for execute_gql;
    include_plan and compact_rows change nothing here.

Returns:
  dict: "kind" ("query" or "mutation"); "columns" (the RETURN names); "read" (for a read, the
  read plan: "columns", "target" ("graph_row_query" or "graph_pipeline_query"), "native_plan"
  (None), "pushed_down", "residual", "projection", "row_ops" (lists of str), "caps" (the eight
  read limits), "warnings"; None for a mutation); "mutation" (None for a read; for a mutation
  "read_prefix" (None without one, else "graph_row_target" (a read plan as above),
  "internal_columns", "target_aliases" (lists of str), "expression_columns" (int)),
  "operations" (dicts of "op", "target_alias" (str or None), "row_multiplicity", "detail"),
  "return_plan" (None without RETURN, else "columns", "order_items", "skip", "limit" (int or
  None), "post_commit_hydration"), "would_create_node_labels", "would_create_edge_labels"
  (sorted lists of str), "uses_transaction_snapshot", "uses_write_txn", "replacement_adapters",
  "atomic_commit" (bools)); "caps" (all 22 limits of the call); "warnings"; "notes" (three
  fixed notes for a mutation).

Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed; the statement cannot be parsed, analysed or lowered;
    the cursor does not belong to the statement (a mutation takes none); a mutation in
    read_only mode; a limit is exceeded (for a mutation's SKIP, max_skip).)doc");

#undef QUARVELLE_GQL_METHOD_ARGS

}  // namespace

void add_gql_methods(std::vector<ClassItem>& items) {
  // The template ties a description to its function. Both functions have the same C++ type, so a
  // mixed-up pair would compile and publish one method's name and text over the other's behaviour.
  items.push_back(method_item<kExecuteGql, &execute_gql>());
  items.push_back(method_item<kExplainGql, &explain_gql>());
}

}  // namespace quarvelle::py
