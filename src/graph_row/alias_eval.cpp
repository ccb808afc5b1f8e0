/*
 * Evaluates an expression tree against one row and finds each binding by its alias through the
 * schema while it runs. The entry function checks the tree's depth, then eval switches on the node
 * kind and recurses, passing bindings, properties, functions, binary operators and CASE to helpers
 * that call back into it. The context is passed by const reference, and nothing is kept here
 * between calls. Null travels as an ordinary value, while misuse such as an unknown alias or a
 * wrong operand type ends the evaluation through fail. AND, OR, coalesce and CASE stop as soon as
 * their result is known, so errors in operands they skip never surface.
 */
#include "graph_row/alias_eval.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row/functions.h"
#include "graph_row/operators.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

// Declared ahead because the helpers below and eval call each other.
GraphExprValue eval(const GraphRowExpr& e, const AliasEvalContext& ctx);

// The alias yields a slot index and a kind, and both are needed to read the row. An unknown alias
// is an error, unlike a known one whose value is null.
GraphExprValue resolve(const std::string& alias, const AliasEvalContext& ctx) {
  const auto ref = ctx.schema.find_alias(alias);
  if (!ref) fail(fmt::format("graph row references unknown binding '{}'", alias));
  return eval_binding_reference(ctx.row, ref->slot_index, ref->kind);
}

// A null binding gives null, so a property of an unmatched element does not fail. A node or edge
// without its property map throws instead, which keeps "properties not there" distinct from "key
// not set".
GraphExprValue property(const GraphRowExpr& e, const AliasEvalContext& ctx) {
  const GraphExprValue v = resolve(e.text, ctx);
  // Points into data reached through `v`, so `v` has to stay in scope until the lookup below is
  // done. The failing cases leave it null and rely on fail not returning.
  const RowMap* props = nullptr;
  switch (v.kind()) {
    case ExprKind::Null: return {};
    case ExprKind::Node: {
      const BoundNode& n = v.as_node();
      if (!n.value || !n.value->props) throw missing_node_field_error(e.text, "props");
      props = &*n.value->props;
      break;
    }
    case ExprKind::Edge: {
      const BoundEdge& ed = v.as_edge();
      if (!ed.value || !ed.value->props) throw missing_edge_field_error(e.text, "props");
      props = &*ed.value->props;
      break;
    }
    case ExprKind::Path: fail(fmt::format("graph row property expression cannot reference path alias '{}'", e.text));
    default: fail(fmt::format("graph row property expression requires a node or edge alias, got '{}'", e.text));
  }
  const GraphRowValue* found = props->find(e.key);
  // An absent key reads as null, not as an error.
  if (found == nullptr) return {};
  return eval_synthetic_element(*found);
}

