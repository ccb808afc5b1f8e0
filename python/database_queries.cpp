// Structured node and edge queries and their explain. A request is parsed completely with the
// interpreter lock held, before the database is touched, so a bad request fails the same way on
// a closed database; the normalisation, planning and execution run on one read view with the lock
// released. Index-state observations reach the coordinator only after the whole read succeeded.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "access/prune_rule.h"
#include "engine/node_query_run.h"
#include "plan/edge_plan.h"
#include "plan/edge_query_exec.h"
#include "plan/node_planner.h"
#include "plan/plan_explain.h"
#include "query/query_normalise.h"
#include "read/prune_cutoff.h"

#include "database.h"
#include "explain_dict.h"
#include "id_array.h"
#include "query_requests.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::Object;

// ---------------------------------------------------------------------------------------------
// Node queries: the engine runs the whole read.

PyObject* query_nodes(PyObject* self, PyObject* request) {
  // Every use of the Python request ends with this call. What goes on to the engine is a plain
  // NodeQuery that owns its data, which the callback needs because it runs without the interpreter
  // lock.
  NodeQuery query = parse_node_query_request(request);
  // The callback holds query by reference. That works because with_engine hands back the finished
  // result, so the callback has run before query leaves scope.
  NodeQueryResult result = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return run_node_query(rt, query); });
  // The items are moved and the cursor copied into the result object. release() gives up the
  // wrapper's ownership, since a method called by the interpreter has to return a reference that
  // the caller then owns.
  return new_object(NodePageResultData{std::move(result.items), result.next_cursor}).release();
}

// Accepts the same request as query_nodes and rejects the same ones, because both use one parser.
// The engine call differs: it yields bare ids, so no node views are built for the page.
PyObject* query_node_ids(PyObject* self, PyObject* request) {
  NodeQuery query = parse_node_query_request(request);
  NodeIdQueryResult result = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return run_node_id_query(rt, query); });
  // The id vector is moved into shared storage, and the IdPageResult is built around that storage
  // instead of a Python list of integers.
  return new_object(IdPageResultData{make_shared_ids(std::move(result.ids)), result.next_cursor})
      .release();
}

// ---------------------------------------------------------------------------------------------
// Edge queries: the read steps run here.

struct EdgeQueryPage {
  // Filled only when run_edge_query hydrates; otherwise it stays empty.
  std::vector<EdgeViewData> items;
  // Filled only when run_edge_query does not hydrate, so at most one of the two vectors has
  // content.
  std::vector<uint64_t> ids;
  // Set in both modes, straight from the executor's page. No value means there is no further page.
  std::optional<uint64_t> next_cursor;
};

// The view's prune policies at this moment, when it has any that yield a cutoff.
std::optional<std::vector<PruneCutoff>> view_prune_cutoffs(const ReadView& view) {
  // Leaving early here also avoids reading the clock for a database that has no policies.
  if (view.sources->prune_policies.empty()) return std::nullopt;
  // The clock is read once per call and turned into fixed cutoffs. Every edge of one query is
  // therefore judged against the same moment, however long the read takes.
  std::vector<PruneCutoff> cutoffs =
      compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  // Policies can exist and still compile to nothing. That case becomes nullopt too, so the caller
  // has a single way to see that no pruning applies.
  if (cutoffs.empty()) return std::nullopt;
  return cutoffs;
}

