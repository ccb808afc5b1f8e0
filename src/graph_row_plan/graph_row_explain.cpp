/*
 * Appends the query-level part of the explain to whatever the physical planner already left in the
 * builder, then moves the builder's lists into the finished record. Control runs in one pass:
 * projection needs and hydration, then row operations, then notes, then the assembly of the
 * record. Plan items and row operations are shown in the order they were pushed, so the order of
 * the push calls is the order a reader of the explain sees. The page limit is worked out once and
 * quoted both in a row operation and in the caps note, so the two cannot disagree.
 */
#include "graph_row_plan/graph_row_explain.h"

#include <algorithm>

#include "graph_row_plan/text_format.h"
#include <fmt/format.h>

#include "graph_row_plan/explain_builder.h"

namespace quarvelle {

namespace {

// Indexed in step with the `needs` array of the inputs, so names and slots must keep the same
// order. A fifth need class would need a name here as well, since the loop below runs to
// `needs.size()` and would otherwise read past the end.
constexpr std::string_view kNeedClassNames[] = {"verifier", "residual", "order", "output"};

// The return after the switch covers a value outside the enumerators, which then reads as "Ids".
// Leaving out a default label lets a compiler warn when a new mode has no case.
std::string_view output_mode_name(GraphOutputMode mode) {
  switch (mode) {
    case GraphOutputMode::Ids: return "Ids";
    case GraphOutputMode::Elements: return "Elements";
    case GraphOutputMode::Projected: return "Projected";
  }
  return "Ids";
}

// {3, 7} gives "[3, 7]" and an empty list gives "[]", so the field is never blank in the text.
std::string number_list(const std::vector<uint64_t>& v) { return format_text(FMT_COMPILE("[{}]"), fmt::join(v, ", ")); }

// Prints the high half before the low half, each padded to 16 digits, so the text is always 32
// digits long. Without the padding of the low half its leading zeros would be lost and different
// values could print alike: the value 1 gives 31 zeros and a 1.
std::string fingerprint_hex(unsigned __int128 v) {
  return format_text(FMT_COMPILE("{:016x}{:016x}"), static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}

}  // namespace

// With a page limit of 10, a logical limit of 25 and 20 rows emitted, 5 rows remain and the result
// is 5. With only 10 emitted, 15 remain and the page limit of 10 decides.
uint64_t effective_page_limit(const GraphRowExplainInputs& in, const CheckedGraphRowCursor& cursor) {
  if (!in.logical_limit) return in.page_limit;
  const uint64_t emitted = cursor.rows_emitted_after_skip;
  // The comparison comes before the subtraction because the values are unsigned: 30 emitted
  // against a limit of 25 must give 0, not a huge wrapped number.
  const uint64_t remaining = *in.logical_limit > emitted ? *in.logical_limit - emitted : 0;
  return std::min(in.page_limit, remaining);
}

// Consumes the builder: its items, row operations, warnings and notes are moved out at the end, so
// a caller must finish adding to it before this call and not expect to read them afterwards. The
// cursor, inputs and profile are only read.
GraphRowExplain build_graph_row_explain(const GraphRowExplainInputs& in, int64_t effective_at_epoch,
                                        const CheckedGraphRowCursor& cursor, GraphRowExplainBuilder* builder,
                                        const GraphRowExecutionProfile* profile) {
  GraphRowExplainBuilder empty;
  // A null builder is replaced by the local one, so the code below pushes without testing for
  // null. The query-level items pushed here still appear in the plan; only the physical planner's
  // are absent.
  GraphRowExplainBuilder& b = builder != nullptr ? *builder : empty;
  const bool has_cursor = cursor.cursor.has_value();

  // One item for each need class, even when all five of its key lists are empty; such a class
  // shows empty lists and groups=0.
  for (size_t c = 0; c < in.needs.size(); ++c) {
    const NeedClassKeys& n = in.needs[c];
    explain_text_push(b, "ProjectionNeeds",
                      format_text(FMT_COMPILE("need_class={}; node_aliases={}; edge_aliases={}; path_aliases={}; hidden_edges={}; "
                                  "hidden_paths={}; groups={}"),
                                  kNeedClassNames[c], quoted_list(n.node_aliases), quoted_list(n.edge_aliases),
                                  quoted_list(n.path_aliases), number_list(n.hidden_edges),
                                  number_list(n.hidden_paths), n.groups()));
  }
  explain_text_push(b, "FinalHydrationProjection",
                    format_text(FMT_COMPILE("final page hydration/projection only; output_mode={}; include_vectors={}; "
                                "compact_rows={}; columns={}"),
                                output_mode_name(in.output_mode), bool_text(in.include_vectors),
                                bool_text(in.compact_rows), quoted_list(in.columns)));

  // Optional groups, variable-length pieces and composed paths are listed only when the query has
  // some. The operations from ResidualFilter on are pushed in every case, with "none" or zero
  // counts where the query does not use them.
  if (in.optional_groups > 0) {
    explain_row_op_push(b, "OptionalApply",
                        format_text(FMT_COMPILE("groups={}; left-outer apply preserves each incoming row on misses, null-extends "
                                    "introduced aliases, and never permits required-piece reordering across optional "
                                    "barriers"),
                                    in.optional_groups));
  }
  if (in.variable_length_pieces > 0) {
    explain_row_op_push(b, "VariableLengthPath",
                        format_text(FMT_COMPILE("pieces={}; bounded relationship-simple path expansion stores ID vectors only and "
                                    "hydrates path elements after final page selection"),
                                    in.variable_length_pieces));
  }
  if (in.fixed_path_compositions > 0) {
    explain_row_op_push(b, "FixedPathCompose",
                        format_text(FMT_COMPILE("paths={}; composes path ID vectors from already-bound fixed node/edge slots "
                                    "without new index scans"),
                                    in.fixed_path_compositions));
  }
  explain_row_op_push(b, "ResidualFilter",
                      in.has_where ? "evaluates normalized graph-row WHERE after required and optional expansion and "
                                     "before final ordering/page selection"
                                   : "none");
  explain_row_op_push(b, "Order",
                      format_text(FMT_COMPILE("explicit_order={}; order_items={}; stable logical row key is always the "
                                  "deterministic tie-breaker"),
                                  bool_text(in.order_items > 0), in.order_items));
  // Depends on whether a cursor was supplied, not on how many rows it has emitted.
  explain_row_op_push(b, "CursorSeek",
                      format_text(FMT_COMPILE("cursor_supplied={}; seek compares final (order_atoms, logical_row_key), not "
                                  "physical frontier state"),
                                  bool_text(has_cursor)));
  const uint64_t page_limit = effective_page_limit(in, cursor);
  const uint64_t emitted = has_cursor ? cursor.rows_emitted_after_skip : 0;
  // Under a cursor the skip is shown as 0, because it applies to the first page only; the original
  // value is still reported in the cursor message. The effective limit stands beside the requested
  // one so that a lowering by the logical limit can be seen.
  explain_row_op_push(b, "SkipLimit",
                      format_text(FMT_COMPILE("skip={}, logical_limit={}, rows_emitted_before_page={}, effective_page_limit={}, "
                                  "requested_page_limit={}, max_page_limit={}"),
                                  has_cursor ? 0 : in.skip,
                                  in.logical_limit ? format_text(FMT_COMPILE("Some({})"), *in.logical_limit) : std::string("None"),
                                  emitted, page_limit, in.page_limit, in.caps.max_page_limit));
  explain_row_op_push(b, "FinalProjection",
                      format_text(FMT_COMPILE("hydrates/projects only final page rows; output need groups={}"), in.needs[3].groups()));

  explain_note_push(b, "GraphRowExplain is the root explain shape for graph rows; embedded node/edge source summaries "
                       "are advisory and not old graph-pattern explain roots");
  explain_note_push(b, format_text(FMT_COMPILE("normalized return items={}, binding slots={}, projection need groups: verifier={} "
                                   "residual={} order={} output={}"),
                                   in.return_items, in.binding_slots, in.needs[0].groups(), in.needs[1].groups(),
                                   in.needs[2].groups(), in.needs[3].groups()));
  // The cursor is tested first, so a request that carries both a cursor and an explicit epoch is
  // reported as taking the epoch from the cursor. This is text only: the epoch stored in the
  // record is the argument the caller passed.
  explain_note_push(b, has_cursor               ? "effective_at_epoch source: cursor payload"
                       : in.explicit_at_epoch ? "effective_at_epoch source: explicit request at_epoch"
                                              : "effective_at_epoch source: resolved once at operation start for page 1");
  explain_note_push(b, "source correctness: one ReadView is used for graph-row planning/execution/explain; active "
                       "memtable wins, immutable memtables and segments are read newest-to-oldest, newer shadows older "
                       "records, tombstones hide older records, prune policies apply at read time, temporal edge "
                       "validity uses effective_at_epoch, and stale index candidates are finally verified");
  explain_note_push(b, "planner statistics and candidate indexes are advisory only; latest visible SourceList "
                       "verification remains the correctness boundary");
  explain_note_push(b, "fanout-aware physical source choice is advisory only; final logical result order, explicit "
                       "ORDER BY, cursor seek, and page boundaries are applied after fixed-row verification");
  explain_note_push(b, format_text(FMT_COMPILE("caps: max_frontier={}, max_intermediate_bindings={}, max_order_materialization={}, "
                                   "max_page_limit={}, max_cursor_bytes={}, effective_page_limit={}"),
                                   in.caps.max_frontier, in.caps.max_intermediate_bindings,
                                   in.caps.max_order_materialization, in.caps.max_page_limit, in.caps.max_cursor_bytes,
                                   page_limit));
  // A cap is never changed silently: where the engine holds one at another value than the request
  // gave, the explain says so.
  for (const GraphRowCapAdjustment& a : in.cap_adjustments) {
    explain_note_push(b, format_text(FMT_COMPILE("cap adjusted: {} requested={} effective={}; {}"), a.cap, a.requested, a.effective,
                                     a.reason));
  }
  // Without a profile there are no measured peaks to print, and the note says so instead of
  // showing zeros that could be mistaken for a run that found nothing.
  if (profile == nullptr) {
    explain_note_push(b, "cap pressure: standalone explain reports configured caps and planned operations without "
                         "materializing rows");
  } else {
    explain_note_push(b, format_text(FMT_COMPILE("cap pressure: frontier_peak={}, intermediate_bindings_peak={}, "
                                     "paths_enumerated={}, rows_after_filter={}, rows_seen_for_page={}, "
                                     "rows_returned={}, next_cursor={}"),
                                     profile->frontier_peak, profile->intermediate_bindings_peak,
                                     profile->paths_enumerated, profile->rows_after_filter,
                                     profile->rows_seen_for_page, profile->rows_returned,
                                     bool_text(profile->next_cursor)));
  }

  GraphRowExplain e;
  // The two messages are exclusive. The dereference is valid because `has_cursor` was taken from
  // the same optional.
  if (has_cursor) {
    const GraphRowCursor& c = *cursor.cursor;
    e.cursor.message = format_text(FMT_COMPILE("final-row cursor supplied; page_sequence={}, original_skip={}, "
                                   "rows_emitted_after_skip={}, effective_at_epoch={} came from cursor and "
                                   "fingerprints were validated"),
                                   c.page_sequence, c.original_skip, c.rows_emitted_after_skip, c.effective_at_epoch);
  } else {
    e.cursor.message = "no cursor supplied; first page uses final logical row ordering and emitted cursors store order "
                       "atoms plus logical row key";
  }
  e.cursor.supplied = has_cursor;
  // `std::unique` drops only neighbouring duplicates, so the sort has to come first: {B, A, B}
  // becomes {A, B}. Both steps must precede the assembly below, which hands the list to two places
  // of the record.
  std::sort(b.warnings.begin(), b.warnings.end());
  b.warnings.erase(std::unique(b.warnings.begin(), b.warnings.end()), b.warnings.end());
  e.columns = in.columns;
  e.effective_at_epoch = effective_at_epoch;
  e.fingerprint = fingerprint_hex(in.fingerprint);
  e.plan = std::move(b.items);
  e.row_ops = std::move(b.row_ops);
  e.order = {in.order_items > 0, in.order_items, true};
  e.projection = {in.columns, in.output_mode, in.include_vectors, in.compact_rows};
  e.caps = in.caps;
  // Copies the warnings into the summaries before the next line moves the list away; with the two
  // lines swapped the summaries would get the moved-from list. The planned row count here is the
  // number of node patterns plus top-level pieces, not an estimate of result rows.
  e.summaries = {false, in.node_patterns + in.top_level_pieces, b.warnings};
  e.warnings = std::move(b.warnings);
  e.notes = std::move(b.notes);
  return e;
}

}  // namespace quarvelle
