#include "gql_mutation/mutation_read_prefix.h"

#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_mutation/mutation_values.h"
#include "graph_row/alias_eval.h"
#include "graph_row/binding.h"
#include "graph_row/eval.h"
#include "graph_row/operators.h"
#include "graph_row/projection.h"

namespace quarvelle {

namespace {

EngineError read_prefix_non_id_error(std::string_view alias, const GraphRowValue& v) {
  return EngineError::invalid_operation(
      fmt::format("mutation read-prefix alias '{}' returned non-id value {}", alias, row_value_text(v)));
}

// Null gives none; non-negative Int, UInt and the id kinds give their number (the id kind is not
// compared with the alias kind).
std::optional<uint64_t> read_prefix_id(const GraphRowValue& v, std::string_view alias) {
  switch (v.kind()) {
    case RowKind::Null: return std::nullopt;
    case RowKind::Int: {
      const int64_t i = std::get<int64_t>(v.storage);
      if (i < 0) throw read_prefix_non_id_error(alias, v);
      return static_cast<uint64_t>(i);
    }
    case RowKind::UInt: return std::get<uint64_t>(v.storage);
    case RowKind::NodeId: return std::get<NodeIdRef>(v.storage).id;
    case RowKind::EdgeId: return std::get<EdgeIdRef>(v.storage).id;
    default: throw read_prefix_non_id_error(alias, v);
  }
}

void collect_row_expr_params(const GraphRowExpr& root, std::set<std::string>& out) {
  std::vector<const GraphRowExpr*> stack{&root};
  while (!stack.empty()) {
    const GraphRowExpr* e = stack.back();
    stack.pop_back();
    if (e->kind == GraphRowExpr::Kind::Param) out.insert(e->text);
    for (const GraphRowExpr& c : e->children) stack.push_back(&c);
  }
}

const GraphRowValue& read_prefix_column(std::span<const GraphRowValue> row, size_t c, const char* narrow_message) {
  if (c >= row.size()) throw EngineError::invalid_operation(narrow_message);
  return row[c];
}

}  // namespace

std::vector<uint64_t> mutation_pending_references(const GqlMutationPlan& plan) {
  std::set<uint64_t> supplied;
  if (plan.read_prefix) {
    for (const MutationInternalColumn& c : plan.read_prefix->internal_columns) {
      if (const auto* e = std::get_if<MutationInternalColumn::ExprValue>(&c.value)) supplied.insert(e->index);
    }
  }
  std::vector<uint64_t> out;
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (!c.runtime_evaluated() && !supplied.contains(c.index)) out.push_back(c.index);
  }
  return out;
}

GraphParamMap mutation_read_params(const GqlMutationPlan& plan, const std::vector<uint64_t>& pending,
                                   const GqlParamMap& params) {
  std::set<std::string> names;
  for (uint64_t ref : pending) {
    if (ref < plan.expression_columns.size()) collect_row_expr_params(plan.expression_columns[ref].lowered, names);
  }
  GraphParamMap out;
  for (const std::string& name : names) {  // ascending: the map's order
    if (auto it = params.find(name); it != params.end()) out.push_back_sorted(name, it->second);
  }
  return out;
}

MutationRow new_empty_mutation_row(const GqlMutationPlan& plan) {
  MutationRow row;
  row.values.resize(plan.expression_columns.size());
  return row;
}

std::vector<uint64_t> map_read_prefix_path_alias(const GraphRowValue& value, std::string_view alias,
                                                 std::string_view role) {
  if (value.kind() != RowKind::List) {
    throw EngineError::invalid_operation(fmt::format("mutation read-prefix path alias '{}' returned non-list {} value {}",
                                                     alias, role, row_value_text(value)));
  }
  const RowList& items = std::get<RowList>(value.storage);
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  for (const GraphRowValue& item : items) {
    if (item.is_null()) {
      throw EngineError::invalid_operation(
          fmt::format("mutation read-prefix path alias '{}' returned null {} entry", alias, role));
    }
    ids.push_back(*read_prefix_id(item, alias));
  }
  return ids;
}

void eval_pending_row_expressions(const std::vector<MutationExpressionColumn>& columns,
                                  RowValueSlots& values,
                                  const std::vector<uint64_t>& pending, const GraphParamMap& params) {
  bool all_set = true;
  for (uint64_t r : pending) {
    if (r >= values.size() || !values[r]) {
      all_set = false;
      break;
    }
  }
  if (all_set) return;
  // No alias is bound: the pending expressions read literals and parameters only.
  const BindingSchema schema;
  const BindingRow row;
  const AliasEvalContext context{schema, row.view(), params};
  for (uint64_t r : pending) {
    if (r < values.size() && values[r]) continue;
    if (r >= columns.size()) {
      throw EngineError::invalid_operation(fmt::format("mutation operation expression id {} is not available", r));
    }
    const MutationExpressionColumn& column = columns[r];
    GraphRowValue value =
        eval_mutation_operation_expr(project_id_value(eval_row_expression_by_alias(column.lowered, context)));
    if (column.index < values.size()) values[column.index] = std::move(value);
  }
}

