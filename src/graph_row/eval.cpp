#include "graph_row/eval.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/functions.h"
#include "graph_row/operators.h"
#include "graph_row/where_kernels.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

// The operator with its operands swapped: 5 < x is x > 5.
GraphRowBinaryOp mirrored(GraphRowBinaryOp op) {
  switch (op) {
    case GraphRowBinaryOp::Lt: return GraphRowBinaryOp::Gt;
    case GraphRowBinaryOp::Le: return GraphRowBinaryOp::Ge;
    case GraphRowBinaryOp::Gt: return GraphRowBinaryOp::Lt;
    case GraphRowBinaryOp::Ge: return GraphRowBinaryOp::Le;
    default: return op;
  }
}

using BK = BoundGraphRowExpr::Kind;

GraphExprValue eval(const BoundGraphRowExpr& e, const RowView& row);

// The value of `e`, borrowed where it already exists (a literal, a bound scalar slot) and
// otherwise evaluated into `tmp`. Comparisons and arithmetic read their operands through it, so
// the common WHERE over slots and constants copies nothing.
const GraphExprValue& eval_ref(const BoundGraphRowExpr& e, const RowView& row, GraphExprValue& tmp) {
  if (e.kind == BK::Literal) return e.literal;
  if (e.kind == BK::Binding && e.slot.kind == BindingSlotKind::Scalar && e.slot.slot_index < row.scalars.size()) {
    const RowScalarSlot& s = row.scalars[e.slot.slot_index];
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
    }    case BK::MapEntry: {
      GraphExprValue tmp;
      return map_entry_value(eval_ref(e.children[0], row, tmp), e.key);
    }
  }
  return {};
}

// Predicate evaluation without building values: WHERE trees of comparisons joined by AND, OR
// and NOT yield one of these, and only operands are materialised (borrowed where they can be).
enum class Tri : uint8_t { False, True, Null, NotBool };

Tri tri_of(const GraphExprValue& v) {
  if (v.kind() == ExprKind::Bool) return v.as_bool() ? Tri::True : Tri::False;
  return v.is_null() ? Tri::Null : Tri::NotBool;
}

template <class T>
Tri ordered(GraphRowBinaryOp op, const T& a, const T& b) {
  bool r;
  switch (op) {
    case GraphRowBinaryOp::Eq: r = a == b; break;
    case GraphRowBinaryOp::Neq: r = !(a == b); break;
    case GraphRowBinaryOp::Lt: r = a < b; break;
    case GraphRowBinaryOp::Le: r = !(b < a); break;
    case GraphRowBinaryOp::Gt: r = b < a; break;
    default: r = !(a < b); break;
  }
  return r ? Tri::True : Tri::False;
}

// NOT of a truth value (not NotBool).
Tri negated(Tri t) { return t == Tri::Null ? t : t == Tri::True ? Tri::False : Tri::True; }

// l OR r (is_or) or l AND r of two truth values (neither NotBool).
Tri joined(bool is_or, Tri l, Tri r) {
  const Tri decisive = is_or ? Tri::True : Tri::False;
  if (l == decisive || r == decisive) return decisive;
  if (l == Tri::Null || r == Tri::Null) return Tri::Null;
  return is_or ? Tri::False : Tri::True;
}

// Same-kind numbers and strings compare directly; everything else (mixed kinds, non-finite
// floats, lists) goes through the operator with its full rules and messages.
Tri compare_pair(GraphRowBinaryOp op, const GraphExprValue& l, const GraphExprValue& r) {
  if (l.storage.index() == r.storage.index()) {
    switch (l.kind()) {
      case ExprKind::Null: return Tri::Null;
      case ExprKind::Int: return ordered(op, l.as_int(), r.as_int());
      case ExprKind::UInt: return ordered(op, l.as_uint(), r.as_uint());
      case ExprKind::Float: {
        const double a = l.as_float(), b = r.as_float();
        if (std::isfinite(a) && std::isfinite(b)) return ordered(op, a, b);
        break;
      }
      case ExprKind::String: return ordered(op, std::string_view(l.as_string()), std::string_view(r.as_string()));
      default: break;
    }
  }
  return tri_of(eval_binary_operator(op, l, r));
}

[[noreturn]] void fail_boolean_operands() {
  fail("graph row boolean operators require boolean or null operands");
}