// Does a whole edge read on one snapshot: normalise the request, fix the prune cutoffs, try the
// one-node route, otherwise plan and execute, then shape the page and send the index reports.
// hydrate chooses between full edge views and bare ids, and it has to be passed to both routes,
// since the page is unpacked below according to the same flag.
EdgeQueryPage run_edge_query(DatabaseRuntime& rt, const EdgeQuery& request, bool hydrate) {
  // The guard must outlive view and everything read through it. Label names are looked up further
  // down in the same snapshot that the records came from, so ids and names belong together.
  ReadGuard guard = read_snapshot(rt);
  const ReadView& view = guard.view();
  const NormalizedEdgeQuery query = normalize_edge_query(*view.labels, request);
  const std::optional<std::vector<PruneCutoff>> cutoffs = view_prune_cutoffs(view);
  // cutoff_span only borrows from cutoffs, so cutoffs must stay alive in this frame until
  // execution has finished. Without cutoffs it keeps its default state.
  PruneCutoffs cutoff_span;
  if (cutoffs) cutoff_span = std::span<const PruneCutoff>(*cutoffs);
  // The optional tells whether this route took the query, not whether it found edges. A present
  // result with an empty page is a final answer and does not lead to the general plan.
  std::optional<EdgeQueryResult> one_node = run_one_node_edge_query(view, query, hydrate, cutoff_span);
  // Only the chosen arm of the conditional is evaluated, so plan_edge_query costs nothing when the
  // one-node route has answered.
  EdgeQueryResult result = one_node ? std::move(*one_node)
                                    : execute_edge_query(view, query, plan_edge_query(view, query),
                                                         hydrate, cutoff_span);

  EdgeQueryPage page;
  // Copied for both modes, ahead of the branch that moves the records or the ids out of the same
  // page.
  page.next_cursor = result.page.next_cursor;
  if (hydrate) {
    std::vector<EdgeRecord> records;
    // A page without a record vector is treated as an empty one, which avoids reading through an
    // empty optional.
    if (result.page.records) records = std::move(*result.page.records);
    page.items.reserve(records.size());
    for (EdgeRecord& record : records) {
      // The record goes in by move and comes back together with its label name, so it is not
      // copied on the way. Record and label are separate members, which is why both can be moved
      // in the next statement.
      NamedEdgeRecord named = edge_label_name_of(std::move(record), *view.labels);
      page.items.push_back(edge_view_with_label(std::move(named.record), std::move(named.label)));
    }
  } else {
    page.ids = std::move(result.page.ids);
  }
  // Placed after the page is built on purpose: if a step above throws, for instance while a label
  // name is looked up, control leaves before this loop and no report is sent for a read that
  // failed.
  for (IndexStateReport& report : result.reports) report_index_state(rt, std::move(report));
  return page;
}

// Asks for hydration, so the page arrives with items filled and ids empty.
PyObject* query_edges(PyObject* self, PyObject* request) {
  EdgeQuery query = parse_edge_query_request(request);
  EdgeQueryPage page = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return run_edge_query(rt, query, true); });
  return new_object(EdgePageResultData{std::move(page.items), page.next_cursor}).release();
}

// The same request and the same read as query_edges, but without hydration: no records are turned
// into views, no label names are looked up, and only page.ids is used.
PyObject* query_edge_ids(PyObject* self, PyObject* request) {
  EdgeQuery query = parse_edge_query_request(request);
  EdgeQueryPage page = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return run_edge_query(rt, query, false); });
  return new_object(IdPageResultData{make_shared_ids(std::move(page.ids)), page.next_cursor})
      .release();
}

// ---------------------------------------------------------------------------------------------
// Explain

// The notes on the verification a node query's label filter costs: only for a filter that
// resolved to labels, by their number, the mode and whether the tree reads label postings.
std::vector<PlanNote> node_label_notes(const NormalizedNodeQuery& query,
                                       const NodeCandidatePlan& root) {
  std::vector<PlanNote> notes;
  const ResolvedLabelFilter& filter = query.label_filter;
  // An absent filter, or one that did not resolve to labels, leaves the notes empty.
  if (filter.kind != ResolvedLabelFilter::Kind::Labels) return notes;
  const bool reads_postings = explain_node_query_helper(root);
  // Two or more labels in All mode give the superset note and two or more in Any mode give the
  // notes below. A single label enters neither branch, so it can only receive the membership note
  // at the end.
  if (filter.labels.size() >= 2 && filter.mode == LabelFilterMode::All) {
    notes.push_back(PlanNote::NodeLabelAllSupersetVerification);
  } else if (filter.labels.size() >= 2) {
    // The dedupe note depends on the plan, the final-verification note does not. For labels A and
    // B in Any mode, a tree without an any-label index yields only the second of the two.
    if (plan_uses_any_label_index(root)) notes.push_back(PlanNote::NodeLabelAnyDedupeBeforePagination);
    notes.push_back(PlanNote::NodeLabelAnyFinalVerification);
  }
  // Independent of the number of labels and of the mode, so it can follow either branch above or
  // stand alone for one label.
  if (reads_postings) notes.push_back(PlanNote::StaleNodeLabelMembershipVerification);
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also makes
  // the order of the notes follow the enum values and not the order of the pushes above.
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  return notes;
}

