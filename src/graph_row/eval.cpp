#include "graph_row/eval.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/functions.h"
#include "graph_row/operators.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

using BK = BoundGraphRowExpr::Kind;

GraphExprValue eval(const BoundGraphRowExpr& e, const RowView& row);

// The value of `e`, borrowed where it already exists (a literal, a bound scalar slot) and
// otherwise evaluated into `tmp`. Comparisons and arithmetic read their operands through it, so
// the common WHERE over slots and constants copies nothing.
const GraphExprValue& eval_ref(const BoundGraphRowExpr& e, const RowView& row, GraphExprValue& tmp) {
  if (e.kind == BK::Literal) return e.literal;
  if (e.kind == BK::Binding && e.slot.kind == BindingSlotKind::Scalar && e.slot.slot_index < row.scalars.size()) {
    const ScalarSlot& s = row.scalars[e.slot.slot_index];
    if (s.state == SlotState::Bound) return s.value;
  }
  tmp = eval(e, row);
  return tmp;
}

GraphExprValue eval_property(const BoundGraphRowExpr& e, const RowView& row) {
  const RowMap* props = nullptr;
  switch (e.slot.kind) {
    case BindingSlotKind::Node: {
      const BoundNode* n = lookup_node_slot(row, e.slot.slot_index, e.slot.kind);
      if (!n) return {};
      if (!n->value || !n->value->props) throw missing_node_field_error("bound node", "props");
      props = &*n->value->props;
      break;
    }
    case BindingSlotKind::Edge: {
      const BoundEdge* ed = lookup_edge_slot(row, e.slot.slot_index, e.slot.kind);
      if (!ed) return {};
      if (!ed->value || !ed->value->props) throw missing_edge_field_error("bound edge", "props");
      props = &*ed->value->props;
      break;
    }
    case BindingSlotKind::Path: fail("graph row property expression cannot reference path bindings");
    default: fail("graph row property expression requires a node or edge binding");
  }
  const GraphRowValue* v = props->find(e.key);
  if (v == nullptr) return {};
  // Scalar kinds convert in place; only values that may hold elements take the full route.
  switch (v->kind()) {
    case RowKind::Null: return {};
    case RowKind::Bool: return GraphExprValue::boolean(std::get<1>(v->storage));
    case RowKind::Int: return GraphExprValue::integer(std::get<2>(v->storage));
    case RowKind::UInt: return GraphExprValue::uinteger(std::get<3>(v->storage));
    case RowKind::Float: return GraphExprValue::floating(std::get<4>(v->storage));
    case RowKind::String: return GraphExprValue::string(std::get<5>(v->storage));
    default: return eval_synthetic_element(*v);
  }
}

GraphExprValue eval_function(const BoundGraphRowExpr& e, const RowView& row) {
  const auto f = static_cast<GraphRowFunction>(e.code);
  const auto& args = e.children;
  if (is_element_function(f)) {
    if (args.size() != 1) {
      fail(fmt::format("graph row function {} expects exactly one argument", graph_row_function_name(f)));
    }
    const BoundGraphRowExpr& arg = args[0];
    if (arg.kind == BK::Binding) {
      return eval_element_function_on_slot(f, arg.slot.slot_index, arg.slot.kind, row);
    }
    if (f == GraphRowFunction::Labels && arg.kind == BK::Function) {
      const auto inner = static_cast<GraphRowFunction>(arg.code);
      if ((inner == GraphRowFunction::StartNode || inner == GraphRowFunction::EndNode) &&
          arg.children.size() == 1 && arg.children[0].kind == BK::Binding &&
          arg.children[0].slot.kind == BindingSlotKind::Path) {
        const BoundPath* p = lookup_path_slot(row, arg.children[0].slot.slot_index, BindingSlotKind::Path);
        if (!p) return {};
        if (p->nodes.empty()) {
          fail(fmt::format("graph row function {} received a path with no node ids",
                           graph_row_function_name(inner)));
        }
        const BoundNode& n = inner == GraphRowFunction::StartNode ? p->nodes.front() : p->nodes.back();
        return read_node_field(n, GraphRowNodeField::Labels, "path-derived function argument");
      }
    }
    return eval_element_function(f, eval(arg, row));
  }
  if (f == GraphRowFunction::Coalesce) {
    if (args.empty()) {
      fail(fmt::format("graph row function {} expects {}", "coalesce", "at least one argument"));
    }
    for (const auto& a : args) {
      GraphExprValue v = eval(a, row);
      if (v.is_null()) continue;
      check_scalar_function_value(f, v);
      return v;
    }
    return {};
  }
  if (f == GraphRowFunction::Substring) {
    if (args.size() != 2 && args.size() != 3) {
      fail(fmt::format("graph row function {} expects {}", "substring", "two or three arguments"));
    }
  } else if (args.size() != 1) {
    fail(fmt::format("graph row function {} expects {}", graph_row_function_name(f), "exactly one argument"));
  }
  GraphExprValue values[3];
  for (size_t i = 0; i < args.size(); ++i) values[i] = eval(args[i], row);
  return eval_scalar_function(f, std::span<const GraphExprValue>(values, args.size()));
}

