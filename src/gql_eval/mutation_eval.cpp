/*
 * Evaluates the expressions a GQL mutation returns, for one row at a time, both before and after
 * the commit. eval_mutation_expr walks the expression tree recursively and hands aliases,
 * properties, functions, CASE and binary operators to the helpers around it. Aliases resolve
 * through the row to a staged record, an element id, a path or a scalar, and ids become full
 * values in build_mutation_node_value and build_mutation_edge_value. ctx.commit steers all of
 * this: while it is null, staged records have no ids and must be read directly; once set,
 * GqlCommitIds translates their local references into ids.
 */
#include "gql_eval/mutation_eval.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/result_rows.h"
#include "graph_row/functions.h"
#include "graph_row/operators.h"

namespace quarvelle {

namespace {

// Being noreturn lets functions and lambdas with a result type end in a call to this without a
// return statement after it.
[[noreturn]] void fail_mutation_return(std::string message, const SourceSpan& span) {
  throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

// Binary search, so the list must be in ascending key order; entries of an unsorted list could be
// missed.
template <class K>
std::optional<uint64_t> find_sorted(const std::vector<std::pair<K, uint64_t>>& list, const K& key) {
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [](const std::pair<K, uint64_t>& e, const K& k) { return e.first < k; });
  // lower_bound yields the first entry not less than the key, which may be a larger one. With keys
  // 2 and 5, a search for 3 lands on 5, and the equality test turns that into nullopt.
  if (it == list.end() || !(it->first == key)) return std::nullopt;
  return it->second;
}

// Slots and aliases live in separate lists, and the reference's kind picks the list. There is no
// second try in the other list when the first one misses.
std::optional<uint64_t> find_local(const std::vector<std::pair<std::string, uint64_t>>& aliases,
                                   const std::vector<std::pair<uint32_t, uint64_t>>& slots,
                                   const GqlLocalRef& local) {
  if (local.kind == GqlLocalRef::Kind::Slot) return find_sorted(slots, local.slot);
  return find_sorted(aliases, local.alias);
}

// Returns a pointer into the map, or nullptr for a missing key or a null map. The pointer lasts
// only as long as the entry stays in place, so callers use it at once.
template <class M>
auto find_in(const M* map, std::string_view key) -> decltype(&map->begin()->second) {
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// Counterpart of find_in for maps keyed by element id. A null map counts as empty, which lets the
// context leave out its snapshot or hydrated maps.
template <class M>
auto find_id(const M* map, uint64_t id) -> decltype(&map->begin()->second) {
  if (map == nullptr) return nullptr;
  auto it = map->find(id);
  return it == map->end() ? nullptr : &it->second;
}

// A context without a row behaves like a row that binds nothing, so lookups miss instead of
// dereferencing null. The empty row is static because a reference to it is returned.
const GqlMutationRow& row_of(const GqlMutationEvalContext& ctx) {
  static const GqlMutationRow kEmpty;
  return ctx.row ? *ctx.row : kEmpty;
}

// Without a kind table the alias counts as unknown, and the callers turn that into a null value.
std::optional<GqlAliasKind> mutation_alias_kind(const GqlMutationEvalContext& ctx, std::string_view alias) {
  if (ctx.alias_kinds == nullptr) return std::nullopt;
  return lookup_gql_alias_kind(*ctx.alias_kinds, alias);
}

GqlValue string_list(const std::vector<std::string>& names) {
  GqlValueList out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(GqlValue::string(n));
  return GqlValue::list(std::move(out));
}

GqlValue uint_list(const std::vector<uint64_t>& ids) {
  GqlValueList out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(GqlValue::uinteger(id));
  return GqlValue::list(std::move(out));
}

// An absent optional becomes the null value, which is what a default-constructed GqlValue holds.
template <class T>
GqlValue opt_uint(const std::optional<T>& v) {
  return v ? GqlValue::uinteger(*v) : GqlValue{};
}
GqlValue opt_int(const std::optional<int64_t>& v) { return v ? GqlValue::integer(*v) : GqlValue{}; }
GqlValue opt_weight(const std::optional<float>& v) {
  return v ? GqlValue::floating(static_cast<double>(*v)) : GqlValue{};
}

// The node value of an alias: a staged node before the commit, else the node its id names.
std::optional<GqlNodeValue> alias_node_value(std::string_view alias, const GqlMutationEvalContext& ctx) {
  const GqlMutationRow& row = row_of(ctx);
  // Before the commit a created node has no id, so the id lookup below would give nullopt and the
  // alias would read as null. Its staged record is used directly instead, with the id left empty.
  if (ctx.commit == nullptr) {
    if (const size_t* index = find_in(&row.created_nodes, alias)) {
      return created_node_value(ctx.created_nodes[*index], nullptr);
    }
  }
  // After the commit a created alias also takes this route, so a hydrated or snapshot record for
  // its id is preferred over the staged one.
  const auto id = lookup_mutation_alias_value(alias, row, ctx.created_nodes, ctx.commit);
  if (!id) return std::nullopt;
  return build_mutation_node_value(ctx, *id);
}

// Same order as alias_node_value: the staged record before the commit, otherwise the id and the
// record found for it.
std::optional<GqlEdgeValue> alias_edge_value(std::string_view alias, const GqlMutationEvalContext& ctx) {
  const GqlMutationRow& row = row_of(ctx);
  if (ctx.commit == nullptr) {
    if (const size_t* index = find_in(&row.created_edges, alias)) {
      return created_edge_value(ctx.created_edges[*index], nullptr);
    }
  }
  const auto id = lookup_mutation_alias_value_b(alias, row, ctx.created_edges, ctx.commit);
  if (!id) return std::nullopt;
  return build_mutation_edge_value(ctx, *id);
}

// Keeps path order and repeated nodes. With element_ids_only no records are needed; otherwise an
// id without a record makes build_mutation_node_value throw, which fails the whole list.
GqlValue path_nodes(const GqlPathIds& path, const GqlMutationEvalContext& ctx) {
  GqlValueList out;
  out.reserve(path.node_ids.size());
  for (uint64_t id : path.node_ids) {
    out.push_back(ctx.element_ids_only ? GqlValue::uinteger(id) : GqlValue::node(build_mutation_node_value(ctx, id)));
  }
  return GqlValue::list(std::move(out));
}

// The edge counterpart of path_nodes, with the same choice between plain ids and full values.
GqlValue path_edges(const GqlPathIds& path, const GqlMutationEvalContext& ctx) {
  GqlValueList out;
  out.reserve(path.edge_ids.size());
  for (uint64_t id : path.edge_ids) {
    out.push_back(ctx.element_ids_only ? GqlValue::uinteger(id) : GqlValue::edge(build_mutation_edge_value(ctx, id)));
  }
  return GqlValue::list(std::move(out));
}

GqlValue path_end(const GqlPathIds& path, bool first, const GqlMutationEvalContext& ctx) {
  // This test must come first, since front() and back() are undefined on an empty vector. A path
  // of one node gives that node for both ends.
  if (path.node_ids.empty()) return {};
  const uint64_t id = first ? path.node_ids.front() : path.node_ids.back();
  if (ctx.element_ids_only) return GqlValue::uinteger(id);
  return GqlValue::node(build_mutation_node_value(ctx, id));
}

// Structural equality with a nesting limit: depth starts at 0 and grows by one for each list or
// map level, so overly deep values raise an error instead of exhausting the stack.
bool values_equal_at(const GqlValue& a, const GqlValue& b, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  // Numbers are compared across their kinds before the switch. The Int, UInt and Float cases below
  // are reached only when this gives no result, and then the values count as unequal.
  if (auto c = compare_gql_numbers(a, b)) return *c == 0;
  switch (a.kind()) {
    // Null equals null here, which matters inside containers: [null] and [null] compare equal. At
    // the top level eval_mutation_equality has already returned null for a null operand.
    case GqlValueKind::Null: return b.is_null();
    case GqlValueKind::Bool: return b.kind() == GqlValueKind::Bool && a.as_bool() == b.as_bool();
    case GqlValueKind::Int:
    case GqlValueKind::UInt:
    case GqlValueKind::Float: return false;
    case GqlValueKind::String: return b.kind() == GqlValueKind::String && a.as_string() == b.as_string();
    case GqlValueKind::Bytes: return b.kind() == GqlValueKind::Bytes && a.as_bytes() == b.as_bytes();
    case GqlValueKind::List: {
      if (b.kind() != GqlValueKind::List || a.as_list().size() != b.as_list().size()) return false;
      for (size_t i = 0; i < a.as_list().size(); ++i) {
        if (!values_equal_at(a.as_list()[i], b.as_list()[i], depth + 1)) return false;
      }
      return true;
    }
    case GqlValueKind::Map: {
      // With equal sizes and unique keys, finding each key of one map in the other is enough to
      // prove that the key sets match, so no reverse check is needed.
      if (b.kind() != GqlValueKind::Map || a.as_map().size() != b.as_map().size()) return false;
      for (const auto& [k, v] : a.as_map()) {
        const GqlValue* other = b.as_map().find(k);
        if (other == nullptr || !values_equal_at(v, *other, depth + 1)) return false;
      }
      return true;
    }
    case GqlValueKind::Node: return b.kind() == GqlValueKind::Node && a.as_node().id == b.as_node().id;
    case GqlValueKind::Edge: return b.kind() == GqlValueKind::Edge && a.as_edge().id == b.as_edge().id;
    // Only the id lists count, so a path that carries full nodes and edges equals one built with
    // element_ids_only over the same ids.
    case GqlValueKind::Path:
      return b.kind() == GqlValueKind::Path && a.as_path().node_ids == b.as_path().node_ids &&
             a.as_path().edge_ids == b.as_path().edge_ids;
  }
  return false;
}

// These operators may fall back to a direct comparison in eval_mutation_binary_expr. The others
// require both operands to convert to row values.
bool is_comparison_op(GqlBinaryOp op) {
  return op == GqlBinaryOp::Eq || op == GqlBinaryOp::Neq || op == GqlBinaryOp::Lt || op == GqlBinaryOp::Le ||
         op == GqlBinaryOp::Gt || op == GqlBinaryOp::Ge || op == GqlBinaryOp::In;
}

GqlValue eval_mutation_property(const GqlExpr& expr, const GqlExpr::Property& p, const GqlParamMap& params,
                                const GqlMutationEvalContext& ctx) {
  // A plain alias is resolved by its kind rather than evaluated first. Evaluating it would produce
  // a node, edge or path value, which the map check below rejects, and would build path elements
  // just to read a length.
  if (const auto* base = std::get_if<GqlExpr::Variable>(&p.base->node)) {
    return eval_mutation_alias_property(base->name, p.key.name, ctx);
  }
  GqlValue base = eval_mutation_expr(*p.base, params, ctx);
  // Null passes through, so in m.a.b a missing entry a makes the whole chain null instead of
  // raising an error.
  if (base.is_null()) return {};
  if (base.kind() == GqlValueKind::Map) {
    const GqlValue* entry = base.as_map().find(p.key.name);
    return entry ? *entry : GqlValue{};
  }
  throw EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                  "property access requires a map or bound alias", expr.span);
}

GqlValue eval_mutation_map(const GqlExpr::Map& m, const GqlParamMap& params, const GqlMutationEvalContext& ctx) {
  std::vector<std::pair<std::string, GqlValue>> entries;
  entries.reserve(m.map.entries.size());
  for (const GqlMapEntry& entry : m.map.entries) {
    std::string key(entry.key.name);
    // Values are evaluated in source order before sorting. An entry that is later dropped as a
    // duplicate is still evaluated and can still raise an error.
    entries.emplace_back(std::move(key), eval_mutation_expr(entry.value, params, ctx));
  }
  // push_back_sorted needs ascending keys, and stability keeps equal keys in source order. For
  // example {b: 1, a: 2, b: 3} sorts to a: 2, b: 1, b: 3; the loop then skips b: 1 and yields {a:
  // 2, b: 3}.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  GqlValueMap out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Of a repeated key, the last occurrence (last after a stable sort) is kept.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    out.push_back_sorted(std::move(entries[i].first), std::move(entries[i].second));
  }
  return GqlValue::map(std::move(out));
}

// Evaluates one argument and converts it to the row value that scalar functions take. A failed
// conversion is reported at the argument's own span, with the function name as the query spelled
// it.
GraphExprValue mutation_function_input(std::string_view name, const GqlExpr& arg, const GqlParamMap& params,
                                       const GqlMutationEvalContext& ctx) {
  GqlValue v = eval_mutation_expr(arg, params, ctx);
  auto row = gql_value_to_expr_value(v);
  if (!row) fail_mutation_return(fmt::format("function '{}' expects scalar, list, map, or null input", name), arg.span);
  return std::move(*row);
}

}  // namespace