// The predicate walk over any source of operand values: operand(e, tmp) gives the value of a
// comparison's operand or of a leaf, as eval_ref does for a row.
template <typename Operand>
Tri eval_predicate_with(const BoundGraphRowExpr& e, Operand& operand) {
  if (e.kind == BK::Binary) {
    const auto op = static_cast<GraphRowBinaryOp>(e.code);
    if (op == GraphRowBinaryOp::Or || op == GraphRowBinaryOp::And) {
      const bool is_or = op == GraphRowBinaryOp::Or;
      const Tri l = eval_predicate_with(e.children[0], operand);
      if (l == Tri::NotBool) fail_boolean_operands();
      if (l == (is_or ? Tri::True : Tri::False)) return l;
      const Tri r = eval_predicate_with(e.children[1], operand);
      if (r == Tri::NotBool) fail_boolean_operands();
      return joined(is_or, l, r);
    }
    if (op >= GraphRowBinaryOp::Eq && op <= GraphRowBinaryOp::Ge) {
      GraphExprValue ltmp;
      const GraphExprValue& l = operand(e.children[0], ltmp);
      GraphExprValue rtmp;
      const GraphExprValue& r = operand(e.children[1], rtmp);
      if (l.is_null() || r.is_null()) return Tri::Null;
      return compare_pair(op, l, r);
    }
  } else if (e.kind == BK::Unary && static_cast<GraphRowUnaryOp>(e.code) == GraphRowUnaryOp::Not) {
    const Tri t = eval_predicate_with(e.children[0], operand);
    if (t == Tri::NotBool) fail_boolean_operands();
    return negated(t);
  }
  GraphExprValue tmp;
  return tri_of(operand(e, tmp));
}

Tri eval_predicate(const BoundGraphRowExpr& e, const RowView& row) {
  const auto operand = [&row](const BoundGraphRowExpr& x, GraphExprValue& tmp) -> const GraphExprValue& {
    return eval_ref(x, row, tmp);
  };
  return eval_predicate_with(e, operand);
}

// Column-wise WHERE over a batch: each node of an AND/OR/NOT tree of comparisons runs as one
// loop over the rows still undecided (a selection, so short-circuiting holds row by row), and a
// comparison of a scalar slot with a literal of the same number or string kind is one tight
// loop. Anything else is evaluated row by row inside the same selection. Any failure abandons
// the column-wise pass and the batch is evaluated row by row again, which reports exactly the
// error of the first failing row, as the row-wise evaluator does.
struct RedoRowWise {};

struct BatchEval {
  const BindingBatch& batch;
  size_t scalar_slots;

  Tri row_tri(const BoundGraphRowExpr& e, uint32_t r) const { return eval_predicate(e, batch.row(r)); }

  template <class T, class Get>
  void compare_loop(GraphRowBinaryOp op, const BoundGraphRowExpr& e, uint64_t slot, ExprKind kind, T lit, Get get,
                    std::span<const uint32_t> sel, uint8_t* out) const {
    const RowScalarSlot* column = batch.scalar_column(slot);
    auto run = [&](auto cmp) {
      for (const uint32_t r : sel) {
        const RowScalarSlot& s = column[r];
        if (s.state == SlotState::Bound && s.value.kind() == kind) {
          out[r] = cmp(get(s.value), lit) ? uint8_t(Tri::True) : uint8_t(Tri::False);
        } else {
          out[r] = uint8_t(row_tri(e, r));
        }
      }
    };
    switch (op) {
      case GraphRowBinaryOp::Eq: run([](const T& a, const T& b) { return a == b; }); break;
      case GraphRowBinaryOp::Neq: run([](const T& a, const T& b) { return !(a == b); }); break;
      case GraphRowBinaryOp::Lt: run([](const T& a, const T& b) { return a < b; }); break;
      case GraphRowBinaryOp::Le: run([](const T& a, const T& b) { return !(b < a); }); break;
      case GraphRowBinaryOp::Gt: run([](const T& a, const T& b) { return b < a; }); break;
      default: run([](const T& a, const T& b) { return !(a < b); }); break;
    }
  }

