// The graph-row request parser and lowering seen from Python, before a database method runs them:
// parse_graph_row gives the parsed query as plain data (expressions and filters in their text
// forms), lower_graph_row the column names and parameters lowering settles, or the engine's
// refusal as QuarvelleError.
#include <fmt/format.h>

#include "graph_row_ir/lowered_query.h"
#include "graph_row_requests.h"
#include "prop_convert.h"
#include "result_dict.h"
#include "testing_hooks.h"

namespace quarvelle::py {
namespace {

// Keys a and b give Keys[a,b], in stored order. The Keys form is the fall-through for a kind that
// is neither None nor All, so an empty key list reads Keys[] and stays distinct from None.
std::string props_text(const PropertySelection& p) {
  if (p.kind == PropertySelection::Kind::None) return "None";
  if (p.kind == PropertySelection::Kind::All) return "All";
  return fmt::format("Keys[{}]", fmt::join(p.keys, ","));
}

std::string node_selection_text(const GraphSelectedNodeProjection& s) {
  // Indexed by the numeric value of s.vectors, so the words must keep the order of that enum and a
  // new enumerator needs a word here.
  static constexpr const char* kVectors[] = {"None", "Dense", "Sparse", "Both"};
  return fmt::format("Node(id={},labels={},key={},props={},weight={},created_at={},updated_at={},vectors={})", s.id,
                     s.labels, s.key, props_text(s.props), s.weight, s.created_at, s.updated_at,
                     kVectors[static_cast<int>(s.vectors)]);
}

std::string edge_selection_text(const GraphSelectedEdgeProjection& s) {
  return fmt::format(
      "Edge(id={},from={},to={},label={},props={},weight={},created_at={},updated_at={},valid_from={},valid_to={})", s.id,
      s.from, s.to, s.label, props_text(s.props), s.weight, s.created_at, s.updated_at, s.valid_from, s.valid_to);
}

std::string projection_text(const GraphProjectionMode& m) {
  // Same rule as kVectors: the position is the number of the form, so form 1 reads Compact.
  static constexpr const char* kForms[] = {"IdOnly", "Compact", "Full"};
  switch (m.kind) {
    case GraphProjectionMode::Kind::Auto: return "Auto";
    case GraphProjectionMode::Kind::IdOnly: return "IdOnly";
    case GraphProjectionMode::Kind::Element: return fmt::format("Element({})", kForms[static_cast<int>(m.form)]);
    case GraphProjectionMode::Kind::Selected:
      // get_if gives null for an alternative the variant does not hold, so node and edge are tried
      // in turn and a path is what remains.
      if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&m.selection)) return node_selection_text(*n);
      if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&m.selection)) return edge_selection_text(*e);
      {
        const auto& p = std::get<GraphSelectedPathProjection>(m.selection);
        // The two element selections of a path are optional: a missing one reads None, a present
        // one nests the whole Node or Edge text.
        return fmt::format("Path(node_ids={},edge_ids={},nodes={},edges={})", p.node_ids, p.edge_ids,
                           p.nodes ? node_selection_text(*p.nodes) : "None",
                           p.edges ? edge_selection_text(*p.edges) : "None");
      }
  }
  // The cases above all return; this line is for a kind value outside the listed enumerators.
  return "";
}

// Declared ahead because pieces_list and piece_dict call each other: an optional piece holds
// pieces of its own.
PyRef piece_dict(const GraphPatternPiece& piece);

PyRef pieces_list(const std::vector<GraphPatternPiece>& pieces) {
  std::vector<PyRef> items;
  for (const auto& p : pieces) items.push_back(piece_dict(p));
  PyRef d = check_new(PyList_New(0));
  // PyList_Append takes a reference of its own, so the ones in items can be dropped when the
  // function returns.
  for (auto& i : items) check_status(PyList_Append(d.get(), i.get()));
  return d;
}

