// The plan of one validated GQL mutation statement: the read prefix as an ordinary read target
// that projects hidden columns, every mutation expression lowered once and numbered, one
// operation per clause holding only names and expression ids, and a summary of the RETURN tail.
// The executor and the mutation explain read it and never change it.
//
// Read-query lowering sits above this folder, so `lower_gql_mutation` takes its two services
// (expression lowering and the lowering of the generated read statement) as arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/overloaded.h"
#include "gql_sema/mutation_validate.h"
#include "gql_sema/param_check.h"
#include "graph_row/expr.h"
#include "graph_row_ir/graph_row_query.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// Node 0, Edge 1, Path 2, Scalar 3: the alias kinds of the semantic model.
using MutationAliasKind = GqlAliasKind;

// Every alias of the statement (all origins) with its kind, ordered by name: the table the GQL
// evaluator reads.
using GqlAliasKindMap = absl::btree_map<std::string, GqlAliasKind, std::less<>>;

// The lowered read of the read prefix: a graph-row query or a graph pipeline, with the warnings
// its lowering recorded.
struct MutationReadTarget {
  std::variant<GraphRowQuery, GraphPipelineQuery> query;
  std::vector<std::string> warnings;
  // The read lowering's own record of the target (with what running it needs beyond the query:
  // residual filters, fixed paths), owned here and opened by the statement executor, which knows
  // its type.
  std::shared_ptr<void> lowered;

  bool is_graph_row() const { return query.index() == 0; }
};

struct MutationInternalColumn {
  struct TargetId {
    std::string alias;
    GqlAliasKind kind = GqlAliasKind::Node;  // Node or Edge
  };
  struct TargetPathIdentity {
    std::string alias;
  };
  struct ScalarValue {
    std::string alias;
    GraphRowExpr value;  // the Binding of the alias
  };
  struct ExprValue {
    GraphRowExpr lowered;
    uint64_t index = 0;
  };
  std::variant<TargetId, TargetPathIdentity, ScalarValue, ExprValue> value;
};

struct MutationReadPrefix {
  std::optional<GraphRowQuery> graph_row_target;  // present when `target` is a graph-row query
  std::vector<MutationInternalColumn> internal_columns;
  MutationReadTarget target;
  // When every expression column reads nothing but user properties of stored nodes the
  // executor loads anyway (the SET and REMOVE targets), the statement runs this read instead
  // of `target`: the same prefix returning the target ids alone. The executor then evaluates
  // `deferred` (expression ids in column order) on the records it loaded, in the order the
  // prefix would have, so no element is hydrated twice. `target` stays what explain shows.
  std::optional<MutationReadTarget> id_target{};
  // (position among the return items of `graph_row_target`, expression id), in column order.
  std::vector<std::pair<uint64_t, uint64_t>> deferred{};
  std::vector<std::string> deferred_aliases{};  // the node aliases they read, ascending
};

struct MutationExpressionColumn {
  GqlExpr source;  // as written, with its span
  GraphRowExpr lowered;
  uint64_t index = 0;
  // A MERGE action value that reads an alias the statement creates or merges: evaluated when the
  // operation runs for the row, never delivered by the read prefix.
  bool reads_statement_alias = false;

  // What the executor asks: evaluated at run time instead of read from the row's values.
  bool runtime_evaluated() const { return reads_statement_alias; }
};

struct MutationCreateNode {
  std::string alias;
  std::vector<std::string> labels;  // empty for a reused node
  std::vector<std::string> property_keys;  // written order
  std::map<std::string, uint64_t, std::less<>> properties;  // key -> id of its last occurrence
  bool creates_new = true;
};

struct MutationCreateRelationship {
  std::string from_alias;
  std::string to_alias;
  std::string rel_type;
  std::vector<std::string> property_keys;
  std::optional<std::string> alias;
  std::map<std::string, uint64_t, std::less<>> properties;
};

struct MutationCreatePattern {
  std::vector<MutationCreateNode> nodes;
  std::vector<MutationCreateRelationship> relationships;
};

struct MutationSetAction {
  struct Property {
    std::string alias;
    std::string key;
    uint64_t expr = 0;
    GqlAliasKind target_kind = GqlAliasKind::Node;
  };
  struct MapMerge {
    std::string alias;
    uint64_t expr = 0;
    GqlAliasKind target_kind = GqlAliasKind::Node;
  };
  struct Label {
    std::string alias;
    std::string label;
  };
  std::variant<Property, MapMerge, Label> value;
};

struct MutationRemoveAction {
  struct Property {
    std::string alias;
    std::string key;
    GqlAliasKind target_kind = GqlAliasKind::Node;
  };
  struct Label {
    std::string alias;
    std::string label;
  };
  std::variant<Property, Label> value;
};

// Outside the target so that the variant is default-constructible while the target is defined.
struct MutationMergeNodeTarget {
  std::string alias;
  std::string label;
  uint64_t key_expr = 0;
};
struct MutationMergeRelationshipTarget {
  std::string alias;
  std::string from_alias;
  std::string to_alias;
  std::string rel_type;
};
struct MutationMergeTarget {
  using Node = MutationMergeNodeTarget;
  using Relationship = MutationMergeRelationshipTarget;
  std::variant<Node, Relationship> value;
};

