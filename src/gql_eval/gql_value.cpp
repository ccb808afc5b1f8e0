/*
 * Converts values between stored properties, GQL values and the two graph-row forms, and supplies
 * the equality, number order, slot-key order and debug text that GQL evaluation builds on. The
 * public functions near the end are thin entries: each starts a recursive helper from the
 * anonymous namespace at the right depth, and the helper passes depth + 1 down as it enters a
 * container. Conversion to graph-row form reports a node, edge or path by returning nothing, while
 * conversion back throws at the caller's span. No state is shared between calls; results are fresh
 * copies, so inputs stay untouched.
 */
#include "gql_eval/gql_value.h"

#include <cstring>

#include <fmt/format.h>

#include "core/numeric.h"
#include "graph_row/exact_number.h"

namespace quarvelle {

namespace {

// Every walk over a value stops at the graph-row nesting bound: values built by expressions nest
// no deeper than the parsed expression, and stored or parameter values no deeper than the codec
// allows, so only a hand-made value reaches it.
void check_value_depth(unsigned depth) {
  // The outermost value has depth 0, so a value sitting exactly at the bound still passes and the
  // first one below it throws. Callers run this before looking at the kind, which stops the
  // recursion before it goes a level further.
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
}

// Copies recursively and keeps the numeric kind as it was: an unsigned 5 becomes UInt(5), not
// Int(5). That matters later, since gql_values_equal tells the two apart while compare_gql_numbers
// ranks them equal.
GqlValue param_to_value(const PropValue& v, unsigned depth) {
  check_value_depth(depth);
  switch (v.kind()) {
    case PropKind::Null: return {};
    case PropKind::Bool: return GqlValue::boolean(v.as_bool());
    case PropKind::Int: return GqlValue::integer(v.as_int());
    case PropKind::UInt: return GqlValue::uinteger(v.as_uint());
    case PropKind::Float: return GqlValue::floating(v.as_float());
    case PropKind::String: return GqlValue::string(v.as_string());
    case PropKind::Bytes: return GqlValue::bytes(v.as_bytes());
    case PropKind::Array: {
      GqlValueList out;
      out.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) out.push_back(param_to_value(e, depth + 1));
      return GqlValue::list(std::move(out));
    }
    case PropKind::Map: {
      GqlValueMap out;
      out.reserve(v.as_map().size());
      // Appends at the end instead of searching for a position, so it relies on the source map
      // yielding its keys in ascending order.
      for (const auto& [k, e] : v.as_map()) out.push_back_sorted(k, param_to_value(e, depth + 1));
      return GqlValue::map(std::move(out));
    }
  }
  // Reached only by a kind without a case above, which then reads as Null.
  return {};
}

// One template for both graph-row families: their scalar kinds Null..Map share indexes 0..8.
template <class Out>
std::optional<Out> to_graph_form(const GqlValue& v, unsigned depth) {
  // An empty result and a converted Null are different answers: Null returns an engaged optional
  // holding a default Out, while an empty optional means an element was found. Callers must test
  // the optional itself before looking at the value.
  check_value_depth(depth);
  switch (v.kind()) {
    case GqlValueKind::Null: return Out{};
    case GqlValueKind::Bool: return Out::boolean(v.as_bool());
    case GqlValueKind::Int: return Out::integer(v.as_int());
    case GqlValueKind::UInt: return Out::uinteger(v.as_uint());
    case GqlValueKind::Float: return Out::floating(v.as_float());
    case GqlValueKind::String: return Out::string(v.as_string());
    case GqlValueKind::Bytes: return Out::bytes(v.as_bytes());
    case GqlValueKind::List: {
      std::vector<Out> out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) {
        auto c = to_graph_form<Out>(e, depth + 1);
        // One element anywhere abandons the whole container. For List([Int(1), Node(7)]) the 1
        // converts, the node returns nothing, and the list returns nothing too, dropping the
        // partial output.
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
      }
      return Out::list(std::move(out));
    }
    case GqlValueKind::Map: {
      OrderedMap<Out> out;
      out.reserve(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        auto c = to_graph_form<Out>(e, depth + 1);
        if (!c) return std::nullopt;
        // The source is an OrderedMap as well, so its keys already arrive in the order that
        // appending needs.
        out.push_back_sorted(k, std::move(*c));
      }
      return Out::map(std::move(out));
    }
    case GqlValueKind::Node:
    case GqlValueKind::Edge:
    case GqlValueKind::Path: return std::nullopt;
  }
  return std::nullopt;
}