// Normalises and plans the request on a snapshot but never executes the plan, so no page is
// produced. The explain combines the plan's tree, estimate and warnings with notes derived from
// the normalised label filter and with the names taken from the original request.
QueryExplain explain_node(DatabaseRuntime& rt, const NodeQuery& request) {
  ReadGuard guard = read_snapshot(rt);
  const ReadView& view = guard.view();
  const NormalizedNodeQuery query = normalize_node_query(*view.labels, request);
  ExplainPublicInputs inputs;
  // Reads request and not query, because the caller's own label names, including unknown ones, are
  // needed here. One entry is added per name, in request order; with no label filter the list
  // stays empty.
  if (request.label_filter) {
    // Any mode other than Any is reported as All.
    const ExplainLabelMode mode = request.label_filter->mode == LabelFilterMode::Any
                                      ? ExplainLabelMode::Any
                                      : ExplainLabelMode::All;
    for (const std::string& name : request.label_filter->labels) {
      // A name without an id is recorded with known set to false, so it still appears in the
      // explain. For ["A", "B"] with only A registered, the entries carry true and then false.
      const bool known = resolve_node_label_id(*view.labels, name).has_value();
      inputs.node_labels.push_back({std::nullopt, name, known, mode});
    }
  }
  const NodeQueryPlan plan = plan_node_query(view, query);
  QueryExplain explain;
  explain.kind = QueryExplainKind::NodeQuery;
  // The candidate tree becomes the single child of a verify node, which shows that candidates are
  // still checked against the filter after their source has delivered them.
  explain.root = {QueryPlanNode::VerifyNodeFilter, {node_plan_to_plan_node(plan.root)}};
  // Estimated from the candidate tree itself, without the verify step wrapped around it, so it
  // counts candidates and not final matches.
  explain.estimated_candidates = node_candidate_estimate(plan.root).estimated_candidates;
  explain.warnings = plan.warnings;
  explain.notes = node_label_notes(query, plan.root);
  explain.public_inputs = std::move(inputs);
  return explain;
}

// The edge counterpart of explain_node. It collects only the label input itself and leaves the
// tree, estimate, warnings and notes to edge_query_explain.
QueryExplain explain_edge(DatabaseRuntime& rt, const EdgeQuery& request) {
  ReadGuard guard = read_snapshot(rt);
  const ReadView& view = guard.view();
  const NormalizedEdgeQuery query = normalize_edge_query(*view.labels, request);
  ExplainPublicInputs inputs;
  // A request without a label leaves edge_labels empty. With one there is exactly one entry, and
  // its mode is None because an edge request names a single label and has nothing to combine.
  if (request.label) {
    const bool known = resolve_edge_label_id(*view.labels, *request.label).has_value();
    inputs.edge_labels.push_back({std::nullopt, *request.label, known, ExplainLabelMode::None});
  }
  return edge_query_explain(plan_edge_query(view, query), std::move(inputs));
}

// Uses the parser of query_nodes, so a request that cannot be parsed fails the same way for the
// query and for its explain.
PyObject* explain_node_query(PyObject* self, PyObject* request) {
  NodeQuery query = parse_node_query_request(request);
  QueryExplain explain = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return explain_node(rt, query); });
  // The QueryExplain holds no Python objects. The dictionary is created from it here, after
  // with_engine has returned.
  return node_edge_explain_to_dict(std::move(explain)).release();
}

// Pairs the parser of query_edges with explain_edge. The dictionary conversion is shared with
// explain_node_query, and the kind inside the explain tells the two apart.
PyObject* explain_edge_query(PyObject* self, PyObject* request) {
  EdgeQuery query = parse_edge_query_request(request);
  QueryExplain explain = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return explain_edge(rt, query); });
  return node_edge_explain_to_dict(std::move(explain)).release();
}

// ---------------------------------------------------------------------------------------------
// Pattern queries answer through the graph-row methods.

PyObject* query_pattern(PyObject*, PyObject*) {
  // Throws before looking at the request or acquiring the engine, which is why the outcome is the
  // same for every argument and for a closed database.
  throw new_quarvelle_error("query_pattern is unsupported; use query_graph_rows");
}

