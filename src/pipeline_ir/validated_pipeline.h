// The compiled form of a graph pipeline: what validate_graph_pipeline makes of a request, stage by
// stage, for pipeline execution, cursors and explain. Every stage maps the binding schema of its
// input rows to the schema of its output rows; carry lists say which input slot goes to which
// output slot. A slot reference is a BindingSlot (index within its kind, and the kind).
// Everything is owned; nested pipelines (Call stages, union branches, EXISTS subqueries) are
// shared immutable values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/eval.h"
#include "graph_row/expr.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/projection_needs.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// The hidden internal scalar column that keeps pipeline paging deterministic.
inline constexpr std::string_view kPipelineCursorKeyName = "__qv_pipeline_cursor_key";

// One column carried from a stage's scope into its output schema.
struct SlotCarry {
  BindingSlot source;
  BindingSlot target;
  bool operator==(const SlotCarry&) const = default;
};

struct ValidatedGraphPipeline;

// One EXISTS subquery lowered out of a predicate: the predicate reads its boolean result from
// the hidden scalar column `alias`.
struct ExistsEntry {
  std::string alias;
  BindingSlot slot;
  std::shared_ptr<const ValidatedGraphPipeline> pipeline;
  std::vector<std::string> import_aliases;
  // Outer slot of each import, in import order, and the carries into the inner scope.
  std::vector<BindingSlot> imports;
  std::vector<SlotCarry> import_carries;
  // The subquery as written already ends in a RETURN limited to one row.
  bool limit_one = false;
};

// The lowered optional_candidate_where of an optional Match stage.
struct CandidateFilter {
  BindingSchema schema;
  std::vector<ExistsEntry> exists_plans;
  ProjectionNeedSet needs;
  BoundGraphRowExpr expr;
};

struct ResolvedEndpoint {
  struct Alias {
    std::string alias;
    BindingSlot slot;
  };
  struct NodeId {
    uint64_t id = 0;
  };
  struct NodeKey {
    std::string label;
    std::string key;
  };
  std::variant<Alias, NodeId, NodeKey> endpoint;
};

struct SubqueryImportScope {
  BindingSchema schema;
  std::vector<BindingSlot> imports;
  std::vector<SlotCarry> carries;
};

struct LoweredProjectItem {
  std::string name;
  // The expression's text form; absent for a pass-through item.
  std::optional<std::string> text;
  GraphProjectionMode projection;
  BindingSlot target;
  // The input column copied unchanged; absent for a computed item.
  std::optional<BindingSlot> source;
  // Computed items of a stage without aggregates, over the input row.
  std::optional<BoundGraphRowExpr> row_expr;
  // Items of an aggregating stage, over the group row.
  std::optional<BoundGraphRowExpr> group_expr;
};

struct ProjectGroupKey {
  std::string text;
  BindingSlot slot;  // in the group schema
  BoundGraphRowExpr expr;  // over the input schema
};

struct ProjectAggregate {
  // "count(*)", "sum(DISTINCT ...)".
  std::string text;
  BindingSlot slot;  // in the group schema
  std::optional<BoundGraphRowExpr> arg;  // over the input schema; absent for count(*)
  bool distinct = false;
  GraphRowAggregateFunction function = GraphRowAggregateFunction::Count;
};

struct HiddenOrderColumn {
  BoundGraphRowExpr expr;  // over the group schema
  BindingSlot slot;        // in the output schema
};

struct ProjectAggregation {
  BindingSchema group_schema;
  std::vector<ProjectGroupKey> group_keys;
  std::vector<ProjectAggregate> aggregates;
  std::vector<HiddenOrderColumn> hidden_order_columns;
  // The output's cursor-key column; absent when the input has none.
  std::optional<BindingSlot> cursor_key;
};

struct LoweredProjectStage {
  std::optional<uint64_t> limit;
  BindingSchema input_schema;
  BindingSchema output_schema;
  std::vector<LoweredProjectItem> items;
  // Zero or one entry: the cursor key of each input row into the same row's output slot.
  std::vector<SlotCarry> cursor_key_carry;
  std::vector<BindingSlot> visible_slots;
  std::vector<ExistsEntry> where_exists;
  std::vector<BoundOrderItem> order;
  std::vector<std::string> column_names;
  std::optional<ProjectAggregation> aggregation;
  std::optional<BoundGraphRowExpr> where_;
  ProjectionNeedSet item_needs;
  ProjectionNeedSet where_needs;
  ProjectionNeedSet order_needs;
  uint64_t skip = 0;
  GraphProjectKind kind = GraphProjectKind::Return;
  bool distinct = false;
};

