/*
 * Infers the value shape of a graph-row expression by walking its tree from the leaves up, and
 * rewrites expressions so that parameter references become literals. The two shape functions call
 * each other over the children and refuse through fail what has no valid shape, such as an unknown
 * alias, an absent parameter or a wrong argument. Shape inference and inlining check the depth of
 * an expression before they recurse. The rewrites build new trees and leave the caller's
 * expressions and pieces as they were. The text tables are indexed by enum value and so depend on
 * the order of their enums.
 */
#include "graph_row_ir/expr_checks.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;
using S = GraphValueShape;
using F = GraphRowFunction;

// None means that no set of the scope holds the alias; the callers turn it into the unknown-alias
// failure.
enum class AliasKind : uint8_t { None, Node, Edge, Path, Scalar };

// Node, edge, path, scalar: the first set holding the alias decides. Lowering keeps the kinds
// apart, so the order matters only for outer aliases, which are entered unchecked.
AliasKind lookup(const ShapeScope& scope, const std::string& alias) {
  if (scope.nodes.contains(alias)) return AliasKind::Node;
  if (scope.edges.contains(alias)) return AliasKind::Edge;
  if (scope.paths.contains(alias)) return AliasKind::Path;
  if (scope.scalars.contains(alias)) return AliasKind::Scalar;
  return AliasKind::None;
}

// The switches below rely on this not returning: their None cases end with the call and have
// neither break nor return.
[[noreturn]] void unknown_alias(const std::string& alias) {
  fail(fmt::format("graph row expression references unknown alias '{}'", alias));
}

// Scalar is the one shape that is neither a collection nor an element; merge_shape relies on this
// when it ranks shapes.
bool is_collection(S s) { return s == S::List || s == S::NodeList || s == S::EdgeList || s == S::Map; }
bool is_element(S s) { return s == S::Node || s == S::Edge || s == S::Path; }

// The first collection shape wins, else the first element shape, else Scalar.
void merge_shape(std::optional<S>& result, S next) {
  if (!result) {
    result = next;
    return;
  }
  // Shapes arriving as Scalar, Node, List, Map give Scalar, then Node, then List, and List stays,
  // since nothing replaces a collection once it is held.
  if (is_collection(*result)) return;
  if (is_collection(next)) {
    result = next;
    return;
  }
  if (is_element(*result)) return;
  // Here the held shape is Scalar and next is an element or Scalar, as the earlier returns took
  // all other combinations.
  if (next != S::Scalar) result = next;
}

// Declared ahead because function_shape and shape_of call each other.
S shape_of(const GraphRowExpr& e, const ShapeScope& scope, const GraphParamMap& params);

// The operator text serves only the message. A null literal has shape Scalar and passes.
void expect_scalar_operand(std::string_view op, S shape) {
  if (shape != S::Scalar) {
    fail(fmt::format("graph row operator {} expects scalar operands, got {}", op,
                     graph_value_shape_text(shape)));
  }
}

