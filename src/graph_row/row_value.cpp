/*
 * Converts stored property values and node records into row values, and stored or row values into
 * expression values. It also copies expression values and writes row values out as text. The
 * conversions share one pattern: a recursive walker in the anonymous namespace switches on the
 * kind, rebuilds lists and maps entry by entry, and carries a depth that is checked on entry. The
 * exported functions start those walks at depth 0, or at 1 where the caller already holds the
 * outer map. Broken input, such as excess nesting, an unknown label id or mismatched path ids,
 * raises an invalid-operation error.
 */
#include "graph_row/row_value.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/overloaded.h"
#include "core/text_form.h"

namespace quarvelle {

// Stands outside the anonymous namespace, so code beyond this file can raise the same error with
// the same wording.
void throw_value_too_deep() {
  throw EngineError::invalid_operation(
      fmt::format("graph row value nesting exceeds {} levels", kMaxGraphValueNesting));
}

namespace {

// The limit is inclusive: a value at depth kMaxGraphValueNesting passes and one a level deeper
// throws. Depth counts the enclosing containers, so a number inside a list inside a list is
// checked at depth 2. Since the walkers call this before they recurse, it also bounds how much
// stack they use.
void check_depth(unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
}

// Lists and maps are rebuilt as new containers, each child cloned one level deeper. Any other kind
// goes through its ordinary copy constructor.
GraphExprValue clone_expr(const GraphExprValue& value, unsigned depth) {
  check_depth(depth);
  switch (value.kind()) {
    case ExprKind::List: {
      ExprList out;
      out.reserve(value.as_list().size());
      for (const auto& e : value.as_list()) out.push_back(clone_expr(e, depth + 1));
      return GraphExprValue::list(std::move(out));
    }
    case ExprKind::Map: {
      ExprMap out;
      out.reserve(value.as_map().size());
      // Keys are taken in the source map's own iteration order, so the order push_back_sorted
      // expects has to hold in the source already.
      for (const auto& [k, v] : value.as_map()) out.push_back_sorted(k, clone_expr(v, depth + 1));
      return GraphExprValue::map(std::move(out));
    }
    default:
      return value;  // no nesting below this level (element props are result values)
  }
}

// Keeps an absent field apart from an empty one: props that were not selected print as None, while
// selected but empty props print as Some({}).
template <class T>
void append_opt(std::string& out, const std::optional<T>& v, auto&& append_value) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(*v);
  out += ')';
}

// Declared ahead because map text and value text call each other.
void append_text(std::string& out, const GraphRowValue& value, unsigned depth);

// The depth passed in is that of the value holding the map; the entries are checked one level
// below it. An empty map therefore triggers no check of its own.
void append_map_text(std::string& out, const RowMap& map, unsigned depth) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, k);
    out += ": ";
    append_text(out, v, depth + 1);
  }
  out += '}';
}

void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, list[i]);
  }
  out += ']';
}

// Ids are written as bare numbers without a type tag, so 4 and 9 give [4, 9].
void append_u64_list(std::string& out, const std::vector<uint64_t>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(list[i]);
  }
  out += ']';
}

// Writes every field in a fixed order, absent ones as None, so the text has the same shape
// whatever was projected. Depth matters only to props, the one field that can nest.
void append_node_text(std::string& out, const GraphNodeValue& n, unsigned depth) {
  auto num = [&](auto v) { out += fmt::to_string(v); };
  auto f32 = [&](float v) { append_f32(out, v); };
  out += "GraphNodeValue { id: ";
  append_opt(out, n.id, num);
  out += ", labels: ";
  append_opt(out, n.labels, [&](const auto& l) { append_string_list(out, l); });
  out += ", key: ";
  append_opt(out, n.key, [&](const auto& k) { append_quoted(out, k); });
  out += ", props: ";
  // Depth goes on unchanged because append_map_text adds the level. For a node at depth 0, a list
  // held as a property is checked at depth 1 and its items at depth 2.
  append_opt(out, n.props, [&](const auto& m) { append_map_text(out, m, depth); });
  out += ", weight: ";
  append_opt(out, n.weight, f32);
  out += ", created_at: ";
  append_opt(out, n.created_at, num);
  out += ", updated_at: ";
  append_opt(out, n.updated_at, num);
  out += ", dense_vector: ";
  append_opt(out, n.dense_vector, [&](const DenseVector& d) {
    out += '[';
    for (size_t i = 0; i < d.size(); ++i) {
      if (i) out += ", ";
      append_f32(out, d[i]);
    }
    out += ']';
  });
  out += ", sparse_vector: ";
  append_opt(out, n.sparse_vector, [&](const SparseVector& s) {
    out += '[';
    for (size_t i = 0; i < s.size(); ++i) {
      if (i) out += ", ";
      out += '(';
      out += fmt::to_string(s[i].first);
      out += ", ";
      append_f32(out, s[i].second);
      out += ')';
    }
    out += ']';
  });
  out += " }";
}