struct MutationMerge {
  std::vector<MutationSetAction> on_create;
  std::vector<MutationSetAction> on_match;
  MutationMergeTarget target;
};

struct MutationDeleteTarget {
  std::string alias;
  GqlAliasKind kind = GqlAliasKind::Node;  // Node or Edge
};

struct MutationOperation {
  struct Create {
    std::vector<MutationCreatePattern> patterns;
  };
  using Merge = MutationMerge;
  struct Set {
    std::vector<MutationSetAction> items;
  };
  struct Remove {
    std::vector<MutationRemoveAction> items;
  };
  struct Delete {
    std::vector<MutationDeleteTarget> targets;
    bool detach = false;
  };
  std::variant<Create, Merge, Set, Remove, Delete> value;
};

struct MutationReturnPlan {
  std::vector<std::string> columns;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  uint64_t order_item_count = 0;
  bool distinct = false;
};

// What the executor and the RETURN steps know of an alias.
struct MutationTargetAlias {
  MutationAliasKind kind = MutationAliasKind::Node;
  bool created = false;  // bound by a CREATE or MERGE of this statement: no stored record behind it
  SourceSpan span;       // of the alias's binding
};

struct GqlMutationPlan {
  ValidatedMutationStatement statement;
  std::optional<MutationReadPrefix> read_prefix;
  std::vector<MutationOperation> operations;
  std::vector<MutationExpressionColumn> expression_columns;  // entry i has expression id i
  std::vector<std::string> warnings;  // ascending, unique
  std::optional<MutationReturnPlan> return_plan;
  // Derived from the statement's bindings, for the evaluator and the executor.
  GqlAliasKindMap alias_kinds;
  std::map<std::string, MutationTargetAlias, std::less<>> target_aliases;
};

// The services of read-query lowering that the mutation lowering calls.
struct GqlMutationLoweringServices {
  // One mutation expression over graph-row bindings of the given alias kinds.
  std::function<GraphRowExpr(const GqlExpr& expr, const GqlAliasKindMap& aliases)> lower_expression;
  // The analysed read statement of the prefix (handed over whole), lowered with the request's
  // options less its cursor and with `max_rows` in place of the request's row limit.
  std::function<MutationReadTarget(GqlReadAnalysis analysis, const GqlParamMap& params, uint64_t max_rows)> lower_read;
};

// The request options the lowering reads.
struct GqlMutationLoweringOptions {
  GqlParamBudget param_budget;
  uint64_t max_mutation_rows = 10000;
};

// `max_mutation_rows` + 1, saturating: the read prefix delivers one row more than the cap so
// that the executor tells an input over the cap from one at it.
uint64_t mutation_read_max_rows(uint64_t max_mutation_rows);

// Throws the first error of the steps it calls (expression lowering first, then the read
// analysis, the parameter checks and the read lowering); adds no check of its own.
GqlMutationPlan lower_gql_mutation(ValidatedMutationStatement statement, const GqlParamMap& params,
                                   const GqlMutationLoweringOptions& options,
                                   const GqlMutationLoweringServices& services);

// The hidden column names of the read prefix.
std::string mutation_id_column_name(std::string_view alias);
std::string mutation_path_nodes_column_name(std::string_view alias);
std::string mutation_path_edges_column_name(std::string_view alias);
std::string mutation_scalar_column_name(std::string_view alias);
std::string mutation_expr_column_name(uint64_t index);
inline constexpr std::string_view kMutationRowColumn = "_gql_mut_row";

// The names of the columns the read prefix projects, in order.
std::vector<std::string> mutation_internal_column_names(const std::vector<MutationInternalColumn>& columns);

// Calls `target(alias, kind)` for the element each SET or REMOVE item of `op` changes (a label
// item changes a node); with `merge_actions`, also for the items of a MERGE's ON CREATE and ON
// MATCH, which may change elements the read prefix bound.
template <typename Target>
void for_each_changed_target(const MutationOperation& op, bool merge_actions, Target&& target) {
  const auto set_items = [&](const std::vector<MutationSetAction>& items) {
    for (const MutationSetAction& a : items) {
      std::visit(Overloaded{
                     [&](const MutationSetAction::Property& p) { target(p.alias, p.target_kind); },
                     [&](const MutationSetAction::MapMerge& m) { target(m.alias, m.target_kind); },
                     [&](const MutationSetAction::Label& l) { target(l.alias, GqlAliasKind::Node); },
                 },
                 a.value);
    }
  };
  if (const auto* s = std::get_if<MutationOperation::Set>(&op.value)) {
    set_items(s->items);
  } else if (const auto* r = std::get_if<MutationOperation::Remove>(&op.value)) {
    for (const MutationRemoveAction& item : r->items) {
      if (const auto* p = std::get_if<MutationRemoveAction::Property>(&item.value)) {
        target(p->alias, p->target_kind);
      } else {
        target(std::get<MutationRemoveAction::Label>(item.value).alias, GqlAliasKind::Node);
      }
    }
  } else if (merge_actions) {
    if (const auto* m = std::get_if<MutationMerge>(&op.value)) {
      set_items(m->on_create);
      set_items(m->on_match);
    }
  }
}

}  // namespace quarvelle
