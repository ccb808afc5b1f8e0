/*
 * Lets the GQL evaluator compute a value from a mutation statement's unsaved records by copying
 * those records and one row into the evaluator's own forms. The evaluator returned at the end
 * keeps one mirror per statement in the execution state; before each value it replays new edits,
 * appends new records and rebuilds the row, then evaluates over pointers into that mirror. This
 * works because created and loaded records are only added, and because an edited record is named
 * in the state's edit log.
 */
#include "gql_mutation/mutation_eval_bridge.h"

#include <iterator>
#include <memory>
#include <utility>

namespace quarvelle {

namespace {

GqlLocalRef eval_local_of(const TxnLocalRef& r) {
  return r.is_alias() ? GqlLocalRef::of_alias(r.alias) : GqlLocalRef::of_slot(r.slot);
}

// A key endpoint passes on only its kind: the key itself is not carried over.
GqlEndpointRef eval_endpoint_of(const TxnNodeRef& r) {
  switch (r.kind) {
    case TxnNodeRef::Kind::Id: return GqlEndpointRef::of_id(r.id);
    case TxnNodeRef::Kind::Key: return GqlEndpointRef::of_key();
    case TxnNodeRef::Kind::Local: return GqlEndpointRef::of_local(eval_local_of(r.local));
  }
  return {};
}

// The loaded records the mirror lacks (the state only ever gains them), found by walking both
// ordered maps once; a no-op while the sizes agree.
template <typename Loaded, typename Mirrored, typename Convert>
void add_new_loaded(const Loaded& loaded, Mirrored& mirrored, Convert convert) {
  if (loaded.size() == mirrored.size()) return;
  auto at = mirrored.begin();
  for (const auto& [id, record] : loaded) {
    while (at != mirrored.end() && at->first < id) ++at;
    if (at != mirrored.end() && at->first == id) continue;
    // The walk resumes from the iterator the insertion returns, stepped past the new entry. With
    // 3, 5, 9 loaded and 3, 9 mirrored, 5 goes in before 9 and `at` stands on 9 again, which the
    // next round finds present.
    at = std::next(mirrored.emplace_hint(at, id, convert(record)));
  }
}

}  // namespace

void mirror_row(const MutationRow& row, GqlMutationRow& out) {
  // The reset is needed because emplace keeps an entry that already exists: without it an alias
  // would still show the previous row's binding.
  out = GqlMutationRow{};
  for (const auto& [k, v] : row.node_bindings) out.bound_nodes.emplace(k, v);
  for (const auto& [k, v] : row.edge_bindings) out.bound_edges.emplace(k, v);
  for (const auto& [k, v] : row.path_bindings) {
    // A path bound to null is still entered, as an empty optional, so the alias stays bound rather
    // than missing.
    std::optional<GqlPathIds> p;
    if (v) p = GqlPathIds{v->node_ids, v->edge_ids};
    out.bound_paths.emplace(k, std::move(p));
  }
  for (const auto& [k, v] : row.scalar_bindings) out.scalar_bindings.emplace(k, v);
  for (const auto& [k, v] : row.created_node_aliases) out.created_nodes.emplace(k, v);
  for (const auto& [k, v] : row.created_edge_aliases) out.created_edges.emplace(k, v);
}

GqlCreatedNode mirror_created_node(const CreatedNode& n) {
  return GqlCreatedNode{n.labels, n.key, GqlLocalRef::of_alias(n.local), n.props, n.weight};
}

GqlCreatedEdge mirror_created_edge(const CreatedEdge& e) {
  GqlCreatedEdge out;
  out.valid_from = e.valid_from;
  out.valid_to = e.valid_to;
  out.label = e.label;
  // An edge created without an alias has no local name, and its mirror keeps none.
  if (e.local) out.local = GqlLocalRef::of_alias(*e.local);
  out.from = eval_endpoint_of(e.from);
  out.to = eval_endpoint_of(e.to);
  out.props = e.props;
  out.weight = e.weight;
  return out;
}

// The key and both timestamps come from the snapshot; labels, properties, weight and vectors come
// from the working copy, so earlier SET and REMOVE items show.
GqlMutationNodeRecord mirror_loaded_node(const LoadedNode& n) {
  return GqlMutationNodeRecord{n.snapshot.key, n.labels,        n.props,        n.weight, n.snapshot.created_at,
                               n.snapshot.updated_at, n.dense_vector, n.sparse_vector};
}

GqlMutationEdgeRecord mirror_loaded_edge(const LoadedEdge& e) {
  return GqlMutationEdgeRecord{e.snapshot.from,       e.snapshot.to, e.label,      e.props,   e.weight,
                               e.snapshot.created_at, e.snapshot.updated_at, e.valid_from, e.valid_to};
}

// The mirror of one statement's records, and how far into the state's edits it is.
struct MutationEvalMirrorCache {
  GqlMutationEvalMirror mirror;
  // Count of `edited_records` entries already replayed; it must advance together with `mirror`, or
  // edits would be missed.
  size_t edits_seen = 0;
};

// Edits are logged by target, not by content, so each entry copies the record again as it now
// stands. Replaying an entry twice is harmless, while skipping one leaves a stale copy.
void refresh_mutation_mirror(const MutationExecState& st, GqlMutationEvalMirror& m, size_t& edits_seen) {
  // Edits first, of the records mirrored already; the ones added since are copied whole below.
  for (; edits_seen < st.edited_records.size(); ++edits_seen) {
    const MutationTarget& t = st.edited_records[edits_seen];
    switch (t.kind) {
      case MutationTargetKind::CreatedNode:
        // An index past the mirror's end is a record created since the last refresh: the append
        // below copies it with its edits already in.
        if (t.value < m.created_nodes.size() && t.value < st.created_nodes.size()) {
          m.created_nodes[t.value] = mirror_created_node(st.created_nodes[t.value]);
        }
        break;
      case MutationTargetKind::CreatedEdge:
        if (t.value < m.created_edges.size() && t.value < st.created_edges.size()) {
          m.created_edges[t.value] = mirror_created_edge(st.created_edges[t.value]);
        }
        break;
      case MutationTargetKind::ExistingNode:
        // A loaded node not mirrored yet is skipped here, since add_new_loaded copies its current
        // state.
        if (auto to = m.snapshot_nodes.find(t.value); to != m.snapshot_nodes.end()) {
          if (auto from = st.existing_nodes.find(t.value); from != st.existing_nodes.end()) {
            to->second = mirror_loaded_node(from->second);
          }
        }
        break;
      case MutationTargetKind::ExistingEdge:
        if (auto to = m.snapshot_edges.find(t.value); to != m.snapshot_edges.end()) {
          if (auto from = st.existing_edges.find(t.value); from != st.existing_edges.end()) {
            to->second = mirror_loaded_edge(from->second);
          }
        }
        break;
      case MutationTargetKind::NullTarget: break;
    }
  }
  m.created_nodes.reserve(st.created_nodes.size());
  // A record keeps its index in both lists, so the mirror's size is where copying resumes: with 2
  // mirrored and 5 created, indexes 2, 3 and 4 are added.
  for (size_t i = m.created_nodes.size(); i < st.created_nodes.size(); ++i) {
    m.created_nodes.push_back(mirror_created_node(st.created_nodes[i]));
  }
  m.created_edges.reserve(st.created_edges.size());
  for (size_t j = m.created_edges.size(); j < st.created_edges.size(); ++j) {
    m.created_edges.push_back(mirror_created_edge(st.created_edges[j]));
  }
  add_new_loaded(st.existing_nodes, m.snapshot_nodes, mirror_loaded_node);
  add_new_loaded(st.existing_edges, m.snapshot_edges, mirror_loaded_edge);
}

GqlMutationEvalMirror mirror_mutation_state(const MutationExecState& st, const MutationRow& row) {
  GqlMutationEvalMirror m;
  size_t edits_seen = st.edited_records.size();  // a fresh copy holds every edit
  refresh_mutation_mirror(st, m, edits_seen);
  mirror_row(row, m.row);
  return m;
}

// The context holds pointers into `plan` and `m`, so both must outlive it and `m` must not be
// refreshed while it is in use.
GqlMutationEvalContext mutation_eval_context(const GqlMutationPlan& plan, const GqlMutationEvalMirror& m) {
  GqlMutationEvalContext ctx;
  ctx.created_nodes = m.created_nodes;
  ctx.created_edges = m.created_edges;
  ctx.alias_kinds = &plan.alias_kinds;
  ctx.row = &m.row;
  ctx.snapshot_nodes = &m.snapshot_nodes;
  ctx.snapshot_edges = &m.snapshot_edges;
  return ctx;
}

MutationRuntimeEvaluator gql_mutation_runtime_evaluator() {
  return [](const GqlMutationPlan& plan, const GqlParamMap& params, const MutationRow& row, uint64_t ref,
            const MutationExecState& state) {
    // `at` throws for a ref outside the plan; eval_merge_action_value has already refused such a
    // ref with its own error.
    const MutationExpressionColumn& column = plan.expression_columns.at(ref);
    // One mirror per statement, brought up to date before each value rather than copied anew.
    std::shared_ptr<MutationEvalMirrorCache>& slot = state.eval_mirror.cache;
    if (!slot) slot = std::make_shared<MutationEvalMirrorCache>();
    MutationEvalMirrorCache& cache = *slot;
    refresh_mutation_mirror(state, cache.mirror, cache.edits_seen);
    // Rebuilt for every value, because successive calls may pass different rows and a row gains
    // created aliases as operations run.
    mirror_row(row, cache.mirror.row);
    const GqlValue value = eval_mutation_expr(column.source, params, mutation_eval_context(plan, cache.mirror));
    std::optional<GraphRowValue> converted = gql_value_to_row_value(value);
    if (!converted) {
      throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                      "GQL MERGE action expression must produce a scalar, list, map, or null value",
                                      column.source.span);
    }
    return std::move(*converted);
  };
}

}  // namespace quarvelle
