// Turning the result rows of a mutation's read prefix into the rows the mutation executor runs
// on: the hidden columns are read by position in the order the plan lists them (their names are
// never consulted), and the operation expressions that read only literals and parameters are
// evaluated into the row's slots. Nothing stored is read and nothing is staged.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "gql_mutation/mutation_state.h"
#include "gql_sema/mutation_plan.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"

namespace quarvelle {

// The expression references a row's binding evaluates itself: those not evaluated at run time,
// in plan order, less the ones an expression column of the read prefix delivers.
std::vector<uint64_t> mutation_pending_references(const GqlMutationPlan& plan);

// The parameters the pending expressions may read, in name order.
GraphParamMap mutation_read_params(const GqlMutationPlan& plan, const std::vector<uint64_t>& pending,
                                   const GqlParamMap& params);

// A row with every slot empty (one per expression column), every map empty.
MutationRow new_empty_mutation_row(const GqlMutationPlan& plan);

// The ids of one path column ("node_ids" or "edge_ids" as `role`).
std::vector<uint64_t> map_read_prefix_path_alias(const GraphRowValue& value, std::string_view alias,
                                                 std::string_view role);

// Fills the empty slots named by `pending`; the first error ends it.
void eval_pending_row_expressions(const std::vector<MutationExpressionColumn>& columns,
                                  std::vector<std::optional<GraphRowValue>>& values,
                                  const std::vector<uint64_t>& pending, const GraphParamMap& params);

// One result row of the read prefix (consumed) as a mutation row; without a read prefix the
// result row is not looked at.
MutationRow bind_read_prefix_row(const GqlMutationPlan& plan, std::vector<GraphRowValue> result_row,
                                 const std::vector<uint64_t>& pending, const GraphParamMap& params);

// Binds every result row of one statement as bind_read_prefix_row does. The pending expressions
// read literals and parameters only, so they have one value per statement: they are evaluated
// with the first row (a statement without rows evaluates nothing) and copied into the later ones.
// The plan, the references and the parameters must outlive the binder.
class MutationRowBinder {
 public:
  MutationRowBinder(const GqlMutationPlan& plan, const std::vector<uint64_t>& pending, const GraphParamMap& params)
      : plan_(plan), pending_(pending), params_(params) {}

  MutationRow bind(std::vector<GraphRowValue> result_row);

 private:
  const GqlMutationPlan& plan_;
  const std::vector<uint64_t>& pending_;
  const GraphParamMap& params_;
  bool evaluated_ = false;
  std::vector<std::pair<uint64_t, GraphRowValue>> pending_values_;  // (slot, value) as the first row got them
};

}  // namespace quarvelle
