#include "gql_mutation/gql_mutation_run.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "gql/parser.h"
#include "gql_eval/result_rows.h"
#include "gql_lower/expr_lowering.h"
#include "gql_lower/order_lowering.h"
#include "gql_exec_plan/gql_target_run.h"
#include "gql_lower/read_lowering.h"
#include "gql_mutation/mutation_eval_bridge.h"
#include "gql_mutation/mutation_merge.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_mutation/mutation_explain.h"
#include "gql_mutation/mutation_read_prefix.h"
#include "gql_mutation/mutation_return.h"
#include "gql_sema/mutation_validate.h"
#include "gql_sema/param_check.h"
#include "graph_row/cursor.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_exec/page_execution.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_ir/validate.h"
#include "read/prune_cutoff.h"
#include "txn/write_txn.h"

namespace quarvelle {

namespace {

// The read lowering, handed to the mutation lowering (which sits below it). The read prefix is
// lowered without the request's cursor and with one row more than the mutation may process as
// its row limit, so that an input over the cap is told from one at it. The services refer to
// `options`: they serve one lowering call, within which the options live.
GqlMutationLoweringServices mutation_lowering_services(const GqlRequestOptions& options) {
  GqlMutationLoweringServices s;
  s.lower_expression = [](const GqlExpr& expr, const GqlAliasKindMap& aliases) {
    return lower_gql_expression(expr, aliases);
  };
  s.lower_read = [&options](GqlReadAnalysis analysis, const GqlParamMap& params, uint64_t max_rows) {
    GqlRequestOptions read_options = options;
    read_options.cursor.reset();
    read_options.max_rows = max_rows;
    auto lowered = std::make_shared<MutationLoweredRead>(
        MutationLoweredRead{lower_match_patterns(std::move(analysis), params, read_options), {}});
    GqlReadTarget* target = &lowered->target;
    if (GqlGraphRowTarget* gr = target->graph_row()) {
      GqlReadAnalysis& statement = *target->statement;
      lowered->order = lower_gql_order_items(statement);
      check_constant_order_keys(lowered->order, statement, params);
      const GqlSkipLimit paging = evaluate_gql_skip_limit(statement, params, read_options);
      attach_gql_target_expressions(*target, lowered->order, paging, read_options.max_rows,
                                    read_options.max_intermediate_bindings);
      MutationReadTarget out{gr->query, target->warnings, nullptr};
      out.lowered = lowered;
      return out;
    }
    MutationReadTarget out{*target->pipeline(), target->warnings, nullptr};
    out.lowered = lowered;
    return out;
  };
  return s;
}

uint64_t mutation_saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The read prefix's rows on the transaction's view, with whether it stopped with rows left and
// the work it did (for db_hits).
struct MutationPrefixRows {
  MutationResultRows rows;
  bool stopped_early = false;
  uint64_t work = 0;
  // The index-state reports of the read, for the caller to forward once the rows are complete.
  std::vector<IndexStateReport> reports;
};

// Whether `e` is id() of the node in `slot`.
bool is_node_id_of(const BoundGraphRowExpr& e, const BindingSlot& slot) {
  return e.kind == BoundGraphRowExpr::Kind::Function && e.code == static_cast<uint8_t>(GraphRowFunction::Id) &&
         e.children.size() == 1 && e.children[0].kind == BoundGraphRowExpr::Kind::Binding &&
         e.children[0].slot == slot;
}

// The rows of a read prefix that matches one node pattern and returns that node's id alone, read
// as the graph-row executor's node-only page reads them (one node query over the pattern, bounded
// by the page, under the view's prune cutoffs) without a binding row made, hydrated and projected
// for each node. None for any other shape, for a read that would stop with rows left (whose cursor
// and cap the executor decides), under a profile or a plan, and on any error: nothing has been
// forwarded yet, so the general read then answers from the start with its own errors in their
// own order.
std::optional<MutationPrefixRows> read_node_only_prefix_ids(const ReadView& view, const MutationReadPrefix& prefix,
                                                             const GqlReadTarget& target,
                                                             const GqlRequestOptions& options) {
  if (options.profile || !target.is_graph_row()) return std::nullopt;
  size_t id_columns = 0;
  for (const MutationInternalColumn& column : prefix.internal_columns) {
    if (const auto* t = std::get_if<MutationInternalColumn::TargetId>(&column.value)) {
      if (t->kind != GqlAliasKind::Node) return std::nullopt;
      ++id_columns;
    } else if (!prefix.id_target || !std::holds_alternative<MutationInternalColumn::ExprValue>(column.value)) {
      // The id-only read leaves the expression columns out; any other read returns them.
      return std::nullopt;
    }
  }
  try {
    const GraphRowQuery& request = target.graph_row()->query;
    const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
    std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(request.page, limits);
    if (cursor) return std::nullopt;
    const CheckedGraphRowCursor checked =
        check_graph_row_cursor_request(std::move(cursor), request.page, request.at_epoch, wall_clock_now_ms());
    const LoweredGraphRowQuery query = normalize_gql_graph_row_target(target);
    if (query.options.include_plan || query.options.profile || !query.pieces.empty() ||
        !query.bound_order_items.empty() || query.bound_where || query.page.skip != 0 ||
        query.bound_return_items.size() != id_columns) {
      return std::nullopt;
    }
    const GraphRowPageBounds bounds = graph_row_page_bounds(query, checked);
    const BoundGraphPattern bound = normalize_graph_row_query(view, query);
    if (bound.nodes.size() != 1) return std::nullopt;
    const NormalizedNodePattern& node = bound.nodes[0];
    for (const BoundReturnItem& item : query.bound_return_items) {
      if (!is_node_id_of(item.expr, node.slot)) return std::nullopt;
    }
    const ViewPruneCutoffs view_cutoffs(view);
    NodeOnlyPageIds page = read_node_only_page_ids(view, query, checked, node, bounds, view_cutoffs.cutoffs());
    if (page.continues) return std::nullopt;
    MutationPrefixRows out;
    out.rows.is_node_ids = true;
    page.ids.resize(page.page_len);
    out.rows.node_ids = std::move(page.ids);
    out.reports = std::move(page.index_state_reports);
    return out;
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// `flat`: a graph-row read returns its rows in one buffer, for bind_flat_mutation_rows.
MutationPrefixRows run_mutation_read_prefix(const ReadView& view, const MutationReadPrefix& prefix,
                                            const GqlRequestOptions& options, bool flat = false) {
  // The id-only read when the executor evaluates the expression columns itself.
  const GqlReadTarget& target =
      prefix.id_target ? static_cast<const MutationLoweredRead*>(prefix.id_target->lowered.get())->target
                       : mutation_read_target(prefix);
  if (flat) {
    if (std::optional<MutationPrefixRows> ids = read_node_only_prefix_ids(view, prefix, target, options)) {
      return std::move(*ids);
    }
  }
  MutationPrefixRows out;
  std::vector<IndexStateReport>& reports = out.reports;
  if (target.is_graph_row()) {
    LoweredGraphRowQuery lowered = normalize_gql_graph_row_target(target);
    lowered.flat_rows = flat;
    GraphRowPageResult page = execute_gql_graph_row_page(view, target, lowered, target.graph_row()->query.page);
    if (flat) {
      out.rows.is_flat = true;
      out.rows.flat_count = page.flat_row_count;
      out.rows.flat_width = page.flat_row_count == 0 ? 0 : page.flat_rows.size() / page.flat_row_count;
      out.rows.flat = std::move(page.flat_rows);
    } else {
      out.rows.rows = std::move(page.rows);
    }
    out.stopped_early = page.next_cursor.has_value();
    const GraphRowPageStats& s = page.stats;
    out.work = std::max({s.rows_returned, s.rows_after_filter, s.intermediate_bindings_peak, s.db_hits});
    reports = std::move(page.index_state_reports);
  } else {
    const GraphPipelineQuery& query = *target.pipeline();
    PipelinePageResult page;
    try {
      const ValidatedGraphPipeline pipeline = validate_graph_pipeline(query, BindingSchema{}, 0);
      PipelinePageState state = check_pipeline_cursor_paging(std::nullopt, query.page.skip, query.at_epoch,
                                                             query.options.max_skip, wall_clock_now_ms());
      page = finish_pipeline_page(view, pipeline, std::move(state));
    } catch (const EngineError& e) {
      throw translate_gql_engine_error(e, *target.statement);
    }
    out.rows.rows = std::move(page.rows);
    out.stopped_early = page.next_cursor.has_value();
    const GraphPipelineStats& s = page.stats;
    out.work = std::max({s.rows_returned, s.rows_after_filter, s.intermediate_rows, s.db_hits});
    reports = std::move(page.index_state_reports);
  }
  if (!options.profile) out.work = 0;
  return out;
}

void forward_index_state_reports(DatabaseRuntime& runtime, std::vector<IndexStateReport>& reports) {
  for (IndexStateReport& report : reports) report_index_state(runtime, std::move(report));
  reports.clear();
}

// The three RETURN steps around the transaction, in one place.
struct MutationReturnSteps {
  MutationReturnOptions options;
  std::optional<MutationReturnTail> tail;
  std::optional<MutationReturnSelection> selection;

  void prevalidate(const GqlMutationPlan& plan, const GqlParamMap& params, const GqlRequestOptions& request) {
    if (!plan.return_plan) return;
    options = MutationReturnOptions{request.max_rows, request.max_order_materialization, request.max_groups,
                                    request.max_skip, request.include_vectors};
    tail = prevalidate_mutation_return(plan, params, options);
  }

  // Before anything is staged: chooses the rows and adds what they read to the transaction.
  void select(const GqlMutationPlan& plan, const GqlParamMap& params, const MutationExecution& execution,
              WriteTxnCore& txn) {
    if (!tail) return;
    selection = project_mutation_return(plan, std::move(tail), params, options, execution, *txn.begin_view);
    if (selection) txn_add_read_set(txn, selection->read_set.node_ids, selection->read_set.edge_ids);
  }

  bool needs_committed_view() const {
    return selection && selection->needs_committed_view();
  }

  // After the commit: the rows, or the text of a failure (the writes stand either way).
  std::optional<std::string> project(const GqlMutationPlan& plan, const GqlParamMap& params,
                                     const MutationExecution& execution, const TxnCommitResult& commit,
                                     const ReadView* committed_view, GqlResult& result) {
    if (!plan.return_plan) return std::nullopt;
    MutationReturnRows rows =
        hydrate_mutation_return(plan, params, execution, commit, selection, committed_view, options);
    if (rows.failed_after_commit) return std::string(rows.failed_after_commit->message());
    for (const std::vector<GqlValue>& row : rows.rows) {
      std::vector<GraphRowValue> out;
      out.reserve(row.size());
      for (const GqlValue& v : row) out.push_back(gql_result_to_row_value(v));
      result.rows.push_back(std::move(out));
    }
    return std::nullopt;
  }
};

}  // namespace

const MutationLoweredRead& mutation_lowered_read(const MutationReadPrefix& prefix) {
  return *static_cast<const MutationLoweredRead*>(prefix.target.lowered.get());
}

const GqlReadTarget& mutation_read_target(const MutationReadPrefix& prefix) {
  return mutation_lowered_read(prefix).target;
}

std::string committed_mutation_warning(std::string_view failure) {
  return fmt::format("GQL mutation committed; its RETURN rows could not be produced: {}", failure);
}

void run_after_commit(GqlResult& result, const std::function<std::optional<std::string>()>& step) {
  std::optional<std::string> failure;
  try {
    failure = step();
  } catch (const EngineError& e) {
    failure = std::string(e.message());
  }
  if (!failure) return;
  result.rows.clear();
  result.stats.warnings.push_back(committed_mutation_warning(*failure));
}

GqlMutationPlan configure_mutation_statement(GqlStatement parsed, const GqlParamMap& params,
                                             const GqlRequestOptions& options) {
  ValidatedMutationStatement validated = validate_gql_mutation(std::move(parsed), params);
  const GqlParamBudget budget{options.max_param_bytes, options.max_ast_depth, options.max_literal_items};
  check_gql_parameters(validated.referenced_params, validated.param_spans, params, budget);
  GqlMutationLoweringOptions lowering;
  lowering.param_budget = budget;
  lowering.max_mutation_rows = options.max_mutation_rows;
  return lower_gql_mutation(std::move(validated), params, lowering, mutation_lowering_services(options));
}

GqlStatementResult execute_gql_mutation_statement(const DatabaseHandle& handle, const GqlMutationPlan& plan,
                                                  const GqlParamMap& params, const GqlRequestOptions& options,
                                                  std::chrono::steady_clock::time_point started) {
  MutationReturnSteps returns;
  returns.prevalidate(plan, params, options);

  WriteTxnCore txn = begin_txn(handle);
  // Every read of the statement goes through the view the transaction began on.
  const std::shared_ptr<const ReadView> view = txn.begin_view;
  // The plan describes the view the statement reads; planning it writes nothing.
  std::optional<GqlPlan> statement_plan;
  if (options.include_plan) statement_plan = explain_gql_mutation(*view, plan, params, options);

  const std::vector<uint64_t> pending = mutation_pending_references(plan);
  const GraphParamMap read_params = mutation_read_params(plan, pending, params);

  const bool deferred = plan.read_prefix && plan.read_prefix->id_target.has_value();
  const MutationRuntimeEvaluator evaluator = gql_mutation_runtime_evaluator();
  MutationExecOptions exec_options;
  exec_options.edge_uniqueness = txn.edge_uniqueness;
  exec_options.max_mutation_ops = options.max_mutation_ops;
  exec_options.runtime_eval = &evaluator;
  exec_options.keep_records = plan.return_plan.has_value();

  MutationRowBinder binder(plan, pending, read_params, !deferred);
  std::vector<MutationRow> rows;
  uint64_t read_work = 0;
  std::optional<MutationPreload> preload;
  std::optional<MutationExecution> executed;
  uint64_t bound_row_count = 0;
  if (mutation_sets_node_properties_only(plan, exec_options.keep_records) && mutation_rows_bind_flat(plan)) {
    // Rows held flat, as the general path would bind them, in the same order of steps and
    // errors: the row cap before the binding, or (with deferred columns) after the binding, the
    // load and the evaluation of those columns; then the execution.
    MutationPrefixRows read = run_mutation_read_prefix(*view, *plan.read_prefix, options, true);
    // Counted before the binding, which may take the read's rows over.
    const size_t read_rows = read.rows.size();
    const auto check_rows = [&] {
      check_mutation_row_count(read_rows, read.stopped_early, options.max_mutation_rows,
                               options.max_intermediate_bindings);
    };
    if (!deferred) {
      forward_index_state_reports(*handle, read.reports);
      check_rows();
    }
    MutationFlatRows flat = bind_flat_mutation_rows(plan, read.rows, pending, read_params, !deferred);
    // One pass when each row names its own node; otherwise (or on anything that pass leaves to
    // them) the load, the deferred columns and the execution, which then answer from the start.
    executed = run_one_pass_node_property_sets(plan, flat, *view, exec_options);
    if (!executed) {
      try {
        preload = preload_flat_mutation_records(plan, flat, *view);
        if (deferred) eval_deferred_flat_expressions(plan, flat, preload->nodes);
      } catch (const EngineError& e) {
        if (!deferred) throw;
        throw translate_gql_engine_error(e, *mutation_read_target(*plan.read_prefix).statement);
      }
    }
    if (deferred) {
      forward_index_state_reports(*handle, read.reports);
      check_rows();
    }
    read_work = read.work;
    exec_options.now = std::max<int64_t>(wall_clock_now_ms(), 0);
    bound_row_count = flat.count;
    if (!executed) executed = execute_flat_node_property_sets(plan, flat, std::move(*preload), exec_options);
  } else if (const bool creates = mutation_creates_stored_node_edges_only(plan, exec_options.keep_records);
             (creates || mutation_detaches_stored_nodes_only(plan, exec_options.keep_records)) &&
             mutation_rows_bind_flat(plan)) {
    // The same for a statement that only creates edges between the nodes its rows bind, or only
    // detaches and deletes those nodes.
    MutationPrefixRows read = run_mutation_read_prefix(*view, *plan.read_prefix, options, true);
    forward_index_state_reports(*handle, read.reports);
    check_mutation_row_count(read.rows.size(), read.stopped_early, options.max_mutation_rows,
                             options.max_intermediate_bindings);
    read_work = read.work;
    MutationFlatRows flat = bind_flat_mutation_rows(plan, read.rows, pending, read_params, true);
    exec_options.now = std::max<int64_t>(wall_clock_now_ms(), 0);
    bound_row_count = flat.count;
    executed = creates ? execute_flat_edge_creates(plan, flat, exec_options)
                       : execute_flat_node_detaches(plan, flat, *view, exec_options);
  } else if (!plan.read_prefix) {
    check_mutation_row_count(1, false, options.max_mutation_rows, options.max_intermediate_bindings);
    rows.push_back(binder.bind({}));
  } else {
    MutationPrefixRows read = run_mutation_read_prefix(*view, *plan.read_prefix, options);
    // A read whose projection fails forwards nothing: the deferred columns are part of it.
    if (!deferred) forward_index_state_reports(*handle, read.reports);
    if (deferred) {
      // The prefix's expression columns, evaluated where its projection would have: before the
      // row cap is checked, on the records the execution loads once for all.
      rows.reserve(read.rows.size());
      for (std::vector<GraphRowValue>& r : read.rows.rows) binder.bind_into(std::move(r), rows.emplace_back());
      try {
        preload = preload_mutation_records(plan, rows, *view, plan.return_plan.has_value());
        eval_deferred_row_expressions(plan, rows, preload->nodes);
      } catch (const EngineError& e) {
        throw translate_gql_engine_error(e, *mutation_read_target(*plan.read_prefix).statement);
      }
      forward_index_state_reports(*handle, read.reports);
    }
    check_mutation_row_count(read.rows.size(), read.stopped_early, options.max_mutation_rows,
                             options.max_intermediate_bindings);
    read_work = read.work;
    if (!deferred) {
      rows.reserve(read.rows.size());
      for (std::vector<GraphRowValue>& r : read.rows.rows) binder.bind_into(std::move(r), rows.emplace_back());
    }
  }

  if (!executed) {
    exec_options.now = std::max<int64_t>(wall_clock_now_ms(), 0);
    if (preload) exec_options.preloaded = &*preload;
    executed = execute_gql_mutation(plan, params, std::move(rows), *view, exec_options);
    bound_row_count = executed->rows.size();
  }
  MutationExecution& execution = *executed;

  returns.select(plan, params, execution, txn);
  // CREATE must not land on a stored element: staged, its upsert would replace the stored node
  // (or triple) and lose what the statement never read.
  check_create_targets_absent(txn, execution);

  // Staging moves the operations out; the statistics and the rows stay for the result.
  const GqlMutationStats counters = execution.stats;
  const uint64_t bound_rows = bound_row_count;
  const uint64_t exec_reads = execution.read_count;
  stage_gql_mutation(txn, execution, options.max_mutation_ops);

  TxnCommitResult commit;
  std::shared_ptr<const ReadView> committed_view;
  if (returns.needs_committed_view()) {
    std::tie(commit, committed_view) = commit_txn_with_read_view(txn);
  } else {
    commit = commit_txn(txn);
  }

  // Committed: from here on nothing may report the statement as failed.
  GqlStatementResult out;
  GqlResult& result = out.result;
  if (plan.return_plan) result.columns = plan.return_plan->columns;
  result.stats.warnings = plan.warnings;
  result.plan = std::move(statement_plan);
  run_after_commit(result, [&] { return returns.project(plan, params, execution, commit, committed_view.get(), result); });

  GqlResultStats& s = result.stats;
  s.rows_returned = result.rows.size();
  s.rows_matched = bound_rows;
  s.rows_after_filter = bound_rows;
  s.intermediate_bindings = bound_rows;
  if (options.profile) {
    s.db_hits = mutation_saturating_add(read_work, exec_reads);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    s.elapsed_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }
  GqlMutationStatementStats stats;
  stats.rows_matched = s.rows_matched;
  stats.counters = counters;
  stats.db_hits = s.db_hits;
  stats.elapsed_us = s.elapsed_us;
  stats.warnings = s.warnings;
  out.mutation_stats = std::move(stats);
  return out;
}

namespace {

GqlParseLimits mutation_request_parse_limits(const GqlRequestOptions& options) {
  GqlParseLimits limits;
  limits.max_query_bytes = options.max_query_bytes;
  limits.max_ast_depth = options.max_ast_depth;
  limits.max_literal_items = options.max_literal_items;
  return limits;
}

// What a run and an explain of one mutation statement both check before anything else: the
// refusals of cursors and of read-only mode, the configuration, a pipeline read prefix's
// validation and a clause combination the executor cannot run.
GqlMutationPlan prepare_mutation_request(GqlStatement parsed, const GqlParamMap& params,
                                         const GqlRequestOptions& options) {
  if (options.cursor) throw EngineError::invalid_cursor("GQL mutation statements do not accept cursors");
  const SourceSpan span = std::get<GqlStatement::Mutation>(parsed.value).span;
  if (options.mode == GqlMode::ReadOnly) {
    throw EngineError::gql_semantic(GqlSemanticCode::ReadOnlyViolation,
                                    "GQL mutation statements are not allowed when mode is ReadOnly", span);
  }
  GqlMutationPlan plan = configure_mutation_statement(std::move(parsed), params, options);
  if (plan.read_prefix && !plan.read_prefix->target.is_graph_row()) {
    const GqlReadTarget& target = mutation_read_target(*plan.read_prefix);
    try {
      (void)validate_graph_pipeline(*target.pipeline(), BindingSchema{}, 0);
    } catch (const EngineError& e) {
      throw translate_gql_engine_error(e, *target.statement);
    }
  }
  if (plan.operations.empty()) {
    throw EngineError::gql_unsupported(
        "GQL mutation execution",
        "GQL mutation execution for the supplied clause combination is not supported by the current implementation",
        span);
  }
  return plan;
}

}  // namespace

GqlStatementResult run_gql_request(const DatabaseHandle& handle, std::string_view text,
                                   const std::shared_ptr<const GqlParamMap>& shared_params,
                                   const GqlRequestOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  if (std::optional<GqlResult> kept = run_kept_gql_statement(*handle, text, shared_params, options)) {
    return GqlStatementResult{std::move(*kept), std::nullopt};
  }
  GqlStatement parsed = parse_gql(text, mutation_request_parse_limits(options));
  if (!parsed.is_mutation) {
    return GqlStatementResult{run_gql_statement(*handle, text, std::move(parsed), shared_params, options),
                              std::nullopt};
  }
  const GqlParamMap& params = *shared_params;
  const GqlMutationPlan plan = prepare_mutation_request(std::move(parsed), params, options);
  return execute_gql_mutation_statement(handle, plan, params, options, started);
}

GqlPlan explain_gql_request(DatabaseRuntime& runtime, std::string_view text, const GqlParamMap& params,
                            const GqlRequestOptions& options) {
  GqlStatement parsed = parse_gql(text, mutation_request_parse_limits(options));
  if (!parsed.is_mutation) return explain_gql_statement(runtime, std::move(parsed), params, options);
  const GqlMutationPlan plan = prepare_mutation_request(std::move(parsed), params, options);
  const ReadGuard guard = acquire_read_guard(runtime);
  return explain_gql_mutation(guard.view(), plan, params, options);
}

}  // namespace quarvelle
