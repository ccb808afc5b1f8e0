#include "gql_mutation/mutation_exec.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "access/source_list.h"
#include "core/numeric.h"
#include "core/overloaded.h"
#include "gql_mutation/mutation_merge.h"
#include "gql_mutation/mutation_values.h"
#include "gql_mutation/snapshot_load.h"
#include "read/adjacency_scan.h"
#include "util/prefetch.h"
#include "util/radix_sort.h"

namespace quarvelle {

namespace {

constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max();

// The statement-wide id sets that are only asked for membership and size: hashed, since every row
// asks them.
using IdLookup = absl::flat_hash_set<uint64_t>;

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool alias_created(const GqlMutationPlan& plan, std::string_view alias) {
  auto it = plan.target_aliases.find(alias);
  return it != plan.target_aliases.end() && it->second.created;
}

template <typename Map>
const typename Map::mapped_type* find_binding(const Map& m, std::string_view alias) {
  auto it = m.find(alias);
  return it == m.end() ? nullptr : &it->second;
}

// The slot of a precomputed expression.
const GraphRowValue& row_slot(const MutationRow& row, uint64_t ref) {
  if (ref >= row.values.size() || !row.values[ref]) {
    throw EngineError::invalid_operation(fmt::format("GQL mutation expression ref #{} is missing from execution row", ref));
  }
  return *row.values[ref];
}

// The row's slot of a precomputed expression, as eval_merge_action_value would give it; none
// for one it evaluates at run time (or one it refuses).
const GraphRowValue* precomputed_slot(const GqlMutationPlan& plan, const MutationRow& row, uint64_t ref) {
  if (ref >= plan.expression_columns.size() || plan.expression_columns[ref].runtime_evaluated()) return nullptr;
  if (ref >= row.values.size() || !row.values[ref]) return nullptr;
  return &*row.values[ref];
}

// ---------------------------------------------------------------------------------------------
// Preload.

// The ids to preload, gathered with repeats over all rows and then sorted once: cheaper than
// keeping a tree ordered while every row adds to it.
struct PreloadIds {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> edges;