// --- Commit ids and staged records ---

std::optional<uint64_t> GqlCommitIds::node_id(const GqlLocalRef& local) const {
  // Relies on both lists being sorted by key, as find_sorted requires. A reference that is not in
  // the list gives nullopt.
  return find_local(node_aliases, node_slots, local);
}

std::optional<uint64_t> GqlCommitIds::edge_id(const GqlLocalRef& local) const {
  return find_local(edge_aliases, edge_slots, local);
}

// Maps each committed id to the position of its staged record, so the index is valid only for this
// span in this order. Records without an id are left out.
absl::flat_hash_map<uint64_t, size_t> index_created_nodes(std::span<const GqlCreatedNode> nodes,
                                                          const GqlCommitIds& commit) {
  absl::flat_hash_map<uint64_t, size_t> out;
  out.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // try_emplace keeps the first position if two records share an id, the same record that the
    // linear scan in build_mutation_node_value would find.
    if (auto id = commit.node_id(nodes[i].local)) out.try_emplace(*id, i);
  }
  return out;
}

absl::flat_hash_map<uint64_t, size_t> index_created_edges(std::span<const GqlCreatedEdge> edges,
                                                          const GqlCommitIds& commit) {
  absl::flat_hash_map<uint64_t, size_t> out;
  out.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    // An edge without a local reference cannot be matched to an id, and the optional must not be
    // dereferenced, so the record is skipped.
    if (!edges[i].local) continue;
    if (auto id = commit.edge_id(*edges[i].local)) out.try_emplace(*id, i);
  }
  return out;
}