// Expects a Function node, whose code holds the GraphRowFunction. The argument count is checked
// before any argument is walked, so a call with a wrong count fails for the count even if an
// argument would fail too.
S function_shape(const GraphRowExpr& e, const ShapeScope& scope, const GraphParamMap& params) {
  const auto f = static_cast<F>(e.code);
  const std::string_view name = graph_row_function_name(f);
  const size_t n = e.children.size();
  // The element functions: exactly one argument of one shape.
  auto element_fn = [&](auto accepts, std::string_view expected, S result) {
    if (n != 1) fail(fmt::format("graph row function {} expects exactly one argument", name));
    const S arg = shape_of(e.children[0], scope, params);
    if (!accepts(arg)) {
      fail(fmt::format("graph row function {} expects {}, got {}", name, expected,
                       graph_value_shape_text(arg)));
    }
    return result;
  };
  // Elements (node, edge, path) are refused in every case. Node and edge lists pass only with
  // allow_lists, which Size alone sets: Size over Nodes of a path is accepted, Coalesce over the
  // same list fails.
  auto value_args = [&](bool allow_lists) {
    for (const auto& c : e.children) {
      const S arg = shape_of(c, scope, params);
      const bool ok = arg == S::Scalar || arg == S::List || arg == S::Map ||
                      (allow_lists && (arg == S::NodeList || arg == S::EdgeList));
      if (!ok) {
        fail(fmt::format("graph row function {} expects {}, got {}", name,
                         "scalar, list, map, or null input", graph_value_shape_text(arg)));
      }
    }
    // The result counts as Scalar even when the arguments are lists or maps, so a Coalesce over
    // two lists is accepted as an operand.
    return S::Scalar;
  };
  switch (f) {
    case F::Id:
      return element_fn([](S s) { return s == S::Node || s == S::Edge; }, "a node or edge", S::Scalar);
    case F::Labels: return element_fn([](S s) { return s == S::Node; }, "a node", S::List);
    case F::Type: return element_fn([](S s) { return s == S::Edge; }, "an edge", S::Scalar);
    case F::Length: return element_fn([](S s) { return s == S::Path; }, "a path", S::Scalar);
    // A Node result lets calls nest: for a path p, StartNode gives Node, which Id accepts and
    // turns into Scalar.
    case F::StartNode:
    case F::EndNode: return element_fn([](S s) { return s == S::Path; }, "a path", S::Node);
    case F::Nodes: return element_fn([](S s) { return s == S::Path; }, "a path", S::NodeList);
    case F::Relationships: return element_fn([](S s) { return s == S::Path; }, "a path", S::EdgeList);
    case F::Coalesce:
      if (n == 0) fail(fmt::format("graph row function {} expects {}", name, "at least one argument"));
      return value_args(false);
    case F::Substring:
      if (n != 2 && n != 3) fail(fmt::format("graph row function {} expects {}", name, "two or three arguments"));
      return value_args(false);
    case F::Size:
      if (n != 1) fail(fmt::format("graph row function {} expects {}", name, "exactly one argument"));
      return value_args(true);
    // A function added to the enum without a case of its own ends up here, with one value argument
    // and a Scalar result.
    default:
      if (n != 1) fail(fmt::format("graph row function {} expects {}", name, "exactly one argument"));
      return value_args(false);
  }
}

