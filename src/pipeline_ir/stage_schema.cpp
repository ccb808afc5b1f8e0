/*
 * Keeps binding schemas consistent while a pipeline moves from stage to stage. Once a stage has
 * built its output schema, check_stage_schema_carry pairs the named incoming columns and the
 * cursor key with their new slots, and the helpers after it turn those pairs into target lists or
 * move tracked slots forward. Match stages complete and check their pattern lists here before
 * lowering, while shortest-path and subquery stages resolve names against the scope. State lives
 * in the arguments, and a broken rule throws.
 */
#include "pipeline_ir/stage_schema.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row_ir/expr_checks.h"
#include "pipeline_ir/expr_rules.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

// Accepts __gql_anon_node_12 but neither the bare prefix nor __gql_anon_node_1a. The size test is
// needed because all_of is true for an empty range.
bool is_anonymous_node_alias(std::string_view alias) {
  constexpr std::string_view kPrefix = "__gql_anon_node_";
  if (!alias.starts_with(kPrefix) || alias.size() == kPrefix.size()) return false;
  return std::all_of(alias.begin() + kPrefix.size(), alias.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool contains(const std::vector<BindingSlot>& list, BindingSlot slot) {
  return std::find(list.begin(), list.end(), slot) != list.end();
}

}  // namespace

// compile_match calls this after adding the incoming nodes, so anonymous aliases from earlier
// stages arrive here too and need the exemption.
void check_node_pattern_aliases(const std::vector<GraphNodePattern>& nodes) {
  for (const auto& n : nodes) {
    if (!is_anonymous_node_alias(n.alias)) check_reserved_alias(n.alias, "node alias");
  }
}

void check_piece_aliases(const std::vector<GraphPatternPiece>& pieces) {
  for (const auto& piece : pieces) {
    if (const auto* e = piece.edge()) {
      if (e->alias) check_reserved_alias(*e->alias, "edge alias");
    } else if (const auto* g = piece.optional()) {
      // An optional Match stage has all its pieces inside such a group by now, so without the
      // recursion none of its aliases would be checked.
      check_piece_aliases(g->pieces);
    } else if (const auto* v = piece.variable_length()) {
      if (v->path_alias) check_reserved_alias(*v->path_alias, "path alias");
      if (v->edge_alias) check_reserved_alias(*v->edge_alias, "edge alias");
    }
  }
}

// With nodes a and b in scope and a list of b and c, the list becomes b, c, a. Inserting into
// declared during the walk also stops a second pattern for the same alias.
void add_incoming_node_patterns(const BindingSchema& scope, std::vector<GraphNodePattern>& nodes) {
  absl::flat_hash_set<std::string> declared;
  for (const auto& n : nodes) declared.insert(n.alias);
  for (const auto& entry : scope.entries()) {
    if (entry.kind != BindingSlotKind::Node || !entry.alias) continue;
    if (!declared.insert(*entry.alias).second) continue;
    GraphNodePattern bare;
    bare.alias = *entry.alias;
    nodes.push_back(std::move(bare));
  }
}

// The key is recognized by its label and by having no alias, so a named column called the same is
// not mistaken for it.
bool is_cursor_key_column(const BindingSlotEntry& entry) {
  return entry.kind == BindingSlotKind::Scalar && !entry.alias && entry.label == kPipelineCursorKeyName;
}

bool has_cursor_key_column(const BindingSchema& schema) {
  return std::any_of(schema.entries().begin(), schema.entries().end(), is_cursor_key_column);
}

BindingSlot ensure_cursor_key_slot(BindingSchema& schema) {
  for (const auto& entry : schema.entries()) {
    if (is_cursor_key_column(entry)) return {entry.slot_index, BindingSlotKind::Scalar};
  }
  return add_internal_scalar_slot(schema, std::string(kPipelineCursorKeyName), false);
}

// Pairs follow the input's column order. Unnamed columns other than the cursor key are left out
// without an error, and only presence is checked, not whether kind or nullability stayed the same.
std::vector<SlotCarry> check_stage_schema_carry(const BindingSchema& input, const BindingSchema& output) {
  std::vector<SlotCarry> carries;
  for (const auto& entry : input.entries()) {
    if (entry.alias) {
      auto from = input.find_alias(*entry.alias);
      if (!from) fail(fmt::format("graph pipeline input schema is missing alias '{}'", *entry.alias));
      auto to = output.find_alias(*entry.alias);
      if (!to) fail(fmt::format("graph pipeline stage schema dropped incoming alias '{}'", *entry.alias));
      carries.push_back({*from, *to});
    } else if (is_cursor_key_column(entry)) {
      const auto& out = output.entries();
      auto it = std::find_if(out.begin(), out.end(), is_cursor_key_column);
      if (it == out.end()) fail("graph pipeline stage schema dropped internal cursor key");
      carries.push_back({{entry.slot_index, BindingSlotKind::Scalar}, {it->slot_index, BindingSlotKind::Scalar}});
    }
  }
  return carries;
}

std::vector<BindingSlot> carry_targets(const std::vector<SlotCarry>& carries) {
  std::vector<BindingSlot> out;
  out.reserve(carries.size());
  for (const auto& c : carries) out.push_back(c.target);
  return out;
}

// With a stage's carry targets passed as known, what remains is the nullable columns that the
// stage itself introduced.
std::vector<BindingSlot> new_nullable_slots(const BindingSchema& schema, const std::vector<BindingSlot>& known) {
  std::vector<BindingSlot> out;
  for (const auto& entry : schema.entries()) {
    const BindingSlot slot{entry.slot_index, entry.kind};
    if (entry.nullable && !contains(known, slot)) out.push_back(slot);
  }
  return out;
}

// Slots without a carry drop out, and the result follows the order of carries, not of slots. For
// slots 2 and 0 of one kind, with carries 0 to 1, 1 to 3 and 2 to 4, it is 1, 4.
std::vector<BindingSlot> remap_carried_slots(const std::vector<BindingSlot>& slots, const std::vector<SlotCarry>& carries) {
  std::vector<BindingSlot> out;
  for (const auto& c : carries) {
    if (contains(slots, c.source) && !contains(out, c.target)) out.push_back(c.target);
  }
  return out;
}

// Kind and index identify a column together. The result is null when the schema has no such entry,
// so callers test it before use.
const BindingSlotEntry* column_for_slot(const BindingSchema& schema, BindingSlot slot) {
  return schema.entry_for(slot.kind, slot.slot_index);
}

BindingSlot bind_column_like(BindingSchema& schema, const std::string& name, BindingSlotKind kind, bool nullable) {
  if (kind == BindingSlotKind::HiddenOccurrence) fail("graph pipeline projection cannot expose hidden occurrence slots");
  return assign_binding_slot(schema, name, kind, nullable);
}

ResolvedEndpoint resolve_shortest_path_endpoint(const GraphShortestPathEndpoint& endpoint, const BindingSchema& scope,
                                                const GraphParamMap& params) {
  if (const auto* a = std::get_if<GraphNodeRef::Alias>(&endpoint.ref)) {
    check_reserved_alias(a->alias, "shortest-path endpoint alias");
    auto slot = scope.find_alias(a->alias);
    if (!slot) fail(fmt::format("GraphShortestPathStage endpoint alias '{}' is not available in pipeline scope", a->alias));
    const BindingSlotEntry* entry = column_for_slot(scope, *slot);
    if (entry == nullptr) fail(fmt::format("GraphShortestPathStage endpoint alias '{}' slot is missing", a->alias));
    if (entry->kind != BindingSlotKind::Node) {
      fail(fmt::format("GraphShortestPathStage endpoint alias '{}' must be a node alias", a->alias));
    }
    return {ResolvedEndpoint::Alias{a->alias, *slot}};
  }
  if (const auto* n = std::get_if<GraphNodeRef::NodeId>(&endpoint.ref)) return {ResolvedEndpoint::NodeId{n->id}};
  if (const auto* k = std::get_if<GraphNodeRef::NodeKey>(&endpoint.ref)) {
    if (k->label.empty() || k->key.empty()) fail("GraphShortestPathStage NodeKey endpoints require non-empty label and key");
    return {ResolvedEndpoint::NodeKey{k->label, k->key}};
  }
  // A parameter holding 7 becomes node ID 7 once inlined. A value of -1, or an expression that is
  // still not an integer constant, reaches the error at the end.
  const GraphRowExpr v = inline_expression_params(std::get<GraphNodeRef::Expr>(endpoint.ref).expr, params);
  if (v.kind == GraphRowExpr::Kind::Int && v.i >= 0) return {ResolvedEndpoint::NodeId{static_cast<uint64_t>(v.i)}};
  if (v.kind == GraphRowExpr::Kind::UInt) return {ResolvedEndpoint::NodeId{v.u}};
  fail("GraphShortestPathStage expression endpoints must resolve to constant node IDs");
}

// Builds a scope of the imported aliases alone, so other outer columns cannot be named inside the
// subquery and an empty list gives an empty scope. imports and carries follow the order of
// import_aliases; each carry leads from the outer slot to the inner one.
SubqueryImportScope bind_subquery_imports(const BindingSchema& outer, const std::vector<std::string>& import_aliases) {
  SubqueryImportScope out;
  absl::flat_hash_set<std::string> seen;
  for (const auto& alias : import_aliases) {
    check_reserved_alias(alias, "subquery import alias");
    if (!seen.insert(alias).second) fail(fmt::format("GraphSubqueryStage imports alias '{}' more than once", alias));
    auto slot = outer.find_alias(alias);
    if (!slot) fail(fmt::format("GraphSubqueryStage import alias '{}' is not available in pipeline scope", alias));
    const BindingSlotEntry* entry = column_for_slot(outer, *slot);
    if (entry == nullptr) fail(fmt::format("GraphSubqueryStage import alias '{}' slot is missing", alias));
    if (entry->kind == BindingSlotKind::HiddenOccurrence) {
      fail(fmt::format("GraphSubqueryStage import alias '{}' cannot reference a hidden occurrence", alias));
    }
    const BindingSlot inner = bind_column_like(out.schema, alias, entry->kind, entry->nullable);
    out.imports.push_back(*slot);
    out.carries.push_back({*slot, inner});
  }
  return out;
}

}  // namespace quarvelle