// With a null commit the id stays empty. Timestamps and vectors are not filled from a staged
// record, so a node built here carries only what the mutation itself supplied.
GqlNodeValue created_node_value(const GqlCreatedNode& record, const GqlCommitIds* commit) {
  GqlNodeValue out;
  if (commit) out.id = commit->node_id(record.local);
  out.labels = record.labels;
  out.key = record.key;
  out.props = property_map_to_gql_map(record.props);
  out.weight = record.weight;
  return out;
}

GqlEdgeValue created_edge_value(const GqlCreatedEdge& record, const GqlCommitIds* commit) {
  GqlEdgeValue out;
  if (commit && record.local) out.id = commit->edge_id(*record.local);
  // An endpoint given by id is known at once and a local one only after the commit. An endpoint
  // given by key stays empty in both cases, because nothing here resolves a key to an id.
  auto endpoint = [&](const GqlEndpointRef& ref) -> std::optional<uint64_t> {
    switch (ref.kind) {
      case GqlEndpointRef::Kind::Id: return ref.id;
      case GqlEndpointRef::Kind::Local: return commit ? commit->node_id(ref.local) : std::nullopt;
      case GqlEndpointRef::Kind::Key: return std::nullopt;
    }
    return std::nullopt;
  };
  out.from = endpoint(record.from);
  out.to = endpoint(record.to);
  out.label = record.label;
  out.props = property_map_to_gql_map(record.props);
  out.weight = record.weight;
  out.valid_from = record.valid_from;
  // An open end is reported as the largest int64, 9223372036854775807, so valid_to is never null
  // on a staged edge.
  out.valid_to = record.valid_to ? *record.valid_to : std::numeric_limits<int64_t>::max();
  return out;
}

