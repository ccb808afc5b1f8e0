/*
 * Builds, binds, measures and prints expression trees. The GraphRowExpr factories make a tree that
 * names its inputs by alias and parameter. bind_graph_row_expr checks the tree's depth, then turns
 * aliases into slots of a BindingSchema and parameters into literals, which gives a
 * BoundGraphRowExpr of the same shape. Operands sit in `children` in a fixed order for each kind,
 * and binding and printing rely on that order. Binding and printing recurse once per level, so
 * their entry points check the depth first, while measuring and destruction use explicit stacks
 * and take a tree of any depth. The subquery writer is the one piece of shared mutable state, and
 * it is atomic.
 */
#include "graph_row/expr.h"

#include <atomic>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/text_form.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

// Starting point of the unbound factories: each then fills just the fields its kind uses. Fields
// are shared between kinds: `text` is a string value, a parameter name or an alias, and `code` is
// the byte of whichever enum belongs to the kind, so neither can be read without looking at `kind`
// first.
GraphRowExpr with_kind(K kind) {
  GraphRowExpr e;
  e.kind = kind;
  return e;
}

// Takes a tree apart with a heap-held worklist in place of nested destructor calls, which would
// use stack for every level. For Not(Eq(a, 1)) the root hands over [Eq]; popping Eq queues a and
// 1, and those two go without adding more. Each popped node's own destructor calls back in here,
// but finds no children and returns at once, so the call depth stays constant.
template <class Expr>
void release_iteratively(std::vector<Expr>& children) {
  if (children.empty()) return;
  std::vector<Expr> pending = std::move(children);
  while (!pending.empty()) {
    // The node is moved out before pop_back, which destroys the element left in the vector; by
    // then its children belong to `last`.
    Expr last = std::move(pending.back());
    pending.pop_back();
    // The children have to leave `last` before it goes out of scope, or its destructor would begin
    // a nested release of the whole subtree.
    for (auto& c : last.children) pending.push_back(std::move(c));
    last.children.clear();  // moved-from nodes hold no children, so nothing recurses here
  }
}

// Height counts nodes, not edges: a lone leaf is 1, and Not(Eq(a, 1)) is 3. The walk keeps its own
// stack because it runs on trees whose depth has not been checked yet. The stack holds pointers
// into the tree, which must not change meanwhile.
template <class Expr>
size_t height_of(const Expr& root) {
  // Depth-first with an explicit stack of (node, depth).
  std::vector<std::pair<const Expr*, size_t>> stack;
  stack.emplace_back(&root, 1);
  size_t best = 0;
  while (!stack.empty()) {
    // A copy, not a reference: pop_back destroys the stack entry, and the emplace_back calls below
    // may move the storage.
    auto [node, depth] = stack.back();
    stack.pop_back();
    best = std::max(best, depth);
    for (const auto& child : node->children) stack.emplace_back(&child, depth + 1);
  }
  return best;
}

[[noreturn]] void too_deep() {
  fail(fmt::format("graph row expression nesting exceeds {} levels", kMaxGraphExprDepth));
}

// Shared by every alias-reading case of bind, so an unknown alias gives the same error wherever it
// appears. Whether the slot's kind fits the use is left to the caller.
BindingSlot resolve_alias(const BindingSchema& schema, const std::string& alias) {
  auto ref = schema.find_alias(alias);
  if (!ref) fail(fmt::format("graph row references unknown binding '{}'", alias));
  return *ref;
}

