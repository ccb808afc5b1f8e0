// Graph-row requests on the database: query_graph_rows runs one page of a request and
// explain_graph_rows plans it against the current read view without running it. The request is parsed completely with the interpreter lock held,
// before the database is touched, so a malformed request fails the same way on a closed
// database; cursor decoding, lowering and planning run with the lock released.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph_row_run.h"

#include "database.h"
#include "graph_row_requests.h"
#include "graph_row_results.h"
#include "request_fields.h"
#include "request_parses.h"
#include "result_dict.h"

namespace quarvelle::py {
namespace {

using arg_kind::Object;

// PyDict_New gives null when it fails; check_new deals with that here, so the callers use the dict
// without a test of their own.
PyRef new_dict() { return check_new(PyDict_New()); }

// Every plan item and row operation repeats these keys: made once, their hashes cached.
FixedKey kKindKey("kind"), kDetailKey("detail"), kChildrenKey("children");

// Calls itself for the children, so it goes as deep as the plan tree. The item is taken by value,
// which lets each subtree be moved down instead of copied.
PyRef explain_item_to_dict(GraphRowExplainItem item) {
  PyRef dict = new_dict();
  dict_set_object(dict.get(), kKindKey, to_py_str(item.kind));
  dict_set_object(dict.get(), kDetailKey, to_py_str(item.detail));
  // The list is made at its full size with empty slots, and PyList_SetItem takes over the
  // reference it is given, hence release(). An item with two children fills slots 0 and 1; a leaf
  // gets an empty list, so the key is present at every level.
  PyRef children = check_new(PyList_New(static_cast<Py_ssize_t>(item.children.size())));
  for (size_t i = 0; i < item.children.size(); ++i) {
    PyList_SetItem(children.get(), static_cast<Py_ssize_t>(i),
                   explain_item_to_dict(std::move(item.children[i])).release());
  }
  dict_set_object(dict.get(), kChildrenKey, std::move(children));
  return dict;
}

std::string output_mode_text(GraphOutputMode mode) {
  switch (mode) {
    case GraphOutputMode::Ids: return "ids";
    case GraphOutputMode::Elements: return "elements";
    case GraphOutputMode::Projected: return "projected";
  }
  // Reached only by a value outside the three enumerators; without it the function would run off
  // its end. As the switch has no default, a compiler can point out an enumerator added later.
  return "ids";
}

// The limits the plan was made under, with the allow_full_scan flag set beside them as a bool. The
// order of the lines is the order of the keys in Python.
PyRef caps_to_dict(const GraphRowCaps& caps) {
  PyRef dict = new_dict();
  dict_set_bool(dict.get(), "allow_full_scan", caps.allow_full_scan);
  dict_set_u64(dict.get(), "max_intermediate_bindings", caps.max_intermediate_bindings);
  dict_set_u64(dict.get(), "max_frontier", caps.max_frontier);
  dict_set_u8(dict.get(), "max_path_hops", caps.max_path_hops);
  dict_set_u64(dict.get(), "max_paths_per_start", caps.max_paths_per_start);
  dict_set_u64(dict.get(), "max_page_limit", caps.max_page_limit);
  dict_set_u64(dict.get(), "max_order_materialization", caps.max_order_materialization);
  dict_set_u64(dict.get(), "max_cursor_bytes", caps.max_cursor_bytes);
  dict_set_u64(dict.get(), "max_query_bytes", caps.max_query_bytes);
  return dict;
}

}  // namespace

// Uses the key objects of the plan items but sets no "children": a row operation is flat, so a
// reader must not expect that key here.
PyRef explain_row_op_to_dict(GraphRowRowOp op) {
  PyRef dict = new_dict();
  dict_set_object(dict.get(), kKindKey, to_py_str(op.kind));
  dict_set_object(dict.get(), kDetailKey, to_py_str(op.detail));
  return dict;
}

PyRef explain_order_to_dict(const GraphRowExplain::Order& o) {
  PyRef order = new_dict();
  dict_set_bool(order.get(), "explicit", o.explicit_order);
  dict_set_u64(order.get(), "items", o.items);
  dict_set_bool(order.get(), "stable_logical_row_key", o.stable_logical_row_key);
  return order;
}

// The cursor is taken by value to move its message out; a message that is absent still leaves its
// key in the dict.
PyRef explain_cursor_to_dict(GraphRowExplain::Cursor c) {
  PyRef cursor = new_dict();
  dict_set_bool(cursor.get(), "supplied", c.supplied);
  dict_set_bool(cursor.get(), "codec_implemented", c.codec_implemented);
  dict_set_opt_string(cursor.get(), "message", std::move(c.message));
  return cursor;
}

PyRef explain_projection_to_dict(GraphRowExplain::Projection p) {
  PyRef projection = new_dict();
  dict_set_string_list(projection.get(), "columns", std::move(p.columns));
  dict_set_string(projection.get(), "output_mode", output_mode_text(p.output_mode));
  dict_set_bool(projection.get(), "include_vectors", p.include_vectors);
  dict_set_bool(projection.get(), "compact_rows", p.compact_rows);
  return projection;
}

// These warnings are a list of their own, apart from the top-level "warnings" that
// graph_row_explain_to_dict sets from another field.
PyRef explain_summaries_to_dict(GraphRowExplain::Summaries s) {
  PyRef summaries = new_dict();
  dict_set_bool(summaries.get(), "validation_only", s.validation_only);
  dict_set_u64(summaries.get(), "rows_planned", s.rows_planned);
  dict_set_string_list(summaries.get(), "warnings", std::move(s.warnings));
  return summaries;
}

// The explain dictionary: twelve keys in a fixed order, every nested record a new dict.
PyRef graph_row_explain_to_dict(GraphRowExplain e) {
  // The record is taken apart as it is converted: each text, list and nested record is moved out
  // once, so no line may read a field that an earlier one has moved. Order and caps go by
  // reference.
  PyRef dict = new_dict();
  dict_set_string_list(dict.get(), "columns", std::move(e.columns));
  dict_set_i64(dict.get(), "effective_at_epoch", e.effective_at_epoch);
  dict_set_string(dict.get(), "fingerprint", std::move(e.fingerprint));
  // The finished items are held as PyRefs until the list is made, so if a later item throws, the
  // earlier ones are released.
  std::vector<PyRef> plan;
  plan.reserve(e.plan.size());
  for (GraphRowExplainItem& item : e.plan) plan.push_back(explain_item_to_dict(std::move(item)));
  dict_set_object_list(dict.get(), "plan", std::move(plan));
  std::vector<PyRef> ops;
  ops.reserve(e.row_ops.size());
  for (GraphRowRowOp& op : e.row_ops) ops.push_back(explain_row_op_to_dict(std::move(op)));
  dict_set_object_list(dict.get(), "row_ops", std::move(ops));
  dict_set_object(dict.get(), "order", explain_order_to_dict(e.order));
  dict_set_object(dict.get(), "cursor", explain_cursor_to_dict(std::move(e.cursor)));
  dict_set_object(dict.get(), "projection", explain_projection_to_dict(std::move(e.projection)));
  dict_set_object(dict.get(), "caps", caps_to_dict(e.caps));
  dict_set_object(dict.get(), "summaries", explain_summaries_to_dict(std::move(e.summaries)));
  dict_set_string_list(dict.get(), "warnings", std::move(e.warnings));
  dict_set_string_list(dict.get(), "notes", std::move(e.notes));
  return dict;
}

namespace {

// Parses anew each time and leaves the kept parses alone, so explaining a request between two
// pages does not disturb the paging. The query is moved into the run, so the lambda is good for
// one call only.
PyObject* explain_graph_rows(PyObject* self, PyObject* request) {
  GraphRowQuery query = parse_graph_row_request(request);
  GraphRowExplain explain = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return run_graph_row_explain(rt, std::move(query)); });
  return graph_row_explain_to_dict(std::move(explain)).release();
}

