// Graph-row expressions in their two forms: the request form (aliases and parameters by name,
// aggregates and EXISTS allowed) and the bound form (slot references and literal values), which
// binding makes of a request-form expression for one schema and one parameter map. Both are
// immutable once built and shared by every row they are evaluated on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "graph_row/binding.h"
#include "graph_row/row_value.h"

namespace quarvelle {

// The deepest expression nesting binding and the evaluators accept. Parsers and request
// readers stop well before it; an expression built deeper by hand is refused with
// InvalidOperation before any evaluation recurses into it.
inline constexpr uint32_t kMaxGraphExprDepth = 512;

enum class GraphRowUnaryOp : uint8_t { Not, Neg };
enum class GraphRowBinaryOp : uint8_t {
  Or, And, Eq, Neq, Lt, Le, Gt, Ge, In, Add, Sub, Mul, Div, StartsWith, EndsWith, Contains
};
enum class GraphRowAggregateFunction : uint8_t { Count, Sum, Avg, Min, Max, Collect };
enum class GraphRowFunction : uint8_t {
  Id, Labels, Type, Length, StartNode, EndNode, Nodes, Relationships, Coalesce, ToString,
  ToInteger, ToFloat, Abs, Floor, Ceil, Round, Lower, Upper, Trim, Substring, Size, Head, Last
};
enum class GraphRowNodeField : uint8_t { Id, Labels, Key, Weight, CreatedAt, UpdatedAt };
enum class GraphRowEdgeField : uint8_t {
  Id, From, To, Label, Weight, CreatedAt, UpdatedAt, ValidFrom, ValidTo
};
enum class GraphRowPathField : uint8_t { NodeIds, EdgeIds, Length };

std::string_view graph_row_function_name(GraphRowFunction f);
std::string_view graph_row_aggregate_name(GraphRowAggregateFunction f);
// The variant names of the text form.
std::string_view graph_row_unary_op_name(GraphRowUnaryOp op);
std::string_view graph_row_binary_op_name(GraphRowBinaryOp op);
std::string_view graph_row_node_field_name(GraphRowNodeField f);
std::string_view graph_row_edge_field_name(GraphRowEdgeField f);
std::string_view graph_row_path_field_name(GraphRowPathField f);
inline bool is_element_function(GraphRowFunction f) { return f <= GraphRowFunction::Relationships; }

// The correlated subquery of an EXISTS; graph-row code never looks inside it.
struct GraphSubqueryStage;

// The request form. The variant code is the order of `Kind`.
struct GraphRowExpr {
  enum class Kind : uint8_t {
    Null, Bool, Int, UInt, Float, String, Bytes, List, Map, Param, Binding, Property, NodeField,
    EdgeField, PathField, Function, AggregateCall, ExistsSubquery, Unary, Binary, Case, IsNull,
    IsNotNull,
    // The entry `key` of the map value of children[0]; null when that value is not a map or has
    // no such entry. GQL lowering builds it for `x.key` on a scalar alias; request dictionaries
    // never name it.
    MapEntry
  };
  Kind kind = Kind::Null;
  // Literal payload for Null..Bytes.
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
  std::string text;   // String literal, Param name, alias
  std::string key;    // Property and MapEntry key
  std::vector<uint8_t> bytes;
  uint8_t code = 0;   // field, function, aggregate or operator code
  bool distinct = false;
  // List elements; Map values (keys in `map_keys`, ascending and unique); Function arguments;
  // AggregateCall's optional argument; Unary operand; Binary left and right; IsNull operand;
  // Case: the operand when `has_operand`, then each branch's when and then, then the else
  // expression when `has_else`.
  std::vector<GraphRowExpr> children;
  std::vector<std::string> map_keys;
  bool has_operand = false;
  bool has_else = false;
  std::shared_ptr<const GraphSubqueryStage> subquery;

  GraphRowExpr() = default;
  GraphRowExpr(const GraphRowExpr&) = default;
  GraphRowExpr(GraphRowExpr&&) noexcept = default;
  GraphRowExpr& operator=(const GraphRowExpr&) = default;
  GraphRowExpr& operator=(GraphRowExpr&&) noexcept = default;
  // Releases the tree level by level, so that a tree of any depth is freed without recursion.
  ~GraphRowExpr();