// Makes one bound node for each source node, recursing through bind_children. The depth must have
// been checked by the caller, as nothing here limits the recursion. The first failure, in child
// order, ends the whole binding.
BoundGraphRowExpr bind(const GraphRowExpr& e, const BindingSchema& schema, const GraphParamMap* params) {
  BoundGraphRowExpr out;
  // Binds the children in source order, which keeps the position-dependent layouts (Binary, Case,
  // Map) valid in the bound node.
  auto bind_children = [&] {
    out.children.reserve(e.children.size());
    for (const auto& c : e.children) out.children.push_back(bind(c, schema, params));
  };
  switch (e.kind) {
    case K::Null: return BoundGraphRowExpr::of_literal({});
    case K::Bool: return BoundGraphRowExpr::of_literal(GraphExprValue::boolean(e.b));
    case K::Int: return BoundGraphRowExpr::of_literal(GraphExprValue::integer(e.i));
    case K::UInt: return BoundGraphRowExpr::of_literal(GraphExprValue::uinteger(e.u));
    case K::Float: return BoundGraphRowExpr::of_literal(GraphExprValue::floating(e.f));
    case K::String: return BoundGraphRowExpr::of_literal(GraphExprValue::string(e.text));
    case K::Bytes: return BoundGraphRowExpr::of_literal(GraphExprValue::bytes(e.bytes));
    case K::List:
      out.kind = BoundGraphRowExpr::Kind::List;
      bind_children();
      return out;
    case K::Map:
      out.kind = BoundGraphRowExpr::Kind::Map;
      // Keys are copied as they are and children are bound in the same order, so map_keys[i] still
      // names children[i].
      out.map_keys = e.map_keys;
      bind_children();
      return out;
    // A parameter becomes a literal, so the bound tree no longer needs the parameter map. No map
    // at all and a map without this name are different errors: the first says that parameters
    // should have been resolved earlier, the second that the caller did not supply one.
    case K::Param: {
      if (params == nullptr) {
        fail(fmt::format("graph row param '{}' must be resolved before expression binding", e.text));
      }
      const PropValue* value = params->find(e.text);
      if (value == nullptr) fail(fmt::format("graph row expression references missing param '{}'", e.text));
      return BoundGraphRowExpr::of_literal(param_to_expr_value(*value));
    }
    case K::Binding: {
      // A bare alias accepts a slot of any kind; the kind is stored with the index. The property
      // and field cases below are the ones that restrict it.
      const BindingSlot ref = resolve_alias(schema, e.text);
      return BoundGraphRowExpr::of_slot(ref.kind, ref.slot_index);
    }
    case K::Property: {
      const BindingSlot ref = resolve_alias(schema, e.text);
      // Tested ahead of the general kind check so that a path alias gets its own message; the
      // check below would refuse it too, with the less exact one.
      if (ref.kind == BindingSlotKind::Path) {
        fail(fmt::format("graph row property expression cannot reference path alias '{}'", e.text));
      }
      if (ref.kind != BindingSlotKind::Node && ref.kind != BindingSlotKind::Edge) {
        fail(fmt::format("graph row property expression requires a node or edge alias, got '{}'", e.text));
      }
      return BoundGraphRowExpr::of_property(ref, e.key);
    }
    // The three field cases follow one pattern: the alias must resolve to the slot kind that owns
    // the field. This matters because `code` is a bare byte, and the same number means a different
    // field in each of the three enums.
    case K::NodeField: {
      const BindingSlot ref = resolve_alias(schema, e.text);
      if (ref.kind != BindingSlotKind::Node) {
        fail(fmt::format("graph row node field references non-node alias '{}'", e.text));
      }
      return BoundGraphRowExpr::of_node_field(ref, static_cast<GraphRowNodeField>(e.code));
    }
    case K::EdgeField: {
      const BindingSlot ref = resolve_alias(schema, e.text);
      if (ref.kind != BindingSlotKind::Edge) {
        fail(fmt::format("graph row edge field references non-edge alias '{}'", e.text));
      }
      return BoundGraphRowExpr::of_edge_field(ref, static_cast<GraphRowEdgeField>(e.code));
    }
    case K::PathField: {
      const BindingSlot ref = resolve_alias(schema, e.text);
      if (ref.kind != BindingSlotKind::Path) {
        fail(fmt::format("graph row path field references non-path alias '{}'", e.text));
      }
      return BoundGraphRowExpr::of_path_field(ref, static_cast<GraphRowPathField>(e.code));
    }
    case K::Function:
      out.kind = BoundGraphRowExpr::Kind::Function;
      // Function, Unary and Binary pass the operator byte through unchanged, so source and bound
      // nodes read `code` with the same enum. The number of arguments is not checked here.
      out.code = e.code;
      bind_children();
      return out;
    // These two kinds have no bound form. As bind visits every node, one of them anywhere in the
    // tree, however deeply nested, makes the whole expression fail.
    case K::AggregateCall: fail("aggregate expressions require graph pipeline projection execution");
    case K::ExistsSubquery: fail("EXISTS subqueries require graph pipeline predicate execution");
    case K::Unary:
      out.kind = BoundGraphRowExpr::Kind::Unary;
      out.code = e.code;
      bind_children();
      return out;
    case K::Binary:
      out.kind = BoundGraphRowExpr::Kind::Binary;
      out.code = e.code;
      bind_children();
      return out;
    case K::Case:
      out.kind = BoundGraphRowExpr::Kind::Case;
      // The flags must travel with the children: without them a reader could not tell whether the
      // first child is an operand or a WHEN, or whether the last one is the ELSE.
      out.has_operand = e.has_operand;
      out.has_else = e.has_else;
      bind_children();
      return out;
    case K::IsNull:
      out.kind = BoundGraphRowExpr::Kind::IsNull;
      bind_children();
      return out;
    case K::IsNotNull:
      out.kind = BoundGraphRowExpr::Kind::IsNotNull;
      bind_children();
      return out;
    case K::MapEntry:
      out.kind = BoundGraphRowExpr::Kind::MapEntry;
      out.key = e.key;
      bind_children();
      return out;
  }
  // Every case above returns or fails, so only a `kind` holding none of the listed values gets
  // here.
  return out;
}