// Kept outside the template so both graph-row forms raise the identical error; being noreturn, it
// also lets the default case there end without returning a value.
[[noreturn]] void fail_element_value(const SourceSpan& span) {
  throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                  "scalar expression produced a graph element value", span);
}

template <class In>
GqlValue from_graph_form(const In& v, const SourceSpan& span, unsigned depth) {
  check_value_depth(depth);
  // Dispatches on the variant index because the two input types share positions 0 to 8 for Null to
  // Map. Reordering the alternatives of either type would make a case read the wrong kind.
  switch (v.storage.index()) {
    case 0: return {};
    case 1: return GqlValue::boolean(std::get<1>(v.storage));
    case 2: return GqlValue::integer(std::get<2>(v.storage));
    case 3: return GqlValue::uinteger(std::get<3>(v.storage));
    case 4: return GqlValue::floating(std::get<4>(v.storage));
    case 5: return GqlValue::string(std::get<5>(v.storage));
    case 6: {
      const auto& b = std::get<6>(v.storage);
      // Rebuilt from an iterator pair, so the source's byte container need not be the same type as
      // GqlValueBytes.
      return GqlValue::bytes(GqlValueBytes(b.begin(), b.end()));
    }
    case 7: {
      GqlValueList out;
      out.reserve(std::get<7>(v.storage).size());
      for (const auto& e : std::get<7>(v.storage)) out.push_back(from_graph_form(e, span, depth + 1));
      return GqlValue::list(std::move(out));
    }
    case 8: {
      GqlValueMap out;
      out.reserve(std::get<8>(v.storage).size());
      for (const auto& [k, e] : std::get<8>(v.storage)) {
        out.insert_or_assign(k, from_graph_form(e, span, depth + 1));
      }
      return GqlValue::map(std::move(out));
    }
    // Any index past Map is an element kind. The span is handed down unchanged through the
    // recursion, so an element buried in a list is reported at the same place as a bare one.
    default: fail_element_value(span);
  }
}

std::optional<NumericDecomposition> exact_form(const GqlValue& v) {
  switch (v.kind()) {
    case GqlValueKind::Int: return exact_number::from_int(v.as_int());
    case GqlValueKind::UInt: return exact_number::from_uint(v.as_uint());
    case GqlValueKind::Float:
      // Infinities and NaN have no exact decomposition, so they must be turned away before
      // from_finite_double, whose input has to be finite.
      if (!exact_number::is_finite(v.as_float())) return std::nullopt;
      return exact_number::from_finite_double(v.as_float());
    default: return std::nullopt;
  }
}