GqlNodeValue snapshot_node_value(uint64_t id, const GqlMutationNodeRecord& record, bool include_vectors) {
  GqlNodeValue out;
  out.id = id;
  out.labels = record.labels;
  out.key = record.key;
  out.props = property_map_to_gql_map(record.props);
  out.weight = record.weight;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  // Vectors are copied only on request; otherwise the two fields stay unset in the result.
  if (include_vectors) {
    out.dense_vector = record.dense_vector;
    out.sparse_vector = record.sparse_vector;
  }
  return out;
}

GqlEdgeValue snapshot_edge_value(uint64_t id, const GqlMutationEdgeRecord& record) {
  GqlEdgeValue out;
  out.id = id;
  out.from = record.from;
  out.to = record.to;
  out.label = record.label;
  out.props = property_map_to_gql_map(record.props);
  out.weight = record.weight;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  out.valid_from = record.valid_from;
  // Taken as it stands in the record; the default for an open end is applied only to staged edges,
  // in created_edge_value.
  out.valid_to = record.valid_to;
  return out;
}

// Both maps may hold the same id, so the search order decides which state is returned: the
// snapshot wins before the commit and the hydrated record wins after it. Changing the order
// changes the returned values.
GqlNodeValue build_mutation_node_value(const GqlMutationEvalContext& ctx, uint64_t id) {
  if (ctx.commit == nullptr) {
    if (const auto* r = find_id(ctx.snapshot_nodes, id)) return snapshot_node_value(id, *r, ctx.include_vectors);
    if (const auto* r = find_id(ctx.hydrated_nodes, id)) return snapshot_node_value(id, *r, ctx.include_vectors);
  } else {
    if (const auto* r = find_id(ctx.hydrated_nodes, id)) return snapshot_node_value(id, *r, ctx.include_vectors);
    if (const auto* r = find_id(ctx.snapshot_nodes, id)) return snapshot_node_value(id, *r, ctx.include_vectors);
    // Staged records are the last resort after the commit. If the index is present its answer is
    // final, and a miss goes straight to the error below; without the index the records are
    // scanned one by one.
    if (ctx.created_node_by_id) {
      auto it = ctx.created_node_by_id->find(id);
      if (it != ctx.created_node_by_id->end()) return created_node_value(ctx.created_nodes[it->second], ctx.commit);
    } else {
      for (const GqlCreatedNode& record : ctx.created_nodes) {
        // node_id returns an optional, and an empty one never equals an id, so records without a
        // committed id are passed over.
        if (ctx.commit->node_id(record.local) == id) return created_node_value(record, ctx.commit);
      }
    }
  }
  // An id with no record is an error rather than null, so the caller must have loaded every
  // element that the row can refer to by id.
  throw EngineError::invalid_operation(fmt::format("GQL mutation RETURN node {} was not hydrated", id));
}

// Follows the node version step by step: same order of maps, same fallback to staged records after
// the commit, same error when nothing matches.
GqlEdgeValue build_mutation_edge_value(const GqlMutationEvalContext& ctx, uint64_t id) {
  if (ctx.commit == nullptr) {
    if (const auto* r = find_id(ctx.snapshot_edges, id)) return snapshot_edge_value(id, *r);
    if (const auto* r = find_id(ctx.hydrated_edges, id)) return snapshot_edge_value(id, *r);
  } else {
    if (const auto* r = find_id(ctx.hydrated_edges, id)) return snapshot_edge_value(id, *r);
    if (const auto* r = find_id(ctx.snapshot_edges, id)) return snapshot_edge_value(id, *r);
    if (ctx.created_edge_by_id) {
      auto it = ctx.created_edge_by_id->find(id);
      if (it != ctx.created_edge_by_id->end()) return created_edge_value(ctx.created_edges[it->second], ctx.commit);
    } else {
      for (const GqlCreatedEdge& record : ctx.created_edges) {
        // The local reference is tested first because an edge record may have none, and
        // dereferencing an empty optional is undefined.
        if (record.local && ctx.commit->edge_id(*record.local) == id) return created_edge_value(record, ctx.commit);
      }
    }
  }
  throw EngineError::invalid_operation(fmt::format("GQL mutation RETURN edge {} was not hydrated", id));
}

// --- Alias lookups ---

std::optional<uint64_t> lookup_mutation_alias_value(std::string_view alias, const GqlMutationRow& row,
                                                    std::span<const GqlCreatedNode> created,
                                                    const GqlCommitIds* commit) {
  // A created alias hides a bound one of the same name: before the commit the answer is nullopt,
  // without a look at bound_nodes.
  if (const size_t* index = find_in(&row.created_nodes, alias)) {
    if (commit == nullptr) return std::nullopt;
    return commit->node_id(created[*index].local);
  }
  if (const auto* bound = find_in(&row.bound_nodes, alias)) return *bound;
  return std::nullopt;
}

// Edge counterpart of lookup_mutation_alias_value, with one more way to miss: a created edge
// without a local reference has no id to find even after the commit.
std::optional<uint64_t> lookup_mutation_alias_value_b(std::string_view alias, const GqlMutationRow& row,
                                                      std::span<const GqlCreatedEdge> created,
                                                      const GqlCommitIds* commit) {
  if (const size_t* index = find_in(&row.created_edges, alias)) {
    const GqlCreatedEdge& record = created[*index];
    if (commit == nullptr || !record.local) return std::nullopt;
    return commit->edge_id(*record.local);
  }
  if (const auto* bound = find_in(&row.bound_edges, alias)) return *bound;
  return std::nullopt;
}