// Ignores both arguments just as query_pattern does, but its message points to the explain method
// and not to the query method.
PyObject* explain_pattern_query(PyObject*, PyObject*) {
  throw new_quarvelle_error("explain_pattern_query is unsupported; use explain_graph_rows");
}

// ---------------------------------------------------------------------------------------------
// Declarations

constexpr char kNodeRequestArgs[] = R"doc(

Args:
  request: dict (or an object with to_dict()) with the keys label_filter
    ({"labels": [...], "mode": "all" | "any"}), ids, keys (with exactly one label),
    filter, order_by ("node_id_asc"), limit, after (the previous page's next_cursor) and
    allow_full_scan. A query needs label_filter, ids, keys or allow_full_scan. A filter is
    {"and": [...]}, {"or": [...]}, {"not": {...}}, a property leaf {"property": key, with
    "eq", "in", "gt", "gte", "lt", "lte", "exists" or "missing"} or
    {"updated_at": {"gte": ms, "lt": ms, ...}}.)doc";
// The text opens with two newlines, so when it is joined directly after a one-line summary a blank
// line separates the summary from the argument section.
constexpr char kEdgeRequestArgs[] = R"doc(

Args:
  request: dict (or an object with to_dict()) with the keys label, ids, from_ids, to_ids,
    endpoint_ids, filter, limit, after (the previous page's next_cursor) and
    allow_full_scan. A query needs a label, an id list, a metadata filter or
    allow_full_scan. A filter is as for query_nodes(), with the further leaves
    {"weight": {...}}, {"valid_at": ms}, {"valid_from": {...}} and {"valid_to": {...}}.)doc";
// Shared by the four query and the two explain docstrings, always as the last part. A change of
// wording here reaches all six.
constexpr char kQueryRaises[] = R"doc(
Raises:
  TypeError: request is not a dict and has no to_dict(), or a field has the wrong type.
  ValueError: a field's value is out of its range, or the request nests too deeply.
  QuarvelleError: the database is closed, the query has no starting point, or a label name
    is invalid.)doc";

// What each planner warning of an explain dictionary means, for both explains.
constexpr char kExplainWarnings[] = R"doc(
  The warnings, each at most once:
    "missing_ready_index": a declared index that would serve is not ready (building,
      failed, or a segment lacks its file); another source was used.
    "using_fallback_scan": no id, key, endpoint or index source applies; the label's nodes
      (for edges: the stored edges) are scanned.
    "full_scan_requires_opt_in": not produced: a request with no starting point is refused
      with QuarvelleError instead, unless it sets "allow_full_scan".
    "full_scan_explicitly_allowed": everything is scanned, as "allow_full_scan" allowed.
    "edge_property_post_filter": edge property conditions are checked on each candidate
      edge after it is read, not answered by an index.
    "index_skipped_as_broad": an index was passed over because it would give more
      candidates than the source chosen.
    "candidate_cap_exceeded", "range_candidate_cap_exceeded",
      "timestamp_candidate_cap_exceeded": an equality, range or update-time source would
      give more candidates than its cap, so it was not used.
    "verify_only_filter": part of the filter has no source; it is checked on each candidate.
    "boolean_branch_fallback": an "or" branch could not be answered from sources, so it
      adds no candidates of its own and is checked on each candidate.
    "planning_probe_budget_exceeded": the planner spent its probe budget and stopped
      counting candidates of further sources.
    "unknown_node_label", "unknown_edge_label": the request names a label the database
      does not know; it matches nothing.)doc";

// Joined at compile time from summary, arguments, returns and raises, in that order. The result is
// kept at namespace scope because with_doc receives a pointer into it through data(), so the text
// needs static storage.
constexpr auto kQueryNodesDoc =
    join_doc("One page of the nodes that match a structured query, ascending by id.",
             kNodeRequestArgs, R"doc(
Returns:
  NodePageResult: items (NodeView list) and next_cursor (int, or None on the last page).)doc",
             kQueryRaises);
constexpr auto kQueryNodeIdsDoc =
    join_doc("The ids of one page of the nodes that match a structured query, ascending.",
             kNodeRequestArgs, R"doc(
Returns:
  IdPageResult: items (IdArray) and next_cursor (int, or None on the last page).)doc",
             kQueryRaises);