// A piece has one of three forms, and the accessor that gives a non-null pointer tells which. The
// keys of the dict depend on the form, so a reader should look at kind first.
PyRef piece_dict(const GraphPatternPiece& piece) {
  PyRef d = check_new(PyDict_New());
  if (const auto* e = piece.edge()) {
    dict_set_string(d.get(), "kind", "edge");
    dict_set_object(d.get(), "alias", opt_text(e->alias));
    dict_set_string(d.get(), "from", e->from_alias);
    dict_set_string(d.get(), "to", e->to_alias);
    dict_set_string(d.get(), "direction", direction_word(e->direction));
    dict_set_string_list(d.get(), "labels", e->label_filter);
    // Wrapping the text in std::optional gives both branches a common type; a missing filter is
    // not rendered and becomes None.
    dict_set_object(d.get(), "filter", opt_text(e->filter ? std::optional(edge_filter_text(*e->filter)) : std::nullopt));
  } else if (const auto* v = piece.variable_length()) {
    dict_set_string(d.get(), "kind", "variable_length");
    dict_set_object(d.get(), "path_alias", opt_text(v->path_alias));
    dict_set_object(d.get(), "edge_alias", opt_text(v->edge_alias));
    dict_set_string(d.get(), "from", v->from_alias);
    dict_set_string(d.get(), "to", v->to_alias);
    dict_set_string(d.get(), "direction", direction_word(v->direction));
    dict_set_string_list(d.get(), "labels", v->label_filter);
    dict_set_object(d.get(), "filter", opt_text(v->filter ? std::optional(edge_filter_text(*v->filter)) : std::nullopt));
    dict_set_u8(d.get(), "min_hops", v->min_hops);
    dict_set_u8(d.get(), "max_hops", v->max_hops);
  } else {
    // Being neither of the two forms above, the piece must be the optional one, so the pointer is
    // used without a test. A further form would need its branch before this one.
    const auto& g = *piece.optional();
    dict_set_string(d.get(), "kind", "optional");
    dict_set_object(d.get(), "pieces", pieces_list(g.pieces));
    dict_set_object(d.get(), "where", opt_text(g.where_ ? std::optional(graph_row_expr_text(*g.where_)) : std::nullopt));
  }
  return d;
}

}  // namespace

// Consumes its items: the list takes its own references and the vector's are dropped on return. An
// empty vector gives an empty list, not None.
PyRef list_of(std::vector<PyRef> items) {
  PyRef d = check_new(PyList_New(0));
  for (auto& i : items) check_status(PyList_Append(d.get(), i.get()));
  return d;
}

// Tests presence, not content: an empty string that is present stays an empty str.
PyRef opt_text(const std::optional<std::string>& s) { return s ? to_py_str(*s) : PyRef::borrow(Py_None); }

std::string direction_word(Direction d) {
  return d == Direction::Outgoing ? "outgoing" : d == Direction::Incoming ? "incoming" : "both";
}

// A parameter named p with debug text T becomes p=T, in the iteration order of the map.
PyRef params_list(const GraphParamMap& params) {
  std::vector<PyRef> out;
  for (const auto& [name, value] : params) out.push_back(to_py_str(fmt::format("{}={}", name, prop_value_debug(value))));
  return list_of(std::move(out));
}

PyRef output_dict(const GraphOutputOptions& o) {
  static constexpr const char* kModes[] = {"ids", "elements", "projected"};
  PyRef output = check_new(PyDict_New());
  dict_set_string(output.get(), "mode", kModes[static_cast<int>(o.mode)]);
  dict_set_bool(output.get(), "compact_rows", o.compact_rows);
  dict_set_bool(output.get(), "include_vectors", o.include_vectors);
  return output;
}

// Opens pieces_list, which has internal linkage here, to the pipeline hooks, so pieces of a match
// stage and of a graph-row request look the same.
PyRef testing_pieces_list(const std::vector<GraphPatternPiece>& pieces) { return pieces_list(pieces); }
std::string testing_projection_text(const GraphProjectionMode& mode) { return projection_text(mode); }