std::optional<bool> read_boolean_left(const GraphExprValue& v) {
  if (v.is_null()) return std::nullopt;
  if (v.kind() != ExprKind::Bool) fail("graph row boolean operators require boolean or null operands");
  return v.as_bool();
}

GraphExprValue eval_binary(const BoundGraphRowExpr& e, const RowView& row) {
  const auto op = static_cast<GraphRowBinaryOp>(e.code);
  GraphExprValue ltmp;
  const GraphExprValue& left = eval_ref(e.children[0], row, ltmp);
  if (op == GraphRowBinaryOp::Or || op == GraphRowBinaryOp::And) {
    const std::optional<bool> l = read_boolean_left(left);
    const bool is_or = op == GraphRowBinaryOp::Or;
    if (l && *l == is_or) return GraphExprValue::boolean(is_or);
    GraphExprValue rtmp;
    const std::optional<bool> r = boolean_operand(eval_ref(e.children[1], row, rtmp));
    if (r && *r == is_or) return GraphExprValue::boolean(is_or);
    if (!r || !l) return {};
    return GraphExprValue::boolean(!is_or);
  }
  GraphExprValue rtmp;
  const GraphExprValue& right = eval_ref(e.children[1], row, rtmp);
  return eval_binary_operator(op, left, right);
}

GraphExprValue eval_case(const BoundGraphRowExpr& e, const RowView& row) {
  size_t i = 0;
  const size_t end = e.children.size() - (e.has_else ? 1 : 0);
  if (e.has_operand) {
    GraphExprValue otmp;
    const GraphExprValue& operand = eval_ref(e.children[i++], row, otmp);
    for (; i + 1 < end + 1 && i < end; i += 2) {
      GraphExprValue wtmp;
      const GraphExprValue& when = eval_ref(e.children[i], row, wtmp);
      if (operand.is_null() || when.is_null()) continue;
      if (row_values_equal(operand, when)) return eval(e.children[i + 1], row);
    }
  } else {
    for (; i < end; i += 2) {
      GraphExprValue wtmp;
      const GraphExprValue& when = eval_ref(e.children[i], row, wtmp);
      if (when.is_null()) continue;
      if (when.kind() != ExprKind::Bool) fail("graph row boolean operators require boolean or null operands");
      if (when.as_bool()) return eval(e.children[i + 1], row);
    }
  }
  if (e.has_else) return eval(e.children.back(), row);
  return {};
}

GraphExprValue eval(const BoundGraphRowExpr& e, const RowView& row) {
  switch (e.kind) {
    case BK::Literal: return e.literal;
    case BK::List: {
      ExprList out;
      out.reserve(e.children.size());
      for (const auto& c : e.children) out.push_back(eval(c, row));
      return GraphExprValue::list(std::move(out));
    }
    case BK::Map: {
      ExprMap out;
      out.reserve(e.children.size());
      for (size_t i = 0; i < e.children.size(); ++i) out.push_back_sorted(e.map_keys[i], eval(e.children[i], row));
      return GraphExprValue::map(std::move(out));
    }
    case BK::Binding: return eval_binding_reference(row, e.slot.slot_index, e.slot.kind);
    case BK::Property: return eval_property(e, row);
    case BK::NodeField: {
      const BoundNode* n = lookup_node_slot(row, e.slot.slot_index, e.slot.kind);
      if (!n) return {};
      return read_node_field(*n, static_cast<GraphRowNodeField>(e.code), "bound node");
    }
    case BK::EdgeField: {
      const BoundEdge* ed = lookup_edge_slot(row, e.slot.slot_index, e.slot.kind);
      if (!ed) return {};
      return read_edge_field(*ed, static_cast<GraphRowEdgeField>(e.code), "bound edge");
    }
    case BK::PathField: {
      const BoundPath* p = lookup_path_slot(row, e.slot.slot_index, e.slot.kind);
      if (!p) return {};
      return read_path_field(*p, static_cast<GraphRowPathField>(e.code));
    }
    case BK::Function: return eval_function(e, row);
    case BK::Unary: {
      GraphExprValue tmp;
      return eval_unary_operator(static_cast<GraphRowUnaryOp>(e.code), eval_ref(e.children[0], row, tmp));
    }
    case BK::Binary: return eval_binary(e, row);
    case BK::Case: return eval_case(e, row);
    case BK::IsNull:
    case BK::IsNotNull: {
      GraphExprValue tmp;
      const bool null = eval_ref(e.children[0], row, tmp).is_null();
      return GraphExprValue::boolean(e.kind == BK::IsNull ? null : !null);
    }
  }
  return {};
}