// Follows the same scheme as the node text, with props again the only field that uses depth.
void append_edge_text(std::string& out, const GraphEdgeValue& e, unsigned depth) {
  auto num = [&](auto v) { out += fmt::to_string(v); };
  out += "GraphEdgeValue { id: ";
  append_opt(out, e.id, num);
  out += ", from: ";
  append_opt(out, e.from, num);
  out += ", to: ";
  append_opt(out, e.to, num);
  out += ", label: ";
  append_opt(out, e.label, [&](const auto& l) { append_quoted(out, l); });
  out += ", props: ";
  append_opt(out, e.props, [&](const auto& m) { append_map_text(out, m, depth); });
  out += ", weight: ";
  append_opt(out, e.weight, [&](float v) { append_f32(out, v); });
  out += ", created_at: ";
  append_opt(out, e.created_at, num);
  out += ", updated_at: ";
  append_opt(out, e.updated_at, num);
  out += ", valid_from: ";
  append_opt(out, e.valid_from, num);
  out += ", valid_to: ";
  append_opt(out, e.valid_to, num);
  out += " }";
}

// Tags each value with its type, so values that look alike stay distinct: signed 1 gives Int(1)
// and unsigned 1 gives UInt(1). A list of signed 1 and null gives List([Int(1), Null]).
void append_text(std::string& out, const GraphRowValue& value, unsigned depth) {
  check_depth(depth);
  std::visit(
      Overloaded{
          [&](std::monostate) { out += "Null"; },
          [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
          [&](int64_t i) { fmt::format_to(std::back_inserter(out), "Int({})", i); },
          [&](uint64_t u) { fmt::format_to(std::back_inserter(out), "UInt({})", u); },
          [&](double d) {
            out += "Float(";
            append_f64(out, d);
            out += ')';
          },
          [&](const std::string& s) {
            out += "String(";
            append_quoted(out, s);
            out += ')';
          },
          [&](const RowBytes& b) {
            out += "Bytes(";
            append_byte_list(out, b);
            out += ')';
          },
          [&](const RowList& l) {
            out += "List([";
            for (size_t i = 0; i < l.size(); ++i) {
              if (i) out += ", ";
              append_text(out, l[i], depth + 1);
            }
            out += "])";
          },
          [&](const RowMap& m) {
            out += "Map(";
            // Passes the map's own depth; adding one here as well would count the level twice.
            append_map_text(out, m, depth);
            out += ')';
          },
          [&](NodeIdRef n) { fmt::format_to(std::back_inserter(out), "NodeId({})", n.id); },
          [&](EdgeIdRef e) { fmt::format_to(std::back_inserter(out), "EdgeId({})", e.id); },
          [&](const Box<GraphNodeValue>& n) {
            out += "Node(";
            append_node_text(out, *n, depth);
            out += ')';
          },
          [&](const Box<GraphEdgeValue>& e) {
            out += "Edge(";
            append_edge_text(out, *e, depth);
            out += ')';
          },
          [&](const Box<GraphPathValue>& p) {
            // The two id lists are plain fields and always appear, while the element lists below
            // are optional and may print as None.
            out += "Path(GraphPathValue { node_ids: ";
            append_u64_list(out, p->node_ids);
            out += ", edge_ids: ";
            append_u64_list(out, p->edge_ids);
            out += ", nodes: ";
            append_opt(out, p->nodes, [&](const std::vector<GraphNodeValue>& ns) {
              out += '[';
              for (size_t i = 0; i < ns.size(); ++i) {
                if (i) out += ", ";
                // Elements of a path take the path's own depth, so neither the path nor its
                // element list counts as a nesting level.
                append_node_text(out, ns[i], depth);
              }
              out += ']';
            });
            out += ", edges: ";
            append_opt(out, p->edges, [&](const std::vector<GraphEdgeValue>& es) {
              out += '[';
              for (size_t i = 0; i < es.size(); ++i) {
                if (i) out += ", ";
                append_edge_text(out, es[i], depth);
              }
              out += ']';
            });
            out += " })";
          },
      },
      value.storage);
}

// Copies from a const source, which stays intact. Arrays become lists and maps stay maps, with
// children one level deeper.
GraphRowValue prop_to_row(const PropValue& value, unsigned depth) {
  check_depth(depth);
  switch (value.kind()) {
    case PropKind::Null: return {};
    case PropKind::Bool: return GraphRowValue::boolean(value.as_bool());
    case PropKind::Int: return GraphRowValue::integer(value.as_int());
    case PropKind::UInt: return GraphRowValue::uinteger(value.as_uint());
    case PropKind::Float: return GraphRowValue::floating(value.as_float());
    case PropKind::String: return GraphRowValue::string(value.as_string());
    case PropKind::Bytes: return GraphRowValue::bytes(value.as_bytes());
    case PropKind::Array: {
      RowList out;
      out.reserve(value.as_array().size());
      for (const auto& e : value.as_array()) out.push_back(prop_to_row(e, depth + 1));
      return GraphRowValue::list(std::move(out));
    }
    case PropKind::Map: {
      RowMap out;
      out.reserve(value.as_map().size());
      for (const auto& [k, v] : value.as_map()) out.push_back_sorted(k, prop_to_row(v, depth + 1));
      return GraphRowValue::map(std::move(out));
    }
  }
  // Reached only if the kind matches no case above; the result is then the same null as for
  // PropKind::Null.
  return {};
}

// Walks exactly as prop_to_row does, with the same depth rule, but builds expression values.
GraphExprValue prop_to_expr(const PropValue& value, unsigned depth) {
  check_depth(depth);
  switch (value.kind()) {
    case PropKind::Null: return {};
    case PropKind::Bool: return GraphExprValue::boolean(value.as_bool());
    case PropKind::Int: return GraphExprValue::integer(value.as_int());
    case PropKind::UInt: return GraphExprValue::uinteger(value.as_uint());
    case PropKind::Float: return GraphExprValue::floating(value.as_float());
    case PropKind::String: return GraphExprValue::string(value.as_string());
    case PropKind::Bytes: return GraphExprValue::bytes(value.as_bytes());
    case PropKind::Array: {
      ExprList out;
      out.reserve(value.as_array().size());
      for (const auto& e : value.as_array()) out.push_back(prop_to_expr(e, depth + 1));
      return GraphExprValue::list(std::move(out));
    }
    case PropKind::Map: {
      ExprMap out;
      out.reserve(value.as_map().size());
      for (const auto& [k, v] : value.as_map()) out.push_back_sorted(k, prop_to_expr(v, depth + 1));
      return GraphExprValue::map(std::move(out));
    }
  }
  return {};
}

// Consumes its argument: strings, bytes, keys and element boxes are moved out, so the source must
// not be read afterwards. The numeric std::get indices follow the order of the storage variant's
// alternatives. If that order changes, the indices must change with it, or the access throws or no
// longer compiles.
GraphExprValue synthetic(GraphRowValue&& value, unsigned depth) {
  check_depth(depth);
  switch (value.kind()) {
    case RowKind::Null: return {};
    case RowKind::Bool: return GraphExprValue::boolean(std::get<1>(value.storage));
    case RowKind::Int: return GraphExprValue::integer(std::get<2>(value.storage));
    case RowKind::UInt: return GraphExprValue::uinteger(std::get<3>(value.storage));
    case RowKind::Float: return GraphExprValue::floating(std::get<4>(value.storage));
    case RowKind::String: return GraphExprValue::string(std::move(std::get<5>(value.storage)));
    case RowKind::Bytes: return GraphExprValue::bytes(std::move(std::get<6>(value.storage)));
    case RowKind::List: {
      auto& in = std::get<7>(value.storage);
      ExprList out;
      out.reserve(in.size());
      for (auto& e : in) out.push_back(synthetic(std::move(e), depth + 1));
      return GraphExprValue::list(std::move(out));
    }
    case RowKind::Map: {
      auto& in = std::get<8>(value.storage);
      ExprMap out;
      out.reserve(in.size());
      for (auto& [k, v] : in) out.push_back_sorted(std::move(k), synthetic(std::move(v), depth + 1));
      return GraphExprValue::map(std::move(out));
    }
    // A bare id becomes an id-only element, so expressions meet one node kind whether or not a
    // record came along.
    case RowKind::NodeId: return GraphExprValue::node(BoundNode::id_only(std::get<9>(value.storage).id));
    case RowKind::EdgeId: return GraphExprValue::edge(BoundEdge::id_only(std::get<10>(value.storage).id));
    case RowKind::Node: {
      auto& box = std::get<11>(value.storage);
      // A projection can leave the id out, but a bound node is built around its id, so such a
      // value is refused here.
      if (!box->id) {
        throw EngineError::invalid_operation(
            "graph row synthetic node values used in expressions must include id");
      }
      // Copied out while the box still owns the record, since the next line moves the box away.
      // The record's props are not walked, so their nesting is not checked here.
      const uint64_t id = *box->id;
      return GraphExprValue::node(BoundNode{id, std::move(box)});
    }
    case RowKind::Edge: {
      auto& box = std::get<12>(value.storage);
      if (!box->id) {
        throw EngineError::invalid_operation(
            "graph row synthetic edge values used in expressions must include id");
      }
      const uint64_t id = *box->id;
      return GraphExprValue::edge(BoundEdge{id, std::move(box)});
    }
    case RowKind::Path: {
      auto& p = *std::get<13>(value.storage);
      // Only the id lists are carried over. Any nodes or edges held by the path value are dropped,
      // and the bound path gets id-only elements in their place.
      return GraphExprValue::path(validate_path_ids(std::move(p.node_ids), std::move(p.edge_ids)));
    }
  }
  return {};
}

}  // namespace