// Children whose shape has no bearing on the result are walked too, because the walk is also the
// check: an unknown alias inside a map value or under IS NULL fails here.
S shape_of(const GraphRowExpr& e, const ShapeScope& scope, const GraphParamMap& params) {
  switch (e.kind) {
    case K::Null:
    case K::Bool:
    case K::Int:
    case K::UInt:
    case K::Float:
    case K::String:
    case K::Bytes: return S::Scalar;
    case K::List: {
      // Starting from "not empty" keeps [] a plain List. For node aliases a and b, [a, b] is a
      // NodeList, while [a, 1] is a List.
      bool all_nodes = !e.children.empty();
      bool all_edges = !e.children.empty();
      for (const auto& c : e.children) {
        const S s = shape_of(c, scope, params);
        all_nodes = all_nodes && s == S::Node;
        all_edges = all_edges && s == S::Edge;
      }
      return all_nodes ? S::NodeList : all_edges ? S::EdgeList : S::List;
    }
    case K::Map:
      for (const auto& c : e.children) shape_of(c, scope, params);
      return S::Map;
    case K::Param: {
      // The shape comes from the value supplied, so one expression can pass with some parameters
      // and fail with others: adding 1 to a parameter passes for an integer and fails for an
      // array.
      const PropValue* v = params.find(e.text);
      if (v == nullptr) fail(fmt::format("graph row expression references missing param '{}'", e.text));
      if (v->kind() == PropKind::Array) return S::List;
      if (v->kind() == PropKind::Map) return S::Map;
      return S::Scalar;
    }
    case K::Binding:
      switch (lookup(scope, e.text)) {
        case AliasKind::Node: return S::Node;
        case AliasKind::Edge: return S::Edge;
        case AliasKind::Path: return S::Path;
        case AliasKind::Scalar: return S::Scalar;
        case AliasKind::None: unknown_alias(e.text);
      }
      // No alias kind gets this far, as each case returns or fails.
      return S::Scalar;
    // The key is not looked at, so any property of a node or edge has shape Scalar, whatever value
    // it holds.
    case K::Property:
      switch (lookup(scope, e.text)) {
        case AliasKind::Node:
        case AliasKind::Edge: return S::Scalar;
        // The cases have no break; they depend on fail not returning, or a path alias would run on
        // into the message for scalar aliases.
        case AliasKind::Path:
          fail(fmt::format("graph row property expression cannot reference path alias '{}'", e.text));
        case AliasKind::Scalar:
          fail(fmt::format("graph row property expression requires a node or edge alias, got scalar alias '{}'",
                           e.text));
        case AliasKind::None: unknown_alias(e.text);
      }
      return S::Scalar;
    case K::NodeField: {
      const AliasKind k = lookup(scope, e.text);
      if (k == AliasKind::None) unknown_alias(e.text);
      if (k != AliasKind::Node) fail(fmt::format("graph row node field references non-node alias '{}'", e.text));
      return static_cast<GraphRowNodeField>(e.code) == GraphRowNodeField::Labels ? S::List : S::Scalar;
    }
    case K::EdgeField: {
      // Asks the edge set directly instead of using lookup. An alias that is in both nodes and
      // edges is therefore accepted here, although as a plain binding it has shape Node.
      if (scope.edges.contains(e.text)) return S::Scalar;
      if (lookup(scope, e.text) == AliasKind::None) unknown_alias(e.text);
      fail(fmt::format("graph row edge field references non-edge alias '{}'", e.text));
    }
    case K::PathField: {
      if (scope.paths.contains(e.text)) {
        // The fields other than Length are plain List and not NodeList or EdgeList, so Coalesce
        // takes them.
        return static_cast<GraphRowPathField>(e.code) == GraphRowPathField::Length ? S::Scalar : S::List;
      }
      if (lookup(scope, e.text) == AliasKind::None) unknown_alias(e.text);
      fail(fmt::format("graph row path field references non-path alias '{}'", e.text));
    }
    case K::Function: return function_shape(e, scope, params);
    // Aggregates and EXISTS are refused without a look at their contents.
    case K::AggregateCall: fail("aggregate expressions require graph pipeline projection execution");
    case K::ExistsSubquery: fail("EXISTS subqueries require graph pipeline predicate execution");
    case K::Unary: {
      // With at(), a node that has too few children throws instead of reading past the end.
      const S s = shape_of(e.children.at(0), scope, params);
      expect_scalar_operand(graph_row_unary_op_text(static_cast<GraphRowUnaryOp>(e.code)), s);
      return S::Scalar;
    }
    case K::Binary: {
      const S left = shape_of(e.children.at(0), scope, params);
      const S right = shape_of(e.children.at(1), scope, params);
      const auto op = static_cast<GraphRowBinaryOp>(e.code);
      // Equality and IN take operands of any shape, so two nodes can be compared with = but not
      // with <. Both operands have been walked by now, so a failure inside one of them is reported
      // before this check.
      if (op != GraphRowBinaryOp::Eq && op != GraphRowBinaryOp::Neq && op != GraphRowBinaryOp::In) {
        expect_scalar_operand(graph_row_binary_op_text(op), left);
        expect_scalar_operand(graph_row_binary_op_text(op), right);
      }
      return S::Scalar;
    }
    case K::Case: {
      // The children lie as optional operand, WHEN and THEN pairs, optional ELSE. With an operand,
      // two branches and an ELSE there are 6: i starts at 1, branch_end is 5, the pairs are (1, 2)
      // and (3, 4), and the ELSE is child 5.
      size_t i = 0;
      if (e.has_operand) shape_of(e.children.at(i++), scope, params);
      // has_else must come with at least one child, as the size is unsigned.
      const size_t branch_end = e.children.size() - (e.has_else ? 1 : 0);
      std::optional<S> result;
      for (; i + 2 <= branch_end; i += 2) {
        const S when = shape_of(e.children.at(i), scope, params);
        // Without an operand each WHEN is a condition and must be Scalar; with one, a WHEN may
        // have any shape.
        if (!e.has_operand) expect_scalar_operand("CASE WHEN", when);
        merge_shape(result, shape_of(e.children.at(i + 1), scope, params));
      }
      if (e.has_else) merge_shape(result, shape_of(e.children.back(), scope, params));
      // A CASE with neither branches nor ELSE has no shape to merge and counts as Scalar.
      return result.value_or(S::Scalar);
    }
    case K::IsNull:
    case K::IsNotNull:
      shape_of(e.children.at(0), scope, params);
      return S::Scalar;
    case K::MapEntry:
      // Like a scalar alias, an entry's value is known only at run time.
      shape_of(e.children.at(0), scope, params);
      return S::Scalar;
  }
  return S::Scalar;
}