// Two cases give nullptr: the alias is not in the map, or it is there but holds no path. The
// pointer refers into the row, so the row must outlive its use.
const GqlPathIds* find_mutation_path_binding(const GqlMutationRow& row, std::string_view alias) {
  const auto* bound = find_in(&row.bound_paths, alias);
  return bound && *bound ? &**bound : nullptr;
}

// An alias without a scalar binding reads as null rather than failing.
GqlValue convert_mutation_return_row(std::string_view alias, const GqlMutationRow& row) {
  const GraphRowValue* bound = find_in(&row.scalar_bindings, alias);
  if (bound == nullptr) return {};
  return convert_gql_result_row(*bound);
}

// Built-in names are matched before the property map, so they hide properties of the same name:
// with weight 0.5 and a property weight of 9, the result is 0.5. An unset built-in field gives
// null and does not fall through to the property.
GqlValue node_value_field(GqlNodeValue value, std::string_view key) {
  if (key == "id") return opt_uint(value.id);
  if (key == "key") return value.key ? GqlValue::string(std::move(*value.key)) : GqlValue{};
  if (key == "labels") return value.labels ? string_list(*value.labels) : GqlValue{};
  if (key == "weight") return opt_weight(value.weight);
  if (key == "created_at") return opt_int(value.created_at);
  if (key == "updated_at") return opt_int(value.updated_at);
  if (!value.props) return {};
  const GqlValue* prop = value.props->find(key);
  return prop ? *prop : GqlValue{};
}

// Follows the same precedence as node_value_field. Both type and label read the edge's label, so a
// property with either name is hidden.
GqlValue edge_value_field(GqlEdgeValue value, std::string_view key) {
  if (key == "id") return opt_uint(value.id);
  if (key == "from") return opt_uint(value.from);
  if (key == "to") return opt_uint(value.to);
  if (key == "type" || key == "label") return value.label ? GqlValue::string(std::move(*value.label)) : GqlValue{};
  if (key == "weight") return opt_weight(value.weight);
  if (key == "created_at") return opt_int(value.created_at);
  if (key == "updated_at") return opt_int(value.updated_at);
  if (key == "valid_from") return opt_int(value.valid_from);
  if (key == "valid_to") return opt_int(value.valid_to);
  if (!value.props) return {};
  const GqlValue* prop = value.props->find(key);
  return prop ? *prop : GqlValue{};
}

GqlValue eval_mutation_alias(std::string_view alias, const GqlMutationEvalContext& ctx) {
  const auto kind = mutation_alias_kind(ctx, alias);
  // An alias missing from the kind table evaluates to null, not to an error.
  if (!kind) return {};
  switch (*kind) {
    case GqlAliasKind::Node: {
      auto v = alias_node_value(alias, ctx);
      return v ? GqlValue::node(std::move(*v)) : GqlValue{};
    }
    case GqlAliasKind::Edge: {
      auto v = alias_edge_value(alias, ctx);
      return v ? GqlValue::edge(std::move(*v)) : GqlValue{};
    }
    case GqlAliasKind::Path: {
      const GqlPathIds* path = find_mutation_path_binding(row_of(ctx), alias);
      if (path == nullptr) return {};
      GqlPathValue out;
      out.node_ids = path->node_ids;
      out.edge_ids = path->edge_ids;
      // The id lists are always filled, the element lists only for full values. emplace() marks a
      // list as present before it is filled, so a path with a single node has an empty edge list
      // instead of none.
      if (!ctx.element_ids_only) {
        out.nodes.emplace();
        out.nodes->reserve(path->node_ids.size());
        for (uint64_t id : path->node_ids) out.nodes->push_back(build_mutation_node_value(ctx, id));
        out.edges.emplace();
        out.edges->reserve(path->edge_ids.size());
        for (uint64_t id : path->edge_ids) out.edges->push_back(build_mutation_edge_value(ctx, id));
      }
      return GqlValue::path(std::move(out));
    }
    case GqlAliasKind::Scalar: return convert_mutation_return_row(alias, row_of(ctx));
  }
  return {};
}

// Reads one field without first wrapping the element in a GqlValue. As in eval_mutation_alias, an
// unknown or unbound alias gives null.
GqlValue eval_mutation_alias_property(std::string_view alias, std::string_view key,
                                      const GqlMutationEvalContext& ctx) {
  const auto kind = mutation_alias_kind(ctx, alias);
  if (!kind) return {};
  switch (*kind) {
    case GqlAliasKind::Node: {
      auto v = alias_node_value(alias, ctx);
      return v ? node_value_field(std::move(*v), key) : GqlValue{};
    }
    case GqlAliasKind::Edge: {
      auto v = alias_edge_value(alias, ctx);
      return v ? edge_value_field(std::move(*v), key) : GqlValue{};
    }
    case GqlAliasKind::Path: {
      const GqlPathIds* path = find_mutation_path_binding(row_of(ctx), alias);
      if (path == nullptr) return {};
      // Length counts edges, not nodes: a path over nodes 1, 2, 3 has length 2. These three keys
      // need only the ids, so no element record has to be available.
      if (key == "length") return GqlValue::uinteger(path->edge_ids.size());
      if (key == "node_ids") return uint_list(path->node_ids);
      if (key == "edge_ids") return uint_list(path->edge_ids);
      return {};
    }
    case GqlAliasKind::Scalar: {
      // A scalar bound to a map reads its entry (WITH {a: 1} AS m ... RETURN m.a is 1); any other
      // scalar has no properties.
      GqlValue v = convert_mutation_return_row(alias, row_of(ctx));
      if (v.kind() != GqlValueKind::Map) return {};
      const GqlValue* entry = v.as_map().find(key);
      return entry ? *entry : GqlValue{};
    }
  }
  return {};
}

