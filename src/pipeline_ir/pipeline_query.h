// The request form of a graph pipeline: stages run one after the other over binding rows (pattern
// match, projection with WITH or RETURN semantics, shortest path, subquery call, union), the
// parameter values their expressions name, the read epoch, the page of final rows, the output
// format and the named limits. Plain data: every list is owned by its parent, a Call stage owns
// its subquery, a Union stage its branches, and copies are deep. Nothing here is checked;
// validate_graph_pipeline (pipeline_ir/validate.h) checks and compiles a built query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph_row/cursor.h"
#include "graph_row/expr.h"
#include "graph_row/projection.h"
#include "graph_row_ir/graph_row_query.h"

namespace quarvelle {

// An owned value behind a pointer that copies what it points to, for the records that hold a
// whole pipeline of their own.
template <class T>
class DeepBox {
 public:
  DeepBox() : value_(std::make_unique<T>()) {}
  explicit DeepBox(T value) : value_(std::make_unique<T>(std::move(value))) {}
  DeepBox(const DeepBox& other) : value_(std::make_unique<T>(*other.value_)) {}
  DeepBox(DeepBox&&) noexcept = default;
  DeepBox& operator=(const DeepBox& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  DeepBox& operator=(DeepBox&&) noexcept = default;
  ~DeepBox() = default;
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

// Defaults are what the request parser gives an absent or None key.
struct GraphPipelineOptions {
  bool allow_full_scan = false;
  uint64_t max_rows = 10000;
  uint64_t max_pipeline_rows = 65536;
  uint64_t max_groups = 65536;
  uint64_t max_collect_items = 65536;
  uint64_t max_union_branches = 16;
  uint64_t max_subquery_invocations = 4096;
  uint64_t max_subquery_depth = 2;
  uint64_t max_shortest_path_pairs = 4096;
  uint64_t max_intermediate_bindings = 65536;
  uint64_t max_frontier = 65536;
  uint8_t max_path_hops = 16;
  uint64_t max_paths_per_start = 4096;
  uint64_t max_order_materialization = 65536;
  uint64_t max_skip = 100000;
  uint64_t max_cursor_bytes = 16384;
  uint64_t max_query_bytes = 1048576;
  uint64_t max_param_bytes = 1048576;
  uint64_t max_ast_depth = 256;
  uint64_t max_literal_items = 10000;
  bool include_plan = false;
  bool profile = false;

  bool operator==(const GraphPipelineOptions&) const = default;
};

struct GraphPipelineQuery;

// Binds a pattern against each incoming row; aliases bound by earlier stages correlate it.
struct GraphPipelineMatchStage {
  bool optional = false;
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphRowExpr> where_;
  // Only on optional stages: a condition on the candidate matches.
  std::optional<GraphRowExpr> optional_candidate_where;
};

enum class GraphProjectKind : uint8_t { With, Return };

struct GraphProjectStage {
  GraphProjectKind kind = GraphProjectKind::Return;
  GraphProjectItems items;
  bool distinct = false;
  std::optional<GraphRowExpr> where_;
  std::vector<GraphOrderItem> order_by;
  // Integer literals or parameters, resolved by lowering.
  std::optional<GraphRowExpr> skip;
  std::optional<GraphRowExpr> limit;
};

enum class GraphShortestPathMode : uint8_t { One, All };

// Alias, NodeId, NodeKey, Expr.
using GraphShortestPathEndpoint = GraphNodeRef;

struct GraphShortestPathStage {
  bool optional = false;
  std::string output_path_alias;
  GraphShortestPathMode mode = GraphShortestPathMode::One;
  GraphShortestPathEndpoint from;
  GraphShortestPathEndpoint to;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;
  uint8_t min_hops = 0;
  uint8_t max_hops = 0;
  std::optional<std::string> weight_field;
  std::optional<double> max_cost;
  std::optional<uint64_t> max_paths;
};

// A Call stage, and the payload of an EXISTS expression.
struct GraphSubqueryStage {
  DeepBox<GraphPipelineQuery> query;
  std::vector<std::string> import_aliases;
};

// Must be the last stage.
struct GraphUnionStage {
  std::vector<GraphPipelineQuery> branches;
  bool all = false;
};

struct GraphPipelineStage {
  // Tag values are the variant positions: Match 0, Project 1, ShortestPath 2, Call 3, Union 4.
  using Variant = std::variant<GraphPipelineMatchStage, GraphProjectStage, GraphShortestPathStage,
                               GraphSubqueryStage, GraphUnionStage>;
  Variant stage;

  GraphPipelineStage(GraphPipelineMatchStage s) : stage(std::move(s)) {}
  GraphPipelineStage(GraphProjectStage s) : stage(std::move(s)) {}
  GraphPipelineStage(GraphShortestPathStage s) : stage(std::move(s)) {}
  GraphPipelineStage(GraphSubqueryStage s) : stage(std::move(s)) {}
  GraphPipelineStage(GraphUnionStage s) : stage(std::move(s)) {}

  const GraphPipelineMatchStage* match() const { return std::get_if<GraphPipelineMatchStage>(&stage); }
  const GraphProjectStage* project() const { return std::get_if<GraphProjectStage>(&stage); }
  const GraphShortestPathStage* shortest_path() const { return std::get_if<GraphShortestPathStage>(&stage); }
  const GraphSubqueryStage* call() const { return std::get_if<GraphSubqueryStage>(&stage); }
  const GraphUnionStage* union_stage() const { return std::get_if<GraphUnionStage>(&stage); }
};

struct GraphPipelineQuery {
  std::vector<GraphPipelineStage> stages;
  // Ascending by name.
  GraphParamMap params;
  // Absent: the wall-clock time of the request.
  std::optional<int64_t> at_epoch;
  GraphPageRequest page{0, 10000, std::nullopt};
  GraphOutputOptions output;
  GraphPipelineOptions options;
};

// The deepest nesting of a pipeline request: expression levels and nested pipelines (Call
// stages, union branches, EXISTS subqueries, optional groups) counted together. Every walk over a
// pipeline recurses through this nesting; a request built deeper is refused before any walk runs.
inline constexpr uint32_t kMaxPipelineNesting = kMaxGraphExprDepth;

// InvalidOperation "graph pipeline nesting exceeds the maximum depth of {}" when the request nests
// deeper than kMaxPipelineNesting. Walks with an explicit stack, so any depth is measured safely.
void check_pipeline_nesting(const GraphPipelineQuery& query);
bool pipeline_nesting_within_bound(const GraphPipelineQuery& query);

}  // namespace quarvelle
