/*
 * Runs a node query over one read view and returns a page of either full records or bare ids. Both
 * entry points take a read guard, go through the same execution helper and differ in whether it
 * loads records. Index-state reports gathered on the way are sent last, so a query that throws
 * before then sends none.
 */
#include "engine/node_query_run.h"

#include "access/prune_rule.h"
#include "engine/cpu_pool.h"
#include "plan/node_executor.h"
#include "plan/node_planner.h"
#include "query/query_normalise.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

struct ExecutedQuery {
  NodeQueryPage page;
  std::optional<uint64_t> next_cursor;
};

// Normalise, plan, compile the prune cutoffs (only when the view has policies: one clock read)
// and execute.
ExecutedQuery execute_on_view(const ReadView& view, const NodeQuery& request, bool hydrate) {
  const NormalizedNodeQuery query = normalize_node_query(*view.labels, request);
  const NodeQueryPlan plan = plan_node_query(view, query);
  std::optional<std::vector<PruneCutoff>> cutoffs;
  if (!view.sources->prune_policies.empty()) {
    cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  }
  // Points into `cutoffs`, which must therefore outlive the execution below; left unset when the
  // view has no policies.
  OptionalCutoffs span;
  if (cutoffs) span = std::span<const PruneCutoff>(*cutoffs);
  ExecutedQuery out;
  out.page = execute_node_query(view, query, plan, hydrate, span, &shared_cpu_pool());
  // Without a cursor the caller knows that this page was the last.
  if (out.page.has_more) out.next_cursor = out.page.last_id;
  return out;
}

void send_reports(DatabaseRuntime& runtime, std::vector<IndexStateReport>& reports) {
  // Each report is moved from, so the vector's contents must not be used afterwards.
  for (IndexStateReport& report : reports) report_index_state(runtime, std::move(report));
}

}  // namespace

NodeQueryResult run_node_query(DatabaseRuntime& runtime, const NodeQuery& request) {
  const ReadGuard guard = acquire_read_guard(runtime);
  ExecutedQuery executed = execute_on_view(guard.view(), request, true);
  NodeQueryResult result;
  result.items.reserve(executed.page.records.size());
  for (NodeRecord& record : executed.page.records) {
    // Names come from the same guarded view the query ran on, so ids and catalog belong together.
    result.items.push_back(node_records_to_views(std::move(record), *guard.view().labels));
  }
  result.next_cursor = executed.next_cursor;
  send_reports(runtime, executed.page.index_state_reports);
  return result;
}

NodeIdQueryResult run_node_id_query(DatabaseRuntime& runtime, const NodeQuery& request) {
  const ReadGuard guard = acquire_read_guard(runtime);
  ExecutedQuery executed = execute_on_view(guard.view(), request, false);
  send_reports(runtime, executed.page.index_state_reports);
  return {std::move(executed.page.ids), executed.next_cursor};
}

}  // namespace quarvelle