  // A scalar slot compared with a literal; false when the shape has no column loop.
  bool slot_literal(const BoundGraphRowExpr& e, std::span<const uint32_t> sel, uint8_t* out) const {
    auto op = static_cast<GraphRowBinaryOp>(e.code);
    const BoundGraphRowExpr* slot = &e.children[0];
    const BoundGraphRowExpr* lit = &e.children[1];
    if (slot->kind == BK::Literal) {
      std::swap(slot, lit);
      op = mirrored(op);
    }
    if (slot->kind != BK::Binding || slot->slot.kind != BindingSlotKind::Scalar || lit->kind != BK::Literal ||
        slot->slot.slot_index >= scalar_slots) {
      return false;
    }
    const uint64_t idx = slot->slot.slot_index;
    const GraphExprValue& v = lit->literal;
    switch (v.kind()) {
      case ExprKind::Int:
      case ExprKind::UInt: {
        // Integer literals meet Int and UInt slots alike: the other integer kind compares through
        // 128 bits, which holds both exactly.
        using i128 = __int128;
        const ExprKind same = v.kind();
        const ExprKind other = same == ExprKind::Int ? ExprKind::UInt : ExprKind::Int;
        const i128 lit_wide = same == ExprKind::Int ? i128(v.as_int()) : i128(v.as_uint());
        const RowScalarSlot* column = batch.scalar_column(idx);
        auto run = [&](auto cmp) {
          for (const uint32_t r : sel) {
            const RowScalarSlot& s = column[r];
            const ExprKind k = s.value.kind();
            if (s.state == SlotState::Bound && (k == same || k == other)) {
              const i128 x = k == ExprKind::Int ? i128(s.value.as_int()) : i128(s.value.as_uint());
              out[r] = cmp(x, lit_wide) ? uint8_t(Tri::True) : uint8_t(Tri::False);
            } else {
              out[r] = uint8_t(row_tri(e, r));
            }
          }
        };
        switch (op) {
          case GraphRowBinaryOp::Eq: run([](i128 a, i128 b) { return a == b; }); break;
          case GraphRowBinaryOp::Neq: run([](i128 a, i128 b) { return a != b; }); break;
          case GraphRowBinaryOp::Lt: run([](i128 a, i128 b) { return a < b; }); break;
          case GraphRowBinaryOp::Le: run([](i128 a, i128 b) { return a <= b; }); break;
          case GraphRowBinaryOp::Gt: run([](i128 a, i128 b) { return a > b; }); break;
          default: run([](i128 a, i128 b) { return a >= b; }); break;
        }
        return true;
      }
      case ExprKind::Float:
        if (!std::isfinite(v.as_float())) return false;
        compare_loop(op, e, idx, ExprKind::Float, v.as_float(),
                     [](const GraphExprValue& x) {
                       // A non-finite slot value must fail as the operator does.
                       if (!std::isfinite(x.as_float())) throw RedoRowWise{};
                       return x.as_float();
                     },
                     sel, out);
        return true;
      case ExprKind::String:
        compare_loop(op, e, idx, ExprKind::String, std::string_view(v.as_string()),
                     [](const GraphExprValue& x) { return std::string_view(x.as_string()); }, sel, out);
        return true;
      default: return false;
    }
  }

  void run(const BoundGraphRowExpr& e, std::span<const uint32_t> sel, uint8_t* out) const {
    if (e.kind == BK::Binary) {
      const auto op = static_cast<GraphRowBinaryOp>(e.code);
      if (op == GraphRowBinaryOp::Or || op == GraphRowBinaryOp::And) {
        const uint8_t decisive = uint8_t(op == GraphRowBinaryOp::Or ? Tri::True : Tri::False);
        run(e.children[0], sel, out);
        std::vector<uint32_t> undecided;
        undecided.reserve(sel.size());
        for (const uint32_t r : sel) {
          if (out[r] == uint8_t(Tri::NotBool)) throw RedoRowWise{};
          if (out[r] != decisive) undecided.push_back(r);
        }
        if (undecided.empty()) return;
        std::vector<uint8_t> right(batch.size());
        run(e.children[1], undecided, right.data());
        for (const uint32_t r : undecided) {
          const uint8_t t = right[r];
          if (t == uint8_t(Tri::NotBool)) throw RedoRowWise{};
          if (t == decisive) {
            out[r] = t;
          } else if (out[r] == uint8_t(Tri::Null) || t == uint8_t(Tri::Null)) {
            out[r] = uint8_t(Tri::Null);
          } else {
            out[r] = uint8_t(op == GraphRowBinaryOp::Or ? Tri::False : Tri::True);
          }
        }
        return;
      }
      if (op >= GraphRowBinaryOp::Eq && op <= GraphRowBinaryOp::Ge && slot_literal(e, sel, out)) return;
    }
    for (const uint32_t r : sel) out[r] = uint8_t(row_tri(e, r));
  }
};


// Column-wise WHERE over packed columns: when every comparison of an AND/OR/NOT tree compares a
// packed scalar column with a literal (or is a boolean or null literal), no leaf can fail and
// none has effects, so every leaf is evaluated over whole blocks of rows and the results are
// combined with Kleene's tables, which gives what the row-wise evaluator's short-circuits give.
// Trees of any other shape take BatchEval or the row-wise evaluator.
class DenseWhere {
 public:
  static std::optional<DenseWhere> plan(const BoundGraphRowExpr& e, const BindingBatch& batch) {
    DenseWhere out;
    out.steps_.reserve(32);
    if (!out.add(e, batch, 1)) return std::nullopt;
    size_t height = 0;
    for (const Step& step : out.steps_) {
      if (step.kind == StepKind::And || step.kind == StepKind::Or) {
        --height;
      } else if (step.kind != StepKind::Not) {
        out.max_height_ = std::max(out.max_height_, ++height);
      }
    }
    return out;
  }

  void run(size_t rows, uint8_t* keep) const {
    constexpr size_t kBlock = PackedScalarColumn::kPackedBlock;
    std::vector<uint8_t> stack(max_height_ * 2 * kBlock);
    for (size_t row0 = 0; row0 < rows; row0 += kBlock) {
      size_t height = 0;
      auto t_at = [&](size_t h) { return stack.data() + h * 2 * kBlock; };
      auto f_at = [&](size_t h) { return stack.data() + h * 2 * kBlock + kBlock; };
      for (const Step& step : steps_) {
        switch (step.kind) {
          case StepKind::And:
          case StepKind::Or: {
            --height;
            uint8_t* t = t_at(height - 1);
            uint8_t* f = f_at(height - 1);
            if (step.kind == StepKind::And) {
              where_and(t, f, t_at(height), f_at(height));
            } else {
              where_or(t, f, t_at(height), f_at(height));
            }
            break;
          }
          case StepKind::Not: {
            uint8_t* t = t_at(height - 1);
            uint8_t* f = f_at(height - 1);
            std::swap_ranges(t, t + kBlock, f);
            break;
          }
          default: leaf(step, row0, t_at(height), f_at(height)); ++height; break;
        }
      }
      const size_t n = std::min(kBlock, rows - row0);
      std::copy(t_at(0), t_at(0) + n, keep + row0);
    }
  }

