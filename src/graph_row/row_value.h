// The two value families of graph-row evaluation. GraphRowValue is the result value (what output
// rows and element property maps hold, with bare node and edge ids); GraphExprValue is the
// evaluation value (what expressions yield, where a node or edge is always a bound element that
// carries its id and, when hydrated, its loaded record). Both own their contents: copying a value
// copies it deeply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"

namespace quarvelle {

// The deepest list and map nesting a graph-row value may have. Stored property values nest at
// most kMsgpackDepthBudget levels, and values built by expressions nest no deeper than the
// expression that built them, so this bound refuses only hand-made values; every recursive walk
// over values (conversions, equality, text, sort atoms, cursor keys) stops there with
// InvalidOperation instead of running off the stack.
inline constexpr unsigned kMaxGraphValueNesting = 1100;
[[noreturn]] void throw_value_too_deep();

// A heap cell with value semantics: copying copies the pointee. Used for the large, rarely
// present parts of a value (element records, paths) so that the unions stay small.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T* get() const { return ptr_.get(); }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  void reset() { ptr_.reset(); }

 private:
  std::unique_ptr<T> ptr_;
};

// String keys to values, unique, in ascending byte order of the keys; a sorted vector like
// PropertyMap (maps in rows are small and read far more than built).
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  // Inserts or replaces.
  void insert_or_assign(std::string key, V value) {
    if (entries_.empty() || entries_.back().first < key) {
      entries_.emplace_back(std::move(key), std::move(value));
      return;
    }
    auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::move(value);
    } else {
      entries_.emplace(it, std::move(key), std::move(value));
    }
  }
  // Appends an entry known to sort after every present key.
  void push_back_sorted(std::string key, V value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const V* find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  // Drops every entry and keeps the storage, for a map refilled many times.
  void clear() { entries_.clear(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  typename std::vector<Entry>::iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return e.first < k; });
  }
  std::vector<Entry> entries_;
};

struct GraphNodeValue;
struct GraphEdgeValue;
struct GraphPathValue;
class GraphRowValue;
class GraphExprValue;

using RowBytes = std::vector<uint8_t>;
using RowList = std::vector<GraphRowValue>;
using RowMap = OrderedMap<GraphRowValue>;

enum class RowKind : uint8_t {
  Null, Bool, Int, UInt, Float, String, Bytes, List, Map, NodeId, EdgeId, Node, Edge, Path
};

struct NodeIdRef {
  uint64_t id = 0;
};
struct EdgeIdRef {
  uint64_t id = 0;
};

// The result value. The variant index is the RowKind.
class GraphRowValue {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               RowBytes, RowList, RowMap, NodeIdRef, EdgeIdRef, Box<GraphNodeValue>,
                               Box<GraphEdgeValue>, Box<GraphPathValue>>;

  GraphRowValue() = default;
  template <size_t I, class... A>
  static GraphRowValue make(A&&... args) {
    GraphRowValue v;
    v.storage.template emplace<I>(std::forward<A>(args)...);
    return v;
  }
  static GraphRowValue boolean(bool b) { return make<1>(b); }
  static GraphRowValue integer(int64_t i) { return make<2>(i); }
  static GraphRowValue uinteger(uint64_t u) { return make<3>(u); }
  static GraphRowValue floating(double d) { return make<4>(d); }
  static GraphRowValue string(std::string s) { return make<5>(std::move(s)); }
  static GraphRowValue bytes(RowBytes b) { return make<6>(std::move(b)); }
  static GraphRowValue list(RowList l) { return make<7>(std::move(l)); }
  static GraphRowValue map(RowMap m) { return make<8>(std::move(m)); }
  static GraphRowValue node_id(uint64_t id) { return make<9>(NodeIdRef{id}); }
  static GraphRowValue edge_id(uint64_t id) { return make<10>(EdgeIdRef{id}); }
  static GraphRowValue node(GraphNodeValue n);
  static GraphRowValue edge(GraphEdgeValue e);
  static GraphRowValue path(GraphPathValue p);

  RowKind kind() const { return static_cast<RowKind>(storage.index()); }
  bool is_null() const { return storage.index() == 0; }

  Storage storage;
};