// Works through the id alone, so a node staged but not yet committed gives null here;
// eval_mutation_element_function handles created nodes before calling this.
GqlValue eval_bound_node_labels(std::string_view alias, const GqlMutationEvalContext& ctx) {
  const auto id = lookup_mutation_alias_value(alias, row_of(ctx), ctx.created_nodes, ctx.commit);
  if (!id) return {};
  GqlNodeValue v = build_mutation_node_value(ctx, *id);
  return v.labels ? string_list(*v.labels) : GqlValue{};
}

// Also needs an id, so created edges are handled by the caller first.
GqlValue eval_bound_edge_type(std::string_view alias, const GqlMutationEvalContext& ctx) {
  const auto id = lookup_mutation_alias_value_b(alias, row_of(ctx), ctx.created_edges, ctx.commit);
  if (!id) return {};
  GqlEdgeValue v = build_mutation_edge_value(ctx, *id);
  return v.label ? GqlValue::string(std::move(*v.label)) : GqlValue{};
}

// Finds the alias in the row's own maps and does not consult the kind table. Names match without
// regard to ASCII case.
GqlValue eval_mutation_element_function(std::string_view name_as_written, std::string_view alias,
                                        const GqlMutationEvalContext& ctx, const SourceSpan& span) {
  const std::string name = gql_ascii_lower(name_as_written);
  const GqlMutationRow& row = row_of(ctx);
  if (name == "id") {
    // Nodes are tried before edges. An element that is staged but not committed has no id yet, so
    // id() gives null for it.
    if (auto id = lookup_mutation_alias_value(alias, row, ctx.created_nodes, ctx.commit)) return GqlValue::uinteger(*id);
    if (auto id = lookup_mutation_alias_value_b(alias, row, ctx.created_edges, ctx.commit)) return GqlValue::uinteger(*id);
    return {};
  }
  if (name == "labels") {
    // Labels of a created node come from its staged record both before and after the commit. The
    // id route alone would give null before it.
    if (const size_t* index = find_in(&row.created_nodes, alias)) return string_list(ctx.created_nodes[*index].labels);
    return eval_bound_node_labels(alias, ctx);
  }
  if (name == "type") {
    // As with labels, the staged record answers directly, which also covers a created edge that
    // has no local reference and so no id.
    if (const size_t* index = find_in(&row.created_edges, alias)) return GqlValue::string(ctx.created_edges[*index].label);
    return eval_bound_edge_type(alias, ctx);
  }
  const bool path_function = name == "length" || name == "node_ids" || name == "edge_ids" || name == "nodes" ||
                             name == "relationships" || name == "start_node" || name == "end_node";
  // The name is checked before the path is looked up, so an unknown function is always an error,
  // while a known one on an alias without a path gives null.
  if (!path_function) fail_mutation_return("unsupported GQL scalar function", span);
  const GqlPathIds* path = find_mutation_path_binding(row, alias);
  if (path == nullptr) return {};
  if (name == "length") return GqlValue::uinteger(path->edge_ids.size());
  if (name == "node_ids") return uint_list(path->node_ids);
  if (name == "edge_ids") return uint_list(path->edge_ids);
  if (name == "nodes") return path_nodes(*path, ctx);
  if (name == "relationships") return path_edges(*path, ctx);
  // Only start_node and end_node are left at this point, so a single comparison picks the end.
  return path_end(*path, name == "start_node", ctx);
}

// --- Evaluation ---