constexpr auto kQueryEdgesDoc =
    join_doc("One page of the edges that match a structured query, ascending by id.",
             kEdgeRequestArgs, R"doc(
Returns:
  EdgePageResult: items (EdgeView list) and next_cursor (int, or None on the last page).)doc",
             kQueryRaises);
constexpr auto kQueryEdgeIdsDoc =
    join_doc("The ids of one page of the edges that match a structured query, ascending.",
             kEdgeRequestArgs, R"doc(
Returns:
  IdPageResult: items (IdArray) and next_cursor (int, or None on the last page).)doc",
             kQueryRaises);
// The warnings go between the returns and raises parts: they are indented as a continuation of the
// returned dictionary's description.
constexpr auto kExplainNodeDoc = join_doc(
    "How query_nodes() would answer a request, without running it.", kNodeRequestArgs, R"doc(
Returns:
  dict: "kind" ("node_query"), "root" (the candidate-source tree under "verify_node_filter"),
  "estimated_candidates" (int or None), "warnings" and "notes" (lists of str), and
  "public_inputs" (the label names the request used, with whether each is known).)doc",
    kExplainWarnings, kQueryRaises);
constexpr auto kExplainEdgeDoc = join_doc(
    "How query_edges() would answer a request, without running it.", kEdgeRequestArgs, R"doc(
Returns:
  dict: "kind" ("edge_query"), "root" (the candidate-source tree under "verify_edge_filter"),
  "estimated_candidates" (int or None), "warnings" and "notes" (lists of str), and
  "public_inputs" (the label names the request used, with whether each is known).)doc",
    kExplainWarnings, kQueryRaises);

constexpr auto kQueryNodes = method(ClassId::Quarvelle, "query_nodes", arg<Object>("request"))
                                 .with_doc(kQueryNodesDoc.data());
constexpr auto kQueryNodeIds =
    method(ClassId::Quarvelle, "query_node_ids", arg<Object>("request"))
        .with_doc(kQueryNodeIdsDoc.data());
constexpr auto kQueryEdges = method(ClassId::Quarvelle, "query_edges", arg<Object>("request"))
                                 .with_doc(kQueryEdgesDoc.data());
constexpr auto kQueryEdgeIds =
    method(ClassId::Quarvelle, "query_edge_ids", arg<Object>("request"))
        .with_doc(kQueryEdgeIdsDoc.data());
constexpr auto kExplainNode =
    method(ClassId::Quarvelle, "explain_node_query", arg<Object>("request"))
        .with_doc(kExplainNodeDoc.data());
constexpr auto kExplainEdge =
    method(ClassId::Quarvelle, "explain_edge_query", arg<Object>("request"))
        .with_doc(kExplainEdgeDoc.data());
// The method still declares one argument, so a call has to pass a request even though
// query_pattern never reads it.
constexpr auto kQueryPattern =
    method(ClassId::Quarvelle, "query_pattern", arg<Object>("_request"))
        .with_doc(R"doc(Not supported: pattern queries are answered by query_graph_rows().

Returns:
  Never returns.
Raises:
  QuarvelleError: always, also on a closed database.)doc");
constexpr auto kExplainPattern =
    method(ClassId::Quarvelle, "explain_pattern_query", arg<Object>("_request"))
        .with_doc(R"doc(Not supported: pattern queries are explained by explain_graph_rows().

Returns:
  Never returns.
Raises:
  QuarvelleError: always, also on a closed database.)doc");

}  // namespace

// The only function here outside the unnamed namespace. It appends to items and keeps what is
// already there. Each entry joins a constexpr description with its function as template arguments,
// so the described arguments and the function's parameters have to be changed together.
void add_query_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kQueryNodes, &query_nodes>());
  items.push_back(method_item<kQueryNodeIds, &query_node_ids>());
  items.push_back(method_item<kQueryEdges, &query_edges>());
  items.push_back(method_item<kQueryEdgeIds, &query_edge_ids>());
  items.push_back(method_item<kExplainNode, &explain_node_query>());
  items.push_back(method_item<kExplainEdge, &explain_edge_query>());
  items.push_back(method_item<kQueryPattern, &query_pattern>());
  items.push_back(method_item<kExplainPattern, &explain_pattern_query>());
}

}  // namespace quarvelle::py