 private:
  enum class StepKind : uint8_t { I64, U64, F64, ShortString, Constant, Literal, And, Or, Not };
  struct Step {
    StepKind kind;
    WhereCompare op = WhereCompare::Eq;
    const PackedScalarColumn* column = nullptr;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    // Constant: the result of every present row; Literal: true, false, or (with is_null) null.
    bool value = false;
    bool is_null = false;
  };

  static void leaf(const Step& s, size_t row0, uint8_t* t, uint8_t* f) {
    const uint8_t* present = s.column ? s.column->present.data() + row0 : nullptr;
    switch (s.kind) {
      case StepKind::I64: where_compare_i64(s.op, s.column->ints.data() + row0, present, s.i, t, f); break;
      case StepKind::U64:
        where_compare_u64(s.op, reinterpret_cast<const uint64_t*>(s.column->ints.data()) + row0, present, s.u, t, f);
        break;
      case StepKind::F64: where_compare_f64(s.op, s.column->floats.data() + row0, present, s.d, t, f); break;
      case StepKind::ShortString:
        where_compare_u64(s.op, s.column->string_keys.data() + row0, present, s.u, t, f);
        break;
      case StepKind::Constant: where_constant(s.value, present, t, f); break;
      default:
        std::fill(t, t + PackedScalarColumn::kPackedBlock, uint8_t(!s.is_null && s.value));
        std::fill(f, f + PackedScalarColumn::kPackedBlock, uint8_t(!s.is_null && !s.value));
        break;
    }
  }

  // Trees beyond the evaluator's depth bound are left to the checked paths.
  bool add(const BoundGraphRowExpr& e, const BindingBatch& batch, uint32_t depth) {
    if (depth > kMaxGraphExprDepth) return false;
    if (e.kind == BK::Literal) {
      if (e.literal.is_null()) {
        steps_.push_back(Step{StepKind::Literal, WhereCompare::Eq, nullptr, 0, 0, 0, false, true});
        return true;
      }
      if (e.literal.kind() != ExprKind::Bool) return false;
      steps_.push_back(Step{StepKind::Literal, WhereCompare::Eq, nullptr, 0, 0, 0, e.literal.as_bool(), false});
      return true;
    }
    if (e.kind == BK::Unary && static_cast<GraphRowUnaryOp>(e.code) == GraphRowUnaryOp::Not) {
      if (!add(e.children[0], batch, depth + 1)) return false;
      steps_.push_back(Step{StepKind::Not});
      return true;
    }
    if (e.kind != BK::Binary) return false;
    const auto op = static_cast<GraphRowBinaryOp>(e.code);
    if (op == GraphRowBinaryOp::And || op == GraphRowBinaryOp::Or) {
      if (!add(e.children[0], batch, depth + 1) || !add(e.children[1], batch, depth + 1)) return false;
      steps_.push_back(Step{op == GraphRowBinaryOp::And ? StepKind::And : StepKind::Or});
      return true;
    }
    if (op < GraphRowBinaryOp::Eq || op > GraphRowBinaryOp::Ge) return false;
    return add_compare(e, op, batch);
  }