GraphExprValue function(const GraphRowExpr& e, const AliasEvalContext& ctx) {
  const auto f = static_cast<GraphRowFunction>(e.code);
  const auto& args = e.children;
  if (is_element_function(f)) {
    if (args.size() != 1) {
      fail(fmt::format("graph row function {} expects exactly one argument", graph_row_function_name(f)));
    }
    const GraphRowExpr& arg = args[0];
    // Labels of a path's first or last node are read straight from the node held in the path slot,
    // without evaluating the inner call. Other shapes, including an alias the schema does not
    // know, drop to the general route below, where resolve reports the unknown alias.
    if (f == GraphRowFunction::Labels && arg.kind == K::Function) {
      const auto inner = static_cast<GraphRowFunction>(arg.code);
      if ((inner == GraphRowFunction::StartNode || inner == GraphRowFunction::EndNode) && arg.children.size() == 1 &&
          arg.children[0].kind == K::Binding) {
        const auto ref = ctx.schema.find_alias(arg.children[0].text);
        if (ref && ref->kind == BindingSlotKind::Path) {
          const BoundPath* p = lookup_path_slot(ctx.row, ref->slot_index, ref->kind);
          if (!p) return {};
          if (p->nodes.empty()) {
            fail(fmt::format("graph row function {} received a path with no node ids", graph_row_function_name(inner)));
          }
          const BoundNode& n = inner == GraphRowFunction::StartNode ? p->nodes.front() : p->nodes.back();
          return read_node_field(n, GraphRowNodeField::Labels, "path-derived function argument");
        }
      }
    }
    return eval_element_function(f, eval(arg, ctx));
  }
  if (f == GraphRowFunction::Coalesce) {
    if (args.empty()) fail("graph row function coalesce expects at least one argument");
    // Arguments are evaluated left to right up to the first non-null one, and only that one is
    // type-checked. For (null, 5, x) the result is 5 and x is never evaluated.
    for (const auto& a : args) {
      GraphExprValue v = eval(a, ctx);
      if (v.is_null()) continue;
      check_scalar_function_value(f, v);
      return v;
    }
    return {};
  }
  if (f == GraphRowFunction::Substring) {
    if (args.size() != 2 && args.size() != 3) fail("graph row function substring expects two or three arguments");
  } else if (args.size() != 1) {
    fail(fmt::format("graph row function {} expects exactly one argument", graph_row_function_name(f)));
  }
  // Three slots suffice because the checks above leave two or three arguments for substring and
  // exactly one otherwise; a function taking more needs a larger array.
  GraphExprValue values[3];
  for (size_t i = 0; i < args.size(); ++i) values[i] = eval(args[i], ctx);
  return eval_scalar_function(f, std::span<const GraphExprValue>(values, args.size()));
}

// AND and OR follow three-valued logic and may skip the right operand; other operators evaluate
// both sides first.
GraphExprValue binary(const GraphRowExpr& e, const AliasEvalContext& ctx) {
  const auto op = static_cast<GraphRowBinaryOp>(e.code);
  const GraphExprValue left = eval(e.children[0], ctx);
  if (op == GraphRowBinaryOp::Or || op == GraphRowBinaryOp::And) {
    const bool is_or = op == GraphRowBinaryOp::Or;
    if (!left.is_null() && left.kind() != ExprKind::Bool) {
      fail("graph row boolean operators require boolean or null operands");
    }
    const std::optional<bool> l = left.is_null() ? std::nullopt : std::optional<bool>(left.as_bool());
    // True decides OR and false decides AND, whatever the other side is. `false AND x` returns
    // false here without evaluating x.
    if (l && *l == is_or) return GraphExprValue::boolean(is_or);
    const std::optional<bool> r = boolean_operand(eval(e.children[1], ctx));
    if (r && *r == is_or) return GraphExprValue::boolean(is_or);
    // Neither side decided the result, so a null leaves it unknown: `null OR false` is null, while
    // `null AND false` already returned false above.
    if (!l || !r) return {};
    return GraphExprValue::boolean(!is_or);
  }
  const GraphExprValue right = eval(e.children[1], ctx);
  return eval_binary_operator(op, left, right);
}

GraphExprValue case_expr(const GraphRowExpr& e, const AliasEvalContext& ctx) {
  size_t i = 0;
  // Children are laid out as optional operand, when/then pairs, optional else. With an operand,
  // two pairs and an else there are 6 children: `end` is 5, pairs start at 1 and 3, and the else
  // is child 5.
  const size_t end = e.children.size() - (e.has_else ? 1 : 0);
  if (e.has_operand) {
    const GraphExprValue operand = eval(e.children[i++], ctx);
    for (; i + 1 < end + 1 && i < end; i += 2) {
      const GraphExprValue when = eval(e.children[i], ctx);
      // Null matches nothing, not even another null, so a null operand always ends at the else or
      // at null.
      if (operand.is_null() || when.is_null()) continue;
      if (row_values_equal(operand, when)) return eval(e.children[i + 1], ctx);
    }
  } else {
    for (; i < end; i += 2) {
      const GraphExprValue when = eval(e.children[i], ctx);
      if (when.is_null()) continue;
      if (when.kind() != ExprKind::Bool) fail("graph row boolean operators require boolean or null operands");
      if (when.as_bool()) return eval(e.children[i + 1], ctx);
    }
  }
  if (e.has_else) return eval(e.children.back(), ctx);
  return {};
}