struct ValidatedMatchStage {
  GraphRowQuery query;
  LoweredGraphRowQuery lowered;
  // The lowered schema plus the cursor-key column.
  BindingSchema output_schema;
  BindingSlot cursor_key;
  // Scope to lowered schema, and lowered schema to output schema.
  std::vector<SlotCarry> scope_carry;
  std::vector<SlotCarry> output_carry;
  std::vector<BindingSlot> carry_targets;
  std::vector<BindingSlot> new_nullable_slots;
  std::optional<CandidateFilter> candidate_filter;
  bool optional = false;
};

struct ValidatedShortestPathStage {
  std::optional<double> max_cost;
  std::optional<uint64_t> max_paths;
  BindingSchema output_schema;
  std::vector<SlotCarry> carry;
  std::string output_path_alias;
  // Sorted, without repeats.
  std::vector<std::string> labels;
  std::optional<std::string> weight_field;
  ResolvedEndpoint from;
  ResolvedEndpoint to;
  BindingSlot path_slot;
  bool optional = false;
  GraphShortestPathMode mode = GraphShortestPathMode::One;
  Direction direction = Direction::Outgoing;
  uint8_t min_hops = 0;
  uint8_t max_hops = 0;
};

struct CallColumnMapping {
  BindingSlot subquery;
  BindingSlot outer;
};

struct ValidatedCallStage {
  std::shared_ptr<const ValidatedGraphPipeline> subquery;
  SubqueryImportScope imports;
  BindingSchema input_scope;
  std::vector<std::string> import_aliases;
  std::vector<std::string> output_columns;
  std::vector<SlotCarry> carry;
  std::vector<CallColumnMapping> column_mapping;
  BindingSchema output_scope;
};

struct UnionColumnMapping {
  BindingSlot branch;
  BindingSlot output;
};

struct ValidatedUnionBranch {
  std::shared_ptr<const ValidatedGraphPipeline> pipeline;
  std::vector<UnionColumnMapping> mappings;
};

struct ValidatedUnionStage {
  std::vector<ValidatedUnionBranch> branches;
  BindingSchema schema;
  std::vector<BindingSlot> element_scalar_slots;
  std::vector<BindingSlot> key_slots;
  std::vector<std::string> columns;
  std::vector<GraphProjectionMode> column_projections;
  BindingSlot ordinal_slot;
  bool all = false;
};

struct ValidatedPipelineStage {
  // Tags: Match 0, ShortestPath 1, Project 2, Call 3, Union 4 (not the request's order).
  using Variant = std::variant<ValidatedMatchStage, ValidatedShortestPathStage, LoweredProjectStage,
                               ValidatedCallStage, ValidatedUnionStage>;
  Variant stage;
};

struct PipelineFingerprints {
  u128 query = 0;
  u128 order = 0;
  u128 output = 0;
  u128 params = 0;
  bool operator==(const PipelineFingerprints&) const = default;
};

struct ValidatedGraphPipeline {
  PipelineFingerprints fingerprints;
  ProjectionNeedSet output_needs;
  GraphPipelineOptions options;
  GraphPageRequest page;
  BindingSchema input_scope;
  BindingSchema terminal_schema;
  std::vector<ValidatedPipelineStage> stages;
  std::vector<std::string> output_columns;
  std::vector<BindingSlot> carried_key_slots;
  // The terminal items: one Binding per output column, with the column's projection.
  std::vector<GraphProjectItem> return_item_requests;
  std::vector<BoundReturnItem> return_items;
  std::vector<BoundOrderItem> order_items;
  GraphOutputOptions output;
  bool has_call_stage = false;
  // Scalar output slots that may hold node, edge or path values (computed or mixed columns).
  std::vector<BindingSlot> element_scalar_slots;
};

}  // namespace quarvelle