  void finish() {
    for (std::vector<uint64_t>* ids : {&nodes, &edges}) {
      // A label or id scan delivers its rows in id order: one check spares them the sort.
      if (!std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Targets.

MutationTarget resolve_mutation_target(MutationExecState& st, MutationRow& row, std::string_view alias,
                                       GqlAliasKind kind) {
  MutationTarget t;
  switch (kind) {
    case GqlAliasKind::Node:
      if (const auto* c = find_binding(row.created_node_aliases, alias)) {
        t = {MutationTargetKind::CreatedNode, *c};
      } else if (const auto* b = find_binding(row.node_bindings, alias)) {
        if (!*b) {
          ++st.skipped_null_targets;
          return {MutationTargetKind::NullTarget, 0};
        }
        t = {MutationTargetKind::ExistingNode, **b};
        st.touched_existing_nodes.touch(**b);
      } else {
        throw EngineError::invalid_operation(fmt::format("GQL mutation node target alias '{}' was not materialized", alias));
      }
      break;
    case GqlAliasKind::Edge:
      if (const auto* c = find_binding(row.created_edge_aliases, alias)) {
        t = {MutationTargetKind::CreatedEdge, *c};
      } else if (const auto* b = find_binding(row.edge_bindings, alias)) {
        if (!*b) {
          ++st.skipped_null_targets;
          return {MutationTargetKind::NullTarget, 0};
        }
        t = {MutationTargetKind::ExistingEdge, **b};
        st.touched_existing_edges.touch(**b);
      } else {
        throw EngineError::invalid_operation(fmt::format("GQL mutation edge target alias '{}' was not materialized", alias));
      }
      break;
    case GqlAliasKind::Path: throw EngineError::invalid_operation("path aliases are not scalar mutation targets");
    case GqlAliasKind::Scalar: throw EngineError::invalid_operation("scalar aliases are not mutation targets");
  }
  ++st.target_counts[t];
  return t;
}

// The element a target names: a created record or the working copy of a loaded one.
struct NodeTargetRef {
  std::vector<std::string>* labels;
  PropertyMap* props;
  float* weight;
};
struct EdgeTargetRef {
  PropertyMap* props;
  float* weight;
  int64_t* valid_from;
  int64_t* valid_to;
};

NodeTargetRef node_target(MutationExecState& st, const MutationTarget& t) {
  st.edited_records.push_back(t);
  if (t.kind == MutationTargetKind::CreatedNode) {
    if (t.value >= st.created_nodes.size()) throw EngineError::invalid_operation("GQL created mutation target is missing");
    CreatedNode& n = st.created_nodes[t.value];
    return {&n.labels, &n.props, &n.weight};
  }
  auto it = st.existing_nodes.find_near(st.existing_node_hint, t.value);
  if (it == st.existing_nodes.end()) throw EngineError::invalid_operation("GQL existing mutation target is missing");
  return {&it->second.labels, &it->second.props, &it->second.weight};
}

EdgeTargetRef edge_target(MutationExecState& st, const MutationTarget& t) {
  st.edited_records.push_back(t);
  if (t.kind == MutationTargetKind::CreatedEdge) {
    if (t.value >= st.created_edges.size()) throw EngineError::invalid_operation("GQL created mutation target is missing");
    CreatedEdge& e = st.created_edges[t.value];
    return {&e.props, &e.weight, &e.valid_from, &e.valid_to};
  }
  auto it = st.existing_edges.find_near(st.existing_edge_hint, t.value);
  if (it == st.existing_edges.end()) throw EngineError::invalid_operation("GQL existing mutation target is missing");
  return {&it->second.props, &it->second.weight, &it->second.valid_from, &it->second.valid_to};
}

bool is_node_target(const MutationTarget& t) {
  return t.kind == MutationTargetKind::CreatedNode || t.kind == MutationTargetKind::ExistingNode;
}

void record_touch(MutationRow& row, const MutationTarget& t) {
  if (t.kind == MutationTargetKind::CreatedNode) add_row_index(row.touched_created_nodes, t.value);
  if (t.kind == MutationTargetKind::CreatedEdge) add_row_index(row.touched_created_edges, t.value);
}

// ---------------------------------------------------------------------------------------------
// SET and REMOVE.

bool set_property_value(PropertyMap& m, const std::string& key, const GraphRowValue& v) {
  if (v.is_null()) return m.erase(key);
  PropValue next = build_create_property_value(v);
  const PropValue* old = m.find(key);
  if (old != nullptr && prop_values_identical(*old, next)) return false;
  m.insert_or_assign(key, std::move(next));
  return true;
}

bool set_edge_field(EdgeTargetRef e, const std::string& key, const GraphRowValue& v) {
  if (key == "valid_from" || key == "valid_to") {
    const int64_t ms = coerce_epoch_millis(v, "SET", key);
    int64_t& field = key == "valid_from" ? *e.valid_from : *e.valid_to;
    if (field == ms) return false;
    field = ms;
    return true;
  }
  if (key == "weight") {
    const float w = coerce_set_weight(v, "edge weight");
    if (same_float_bits(w, *e.weight)) return false;
    *e.weight = w;
    return true;
  }
  return set_property_value(*e.props, key, v);
}

void check_set_merge_keys(const RowMap& map, bool node) {
  static constexpr std::string_view kNodeReserved[] = {"id", "key", "labels", "created_at", "updated_at",
                                                       "dense_vector", "sparse_vector"};
  static constexpr std::string_view kEdgeReserved[] = {"id", "from", "to", "type", "label", "created_at", "updated_at"};
  for (const auto& [k, v] : map) {
    const auto reserved = [&](const auto& list) { return std::find(std::begin(list), std::end(list), k) != std::end(list); };
    if (node ? reserved(kNodeReserved) : reserved(kEdgeReserved)) {
      throw EngineError::invalid_operation(fmt::format("SET += map key '{}' is reserved metadata", k));
    }
  }
}

bool merge_property_map(PropertyMap& m, const RowMap& map) {
  bool changed = false;
  for (const auto& [k, v] : map) changed |= set_property_value(m, k, v);
  return changed;
}

void apply_set_actions(const GqlMutationPlan& plan, const GqlParamMap& params, MutationExecState& st, MutationRow& row,
                       const std::vector<MutationSetAction>& items, const MutationRuntimeEvaluator* runtime_eval) {
  for (const MutationSetAction& item : items) {
    std::visit(
        Overloaded{
            [&](const MutationSetAction::Property& p) {
              // A value the row already holds is read where it is rather than copied.
              GraphRowValue evaluated;
              const GraphRowValue* held = precomputed_slot(plan, row, p.expr);
              if (held == nullptr) evaluated = eval_merge_action_value(plan, params, row, p.expr, st, runtime_eval);
              const GraphRowValue& v = held != nullptr ? *held : evaluated;
              const MutationTarget t = resolve_mutation_target(st, row, p.alias, p.target_kind);
              if (t.kind == MutationTargetKind::NullTarget) return;
              bool changed = false;
              if (is_node_target(t)) {
                NodeTargetRef n = node_target(st, t);
                if (p.key == "weight") {
                  const float w = coerce_set_weight(v, "node weight");
                  changed = !same_float_bits(w, *n.weight);
                  *n.weight = w;
                } else {
                  changed = set_property_value(*n.props, p.key, v);
                }
              } else {
                changed = set_edge_field(edge_target(st, t), p.key, v);
              }
              if (changed) record_touch(row, t);
            },
            [&](const MutationSetAction::MapMerge& m) {
              const GraphRowValue v = eval_merge_action_value(plan, params, row, m.expr, st, runtime_eval);
              const MutationTarget t = resolve_mutation_target(st, row, m.alias, m.target_kind);
              if (t.kind == MutationTargetKind::NullTarget) return;
              if (v.kind() != RowKind::Map) throw EngineError::invalid_operation("GQL SET += requires a map value");
              const RowMap& map = std::get<8>(v.storage);
              const bool node = is_node_target(t);
              check_set_merge_keys(map, node);
              const bool changed = merge_property_map(node ? *node_target(st, t).props : *edge_target(st, t).props, map);
              if (changed) record_touch(row, t);
            },
            [&](const MutationSetAction::Label& l) {
              const MutationTarget t = resolve_mutation_target(st, row, l.alias, GqlAliasKind::Node);
              if (t.kind == MutationTargetKind::NullTarget) return;
              std::vector<std::string>& labels = *node_target(st, t).labels;
              if (std::find(labels.begin(), labels.end(), l.label) != labels.end()) return;
              labels.push_back(l.label);
              record_touch(row, t);
            },
        },
        item.value);
  }
}

void apply_remove_action(MutationExecState& st, MutationRow& row, const MutationRemoveAction& item) {
  if (const auto* p = std::get_if<MutationRemoveAction::Property>(&item.value)) {
    const MutationTarget t = resolve_mutation_target(st, row, p->alias, p->target_kind);
    if (t.kind == MutationTargetKind::NullTarget) return;
    PropertyMap& props = is_node_target(t) ? *node_target(st, t).props : *edge_target(st, t).props;
    if (props.erase(p->key)) record_touch(row, t);
    return;
  }
  const auto& l = std::get<MutationRemoveAction::Label>(item.value);
  const MutationTarget t = resolve_mutation_target(st, row, l.alias, GqlAliasKind::Node);
  if (t.kind == MutationTargetKind::NullTarget) return;
  std::vector<std::string>& labels = *node_target(st, t).labels;
  if (std::find(labels.begin(), labels.end(), l.label) == labels.end()) return;
  if (labels.size() == 1) throw EngineError::invalid_operation("cannot remove the last node label");
  std::erase(labels, l.label);
  record_touch(row, t);
}

// ---------------------------------------------------------------------------------------------
// DELETE.

void apply_delete_target(MutationExecState& st, MutationRow& row, const MutationDeleteTarget& target, bool detach) {
  if (target.kind == GqlAliasKind::Path || target.kind == GqlAliasKind::Scalar) {
    throw EngineError::invalid_operation(
        fmt::format("{} aliases are not mutation targets", target.kind == GqlAliasKind::Path ? "path" : "scalar"));
  }
  const bool node = target.kind == GqlAliasKind::Node;
  MutationTarget t;
  if (const auto* c = find_binding(node ? row.created_node_aliases : row.created_edge_aliases, target.alias)) {
    t = {node ? MutationTargetKind::CreatedNode : MutationTargetKind::CreatedEdge, *c};
  } else if (const auto* b = find_binding(node ? row.node_bindings : row.edge_bindings, target.alias)) {
    if (!*b) {
      ++st.skipped_null_targets;
      return;
    }
    t = {node ? MutationTargetKind::ExistingNode : MutationTargetKind::ExistingEdge, **b};
  } else {
    throw EngineError::invalid_operation(
        fmt::format("GQL DELETE {} target alias '{}' was not materialized", node ? "node" : "edge", target.alias));
  }
  ++st.target_counts[t];
  if (node != detach) {
    throw EngineError::invalid_operation(
        "GQL delete target kind passed semantic validation but was incompatible at execution");
  }
  MutationIdSet& set = t.kind == MutationTargetKind::CreatedNode    ? st.delete_created_nodes
                       : t.kind == MutationTargetKind::ExistingNode ? st.delete_existing_nodes
                       : t.kind == MutationTargetKind::CreatedEdge  ? st.delete_created_edges
                                                                    : st.delete_existing_edges;
  if (!set.contains(t.value)) {
    st.ops.add(1);
    set.insert(t.value);
  }
}

// The edges of the stored nodes a statement deletes, as the commit would read them for each node
// alone, all read in one walk of each source: one list per node (handed to the commit with the
// node's delete, which then need not read them again) and their union, ascending and distinct
// (an edge between two deleted nodes is one cascaded element).
struct StoredNodeEdges {
  std::vector<std::shared_ptr<const TxnIncidentEdges>> each;
  std::vector<uint64_t> incident;
};

// `nodes` ascending and distinct.
StoredNodeEdges read_stored_node_edges(const ReadView& snapshot, std::span<const uint64_t> nodes) {
  std::vector<std::vector<uint64_t>> each =
      merged_incident_edges_of_each(source_list_of(snapshot), nodes, Direction::Both, std::nullopt);
  StoredNodeEdges out;
  size_t total = 0;
  for (const std::vector<uint64_t>& ids : each) total += ids.size();
  out.incident.reserve(total);
  // The lists share one block, which lives as long as the last delete that holds one of them.
  const auto block = std::make_shared<std::vector<TxnIncidentEdges>>(each.size());
  out.each.reserve(each.size());
  for (size_t i = 0; i < each.size(); ++i) {
    TxnIncidentEdges& edges = (*block)[i];
    edges.visible_seq = snapshot.visible_seq;
    out.incident.insert(out.incident.end(), each[i].begin(), each[i].end());
    edges.ids = std::move(each[i]);
    out.each.emplace_back(block, &edges);
  }
  radix_sort(out.incident, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
  out.incident.erase(std::unique(out.incident.begin(), out.incident.end()), out.incident.end());
  return out;
}

struct Cascade {
  MutationIdSet existing_edges;
  MutationIdSet created_edges;
  // Each deleted stored node's edges in the snapshot, in the order of delete_existing_nodes:
  // handed to the commit with the node's delete, which then need not read them again.
  std::vector<std::shared_ptr<const TxnIncidentEdges>> node_edges;
};

// Edges that go with deleted nodes. A created edge is matched to deleted nodes through sets of
// the deleted ids and locals, so the pass is linear in the created edges whatever the number of
// deleted nodes.
Cascade collect_detach_delete_edges(const ReadView& snapshot, MutationExecState& st) {
  Cascade out;
  std::set<std::string, std::less<>> deleted_locals;
  for (uint64_t i : st.delete_created_nodes) {
    if (i < st.created_nodes.size()) deleted_locals.insert(st.created_nodes[i].local);
  }
  const auto goes_with_deleted = [&](const TxnNodeRef& r) {
    if (r.kind == TxnNodeRef::Kind::Id) return st.delete_existing_nodes.contains(r.id);
    if (r.kind == TxnNodeRef::Kind::Local) return r.local.is_alias() && deleted_locals.contains(r.local.alias);
    return false;
  };
  // A target met once is no duplicate: a cascaded edge adds to the count only of an edge the
  // statement targeted itself, and enters no count of its own.
  const auto count_again = [&](MutationTargetKind kind, uint64_t id) {
    if (const auto it = st.target_counts.find(MutationTarget{kind, id}); it != st.target_counts.end()) ++it->second;
  };
  if (!st.delete_existing_nodes.empty() || !deleted_locals.empty()) {
    for (uint64_t j = 0; j < st.created_edges.size(); ++j) {
      const CreatedEdge& e = st.created_edges[j];
      if (!goes_with_deleted(e.from) && !goes_with_deleted(e.to)) continue;
      out.created_edges.insert(out.created_edges.end(), j);
      count_again(MutationTargetKind::CreatedEdge, j);
      if (!st.delete_created_edges.contains(j)) st.ops.add(1);
    }
  }
  if (!st.delete_existing_nodes.empty()) {
    const std::vector<uint64_t> nodes(st.delete_existing_nodes.begin(), st.delete_existing_nodes.end());
    StoredNodeEdges edges = read_stored_node_edges(snapshot, nodes);
    out.node_edges = std::move(edges.each);
    for (uint64_t id : edges.incident) {
      count_again(MutationTargetKind::ExistingEdge, id);
      if (!st.delete_existing_edges.contains(id)) st.ops.add(1);
    }
    // Ascending and distinct: each id goes in at the set's end.
    out.existing_edges.insert(edges.incident.begin(), edges.incident.end());
  }
  return out;
}

std::vector<TxnOp> stage_mutation_deletes(const MutationExecState& st, const Cascade& cascade) {
  std::vector<TxnOp> out;
  // Every intent at most once: one allocation rather than a vector regrown over large variants.
  out.reserve(st.delete_existing_edges.size() + st.delete_created_edges.size() + st.delete_existing_nodes.size() +
              st.delete_created_nodes.size());
  for (uint64_t id : st.delete_existing_edges) {
    if (!cascade.existing_edges.contains(id)) out.push_back(TxnDeleteEdge{TxnEdgeRef::of_id(id)});
  }
  for (uint64_t j : st.delete_created_edges) {
    if (cascade.created_edges.contains(j)) continue;
    if (j >= st.created_edges.size()) throw EngineError::invalid_operation("GQL created mutation target is missing");
    const CreatedEdge& e = st.created_edges[j];
    if (!e.local) {
      throw EngineError::invalid_operation("GQL DELETE of a created edge requires an aliased transaction local");
    }
    out.push_back(TxnDeleteEdge{TxnEdgeRef::of_local(TxnLocalRef::of_alias(*e.local))});
  }
  size_t at = 0;
  for (uint64_t id : st.delete_existing_nodes) {
    TxnDeleteNode d{TxnNodeRef::of_id(id)};
    if (at < cascade.node_edges.size()) d.begin_edges = cascade.node_edges[at];
    ++at;
    out.push_back(std::move(d));
  }
  for (uint64_t i : st.delete_created_nodes) {
    if (i >= st.created_nodes.size()) throw EngineError::invalid_operation("GQL created mutation target is missing");
    out.push_back(TxnDeleteNode{TxnNodeRef::of_local(TxnLocalRef::of_alias(st.created_nodes[i].local))});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// CREATE.

// resolve_create_endpoint into `out`; false when the binding is null.
bool resolve_create_endpoint_into(const MutationRow& row, const std::string& alias, const std::vector<CreatedNode>& created,
                                  TxnNodeRef& out) {
  if (const auto* c = find_binding(row.created_node_aliases, alias)) {
    if (*c >= created.size()) throw EngineError::invalid_operation("GQL created mutation target is missing");
    out.kind = TxnNodeRef::Kind::Local;
    out.local = TxnLocalRef::of_alias(created[*c].local);
    return true;
  }
  if (const auto* b = find_binding(row.node_bindings, alias)) {
    if (!*b) return false;
    out.kind = TxnNodeRef::Kind::Id;
    out.id = **b;
    return true;
  }
  throw EngineError::invalid_operation(fmt::format("GQL CREATE endpoint alias '{}' was not materialized", alias));
}

const GraphRowValue* create_value(const MutationRow& row, const std::map<std::string, uint64_t, std::less<>>& props,
                                  std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : &row_slot(row, it->second);
}

// Per pattern of a CREATE clause, the stored-node aliases it names: a row that binds one of them
// to null creates nothing for the pattern. The same for every row, so found once per clause.
std::vector<std::vector<std::string_view>> create_bound_aliases(const GqlMutationPlan& plan,
                                                               const MutationOperation::Create& op) {
  std::vector<std::vector<std::string_view>> out(op.patterns.size());
  for (size_t i = 0; i < op.patterns.size(); ++i) {
    for (const MutationCreateNode& n : op.patterns[i].nodes) {
      if (n.creates_new || alias_created(plan, n.alias) || !plan.target_aliases.contains(n.alias)) continue;
      out[i].push_back(n.alias);
    }
  }
  return out;
}

void create_for_row(const MutationOperation::Create& op, const std::vector<std::vector<std::string_view>>& bound_aliases,
                    MutationRow& row, uint64_t row_index, MutationExecState& st, const MutationExecOptions& options) {
  for (uint64_t item_index = 0; item_index < op.patterns.size(); ++item_index) {
    const MutationCreatePattern& item = op.patterns[item_index];
    if (!row.node_bindings.empty()) {
      bool skip = false;
      for (std::string_view alias : bound_aliases[item_index]) {
        const auto* b = find_binding(row.node_bindings, alias);
        if (b != nullptr && !*b) {
          skip = true;
          break;
        }
      }
      if (skip) {
        ++st.skipped_null_targets;
        continue;
      }
    }
    for (const MutationCreateNode& position : item.nodes) {
      if (!position.creates_new) continue;
      st.ops.add(1);
      CreatedNode n;
      n.local = fmt::format("__gql_create_node_{}_{}_{}", row_index, item_index, position.alias);
      const GraphRowValue* key = create_value(row, position.properties, "key");
      if (key == nullptr) throw EngineError::invalid_operation("CREATE node requires key metadata");
      if (key->kind() != RowKind::String || std::get<5>(key->storage).empty()) {
        throw EngineError::invalid_operation("GQL CREATE node key must be a non-empty string");
      }
      n.key = std::get<5>(key->storage);
      if (const GraphRowValue* w = create_value(row, position.properties, "weight")) n.weight = coerce_create_weight(*w, "node weight");
      for (const auto& [k, ref] : position.properties) {
        if (k == "key" || k == "weight") continue;
        n.props.insert_or_assign(k, build_create_property_value(row_slot(row, ref)));
      }
      n.labels = position.labels;
      const uint64_t index = st.created_nodes.size();
      st.created_nodes.push_back(std::move(n));
      row.created_node_aliases.insert_or_assign(position.alias, index);
      add_row_index(row.created_nodes, index);
    }
    for (uint64_t edge_index = 0; edge_index < item.relationships.size(); ++edge_index) {
      const MutationCreateRelationship& position = item.relationships[edge_index];
      // The record is made where it stays and its endpoints resolved into it; a row that binds
      // an endpoint to null takes it back (a failure fails the whole statement, whose records
      // are then dropped).
      const uint64_t index = st.created_edges.size();
      CreatedEdge& e = st.created_edges.emplace_back();
      if (!resolve_create_endpoint_into(row, position.from_alias, st.created_nodes, e.from) ||
          !resolve_create_endpoint_into(row, position.to_alias, st.created_nodes, e.to)) {
        st.created_edges.pop_back();
        continue;
      }
      const TxnNodeRef* from = &e.from;
      const TxnNodeRef* to = &e.to;
      if (position.alias) e.local = fmt::format("__gql_create_edge_{}_{}_{}_{}", row_index, item_index, edge_index, *position.alias);
      st.ops.add(1);
      e.valid_from = options.now;
      e.valid_to = kMaxMillis;
      if (!position.properties.empty()) {
        if (const GraphRowValue* w = create_value(row, position.properties, "weight")) e.weight = coerce_create_weight(*w, "edge weight");
        if (const GraphRowValue* v = create_value(row, position.properties, "valid_from")) {
          e.valid_from = coerce_epoch_millis(*v, "CREATE", "valid_from");
        }
        if (const GraphRowValue* v = create_value(row, position.properties, "valid_to")) {
          e.valid_to = coerce_epoch_millis(*v, "CREATE", "valid_to");
        }
      }
      if (e.valid_from >= e.valid_to) {
        throw EngineError::invalid_operation("GQL CREATE edge validity window requires valid_from < valid_to");
      }
      for (const auto& [k, ref] : position.properties) {
        if (k == "weight" || k == "valid_from" || k == "valid_to") continue;
        e.props.insert_or_assign(k, build_create_property_value(row_slot(row, ref)));
      }
      e.label = position.rel_type;
      if (options.edge_uniqueness) {
        CreateEdgeTriple triple{*from, *to, position.rel_type};
        if (st.statement_edge_triples.contains(triple)) {
          throw EngineError::invalid_operation(fmt::format("duplicate edge CREATE target ({}, {}, {}) in one statement",
                                                           txn_node_ref_text(*from), txn_node_ref_text(*to), position.rel_type));
        }
        st.statement_edge_triples.insert(std::move(triple));
        if (from->kind == TxnNodeRef::Kind::Id && to->kind == TxnNodeRef::Kind::Id) {
          st.existing_endpoint_triples.emplace(from->id, to->id, position.rel_type);
        }
      }
      e.alias = position.alias;
      add_row_index(row.created_edges, index);
      if (position.alias) row.created_edge_aliases.insert_or_assign(*position.alias, index);
    }
  }
}

std::set<std::pair<std::string, std::string>> check_created_node_keys(const std::vector<CreatedNode>& created) {
  std::set<std::pair<std::string, std::string>> keys;
  for (const CreatedNode& n : created) {
    for (const std::string& l : n.labels) {
      if (!keys.emplace(l, n.key).second) {
        throw EngineError::invalid_operation(fmt::format("duplicate node CREATE target ({}, {}) in one statement", l, n.key));
      }
    }
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Statistics, staged creates and replacements.

bool contains_label(const std::vector<std::string>& labels, const std::string& l) {
  return std::find(labels.begin(), labels.end(), l) != labels.end();
}

// Keys of `working` that are new or hold another value, and keys of `snapshot` that are gone.
// Both maps keep their keys in order, so one walk over the two pairs their entries up.
std::pair<uint64_t, uint64_t> property_changes(const PropertyMap& working, const PropertyMap& snapshot) {
  uint64_t set = 0;
  uint64_t removed = 0;
  auto w = working.begin();
  auto s = snapshot.begin();
  while (w != working.end() || s != snapshot.end()) {
    if (s == snapshot.end() || (w != working.end() && w->first < s->first)) {
      ++set;
      ++w;
    } else if (w == working.end() || s->first < w->first) {
      ++removed;
      ++s;
    } else {
      if (!prop_values_identical(s->second, w->second)) ++set;
      ++w;
      ++s;
    }
  }
  return {set, removed};
}

GqlMutationStats compute_mutation_stats(const MutationExecState& st, const IdLookup& deleted_existing_edges,
                                        const IdLookup& deleted_created_edges, const IdLookup& changed_nodes,
                                        const IdLookup& changed_edges) {
  GqlMutationStats s;
  s.nodes_created = st.created_nodes.size() - std::min(st.created_nodes.size(), st.delete_created_nodes.size());
  s.edges_created = st.created_edges.size() - std::min(st.created_edges.size(), deleted_created_edges.size());
  s.nodes_deleted = st.delete_existing_nodes.size();
  s.edges_deleted = deleted_existing_edges.size();
  for (uint64_t i = 0; i < st.created_nodes.size(); ++i) {
    if (st.delete_created_nodes.contains(i)) continue;
    s.labels_added += st.created_nodes[i].labels.size();
    s.properties_set += st.created_nodes[i].props.size();
  }
  for (uint64_t j = 0; j < st.created_edges.size(); ++j) {
    if (!deleted_created_edges.contains(j)) s.properties_set += st.created_edges[j].props.size();
  }
  for (const auto& [id, n] : st.existing_nodes) {
    if (st.delete_existing_nodes.contains(id)) continue;
    if (changed_nodes.contains(id)) ++s.nodes_updated;
    const std::vector<std::string>& before = snapshot_label_names(n);
    for (const std::string& l : n.labels) s.labels_added += contains_label(before, l) ? 0 : 1;
    for (const std::string& l : before) s.labels_removed += contains_label(n.labels, l) ? 0 : 1;
    const auto [set, removed] = property_changes(n.props, n.snapshot.props);
    s.properties_set += set;
    s.properties_removed += removed;
  }
  for (const auto& [id, e] : st.existing_edges) {
    if (deleted_existing_edges.contains(id)) continue;
    if (changed_edges.contains(id)) ++s.edges_updated;
    const auto [set, removed] = property_changes(e.props, e.snapshot.props);
    s.properties_set += set;
    s.properties_removed += removed;
  }
  s.skipped_null_targets = st.skipped_null_targets;
  for (const auto& [target, count] : st.target_counts) {
    if (count >= 1) s.duplicate_targets += count - 1;
  }
  return s;
}

// A record's field for a staged operation: moved out when the record is not read again (`take`),
// copied otherwise.
template <typename T>
T hand_over(T& field, bool take) {
  return take ? std::move(field) : T(field);
}

std::vector<TxnOp> stage_created_locals(MutationExecState& st, bool take) {
  std::vector<TxnOp> out;
  out.reserve(st.created_nodes.size() + st.created_edges.size());
  for (CreatedNode& n : st.created_nodes) {
    TxnUpsertNode u;
    u.labels = hand_over(n.labels, take);
    u.key = hand_over(n.key, take);
    u.props = hand_over(n.props, take);
    u.weight = n.weight;
    u.alias = hand_over(n.local, take);
    out.push_back(std::move(u));
  }
  for (CreatedEdge& e : st.created_edges) {
    TxnUpsertEdge u;
    u.from = hand_over(e.from, take);
    u.to = hand_over(e.to, take);
    u.label = hand_over(e.label, take);
    u.props = hand_over(e.props, take);
    u.weight = e.weight;
    u.valid_from = e.valid_from;
    u.valid_to = e.valid_to;
    u.alias = hand_over(e.local, take);
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<TxnReplacement> build_replacement_ops(MutationExecState& st, const IdLookup& deleted_existing_edges,
                                                  const IdLookup& changed_nodes, const IdLookup& changed_edges,
                                                  bool take) {
  std::vector<TxnReplacement> out;
  out.reserve(st.touched_existing_nodes.order.size() + st.touched_existing_edges.order.size());
  for (uint64_t id : st.touched_existing_nodes.order) {
    if (st.delete_existing_nodes.contains(id)) continue;
    if (!changed_nodes.contains(id)) continue;
    auto it = st.existing_nodes.find_near(st.existing_node_hint, id);  // changed ones are all loaded
    st.ops.add(1);
    LoadedNode& n = it->second;
    TxnReplaceNode& r = std::get<TxnReplaceNode>(out.emplace_back(std::in_place_type<TxnReplaceNode>));
    r.id = id;
    r.labels = hand_over(n.labels, take);
    r.key = hand_over(n.snapshot.key, take);
    r.props = hand_over(n.props, take);
    r.weight = n.weight;
    r.created_at = n.snapshot.created_at;
    // Loaded from the transaction's begin view: the commit need not read the record again.
    r.begin_labels = n.snapshot.labels;
    r.dense_vector = hand_over(n.dense_vector, take);
    r.sparse_vector = hand_over(n.sparse_vector, take);
  }
  for (uint64_t id : st.touched_existing_edges.order) {
    if (deleted_existing_edges.contains(id)) continue;
    if (!changed_edges.contains(id)) continue;
    auto it = st.existing_edges.find_near(st.existing_edge_hint, id);  // changed ones are all loaded
    st.ops.add(1);
    LoadedEdge& e = it->second;
    TxnReplaceEdge& r = std::get<TxnReplaceEdge>(out.emplace_back(std::in_place_type<TxnReplaceEdge>));
    r.id = id;
    r.from = e.snapshot.from;
    r.to = e.snapshot.to;
    r.label = hand_over(e.label, take);
    r.props = hand_over(e.props, take);
    r.weight = e.weight;
    r.created_at = e.snapshot.created_at;
    r.valid_from = e.valid_from;
    r.valid_to = e.valid_to;
  }
  return out;
}

// The row counts in `mutation_rows` when something it did or names survives the statement.
bool row_effective(const MutationRow& row, const MutationExecState& st, const IdLookup& deleted_created_edges,
                   const IdLookup& deleted_existing_edges, const IdLookup& changed_nodes, const IdLookup& changed_edges) {
  for (uint64_t i : row.created_nodes) {
    if (!st.delete_created_nodes.contains(i)) return true;
  }
  for (uint64_t j : row.created_edges) {
    if (!deleted_created_edges.contains(j)) return true;
  }
  for (uint64_t i : row.touched_created_nodes) {
    if (!st.delete_created_nodes.contains(i)) return true;
  }
  for (uint64_t j : row.touched_created_edges) {
    if (!deleted_created_edges.contains(j)) return true;
  }
  for (const auto& [alias, id] : row.node_bindings) {
    if (id && (st.delete_existing_nodes.contains(*id) || changed_nodes.contains(*id))) return true;
  }
  for (const auto& [alias, id] : row.edge_bindings) {
    if (id && (deleted_existing_edges.contains(*id) || changed_edges.contains(*id))) return true;
  }
  for (const auto& [alias, i] : row.created_node_aliases) {
    if (st.delete_created_nodes.contains(i)) return true;
  }
  for (const auto& [alias, j] : row.created_edge_aliases) {
    if (deleted_created_edges.contains(j)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// A statement that only sets properties of stored nodes (mutation_sets_node_properties_only).
//
// It does what the general execution does for such a statement, in one pass over the rows and
// with per-node arrays in place of the statement-wide tables: each item evaluates (or reads) its
// value, resolves its target and edits the node's working copy, which remembers the value a key
// held before its first edit. A node then changed if one of the keys it edited holds another
// value than before (a value set and set back again changes nothing), and its properties set and
// removed are counted over those keys alone, since no other key differs from the snapshot.

// What the statement did to one loaded node, by its position in the loaded map.
struct NodePropertyEdits {
  uint64_t named = 0;  // how often a row named it
  bool touched = false;
  bool changed = false;
  // The keys edited, each with the value it held before its first edit (none: absent).
  absl::InlinedVector<std::pair<const std::string*, std::optional<PropValue>>, 1> before;

  void remember(const std::string& key, const PropValue* old) {
    for (const auto& [k, v] : before) {
      if (*k == key) return;
    }
    before.emplace_back(&key, old != nullptr ? std::optional<PropValue>(*old) : std::nullopt);
  }
};

// The rows the pass reads, MutationRow or flat: `size()`, `value(row, ref, state)` (the value of an
// expression, or its error), `node_column(alias)` (a handle for the alias, found once per item),
// `binding(row, column)` (the row's binding, null when the row has none) and `binds_changed(row,
// changed)` (whether a node the row binds is one `changed(id)` accepts).
template <typename Rows>
MutationExecution run_node_property_sets(const GqlMutationPlan& plan, Rows& rows, MutationPreload preload,
                                         const MutationExecOptions& options) {
  LoadedNodeMap& nodes = preload.nodes;
  std::vector<NodePropertyEdits> edits(nodes.size());
  // What the passes below read of node `at`: its entry and its edits.
  const auto ask = [&](size_t at, bool values) {
    prefetch_loaded_node(nodes, at, values);
    if (at < edits.size()) prefetch_line(&edits[at]);
  };
  std::vector<size_t> touched;  // positions in first-touch order
  touched.reserve(nodes.size());
  uint64_t skipped_null_targets = 0;
  size_t hint = 0;
  // Only an expression the rows do not hold reads the state, to refuse it as the general
  // execution does.
  const MutationExecState no_state;
  for (const MutationOperation& op : plan.operations) {
    const auto& set = std::get<MutationOperation::Set>(op.value);
    std::vector<typename Rows::Column> targets;
    targets.reserve(set.items.size());
    for (const MutationSetAction& item : set.items) {
      targets.push_back(rows.node_column(std::get<MutationSetAction::Property>(item.value).alias));
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      // Rows mostly name the loaded nodes in id order, one position further each.
      ask(hint + 2 * kLoadedNodesAhead, false);
      ask(hint + kLoadedNodesAhead, true);
      for (size_t i = 0; i < set.items.size(); ++i) {
        const auto& p = std::get<MutationSetAction::Property>(set.items[i].value);
        GraphRowValue evaluated;
        const GraphRowValue& v = rows.value(r, p.expr, no_state, evaluated);
        const std::optional<uint64_t>* binding = rows.binding(r, targets[i]);
        if (binding == nullptr) {
          throw EngineError::invalid_operation(
              fmt::format("GQL mutation node target alias '{}' was not materialized", p.alias));
        }
        if (!*binding) {
          ++skipped_null_targets;
          continue;
        }
        const auto it = nodes.find_near(hint, **binding);
        if (it == nodes.end()) throw EngineError::invalid_operation("GQL existing mutation target is missing");
        const size_t at = static_cast<size_t>(it - nodes.begin());
        NodePropertyEdits& e = edits[at];
        ++e.named;
        if (!e.touched) {
          e.touched = true;
          touched.push_back(at);
        }
        PropertyMap& props = it->second.props;
        if (v.is_null()) {
          if (const PropValue* old = props.find(p.key)) {
            e.remember(p.key, old);
            props.erase(p.key);
          }
          continue;
        }
        PropValue next = build_create_property_value(v);
        PropValue* old = props.find(p.key);
        if (old != nullptr && prop_values_identical(*old, next)) continue;
        e.remember(p.key, old);
        if (old != nullptr) {
          *old = std::move(next);  // remembered above: the entry takes the new value in place
        } else {
          props.insert_or_assign(p.key, std::move(next));
        }
      }
    }
  }

  MutationExecution out;
  GqlMutationStats& stats = out.stats;
  // The changed nodes' ids, ascending, for the row count: it then reads neither the entries nor
  // their edits again.
  std::vector<uint64_t> changed_ids;
  changed_ids.reserve(touched.size());
  for (size_t t = 0; t < touched.size(); ++t) {
    if (t + 2 * kLoadedNodesAhead < touched.size()) ask(touched[t + 2 * kLoadedNodesAhead], false);
    if (t + kLoadedNodesAhead < touched.size()) ask(touched[t + kLoadedNodesAhead], true);
    const size_t at = touched[t];
    NodePropertyEdits& e = edits[at];
    const PropertyMap& props = nodes.begin()[static_cast<std::ptrdiff_t>(at)].second.props;
    for (const auto& [key, was] : e.before) {
      const PropValue* now = props.find(*key);
      if (now == nullptr) {
        if (was) {
          ++stats.properties_removed;
          e.changed = true;
        }
      } else if (!was || !prop_values_identical(*was, *now)) {
        ++stats.properties_set;
        e.changed = true;
      }
    }
    if (e.changed) {
      ++stats.nodes_updated;
      changed_ids.push_back(nodes.begin()[static_cast<std::ptrdiff_t>(at)].first);
    }
    stats.duplicate_targets += e.named - 1;
  }
  stats.skipped_null_targets = skipped_null_targets;
  // First touches follow the rows, which mostly come in id order.
  if (!std::is_sorted(changed_ids.begin(), changed_ids.end())) std::sort(changed_ids.begin(), changed_ids.end());

  // A row counts when a node it binds changed (only loaded nodes can have).
  size_t row_hint = 0;
  const auto changed = [&](uint64_t id) {
    if (row_hint < changed_ids.size() && changed_ids[row_hint] == id) return true;
    if (row_hint + 1 < changed_ids.size() && changed_ids[row_hint + 1] == id) {
      ++row_hint;
      return true;
    }
    const auto it = std::lower_bound(changed_ids.begin(), changed_ids.end(), id);
    if (it == changed_ids.end() || *it != id) return false;
    row_hint = static_cast<size_t>(it - changed_ids.begin());
    return true;
  };
  for (size_t r = 0; r < rows.size(); ++r) stats.mutation_rows += rows.binds_changed(r, changed) ? 1 : 0;

  // The replacements in first-touch order, each the node's begin record with the working copy's
  // values: the commit takes them as one batch of records that keep their labels, key and
  // created_at.
  MutationOpCounter ops;
  ops.cap = options.max_mutation_ops;
  TxnReplaceNodeRecords batch;
  batch.records.reserve(stats.nodes_updated);
  for (size_t t = 0; t < touched.size(); ++t) {
    if (t + kLoadedNodesAhead < touched.size()) ask(touched[t + kLoadedNodesAhead], false);
    const size_t at = touched[t];
    if (!edits[at].changed) continue;
    ops.add(1);
    auto& [id, n] = nodes.begin()[static_cast<std::ptrdiff_t>(at)];
    NodeRecord& r = batch.records.emplace_back(std::move(n.snapshot));
    r.id = id;
    r.props = std::move(n.props);
    r.weight = n.weight;
    r.dense_vector = std::move(n.dense_vector);
    r.sparse_vector = std::move(n.sparse_vector);
  }
  const uint64_t total = batch.records.size();
  if (total > options.max_mutation_ops) throw mutation_cap_exceeded_error("max_mutation_ops", total, options.max_mutation_ops);
  if (!batch.records.empty()) out.replacements.emplace_back(std::move(batch));
  stats.mutation_ops = total;
  out.read_count = add_saturating(preload.node_reads, preload.edge_reads);
  return out;
}

// MutationRow rows for run_node_property_sets.
struct MutationRowsAccess {
  using Column = std::string_view;
  const GqlMutationPlan& plan;
  const GqlParamMap& params;
  const MutationExecOptions& options;
  std::vector<MutationRow>& rows;

  size_t size() const { return rows.size(); }
  // A value the row already holds is read where it is rather than copied.
  const GraphRowValue& value(size_t r, uint64_t ref, const MutationExecState& state, GraphRowValue& evaluated) const {
    if (const GraphRowValue* held = precomputed_slot(plan, rows[r], ref)) return *held;
    evaluated = eval_merge_action_value(plan, params, rows[r], ref, state, options.runtime_eval);
    return evaluated;
  }
  Column node_column(std::string_view alias) const { return alias; }
  const std::optional<uint64_t>* binding(size_t r, Column alias) const { return find_binding(rows[r].node_bindings, alias); }
  template <typename Changed>
  bool binds_changed(size_t r, Changed&& changed) {
    MutationRow& row = rows[r];
    for (const auto& [alias, id] : row.node_bindings) {
      if (id && changed(*id)) {
        row.effective = true;
        break;
      }
    }
    return row.effective;
  }
};

// Flat rows for run_node_property_sets. A value a row does not hold fails as
// eval_merge_action_value fails for it (the pass only runs when no value is evaluated at run time).
struct FlatRowsAccess {
  using Column = std::optional<size_t>;
  const GqlMutationPlan& plan;
  const MutationFlatRows& rows;

  size_t size() const { return rows.count; }
  const GraphRowValue& value(size_t r, uint64_t ref, const MutationExecState&, GraphRowValue&) const {
    if (const GraphRowValue* held = rows.value(r, ref)) return *held;
    if (ref >= plan.expression_columns.size()) {
      throw EngineError::invalid_operation(
          fmt::format("GQL mutation expression ref #{} is missing from the execution plan", ref));
    }
    throw EngineError::invalid_operation(fmt::format("GQL mutation expression ref #{} is missing from execution row", ref));
  }
  Column node_column(std::string_view alias) const { return rows.node_column(alias); }
  const std::optional<uint64_t>* binding(size_t r, Column column) const {
    return column ? &rows.node_id(r, *column) : nullptr;
  }
  template <typename Changed>
  bool binds_changed(size_t r, Changed&& changed) const {
    for (size_t c = 0; c < rows.node_aliases.size(); ++c) {
      const std::optional<uint64_t>& id = rows.node_id(r, c);
      if (id && changed(*id)) return true;
    }
    return false;
  }
};

MutationExecution execute_node_property_sets(const GqlMutationPlan& plan, const GqlParamMap& params,
                                             std::vector<MutationRow> rows, MutationPreload preload,
                                             const MutationExecOptions& options) {
  MutationRowsAccess access{plan, params, options, rows};
  MutationExecution out = run_node_property_sets(plan, access, std::move(preload), options);
  out.rows = std::move(rows);
  return out;
}

}  // namespace

std::optional<TxnNodeRef> resolve_create_endpoint(const MutationRow& row, const std::string& alias,
                                                  const std::vector<CreatedNode>& created) {
  if (const auto* c = find_binding(row.created_node_aliases, alias)) {
    if (*c >= created.size()) throw EngineError::invalid_operation("GQL created mutation target is missing");
    return TxnNodeRef::of_local(TxnLocalRef::of_alias(created[*c].local));
  }
  if (const auto* b = find_binding(row.node_bindings, alias)) {
    if (!*b) return std::nullopt;
    return TxnNodeRef::of_id(**b);
  }
  throw EngineError::invalid_operation(fmt::format("GQL CREATE endpoint alias '{}' was not materialized", alias));
}

void collect_expression_aliases(const GqlMutationPlan& plan, const GqlExpr& e, std::set<std::string>& nodes,
                                std::set<std::string>& edges) {
  std::visit(Overloaded{
                 [&](const GqlExpr::Variable& v) {
                   auto it = plan.target_aliases.find(v.name);
                   if (it == plan.target_aliases.end() || it->second.created) return;
                   if (it->second.kind == GqlAliasKind::Node) nodes.emplace(v.name);
                   if (it->second.kind == GqlAliasKind::Edge) edges.emplace(v.name);
                 },
                 [&](const GqlExpr::Property& p) { collect_expression_aliases(plan, *p.base, nodes, edges); },
                 [&](const GqlExpr::Unary& u) { collect_expression_aliases(plan, *u.operand, nodes, edges); },
                 [&](const GqlExpr::IsNull& n) { collect_expression_aliases(plan, *n.operand, nodes, edges); },
                 [&](const GqlExpr::Binary& b) {
                   collect_expression_aliases(plan, *b.left, nodes, edges);
                   collect_expression_aliases(plan, *b.right, nodes, edges);
                 },
                 [&](const GqlExpr::FunctionCall& f) {
                   for (const GqlExpr& a : f.arguments) collect_expression_aliases(plan, a, nodes, edges);
                 },
                 [&](const GqlExpr::Aggregate& a) {
                   if (a.argument) collect_expression_aliases(plan, **a.argument, nodes, edges);
                 },
                 [&](const GqlExpr::Case& c) {
                   if (c.operand) collect_expression_aliases(plan, **c.operand, nodes, edges);
                   for (const GqlCaseBranch& b : c.branches) {
                     collect_expression_aliases(plan, b.when, nodes, edges);
                     collect_expression_aliases(plan, b.then, nodes, edges);
                   }
                   if (c.else_) collect_expression_aliases(plan, **c.else_, nodes, edges);
                 },
                 [&](const GqlExpr::List& l) {
                   for (const GqlExpr& i : l.items) collect_expression_aliases(plan, i, nodes, edges);
                 },
                 [&](const GqlExpr::Map& m) {
                   for (const GqlMapEntry& en : m.map.entries) collect_expression_aliases(plan, en.value, nodes, edges);
                 },
                 [](const auto&) {},
             },
             e.node);
}

void apply_gql_set_items(const GqlMutationPlan& plan, const GqlParamMap& params, MutationExecState& state,
                         MutationRow& row, const std::vector<MutationSetAction>& items,
                         const MutationRuntimeEvaluator* runtime_eval) {
  apply_set_actions(plan, params, state, row, items, runtime_eval);
}

GraphRowValue eval_merge_action_value(const GqlMutationPlan& plan, const GqlParamMap& params, const MutationRow& row,
                                      uint64_t ref, const MutationExecState& state,
                                      const MutationRuntimeEvaluator* runtime_eval) {
  if (ref >= plan.expression_columns.size()) {
    throw EngineError::invalid_operation(fmt::format("GQL mutation expression ref #{} is missing from the execution plan", ref));
  }
  const MutationExpressionColumn& column = plan.expression_columns[ref];
  if (!column.runtime_evaluated()) return row_slot(row, ref);
  // Run-time values come from the GQL evaluator, which reads the statement's working records.
  if (runtime_eval == nullptr || !*runtime_eval) {
    throw EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} needs the mutation evaluator, which this call was not given", ref));
  }
  GraphRowValue value = (*runtime_eval)(plan, params, row, ref, state);
  if (row_value_holds_graph_kind(value)) {
    throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                    "GQL MERGE action expression must produce a scalar, list, map, or null value",
                                    column.source.span);
  }
  return eval_mutation_operation_expr(std::move(value));
}

void check_mutation_row_count(uint64_t rows, bool stopped_early, uint64_t max_mutation_rows,
                              uint64_t max_intermediate_bindings) {
  if (stopped_early) {
    const bool rows_smaller = max_mutation_rows < max_intermediate_bindings;
    throw mutation_cap_exceeded_error(rows_smaller ? "max_mutation_rows" : "max_intermediate_bindings",
                                      add_saturating(rows, 1), std::min(max_mutation_rows, max_intermediate_bindings));
  }
  if (rows > max_mutation_rows) throw mutation_cap_exceeded_error("max_mutation_rows", rows, max_mutation_rows);
}

bool mutation_sets_node_properties_only(const GqlMutationPlan& plan, bool keep_records) {
  if (keep_records || !plan.read_prefix || plan.operations.empty()) return false;
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (c.runtime_evaluated()) return false;
  }
  for (const MutationOperation& op : plan.operations) {
    const auto* set = std::get_if<MutationOperation::Set>(&op.value);
    if (set == nullptr) return false;
    for (const MutationSetAction& item : set->items) {
      const auto* p = std::get_if<MutationSetAction::Property>(&item.value);
      if (p == nullptr || p->target_kind != GqlAliasKind::Node || p->key == "weight" || alias_created(plan, p->alias)) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// The stored-element aliases whose bound records are loaded, found once for all rows (the ids are
// sorted and made distinct after, so the order they are gathered in is free).
std::pair<std::set<std::string>, std::set<std::string>> preload_aliases(const GqlMutationPlan& plan) {
  std::set<std::string> nodes;
  std::set<std::string> edges;
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (c.runtime_evaluated()) collect_expression_aliases(plan, c.source, nodes, edges);
  }
  const auto target = [&](const std::string& alias, GqlAliasKind kind) {
    if (alias_created(plan, alias)) return;
    if (kind == GqlAliasKind::Node) nodes.insert(alias);
    if (kind == GqlAliasKind::Edge) edges.insert(alias);
  };
  for (const MutationOperation& op : plan.operations) for_each_changed_target(op, true, target);
  return {std::move(nodes), std::move(edges)};
}

MutationPreload load_preload_ids(const GqlMutationPlan& plan, PreloadIds& preload, const ReadView& snapshot,
                                 bool keep_records) {
  preload.finish();
  size_t set_properties = 0;
  for (const MutationOperation& op : plan.operations) {
    if (const auto* s = std::get_if<MutationOperation::Set>(&op.value)) {
      set_properties += std::count_if(s->items.begin(), s->items.end(), [](const MutationSetAction& a) {
        return std::holds_alternative<MutationSetAction::Property>(a.value);
      });
    }
  }
  MutationPreload out;
  out.node_reads = preload.nodes.size();
  out.edge_reads = preload.edges.size();
  out.snapshot_props_kept = !mutation_sets_node_properties_only(plan, keep_records);
  out.nodes = load_snapshot_nodes(snapshot, preload.nodes, std::min<size_t>(set_properties, 16), out.snapshot_props_kept);
  out.edges = load_snapshot_edges(snapshot, preload.edges);
  return out;
}

}  // namespace

MutationPreload preload_mutation_records(const GqlMutationPlan& plan, const std::vector<MutationRow>& rows,
                                         const ReadView& snapshot, bool keep_records) {
  const auto [nodes, edges] = preload_aliases(plan);
  PreloadIds preload;
  preload.nodes.reserve(rows.size() * nodes.size());
  preload.edges.reserve(rows.size() * edges.size());
  for (const MutationRow& row : rows) {
    for (const std::string& a : nodes) {
      if (const auto* b = find_binding(row.node_bindings, a); b != nullptr && *b) preload.nodes.push_back(**b);
    }
    for (const std::string& a : edges) {
      if (const auto* b = find_binding(row.edge_bindings, a); b != nullptr && *b) preload.edges.push_back(**b);
    }
  }
  return load_preload_ids(plan, preload, snapshot, keep_records);
}

MutationPreload preload_flat_mutation_records(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                              const ReadView& snapshot) {
  // Flat rows keep no edge ids, and a statement that only sets node properties loads no edges.
  const auto [nodes, edges] = preload_aliases(plan);
  if (!edges.empty()) throw EngineError::invalid_operation("GQL mutation flat rows hold no edge bindings");
  std::vector<size_t> columns;
  for (const std::string& a : nodes) {
    if (const std::optional<size_t> c = rows.node_column(a)) columns.push_back(*c);
  }
  PreloadIds preload;
  preload.nodes.reserve(rows.count * columns.size());
  for (size_t r = 0; r < rows.count; ++r) {
    for (size_t c : columns) {
      if (const std::optional<uint64_t>& id = rows.node_id(r, c)) preload.nodes.push_back(*id);
    }
  }
  return load_preload_ids(plan, preload, snapshot, false);
}

MutationExecution execute_flat_node_property_sets(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                                  MutationPreload preload, const MutationExecOptions& options) {
  FlatRowsAccess access{plan, rows};
  return run_node_property_sets(plan, access, std::move(preload), options);
}

bool mutation_creates_stored_node_edges_only(const GqlMutationPlan& plan, bool keep_records) {
  if (keep_records || !plan.read_prefix || plan.read_prefix->id_target || plan.operations.empty()) return false;
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (c.runtime_evaluated()) return false;
  }
  for (const MutationOperation& op : plan.operations) {
    const auto* create = std::get_if<MutationOperation::Create>(&op.value);
    if (create == nullptr) return false;
    for (const MutationCreatePattern& pattern : create->patterns) {
      for (const MutationCreateNode& n : pattern.nodes) {
        if (n.creates_new || alias_created(plan, n.alias)) return false;
      }
      for (const MutationCreateRelationship& r : pattern.relationships) {
        if (r.alias || alias_created(plan, r.from_alias) || alias_created(plan, r.to_alias)) return false;
      }
    }
  }
  return true;
}

MutationExecution execute_flat_edge_creates(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                            const MutationExecOptions& options) {
  // What create_for_row does for such a statement, row by row within each clause: no node is
  // created and no edge is aliased, so every endpoint is a row's binding and every edge goes to
  // the transaction as an upsert between stored nodes, in the order made.
  MutationExecution out;
  GqlMutationStats& stats = out.stats;
  MutationOpCounter ops;
  ops.cap = options.max_mutation_ops;
  std::vector<bool> effective(rows.count, false);
  const bool bound_columns = !rows.node_aliases.empty();
  const auto slot = [&](size_t r, uint64_t ref) -> const GraphRowValue& {
    const GraphRowValue* v = rows.value(r, ref);
    if (v == nullptr) {
      throw EngineError::invalid_operation(
          fmt::format("GQL mutation expression ref #{} is missing from execution row", ref));
    }
    return *v;
  };
  // A relationship's property references, found once for every row: the three fields it may
  // set, then its other properties in key order. When every row shares their values (literals
  // and parameters), the properties are built for the first edge, which meets any refusal where
  // it always did, and the later edges take copies.
  struct EdgeValueRefs {
    std::optional<uint64_t> weight, valid_from, valid_to;
    std::vector<std::pair<const std::string*, uint64_t>> props;
    bool props_shared = false;
    std::optional<PropertyMap> shared_props;
  };
  const auto edge_value_refs = [&rows](const MutationCreateRelationship& rel) {
    EdgeValueRefs refs;
    const auto find = [&](std::string_view key) -> std::optional<uint64_t> {
      const auto it = rel.properties.find(key);
      return it == rel.properties.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    };
    refs.weight = find("weight");
    refs.valid_from = find("valid_from");
    refs.valid_to = find("valid_to");
    for (const auto& [key, ref] : rel.properties) {
      if (key == "weight" || key == "valid_from" || key == "valid_to") continue;
      refs.props.emplace_back(&key, ref);
    }
    refs.props_shared = std::all_of(refs.props.begin(), refs.props.end(), [&](const auto& p) {
      return p.second < rows.row_slot.size() && !rows.row_slot[p.second];
    });
    return refs;
  };
  for (const MutationOperation& op : plan.operations) {
    const auto& create = std::get<MutationOperation::Create>(op.value);
    // Per pattern: the columns of the stored-node aliases a null binding skips it for, and per
    // relationship the columns of its endpoints (none: not materialized).
    std::vector<std::vector<size_t>> skip_columns(create.patterns.size());
    std::vector<std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>>> ends(create.patterns.size());
    std::vector<std::vector<EdgeValueRefs>> value_refs(create.patterns.size());
    size_t edges_per_row = 0;
    for (size_t i = 0; i < create.patterns.size(); ++i) {
      const MutationCreatePattern& pattern = create.patterns[i];
      for (const MutationCreateNode& n : pattern.nodes) {
        if (!plan.target_aliases.contains(n.alias)) continue;
        if (const std::optional<size_t> c = rows.node_column(n.alias)) skip_columns[i].push_back(*c);
      }
      for (const MutationCreateRelationship& rel : pattern.relationships) {
        ends[i].emplace_back(rows.node_column(rel.from_alias), rows.node_column(rel.to_alias));
        value_refs[i].push_back(edge_value_refs(rel));
      }
      edges_per_row += pattern.relationships.size();
    }
    out.id_edges.edges.reserve(out.id_edges.edges.size() + rows.count * edges_per_row);
    // Each relationship's type as an index into the run's labels, found once.
    std::vector<std::vector<uint32_t>> label_at(create.patterns.size());
    for (size_t i = 0; i < create.patterns.size(); ++i) {
      for (const MutationCreateRelationship& rel : create.patterns[i].relationships) {
        label_at[i].push_back(TxnPairEdgeRun::name_index(out.id_edges.edge_labels, rel.rel_type));
      }
    }
    for (size_t r = 0; r < rows.count; ++r) {
      for (size_t i = 0; i < create.patterns.size(); ++i) {
        const MutationCreatePattern& pattern = create.patterns[i];
        if (bound_columns) {
          const bool skip = std::any_of(skip_columns[i].begin(), skip_columns[i].end(),
                                        [&](size_t c) { return !rows.node_id(r, c); });
          if (skip) {
            ++stats.skipped_null_targets;
            continue;
          }
        }
        for (size_t k = 0; k < pattern.relationships.size(); ++k) {
          const MutationCreateRelationship& position = pattern.relationships[k];
          const auto endpoint = [&](const std::optional<size_t>& column,
                                    const std::string& alias) -> const std::optional<uint64_t>& {
            if (!column) {
              throw EngineError::invalid_operation(fmt::format("GQL CREATE endpoint alias '{}' was not materialized", alias));
            }
            return rows.node_id(r, *column);
          };
          const std::optional<uint64_t>& from = endpoint(ends[i][k].first, position.from_alias);
          if (!from) continue;
          const std::optional<uint64_t>& to = endpoint(ends[i][k].second, position.to_alias);
          if (!to) continue;
          ops.add(1);
          // Made in place: a refusal below discards the whole execution.
          TxnPairEdge& e = out.id_edges.edges.emplace_back();
          e.staged = 0;
          e.from = *from;
          e.to = *to;
          e.weight = 1.0f;
          int64_t valid_from = options.now;
          int64_t valid_to = kMaxMillis;
          EdgeValueRefs& refs = value_refs[i][k];
          if (refs.weight) e.weight = coerce_create_weight(slot(r, *refs.weight), "edge weight");
          if (refs.valid_from) valid_from = coerce_epoch_millis(slot(r, *refs.valid_from), "CREATE", "valid_from");
          if (refs.valid_to) valid_to = coerce_epoch_millis(slot(r, *refs.valid_to), "CREATE", "valid_to");
          if (valid_from >= valid_to) {
            throw EngineError::invalid_operation("GQL CREATE edge validity window requires valid_from < valid_to");
          }
          e.valid_from = valid_from;
          e.valid_to = valid_to;
          if (refs.shared_props) {
            e.props = *refs.shared_props;
          } else {
            if (!refs.props.empty()) e.props.reserve(refs.props.size());
            for (const auto& [key, ref] : refs.props) e.props.insert_or_assign(*key, build_create_property_value(slot(r, ref)));
            if (refs.props_shared && !refs.props.empty()) refs.shared_props = e.props;
          }
          e.label = label_at[i][k];
          if (options.edge_uniqueness && !out.existing_endpoint_triples.emplace(*from, *to, position.rel_type).second) {
            throw EngineError::invalid_operation(fmt::format("duplicate edge CREATE target ({}, {}, {}) in one statement",
                                                             txn_node_ref_text(TxnNodeRef::of_id(*from)),
                                                             txn_node_ref_text(TxnNodeRef::of_id(*to)),
                                                             position.rel_type));
          }
          stats.properties_set += e.props.size();
          effective[r] = true;
        }
      }
    }
  }
  stats.edges_created = out.id_edges.edges.size();
  stats.mutation_rows = static_cast<uint64_t>(std::count(effective.begin(), effective.end(), true));
  const uint64_t total = out.id_edges.edges.size();
  if (total > options.max_mutation_ops) throw mutation_cap_exceeded_error("max_mutation_ops", total, options.max_mutation_ops);
  stats.mutation_ops = total;
  return out;
}

namespace {

// What decides whether a row took effect: the deleted and the changed elements.
struct MutationEffects {
  const MutationExecState& st;
  const IdLookup& deleted_created_edges;
  const IdLookup& deleted_existing_edges;
  const IdLookup& changed_nodes;
  const IdLookup& changed_edges;
};

// The steps of an execution after its operations ran on `st`: windows, created keys, the
// cascade, statistics, row effects (`mark_rows` flags the rows and returns how many took effect),
// staged operations and replacements, and the totals. `node_reads` and `edge_reads`: the records
// the preload read.
template <typename MarkRows>
MutationExecution finish_mutation_execution(MutationExecState& st, uint64_t node_reads, uint64_t edge_reads,
                                            const ReadView& snapshot, const MutationExecOptions& options,
                                            MarkRows&& mark_rows) {
  // 3-6. Windows, created keys, the cascade and the united edge deletes.
  check_set_validity_window(st.created_edges, st.existing_edges);
  MutationExecution out;
  out.created_node_keys = check_created_node_keys(st.created_nodes);
  const Cascade cascade = collect_detach_delete_edges(snapshot, st);
  IdLookup deleted_existing_edges(st.delete_existing_edges.begin(), st.delete_existing_edges.end());
  deleted_existing_edges.insert(cascade.existing_edges.begin(), cascade.existing_edges.end());
  IdLookup deleted_created_edges(st.delete_created_edges.begin(), st.delete_created_edges.end());
  deleted_created_edges.insert(cascade.created_edges.begin(), cascade.created_edges.end());

  // 7. The changed stored elements, found once, then the statistics.
  IdLookup changed_nodes;
  for (const auto& [id, n] : st.existing_nodes) {
    if (node_record_changed(n)) changed_nodes.insert(id);
  }
  IdLookup changed_edges;
  for (const auto& [id, e] : st.existing_edges) {
    if (edge_record_changed(e)) changed_edges.insert(id);
  }
  out.stats = compute_mutation_stats(st, deleted_existing_edges, deleted_created_edges, changed_nodes, changed_edges);

  // 8. Effect flags.
  out.stats.mutation_rows =
      mark_rows(MutationEffects{st, deleted_created_edges, deleted_existing_edges, changed_nodes, changed_edges});

  // 9-10. Staged creates and delete intents, then the replacements.
  // The delete intents name created records by their locals: taken before the creates may move
  // those out.
  const bool take = !options.keep_records;
  std::vector<TxnOp> deletes = stage_mutation_deletes(st, cascade);
  out.staged = stage_created_locals(st, take);
  if (out.staged.empty()) {
    out.staged = std::move(deletes);
  } else {
    out.staged.insert(out.staged.end(), std::make_move_iterator(deletes.begin()), std::make_move_iterator(deletes.end()));
  }
  out.replacements = build_replacement_ops(st, deleted_existing_edges, changed_nodes, changed_edges, take);

  // 11. The statement total, each set once.
  uint64_t total = 0;
  for (uint64_t n : {uint64_t{st.created_nodes.size()}, uint64_t{st.created_edges.size()}, uint64_t{out.replacements.size()},
                     uint64_t{st.delete_existing_nodes.size()}, uint64_t{st.delete_created_nodes.size()},
                     uint64_t{deleted_existing_edges.size()}, uint64_t{deleted_created_edges.size()}}) {
    total = add_saturating(total, n);
  }
  if (total > options.max_mutation_ops) throw mutation_cap_exceeded_error("max_mutation_ops", total, options.max_mutation_ops);
  out.stats.mutation_ops = total;
  uint64_t reads = 0;
  for (uint64_t n : {node_reads, edge_reads, uint64_t{st.delete_existing_nodes.size()},
                     uint64_t{deleted_existing_edges.size()}, st.merge_snapshot_reads}) {
    reads = add_saturating(reads, n);
  }
  out.read_count = reads;

  if (options.keep_records) {
    out.created_nodes = std::move(st.created_nodes);
    out.created_edges = std::move(st.created_edges);
    out.existing_nodes = std::move(st.existing_nodes);
    out.existing_edges = std::move(st.existing_edges);
  }
  out.existing_endpoint_triples = std::move(st.existing_endpoint_triples);
  return out;
}

}  // namespace

MutationExecution execute_gql_mutation(const GqlMutationPlan& plan, const GqlParamMap& params,
                                       std::vector<MutationRow> rows, const ReadView& snapshot,
                                       const MutationExecOptions& options) {
  // 1. Preload, one batch read for nodes and one for edges (unless the caller did it already).
  MutationPreload preload = options.preloaded != nullptr
                                ? std::move(*options.preloaded)
                                : preload_mutation_records(plan, rows, snapshot, options.keep_records);
  if (mutation_sets_node_properties_only(plan, options.keep_records)) {
    return execute_node_property_sets(plan, params, std::move(rows), std::move(preload), options);
  }
  if (!preload.snapshot_props_kept) {
    throw EngineError::invalid_operation("GQL mutation records were loaded without their snapshot properties");
  }
  MutationExecState st;
  st.ops.cap = options.max_mutation_ops;
  st.existing_nodes = std::move(preload.nodes);
  st.existing_edges = std::move(preload.edges);

  // Every row names its preloaded targets once per item: sized for them up front rather than
  // rehashed as the rows come.
  st.target_counts.reserve(preload.node_reads + preload.edge_reads);
  st.touched_existing_nodes.seen.reserve(preload.node_reads);
  st.touched_existing_nodes.order.reserve(preload.node_reads);
  st.touched_existing_edges.seen.reserve(preload.edge_reads);
  st.touched_existing_edges.order.reserve(preload.edge_reads);

  // 2. Operations outer, rows inner.
  MergeStatementState merge;
  for (const MutationOperation& op : plan.operations) {
    std::visit(Overloaded{
                   [&](const MutationOperation::Create& c) {
                     size_t nodes_per_row = 0;
                     size_t edges_per_row = 0;
                     for (const MutationCreatePattern& p : c.patterns) {
                       nodes_per_row += std::count_if(p.nodes.begin(), p.nodes.end(),
                                                      [](const MutationCreateNode& n) { return n.creates_new; });
                       edges_per_row += p.relationships.size();
                     }
                     st.created_nodes.reserve(st.created_nodes.size() + rows.size() * nodes_per_row);
                     st.created_edges.reserve(st.created_edges.size() + rows.size() * edges_per_row);
                     const auto bound_aliases = create_bound_aliases(plan, c);
                     for (uint64_t i = 0; i < rows.size(); ++i) create_for_row(c, bound_aliases, rows[i], i, st, options);
                   },
                   [&](const MutationMerge& m) {
                     const MergeExecInputs in{plan, params, snapshot, options};
                     if (const auto* n = std::get_if<MutationMergeTarget::Node>(&m.target.value)) {
                       plan_node_merge(in, m, *n, rows, st, merge);
                     } else {
                       plan_relationship_merge(in, m, std::get<MutationMergeTarget::Relationship>(m.target.value), rows,
                                               st, merge);
                     }
                   },
                   [&](const MutationOperation::Set& s) {
                     for (MutationRow& row : rows) apply_set_actions(plan, params, st, row, s.items, options.runtime_eval);
                   },
                   [&](const MutationOperation::Remove& r) {
                     for (MutationRow& row : rows) {
                       for (const MutationRemoveAction& item : r.items) apply_remove_action(st, row, item);
                     }
                   },
                   [&](const MutationOperation::Delete& d) {
                     for (MutationRow& row : rows) {
                       for (const MutationDeleteTarget& t : d.targets) apply_delete_target(st, row, t, d.detach);
                     }
                   },
               },
               op.value);
  }

  MutationExecution out = finish_mutation_execution(
      st, preload.node_reads, preload.edge_reads, snapshot, options, [&](const MutationEffects& e) {
        uint64_t effective = 0;
        for (MutationRow& row : rows) {
          row.effective = row_effective(row, e.st, e.deleted_created_edges, e.deleted_existing_edges, e.changed_nodes,
                                        e.changed_edges);
          effective += row.effective ? 1 : 0;
        }
        return effective;
      });
  out.rows = std::move(rows);
  return out;
}

bool mutation_detaches_stored_nodes_only(const GqlMutationPlan& plan, bool keep_records) {
  if (keep_records || !plan.read_prefix || plan.read_prefix->id_target || plan.operations.empty()) return false;
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (c.runtime_evaluated()) return false;
  }
  // Rows that bind no edge: a row then takes effect exactly when one of its nodes is deleted.
  for (const MutationInternalColumn& column : plan.read_prefix->internal_columns) {
    const auto* t = std::get_if<MutationInternalColumn::TargetId>(&column.value);
    if (t == nullptr || t->kind != GqlAliasKind::Node) return false;
  }
  for (const MutationOperation& op : plan.operations) {
    const auto* d = std::get_if<MutationOperation::Delete>(&op.value);
    if (d == nullptr || !d->detach) return false;
    for (const MutationDeleteTarget& t : d->targets) {
      if (t.kind != GqlAliasKind::Node) return false;
    }
  }
  return true;
}

MutationExecution execute_flat_node_detaches(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                             const ReadView& snapshot, const MutationExecOptions& options) {
  // What execute_gql_mutation gives for such a statement, errors and their order included. Nothing
  // is created, loaded or set, so every target is a row's binding of a stored node, and the
  // deletes, their cascade and the statistics follow from the distinct ids alone: a repeat is a
  // duplicate target, the operation cap counts each node and then each cascaded edge once (it
  // refuses the first one past it, "attempted" one above the cap), and a row takes effect
  // exactly when it binds a deleted node.
  const uint64_t cap = options.max_mutation_ops;
  const auto cap_exceeded = [&] { return mutation_cap_exceeded_error("max_mutation_ops", add_saturating(cap, 1), cap); };
  // Every non-null target in the order named; how many distinct ones that is, once sorted.
  std::vector<uint64_t> named;
  named.reserve(rows.count);
  const auto distinct = [](std::vector<uint64_t> ids) {
    radix_sort(ids, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  uint64_t skipped_null_targets = 0;
  for (const MutationOperation& op : plan.operations) {
    const auto& d = std::get<MutationOperation::Delete>(op.value);
    std::vector<std::optional<size_t>> columns;
    columns.reserve(d.targets.size());
    for (const MutationDeleteTarget& t : d.targets) columns.push_back(rows.node_column(t.alias));
    const auto missing = std::find(columns.begin(), columns.end(), std::nullopt);
    if (missing != columns.end()) {
      if (rows.count == 0) continue;
      // Refused at the first row, once the targets before it in that row were taken (which may
      // already pass the cap).
      for (auto c = columns.begin(); c != missing; ++c) {
        if (const std::optional<uint64_t>& id = rows.node_id(0, **c)) named.push_back(*id);
      }
      if (distinct(named).size() > cap) throw cap_exceeded();
      throw EngineError::invalid_operation(fmt::format("GQL DELETE node target alias '{}' was not materialized",
                                                       d.targets[static_cast<size_t>(missing - columns.begin())].alias));
    }
    for (size_t r = 0; r < rows.count; ++r) {
      for (const std::optional<size_t>& c : columns) {
        if (const std::optional<uint64_t>& id = rows.node_id(r, *c)) {
          named.push_back(*id);
        } else {
          ++skipped_null_targets;
        }
      }
    }
  }
  const std::vector<uint64_t> nodes = distinct(named);
  if (nodes.size() > cap) throw cap_exceeded();

  StoredNodeEdges edges;
  if (!nodes.empty()) edges = read_stored_node_edges(snapshot, nodes);
  const uint64_t total = add_saturating(nodes.size(), edges.incident.size());
  if (total > cap) throw cap_exceeded();

  MutationExecution out;
  GqlMutationStats& stats = out.stats;
  stats.nodes_deleted = nodes.size();
  stats.edges_deleted = edges.incident.size();
  stats.skipped_null_targets = skipped_null_targets;
  stats.duplicate_targets = named.size() - nodes.size();
  const size_t width = rows.node_aliases.size();
  for (size_t r = 0; r < rows.count; ++r) {
    for (size_t c = 0; c < width; ++c) {
      const std::optional<uint64_t>& id = rows.node_id(r, c);
      if (id && std::binary_search(nodes.begin(), nodes.end(), *id)) {
        ++stats.mutation_rows;
        break;
      }
    }
  }
  stats.mutation_ops = total;
  out.read_count = total;
  out.staged.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    out.staged.push_back(TxnDeleteNode{TxnNodeRef::of_id(nodes[i]), std::move(edges.each[i])});
  }
  return out;
}

void stage_gql_mutation(WriteTxnCore& txn, MutationExecution& execution, uint64_t max_mutation_ops) {
  txn.ops_cap = TxnOpsCap{"GQL mutation", "max_mutation_ops", max_mutation_ops};
  // The statement reads nothing through its transaction: edges between stored nodes that end
  // the staged list (the creates of a MATCH ... CREATE) go in without the overlay entries
  // nobody would read. Whatever comes after them would read the overlay, so only a list that
  // ends with them takes that way.
  std::vector<TxnOp>& staged = execution.staged;
  if (!execution.id_edges.edges.empty()) {
    if (!staged.empty()) stage_txn_batch(txn, std::move(staged));
    stage_txn_id_pair_edges(txn, std::move(execution.id_edges));
    execution.staged.clear();
    execution.id_edges = {};
    txn_append_replacements(txn, std::move(execution.replacements));
    execution.replacements.clear();
    return;
  }
  // The same for a list of stored-node deletions alone (a DETACH DELETE of matched nodes).
  const bool id_node_deletes = !staged.empty() && std::all_of(staged.begin(), staged.end(), [](const TxnOp& op) {
    const auto* d = std::get_if<TxnDeleteNode>(&op);
    return d != nullptr && d->target.kind == TxnNodeRef::Kind::Id;
  });
  if (id_node_deletes) {
    std::vector<TxnDeleteNode> deletes;
    deletes.reserve(staged.size());
    for (TxnOp& op : staged) deletes.push_back(std::move(std::get<TxnDeleteNode>(op)));
    stage_txn_id_node_deletes(txn, std::move(deletes));
    execution.staged.clear();
    txn_append_replacements(txn, std::move(execution.replacements));
    execution.replacements.clear();
    return;
  }
  size_t first_edge = staged.size();
  while (first_edge > 0) {
    const auto* e = std::get_if<TxnUpsertEdge>(&staged[first_edge - 1]);
    if (e == nullptr || e->from.kind != TxnNodeRef::Kind::Id || e->to.kind != TxnNodeRef::Kind::Id) break;
    --first_edge;
  }
  if (first_edge == staged.size()) {
    stage_txn_batch(txn, std::move(staged));
  } else {
    std::vector<TxnUpsertEdge> edges;
    edges.reserve(staged.size() - first_edge);
    for (size_t i = first_edge; i < staged.size(); ++i) edges.push_back(std::move(std::get<TxnUpsertEdge>(staged[i])));
    staged.resize(first_edge);
    if (!staged.empty()) stage_txn_batch(txn, std::move(staged));
    stage_txn_id_edges(txn, std::move(edges));
  }
  execution.staged.clear();
  txn_append_replacements(txn, std::move(execution.replacements));
  execution.replacements.clear();
}

}  // namespace quarvelle