// Two absent values are equal, and an absent one never equals a present one. The presence test
// comes first so that both sides hold a value when they are dereferenced.
template <class T>
bool opt_equal(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Declared ahead because the comparison is mutually recursive: values reach nodes and edges, these
// reach their property maps, and the map entries are values again.
bool maps_equal(const std::optional<GqlValueMap>& a, const std::optional<GqlValueMap>& b,
                unsigned depth);
bool values_equal(const GqlValue& a, const GqlValue& b, unsigned depth);

// Properties go through maps_equal instead of opt_equal because GqlValue has no equality operator
// and the nesting depth has to be carried along. A field filled on one side only makes the nodes
// differ, even when the ids match.
bool nodes_equal(const GqlNodeValue& a, const GqlNodeValue& b, unsigned depth) {
  // Floats (weight, vector entries) by IEEE equality, which std::optional/vector == gives.
  return opt_equal(a.id, b.id) && opt_equal(a.labels, b.labels) && opt_equal(a.key, b.key) &&
         maps_equal(a.props, b.props, depth) && opt_equal(a.weight, b.weight) &&
         opt_equal(a.created_at, b.created_at) && opt_equal(a.updated_at, b.updated_at) &&
         opt_equal(a.dense_vector, b.dense_vector) && opt_equal(a.sparse_vector, b.sparse_vector);
}

bool edges_equal(const GqlEdgeValue& a, const GqlEdgeValue& b, unsigned depth) {
  return opt_equal(a.id, b.id) && opt_equal(a.from, b.from) && opt_equal(a.to, b.to) &&
         opt_equal(a.label, b.label) && maps_equal(a.props, b.props, depth) &&
         opt_equal(a.weight, b.weight) && opt_equal(a.created_at, b.created_at) &&
         opt_equal(a.updated_at, b.updated_at) && opt_equal(a.valid_from, b.valid_from) &&
         opt_equal(a.valid_to, b.valid_to);
}

bool map_entries_equal(const GqlValueMap& a, const GqlValueMap& b, unsigned depth) {
  // The loop below advances both iterators but tests only the end of `a`, so equal sizes are what
  // keeps `ib` in range.
  if (a.size() != b.size()) return false;
  auto ib = b.begin();
  for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
    // Both maps are sorted by key, so equal maps agree position by position and no lookup is
    // needed: {a: 1, b: 2} against {a: 1, c: 2} ends at the second pair on the key alone.
    if (ia->first != ib->first || !values_equal(ia->second, ib->second, depth + 1)) return false;
  }
  return true;
}

bool maps_equal(const std::optional<GqlValueMap>& a, const std::optional<GqlValueMap>& b,
                unsigned depth) {
  if (a.has_value() != b.has_value()) return false;
  return !a || map_entries_equal(*a, *b, depth);
}

bool values_equal(const GqlValue& a, const GqlValue& b, unsigned depth) {
  check_value_depth(depth);
  // No numeric widening happens here: Int(1) and UInt(1) differ. The test also guarantees that the
  // accessors used on `b` below match its kind.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    // Null equals Null in this structural sense, unlike in three-valued logic, where such a
    // comparison is unknown.
    case GqlValueKind::Null: return true;
    case GqlValueKind::Bool: return a.as_bool() == b.as_bool();
    case GqlValueKind::Int: return a.as_int() == b.as_int();
    case GqlValueKind::UInt: return a.as_uint() == b.as_uint();
    // NaN is unequal even to itself, so a list holding NaN does not equal its own copy, while 0.0
    // and -0.0 are equal.
    case GqlValueKind::Float: return a.as_float() == b.as_float();
    case GqlValueKind::String: return a.as_string() == b.as_string();
    case GqlValueKind::Bytes: return a.as_bytes() == b.as_bytes();
    case GqlValueKind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!values_equal(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case GqlValueKind::Map: return map_entries_equal(a.as_map(), b.as_map(), depth);
    // The element counts as one level and its property map as the next: for a node at depth 0,
    // property values are checked at depth 2.
    case GqlValueKind::Node: return nodes_equal(a.as_node(), b.as_node(), depth + 1);
    case GqlValueKind::Edge: return edges_equal(a.as_edge(), b.as_edge(), depth + 1);
    case GqlValueKind::Path: {
      const auto& x = a.as_path();
      const auto& y = b.as_path();
      // The id lists settle most differences cheaply, before any node or edge is compared field by
      // field.
      if (x.node_ids != y.node_ids || x.edge_ids != y.edge_ids) return false;
      // A path carrying its nodes or edges differs from one with ids alone, even for the same
      // route. Past this point, presence on `x` implies presence on `y`, which the dereferences
      // below depend on.
      if (x.nodes.has_value() != y.nodes.has_value() || x.edges.has_value() != y.edges.has_value()) {
        return false;
      }
      if (x.nodes) {
        if (x.nodes->size() != y.nodes->size()) return false;
        for (size_t i = 0; i < x.nodes->size(); ++i) {
          if (!nodes_equal((*x.nodes)[i], (*y.nodes)[i], depth + 1)) return false;
        }
      }
      if (x.edges) {
        if (x.edges->size() != y.edges->size()) return false;
        for (size_t i = 0; i < x.edges->size(); ++i) {
          if (!edges_equal((*x.edges)[i], (*y.edges)[i], depth + 1)) return false;
        }
      }
      return true;
    }
  }
  return false;
}