  bool add_compare(const BoundGraphRowExpr& e, GraphRowBinaryOp op, const BindingBatch& batch) {
    const BoundGraphRowExpr* slot = &e.children[0];
    const BoundGraphRowExpr* lit = &e.children[1];
    if (slot->kind == BK::Literal) {
      std::swap(slot, lit);
      op = mirrored(op);
    }
    if (slot->kind != BK::Binding || slot->slot.kind != BindingSlotKind::Scalar || lit->kind != BK::Literal) return false;
    const PackedScalarColumn* column = batch.packed_scalar_column(slot->slot.slot_index);
    if (column == nullptr) return false;
    Step step{StepKind::I64};
    step.column = column;
    step.op = static_cast<WhereCompare>(static_cast<int>(op) - static_cast<int>(GraphRowBinaryOp::Eq));
    const GraphExprValue& v = lit->literal;
    using K = PackedScalarColumn::Kind;
    // Every row of the column is less than (below = true) or greater than the literal.
    auto constant = [&](bool below) {
      step.kind = StepKind::Constant;
      switch (op) {
        case GraphRowBinaryOp::Eq: step.value = false; break;
        case GraphRowBinaryOp::Neq: step.value = true; break;
        case GraphRowBinaryOp::Lt:
        case GraphRowBinaryOp::Le: step.value = below; break;
        default: step.value = !below; break;
      }
      return true;
    };
    if (v.is_null()) {
      // A null operand makes every comparison null; the column has no unbound row to fail on.
      step = Step{StepKind::Literal, WhereCompare::Eq, nullptr, 0, 0, 0, false, true};
    } else if (column->kind == K::Int && v.kind() == ExprKind::Int) {
      step.i = v.as_int();
    } else if (column->kind == K::Int && v.kind() == ExprKind::UInt) {
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        constant(true);
      } else {
        step.i = static_cast<int64_t>(v.as_uint());
      }
    } else if (column->kind == K::UInt && v.kind() == ExprKind::UInt) {
      step.kind = StepKind::U64;
      step.u = v.as_uint();
    } else if (column->kind == K::UInt && v.kind() == ExprKind::Int) {
      if (v.as_int() < 0) {
        constant(false);
      } else {
        step.kind = StepKind::U64;
        step.u = static_cast<uint64_t>(v.as_int());
      }
    } else if (column->kind == K::Float && v.kind() == ExprKind::Float && std::isfinite(v.as_float())) {
      step.kind = StepKind::F64;
      step.d = v.as_float();
    } else if (column->kind == K::String && v.kind() == ExprKind::String && v.as_string().size() <= 7) {
      step.kind = StepKind::ShortString;
      step.u = short_string_key(v.as_string());
    } else {
      return false;
    }
    steps_.push_back(step);
    return true;
  }

  std::vector<Step> steps_;
  size_t max_height_ = 0;
};

}  // namespace

GraphExprValue eval_row_expression(const BoundGraphRowExpr& expr, const RowView& row) {
  return eval(expr, row);
}

bool eval_where_filter(const BoundGraphRowExpr& expr, const RowView& row) {
  const Tri t = eval_predicate(expr, row);
  if (t == Tri::NotBool) fail("graph row WHERE expressions must evaluate to a boolean or null");
  return t == Tri::True;
}

