// What RETURN reads: the evaluator's view of the statement's execution, the batch load of the
// stored elements RETURN needs, and the walk that names those elements before they are loaded.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "access/source_list.h"
#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/gql_eval.h"
#include "gql_mutation/mutation_eval_bridge.h"
#include "gql_mutation/mutation_return_parts.h"
#include "manifest/label_registry.h"
#include "read/source_list.h"

namespace quarvelle {

namespace {

// Sorts by the first member of each pair and keeps one pair per key. The sort is stable and
// std::unique keeps the head of each run, so of several pairs with the same key the earliest in
// the input survives: {(5,10), (3,7), (5,11)} becomes {(3,7), (5,10)}. The vector is taken by
// value, so the caller's own list is not reordered.
template <class K>
std::vector<std::pair<K, uint64_t>> sorted_unique_ids(std::vector<std::pair<K, uint64_t>> v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v.erase(std::unique(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), v.end());
  return v;
}

}  // namespace

// Keeps references to the plan, the execution and the parameters, so all three must outlive the
// evaluator. Created elements and working copies are mirrored here at once; a change made to the
// execution's elements afterwards would not be seen.
MutationReturnEvaluator::MutationReturnEvaluator(const GqlMutationPlan& plan, const MutationExecution& execution,
                                                 const GqlParamMap& params, bool include_vectors)
    : plan_(plan), execution_(execution), params_(params), include_vectors_(include_vectors) {
  // Position i of the mirror is position i of execution.created_nodes, so an index taken from one
  // list fits the other. The edges below keep the same rule.
  created_nodes_.reserve(execution.created_nodes.size());
  for (const CreatedNode& n : execution.created_nodes) created_nodes_.push_back(mirror_created_node(n));
  created_edges_.reserve(execution.created_edges.size());
  for (const CreatedEdge& e : execution.created_edges) created_edges_.push_back(mirror_created_edge(e));
  // The working copies: what SET and REMOVE made of the stored elements before the commit.
  for (const auto& [id, n] : execution.existing_nodes) working_nodes_.emplace(id, mirror_loaded_node(n));
  for (const auto& [id, e] : execution.existing_edges) working_edges_.emplace(id, mirror_loaded_edge(e));
  // One empty slot per row, filled by row(). The vector is not resized again, so references and
  // pointers to a filled slot stay valid as long as the evaluator does.
  rows_.resize(execution.rows.size());
}

// Switches the evaluator from the pre-commit to the post-commit view: context() tests commit_ to
// decide which one it hands out. Call it after the commit and before evaluating anything that
// reads an id the commit assigned.
void MutationReturnEvaluator::set_commit(const TxnCommitResult& commit) {
  GqlCommitIds ids;
  ids.node_aliases = sorted_unique_ids(commit.node_aliases);
  ids.edge_aliases = sorted_unique_ids(commit.edge_aliases);
  ids.node_slots = sorted_unique_ids(commit.node_slots);
  ids.edge_slots = sorted_unique_ids(commit.edge_slots);
  commit_ = std::move(ids);
  // Both indexes are built from the sorted lists now held in commit_, so the assignment above has
  // to come first.
  created_node_by_id_ = index_created_nodes(created_nodes_, *commit_);
  created_edge_by_id_ = index_created_edges(created_edges_, *commit_);
}

const GqlMutationRow& MutationReturnEvaluator::row(uint64_t index) {
  // at() throws for an index past the last row, which also covers the unchecked
  // execution_.rows[index] below, because rows_ was given the same size.
  std::optional<GqlMutationRow>& slot = rows_.at(index);
  if (slot) return *slot;
  GqlMutationRow& m = slot.emplace();
  mirror_row(execution_.rows[index], m);
  return m;
}

// Builds the view for one row. It carries raw pointers into this evaluator and into `elements`, so
// it must not outlive either. The method is not const because row() may fill its cache here.
GqlMutationEvalContext MutationReturnEvaluator::context(uint64_t index, const MutationReturnElements& elements,
                                                        bool element_ids_only) {
  GqlMutationEvalContext ctx;
  ctx.created_nodes = created_nodes_;
  ctx.created_edges = created_edges_;
  ctx.alias_kinds = &plan_.alias_kinds;
  ctx.row = &row(index);
  ctx.include_vectors = include_vectors_;
  ctx.element_ids_only = element_ids_only;
  if (commit_) {
    // After the commit the loaded elements are the committed state; the working copies are only
    // what the loads do not cover.
    ctx.commit = &*commit_;
    ctx.hydrated_nodes = &elements.nodes;
    ctx.hydrated_edges = &elements.edges;
    ctx.snapshot_nodes = &working_nodes_;
    ctx.snapshot_edges = &working_edges_;
    // The by-id indexes are handed over only in this branch: until set_commit has run they are
    // empty, as created elements have no ids yet.
    ctx.created_node_by_id = &created_node_by_id_;
    ctx.created_edge_by_id = &created_edge_by_id_;
  } else {
    ctx.snapshot_nodes = &working_nodes_;
    ctx.snapshot_edges = &working_edges_;
    ctx.hydrated_nodes = &elements.nodes;
    ctx.hydrated_edges = &elements.edges;
  }
  return ctx;
}

// Makes a new context for each call. The row conversion behind it is cached, so evaluating several
// expressions over one row converts that row once.
GqlValue MutationReturnEvaluator::eval(const GqlExpr& expr, uint64_t index, const MutationReturnElements& elements,
                                       bool element_ids_only) {
  return eval_mutation_expr(expr, params_, context(index, elements, element_ids_only));
}

// Loads all requested nodes and edges with one batch read each and converts them to the
// evaluator's record types. It returns everything or throws: the first element the view does not
// show ends the whole fetch.
MutationReturnElements fetch_mutation_return_elements(const ReadView& view, const MutationReturnFetch& fetch) {
  const std::vector<uint64_t> node_ids(fetch.node_ids.begin(), fetch.node_ids.end());
  const std::vector<uint64_t> edge_ids(fetch.edge_ids.begin(), fetch.edge_ids.end());
  const SourceList sources = source_list_of(view);
  // Results are matched by position: nodes[i] answers node_ids[i], and edges[i] answers
  // edge_ids[i]. That is why the ids are first copied into vectors with a fixed order.
  std::vector<std::optional<NodeRecord>> nodes = source_list_get_node_records(sources, node_ids);
  std::vector<std::optional<EdgeRecord>> edges = source_list_get_many(sources, edge_ids);

  MutationReturnElements out;
  for (size_t i = 0; i < node_ids.size(); ++i) {
    if (!nodes[i]) {
      throw EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN node {} was not visible in the projection view", node_ids[i]));
    }
    NodeRecord& r = *nodes[i];
    GqlMutationNodeRecord rec;
    // Labels are resolved while the record is still whole; the moves that follow empty its key,
    // properties and vectors.
    rec.labels = node_labels_for_mutation(r, view.labels->node_ids_to_names);
    rec.key = std::move(r.key);
    rec.props = std::move(r.props);
    rec.weight = r.weight;
    rec.created_at = r.created_at;
    rec.updated_at = r.updated_at;
    rec.dense_vector = std::move(r.dense_vector);
    rec.sparse_vector = std::move(r.sparse_vector);
    // The end() hint only saves search time when the ids arrive in ascending order. It does not
    // change what is stored.
    out.nodes.emplace_hint(out.nodes.end(), node_ids[i], std::move(rec));
  }
  for (size_t i = 0; i < edge_ids.size(); ++i) {
    if (!edges[i]) {
      throw EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", edge_ids[i]));
    }
    EdgeRecord& r = *edges[i];
    SharedLabelName name = label_name_for_id(view.labels->edge_ids_to_names, r.label_id);
    // An edge whose label id has no name in the view's registry is an error, not an edge with an
    // empty label. The test must also precede the dereference of `name` below.
    if (!name) {
      throw EngineError::invalid_operation(
          fmt::format("edge record {} references missing edge-label label_id {}", edge_ids[i], r.label_id));
    }
    GqlMutationEdgeRecord rec;
    rec.from = r.from;
    rec.to = r.to;
    rec.label = *name;
    rec.props = std::move(r.props);
    rec.weight = r.weight;
    rec.created_at = r.created_at;
    rec.updated_at = r.updated_at;
    rec.valid_from = r.valid_from;
    rec.valid_to = r.valid_to;
    out.edges.emplace_hint(out.edges.end(), edge_ids[i], std::move(rec));
  }
  return out;
}

namespace {

// Walks one expression and, for the given rows, records which elements it needs. Ids to load go to
// fetch_; those that must also be validated go to read_set_ as well, so each id this class puts in
// the read set is also in the fetch. Nothing is loaded here.
class ReturnIdentityCollector {
 public:
  ReturnIdentityCollector(const GqlMutationPlan& plan, const MutationExecution& execution,
                          std::span<const uint64_t> rows, MutationCollectMode mode, MutationReturnFetch& fetch,
                          MutationReturnReadSet& read_set)
      : plan_(plan), execution_(execution), rows_(rows), mode_(mode), fetch_(fetch), read_set_(read_set) {}