namespace {

// The property keys each alias's Property nodes read in `e`.
void collect_property_keys(const GraphRowExpr& e, std::map<std::string, std::set<std::string>, std::less<>>& out) {
  std::vector<const GraphRowExpr*> stack{&e};
  while (!stack.empty()) {
    const GraphRowExpr* x = stack.back();
    stack.pop_back();
    if (x->kind == GraphRowExpr::Kind::Property) out[x->text].insert(x->key);
    for (const GraphRowExpr& c : x->children) stack.push_back(&c);
  }
}

}  // namespace

namespace {

// A deferred expression of literals, scalar properties of the deferred aliases and operators,
// in evaluation order (operands before their operator, left before right), run over a stack:
// the bound evaluator's work for such an expression without binding a row for it.
struct DeferredStep {
  enum class Op : uint8_t { Literal, Property, Unary, Binary } op = Op::Literal;
  uint8_t code = 0;
  size_t alias = 0;                        // Property: the alias's position
  const std::string* key = nullptr;        // Property
  const GraphExprValue* literal = nullptr; // Literal
};
using DeferredProgram = std::vector<DeferredStep>;

// Fills `out` and says whether the expression is one a program runs; `alias_of(slot)` gives the
// position of the deferred alias a node slot holds.
template <typename AliasOf>
bool compile_deferred_program(const BoundGraphRowExpr& e, size_t aliases, AliasOf&& alias_of, DeferredProgram& out,
                              unsigned depth = 0) {
  using BK = BoundGraphRowExpr::Kind;
  if (depth > 32) return false;
  switch (e.kind) {
    case BK::Literal:
      out.push_back({DeferredStep::Op::Literal, 0, 0, nullptr, &e.literal});
      return true;
    case BK::Property: {
      if (e.slot.kind != BindingSlotKind::Node) return false;
      const std::optional<size_t> alias = alias_of(e.slot.slot_index);
      if (!alias || *alias >= aliases) return false;
      out.push_back({DeferredStep::Op::Property, 0, *alias, &e.key, nullptr});
      return true;
    }
    case BK::Unary:
      if (e.children.size() != 1 || !compile_deferred_program(e.children[0], aliases, alias_of, out, depth + 1)) {
        return false;
      }
      out.push_back({DeferredStep::Op::Unary, e.code, 0, nullptr, nullptr});
      return true;
    case BK::Binary: {
      const auto op = static_cast<GraphRowBinaryOp>(e.code);
      // The evaluator short-circuits these.
      if (op == GraphRowBinaryOp::Or || op == GraphRowBinaryOp::And || e.children.size() != 2) return false;
      if (!compile_deferred_program(e.children[0], aliases, alias_of, out, depth + 1) ||
          !compile_deferred_program(e.children[1], aliases, alias_of, out, depth + 1)) {
        return false;
      }
      out.push_back({DeferredStep::Op::Binary, e.code, 0, nullptr, nullptr});
      return true;
    }
    default: return false;
  }
}

// The arithmetic whose answer the evaluator's operator gives without a check that can fail
// (op is +, - or *): two integers whose sum, difference or product fits, or two finite floats
// whose result is finite, computed as the operator computes it, so bit for bit the same. None
// leaves the operator to give its value or its error.
std::optional<int64_t> plain_arithmetic(GraphRowBinaryOp op, int64_t a, int64_t b) {
  int64_t out;
  const bool overflow = op == GraphRowBinaryOp::Add   ? __builtin_add_overflow(a, b, &out)
                        : op == GraphRowBinaryOp::Sub ? __builtin_sub_overflow(a, b, &out)
                                                      : __builtin_mul_overflow(a, b, &out);
  if (overflow) return std::nullopt;
  return out;
}
std::optional<double> plain_arithmetic(GraphRowBinaryOp op, double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  const double out = op == GraphRowBinaryOp::Add ? a + b : op == GraphRowBinaryOp::Sub ? a - b : a * b;
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

bool plain_arithmetic_op(GraphRowBinaryOp op) {
  return op == GraphRowBinaryOp::Add || op == GraphRowBinaryOp::Sub || op == GraphRowBinaryOp::Mul;
}

// `left op right` written over `left`, for plain_arithmetic's cases. False leaves both operands
// as they are.
bool arithmetic_in_place(GraphRowBinaryOp op, GraphExprValue& left, const GraphExprValue& right) {
  if (!plain_arithmetic_op(op)) return false;
  if (int64_t* a = std::get_if<int64_t>(&left.storage)) {
    const int64_t* b = std::get_if<int64_t>(&right.storage);
    if (b == nullptr) return false;
    const std::optional<int64_t> out = plain_arithmetic(op, *a, *b);
    if (!out) return false;
    *a = *out;
    return true;
  }
  if (double* a = std::get_if<double>(&left.storage)) {
    const double* b = std::get_if<double>(&right.storage);
    if (b == nullptr) return false;
    const std::optional<double> out = plain_arithmetic(op, *a, *b);
    if (!out) return false;
    *a = *out;
    return true;
  }
  return false;
}

// The value of a program for one row (`find(alias, key)` gives the value a key holds in the
// record of the alias at that position, null when the record has none or the row binds no
// record), or null when a property holds a value other than a scalar. The value stays on
// `stack` until the next run.
template <typename Find>
const GraphExprValue* run_deferred_program(const DeferredProgram& program, Find&& find,
                                           std::vector<GraphExprValue>& stack) {
  stack.clear();
  for (const DeferredStep& step : program) {
    switch (step.op) {
      case DeferredStep::Op::Literal: stack.push_back(*step.literal); break;
      case DeferredStep::Op::Property: {
        const PropValue* v = find(step.alias, *step.key);
        if (v == nullptr) {
          stack.emplace_back();
          break;
        }
        // Each value is built where it stays on the stack, not built aside and moved in.
        switch (v->kind()) {
          case PropKind::Null: stack.emplace_back(); break;
          case PropKind::Bool: stack.emplace_back().storage.emplace<1>(v->as_bool()); break;
          case PropKind::Int: stack.emplace_back().storage.emplace<2>(v->as_int()); break;
          case PropKind::UInt: stack.emplace_back().storage.emplace<3>(v->as_uint()); break;
          case PropKind::Float: stack.emplace_back().storage.emplace<4>(v->as_float()); break;
          case PropKind::String: stack.emplace_back().storage.emplace<5>(v->as_string()); break;
          default: return nullptr;
        }
        break;
      }
      case DeferredStep::Op::Unary: {
        GraphExprValue operand = std::move(stack.back());
        stack.back() = eval_unary_operator(static_cast<GraphRowUnaryOp>(step.code), operand);
        break;
      }
      case DeferredStep::Op::Binary: {
        if (arithmetic_in_place(static_cast<GraphRowBinaryOp>(step.code), stack[stack.size() - 2], stack.back())) {
          stack.pop_back();
          break;
        }
        GraphExprValue right = std::move(stack.back());
        stack.pop_back();
        GraphExprValue& left = stack.back();
        left = eval_binary_operator(static_cast<GraphRowBinaryOp>(step.code), left, right);
        break;
      }
    }
  }
  return &stack.back();
}

// What evaluating the deferred columns of a read prefix takes, made once per statement: the
// aliases they read with their slots, the prefix's own return items bound as it binds them, and
// the column programs.
struct DeferredColumnsSetup {
  struct AliasSlot {
    const std::string* alias;
    uint64_t slot;
    std::vector<std::string> keys;  // ascending
  };
  const GraphRowQuery* query = nullptr;
  BindingSchema schema;
  std::vector<AliasSlot> aliases;
  // The prefix's own return items, bound once as it binds them and projected row by row as it
  // projects them.
  std::vector<std::pair<BoundProjectItem, uint64_t>> bound;
  // Items the column programs evaluate straight from the loaded records; none when one item
  // reads more than they can.
  std::vector<DeferredProgram> programs;
};

// The setup for a read prefix with deferred columns.
DeferredColumnsSetup setup_deferred_columns(const MutationReadPrefix& prefix) {
  if (!prefix.graph_row_target || !prefix.graph_row_target->return_items) {
    throw EngineError::invalid_operation("mutation read prefix has no return items to evaluate");
  }
  DeferredColumnsSetup out;
  out.query = &*prefix.graph_row_target;
  const std::vector<GraphProjectItem>& items = *out.query->return_items;
  std::map<std::string, std::set<std::string>, std::less<>> keys;
  for (const auto& [item, ref] : prefix.deferred) {
    if (item >= items.size()) {
      throw EngineError::invalid_operation(fmt::format("mutation operation expression id {} is not available", ref));
    }
    collect_property_keys(items[item].expr, keys);
  }
  for (const std::string& alias : prefix.deferred_aliases) {
    const std::set<std::string>& read = keys[alias];
    out.aliases.push_back({&alias, assign_binding_slot(out.schema, alias, BindingSlotKind::Node, true).slot_index,
                           std::vector<std::string>(read.begin(), read.end())});
  }
  for (const auto& [item, ref] : prefix.deferred) {
    out.bound.emplace_back(
        BoundProjectItem{bind_graph_row_expr(items[item].expr, out.schema, nullptr), items[item].projection}, ref);
  }
  out.programs.reserve(out.bound.size());
  for (const auto& [item, index] : out.bound) {
    DeferredProgram& p = out.programs.emplace_back();
    if (!compile_deferred_program(item.expr, out.aliases.size(), [&](uint64_t slot) -> std::optional<size_t> {
          for (size_t i = 0; i < out.aliases.size(); ++i) {
            if (out.aliases[i].slot == slot) return i;
          }
          return std::nullopt;
        }, p)) {
      out.programs.clear();
      break;
    }
  }
  return out;
}

// The evaluation of eval_deferred_row_expressions over `row_count` rows: `id_of(row, alias)`
// gives the node a row binds to a deferred alias (none: unbound or null), `store(row, ref,
// value)` takes a value.
template <typename IdOf, typename Store>
void eval_deferred_rows(const GqlMutationPlan& plan, size_t row_count, const LoadedNodeMap& nodes, IdOf&& id_of,
                        Store&& store) {
  if (!plan.read_prefix || plan.read_prefix->deferred.empty()) return;
  const DeferredColumnsSetup setup = setup_deferred_columns(*plan.read_prefix);
  const GraphRowQuery& query = *setup.query;
  const BindingSchema& schema = setup.schema;
  const auto& aliases = setup.aliases;
  const auto& bound = setup.bound;
  const auto& programs = setup.programs;
  // Rows mostly come in id order: each alias looks next to its previous record first.
  std::vector<LoadedNodeMap::const_iterator> last(aliases.size(), nodes.end());
  // Each alias's record for the current row (none: unbound or null).
  std::vector<const LoadedNode*> current(aliases.size(), nullptr);
  std::vector<uint64_t> current_ids(aliases.size(), 0);
  std::vector<GraphExprValue> stack;
  // The keys an alias reads, selected from its record; one map serves every row, as its
  // entries are converted into the bound value rather than kept.
  PropertyMap selected;
  // One binding row serves every row: each row binds every alias slot anew (to null or to its
  // node), and a node value left by the row before is refilled where it is instead of being made
  // and dropped again.
  BindingRow binding(schema.counts());
  for (size_t r = 0; r < row_count; ++r) {
    for (size_t i = 0; i < aliases.size(); ++i) {
      if (last[i] != nodes.end()) {
        const size_t at = static_cast<size_t>(last[i] - nodes.begin());
        prefetch_loaded_node(nodes, at + 2 * kLoadedNodesAhead, false);
        prefetch_loaded_node(nodes, at + kLoadedNodesAhead, true);
      }
    }
    for (size_t i = 0; i < aliases.size(); ++i) {
      current[i] = nullptr;
      const std::optional<uint64_t> bound_id = id_of(r, i);
      if (!bound_id) continue;
      const uint64_t id = *bound_id;
      auto loaded = last[i];
      if (loaded != nodes.end() && loaded->first != id && std::next(loaded) != nodes.end() &&
          std::next(loaded)->first == id) {
        ++loaded;
      } else if (loaded == nodes.end() || loaded->first != id) {
        loaded = nodes.find(id);
      }
      if (loaded == nodes.end()) throw EngineError::invalid_operation("GQL existing mutation target is missing");
      last[i] = loaded;
      current[i] = &loaded->second;
      current_ids[i] = id;
    }
    if (!programs.empty()) {
      // The programs run the evaluator's operators on the same operands in the same order, so
      // a value or an error is the one the bound row gives; a row with an operand they do not
      // take goes the bound way from its first item.
      bool done = true;
      for (size_t k = 0; k < bound.size(); ++k) {
        const GraphExprValue* v = run_deferred_program(
            programs[k],
            [&](size_t alias, const std::string& key) -> const PropValue* {
              return current[alias] == nullptr ? nullptr : current[alias]->props.find(key);
            },
            stack);
        if (v == nullptr) {
          done = false;
          break;
        }
        store(r, bound[k].second,
              project_value_by_mode(*v, bound[k].first.projection, query.output.include_vectors, query.output.mode));
      }
      if (done) continue;
    }
    for (size_t i = 0; i < aliases.size(); ++i) {
      const DeferredColumnsSetup::AliasSlot& a = aliases[i];
      RowNodeSlot& slot = binding.nodes[a.slot];
      slot.state = SlotState::Unbound;
      if (current[i] == nullptr) {
        bind_null_slot(binding.slots(), schema, a.slot, BindingSlotKind::Node);
        continue;
      }
      const uint64_t id = current_ids[i];
      // Nothing is edited yet: the working copy holds the snapshot's values.
      const PropertyMap& props = current[i]->props;
      // Only the keys the expressions read, as the prefix's hydration selects them.
      selected.clear();
      selected.reserve(std::min(a.keys.size(), props.size()));
      for (const std::string& k : a.keys) {
        if (const PropValue* v = props.find(k)) selected.insert_or_assign_view(k, PropValue(*v));
      }
      if (slot.value.value) {
        slot.value.value->id = id;
        slot.value.value->props = row_property_map(selected);
        slot.value.id = id;
        slot.state = SlotState::Bound;
        continue;
      }
      GraphNodeValue value;
      value.id = id;
      value.props = row_property_map(selected);
      bind_node_slot(binding.nodes, a.slot, BindingSlotKind::Node, BoundNode::loaded(id, std::move(value)));
    }
    const RowView view = binding.view();
    for (const auto& [item, index] : bound) {
      store(r, index, project_return_item(item.expr, item, query.output, view));
    }
  }
}

}  // namespace

namespace {

// A column that adds, subtracts or multiplies one property of the node and an integer or float
// literal (`n.x + 1`, `2 * n.x`) and whose result SET stores as it is: plain_arithmetic's
// cases are computed without the program's stack.
struct PropertyLiteralColumn {
  const std::string* key = nullptr;
  GraphRowBinaryOp op = GraphRowBinaryOp::Add;
  const GraphExprValue* literal = nullptr;
  bool literal_first = false;
};

// The property a column's value is in plain_arithmetic's cases; none otherwise, which leaves the
// value to the program.
std::optional<PropValue> property_literal_value(const PropertyLiteralColumn& column, const StoredProps& props) {
  const PropValue* stored = props.find(*column.key);
  if (stored == nullptr) return std::nullopt;
  const auto apply = [&](auto property, auto literal) {
    return column.literal_first ? plain_arithmetic(column.op, literal, property)
                                : plain_arithmetic(column.op, property, literal);
  };
  if (stored->kind() == PropKind::Int) {
    const int64_t* literal = std::get_if<int64_t>(&column.literal->storage);
    if (literal == nullptr) return std::nullopt;
    const std::optional<int64_t> out = apply(stored->as_int(), *literal);
    return out ? std::optional(PropValue::integer(*out)) : std::nullopt;
  }
  if (stored->kind() == PropKind::Float) {
    const double* literal = std::get_if<double>(&column.literal->storage);
    if (literal == nullptr) return std::nullopt;
    const std::optional<double> out = apply(stored->as_float(), *literal);
    return out ? std::optional(PropValue::floating(*out)) : std::nullopt;
  }
  return std::nullopt;
}

// Whether column `k`'s projection copies a scalar result as it is: the id and element ones do;
// the selected one and the automatic one of a projected read refuse any value but null.
bool column_copies_scalars(const DeferredColumnsSetup& setup, size_t k) {
  const GraphProjectionMode& mode = setup.bound[k].first.projection;
  return mode.kind == GraphProjectionMode::Kind::IdOnly || mode.kind == GraphProjectionMode::Kind::Element ||
         (mode.kind == GraphProjectionMode::Kind::Auto && setup.query->output.mode != GraphOutputMode::Projected);
}

// Column `k` as a PropertyLiteralColumn, when it is one.
std::optional<PropertyLiteralColumn> property_literal_column(const DeferredColumnsSetup& setup, size_t k) {
  const DeferredProgram& program = setup.programs[k];
  if (program.size() != 3 || program[2].op != DeferredStep::Op::Binary || !column_copies_scalars(setup, k)) {
    return std::nullopt;
  }
  const auto op = static_cast<GraphRowBinaryOp>(program[2].code);
  if (!plain_arithmetic_op(op)) return std::nullopt;
  const bool literal_first = program[0].op == DeferredStep::Op::Literal;
  const DeferredStep& property = program[literal_first ? 1 : 0];
  const DeferredStep& literal = program[literal_first ? 0 : 1];
  if (property.op != DeferredStep::Op::Property || literal.op != DeferredStep::Op::Literal) return std::nullopt;
  return PropertyLiteralColumn{property.key, op, literal.literal, literal_first};
}

struct DeferredNodeState {
  DeferredColumnsSetup setup;
  std::vector<GraphExprValue> stack;
  std::vector<std::optional<PropertyLiteralColumn>> property_literal;  // per column
};

// Column `k`'s result for a stored node with `props` (every property step reads the one alias),
// on the state's stack until the next run; null as run_deferred_program gives it.
const GraphExprValue* run_node_column(DeferredNodeState& state, size_t k, const StoredProps& props) {
  return run_deferred_program(
      state.setup.programs[k], [&](size_t, const std::string& key) { return props.find(key); }, state.stack);
}

}  // namespace

std::optional<DeferredNodeColumns> DeferredNodeColumns::compile(const GqlMutationPlan& plan, std::string_view alias) {
  if (!plan.read_prefix || plan.read_prefix->deferred.empty()) return std::nullopt;
  const std::vector<std::string>& read = plan.read_prefix->deferred_aliases;
  if (read.size() > 1 || (read.size() == 1 && read.front() != alias)) return std::nullopt;
  auto state = std::make_shared<DeferredNodeState>(DeferredNodeState{setup_deferred_columns(*plan.read_prefix), {}, {}});
  if (state->setup.programs.empty()) return std::nullopt;
  for (size_t k = 0; k < state->setup.programs.size(); ++k) {
    state->property_literal.push_back(property_literal_column(state->setup, k));
  }
  DeferredNodeColumns out;
  out.state_ = std::move(state);
  return out;
}

size_t DeferredNodeColumns::size() const { return static_cast<const DeferredNodeState*>(state_.get())->setup.bound.size(); }

uint64_t DeferredNodeColumns::ref(size_t k) const {
  return static_cast<const DeferredNodeState*>(state_.get())->setup.bound[k].second;
}

std::optional<GraphRowValue> DeferredNodeColumns::eval(size_t k, const StoredProps& props) {
  auto& state = *static_cast<DeferredNodeState*>(state_.get());
  const DeferredColumnsSetup& setup = state.setup;
  const GraphExprValue* v = run_node_column(state, k, props);
  if (v == nullptr) return std::nullopt;
  return project_value_by_mode(*v, setup.bound[k].first.projection, setup.query->output.include_vectors,
                               setup.query->output.mode);
}

std::optional<PropValue> DeferredNodeColumns::eval_property(size_t k, const StoredProps& props) {
  auto& state = *static_cast<DeferredNodeState*>(state_.get());
  if (const std::optional<PropertyLiteralColumn>& column = state.property_literal[k]) {
    if (std::optional<PropValue> value = property_literal_value(*column, props)) return value;
  }
  const DeferredColumnsSetup& setup = state.setup;
  const GraphExprValue* v = run_node_column(state, k, props);
  if (v == nullptr) return std::nullopt;
  // A projection that refuses a value but null: that answer is eval's.
  if (!v->is_null() && !column_copies_scalars(setup, k)) return std::nullopt;
  switch (v->kind()) {
    case ExprKind::Null: return PropValue::null();
    case ExprKind::Bool: return PropValue::boolean(v->as_bool());
    case ExprKind::Int: return PropValue::integer(v->as_int());
    case ExprKind::UInt: return PropValue::uinteger(v->as_uint());
    case ExprKind::Float:
      // A float SET refuses is refused by the value's own conversion.
      if (!std::isfinite(v->as_float())) return std::nullopt;
      return PropValue::floating(v->as_float());
    case ExprKind::String: return PropValue::string(std::move(std::get<5>(state.stack.back().storage)));
    case ExprKind::Bytes: return PropValue::bytes(std::move(std::get<6>(state.stack.back().storage)));
    default: return std::nullopt;
  }
}

void eval_deferred_row_expressions(const GqlMutationPlan& plan, std::vector<MutationRow>& rows,
                                   const LoadedNodeMap& nodes) {
  if (!plan.read_prefix) return;
  const std::vector<std::string>& aliases = plan.read_prefix->deferred_aliases;
  eval_deferred_rows(
      plan, rows.size(), nodes,
      [&](size_t r, size_t i) -> std::optional<uint64_t> {
        const auto b = rows[r].node_bindings.find(aliases[i]);
        return b == rows[r].node_bindings.end() ? std::nullopt : b->second;
      },
      [&](size_t r, uint64_t index, GraphRowValue value) {
        if (index < rows[r].values.size()) rows[r].values[index] = std::move(value);
      });
}

void eval_deferred_flat_expressions(const GqlMutationPlan& plan, MutationFlatRows& rows, const LoadedNodeMap& nodes) {
  if (!plan.read_prefix) return;
  std::vector<std::optional<size_t>> columns;
  for (const std::string& alias : plan.read_prefix->deferred_aliases) columns.push_back(rows.node_column(alias));
  eval_deferred_rows(
      plan, rows.count, nodes,
      [&](size_t r, size_t i) -> std::optional<uint64_t> {
        return columns[i] ? rows.node_id(r, *columns[i]) : std::nullopt;
      },
      [&](size_t r, uint64_t index, GraphRowValue value) {
        if (index < rows.row_slot.size() && rows.row_slot[index]) {
          if (rows.values.empty()) rows.values.resize(rows.count * rows.width);
          rows.values[r * rows.width + *rows.row_slot[index]] = std::move(value);
        }
      });
}

MutationRow bind_read_prefix_row(const GqlMutationPlan& plan, std::vector<GraphRowValue> result_row,
                                 const std::vector<uint64_t>& pending, const GraphParamMap& params) {
  return MutationRowBinder(plan, pending, params).bind(std::move(result_row));
}

MutationRow MutationRowBinder::bind(std::vector<GraphRowValue> result_row) {
  MutationRow row;
  bind_into(std::move(result_row), row);
  return row;
}

void MutationRowBinder::bind_into(std::vector<GraphRowValue> result_row, MutationRow& row) {
  const GqlMutationPlan& plan = plan_;
  row.values.resize(plan.expression_columns.size());
  if (plan.read_prefix) {
    const std::vector<GraphRowValue>& r = result_row;
    size_t c = 0;
    for (const MutationInternalColumn& column : plan.read_prefix->internal_columns) {
      std::visit(
          Overloaded{
              [&](const MutationInternalColumn::TargetId& t) {
                const GraphRowValue& v =
                    read_prefix_column(r, c, "mutation read prefix returned fewer internal columns than planned");
                const std::optional<uint64_t> id = read_prefix_id(v, t.alias);
                switch (t.kind) {
                  case GqlAliasKind::Node: row.node_bindings.insert_or_assign(t.alias, id); break;
                  case GqlAliasKind::Edge: row.edge_bindings.insert_or_assign(t.alias, id); break;
                  case GqlAliasKind::Path:
                    throw EngineError::invalid_operation("path aliases are not scalar mutation targets");
                  case GqlAliasKind::Scalar:
                    throw EngineError::invalid_operation("scalar aliases are not mutation targets");
                }
                c += 1;
              },
              [&](const MutationInternalColumn::TargetPathIdentity& p) {
                const GraphRowValue& nodes =
                    read_prefix_column(r, c, "mutation read prefix returned fewer path node columns than planned");
                const GraphRowValue& edges =
                    read_prefix_column(r, c + 1, "mutation read prefix returned fewer path edge columns than planned");
                if (nodes.is_null() || edges.is_null()) {
                  row.path_bindings.insert_or_assign(p.alias, std::nullopt);
                } else {
                  MutationPathBinding binding;
                  binding.node_ids = map_read_prefix_path_alias(nodes, p.alias, "node_ids");
                  binding.edge_ids = map_read_prefix_path_alias(edges, p.alias, "edge_ids");
                  row.path_bindings.insert_or_assign(p.alias, std::move(binding));
                }
                c += 2;
              },
              [&](const MutationInternalColumn::ScalarValue& s) {
                read_prefix_column(r, c, "mutation read prefix returned fewer scalar columns than planned");
                row.scalar_bindings.insert_or_assign(s.alias, std::move(result_row[c]));
                c += 1;
              },
              [&](const MutationInternalColumn::ExprValue& e) {
                if (!with_expression_columns_) return;
                read_prefix_column(r, c, "mutation read prefix returned fewer expression columns than planned");
                if (e.index < row.values.size()) row.values[e.index] = std::move(result_row[c]);
                c += 1;
              },
          },
          column.value);
    }
  }
  if (!evaluated_) {
    eval_pending_row_expressions(plan.expression_columns, row.values, pending_, params_);
    for (uint64_t r : pending_) {
      if (r < row.values.size() && row.values[r]) pending_values_.emplace_back(r, *row.values[r]);
    }
    evaluated_ = true;
    return;
  }
  for (const auto& [slot, value] : pending_values_) {
    if (!row.values[slot]) row.values[slot] = value;
  }
}

std::optional<size_t> MutationFlatRows::node_column(std::string_view alias) const {
  for (size_t c = 0; c < node_aliases.size(); ++c) {
    if (node_aliases[c] == alias) return c;
  }
  return std::nullopt;
}

const GraphRowValue* MutationFlatRows::value(size_t row, uint64_t ref) const {
  if (ref >= row_slot.size() || (row_slot[ref] && values.empty())) return nullptr;
  const std::optional<GraphRowValue>& v = row_slot[ref] ? values[row * width + *row_slot[ref]] : shared[ref];
  return v ? &*v : nullptr;
}

bool mutation_rows_bind_flat(const GqlMutationPlan& plan) {
  if (!plan.read_prefix) return false;
  for (const MutationInternalColumn& column : plan.read_prefix->internal_columns) {
    // Only node and edge ids: the binder refuses the other kinds of target id.
    if (const auto* t = std::get_if<MutationInternalColumn::TargetId>(&column.value);
        t != nullptr && t->kind != GqlAliasKind::Node && t->kind != GqlAliasKind::Edge) {
      return false;
    }
    if (std::holds_alternative<MutationInternalColumn::TargetPathIdentity>(column.value) ||
        std::holds_alternative<MutationInternalColumn::ScalarValue>(column.value)) {
      return false;
    }
  }
  return true;
}

namespace {

// The pending expressions read literals and parameters only: one value for every row, evaluated
// once the first row is bound.
void bind_shared_pending_values(const GqlMutationPlan& plan, const std::vector<uint64_t>& pending,
                                const GraphParamMap& params, MutationFlatRows& out) {
  const size_t columns = plan.expression_columns.size();
  RowValueSlots first(columns);
  eval_pending_row_expressions(plan.expression_columns, first, pending, params);
  for (uint64_t ref : pending) {
    if (ref < columns && first[ref] && !out.row_slot[ref]) out.shared[ref] = std::move(first[ref]);
  }
}

}  // namespace

MutationFlatRows bind_flat_mutation_rows(const GqlMutationPlan& plan, MutationResultRows& rows,
                                         const std::vector<uint64_t>& pending, const GraphParamMap& params,
                                         bool with_expression_columns) {
  MutationFlatRows out;
  out.count = rows.size();
  const size_t columns = plan.expression_columns.size();
  out.row_slot.resize(columns);
  out.shared.resize(columns);
  const std::vector<MutationInternalColumn>& internal = plan.read_prefix->internal_columns;
  // Where each result column goes: a node column, an edge id (checked, not kept) or a value.
  struct Place {
    enum class Kind { Node, Edge, Value, Skipped } kind;
    size_t at = 0;
    const std::string* alias = nullptr;
  };
  std::vector<Place> places;
  for (const MutationInternalColumn& column : internal) {
    if (const auto* t = std::get_if<MutationInternalColumn::TargetId>(&column.value)) {
      if (t->kind == GqlAliasKind::Node) {
        std::optional<size_t> at = out.node_column(t->alias);
        if (!at) {
          at = out.node_aliases.size();
          out.node_aliases.push_back(t->alias);
        }
        places.push_back({Place::Kind::Node, *at, &t->alias});
      } else {
        places.push_back({Place::Kind::Edge, 0, &t->alias});
      }
    } else if (const auto* e = std::get_if<MutationInternalColumn::ExprValue>(&column.value)) {
      if (e->index < columns && !out.row_slot[e->index]) out.row_slot[e->index] = out.width++;
      if (!with_expression_columns) {
        places.push_back({Place::Kind::Skipped, 0, nullptr});
        continue;
      }
      places.push_back({e->index < columns ? Place::Kind::Value : Place::Kind::Skipped,
                        e->index < columns ? *out.row_slot[e->index] : 0, nullptr});
    }
  }
  const size_t node_width = out.node_aliases.size();
  out.node_ids.resize(out.count * node_width);
  // Without the expression columns every row's own value is empty until the deferred columns
  // fill it, which sizes the values first: a pass that evaluates those columns itself never
  // makes them.
  if (with_expression_columns) out.values.resize(out.count * out.width);
  if (rows.is_node_ids) {
    // Every column the read returned is the row's one node id (no edge, no value column).
    for (size_t r = 0; r < rows.size(); ++r) {
      for (const Place& place : places) {
        if (place.kind == Place::Kind::Node) out.node_ids[r * node_width + place.at] = rows.node_ids[r];
      }
    }
    if (out.count > 0) bind_shared_pending_values(plan, pending, params, out);
    if (node_width == 1) out.read_ids = std::move(rows.node_ids);
    return out;
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::span<GraphRowValue> row = rows.row(r);
    size_t c = 0;
    for (const Place& place : places) {
      if (place.kind == Place::Kind::Skipped && !with_expression_columns) continue;
      const char* narrow = place.kind == Place::Kind::Node || place.kind == Place::Kind::Edge
                               ? "mutation read prefix returned fewer internal columns than planned"
                               : "mutation read prefix returned fewer expression columns than planned";
      const GraphRowValue& v = read_prefix_column(row, c, narrow);
      switch (place.kind) {
        case Place::Kind::Node: out.node_ids[r * node_width + place.at] = read_prefix_id(v, *place.alias); break;
        case Place::Kind::Edge: (void)read_prefix_id(v, *place.alias); break;
        case Place::Kind::Value: out.values[r * out.width + place.at] = std::move(row[c]); break;
        case Place::Kind::Skipped: break;
      }
      c += 1;
    }
    if (r == 0) bind_shared_pending_values(plan, pending, params, out);
  }
  return out;
}

}  // namespace quarvelle