struct GraphNodeValue {
  std::optional<uint64_t> id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> key;
  std::optional<RowMap> props;
  std::optional<float> weight;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct GraphEdgeValue {
  std::optional<uint64_t> id;
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  std::optional<std::string> label;
  std::optional<RowMap> props;
  std::optional<float> weight;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

struct GraphPathValue {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  std::optional<std::vector<GraphNodeValue>> nodes;
  std::optional<std::vector<GraphEdgeValue>> edges;
};

inline GraphRowValue GraphRowValue::node(GraphNodeValue n) {
  return make<11>(Box<GraphNodeValue>(std::move(n)));
}
inline GraphRowValue GraphRowValue::edge(GraphEdgeValue e) {
  return make<12>(Box<GraphEdgeValue>(std::move(e)));
}
inline GraphRowValue GraphRowValue::path(GraphPathValue p) {
  return make<13>(Box<GraphPathValue>(std::move(p)));
}

// A node as an expression sees it: its id always, its record when it was loaded.
struct BoundNode {
  uint64_t id = 0;
  Box<GraphNodeValue> value;

  static BoundNode id_only(uint64_t id) { return BoundNode{id, {}}; }
  static BoundNode loaded(uint64_t id, GraphNodeValue v) {
    return BoundNode{id, Box<GraphNodeValue>(std::move(v))};
  }
};

struct BoundEdge {
  uint64_t id = 0;
  Box<GraphEdgeValue> value;

  static BoundEdge id_only(uint64_t id) { return BoundEdge{id, {}}; }
  static BoundEdge loaded(uint64_t id, GraphEdgeValue v) {
    return BoundEdge{id, Box<GraphEdgeValue>(std::move(v))};
  }
};

// Invariant where a path is built (validate_path_ids): at least one node id and exactly one more
// node id than edge ids; `nodes` and `edges` follow the id lists.
struct BoundPath {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  std::vector<BoundNode> nodes;
  std::vector<BoundEdge> edges;
};

using ExprBytes = std::vector<uint8_t>;
using ExprList = std::vector<GraphExprValue>;
using ExprMap = OrderedMap<GraphExprValue>;

enum class ExprKind : uint8_t {
  Null, Bool, Int, UInt, Float, String, Bytes, List, Map, Node, Edge, Path
};
std::string_view expr_kind_name(ExprKind kind);

// The evaluation value. The variant index is the ExprKind.
class GraphExprValue {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               ExprBytes, ExprList, ExprMap, BoundNode, BoundEdge, Box<BoundPath>>;

  GraphExprValue() = default;
  template <size_t I, class... A>
  static GraphExprValue make(A&&... args) {
    GraphExprValue v;
    v.storage.template emplace<I>(std::forward<A>(args)...);
    return v;
  }
  static GraphExprValue boolean(bool b) { return make<1>(b); }
  static GraphExprValue integer(int64_t i) { return make<2>(i); }
  static GraphExprValue uinteger(uint64_t u) { return make<3>(u); }
  static GraphExprValue floating(double d) { return make<4>(d); }
  static GraphExprValue string(std::string s) { return make<5>(std::move(s)); }
  static GraphExprValue bytes(ExprBytes b) { return make<6>(std::move(b)); }
  static GraphExprValue list(ExprList l) { return make<7>(std::move(l)); }
  static GraphExprValue map(ExprMap m) { return make<8>(std::move(m)); }
  static GraphExprValue node(BoundNode n) { return make<9>(std::move(n)); }
  static GraphExprValue edge(BoundEdge e) { return make<10>(std::move(e)); }
  static GraphExprValue path(BoundPath p) { return make<11>(Box<BoundPath>(std::move(p))); }

  ExprKind kind() const { return static_cast<ExprKind>(storage.index()); }
  bool is_null() const { return storage.index() == 0; }

  bool as_bool() const { return std::get<1>(storage); }
  int64_t as_int() const { return std::get<2>(storage); }
  uint64_t as_uint() const { return std::get<3>(storage); }
  double as_float() const { return std::get<4>(storage); }
  const std::string& as_string() const { return std::get<5>(storage); }
  const ExprBytes& as_bytes() const { return std::get<6>(storage); }
  const ExprList& as_list() const { return std::get<7>(storage); }
  const ExprMap& as_map() const { return std::get<8>(storage); }
  const BoundNode& as_node() const { return std::get<9>(storage); }
  const BoundEdge& as_edge() const { return std::get<10>(storage); }
  const BoundPath& as_path() const { return *std::get<11>(storage); }

  Storage storage;
};

// Deep copies. Values copy deeply by construction; these name the operation for callers and
// bound the walk's depth.
GraphExprValue clone_row_value(const GraphExprValue& value);
BoundPath clone_bound_path(const BoundPath& path);

// One-line text form of a result value, as messages embed it: Int(-3), String("x"),
// List([Int(1), Null, Float(2.0)]), Node(GraphNodeValue { id: Some(4), labels: None, ... }).
void append_row_value_text(std::string& out, const GraphRowValue& value);
std::string row_value_text(const GraphRowValue& value);

// Stored property values into both families, kind for kind (Array to List, Map to Map); the
// conversions never change a number's kind and never fail on stored values.
GraphRowValue prop_to_row_value(const PropValue& value);
RowMap row_property_map(const PropertyMap& props);
GraphExprValue param_to_expr_value(const PropValue& value);

// Label tokens to names, as the read view's registry answers; nothing for an unknown token.
using LabelNameLookup = std::function<std::optional<std::string>(uint32_t label_id)>;

// A fully loaded node value from a stored record: labels resolved to names in label-set order,
// properties converted. A token without a name fails with InvalidOperation.
GraphNodeValue record_to_row_fields(const NodeRecord& record, uint64_t node_id,
                                    const LabelNameLookup& node_label_name);

// A result value entering an expression (a property read from a loaded element, a value handed
// in by a caller): NodeId and EdgeId become id-only elements, element values need their id, and a
// path keeps only its ids.
GraphExprValue eval_synthetic_element(GraphRowValue value);

// A path from its id lists alone (every element id-only): at least one node id and exactly one
// more node id than edge ids, else InvalidOperation.
BoundPath validate_path_ids(std::vector<uint64_t> node_ids, std::vector<uint64_t> edge_ids);

}  // namespace quarvelle
