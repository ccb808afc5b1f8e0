// The engine side of graph-row queries and their explains: the page request checked and the
// cursor decoded before any read view is taken, then under a read guard the cursor checked
// against the request and the request lowered; the explain prepares its plan against the view,
// the query runs one page and forwards the index-state reports it observed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/runtime.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_plan/graph_row_explain.h"

namespace quarvelle {

GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, const GraphRowQuery& request);
// The same, lowering the request in place of a copy.
GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, GraphRowQuery&& request);

// With `flat_rows`, the page's rows come in GraphRowPageResult::flat_rows (for a caller that
// converts them in place and drops them) instead of one vector each in `rows`.
GraphRowPageResult run_graph_row_query(DatabaseRuntime& runtime, GraphRowQuery&& request, bool flat_rows = false);

// One page of `request` under `guard`, its cursor checked: lowered and planned as the last run of
// the same request over the same view left it (see GraphRowPageCache), or afresh and then kept.
GraphRowPageResult run_kept_graph_row_page(DatabaseRuntime& runtime, const ReadGuard& guard, GraphRowQuery&& request,
                                           const CheckedGraphRowCursor& checked, bool flat_rows = false);

// What a caller that keeps a graph-row request for its pages holds of the request's entry in the
// database's GraphRowPageCache: the request's key and its hash, and the ticket of the entry its
// last run handed back (0 before), which finds that entry again without comparing keys.
struct GraphRowPageEntryRef {
  std::string key;  // graph_row_page_key of the request; empty until the first run
  uint64_t key_hash = 0;
  uint64_t ticket = 0;
};

// The same for a request its caller keeps for its pages: `request` without its page, `page` the
// page asked for and `entry` the caller's hold on its cache entry (its key made). A request kept
// prepared in the database is neither copied nor keyed again; `request` asks for no plan.
GraphRowPageResult run_kept_graph_row_page(DatabaseRuntime& runtime, const ReadGuard& guard, const GraphRowQuery& request,
                                           GraphPageRequest page, GraphRowPageEntryRef& entry,
                                           const CheckedGraphRowCursor& checked, bool flat_rows = false);

// The key of `request` made into `entry`, when it has none yet.
void key_graph_row_page_entry(GraphRowPageEntryRef& entry, const GraphRowQuery& request);

// What a caller keeps for the pages of one graph-row request, filled by its first run.
struct GraphRowPageMemo {
  GraphRowPageEntryRef entry;
  // The cursor the last page gave, which the next page of the read sends back.
  std::optional<IssuedGraphRowCursor> issued;
};

// Where the cursor of a kept request's page comes from: the text its caller was sent, or the
// token memo.issued holds, which the caller has seen come back as the object its last page gave
// (no text is made or compared for it).
enum class KeptPageCursor : uint8_t { Text, Issued };

// run_graph_row_query of `request` with `cursor` in place of its own, for a caller that keeps
// the request (its cursor left out) and `memo` for its pages; `cursor` is not read when `from` is
// Issued and memo.issued holds a token.
GraphRowPageResult run_graph_row_query(DatabaseRuntime& runtime, const GraphRowQuery& request,
                                       std::optional<std::string> cursor, GraphRowPageMemo& memo,
                                       bool flat_rows = false, KeptPageCursor from = KeptPageCursor::Text);

}  // namespace quarvelle