// Indexed by the numeric value of Kind, with no bounds check. A kind added or moved in the enum
// needs the same change here, or other kinds print under the wrong name.
constexpr std::string_view kKindNames[] = {
    "Null", "Bool", "Int", "UInt", "Float", "String", "Bytes", "List", "Map", "Param", "Binding",
    "Property", "NodeField", "EdgeField", "PathField", "Function", "AggregateCall", "ExistsSubquery",
    "Unary", "Binary", "Case", "IsNull", "IsNotNull", "MapEntry"};

// Null until set_subquery_text_writer is called; until then, subqueries print as a placeholder. It
// is atomic because one thread may install the writer while another prints.
std::atomic<SubqueryTextWriter> subquery_text_writer{nullptr};

// Writes the tree as nested text, appending to `out` and recursing per level, so the caller checks
// the depth first. It indexes children without testing their number and relies on the shapes the
// factories build: one child for Unary, IsNull, IsNotNull and MapEntry, two for Binary.
void append_text(std::string& out, const GraphRowExpr& e) {
  const std::string_view name = kKindNames[static_cast<size_t>(e.kind)];
  // Prints the children in the half-open range [from, to); an empty range gives "[]".
  auto child_list = [&](size_t from, size_t to) {
    out += '[';
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += ", ";
      append_text(out, e.children[i]);
    }
    out += ']';
  };
  switch (e.kind) {
    case K::Null: out += "Null"; return;
    case K::Bool: out += e.b ? "Bool(true)" : "Bool(false)"; return;
    case K::Int: fmt::format_to(std::back_inserter(out), "Int({})", e.i); return;
    case K::UInt: fmt::format_to(std::back_inserter(out), "UInt({})", e.u); return;
    case K::Float:
      out += "Float(";
      append_f64(out, e.f);
      out += ')';
      return;
    case K::String:
    case K::Param:
    case K::Binding:
      out += name;
      out += '(';
      append_quoted(out, e.text);
      out += ')';
      return;
    case K::Bytes:
      out += "Bytes(";
      append_byte_list(out, e.bytes);
      out += ')';
      return;
    case K::List:
      out += "List(";
      child_list(0, e.children.size());
      out += ')';
      return;
    case K::Map:
      out += "Map({";
      for (size_t i = 0; i < e.children.size(); ++i) {
        if (i) out += ", ";
        // Reads map_keys and children by the same index, so both must have equal length, as
        // GraphRowExpr::map leaves them. An empty map prints as "Map({})".
        append_quoted(out, e.map_keys[i]);
        out += ": ";
        append_text(out, e.children[i]);
      }
      out += "})";
      return;
    case K::Property:
      out += "Property { alias: ";
      append_quoted(out, e.text);
      out += ", key: ";
      append_quoted(out, e.key);
      out += " }";
      return;
    case K::NodeField:
    case K::EdgeField:
    // The three kinds share a layout, but `code` has to be cast to the enum of the actual kind
    // before it is named.
    case K::PathField: {
      out += name;
      out += " { alias: ";
      append_quoted(out, e.text);
      out += ", field: ";
      out += e.kind == K::NodeField ? graph_row_node_field_name(static_cast<GraphRowNodeField>(e.code))
             : e.kind == K::EdgeField
                 ? graph_row_edge_field_name(static_cast<GraphRowEdgeField>(e.code))
                 : graph_row_path_field_name(static_cast<GraphRowPathField>(e.code));
      out += " }";
      return;
    }
    case K::Function: {
      // Indexed by the function's enum value, in the same order as the lower-case names in
      // graph_row_function_name. A new function needs an entry in both tables.
      static constexpr std::string_view kVariants[] = {
          "Id", "Labels", "Type", "Length", "StartNode", "EndNode", "Nodes", "Relationships",
          "Coalesce", "ToString", "ToInteger", "ToFloat", "Abs", "Floor", "Ceil", "Round", "Lower",
          "Upper", "Trim", "Substring", "Size", "Head", "Last"};
      out += "Function { name: ";
      out += kVariants[e.code];
      out += ", args: ";
      child_list(0, e.children.size());
      out += " }";
      return;
    }
    case K::AggregateCall: {
      static constexpr std::string_view kVariants[] = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
      out += "AggregateCall { function: ";
      out += kVariants[e.code];
      out += e.distinct ? ", distinct: true, arg: " : ", distinct: false, arg: ";
      // An aggregate may have no argument; a count without one prints as "AggregateCall {
      // function: Count, distinct: false, arg: None }".
      if (e.children.empty()) {
        out += "None";
      } else {
        out += "Some(";
        append_text(out, e.children[0]);
        out += ')';
      }
      out += " }";
      return;
    }
    case K::ExistsSubquery: {
      // The subquery stage prints itself where its type lives.
      const SubqueryTextWriter writer = subquery_text_writer.load(std::memory_order_acquire);
      // A node without a stage takes the placeholder as well, since the writer is handed a
      // reference and needs an object behind it.
      if (writer == nullptr || !e.subquery) {
        out += "ExistsSubquery(..)";
        return;
      }
      out += "ExistsSubquery(";
      writer(out, *e.subquery);
      out += ')';
      return;
    }
    case K::Unary:
      out += "Unary { op: ";
      out += graph_row_unary_op_name(static_cast<GraphRowUnaryOp>(e.code));
      out += ", expr: ";
      append_text(out, e.children[0]);
      out += " }";
      return;
    // For example, 1 + 2 prints as "Binary { left: Int(1), op: Add, right: Int(2) }". Nesting is
    // explicit in the text, so no precedence or parentheses are involved.
    case K::Binary:
      out += "Binary { left: ";
      append_text(out, e.children[0]);
      out += ", op: ";
      out += graph_row_binary_op_name(static_cast<GraphRowBinaryOp>(e.code));
      out += ", right: ";
      append_text(out, e.children[1]);
      out += " }";
      return;
    case K::Case: {
      // `i` is a cursor over children: it stays 0 when there is no operand and moves to 1 when one
      // is printed, which leaves it on the first WHEN either way.
      size_t i = 0;
      out += "Case { operand: ";
      if (e.has_operand) {
        out += "Some(";
        append_text(out, e.children[i++]);
        out += ')';
      } else {
        out += "None";
      }
      out += ", branches: [";
      // Leaves the ELSE out of the pair loop. With an operand, two branches and an ELSE there are
      // 6 children, so end is 5 and i starts at 1: the pairs (1, 2) and (3, 4) are printed, the
      // loop stops at i = 5, and children.back() is the ELSE.
      const size_t end = e.children.size() - (e.has_else ? 1 : 0);
      bool first = true;
      for (; i + 1 < end; i += 2) {
        if (!first) out += ", ";
        first = false;
        out += "GraphCaseBranch { when: ";
        append_text(out, e.children[i]);
        out += ", then: ";
        append_text(out, e.children[i + 1]);
        out += " }";
      }
      out += "], else_expr: ";
      if (e.has_else) {
        out += "Some(";
        append_text(out, e.children.back());
        out += ')';
      } else {
        out += "None";
      }
      out += " }";
      return;
    }
    case K::IsNull:
    case K::IsNotNull:
      out += name;
      out += '(';
      append_text(out, e.children[0]);
      out += ')';
      return;
    case K::MapEntry:
      out += "MapEntry { expr: ";
      append_text(out, e.children[0]);
      out += ", key: ";
      append_quoted(out, e.key);
      out += " }";
      return;
  }
}

}  // namespace

