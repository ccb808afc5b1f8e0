#include "gql_mutation/mutation_eval_bridge.h"

#include <utility>

namespace quarvelle {

namespace {

GqlLocalRef eval_local_of(const TxnLocalRef& r) {
  return r.is_alias() ? GqlLocalRef::of_alias(r.alias) : GqlLocalRef::of_slot(r.slot);
}

GqlEndpointRef eval_endpoint_of(const TxnNodeRef& r) {
  switch (r.kind) {
    case TxnNodeRef::Kind::Id: return GqlEndpointRef::of_id(r.id);
    case TxnNodeRef::Kind::Key: return GqlEndpointRef::of_key();
    case TxnNodeRef::Kind::Local: return GqlEndpointRef::of_local(eval_local_of(r.local));
  }
  return {};
}

}  // namespace

GqlMutationEvalMirror mirror_mutation_state(const MutationExecState& st, const MutationRow& row) {
  GqlMutationEvalMirror m;
  m.created_nodes.reserve(st.created_nodes.size());
  for (const CreatedNode& n : st.created_nodes) {
    m.created_nodes.push_back(GqlCreatedNode{n.labels, n.key, GqlLocalRef::of_alias(n.local), n.props, n.weight});
  }
  m.created_edges.reserve(st.created_edges.size());
  for (const CreatedEdge& e : st.created_edges) {
    GqlCreatedEdge out;
    out.valid_from = e.valid_from;
    out.valid_to = e.valid_to;
    out.label = e.label;
    if (e.local) out.local = GqlLocalRef::of_alias(*e.local);
    out.from = eval_endpoint_of(e.from);
    out.to = eval_endpoint_of(e.to);
    out.props = e.props;
    out.weight = e.weight;
    m.created_edges.push_back(std::move(out));
  }
  for (const auto& [id, n] : st.existing_nodes) {
    m.snapshot_nodes.emplace(id, GqlMutationNodeRecord{n.snapshot.key, n.labels, n.props, n.weight, n.snapshot.created_at,
                                                       n.snapshot.updated_at, n.dense_vector, n.sparse_vector});
  }
  for (const auto& [id, e] : st.existing_edges) {
    m.snapshot_edges.emplace(id, GqlMutationEdgeRecord{e.snapshot.from, e.snapshot.to, e.label, e.props, e.weight,
                                                       e.snapshot.created_at, e.snapshot.updated_at, e.valid_from,
                                                       e.valid_to});
  }
  for (const auto& [k, v] : row.node_bindings) m.row.bound_nodes.emplace(k, v);
  for (const auto& [k, v] : row.edge_bindings) m.row.bound_edges.emplace(k, v);
  for (const auto& [k, v] : row.path_bindings) {
    std::optional<GqlPathIds> p;
    if (v) p = GqlPathIds{v->node_ids, v->edge_ids};
    m.row.bound_paths.emplace(k, std::move(p));
  }
  for (const auto& [k, v] : row.scalar_bindings) m.row.scalar_bindings.emplace(k, v);
  for (const auto& [k, v] : row.created_node_aliases) m.row.created_nodes.emplace(k, v);
  for (const auto& [k, v] : row.created_edge_aliases) m.row.created_edges.emplace(k, v);
  return m;
}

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
    const MutationExpressionColumn& column = plan.expression_columns.at(ref);
    const GqlMutationEvalMirror mirror = mirror_mutation_state(state, row);
    const GqlValue value = eval_mutation_expr(column.source, params, mutation_eval_context(plan, mirror));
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
