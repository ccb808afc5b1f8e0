// The values GQL evaluation computes and GQL result rows carry, the keys of the binding-row slots
// the read evaluator reads, the exact number order and structural equality, and the conversions
// to and from the graph-row value form through which every operator and scalar function is
// computed (graph_row is the one operator and function core; nothing here recomputes it).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/engine_error.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"
#include "gql_sema/alias_scope.h"

namespace quarvelle {

class GqlValue;
struct GqlNodeValue;
struct GqlEdgeValue;
struct GqlPathValue;

using GqlValueBytes = std::vector<uint8_t>;
using GqlValueList = std::vector<GqlValue>;
// Ordered by the key's bytes, a proper prefix first.
using GqlValueMap = OrderedMap<GqlValue>;

enum class GqlValueKind : uint8_t {
  Null, Bool, Int, UInt, Float, String, Bytes, List, Map, Node, Edge, Path
};

// The value of both GQL evaluators and of GQL result rows. The variant index is the kind. A
// value owns its contents; copying it copies them deeply.
class GqlValue {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               GqlValueBytes, GqlValueList, GqlValueMap, Box<GqlNodeValue>, Box<GqlEdgeValue>,
                               Box<GqlPathValue>>;

  GqlValue() = default;
  template <size_t I, class... A>
  static GqlValue make(A&&... args) {
    GqlValue v;
    v.storage.template emplace<I>(std::forward<A>(args)...);
    return v;
  }
  static GqlValue null() { return {}; }
  static GqlValue boolean(bool b) { return make<1>(b); }
  static GqlValue integer(int64_t i) { return make<2>(i); }
  static GqlValue uinteger(uint64_t u) { return make<3>(u); }
  static GqlValue floating(double d) { return make<4>(d); }
  static GqlValue string(std::string s) { return make<5>(std::move(s)); }
  static GqlValue bytes(GqlValueBytes b) { return make<6>(std::move(b)); }
  static GqlValue list(GqlValueList l) { return make<7>(std::move(l)); }
  static GqlValue map(GqlValueMap m) { return make<8>(std::move(m)); }
  static GqlValue node(GqlNodeValue n);
  static GqlValue edge(GqlEdgeValue e);
  static GqlValue path(GqlPathValue p);

  GqlValueKind kind() const { return static_cast<GqlValueKind>(storage.index()); }
  bool is_null() const { return storage.index() == 0; }

  bool as_bool() const { return std::get<1>(storage); }
  int64_t as_int() const { return std::get<2>(storage); }
  uint64_t as_uint() const { return std::get<3>(storage); }
  double as_float() const { return std::get<4>(storage); }
  const std::string& as_string() const { return std::get<5>(storage); }
  const GqlValueBytes& as_bytes() const { return std::get<6>(storage); }
  const GqlValueList& as_list() const { return std::get<7>(storage); }
  const GqlValueMap& as_map() const { return std::get<8>(storage); }
  const GqlNodeValue& as_node() const { return *std::get<9>(storage); }
  const GqlEdgeValue& as_edge() const { return *std::get<10>(storage); }
  const GqlPathValue& as_path() const { return *std::get<11>(storage); }

