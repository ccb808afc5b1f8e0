// The two halves of a mutation's RETURN around the commit: the rows are chosen, and every value
// is proved computable, before anything is staged; the values are produced from the committed
// view afterwards.
#include "gql_mutation/mutation_return.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "gql_mutation/mutation_return_parts.h"

namespace quarvelle {

namespace {

// What the statement deletes, by stored id and by the local of a created element.
struct ReturnDeletions {
  std::set<uint64_t> stored_nodes;
  std::set<uint64_t> stored_edges;
  std::set<std::string, std::less<>> local_nodes;
  std::set<std::string, std::less<>> local_edges;

  bool node_ref_deleted(const TxnNodeRef& r) const {
    if (r.kind == TxnNodeRef::Kind::Id) return stored_nodes.contains(r.id);
    if (r.kind == TxnNodeRef::Kind::Local && r.local.is_alias()) return local_nodes.contains(r.local.alias);
    return false;
  }
};

ReturnDeletions statement_deletions(const MutationExecution& execution) {
  ReturnDeletions d;
  for (const TxnOp& op : execution.staged) {
    if (const auto* n = std::get_if<TxnDeleteNode>(&op)) {
      if (n->target.kind == TxnNodeRef::Kind::Id) d.stored_nodes.insert(n->target.id);
      if (n->target.kind == TxnNodeRef::Kind::Local && n->target.local.is_alias()) d.local_nodes.insert(n->target.local.alias);
    } else if (const auto* e = std::get_if<TxnDeleteEdge>(&op)) {
      if (e->target.kind == TxnEdgeRef::Kind::Id) d.stored_edges.insert(e->target.id);
      if (e->target.kind == TxnEdgeRef::Kind::Local && e->target.local.is_alias()) d.local_edges.insert(e->target.local.alias);
    }
  }
  return d;
}

[[noreturn]] void refuse_deleted_node(uint64_t id_or_index) {
  throw EngineError::invalid_operation(
      fmt::format("GQL mutation RETURN node {} was not visible in the projection view", id_or_index));
}
[[noreturn]] void refuse_deleted_edge(uint64_t id_or_index) {
  throw EngineError::invalid_operation(
      fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", id_or_index));
}

std::vector<uint64_t> first_rows(const std::vector<MutationSortEntry>& entries, uint64_t skip,
                                 const std::optional<uint64_t>& limit) {
  std::vector<uint64_t> out;
  if (limit && *limit == 0) return out;
  const uint64_t start = std::min<uint64_t>(skip, entries.size());
  uint64_t end = entries.size();
  if (limit) end = std::min<uint64_t>(end, start + std::min<uint64_t>(*limit, entries.size()));
  out.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) out.push_back(entries[i].row_index);
  return out;
}

}  // namespace

void check_mutation_return_not_deleted(const MutationExecution& execution, const MutationReturnFetch& fetch,
                                       const MutationReturnElements& loaded) {
  const ReturnDeletions d = statement_deletions(execution);
  if (d.stored_nodes.empty() && d.stored_edges.empty() && d.local_nodes.empty() && d.local_edges.empty()) return;
  for (uint64_t id : fetch.node_ids) {
    if (d.stored_nodes.contains(id)) refuse_deleted_node(id);
  }
  for (uint64_t id : fetch.edge_ids) {
    if (d.stored_edges.contains(id)) refuse_deleted_edge(id);
    // A node delete takes the node's edges with it.
    if (auto it = loaded.edges.find(id); it != loaded.edges.end()) {
      if (d.stored_nodes.contains(it->second.from) || d.stored_nodes.contains(it->second.to)) refuse_deleted_edge(id);
    }
  }
  // Created elements have no id yet; the messages name their position in the created list.
  for (uint64_t index : fetch.created_node_indexes) {
    if (index < execution.created_nodes.size() && d.local_nodes.contains(execution.created_nodes[index].local)) {
      refuse_deleted_node(index);
    }
  }
  for (uint64_t index : fetch.created_edge_indexes) {
    if (index >= execution.created_edges.size()) continue;
    const CreatedEdge& e = execution.created_edges[index];
    if ((e.local && d.local_edges.contains(*e.local)) || d.node_ref_deleted(e.from) || d.node_ref_deleted(e.to)) {
      refuse_deleted_edge(index);
    }
  }
}

std::optional<MutationReturnSelection> project_mutation_return(const GqlMutationPlan& plan,
                                                               std::optional<MutationReturnTail> tail,
                                                               const GqlParamMap& params,
                                                               const MutationReturnOptions& options,
                                                               const MutationExecution& execution,
                                                               const ReadView& snapshot) {
  if (!tail) return std::nullopt;
  const uint64_t n = execution.rows.size();
  if (!tail->order_items.empty() && n > options.max_order_materialization) {
    throw mutation_cap_exceeded_error("max_order_materialization", n, options.max_order_materialization);
  }
  if (!tail->distinct) {
    uint64_t expected = tail->skip >= n ? 0 : n - tail->skip;
    if (tail->limit) expected = std::min(expected, *tail->limit);
    if (expected > options.max_rows) throw mutation_cap_exceeded_error("max_rows", expected, options.max_rows);
  }
  for (const MutationOrderItem& item : tail->order_items) {
    check_mutation_order_key_precommit(plan, execution, item.key, item.span);
  }
  if (tail->distinct) {
    for (const MutationReturnColumn& c : tail->columns) check_mutation_return_aggregates(plan, c.expression, false);
    for (const MutationReturnColumn& c : tail->columns) check_mutation_distinct_column(plan, execution, c.expression);
  }

  MutationReturnSelection selection;
  MutationReturnEvaluator evaluator(plan, execution, params, options.include_vectors);
  {
    std::vector<uint64_t> all_rows(n);
    for (uint64_t i = 0; i < n; ++i) all_rows[i] = i;
    MutationReturnFetch order_fetch;
    for (const MutationOrderItem& item : tail->order_items) {
      collect_mutation_return_identities(plan, execution, item.key, all_rows, MutationCollectMode::OrderBy, order_fetch,
                                         selection.read_set);
    }
    const MutationReturnElements order_elements = fetch_mutation_return_elements(snapshot, order_fetch);
    selection.reads.order_nodes = order_fetch.node_ids.size();
    selection.reads.order_edges = order_fetch.edge_ids.size();
    std::vector<MutationSortEntry> entries =
        compute_mutation_sort_entries(all_rows, tail->order_items, evaluator, order_elements);
    if (!tail->order_items.empty() && entries.size() >= 2) {
      std::sort(entries.begin(), entries.end(), mutation_sort_entry_before);
    }
    selection.selected_rows = first_rows(entries, tail->skip, tail->limit);
  }

  MutationReturnFetch return_fetch;
  for (const MutationReturnColumn& c : tail->columns) {
    collect_mutation_return_identities(plan, execution, c.expression, selection.selected_rows,
                                       MutationCollectMode::Return, return_fetch, selection.read_set);
  }
  const MutationReturnElements return_elements = fetch_mutation_return_elements(snapshot, return_fetch);
  selection.reads.return_nodes = return_fetch.node_ids.size();
  selection.reads.return_edges = return_fetch.edge_ids.size();

  // Dry run: every value RETURN will produce after the commit must be computable now.
  for (uint64_t row : selection.selected_rows) {
    if (row >= n) throw EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds");
    for (const MutationReturnColumn& c : tail->columns) (void)evaluator.eval(c.expression, row, return_elements);
  }

  if (tail->distinct) {
    selection.selected_rows =
        dedup_mutation_return_rows(tail->columns, selection.selected_rows, evaluator, return_elements, options.max_groups);
  }
  if (selection.selected_rows.size() > options.max_rows) {
    throw mutation_cap_exceeded_error("max_rows", selection.selected_rows.size(), options.max_rows);
  }

  if (!tail->distinct) {
    selection.hydration = std::move(return_fetch);
  } else {
    for (const MutationReturnColumn& c : tail->columns) {
      collect_mutation_return_identities(plan, execution, c.expression, selection.selected_rows,
                                         MutationCollectMode::Return, selection.hydration, selection.read_set);
    }
  }
  // What the projection would still trip over after the commit is refused here instead.
  check_mutation_return_not_deleted(execution, selection.hydration, return_elements);

  selection.tail = std::move(*tail);
  return selection;
}

MutationReturnRows hydrate_mutation_return(const GqlMutationPlan& plan, const GqlParamMap& params,
                                           const MutationExecution& execution, const TxnCommitResult& commit,
                                           const std::optional<MutationReturnSelection>& selection,
                                           const ReadView* committed_view, const MutationReturnOptions& options) {
  MutationReturnRows out;
  if (!selection || selection->selected_rows.empty()) return out;
  try {
    if (committed_view == nullptr) {
      throw EngineError::invalid_operation("GQL mutation RETURN projection requires the committed read view");
    }
    MutationReturnEvaluator evaluator(plan, execution, params, options.include_vectors);
    evaluator.set_commit(commit);
    const GqlCommitIds& ids = *evaluator.commit_ids();

    MutationReturnFetch fetch;
    fetch.node_ids = selection->hydration.node_ids;
    fetch.edge_ids = selection->hydration.edge_ids;
    for (uint64_t index : selection->hydration.created_node_indexes) {
      if (index >= evaluator.created_nodes().size()) continue;
      if (auto id = ids.node_id(evaluator.created_nodes()[index].local)) fetch.node_ids.insert(*id);
    }
    for (uint64_t index : selection->hydration.created_edge_indexes) {
      if (index >= evaluator.created_edges().size()) continue;
      const auto& local = evaluator.created_edges()[index].local;
      if (!local) continue;
      if (auto id = ids.edge_id(*local)) fetch.edge_ids.insert(*id);
    }
    const MutationReturnElements elements = fetch_mutation_return_elements(*committed_view, fetch);
    out.nodes_read = fetch.node_ids.size();
    out.edges_read = fetch.edge_ids.size();

    std::vector<std::vector<GqlValue>> rows;
    rows.reserve(selection->selected_rows.size());
    for (uint64_t row : selection->selected_rows) {
      if (row >= execution.rows.size()) {
        throw EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds");
      }
      std::vector<GqlValue> values;
      values.reserve(selection->tail.columns.size());
      for (const MutationReturnColumn& c : selection->tail.columns) values.push_back(evaluator.eval(c.expression, row, elements));
      rows.push_back(std::move(values));
    }
    out.rows = std::move(rows);
  } catch (const EngineError& e) {
    out.rows.clear();
    out.failed_after_commit = e;
  }
  return out;
}

uint64_t mutation_return_read_count(const std::optional<MutationReturnSelection>& selection,
                                    const MutationReturnRows& rows) {
  uint64_t total = 0;
  const auto add = [&](uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
  if (selection) {
    add(selection->reads.order_nodes);
    add(selection->reads.order_edges);
    add(selection->reads.return_nodes);
    add(selection->reads.return_edges);
  }
  add(rows.nodes_read);
  add(rows.edges_read);
  return total;
}

}  // namespace quarvelle