FixedKey kGraphRowCursorKey("cursor"), kGraphRowNextCursorKey("next_cursor");

using KeptGraphRowParse = KeptRequestParse<GraphRowQuery, PagedRequestMemo<GraphRowPageMemo>>;

// The request parsed, or taken as kept when it repeats a kept one but for its cursor (see
// request_memo.h); its cursor apart, or `from` Issued when it is the str the kept request's last
// page gave.
std::unique_ptr<KeptGraphRowParse> parsed_graph_row_request(PyObject* self, PyObject* request,
                                                            std::optional<std::string>& cursor, KeptPageCursor& from) {
  // The key left out here must be the one request_snapshot leaves out below. A second page that
  // differs from the first only in "cursor" then matches, while a changed limit does not and is
  // parsed afresh.
  std::unique_ptr<KeptGraphRowParse> kept = kept_parses(self).graph_rows.take(request, kGraphRowCursorKey.object());
  if (kept) {
    PyRef value = dict_get_opt_object(request, kGraphRowCursorKey);
    if (value && !PyUnicode_Check(value.get())) {
      // Parsed as it stands, for the error it has.
      kept.reset();
    } else {
      // A str cannot change: the object the last page gave is the token the engine kept of it.
      if (value && value.get() == kept->memo.issued_cursor.get() && kept->memo.engine.issued) {
        // The test is for the very same object, not for equal text. The memo holds a reference to
        // the str, so its address cannot pass to another one meanwhile. The cursor stays empty in
        // this case, and `from` alone tells the run where to continue.
        from = KeptPageCursor::Issued;
      } else if (value) {
        // Any other str goes by its text, even one equal to the issued cursor, for instance after
        // a trip through JSON. With no value at all, the cursor stays empty and `from` stays Text.
        cursor = require_str(value.get());
      }
      // Dropped before the run, which is given memo.engine and may change what it holds;
      // query_graph_rows sets it again from the new page.
      kept->memo.issued_cursor = PyRef();
      return kept;
    }
  }
  kept = std::make_unique<KeptGraphRowParse>();
  kept->parsed = parse_graph_row_request(request);
  cursor = std::move(kept->parsed.page.cursor);
  // Moving from an optional leaves it holding a moved-from string, so it has to be reset.
  // Otherwise the kept parse would still claim a cursor, and it must have none, as it serves every
  // page of the request.
  kept->parsed.page.cursor.reset();
  kept->snapshot = request_snapshot(request, kGraphRowCursorKey.object());
  return kept;
}