// The name functions from here on index a table by enum value without a range check. Each table
// must keep the order of its enum, and the argument must be a real enumerator, not an arbitrary
// byte cast to the type.
std::string_view graph_row_function_name(GraphRowFunction f) {
  static constexpr std::string_view kNames[] = {
      "id", "labels", "type", "length", "start_node", "end_node", "nodes", "relationships",
      "coalesce", "to_string", "to_integer", "to_float", "abs", "floor", "ceil", "round", "lower",
      "upper", "trim", "substring", "size", "head", "last"};
  return kNames[static_cast<size_t>(f)];
}

std::string_view graph_row_aggregate_name(GraphRowAggregateFunction f) {
  static constexpr std::string_view kNames[] = {"count", "sum", "avg", "min", "max", "collect"};
  return kNames[static_cast<size_t>(f)];
}

// Not is the one operator tested for; any other value is named "Neg", so a third unary operator
// would need its own branch.
std::string_view graph_row_unary_op_name(GraphRowUnaryOp op) {
  return op == GraphRowUnaryOp::Not ? "Not" : "Neg";
}

std::string_view graph_row_binary_op_name(GraphRowBinaryOp op) {
  static constexpr std::string_view kNames[] = {"Or",  "And", "Eq",  "Neq", "Lt",  "Le",
                                                "Gt",  "Ge",  "In",  "Add", "Sub", "Mul",
                                                "Div", "StartsWith", "EndsWith", "Contains"};
  return kNames[static_cast<size_t>(op)];
}

