// The arguments the graph-read methods share: the direction word, edge label names, node label
// filter dicts, and the optional numbers of epochs, decay rates and cursors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "graph/neighbors.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle::py {

// The direction text, converted as a str (None refused); parse_direction reads it once every
// argument is converted. A view of the argument's UTF-8 text, which the str keeps for the whole
// call: most calls leave the direction out, and a copy cost as much as the word's parse.
struct DirectionText {
  using type = std::string_view;
  static constexpr const char* default_text = "\"outgoing\"";
  static std::string_view convert(const char* name, PyObject* value) {
    if (value == nullptr) return "outgoing";
    return extract_argument(name, [&] { return extract_str(value); });
  }
};

// "outgoing", "incoming" or "both", exactly; ValueError "Invalid direction '{}'. Must be
// 'outgoing', 'incoming', or 'both'." otherwise.
Direction parse_direction(std::string_view text);

// None or a sequence of str (a str itself is refused), as edge label names.
std::optional<std::vector<std::string>> extract_edge_label_names(PyObject* value);

struct EdgeLabelNames {
  using type = std::optional<std::vector<std::string>>;
  static constexpr const char* default_text = "None";
  static type convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return extract_edge_label_names(value); });
  }
};

// A node label filter dict {"labels": [...], "mode": "any" | "all"}, read under `path` (the
// method name and the argument name, which begins every message); mode absent or None is all.
NodeLabelFilter parse_node_label_filter(PyObject* value, const char* path);
// None or left out: no filter.
std::optional<NodeLabelFilter> optional_node_label_filter(PyObject* value, const char* path);

}  // namespace quarvelle::py