void collect_refs(const GraphRowExpr& e, ParamNameSet& names) {
  if (e.kind == K::Param) {
    // The set keeps a name used twice once, and its order gives resolve_referenced_params the
    // ascending result.
    names.insert(e.text);
    return;
  }
  // Parameters inside an EXISTS subquery belong to its pipeline query, which graph-row lowering
  // refuses before they could matter.
  for (const auto& c : e.children) collect_refs(c, names);
}

GraphRowExpr inline_expr(const GraphRowExpr& e, const GraphParamMap& params) {
  if (e.kind == K::Param) {
    const PropValue* v = params.find(e.text);
    if (v == nullptr) fail(fmt::format("graph row expression references missing param '{}'", e.text));
    // The literal is not walked again, since a parameter's value holds no parameter references.
    // With a = [2, 3], the list [$a, 1] becomes [[2, 3], 1].
    return param_value_literal(*v);
  }
  if (e.children.empty()) return e;
  // Copies the node without its children, then rewrites them one by one, so that every sub-tree
  // is copied once.
  GraphRowExpr out;
  // Each field is copied by hand: a field added to GraphRowExpr must be added here too, or nodes
  // with children lose it during inlining.
  out.kind = e.kind;
  out.b = e.b;
  out.i = e.i;
  out.u = e.u;
  out.f = e.f;
  out.text = e.text;
  out.key = e.key;
  out.bytes = e.bytes;
  out.code = e.code;
  out.distinct = e.distinct;
  out.map_keys = e.map_keys;
  out.has_operand = e.has_operand;
  out.has_else = e.has_else;
  out.subquery = e.subquery;
  out.children.reserve(e.children.size());
  for (const auto& c : e.children) out.children.push_back(inline_expr(c, params));
  return out;
}

}  // namespace

// The table must keep the order of GraphValueShape: NodeList has value 2 and gives "a node list".
// A new shape needs its text at the same position, and the tables below follow the same rule for
// their enums.
std::string_view graph_value_shape_text(GraphValueShape shape) {
  static constexpr std::string_view kTexts[] = {"a scalar", "a list", "a node list", "an edge list",
                                                "a map",    "a node", "an edge",     "a path"};
  return kTexts[static_cast<size_t>(shape)];
}

std::string_view graph_row_node_field_key(GraphRowNodeField f) {
  static constexpr std::string_view kNames[] = {"id", "labels", "key", "weight", "created_at", "updated_at"};
  return kNames[static_cast<size_t>(f)];
}

std::string_view graph_row_edge_field_key(GraphRowEdgeField f) {
  static constexpr std::string_view kNames[] = {"id",        "from",       "to",        "label",   "weight",
                                                "created_at", "updated_at", "valid_from", "valid_to"};
  return kNames[static_cast<size_t>(f)];
}

std::string_view graph_row_path_field_key(GraphRowPathField f) {
  static constexpr std::string_view kNames[] = {"node_ids", "edge_ids", "length"};
  return kNames[static_cast<size_t>(f)];
}

std::string_view graph_row_unary_op_text(GraphRowUnaryOp op) {
  return op == GraphRowUnaryOp::Not ? "NOT" : "-";
}

std::string_view graph_row_binary_op_text(GraphRowBinaryOp op) {
  static constexpr std::string_view kTexts[] = {"OR", "AND", "=", "<>", "<", "<=", ">", ">=", "IN",
                                                "+", "-", "*", "/", "STARTS WITH", "ENDS WITH", "CONTAINS"};
  return kTexts[static_cast<size_t>(op)];
}