// Stops after parsing, so a request that lowering would refuse still comes back as data.
PyObject* testing_parse_graph_row(PyObject*, PyObject* request) {
  return guarded([&] {
    const GraphRowQuery q = parse_graph_row_request(request);
    PyRef out = check_new(PyDict_New());
    std::vector<PyRef> nodes;
    for (const auto& n : q.nodes) nodes.push_back(to_py_str(graph_node_pattern_text(n)));
    dict_set_object(out.get(), "nodes", list_of(std::move(nodes)));
    dict_set_object(out.get(), "pieces", pieces_list(q.pieces));
    dict_set_object(out.get(), "where", opt_text(q.where_ ? std::optional(graph_row_expr_text(*q.where_)) : std::nullopt));
    // A missing return list gives None, while a present but empty one gives an empty list.
    if (q.return_items) {
      std::vector<PyRef> items;
      for (const auto& i : *q.return_items) {
        PyRef item = check_new(PyDict_New());
        dict_set_string(item.get(), "expr", graph_row_expr_text(i.expr));
        dict_set_object(item.get(), "alias", opt_text(i.alias));
        dict_set_string(item.get(), "projection", projection_text(i.projection));
        items.push_back(std::move(item));
      }
      dict_set_object(out.get(), "return", list_of(std::move(items)));
    } else {
      dict_set_object(out.get(), "return", PyRef::borrow(Py_None));
    }
    std::vector<PyRef> order;
    for (const auto& o : q.order_by) {
      order.push_back(to_py_str(fmt::format("{} {}", graph_row_expr_text(o.expr), sort_direction_name(o.direction))));
    }
    dict_set_object(out.get(), "order_by", list_of(std::move(order)));
    dict_set_u64(out.get(), "skip", q.page.skip);
    dict_set_u64(out.get(), "limit", q.page.limit);
    dict_set_opt_string(out.get(), "cursor", q.page.cursor);
    dict_set_opt_i64(out.get(), "at_epoch", q.at_epoch);
    dict_set_object(out.get(), "params", params_list(q.params));
    dict_set_object(out.get(), "output", output_dict(q.output));
    // Read from the parsed query and not from the request dict, so an option the request leaves
    // out shows the value the parser gave it.
    const GraphRowOptions& o = q.options;
    PyRef options = check_new(PyDict_New());
    dict_set_bool(options.get(), "allow_full_scan", o.allow_full_scan);
    dict_set_u64(options.get(), "max_intermediate_bindings", o.max_intermediate_bindings);
    dict_set_u64(options.get(), "max_frontier", o.max_frontier);
    dict_set_u8(options.get(), "max_path_hops", o.max_path_hops);
    dict_set_u64(options.get(), "max_paths_per_start", o.max_paths_per_start);
    dict_set_u64(options.get(), "max_page_limit", o.max_page_limit);
    dict_set_u64(options.get(), "max_order_materialization", o.max_order_materialization);
    dict_set_u64(options.get(), "max_cursor_bytes", o.max_cursor_bytes);
    dict_set_u64(options.get(), "max_query_bytes", o.max_query_bytes);
    dict_set_bool(options.get(), "include_plan", o.include_plan);
    dict_set_bool(options.get(), "profile", o.profile);
    dict_set_object(out.get(), "options", std::move(options));
    // Until this point out owns the dict, so an exception in a step above frees it while
    // unwinding.
    return out.release();
  });
}

PyObject* testing_lower_graph_row(PyObject*, PyObject* request) {
  return guarded([&] {
    const GraphRowQuery q = parse_graph_row_request(request);
    const LoweredGraphRowQuery lowered = lower_graph_row_request(q);
    PyRef out = check_new(PyDict_New());
    dict_set_string_list(out.get(), "columns", lowered.column_names);
    std::vector<std::string> names;
    // Names alone, in iteration order; the parse hook shows the values as well.
    for (const auto& [name, value] : lowered.params) names.push_back(name);
    dict_set_string_list(out.get(), "params", std::move(names));
    std::vector<std::string> slots;
    for (const auto& e : lowered.schema.entries()) slots.push_back(e.label);
    dict_set_string_list(out.get(), "slots", std::move(slots));
    return out.release();
  });
}

}  // namespace quarvelle::py