// The enumerator's number is the index into the table, so the names must stay in ExprKind's order
// and a new kind needs its entry at the matching place. The views point at static storage and stay
// valid after the call.
std::string_view expr_kind_name(ExprKind kind) {
  static constexpr std::string_view kNames[] = {"Null",  "Bool", "Int", "UInt", "Float", "String",
                                                "Bytes", "List", "Map", "Node", "Edge",  "Path"};
  return kNames[static_cast<size_t>(kind)];
}

GraphExprValue clone_row_value(const GraphExprValue& value) { return clone_expr(value, 0); }

BoundPath clone_bound_path(const BoundPath& path) { return path; }

// Text goes straight onto the end of out, so when nesting is too deep and this throws, out keeps
// what was written up to that point.
void append_row_value_text(std::string& out, const GraphRowValue& value) {
  append_text(out, value, 0);
}

std::string row_value_text(const GraphRowValue& value) {
  std::string out;
  append_text(out, value, 0);
  return out;
}

GraphRowValue prop_to_row_value(const PropValue& value) { return prop_to_row(value, 0); }

// Values start at depth 1 because the property map itself stands for level 0. They thus meet the
// same limit as if the whole map had gone through prop_to_row_value.
RowMap row_property_map(const PropertyMap& props) {
  RowMap out;
  out.reserve(props.size());
  for (const auto& [k, v] : props) out.push_back_sorted(k, prop_to_row(v, 1));
  return out;
}

