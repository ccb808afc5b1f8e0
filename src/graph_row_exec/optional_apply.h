// The optional-apply runtime: a correlated optional group (one whose pattern reads slots the left
// rows bind) as a left-outer join evaluated once per distinct binding of those slots. The group's
// inner plan runs once over one representative row per binding, its rows are filtered by the
// group's WHERE, and every left row takes each match of its binding, or, without one, keeps
// itself once with the group's slots set to null. Rows whose dependencies are null are misses
// without evaluation. The output never holds more than max_intermediate_bindings rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_plan/explain_builder.h"

namespace quarvelle {

// Loads into the rows what `needs` name (the executor's hydration over the query's read view).
using HydrateRowsFn = std::function<void(std::vector<BindingRow>& rows, const ProjectionNeedSet& needs)>;

struct OptionalApplyCall {
  const BindingSchema& schema;
  uint64_t max_intermediate_bindings = 65536;
  // Runs the group's inner plan from these initial rows; each result row extends one of them.
  std::function<std::vector<BindingRow>(std::vector<BindingRow> initial)> run_inner;
  HydrateRowsFn hydrate;
  // The profile sink; one "OptionalApplyRuntime" item on success.
  GraphRowExplainBuilder* notes = nullptr;
  // When set, asked first for the rows the group's WHERE (with its needs) keeps; nothing when it
  // cannot tell them without the row-by-row filter over hydrated rows.
  std::function<std::optional<std::vector<BindingRow>>(std::vector<BindingRow>& rows, const BoundGraphRowExpr& where,
                                                       const ProjectionNeedSet& needs)>
      filter_where;
  // When set, asked first for the group's rows after its WHERE from these representatives (one
  // per dependency binding, in group order), as run_inner and filter_rows_by_where would give
  // them; nothing, having read nothing, when it cannot tell them without those two.
  std::function<std::optional<std::vector<BindingRow>>(std::span<const BindingRow* const> representatives)>
      run_filtered;
};

// The optional-group step of the executor: no left rows give no rows (the group is not run); a
// group with dependency slots runs through run_optional_apply, one without is evaluated once from
// an empty row and joined to every left row (left rows in order, then its rows in order).
std::vector<BindingRow> run_optional_group_step(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                                std::vector<BindingRow> left);

// Grouped by first appearance of each dependency binding, left rows in input order within a
// group, matches in inner-plan order; the null-dependency rows last.
std::vector<BindingRow> run_optional_apply(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                           std::vector<BindingRow> left);

// The rows for which the group's WHERE is true, in input order (all of them without a WHERE);
// the WHERE's needs are hydrated first.
std::vector<BindingRow> filter_rows_by_where(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                             std::vector<BindingRow> rows);

// Copies each listed slot of `from` over the same slot of `into`: "graph row {} slot {} is out
// of bounds" when either row lacks it (slots copied before stay copied).
void apply_optional_group_rows(BindingRow& into, const BindingRow& from, std::span<const BindingSlot> slots);

// "none", or per slot "alias:Kind" when the schema names it, else "Kind:index", joined by "|".
std::string describe_piece_slots(const BindingSchema& schema, std::span<const BindingSlot> slots);

}  // namespace quarvelle
