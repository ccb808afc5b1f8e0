/*
 * Renders lowered read targets and pushdown notes as text by appending to one string. A graph-row
 * query is written in a fixed field order with the help of the append functions for patterns and
 * expressions, while a pipeline target is handed whole to pipeline_query_text. Absent optionals
 * print as None and present ones as Some(...), so the two stay distinct. Fixed paths and pinned
 * edge ids follow the query text and add nothing when the target has none.
 */
#include "gql_lower/target_text.h"

#include <iterator>

#include <fmt/format.h>

#include "core/text_form.h"
#include "pipeline_ir/pipeline_text.h"

namespace quarvelle {

namespace {

// Passes the shared buffer to f for each item, so the append functions can be given directly as f.
// An empty vector gives "[]".
template <class T, class F>
void list_text(std::string& out, const std::vector<T>& items, F&& f) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    f(out, items[i]);
  }
  out += ']';
}

void u64_list(std::string& out, const std::vector<uint64_t>& v) {
  list_text(out, v, [](std::string& o, uint64_t x) { fmt::format_to(std::back_inserter(o), "{}", x); });
}

void opt_expr(std::string& out, const std::optional<GraphRowExpr>& e) {
  if (!e) {
    out += "None";
    return;
  }
  out += "Some(";
  append_graph_row_expr_text(out, *e);
  out += ')';
}

}  // namespace

std::string graph_row_query_text(const GraphRowQuery& q) {
  // Indexed by the numeric value of output.mode, so the entries must stay in the order of that
  // enum and a new mode needs an entry here.
  static constexpr std::string_view kModes[] = {"Ids", "Elements", "Projected"};
  std::string out = "GraphRowQuery { nodes: ";
  list_text(out, q.nodes, append_graph_node_pattern_text);
  out += ", pieces: ";
  list_text(out, q.pieces, append_graph_pattern_piece_text);
  out += ", where_: ";
  opt_expr(out, q.where_);
  out += ", return_items: ";
  // An absent list prints None, while a present but empty one prints Some([]).
  if (q.return_items) {
    out += "Some(";
    list_text(out, *q.return_items, append_graph_project_item_text);
    out += ')';
  } else {
    out += "None";
  }
  out += ", order_by: ";
  list_text(out, q.order_by, append_graph_order_item_text);
  // Doubled braces are fmt's escape for literal ones. The page brace opened here is closed by the
  // text that starts the params, after the cursor.
  fmt::format_to(std::back_inserter(out), ", page: GraphPageRequest {{ skip: {}, limit: {}, cursor: ", q.page.skip,
                 q.page.limit);
  if (q.page.cursor) {
    out += "Some(";
    append_quoted(out, *q.page.cursor);
    out += ')';
  } else {
    out += "None";
  }
  out += " }, params: {";
  bool first = true;
  for (const auto& [name, value] : q.params) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, name);
    out += ": ";
    fmt_prop_value_debug(value, out);
  }
  out += "}, at_epoch: ";
  out += q.at_epoch ? fmt::format("Some({})", *q.at_epoch) : "None";
  fmt::format_to(std::back_inserter(out),
                 ", output: GraphOutputOptions {{ mode: {}, compact_rows: {}, include_vectors: {} }}",
                 kModes[static_cast<size_t>(q.output.mode)], q.output.compact_rows, q.output.include_vectors);
  const GraphRowOptions& o = q.options;
  fmt::format_to(std::back_inserter(out),
                 ", options: GraphRowOptions {{ allow_full_scan: {}, max_intermediate_bindings: {}, max_frontier: {}, "
                 "max_path_hops: {}, max_paths_per_start: {}, max_page_limit: {}, max_order_materialization: {}, "
                 "max_cursor_bytes: {}, max_query_bytes: {}, include_plan: {}, profile: {} }} }}",
                 o.allow_full_scan, o.max_intermediate_bindings, o.max_frontier, o.max_path_hops,
                 o.max_paths_per_start, o.max_page_limit, o.max_order_materialization, o.max_cursor_bytes,
                 o.max_query_bytes, o.include_plan, o.profile);
  return out;
}

std::string gql_read_target_text(const GqlReadTarget& target) {
  // The pipeline test has to come first: the graph_row() pointer below is dereferenced without a
  // check, on the rule that a target which is not a pipeline is a graph row.
  if (const GraphPipelineQuery* p = target.pipeline()) return pipeline_query_text(*p);
  const GqlGraphRowTarget& gr = *target.graph_row();
  std::string out = graph_row_query_text(gr.query);
  for (const GraphRowFixedPath& fp : gr.fixed_paths) {
    out += " fixed_path: GraphFixedPath { scope: ";
    u64_list(out, fp.scope);
    out += ", alias: ";
    append_quoted(out, fp.alias);
    out += ", node_aliases: ";
    list_text(out, fp.node_aliases, [](std::string& o, const std::string& s) { append_quoted(o, s); });
    out += ", edge_pieces: ";
    u64_list(out, fp.edge_pieces);
    fmt::format_to(std::back_inserter(out), ", after_piece_index: {} }}", fp.after_piece_index);
  }
  for (const auto& [alias, ids] : gr.edge_ids) {
    out += " edge_ids: ";
    append_quoted(out, alias);
    out += ' ';
    u64_list(out, ids);
  }
  return out;
}

std::string pushdown_notes_text(const std::vector<PushdownNote>& notes) {
  std::string out;
  // Notes print in the order they were pushed; an empty vector gives an empty string.
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "; ";
    fmt::format_to(std::back_inserter(out), "{}: {} ({})", notes[i].alias, notes[i].text, notes[i].side);
  }
  return out;
}

}  // namespace quarvelle