  static GraphRowExpr null() { return {}; }
  static GraphRowExpr boolean(bool v);
  static GraphRowExpr integer(int64_t v);
  static GraphRowExpr uinteger(uint64_t v);
  static GraphRowExpr floating(double v);
  static GraphRowExpr string(std::string v);
  static GraphRowExpr byte_string(std::vector<uint8_t> v);
  static GraphRowExpr list(std::vector<GraphRowExpr> items);
  // Entries in any order; a repeated key keeps its last value.
  static GraphRowExpr map(std::vector<std::pair<std::string, GraphRowExpr>> entries);
  static GraphRowExpr param(std::string name);
  static GraphRowExpr binding(std::string alias);
  static GraphRowExpr property(std::string alias, std::string key);
  static GraphRowExpr node_field(std::string alias, GraphRowNodeField field);
  static GraphRowExpr edge_field(std::string alias, GraphRowEdgeField field);
  static GraphRowExpr path_field(std::string alias, GraphRowPathField field);
  static GraphRowExpr function(GraphRowFunction name, std::vector<GraphRowExpr> args);
  static GraphRowExpr aggregate(GraphRowAggregateFunction fn, bool distinct,
                                std::optional<GraphRowExpr> arg);
  static GraphRowExpr exists(std::shared_ptr<const GraphSubqueryStage> stage);
  static GraphRowExpr unary(GraphRowUnaryOp op, GraphRowExpr operand);
  static GraphRowExpr binary(GraphRowExpr left, GraphRowBinaryOp op, GraphRowExpr right);
  static GraphRowExpr case_of(std::optional<GraphRowExpr> operand,
                              std::vector<std::pair<GraphRowExpr, GraphRowExpr>> branches,
                              std::optional<GraphRowExpr> else_expr);
  static GraphRowExpr is_null(GraphRowExpr operand);
  static GraphRowExpr is_not_null(GraphRowExpr operand);
  static GraphRowExpr map_entry(GraphRowExpr operand, std::string key);
};

// The bound form. Literals hold their value; slot variants hold a slot reference.
struct BoundGraphRowExpr {
  enum class Kind : uint8_t {
    Literal, List, Map, Binding, Property, NodeField, EdgeField, PathField, Function, Unary,
    Binary, Case, IsNull, IsNotNull, MapEntry
  };
  Kind kind = Kind::Literal;
  GraphExprValue literal;  // Literal: Null..Bytes
  BindingSlot slot;
  std::string key;  // Property and MapEntry key
  uint8_t code = 0;
  std::vector<BoundGraphRowExpr> children;  // laid out as in GraphRowExpr
  std::vector<std::string> map_keys;
  bool has_operand = false;
  bool has_else = false;

  BoundGraphRowExpr() = default;
  BoundGraphRowExpr(const BoundGraphRowExpr&) = default;
  BoundGraphRowExpr(BoundGraphRowExpr&&) noexcept = default;
  BoundGraphRowExpr& operator=(const BoundGraphRowExpr&) = default;
  BoundGraphRowExpr& operator=(BoundGraphRowExpr&&) noexcept = default;
  ~BoundGraphRowExpr();

  static BoundGraphRowExpr of_literal(GraphExprValue v);
  static BoundGraphRowExpr of_slot(BindingSlotKind kind, uint64_t index);
  static BoundGraphRowExpr of_property(BindingSlot slot, std::string key);
  static BoundGraphRowExpr of_node_field(BindingSlot slot, GraphRowNodeField field);
  static BoundGraphRowExpr of_edge_field(BindingSlot slot, GraphRowEdgeField field);
  static BoundGraphRowExpr of_path_field(BindingSlot slot, GraphRowPathField field);
  static BoundGraphRowExpr of_function(GraphRowFunction name, std::vector<BoundGraphRowExpr> args);
  static BoundGraphRowExpr of_unary(GraphRowUnaryOp op, BoundGraphRowExpr operand);
  static BoundGraphRowExpr of_binary(BoundGraphRowExpr left, GraphRowBinaryOp op,
                                     BoundGraphRowExpr right);
  static BoundGraphRowExpr of_list(std::vector<BoundGraphRowExpr> items);
  static BoundGraphRowExpr of_is_null(BoundGraphRowExpr operand, bool negated);
};

// Nesting height (1 for a leaf), counted without recursion so that a hostile tree cannot
// exhaust the stack while being measured.
size_t graph_row_expr_height(const GraphRowExpr& expr);
size_t bound_graph_row_expr_height(const BoundGraphRowExpr& expr);
// Whether the expression itself reads a binding slot (`slot` names it), not through a child.
inline bool reads_slot(const BoundGraphRowExpr& e) {
  using K = BoundGraphRowExpr::Kind;
  return e.kind == K::Binding || e.kind == K::Property || e.kind == K::NodeField || e.kind == K::EdgeField ||
         e.kind == K::PathField;
}
// Whether `pred` holds for the expression and every expression under it, stopping at the first
// for which it fails. Walked without recursion: expressions nest as deeply as their depth cap
// allows.
template <typename Pred>
bool every_subexpression(const BoundGraphRowExpr& expr, Pred&& pred) {
  std::vector<const BoundGraphRowExpr*> stack{&expr};
  while (!stack.empty()) {
    const BoundGraphRowExpr* e = stack.back();
    stack.pop_back();
    if (!pred(*e)) return false;
    for (const BoundGraphRowExpr& c : e->children) stack.push_back(&c);
  }
  return true;
}
// The one slot the expression reads (any number of times), or nothing when it reads none or
// several: its value is then a function of that slot's content alone.
std::optional<BindingSlot> sole_slot_read(const BoundGraphRowExpr& expr);
// InvalidOperation when the height exceeds kMaxGraphExprDepth.
void check_graph_row_expr_depth(const GraphRowExpr& expr);
void check_bound_graph_row_expr_depth(const BoundGraphRowExpr& expr);

using GraphParamMap = OrderedMap<PropValue>;

// Binding: aliases to slots through the schema, parameters to literals. Without a parameter
// map a parameter fails; aggregates and EXISTS are refused.
BoundGraphRowExpr bind_graph_row_expr(const GraphRowExpr& expr, const BindingSchema& schema,
                                      const GraphParamMap* params);

// The text of an EXISTS subquery's stage, which only the pipeline code can write: it installs
// its writer once at load; until then (and in a build without it) the variant prints as
// ExistsSubquery(..).
using SubqueryTextWriter = void (*)(std::string& out, const GraphSubqueryStage& stage);
void set_subquery_text_writer(SubqueryTextWriter writer);

// The structural text form: Int(5), Binding("a"), Property { alias: "n", key: "age" }.
void append_graph_row_expr_text(std::string& out, const GraphRowExpr& expr);
std::string graph_row_expr_text(const GraphRowExpr& expr);

}  // namespace quarvelle