PyObject* query_graph_rows(PyObject* self, PyObject* request) {
  std::optional<std::string> cursor;
  KeptPageCursor from = KeptPageCursor::Text;
  std::unique_ptr<KeptGraphRowParse> kept = parsed_graph_row_request(self, request, cursor, from);
  // Read before the run, because one branch below moves kept->parsed away.
  const bool compact_rows = kept->parsed.output.compact_rows;
  GraphRowPageResult page = with_engine(acquire_engine(self), [&](DatabaseRuntime& rt) {
    // The rows are converted straight from one buffer, with no vector made per row.
    if (kept->snapshot) {
      // The parse is passed without a move, so it is still whole when it is put back for the next
      // page; the cursor travels beside it.
      return run_graph_row_query(rt, kept->parsed, std::move(cursor), kept->memo.engine, true, from);
    }
    // Entries are stored only with a snapshot, so this branch serves a request that was just
    // parsed. Its parse will not be kept: the cursor goes back into it and the whole is given up
    // to the run.
    kept->parsed.page.cursor = std::move(cursor);
    return run_graph_row_query(rt, std::move(kept->parsed), true);
  });
  PyRef plan = page.plan ? graph_row_explain_to_dict(std::move(*page.plan)) : PyRef::steal(Py_NewRef(Py_None));
  // The optional still has a value after its content was moved, so it is emptied before the page
  // is handed on; the plan travels as a separate argument.
  page.plan.reset();
  // Must come before keep: it uses kept->memo.columns, and the new cursor object is read from the
  // dict it returns.
  PyRef dict = graph_row_page_to_dict(std::move(page), compact_rows, std::move(plan), kept->memo.columns);
  // The lock was released during the run, so another thread may have closed the database; the
  // entry is then dropped instead of stored. If the run throws, the entry taken out earlier is
  // lost as well, and the next request is simply parsed again.
  if (kept->snapshot && database_is_open(self)) {
    // The next page's cursor, as the object it is given: the token the engine kept of it.
    if (kept->memo.engine.issued) kept->memo.issued_cursor = dict_get_str_key(dict.get(), kGraphRowNextCursorKey);
    kept_parses(self).graph_rows.keep(std::move(kept));
  }
  return dict.release();
}

constexpr auto kQueryGraphRows =
    method(ClassId::Quarvelle, "query_graph_rows", arg<Object>("request"))
        .with_doc(R"doc(One page of rows of a graph-row request.

The pattern is matched at the request's at_epoch (or the time of the first page), filtered by
"where", ordered by "order_by" and then by each row's bindings, and cut into the page that
"skip", "limit" and "cursor" select. Pass a page's "next_cursor" back as "cursor" to continue.

Args:
  request (dict or object with to_dict()): node patterns, pieces, where, return, order_by,
    skip, limit, cursor, at_epoch, output and options.

Returns:
  dict: "columns"; "rows" (one dict per row keyed by column, or a list per row with
  output.compact_rows); "next_cursor" (None on the last page); "stats" (rows_returned,
  rows_after_filter, rows_seen_for_page, intermediate_bindings_peak, frontier_peak,
  paths_enumerated, db_hits, elapsed_us, effective_at_epoch, warnings); "plan" (the
  explain_graph_rows() dict with options.include_plan, else None).

Raises:
  TypeError, ValueError: the request is malformed (raised before the database is touched).
  QuarvelleError: the database is closed; the page limit or cursor is invalid; the request cannot
    be lowered or run (for example an unanchored pattern without allow_full_scan, or a cap
    exceeded).)doc");

// Takes the same single argument as query_graph_rows, so a request can be handed to either method
// as it stands.
constexpr auto kExplainGraphRows =
    method(ClassId::Quarvelle, "explain_graph_rows", arg<Object>("request"))
        .with_doc(R"doc(How query_graph_rows() would answer a request, without running it.

The request is planned against the current read view: its required segments with the anchor
chosen for each and every alternative considered, the candidate source of every node driver and
edge, and the row operations of the page pipeline. No row is read.

Args:
  request (dict or object with to_dict()): a graph-row request, as query_graph_rows() takes it.

Returns:
  dict: "columns", "effective_at_epoch", "fingerprint", "plan" (items of "kind", "detail" and
  "children"), "row_ops", "order", "cursor", "projection", "caps", "summaries", "warnings"
  (sorted names) and "notes".

Raises:
  TypeError, ValueError: the request is malformed (raised before the database is touched).
  QuarvelleError: the database is closed; the page limit or cursor is invalid; the request cannot
    be lowered or planned (for example an unanchored pattern without allow_full_scan).)doc");

}  // namespace

// Outside the anonymous namespace, so that it can be linked from elsewhere; the functions and
// descriptions it registers stay private here.
void add_graph_row_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kQueryGraphRows, &query_graph_rows>());
  items.push_back(method_item<kExplainGraphRows, &explain_graph_rows>());
}

}  // namespace quarvelle::py