// Containers are written out in full, but bytes show just their length and elements just an id or
// a node count. Unequal values can therefore print the same text, so the output cannot stand in
// for gql_values_equal.
void append_debug(std::string& out, const GqlValue& v, unsigned depth) {
  check_value_depth(depth);
  switch (v.kind()) {
    case GqlValueKind::Null: out += "Null"; return;
    case GqlValueKind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case GqlValueKind::Int: out += fmt::format("Int({})", v.as_int()); return;
    case GqlValueKind::UInt: out += fmt::format("UInt({})", v.as_uint()); return;
    case GqlValueKind::Float: out += fmt::format("Float({})", v.as_float()); return;
    case GqlValueKind::String: out += fmt::format("String(\"{}\")", v.as_string()); return;
    case GqlValueKind::Bytes: out += fmt::format("Bytes({})", v.as_bytes().size()); return;
    case GqlValueKind::List:
      out += "List([";
      for (size_t i = 0; i < v.as_list().size(); ++i) {
        if (i) out += ", ";
        append_debug(out, v.as_list()[i], depth + 1);
      }
      out += "])";
      return;
    case GqlValueKind::Map: {
      out += "Map({";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\": ", k);
        append_debug(out, e, depth + 1);
      }
      out += "})";
      return;
    }
    case GqlValueKind::Node:
      out += v.as_node().id ? fmt::format("Node({})", *v.as_node().id) : std::string("Node(None)");
      return;
    case GqlValueKind::Edge:
      out += v.as_edge().id ? fmt::format("Edge({})", *v.as_edge().id) : std::string("Edge(None)");
      return;
    case GqlValueKind::Path:
      out += fmt::format("Path({} nodes)", v.as_path().node_ids.size());
      return;
  }
}

}  // namespace

// An empty result means the name is no built-in field, leaving it to be treated as an ordinary
// property.
std::optional<GqlNodeField> node_field_for_key(std::string_view key) {
  if (key == "id") return GqlNodeField::Id;
  if (key == "labels") return GqlNodeField::Labels;
  if (key == "key") return GqlNodeField::Key;
  if (key == "weight") return GqlNodeField::Weight;
  if (key == "created_at") return GqlNodeField::CreatedAt;
  if (key == "updated_at") return GqlNodeField::UpdatedAt;
  return std::nullopt;
}

std::optional<GqlEdgeField> edge_field_for_key(std::string_view key) {
  if (key == "from") return GqlEdgeField::From;
  if (key == "to") return GqlEdgeField::To;
  if (key == "weight") return GqlEdgeField::Weight;
  if (key == "created_at") return GqlEdgeField::CreatedAt;
  if (key == "updated_at") return GqlEdgeField::UpdatedAt;
  if (key == "valid_from") return GqlEdgeField::ValidFrom;
  if (key == "valid_to") return GqlEdgeField::ValidTo;
  return std::nullopt;
}