bool where_value(const GraphExprValue& v) {
  if (v.kind() == ExprKind::Bool) return v.as_bool();
  if (v.is_null()) return false;
  fail("graph row WHERE expressions must evaluate to a boolean or null");
}

}  // namespace

GraphExprValue eval_row_expression(const BoundGraphRowExpr& expr, const RowView& row) {
  return eval(expr, row);
}

bool eval_where_filter(const BoundGraphRowExpr& expr, const RowView& row) {
  GraphExprValue tmp;
  return where_value(eval_ref(expr, row, tmp));
}

void eval_where_batch(const BoundGraphRowExpr& expr, const BindingBatch& batch, std::vector<uint8_t>& keep) {
  check_bound_graph_row_expr_depth(expr);
  keep.resize(batch.size());
  GraphExprValue tmp;
  for (size_t r = 0; r < batch.size(); ++r) {
    keep[r] = where_value(eval_ref(expr, batch.row(r), tmp)) ? 1 : 0;
  }
}

GraphExprValue eval_binding_reference(const RowView& row, uint64_t index, BindingSlotKind kind) {
  auto check = [&](size_t size, SlotState state) {
    const std::string_view word = binding_slot_kind_word(kind);
    (void)size;
    if (state == SlotState::Unbound) fail(fmt::format("graph row {} slot {} is unbound", word, index));
  };
  auto bounds = [&](size_t size) {
    if (index >= size) {
      fail(fmt::format("graph row {} slot {} is out of bounds", binding_slot_kind_word(kind), index));
    }
  };
  switch (kind) {
    case BindingSlotKind::Node: {
      bounds(row.nodes.size());
      const NodeSlot& s = row.nodes[index];
      check(row.nodes.size(), s.state);
      if (s.state == SlotState::Null) return {};
      return GraphExprValue::node(s.value);
    }
    case BindingSlotKind::Edge: {
      bounds(row.edges.size());
      const EdgeSlot& s = row.edges[index];
      check(row.edges.size(), s.state);
      if (s.state == SlotState::Null) return {};
      return GraphExprValue::edge(s.value);
    }
    case BindingSlotKind::Path: {
      bounds(row.paths.size());
      const PathSlot& s = row.paths[index];
      check(row.paths.size(), s.state);
      if (s.state == SlotState::Null) return {};
      return GraphExprValue::path(clone_bound_path(s.value));
    }
    case BindingSlotKind::Scalar: {
      bounds(row.scalars.size());
      const ScalarSlot& s = row.scalars[index];
      check(row.scalars.size(), s.state);
      if (s.state == SlotState::Null) return {};
      return s.value;
    }
    case BindingSlotKind::HiddenOccurrence:
      fail("graph row hidden occurrence slots are not expression bindings");
  }
  return {};
}

std::vector<SortAtom> eval_order_keys(std::span<const BoundOrderItem> items, const RowView& row) {
  std::vector<SortAtom> key;
  key.reserve(items.size());
  GraphExprValue tmp;
  for (const auto& item : items) key.push_back(value_to_order_atom(eval_ref(item.expr, row, tmp)));
  return key;
}

std::vector<uint8_t> order_directions(std::span<const BoundOrderItem> items) {
  std::vector<uint8_t> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.descending ? 1 : 0);
  return out;
}

}  // namespace quarvelle