std::string_view graph_row_node_field_name(GraphRowNodeField f) {
  static constexpr std::string_view kNames[] = {"Id", "Labels", "Key", "Weight", "CreatedAt", "UpdatedAt"};
  return kNames[static_cast<size_t>(f)];
}

std::string_view graph_row_edge_field_name(GraphRowEdgeField f) {
  static constexpr std::string_view kNames[] = {"Id",        "From",      "To",
                                                "Label",     "Weight",    "CreatedAt",
                                                "UpdatedAt", "ValidFrom", "ValidTo"};
  return kNames[static_cast<size_t>(f)];
}

std::string_view graph_row_path_field_name(GraphRowPathField f) {
  static constexpr std::string_view kNames[] = {"NodeIds", "EdgeIds", "Length"};
  return kNames[static_cast<size_t>(f)];
}

// Both destructors empty `children` before the member itself is destroyed. Depth is checked on
// binding and printing, not on building, so a tree far deeper than the limit can reach this point
// and must not use up the stack.
GraphRowExpr::~GraphRowExpr() { release_iteratively(children); }
BoundGraphRowExpr::~BoundGraphRowExpr() { release_iteratively(children); }

GraphRowExpr GraphRowExpr::boolean(bool v) { auto e = with_kind(K::Bool); e.b = v; return e; }
GraphRowExpr GraphRowExpr::integer(int64_t v) { auto e = with_kind(K::Int); e.i = v; return e; }
GraphRowExpr GraphRowExpr::uinteger(uint64_t v) { auto e = with_kind(K::UInt); e.u = v; return e; }
GraphRowExpr GraphRowExpr::floating(double v) { auto e = with_kind(K::Float); e.f = v; return e; }
GraphRowExpr GraphRowExpr::string(std::string v) { auto e = with_kind(K::String); e.text = std::move(v); return e; }
GraphRowExpr GraphRowExpr::byte_string(std::vector<uint8_t> v) {
  auto e = with_kind(K::Bytes);
  e.bytes = std::move(v);
  return e;
}
GraphRowExpr GraphRowExpr::list(std::vector<GraphRowExpr> items) {
  auto e = with_kind(K::List);
  e.children = std::move(items);
  return e;
}
// Leaves map_keys in ascending order without duplicates, with children[i] as the value of
// map_keys[i]. The order in which distinct keys were given is not kept, so two maps with the same
// entries print alike.
GraphRowExpr GraphRowExpr::map(std::vector<std::pair<std::string, GraphRowExpr>> entries) {
  // Stable sort keeps the request order among equal keys, so the last one given wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto e = with_kind(K::Map);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Skips an entry when the next one has the same key. Given b:1, a:2, b:3, the sort yields a:2,
    // b:1, b:3; b:1 is dropped and the result is a:2, b:3. The comparison comes before the moves
    // below, so it never reads a moved-from key.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    e.map_keys.push_back(std::move(entries[i].first));
    e.children.push_back(std::move(entries[i].second));
  }
  return e;
}
GraphRowExpr GraphRowExpr::param(std::string name) { auto e = with_kind(K::Param); e.text = std::move(name); return e; }
GraphRowExpr GraphRowExpr::binding(std::string alias) {
  auto e = with_kind(K::Binding);
  e.text = std::move(alias);
  return e;
}
GraphRowExpr GraphRowExpr::property(std::string alias, std::string key) {
  auto e = with_kind(K::Property);
  e.text = std::move(alias);
  e.key = std::move(key);
  return e;
}
GraphRowExpr GraphRowExpr::node_field(std::string alias, GraphRowNodeField field) {
  auto e = with_kind(K::NodeField);
  e.text = std::move(alias);
  e.code = static_cast<uint8_t>(field);
  return e;
}
GraphRowExpr GraphRowExpr::edge_field(std::string alias, GraphRowEdgeField field) {
  auto e = with_kind(K::EdgeField);
  e.text = std::move(alias);
  e.code = static_cast<uint8_t>(field);
  return e;
}
GraphRowExpr GraphRowExpr::path_field(std::string alias, GraphRowPathField field) {
  auto e = with_kind(K::PathField);
  e.text = std::move(alias);
  e.code = static_cast<uint8_t>(field);
  return e;
}
GraphRowExpr GraphRowExpr::function(GraphRowFunction name, std::vector<GraphRowExpr> args) {
  auto e = with_kind(K::Function);
  e.code = static_cast<uint8_t>(name);
  e.children = std::move(args);
  return e;
}
GraphRowExpr GraphRowExpr::aggregate(GraphRowAggregateFunction fn, bool distinct,
                                     std::optional<GraphRowExpr> arg) {
  auto e = with_kind(K::AggregateCall);
  e.code = static_cast<uint8_t>(fn);
  e.distinct = distinct;
  // The argument is optional, and its absence is recorded by an empty `children`, which
  // append_text prints as None.
  if (arg) e.children.push_back(std::move(*arg));
  return e;
}
// The stage is held by shared pointer to const, so copies of the expression share one stage and
// none of them can change it through this pointer.
GraphRowExpr GraphRowExpr::exists(std::shared_ptr<const GraphSubqueryStage> stage) {
  auto e = with_kind(K::ExistsSubquery);
  e.subquery = std::move(stage);
  return e;
}
GraphRowExpr GraphRowExpr::unary(GraphRowUnaryOp op, GraphRowExpr operand) {
  auto e = with_kind(K::Unary);
  e.code = static_cast<uint8_t>(op);
  e.children.push_back(std::move(operand));
  return e;
}
// Left is children[0] and right is children[1]. The order matters for operators such as Sub, Lt
// and In, and append_text depends on it.
GraphRowExpr GraphRowExpr::binary(GraphRowExpr left, GraphRowBinaryOp op, GraphRowExpr right) {
  auto e = with_kind(K::Binary);
  e.code = static_cast<uint8_t>(op);
  e.children.push_back(std::move(left));
  e.children.push_back(std::move(right));
  return e;
}
// Packs all parts into one flat list: the operand if present, then WHEN and THEN alternating, then
// the ELSE if present. An operand with one branch and an ELSE gives [operand, when, then, else]
// with both flags set. A missing ELSE is kept as has_else = false, not as a Null child, so it can
// be told from an explicit ELSE Null.
GraphRowExpr GraphRowExpr::case_of(std::optional<GraphRowExpr> operand,
                                   std::vector<std::pair<GraphRowExpr, GraphRowExpr>> branches,
                                   std::optional<GraphRowExpr> else_expr) {
  auto e = with_kind(K::Case);
  if (operand) {
    e.has_operand = true;
    e.children.push_back(std::move(*operand));
  }
  for (auto& [w, t] : branches) {
    e.children.push_back(std::move(w));
    e.children.push_back(std::move(t));
  }
  if (else_expr) {
    e.has_else = true;
    e.children.push_back(std::move(*else_expr));
  }
  return e;
}
GraphRowExpr GraphRowExpr::is_null(GraphRowExpr operand) {
  auto e = with_kind(K::IsNull);
  e.children.push_back(std::move(operand));
  return e;
}
GraphRowExpr GraphRowExpr::is_not_null(GraphRowExpr operand) {
  auto e = with_kind(K::IsNotNull);
  e.children.push_back(std::move(operand));
  return e;
}
GraphRowExpr GraphRowExpr::map_entry(GraphRowExpr operand, std::string key) {
  auto e = with_kind(K::MapEntry);
  e.key = std::move(key);
  e.children.push_back(std::move(operand));
  return e;
}