  void walk(const GqlExpr& expr) {
    // Held for the whole call, so nested expressions hold one guard per level of recursion.
    GqlEvalDepthGuard guard;
    std::visit(Overloaded{
                   [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {}, [](const GqlExpr::Exists&) {},
                   [&](const GqlExpr::Variable& v) { gather_alias(v.name); },
                   [&](const GqlExpr::Property& p) {
                     const auto* v = std::get_if<GqlExpr::Variable>(&p.base->node);
                     // With any other base, such as a map literal or another property access, the
                     // variables lie deeper, so the base itself is walked.
                     if (v == nullptr) return walk(*p.base);
                     const MutationTargetAlias* a = alias(v->name);
                     const std::string_view k = p.key.name;
                     if (a != nullptr && a->kind == MutationAliasKind::Path &&
                         (k == "length" || k == "node_ids" || k == "edge_ids")) {
                       return;  // known from the binding itself
                     }
                     gather_alias(v->name);
                   },
                   [&](const GqlExpr::Unary& u) { walk(*u.operand); },
                   [&](const GqlExpr::IsNull& n) { walk(*n.operand); },
                   [&](const GqlExpr::Binary& b) {
                     walk(*b.left);
                     walk(*b.right);
                   },
                   [&](const GqlExpr::FunctionCall& c) {
                     if (c.arguments.empty()) return;
                     const auto* v = std::get_if<GqlExpr::Variable>(&c.arguments[0].node);
                     if (v == nullptr) {
                       // When the first argument is not a plain variable, every argument may
                       // contain aliases and all are walked.
                       for (const GqlExpr& a : c.arguments) walk(a);
                       return;
                     }
                     // Function names match in any ASCII case, so LABELS(n) and labels(n) gather
                     // the same elements. A call such as id(n) matches neither list and adds
                     // nothing.
                     const std::string lower = gql_ascii_lower(c.name.name);
                     if (lower == "type" || lower == "labels") {
                       gather_alias(v->name);
                     } else if (lower == "nodes" || lower == "relationships" || lower == "start_node" ||
                                lower == "end_node") {
                       if (mode_ == MutationCollectMode::Return) gather_path_elements(v->name, lower);
                     }
                   },
                   [&](const GqlExpr::Aggregate& a) {
                     if (a.argument) walk(**a.argument);
                   },
                   [&](const GqlExpr::Case& c) {
                     if (c.operand) walk(**c.operand);
                     // Which branch applies differs from row to row and is not known yet, so all
                     // of them are walked. The fetch may thus hold more than the evaluation will
                     // read.
                     for (const GqlCaseBranch& b : c.branches) {
                       walk(b.when);
                       walk(b.then);
                     }
                     if (c.else_) walk(**c.else_);
                   },
                   [&](const GqlExpr::List& l) {
                     for (const GqlExpr& i : l.items) walk(i);
                   },
                   [&](const GqlExpr::Map& m) {
                     for (const GqlMapEntry& e : m.map.entries) walk(e.value);
                   },
               },
               expr.node);
  }

 private:
  const MutationTargetAlias* alias(std::string_view name) const {
    auto it = plan_.target_aliases.find(name);
    return it == plan_.target_aliases.end() ? nullptr : &it->second;
  }

  // An index past the last row gives null, and both gather methods skip such a row.
  const MutationRow* row_at(uint64_t i) const { return i < execution_.rows.size() ? &execution_.rows[i] : nullptr; }

  void add_node(uint64_t id, bool validate) {
    fetch_.node_ids.insert(id);
    if (validate) read_set_.node_ids.insert(id);
  }
  void add_edge(uint64_t id, bool validate) {
    fetch_.edge_ids.insert(id);
    if (validate) read_set_.edge_ids.insert(id);
  }

  // Null means the key is absent. A key that is present with an empty optional gives a non-null
  // pointer, which is why callers test both the pointer and the value behind it.
  template <class Map>
  static const typename Map::mapped_type* find_in(const Map& m, std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }

  // Adds what `name` stands for in each of the rows. A name the plan does not know, a scalar and a
  // null binding add nothing.
  void gather_alias(std::string_view name) {
    const MutationTargetAlias* a = alias(name);
    if (a == nullptr) return;
    const bool ret = mode_ == MutationCollectMode::Return;
    for (uint64_t i : rows_) {
      const MutationRow* row = row_at(i);
      if (row == nullptr) continue;
      switch (a->kind) {
        case MutationAliasKind::Node:
          if (const uint64_t* created = find_in(row->created_node_aliases, name)) {
            // Records a position in the created list, not an id, since the id does not exist
            // before the commit. Only Return mode needs it.
            if (ret && a->created) fetch_.created_node_indexes.insert(*created);
          } else if (const auto* bound = find_in(row->node_bindings, name); bound != nullptr && *bound) {
            // The alias may be declared as created and still be bound to a stored node in this
            // row. With n bound to 7, node 7 is always fetched, but it enters the read set only if
            // n is not a creating alias.
            add_node(**bound, !a->created);
          }
          break;
        case MutationAliasKind::Edge:
          if (const uint64_t* created = find_in(row->created_edge_aliases, name)) {
            if (ret && a->created) fetch_.created_edge_indexes.insert(*created);
          } else if (const auto* bound = find_in(row->edge_bindings, name); bound != nullptr && *bound) {
            add_edge(**bound, !a->created);
          }
          break;
        case MutationAliasKind::Path:
          // An ORDER BY key compares a path by the ids in its binding, so its elements are loaded
          // only for Return.
          if (!ret) break;
          if (const auto* path = find_in(row->path_bindings, name); path != nullptr && *path) {
            for (uint64_t id : (*path)->node_ids) add_node(id, true);
            for (uint64_t id : (*path)->edge_ids) add_edge(id, true);
          }
          break;
        case MutationAliasKind::Scalar:
          break;
      }
    }
  }

  // Loads only the part of a path that the function yields. For a path with nodes 1, 2, 3 and
  // edges 10, 11: nodes gives 1, 2, 3; relationships gives 10, 11; start_node gives 1; end_node
  // gives 3. The function name must already be in lower case.
  void gather_path_elements(std::string_view name, std::string_view function) {
    const MutationTargetAlias* a = alias(name);
    if (a == nullptr || a->kind != MutationAliasKind::Path) return;
    for (uint64_t i : rows_) {
      const MutationRow* row = row_at(i);
      if (row == nullptr) continue;
      const auto* path = find_in(row->path_bindings, name);
      if (path == nullptr || !*path) continue;
      const MutationPathBinding& p = **path;
      if (function == "nodes") {
        for (uint64_t id : p.node_ids) add_node(id, true);
      } else if (function == "relationships") {
        for (uint64_t id : p.edge_ids) add_edge(id, true);
      } else if (!p.node_ids.empty()) {
        // Reached only with a non-empty node list, as front() and back() are undefined on an empty
        // vector.
        add_node(function == "start_node" ? p.node_ids.front() : p.node_ids.back(), true);
      }
    }
  }

  const GqlMutationPlan& plan_;
  const MutationExecution& execution_;
  std::span<const uint64_t> rows_;
  MutationCollectMode mode_;
  // Owned by the caller, like read_set_, and only ever added to.
  MutationReturnFetch& fetch_;
  MutationReturnReadSet& read_set_;
};

}  // namespace

void collect_mutation_return_identities(const GqlMutationPlan& plan, const MutationExecution& execution,
                                        const GqlExpr& expr, std::span<const uint64_t> rows, MutationCollectMode mode,
                                        MutationReturnFetch& fetch, MutationReturnReadSet& read_set) {
  // The collector lives for this one call while the results stay with the caller. Passing the same
  // fetch and read set for several expressions therefore builds their union.
  ReturnIdentityCollector(plan, execution, rows, mode, fetch, read_set).walk(expr);
}

}  // namespace quarvelle
