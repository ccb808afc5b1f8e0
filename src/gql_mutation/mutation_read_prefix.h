// Turning the result rows of a mutation's read prefix into the rows the mutation executor runs
// on: the hidden columns are read by position in the order the plan lists them (their names are
// never consulted), and the operation expressions that read only literals and parameters are
// evaluated into the row's slots. Nothing stored is read and nothing is staged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gql_mutation/mutation_state.h"
#include "gql_sema/mutation_plan.h"
#include "memtable/stored_version.h"
#include "graph_row/expr.h"
#include "graph_row/projection.h"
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

// The deferred expression columns of a read prefix, when they read the properties of one node
// alias at most and each is an expression the column programs run: evaluated straight from the
// properties of the node a row binds to that alias, giving the value (or the error)
// eval_deferred_row_expressions gives for such a row.
class DeferredNodeColumns {
 public:
  // None when the read prefix has no deferred columns, a column reads an alias other than
  // `alias`, or an expression the programs do not run.
  static std::optional<DeferredNodeColumns> compile(const GqlMutationPlan& plan, std::string_view alias);

  size_t size() const;
  // The expression id column `k` fills.
  uint64_t ref(size_t k) const;
  // The value of column `k` for a stored node with `props`; none when a property it reads holds a value
  // other than a scalar (the bound evaluation decides such a row).
  std::optional<GraphRowValue> eval(size_t k, const StoredProps& props);
  // What build_create_property_value makes of eval's value (a null value as a null PropValue),
  // built straight from the column's result; none when that is not a scalar SET stores as it
  // is, when eval would refuse it, or when the conversion would (eval then decides).
  std::optional<PropValue> eval_property(size_t k, const StoredProps& props);

 private:
  // The compiled columns and the evaluation stack, of a type private to the evaluation.
  std::shared_ptr<void> state_;
};

// Binds every result row of one statement as bind_read_prefix_row does. The pending expressions
// read literals and parameters only, so they have one value per statement: they are evaluated
// with the first row (a statement without rows evaluates nothing) and copied into the later ones.
// The plan, the references and the parameters must outlive the binder.
// The rows of a read prefix held flat, when its columns are target ids and expression values
// alone: each row's node ids and the values of its own expressions in one array each, without
// the per-row tables a MutationRow carries for what such a row never holds (paths, scalars,
// created elements). A statement that only sets properties of stored nodes runs on these.
struct MutationFlatRows {
  size_t count = 0;
  // The node id columns (each alias once, its last column winning as in a row's bindings).
  std::vector<std::string> node_aliases;
  std::vector<std::optional<uint64_t>> node_ids;  // count x node_aliases.size(); none: null
  // With one node alias bound by a read that returned its ids alone: those ids, row r's at r, as
  // the read gave them (node_ids holds them too); empty otherwise.
  std::vector<uint64_t> read_ids;
  // Per expression id: its position among the row's own values, or none for one whose value
  // every row shares (the pending expressions, in `shared`).
  std::vector<std::optional<size_t>> row_slot;
  size_t width = 0;
  std::vector<std::optional<GraphRowValue>> values;  // count x width, or none while every one is empty
  std::vector<std::optional<GraphRowValue>> shared;  // per expression id

  // The column of a node alias; none when no column binds it.
  std::optional<size_t> node_column(std::string_view alias) const;
  const std::optional<uint64_t>& node_id(size_t row, size_t column) const {
    return node_ids[row * node_aliases.size() + column];
  }
  // The row's value of an expression; null when it has none.
  const GraphRowValue* value(size_t row, uint64_t ref) const;
};

// Whether the read prefix's rows can be held flat (MutationFlatRows).
bool mutation_rows_bind_flat(const GqlMutationPlan& plan);

// The result rows of a read prefix: one vector each, or (`is_flat`) all of them side by side in
// one buffer, which a read that the flat binding consumes returns without a block per row, or
// (`is_node_ids`) the one node id every column of a row holds, for a read whose columns are all
// the target id of its one node (the flat binding alone takes these).
struct MutationResultRows {
  std::vector<std::vector<GraphRowValue>> rows;
  FlatRowValues flat;  // flat_count rows of flat_width values
  size_t flat_count = 0;
  size_t flat_width = 0;
  bool is_flat = false;
  std::vector<uint64_t> node_ids;
  bool is_node_ids = false;

  size_t size() const { return is_node_ids ? node_ids.size() : is_flat ? flat_count : rows.size(); }
  std::span<GraphRowValue> row(size_t r) {
    if (is_flat) return std::span<GraphRowValue>(flat).subspan(r * flat_width, flat_width);
    return rows[r];
  }
};

// The result rows (consumed) bound as MutationRowBinder binds them, in the same order and with
// the same errors, into flat rows.
MutationFlatRows bind_flat_mutation_rows(const GqlMutationPlan& plan, MutationResultRows& rows,
                                         const std::vector<uint64_t>& pending, const GraphParamMap& params,
                                         bool with_expression_columns);

// eval_deferred_row_expressions for flat rows.
void eval_deferred_flat_expressions(const GqlMutationPlan& plan, MutationFlatRows& rows, const LoadedNodeMap& nodes);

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