  Storage storage;
};

// The fields of a graph-row node, edge and path value, with GQL values in the property maps.
// Every field is optional: a source fills what it has.
struct GqlNodeValue {
  std::optional<uint64_t> id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> key;
  std::optional<GqlValueMap> props;
  std::optional<float> weight;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct GqlEdgeValue {
  std::optional<uint64_t> id;
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  std::optional<std::string> label;
  std::optional<GqlValueMap> props;
  std::optional<float> weight;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

struct GqlPathValue {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  std::optional<std::vector<GqlNodeValue>> nodes;
  std::optional<std::vector<GqlEdgeValue>> edges;
};

inline GqlValue GqlValue::node(GqlNodeValue n) { return make<9>(Box<GqlNodeValue>(std::move(n))); }
inline GqlValue GqlValue::edge(GqlEdgeValue e) { return make<10>(Box<GqlEdgeValue>(std::move(e))); }
inline GqlValue GqlValue::path(GqlPathValue p) { return make<11>(Box<GqlPathValue>(std::move(p))); }

// `left IN right` under three-valued logic, with the evaluator's own equality: true at the first
// element equal to `left`, otherwise null when the list held a null and false when it did not;
// null when `right` is not a list.
template <typename Equal>
GqlValue gql_in_list(const GqlValue& left, const GqlValue& right, Equal&& equal) {
  if (right.kind() != GqlValueKind::List) return {};
  bool saw_null = false;
  for (const GqlValue& e : right.as_list()) {
    if (e.is_null()) {
      saw_null = true;
    } else if (equal(left, e)) {
      return GqlValue::boolean(true);
    }
  }
  return saw_null ? GqlValue{} : GqlValue::boolean(false);
}

// The built-in fields a property name addresses; they share the graph-row field codes, which are
// also their order inside a slot key.
using GqlNodeField = GraphRowNodeField;
using GqlEdgeField = GraphRowEdgeField;

// "id", "labels", "key", "weight", "created_at", "updated_at" (exact, case-sensitive).
std::optional<GqlNodeField> node_field_for_key(std::string_view key);
// "from", "to", "weight", "created_at", "updated_at", "valid_from", "valid_to": an edge's id and
// label are reached only through id() and type(), so "id" and "label" stay properties.
std::optional<GqlEdgeField> edge_field_for_key(std::string_view key);
// The canonical names: "id", "labels", ... and "id", "from", "to", "label", ...
std::string_view gql_node_field_name(GqlNodeField field);
std::string_view gql_edge_field_name(GqlEdgeField field);

enum class GqlSlotKind : uint8_t { Node, Edge, NodeProperty, EdgeProperty, NodeField, EdgeField };

// One value of a binding row. Ordered by kind, then the alias's bytes, then the property key's
// bytes or the field's code.
struct GqlSlotKey {
  GqlSlotKind kind = GqlSlotKind::Node;
  std::string alias;
  std::string property;  // NodeProperty and EdgeProperty
  GqlNodeField node_field = GqlNodeField::Id;  // NodeField
  GqlEdgeField edge_field = GqlEdgeField::Id;  // EdgeField

  static GqlSlotKey node(std::string alias) { return {GqlSlotKind::Node, std::move(alias), {}, {}, {}}; }
  static GqlSlotKey edge(std::string alias) { return {GqlSlotKind::Edge, std::move(alias), {}, {}, {}}; }
  static GqlSlotKey node_property(std::string alias, std::string key) {
    return {GqlSlotKind::NodeProperty, std::move(alias), std::move(key), {}, {}};
  }
  static GqlSlotKey edge_property(std::string alias, std::string key) {
    return {GqlSlotKind::EdgeProperty, std::move(alias), std::move(key), {}, {}};
  }
  static GqlSlotKey of_node_field(std::string alias, GqlNodeField f) {
    return {GqlSlotKind::NodeField, std::move(alias), {}, f, {}};
  }
  static GqlSlotKey of_edge_field(std::string alias, GqlEdgeField f) {
    return {GqlSlotKind::EdgeField, std::move(alias), {}, {}, f};
  }

  std::strong_ordering operator<=>(const GqlSlotKey& o) const;
  bool operator==(const GqlSlotKey& o) const { return (*this <=> o) == 0; }
};

// --- Conversions ---

// Kind for kind; Array to List, Map to Map.
GqlValue gql_param_to_value(const PropValue& value);
GqlValueMap property_map_to_gql_map(const PropertyMap& props);

// Into the graph-row value form: nothing when the value holds a node, edge or path anywhere.
std::optional<GraphRowValue> gql_value_to_row_value(const GqlValue& value);
// The same into the evaluation form the graph-row operators and functions take.
std::optional<GraphExprValue> gql_value_to_expr_value(const GqlValue& value);

// Back from the graph-row forms: Null to Map kind for kind; any element kind (ids, nodes, edges,
// paths), also nested, fails with GqlSemantic InvalidReturnExpression "scalar expression
// produced a graph element value" at `span`.
GqlValue expect_scalar_gql_value(const GraphExprValue& value, const SourceSpan& span);
GqlValue expect_scalar_gql_value(const GraphRowValue& value, const SourceSpan& span);

// --- Order and equality ---

// The exact order of Int, UInt and finite Float by mathematical value (<0, 0, >0); nothing when
// either is not such a number.
std::optional<int> compare_gql_numbers(const GqlValue& left, const GqlValue& right);

// Structural equality: kinds must match (an Int never equals a Float here), floats by IEEE
// equality, elements by every field.
bool gql_values_equal(const GqlValue& left, const GqlValue& right);

// "Null", "Int(3)", ... a one-line debug text, for test failure messages.
std::string gql_value_debug(const GqlValue& value);

}  // namespace quarvelle