// The depth check must come first, because shape_of recurses once per level and has no limit of
// its own.
GraphValueShape infer_graph_row_expression_shape(const GraphRowExpr& expr, const ShapeScope& scope,
                                                 const GraphParamMap& params) {
  check_graph_row_expr_depth(expr);
  return shape_of(expr, scope, params);
}

// Adds to names without clearing it, so one set can gather the references of several expressions.
void collect_expression_param_refs(const GraphRowExpr& expr, ParamNameSet& names) {
  collect_refs(expr, names);
}

void collect_piece_param_refs(const std::vector<GraphPatternPiece>& pieces, ParamNameSet& names) {
  for (const auto& piece : pieces) {
    // Only optional groups carry an expression; other piece kinds are passed over here and copied
    // unchanged by inline_piece_params.
    if (const auto* group = piece.optional()) {
      if (group->where_) collect_refs(*group->where_, names);
      collect_piece_param_refs(group->pieces, names);
    }
  }
}

// Parameters that no name asks for are left out of the result.
std::vector<std::pair<std::string, PropValue>> resolve_referenced_params(ParamNameSet names,
                                                                         const GraphParamMap& params) {
  std::vector<std::pair<std::string, PropValue>> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const PropValue* v = params.find(name);
    if (v == nullptr) fail(fmt::format("graph row expression references missing param '{}'", name));
    out.emplace_back(name, *v);
  }
  return out;
}

// Every kind becomes the literal of its own kind, so signed and unsigned integers stay apart.
// Arrays become lists and maps become maps, recursively, which means that an expression has the
// same shape before and after inlining.
GraphRowExpr param_value_literal(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Null: return GraphRowExpr::null();
    case PropKind::Bool: return GraphRowExpr::boolean(value.as_bool());
    case PropKind::Int: return GraphRowExpr::integer(value.as_int());
    case PropKind::UInt: return GraphRowExpr::uinteger(value.as_uint());
    case PropKind::Float: return GraphRowExpr::floating(value.as_float());
    case PropKind::String: return GraphRowExpr::string(value.as_string());
    case PropKind::Bytes: return GraphRowExpr::byte_string(value.as_bytes());
    case PropKind::Array: {
      std::vector<GraphRowExpr> items;
      items.reserve(value.as_array().size());
      for (const auto& v : value.as_array()) items.push_back(param_value_literal(v));
      return GraphRowExpr::list(std::move(items));
    }
    case PropKind::Map: {
      std::vector<std::pair<std::string, GraphRowExpr>> entries;
      for (const auto& [k, v] : value.as_map()) entries.emplace_back(k, param_value_literal(v));
      return GraphRowExpr::map(std::move(entries));
    }
  }
  return GraphRowExpr::null();
}

GraphRowExpr inline_expression_params(const GraphRowExpr& expr, const GraphParamMap& params) {
  check_graph_row_expr_depth(expr);
  return inline_expr(expr, params);
}

// The result has one piece for each input piece, in the same order, so positions into the list
// stay valid.
std::vector<GraphPatternPiece> inline_piece_params(const std::vector<GraphPatternPiece>& pieces,
                                                   const GraphParamMap& params) {
  std::vector<GraphPatternPiece> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) {
    if (const auto* group = piece.optional()) {
      // Starts from an empty group, so a field added to GraphOptionalGroup has to be carried over
      // here as well.
      GraphOptionalGroup rewritten;
      rewritten.pieces = inline_piece_params(group->pieces, params);
      if (group->where_) rewritten.where_ = inline_expression_params(*group->where_, params);
      out.emplace_back(std::move(rewritten));
    } else {
      out.push_back(piece);
    }
  }
  return out;
}

std::vector<GraphOrderItem> inline_order_item_params(const std::vector<GraphOrderItem>& items,
                                                     const GraphParamMap& params) {
  std::vector<GraphOrderItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({inline_expression_params(item.expr, params), item.direction});
  return out;
}

}  // namespace quarvelle
