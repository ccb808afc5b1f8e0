/*
 * Renders a node pattern as a single line of text, appending to the caller's string so that a
 * larger text form can embed it without a temporary. An absent optional reads None and a present
 * one is wrapped in Some(...).
 */
#include "graph_row_ir/graph_row_query.h"

#include <iterator>

#include <fmt/format.h>

#include "core/text_form.h"

namespace quarvelle {

void append_graph_node_pattern_text(std::string& out, const GraphNodePattern& pattern) {
  out += "GraphNodePattern { alias: ";
  append_quoted(out, pattern.alias);
  out += ", label_filter: ";
  if (pattern.label_filter) {
    out += "Some(";
    append_node_label_filter_text(out, *pattern.label_filter);
    out += ')';
  } else {
    out += "None";
  }
  out += ", ids: [";
  // The separator goes before every entry but the first, so no ids give [] and 1, 2 give [1, 2].
  for (size_t i = 0; i < pattern.ids.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", pattern.ids[i]);
  }
  out += "], keys: [";
  for (size_t i = 0; i < pattern.keys.size(); ++i) {
    if (i) out += ", ";
    append_node_key_query_text(out, pattern.keys[i]);
  }
  out += "], filter: ";
  if (pattern.filter) {
    out += "Some(";
    append_node_filter_text(out, *pattern.filter);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

std::string graph_node_pattern_text(const GraphNodePattern& pattern) {
  std::string out;
  append_graph_node_pattern_text(out, pattern);
  return out;
}

}  // namespace quarvelle