// Leaves `kind` at its default, so the default of BoundGraphRowExpr must remain the literal kind:
// bind makes every constant and parameter through here.
BoundGraphRowExpr BoundGraphRowExpr::of_literal(GraphExprValue v) {
  BoundGraphRowExpr e;
  e.literal = std::move(v);
  return e;
}
// Takes the kind first, while BindingSlot is built from the index first.
BoundGraphRowExpr BoundGraphRowExpr::of_slot(BindingSlotKind kind, uint64_t index) {
  BoundGraphRowExpr e;
  e.kind = Kind::Binding;
  e.slot = BindingSlot{index, kind};
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_property(BindingSlot slot, std::string key) {
  BoundGraphRowExpr e;
  e.kind = Kind::Property;
  e.slot = slot;
  e.key = std::move(key);
  return e;
}
// The field factories do not check that the slot's kind matches the field's enum. bind has done so
// before calling them; any other caller must do it itself.
BoundGraphRowExpr BoundGraphRowExpr::of_node_field(BindingSlot slot, GraphRowNodeField field) {
  BoundGraphRowExpr e;
  e.kind = Kind::NodeField;
  e.slot = slot;
  e.code = static_cast<uint8_t>(field);
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_edge_field(BindingSlot slot, GraphRowEdgeField field) {
  BoundGraphRowExpr e;
  e.kind = Kind::EdgeField;
  e.slot = slot;
  e.code = static_cast<uint8_t>(field);
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_path_field(BindingSlot slot, GraphRowPathField field) {
  BoundGraphRowExpr e;
  e.kind = Kind::PathField;
  e.slot = slot;
  e.code = static_cast<uint8_t>(field);
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_function(GraphRowFunction name,
                                                 std::vector<BoundGraphRowExpr> args) {
  BoundGraphRowExpr e;
  e.kind = Kind::Function;
  e.code = static_cast<uint8_t>(name);
  e.children = std::move(args);
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_unary(GraphRowUnaryOp op, BoundGraphRowExpr operand) {
  BoundGraphRowExpr e;
  e.kind = Kind::Unary;
  e.code = static_cast<uint8_t>(op);
  e.children.push_back(std::move(operand));
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_binary(BoundGraphRowExpr left, GraphRowBinaryOp op,
                                               BoundGraphRowExpr right) {
  BoundGraphRowExpr e;
  e.kind = Kind::Binary;
  e.code = static_cast<uint8_t>(op);
  e.children.push_back(std::move(left));
  e.children.push_back(std::move(right));
  return e;
}
BoundGraphRowExpr BoundGraphRowExpr::of_list(std::vector<BoundGraphRowExpr> items) {
  BoundGraphRowExpr e;
  e.kind = Kind::List;
  e.children = std::move(items);
  return e;
}
// One factory for both tests: `negated` selects IsNotNull instead of wrapping the node in a Not,
// so the tree gets no extra level.
BoundGraphRowExpr BoundGraphRowExpr::of_is_null(BoundGraphRowExpr operand, bool negated) {
  BoundGraphRowExpr e;
  e.kind = negated ? Kind::IsNotNull : Kind::IsNull;
  e.children.push_back(std::move(operand));
  return e;
}

size_t graph_row_expr_height(const GraphRowExpr& expr) { return height_of(expr); }
size_t bound_graph_row_expr_height(const BoundGraphRowExpr& expr) { return height_of(expr); }

// Gives the slot when all slot-reading nodes agree on one. With n and m in different slots, n.a >
// n.b gives n's slot and n.a > m.a gives none. An expression that reads no slot, such as 1 = 1,
// also gives none, so an empty result does not tell "no slot" from "several slots".
std::optional<BindingSlot> sole_slot_read(const BoundGraphRowExpr& expr) {
  std::optional<BindingSlot> found;
  const bool one = every_subexpression(expr, [&](const BoundGraphRowExpr& e) {
    if (!reads_slot(e)) return true;
    // A second, different slot settles the answer; repeated reads of the same slot pass.
    if (found && !(*found == e.slot)) return false;
    found = e.slot;
    return true;
  });
  return one ? found : std::nullopt;
}

// The limit is inclusive: a tree of exactly kMaxGraphExprDepth levels passes, one level more
// fails.
void check_graph_row_expr_depth(const GraphRowExpr& expr) {
  if (height_of(expr) > kMaxGraphExprDepth) too_deep();
}
void check_bound_graph_row_expr_depth(const BoundGraphRowExpr& expr) {
  if (height_of(expr) > kMaxGraphExprDepth) too_deep();
}

BoundGraphRowExpr bind_graph_row_expr(const GraphRowExpr& expr, const BindingSchema& schema,
                                      const GraphParamMap* params) {
  // Must come before bind, which recurses without a limit. The check covers the result as well:
  // each source node yields a single bound node in the same place, and a parameter becomes one
  // leaf even when its value is a list, so the bound tree is never taller than the source.
  check_graph_row_expr_depth(expr);
  return bind(expr, schema, params);
}

// Replaces the earlier writer for the whole process; storing null brings the placeholder text
// back. The release order publishes what the caller prepared beforehand to threads that load the
// pointer in append_text.
void set_subquery_text_writer(SubqueryTextWriter writer) {
  subquery_text_writer.store(writer, std::memory_order_release);
}

void append_graph_row_expr_text(std::string& out, const GraphRowExpr& expr) {
  // Checked before anything is appended, so an expression that is too deep leaves `out` as it was.
  check_graph_row_expr_depth(expr);
  append_text(out, expr);
}

std::string graph_row_expr_text(const GraphRowExpr& expr) {
  std::string out;
  append_graph_row_expr_text(out, expr);
  return out;
}

}  // namespace quarvelle