GraphExprValue param_to_expr_value(const PropValue& value) { return prop_to_expr(value, 0); }

// The id comes from the argument, not from the record. The record is only read, and its contents
// are copied into the result.
GraphNodeValue record_to_row_fields(const NodeRecord& record, uint64_t node_id,
                                    const LabelNameLookup& node_label_name) {
  GraphNodeValue out;
  out.id = node_id;
  std::vector<std::string> labels;
  labels.reserve(record.labels.size());
  for (const uint32_t label_id : record.labels.ids()) {
    auto name = node_label_name(label_id);
    // A label id without a name fails the whole conversion instead of yielding a node with a label
    // silently left out.
    if (!name) {
      throw EngineError::invalid_operation(
          fmt::format("node record {} references missing node label_id {}", node_id, label_id));
    }
    labels.push_back(std::move(*name));
  }
  // Assigned even when the list is empty, so a node without labels shows an empty list and not an
  // absent field.
  out.labels = std::move(labels);
  out.key = record.key;
  out.props = row_property_map(record.props);
  out.weight = record.weight;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  out.dense_vector = record.dense_vector;
  out.sparse_vector = record.sparse_vector;
  return out;
}

GraphExprValue eval_synthetic_element(GraphRowValue value) { return synthetic(std::move(value), 0); }

// Checks counts only: n edges need n + 1 nodes. Three node ids with two edge ids pass, a single
// node with no edge is a valid path, and two with two fail. Whether the ids exist or connect is
// not looked at.
BoundPath validate_path_ids(std::vector<uint64_t> node_ids, std::vector<uint64_t> edge_ids) {
  // The count check below would reject an empty list too; testing it first gives this case its own
  // message.
  if (node_ids.empty()) {
    throw EngineError::invalid_operation("graph row path must contain at least one node id");
  }
  if (node_ids.size() != edge_ids.size() + 1) {
    throw EngineError::invalid_operation(fmt::format(
        "graph row path must have exactly one more node id than edge id, got {} node id(s) and "
        "{} edge id(s)",
        node_ids.size(), edge_ids.size()));
  }
  BoundPath path;
  path.nodes.reserve(node_ids.size());
  for (const uint64_t id : node_ids) path.nodes.push_back(BoundNode::id_only(id));
  path.edges.reserve(edge_ids.size());
  for (const uint64_t id : edge_ids) path.edges.push_back(BoundEdge::id_only(id));
  // Moved only after the loops above have read them. Position i in nodes and node_ids, and
  // likewise in edges and edge_ids, refers to the same element.
  path.node_ids = std::move(node_ids);
  path.edge_ids = std::move(edge_ids);
  return path;
}

}  // namespace quarvelle
