/*
 * Turns a lowered graph-row target into one page of results, and turns engine refusals into errors
 * that point at the statement's text. A run first lowers the target's query, then decodes and
 * checks the cursor, then executes the page on the caller's view. Lowering and execution each sit
 * in a try block whose handler rethrows through one translator. That translator recognises
 * refusals by their message wording and attaches a source span. Nothing is kept between calls; a
 * page plan that outlives a run belongs to the caller.
 */
#include "gql_exec_plan/gql_target_run.h"

#include <string>
#include <string_view>

#include "graph_row/cursor.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

bool gql_error_text_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The match is a case-sensitive substring search on the engine's message, so rewording that
// message turns the translation off without a compile error.
bool is_full_scan_refusal(std::string_view text) {
  return gql_error_text_contains(text, "allow_full_scan=true") || gql_error_text_contains(text, "or allow_full_scan");
}

bool is_order_refusal(std::string_view text) {
  return gql_error_text_contains(text, "ORDER BY") || gql_error_text_contains(text, "order contexts") ||
         gql_error_text_contains(text, "orderable");
}

constexpr std::string_view kGqlUnorderableText =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";

// The reference points into `statement` and lives only as long as it does; std::get throws
// std::bad_variant_access if the statement holds something other than a query.
const GqlReadQuery& translated_statement_query(const GqlReadAnalysis& statement) {
  return std::get<GqlStatement::Query>(statement.statement.value).query;
}

// A graph-row target's refusals point at the clause that caused them: a full scan at the first
// MATCH, an ordering failure at the first ORDER BY item; the statement when there is none.
EngineError translate_graph_row_error(const EngineError& error, const GqlReadAnalysis& statement, bool order_too) {
  if (error.kind() != EngineErrorKind::InvalidOperation) return error;
  const std::string_view text = error.message();
  const GqlReadQuery& q = translated_statement_query(statement);
  // Tested before the ordering check, so a message matching both is reported as a full scan.
  if (is_full_scan_refusal(text)) {
    const SourceSpan span = statement.direct_matches.empty() ? q.span : statement.direct_matches.front().span;
    return EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, std::string(text), span);
  }
  if (order_too && is_order_refusal(text)) {
    SourceSpan span = q.span;
    // Runs at most once: with ORDER BY a, b the span is that of a, and with no items it stays the
    // whole query's.
    for (const GqlOrderItem& item : q.order_by) {
      span = item.span;
      break;
    }
    return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(kGqlUnorderableText), span);
  }
  return error;
}

}  // namespace

EngineError translate_gql_engine_error(const EngineError& error, const GqlReadAnalysis& statement) {
  if (error.kind() != EngineErrorKind::InvalidOperation) return error;
  const std::string_view text = error.message();
  const GqlReadQuery& q = translated_statement_query(statement);
  if (is_full_scan_refusal(text)) {
    return EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, std::string(text), q.span);
  }
  if (is_order_refusal(text)) {
    return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(kGqlUnorderableText),
                                     q.span);
  }
  return error;
}

LoweredGraphRowQuery normalize_gql_graph_row_target(const GqlReadTarget& target) {
  const GqlGraphRowTarget* gr = target.graph_row();
  if (gr == nullptr) {
    throw EngineError::invalid_operation("GQL graph-row normalization received a non-graph-row target");
  }
  try {
    return lower_graph_row_query(gr->query, gr->edge_ids, gr->evaluated_limit, gr->fixed_paths, std::nullopt);
  } catch (const EngineError& e) {
    // With false, an ordering refusal raised while lowering passes through with its own text and
    // kind.
    throw translate_graph_row_error(e, *target.statement, false);
  }
}

GraphRowPageResult execute_gql_graph_row_target(const ReadView& view, const GqlReadTarget& target) {
  const LoweredGraphRowQuery lowered = normalize_gql_graph_row_target(target);
  return execute_gql_graph_row_page(view, target, lowered, target.graph_row()->query.page);
}

GraphRowPageResult execute_gql_graph_row_page(const ReadView& view, const GqlReadTarget& target,
                                              const LoweredGraphRowQuery& lowered, const GraphPageRequest& page,
                                              std::optional<GraphRowPagePlan>* prepared) {
  // The target must be a graph-row one here; execute_gql_graph_row_target meets this because
  // normalisation has already thrown for others.
  const GraphRowQuery& request = target.graph_row()->query;
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  const std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(page, limits);
  // Decoding and checking stay outside the try, so cursor errors reach the caller untranslated.
  // The limits come from the target's own options even when `page` is the caller's.
  const CheckedGraphRowCursor checked = check_graph_row_cursor_request(cursor, page, request.at_epoch, wall_clock_now_ms());
  try {
    return execute_graph_row_page(view, lowered, checked, prepared);
  } catch (const EngineError& e) {
    throw translate_graph_row_error(e, *target.statement, true);
  }
}

}  // namespace quarvelle