namespace {

// Whether the predicate walk reaches nothing in `e` but literals and properties of the node slot,
// each key among `keys`: the comparisons, AND, OR and NOT it walks, and the leaves it evaluates.
bool reads_node_properties_only(const BoundGraphRowExpr& e, uint64_t node_slot, std::span<const std::string> keys,
                                std::vector<std::pair<const BoundGraphRowExpr*, uint32_t>>& reads, unsigned depth) {
  if (depth > kMaxGraphExprDepth) return false;
  const auto operand = [&](const BoundGraphRowExpr& x) {
    if (x.kind == BK::Literal) return true;
    if (x.kind != BK::Property || x.slot.kind != BindingSlotKind::Node || x.slot.slot_index != node_slot) return false;
    const auto it = std::find(keys.begin(), keys.end(), x.key);
    if (it == keys.end()) return false;
    reads.emplace_back(&x, static_cast<uint32_t>(it - keys.begin()));
    return true;
  };
  if (e.kind == BK::Binary && e.children.size() == 2) {
    const auto op = static_cast<GraphRowBinaryOp>(e.code);
    if (op == GraphRowBinaryOp::Or || op == GraphRowBinaryOp::And) {
      return reads_node_properties_only(e.children[0], node_slot, keys, reads, depth + 1) &&
             reads_node_properties_only(e.children[1], node_slot, keys, reads, depth + 1);
    }
    if (op >= GraphRowBinaryOp::Eq && op <= GraphRowBinaryOp::Ge) {
      return operand(e.children[0]) && operand(e.children[1]);
    }
    return false;
  }
  if (e.kind == BK::Unary && static_cast<GraphRowUnaryOp>(e.code) == GraphRowUnaryOp::Not && e.children.size() == 1) {
    return reads_node_properties_only(e.children[0], node_slot, keys, reads, depth + 1);
  }
  return operand(e);
}

// The stack a compiled node-property WHERE needs at most; a deeper tree keeps the walk.
constexpr size_t kMaxPropertyProgramHeight = 32;

// Appends the postfix steps of `e` (already known to read only literals and the node's
// properties) and raises `height` to the stack it needs; false for a shape it does not compile.
template <typename Step>
bool compile_property_where(const BoundGraphRowExpr& e, std::span<const std::string> keys, std::vector<Step>& out,
                            size_t depth, size_t& height) {
  height = std::max(height, depth + 1);
  if (height > kMaxPropertyProgramHeight) return false;
  if (e.kind == BK::Unary && static_cast<GraphRowUnaryOp>(e.code) == GraphRowUnaryOp::Not) {
    if (!compile_property_where(e.children[0], keys, out, depth, height)) return false;
    out.push_back(Step{Step::Kind::Not});
    return true;
  }
  if (e.kind != BK::Binary) return false;
  auto op = static_cast<GraphRowBinaryOp>(e.code);
  if (op == GraphRowBinaryOp::And || op == GraphRowBinaryOp::Or) {
    if (!compile_property_where(e.children[0], keys, out, depth, height) ||
        !compile_property_where(e.children[1], keys, out, depth + 1, height)) {
      return false;
    }
    out.push_back(Step{op == GraphRowBinaryOp::And ? Step::Kind::And : Step::Kind::Or});
    return true;
  }
  const BoundGraphRowExpr* property = &e.children[0];
  const BoundGraphRowExpr* literal = &e.children[1];
  if (property->kind == BK::Literal) {
    std::swap(property, literal);
    op = mirrored(op);
  }
  if (property->kind != BK::Property || literal->kind != BK::Literal) return false;
  // The kinds compare_pair orders directly when both sides have them.
  const GraphExprValue& v = literal->literal;
  switch (v.kind()) {
    case ExprKind::Int:
    case ExprKind::UInt:
    case ExprKind::String: break;
    case ExprKind::Float:
      if (!std::isfinite(v.as_float())) return false;
      break;
    default: return false;
  }
  const auto key = std::find(keys.begin(), keys.end(), property->key);
  if (key == keys.end()) return false;
  out.push_back(Step{Step::Kind::Compare, op, static_cast<uint32_t>(key - keys.begin()), &v});
  return true;
}

// Appends the postfix steps of a node filter (property leaves joined by AND, OR and NOT) and
// raises `height` to the stack it needs; false for a leaf without a property (the update time, a
// constant), an empty AND or OR, or a key not among `keys`. `level` bounds the recursion on
// filters that nest without growing the stack (first branches, chains of NOT).
template <typename Step>
bool compile_node_filter(const NormalizedNodeFilter& f, std::span<const std::string> keys, std::vector<Step>& out,
                         size_t depth, size_t& height, size_t& branches, unsigned level) {
  using F = NormalizedNodeFilter;
  if (level > kMaxGraphExprDepth) return false;
  height = std::max(height, depth + 1);
  if (height > kMaxPropertyProgramHeight) return false;
  if (const auto* n = f.get_if<F::Not>()) {
    if (!compile_node_filter(n->child(), keys, out, depth, height, branches, level + 1)) return false;
    out.push_back(Step{Step::Kind::Not});
    return true;
  }
  const auto* all = f.get_if<F::And>();
  const auto* any = f.get_if<F::Or>();
  if (all || any) {
    const std::vector<F>& children = all ? all->children : any->children;
    if (children.empty()) return false;
    branches += children.size();
    for (size_t i = 0; i < children.size(); ++i) {
      if (!compile_node_filter(children[i], keys, out, i == 0 ? depth : depth + 1, height, branches, level + 1)) {
        return false;
      }
      if (i > 0) out.push_back(Step{all ? Step::Kind::And : Step::Kind::Or});
    }
    return true;
  }
  const std::string* key = std::visit(
      [](const auto& leaf) -> const std::string* {
        if constexpr (requires { leaf_matches(leaf, nullptr); }) {
          return &leaf.key;
        } else {
          return nullptr;
        }
      },
      f.node());
  if (key == nullptr) return false;
  const auto at = std::lower_bound(keys.begin(), keys.end(), *key);
  if (at == keys.end() || *at != *key) return false;
  Step step{Step::Kind::Leaf};
  step.key = static_cast<uint32_t>(at - keys.begin());
  step.leaf = &f;
  out.push_back(step);
  return true;
}

// The test of a leaf compile_node_filter took.
bool filter_leaf_passes(const NormalizedNodeFilter& leaf, const PropValue* stored) {
  return std::visit(
      [&](const auto& f) {
        if constexpr (requires { leaf_matches(f, stored); }) {
          return leaf_matches(f, stored);
        } else {
          return false;
        }
      },
      leaf.node());
}

// a <=> b over the integers, exact across the signed and unsigned kinds.
int compare_mixed_integers(int64_t a, uint64_t b) {
  if (a < 0) return -1;
  const uint64_t x = static_cast<uint64_t>(a);
  return x < b ? -1 : (b < x ? 1 : 0);
}

// values[key] op literal as the operator gives it for a property of the literal's kind, or of
// the other integer kind against an integer (a missing or null property is null); nothing for a
// property of another kind. Inlined: a walk judging its far nodes makes one per node.
[[gnu::always_inline]] inline std::optional<Tri> compare_property(GraphRowBinaryOp op,
                                                                 const std::optional<PropValue>& value,
                                                                 const GraphExprValue& literal) {
  if (value && value->kind() == PropKind::Int && literal.kind() == ExprKind::UInt) {
    return ordered(op, compare_mixed_integers(value->as_int(), literal.as_uint()), 0);
  }
  if (value && value->kind() == PropKind::UInt && literal.kind() == ExprKind::Int) {
    return ordered(op, -compare_mixed_integers(literal.as_int(), value->as_uint()), 0);
  }
  static_assert(uint8_t(PropKind::Int) == uint8_t(ExprKind::Int) && uint8_t(PropKind::UInt) == uint8_t(ExprKind::UInt) &&
                uint8_t(PropKind::Float) == uint8_t(ExprKind::Float) &&
                uint8_t(PropKind::String) == uint8_t(ExprKind::String));
  if (!value || value->is_null()) return Tri::Null;
  if (static_cast<uint8_t>(value->kind()) != static_cast<uint8_t>(literal.kind())) return std::nullopt;
  switch (literal.kind()) {
    case ExprKind::Int: return ordered(op, value->as_int(), literal.as_int());
    case ExprKind::UInt: return ordered(op, value->as_uint(), literal.as_uint());
    case ExprKind::Float:
      if (!std::isfinite(value->as_float())) return std::nullopt;
      return ordered(op, value->as_float(), literal.as_float());
    case ExprKind::String:
      return ordered(op, std::string_view(value->as_string()), std::string_view(literal.as_string()));
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<NodePropertyWhere> NodePropertyWhere::plan(const BoundGraphRowExpr& where, uint64_t node_slot,
                                                         std::span<const std::string> keys) {
  NodePropertyWhere out;
  if (!reads_node_properties_only(where, node_slot, keys, out.reads_, 0)) return std::nullopt;
  out.where_ = &where;
  size_t height = 0;
  if (!compile_property_where(where, keys, out.program_, 0, height)) out.program_.clear();
  return out;
}

std::optional<NodePropertyWhere> NodePropertyWhere::plan(const NormalizedNodeFilter& filter,
                                                         std::span<const std::string> keys) {
  NodePropertyWhere out;
  size_t height = 0;
  if (!compile_node_filter(filter, keys, out.program_, 0, height, out.branches_, 0)) return std::nullopt;
  return out;
}

std::optional<bool> NodePropertyWhere::judge(std::span<const std::optional<PropValue>> values) const {
  // A filter of many branches makes each judgement a long step, as its walk counts it.
  if (branches_ != 0) check_interrupt(branches_);
  if (program_.size() == 1 && program_[0].kind == Step::Kind::Compare) {
    // One comparison (a far node's `x.p < 10`), judged per node on every walk: its verdict is
    // the comparison's own, as the program below gives it, without the program's stack.
    const Step& step = program_[0];
    if (const std::optional<Tri> t = compare_property(step.op, values[step.key], *step.literal)) {
      return *t == Tri::True;
    }
  } else if (!program_.empty()) {
    // Comparisons and filter leaves give true, false or null and never fail, so evaluating every
    // step gives what the short-circuiting walk gives.
    std::array<Tri, kMaxPropertyProgramHeight> stack;
    size_t top = 0;
    bool decided = true;
    for (const Step& step : program_) {
      switch (step.kind) {
        case Step::Kind::Compare: {
          const std::optional<Tri> t = compare_property(step.op, values[step.key], *step.literal);
          if (!t) {
            decided = false;
            break;
          }
          stack[top++] = *t;
          break;
        }
        case Step::Kind::Leaf: {
          const std::optional<PropValue>& v = values[step.key];
          stack[top++] = filter_leaf_passes(*step.leaf, v ? &*v : nullptr) ? Tri::True : Tri::False;
          break;
        }
        case Step::Kind::Not: stack[top - 1] = negated(stack[top - 1]); break;
        case Step::Kind::And:
        case Step::Kind::Or: {
          const Tri r = stack[--top];
          stack[top - 1] = joined(step.kind == Step::Kind::Or, stack[top - 1], r);
          break;
        }
      }
      if (!decided) break;
    }
    if (decided) return stack[0] == Tri::True;
  }
  // A filter's leaves decide every value: only a WHERE's comparison leaves one undecided.
  assert(where_ != nullptr);
  // Element values (bytes, lists, maps) take the node value's own conversion: the caller asks
  // the row as usual.
  for (const auto& [x, k] : reads_) {
    if (const std::optional<PropValue>& v = values[k]) {
      switch (v->kind()) {
        case PropKind::Bytes:
        case PropKind::Array:
        case PropKind::Map: return std::nullopt;
        default: break;
      }
    }
  }
  // A property as the bound node's value gives it: missing and null are null, scalars as they are.
  const auto operand = [&](const BoundGraphRowExpr& x, GraphExprValue& tmp) -> const GraphExprValue& {
    if (x.kind == BK::Literal) return x.literal;
    uint32_t k = 0;
    for (const auto& [read, at] : reads_) {
      if (read == &x) {
        k = at;
        break;
      }
    }
    tmp = GraphExprValue();
    if (const std::optional<PropValue>& v = values[k]) {
      switch (v->kind()) {
        case PropKind::Bool: tmp = GraphExprValue::boolean(v->as_bool()); break;
        case PropKind::Int: tmp = GraphExprValue::integer(v->as_int()); break;
        case PropKind::UInt: tmp = GraphExprValue::uinteger(v->as_uint()); break;
        case PropKind::Float: tmp = GraphExprValue::floating(v->as_float()); break;
        case PropKind::String: tmp = GraphExprValue::string(v->as_string()); break;
        default: break;
      }
    }
    return tmp;
  };
  const Tri t = eval_predicate_with(*where_, operand);
  if (t == Tri::NotBool) fail("graph row WHERE expressions must evaluate to a boolean or null");
  return t == Tri::True;
}

void eval_where_batch(const BoundGraphRowExpr& expr, const BindingBatch& batch, std::vector<uint8_t>& keep) {
  keep.resize(batch.size());
  // The packed plan bounds its own depth, so only the other paths need the check.
  if (const std::optional<DenseWhere> dense = DenseWhere::plan(expr, batch)) {
    dense->run(batch.size(), keep.data());
    return;
  }
  check_bound_graph_row_expr_depth(expr);
  std::vector<uint32_t> all(batch.size());
  for (size_t r = 0; r < all.size(); ++r) all[r] = static_cast<uint32_t>(r);
  bool column_wise = true;
  try {
    BatchEval{batch, static_cast<size_t>(batch.counts().scalar)}.run(expr, all, keep.data());
    for (uint8_t& k : keep) {
      if (k == uint8_t(Tri::NotBool)) throw RedoRowWise{};
      k = k == uint8_t(Tri::True) ? 1 : 0;
    }
  } catch (const RedoRowWise&) {
    column_wise = false;
  } catch (const EngineError&) {
    column_wise = false;
  }
  if (column_wise) return;
  for (size_t r = 0; r < batch.size(); ++r) {
    const Tri t = eval_predicate(expr, batch.row(r));
    if (t == Tri::NotBool) fail("graph row WHERE expressions must evaluate to a boolean or null");
    keep[r] = t == Tri::True ? 1 : 0;
  }
}

GraphExprValue map_entry_value(const GraphExprValue& value, std::string_view key) {
  if (value.kind() != ExprKind::Map) return {};
  const GraphExprValue* entry = value.as_map().find(key);
  return entry ? *entry : GraphExprValue{};
}

namespace {

// The slot a binding reference reads: out of bounds or unbound fails, a null slot is none.
template <typename Slots>
const auto* referenced_slot(const Slots& slots, uint64_t index, BindingSlotKind kind) {
  if (index >= slots.size()) {
    fail(fmt::format("graph row {} slot {} is out of bounds", binding_slot_kind_word(kind), index));
  }
  const auto& s = slots[index];
  if (s.state == SlotState::Unbound) fail(fmt::format("graph row {} slot {} is unbound", binding_slot_kind_word(kind), index));
  return s.state == SlotState::Null ? nullptr : &s;
}

}  // namespace

GraphExprValue eval_binding_reference(const RowView& row, uint64_t index, BindingSlotKind kind) {
  switch (kind) {
    case BindingSlotKind::Node: {
      const RowNodeSlot* s = referenced_slot(row.nodes, index, kind);
      return s ? GraphExprValue::node(s->value) : GraphExprValue{};
    }
    case BindingSlotKind::Edge: {
      const RowEdgeSlot* s = referenced_slot(row.edges, index, kind);
      return s ? GraphExprValue::edge(s->value) : GraphExprValue{};
    }
    case BindingSlotKind::Path: {
      const RowPathSlot* s = referenced_slot(row.paths, index, kind);
      return s ? GraphExprValue::path(clone_bound_path(s->value)) : GraphExprValue{};
    }
    case BindingSlotKind::Scalar: {
      const RowScalarSlot* s = referenced_slot(row.scalars, index, kind);
      return s ? s->value : GraphExprValue{};
    }
    case BindingSlotKind::HiddenOccurrence:
      fail("graph row hidden occurrence slots are not expression bindings");
  }
  return {};
}

std::optional<uint64_t> eval_binding_element_id(const RowView& row, uint64_t index, BindingSlotKind kind) {
  assert(kind == BindingSlotKind::Node || kind == BindingSlotKind::Edge);
  if (kind == BindingSlotKind::Node) {
    const RowNodeSlot* s = referenced_slot(row.nodes, index, kind);
    return s ? std::optional<uint64_t>(s->value.id) : std::nullopt;
  }
  const RowEdgeSlot* s = referenced_slot(row.edges, index, kind);
  return s ? std::optional<uint64_t>(s->value.id) : std::nullopt;
}

std::vector<SortAtom> eval_order_keys(std::span<const BoundOrderItem> items, const RowView& row) {
  std::vector<SortAtom> key;
  key.reserve(items.size());
  GraphExprValue tmp;
  for (const auto& item : items) key.push_back(value_to_order_atom(eval_ref(item.expr, row, tmp)));
  return key;
}

void append_order_sort_bytes(std::string& out, std::span<const BoundOrderItem> items, const RowView& row) {
  GraphExprValue tmp;
  for (const auto& item : items) sort_bytes::append_order_value(out, eval_ref(item.expr, row, tmp), item.descending);
  sort_bytes::end_key(out);
}

std::vector<uint8_t> order_directions(std::span<const BoundOrderItem> items) {
  std::vector<uint8_t> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.descending ? 1 : 0);
  return out;
}

}  // namespace quarvelle
