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
                                  RowValueSlots& values,
                                  const std::vector<uint64_t>& pending, const GraphParamMap& params);

// One result row of the read prefix (consumed) as a mutation row; without a read prefix the
// result row is not looked at.
MutationRow bind_read_prefix_row(const GqlMutationPlan& plan, std::vector<GraphRowValue> result_row,
                                 const std::vector<uint64_t>& pending, const GraphParamMap& params);

// Fills the slots of the read prefix's deferred expression columns in every row, row by row and
// in column order as the prefix's projection would, each alias bound to the node record the
// execution loaded for it (`nodes` holds every one a row binds) and unbound aliases to null. The
// first error ends it.
void eval_deferred_row_expressions(const GqlMutationPlan& plan, std::vector<MutationRow>& rows,
                                   const LoadedNodeMap& nodes);

// Binds every result row of one statement as bind_read_prefix_row does. The pending expressions
// read literals and parameters only, so they have one value per statement: they are evaluated
// with the first row (a statement without rows evaluates nothing) and copied into the later ones.
// The plan, the references and the parameters must outlive the binder.
class MutationRowBinder {
 public:
  // `with_expression_columns` false: the rows come from the prefix's id-only read, which
  // returns no expression columns (they are evaluated by eval_deferred_row_expressions).
  MutationRowBinder(const GqlMutationPlan& plan, const std::vector<uint64_t>& pending, const GraphParamMap& params,
                    bool with_expression_columns = true)
      : plan_(plan), pending_(pending), params_(params), with_expression_columns_(with_expression_columns) {}

  MutationRow bind(std::vector<GraphRowValue> result_row);
  // bind into `row`, a default row (the rows of a statement are made where they stay: a row
  // holds its first bindings in place, so moving one is not free).
  void bind_into(std::vector<GraphRowValue> result_row, MutationRow& row);

 private:
  const GqlMutationPlan& plan_;
  const std::vector<uint64_t>& pending_;
  const GraphParamMap& params_;
  bool with_expression_columns_ = true;
  bool evaluated_ = false;
  std::vector<std::pair<uint64_t, GraphRowValue>> pending_values_;  // (slot, value) as the first row got them
};

}  // namespace quarvelle