GqlValue eval_mutation_expr(const GqlExpr& expr, const GqlParamMap& params, const GqlMutationEvalContext& ctx) {
  // Must be a named local so that it lives until this call returns; nested calls then hold their
  // guards at the same time. An unnamed temporary would be destroyed immediately.
  GqlEvalDepthGuard guard;
  return std::visit(
      Overloaded{
          [&](const GqlExpr::Literal& l) -> GqlValue {
            return std::visit(Overloaded{
                                  [](const GqlLiteral::Null&) { return GqlValue{}; },
                                  [](bool b) { return GqlValue::boolean(b); },
                                  [](int64_t i) { return GqlValue::integer(i); },
                                  [](double d) { return GqlValue::floating(d); },
                                  [](std::string_view s) { return GqlValue::string(std::string(s)); },
                              },
                              l.value.value);
          },
          [&](const GqlExpr::Parameter& p) -> GqlValue {
            // A parameter that was not supplied is an error; it does not read as null.
            auto it = params.find(p.name);
            if (it != params.end()) return gql_param_to_value(it->second);
            throw EngineError::gql_parameter(std::string(p.name), "GqlParamValue",
                                             fmt::format("missing parameter '${}'", p.name), expr.span);
          },
          [&](const GqlExpr::Variable& v) { return eval_mutation_alias(v.name, ctx); },
          [&](const GqlExpr::Property& p) { return eval_mutation_property(expr, p, params, ctx); },
          [&](const GqlExpr::Unary& u) -> GqlValue {
            GqlValue v = eval_mutation_expr(*u.operand, params, ctx);
            auto row = gql_value_to_expr_value(v);
            if (!row) fail_mutation_return("unary scalar expression requires scalar or null input", u.operand->span);
            // Any unary operator other than Not is treated as numeric negation, so a new
            // GqlUnaryOp value would need its own case here.
            const auto op = u.op == GqlUnaryOp::Not ? GraphRowUnaryOp::Not : GraphRowUnaryOp::Neg;
            return expect_scalar_gql_value(eval_unary_operator(op, *row), u.operand->span);
          },
          [&](const GqlExpr::Binary& b) { return eval_mutation_binary_expr(b.op, *b.left, *b.right, params, ctx); },
          [&](const GqlExpr::IsNull& n) {
            const bool null = eval_mutation_expr(*n.operand, params, ctx).is_null();
            // The result is a boolean even for null input, unlike the comparison operators, which
            // can return null.
            return GqlValue::boolean(n.negated ? !null : null);
          },
          [&](const GqlExpr::FunctionCall& call) -> GqlValue {
            const std::string lower = gql_ascii_lower(call.name.name);
            // Scalar functions take precedence. Names not found there are treated as element
            // functions, which need an alias as first argument.
            if (auto f = lookup_gql_scalar_function(lower)) {
              check_mutation_return_function_call(lower, call.name.name, call.arguments.size(), expr.span);
              return eval_mutation_function_call(*f, call.name.name, call.arguments, params, ctx, expr.span);
            }
            if (!call.arguments.empty()) {
              // The alias name is passed on instead of its value, since labels, type and the path
              // functions look it up in the row. An argument that is any other expression ends in
              // the error below.
              if (const auto* alias = std::get_if<GqlExpr::Variable>(&call.arguments[0].node)) {
                return eval_mutation_element_function(call.name.name, alias->name, ctx, expr.span);
              }
            }
            fail_mutation_return(fmt::format("function '{}' expects a bound alias argument", call.name.name), expr.span);
          },
          [&](const GqlExpr::Aggregate&) -> GqlValue {
            fail_mutation_return("aggregate functions are not supported in mutation RETURN", expr.span);
          },
          [&](const GqlExpr::Exists&) -> GqlValue {
            fail_mutation_return("GQL mutation RETURN does not support subquery expressions", expr.span);
          },
          [&](const GqlExpr::Case& c) { return eval_mutation_case(c, params, ctx, expr.span); },
          [&](const GqlExpr::List& l) {
            GqlValueList out;
            out.reserve(l.items.size());
            for (const GqlExpr& item : l.items) out.push_back(eval_mutation_expr(item, params, ctx));
            return GqlValue::list(std::move(out));
          },
          [&](const GqlExpr::Map& m) { return eval_mutation_map(m, params, ctx); },
      },
      expr.node);
}

// Yields true, false or, for null, an empty optional meaning unknown. There is no conversion from
// other kinds: the number 1 as an operand is an error, not true.
GqlTruth eval_mutation_boolean_operand(const GqlExpr& expr, const GqlParamMap& params,
                                       const GqlMutationEvalContext& ctx) {
  GqlValue v = eval_mutation_expr(expr, params, ctx);
  if (v.is_null()) return std::nullopt;
  if (v.kind() == GqlValueKind::Bool) return v.as_bool();
  fail_mutation_return("boolean operators require boolean or null operands", expr.span);
}

GqlValue eval_mutation_binary_expr(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                   const GqlParamMap& params, const GqlMutationEvalContext& ctx) {
  if (op == GqlBinaryOp::And || op == GqlBinaryOp::Or) {
    const bool decisive = op == GqlBinaryOp::Or;  // the left value that ends the evaluation
    const GqlTruth l = eval_mutation_boolean_operand(left, params, ctx);
    // An unknown operand never equals decisive, so null goes on to the right side. A decisive left
    // side skips the right one and any error in it: false AND 1 gives false, while true AND 1
    // fails.
    if (l == decisive) return GqlValue::boolean(decisive);
    const GqlTruth r = eval_mutation_boolean_operand(right, params, ctx);
    if (r == decisive) return GqlValue::boolean(decisive);
    // Reached only when neither side is decisive, so one unknown side makes the result null. null
    // AND false has already returned false above, null AND true gives null here, and true AND true
    // reaches the last line as !false.
    if (!r || !l) return {};
    return GqlValue::boolean(!decisive);
  }
  GqlValue l = eval_mutation_expr(left, params, ctx);
  GqlValue r = eval_mutation_expr(right, params, ctx);
  if (is_comparison_op(op)) {
    // An empty result means the row operator did not decide the comparison, and both values go on
    // to the direct comparison.
    if (auto v = eval_gql_row_operator(op, l, r, left.span)) return std::move(*v);
    return eval_mutation_equality(op, std::move(l), std::move(r));
  }
  auto lr = gql_value_to_expr_value(l);
  // The right value is converted only if the left one was; both results are tested before either
  // is dereferenced.
  auto rr = lr ? gql_value_to_expr_value(r) : std::nullopt;
  if (!lr || !rr) fail_mutation_return("scalar operator requires scalar, list, map, or null operands", left.span);
  return expect_scalar_gql_value(eval_binary_operator(gql_row_binary_op(op), *lr, *rr), left.span);
}