std::string_view gql_node_field_name(GqlNodeField field) {
  switch (field) {
    case GqlNodeField::Id: return "id";
    case GqlNodeField::Labels: return "labels";
    case GqlNodeField::Key: return "key";
    case GqlNodeField::Weight: return "weight";
    case GqlNodeField::CreatedAt: return "created_at";
    case GqlNodeField::UpdatedAt: return "updated_at";
  }
  return "";
}

// Not the inverse of edge_field_for_key: Id and Label have names here, yet looking up "id" or
// "label" there finds nothing.
std::string_view gql_edge_field_name(GqlEdgeField field) {
  switch (field) {
    case GqlEdgeField::Id: return "id";
    case GqlEdgeField::From: return "from";
    case GqlEdgeField::To: return "to";
    case GqlEdgeField::Label: return "label";
    case GqlEdgeField::Weight: return "weight";
    case GqlEdgeField::CreatedAt: return "created_at";
    case GqlEdgeField::UpdatedAt: return "updated_at";
    case GqlEdgeField::ValidFrom: return "valid_from";
    case GqlEdgeField::ValidTo: return "valid_to";
  }
  return "";
}

// Only the members that matter for the kind take part, so leftover values in the others cannot
// separate two keys. Kind outranks alias: a NodeProperty key of alias "z" sorts before a NodeField
// key of alias "a". Slot maps use this order, and operator== is derived from it, so a new kind
// with its own payload needs a case here.
std::strong_ordering GqlSlotKey::operator<=>(const GqlSlotKey& o) const {
  if (kind != o.kind) return kind <=> o.kind;
  if (const int c = alias.compare(o.alias); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  switch (kind) {
    case GqlSlotKind::NodeProperty:
    case GqlSlotKind::EdgeProperty: {
      const int c = property.compare(o.property);
      return c < 0 ? std::strong_ordering::less
                   : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
    case GqlSlotKind::NodeField: return node_field <=> o.node_field;
    case GqlSlotKind::EdgeField: return edge_field <=> o.edge_field;
    // Node and Edge keys have no payload beyond the alias, which has already compared equal.
    default: return std::strong_ordering::equal;
  }
}

GqlValue gql_param_to_value(const PropValue& value) { return param_to_value(value, 0); }

GqlValueMap property_map_to_gql_map(const PropertyMap& props) {
  GqlValueMap out;
  out.reserve(props.size());
  // Starts at depth 1 because the map itself takes level 0, giving the same nesting limit as the
  // same map passed through gql_param_to_value.
  for (const auto& [k, v] : props) out.push_back_sorted(k, param_to_value(v, 1));
  return out;
}

std::optional<GraphRowValue> gql_value_to_row_value(const GqlValue& value) {
  return to_graph_form<GraphRowValue>(value, 0);
}

std::optional<GraphExprValue> gql_value_to_expr_value(const GqlValue& value) {
  return to_graph_form<GraphExprValue>(value, 0);
}

GqlValue expect_scalar_gql_value(const GraphExprValue& value, const SourceSpan& span) {
  return from_graph_form(value, span, 0);
}

GqlValue expect_scalar_gql_value(const GraphRowValue& value, const SourceSpan& span) {
  return from_graph_form(value, span, 0);
}

// Works on exact decompositions instead of converting to double, which would lose digits:
// Int(9007199254740993) against Float(9007199254740992) gives 1, though both round to the same
// double. Int(3) against Float(3.0) gives 0. An infinity yields nothing, even against a finite
// number.
std::optional<int> compare_gql_numbers(const GqlValue& left, const GqlValue& right) {
  const auto a = exact_form(left);
  if (!a) return std::nullopt;
  const auto b = exact_form(right);
  if (!b) return std::nullopt;
  const int c = compare_decompositions(*a, *b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool gql_values_equal(const GqlValue& left, const GqlValue& right) {
  return values_equal(left, right, 0);
}

std::string gql_value_debug(const GqlValue& value) {
  std::string out;
  append_debug(out, value, 0);
  return out;
}

}  // namespace quarvelle