GraphExprValue eval(const GraphRowExpr& e, const AliasEvalContext& ctx) {
  switch (e.kind) {
    case K::Null: return {};
    case K::Bool: return GraphExprValue::boolean(e.b);
    case K::Int: return GraphExprValue::integer(e.i);
    case K::UInt: return GraphExprValue::uinteger(e.u);
    case K::Float: return GraphExprValue::floating(e.f);
    case K::String: return GraphExprValue::string(e.text);
    case K::Bytes: return GraphExprValue::bytes(e.bytes);
    case K::List: {
      ExprList out;
      out.reserve(e.children.size());
      for (const auto& c : e.children) out.push_back(eval(c, ctx));
      return GraphExprValue::list(std::move(out));
    }
    case K::Map: {
      ExprMap out;
      out.reserve(e.children.size());
      // `map_keys` runs parallel to `children`, so both must have the same length and order.
      for (size_t i = 0; i < e.children.size(); ++i) out.push_back_sorted(e.map_keys[i], eval(e.children[i], ctx));
      return GraphExprValue::map(std::move(out));
    }
    case K::Param: {
      const PropValue* v = ctx.params.find(e.text);
      if (v == nullptr) fail(fmt::format("graph row expression references missing param '{}'", e.text));
      return param_to_expr_value(*v);
    }
    case K::Binding: return resolve(e.text, ctx);
    case K::Property: return property(e, ctx);
    case K::NodeField: {
      const GraphExprValue v = resolve(e.text, ctx);
      // Must precede the kind check, since null has a kind of its own and would otherwise be
      // rejected as a non-node.
      if (v.is_null()) return {};
      if (v.kind() != ExprKind::Node) fail(fmt::format("graph row node field references non-node alias '{}'", e.text));
      return read_node_field(v.as_node(), static_cast<GraphRowNodeField>(e.code), e.text);
    }
    case K::EdgeField: {
      const GraphExprValue v = resolve(e.text, ctx);
      if (v.is_null()) return {};
      if (v.kind() != ExprKind::Edge) fail(fmt::format("graph row edge field references non-edge alias '{}'", e.text));
      return read_edge_field(v.as_edge(), static_cast<GraphRowEdgeField>(e.code), e.text);
    }
    case K::PathField: {
      const GraphExprValue v = resolve(e.text, ctx);
      if (v.is_null()) return {};
      if (v.kind() != ExprKind::Path) fail(fmt::format("graph row path field references non-path alias '{}'", e.text));
      return read_path_field(v.as_path(), static_cast<GraphRowPathField>(e.code));
    }
    case K::Function: return function(e, ctx);
    // Fails only when evaluation reaches it; inside a CASE branch that is not taken it goes
    // unnoticed.
    case K::AggregateCall: fail("aggregate expressions require graph pipeline projection execution");
    case K::ExistsSubquery: fail("EXISTS subqueries require graph pipeline predicate execution");
    case K::Unary: return eval_unary_operator(static_cast<GraphRowUnaryOp>(e.code), eval(e.children[0], ctx));
    case K::Binary: return binary(e, ctx);
    case K::Case: return case_expr(e, ctx);
    case K::IsNull: return GraphExprValue::boolean(eval(e.children[0], ctx).is_null());
    case K::IsNotNull: return GraphExprValue::boolean(!eval(e.children[0], ctx).is_null());
    case K::MapEntry: return map_entry_value(eval(e.children[0], ctx), e.key);
  }
  return {};
}

}  // namespace

// The depth check has to come first: eval uses call stack for every nesting level and has no limit
// of its own.
GraphExprValue eval_row_expression_by_alias(const GraphRowExpr& expr, const AliasEvalContext& context) {
  check_graph_row_expr_depth(expr);
  return eval(expr, context);
}

}  // namespace quarvelle