bool mutation_values_equal(const GqlValue& a, const GqlValue& b) { return values_equal_at(a, b, 0); }

// Fallback comparison for values the row operator leaves undecided. A null operand makes the
// result null for every operator, so null = null is null here even though mutation_values_equal
// would say true.
GqlValue eval_mutation_equality(GqlBinaryOp op, GqlValue left, GqlValue right) {
  if (left.is_null() || right.is_null()) return {};
  switch (op) {
    case GqlBinaryOp::Eq: return GqlValue::boolean(mutation_values_equal(left, right));
    case GqlBinaryOp::Neq: return GqlValue::boolean(!mutation_values_equal(left, right));
    // List elements are matched with the same structural equality as =, so nested lists and maps
    // can be found too.
    case GqlBinaryOp::In: return gql_in_list(left, right, mutation_values_equal);
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge: {
      // The same order as the read evaluator's direct comparison.
      return compare_gql_values_directly(op, std::move(left), std::move(right));
    }
    // Not reached from eval_mutation_binary_expr, which passes on only the operators that
    // is_comparison_op accepts.
    default: return {};
  }
}

// Returns a pointer into the expression tree without evaluating the branch, so results of branches
// not taken are never computed. It stays valid as long as the tree does; nullptr means no match
// and no ELSE.
const GqlExpr* select_mutation_case_branch(const GqlExpr::Case& expr, const GqlParamMap& params,
                                           const GqlMutationEvalContext& ctx, const SourceSpan& span) {
  std::optional<GqlValue> operand;
  // Evaluated once, before the branches, and reused for each comparison.
  if (expr.operand) operand = eval_mutation_expr(**expr.operand, params, ctx);
  for (const GqlCaseBranch& branch : expr.branches) {
    bool matched = false;
    if (operand) {
      GqlValue when = eval_mutation_expr(branch.when, params, ctx);
      if (auto eq = eval_gql_row_operator(GqlBinaryOp::Eq, *operand, when, span)) {
        // Only a boolean true selects the branch; a null comparison result counts as no match and
        // the search moves on.
        matched = eq->kind() == GqlValueKind::Bool && eq->as_bool();
      } else {
        // The operand is copied because later branches still need it, while the WHEN value is used
        // up here and can be moved.
        const GqlValue d = eval_mutation_equality(GqlBinaryOp::Eq, *operand, std::move(when));
        matched = d.kind() == GqlValueKind::Bool && d.as_bool();
      }
    } else {
      // Without an operand each WHEN is a condition of its own. Null is not true, so it skips the
      // branch, but a value that is neither boolean nor null raises an error.
      matched = eval_mutation_boolean_operand(branch.when, params, ctx) == true;
    }
    if (matched) return &branch.then;
  }
  return expr.else_ ? &**expr.else_ : nullptr;
}

GqlValue eval_mutation_case(const GqlExpr::Case& expr, const GqlParamMap& params,
                            const GqlMutationEvalContext& ctx, const SourceSpan& span) {
  const GqlExpr* chosen = select_mutation_case_branch(expr, params, ctx, span);
  // With no matching branch and no ELSE, the CASE yields null.
  return chosen ? eval_mutation_expr(*chosen, params, ctx) : GqlValue{};
}

// Checks the argument count of known scalar functions only; an unknown name passes without an
// error here and must be handled by the caller.
void check_mutation_return_function_call(std::string_view lower_name, std::string_view name_as_written,
                                         size_t arg_count, const SourceSpan& span) {
  if (auto f = lookup_gql_scalar_function(lower_name)) check_gql_scalar_arity(*f, name_as_written, arg_count, span);
}

GqlValue eval_mutation_function_call(GraphRowFunction function, std::string_view name_as_written,
                                     const GqlList<GqlExpr>& args, const GqlParamMap& params,
                                     const GqlMutationEvalContext& ctx, const SourceSpan& span) {
  // Runs before any argument is evaluated, so a wrong argument count is reported ahead of errors
  // inside the arguments.
  check_gql_scalar_arity(function, name_as_written, args.size(), span);
  // Coalesce is evaluated lazily and stops at its first non-null argument: coalesce(null, 5, $p)
  // gives 5 even if $p was not supplied. The generic path below would evaluate $p and fail.
  if (function == GraphRowFunction::Coalesce) {
    for (const GqlExpr& arg : args) {
      GraphExprValue v = mutation_function_input(name_as_written, arg, params, ctx);
      if (v.is_null()) continue;
      // The chosen value still passes through the scalar function, as a span of one, so it gets
      // the same result conversion as other functions. Errors point at that argument rather than
      // at the whole call.
      return expect_scalar_gql_value(eval_scalar_function(function, std::span(&v, 1)), arg.span);
    }
    return {};
  }
  std::vector<GraphExprValue> values;
  values.reserve(args.size());
  // Arguments are evaluated from left to right, nulls included; how a null affects the result is
  // left to eval_scalar_function.
  for (const GqlExpr& arg : args) values.push_back(mutation_function_input(name_as_written, arg, params, ctx));
  return expect_scalar_gql_value(eval_scalar_function(function, values), span);
}

}  // namespace quarvelle
