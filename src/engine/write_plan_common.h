// What the plans of single writes, batches, patches and prune share: the request's clock, the
// input checks, token ops and the id counters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "core/vector_check.h"
#include "engine/core_write.h"
#include "engine/engine.h"
#include "engine/label_token_plan.h"
#include "engine/write_plan.h"

namespace quarvelle {

struct PlanContext {
  Engine& engine;
  PlanClock clock;

  int64_t read_now() const { return clock(); }
};

// "node key must be at most {} UTF-8 bytes, got {}".
void check_node_key(std::string_view key);
// Values the segment adjacency encoding cannot tell apart from an open end are refused.
void check_edge_valid_to(std::optional<int64_t> valid_to);
// Nesting and valid_to of an edge entry.
void check_edge_input(const EdgeInput& edge);

// The version a node upsert stores: the label set, the key, the weight, the properties (moved
// out of `input`) and the checked vectors (moved out of `vectors`) come from the request; only
// the id and `created_at` may come from the node as it was.
NodeRecord upserted_node_record(uint64_t id, const NodeLabelSet& labels, std::string key,
                                int64_t created_at, int64_t now, NodeInput& input,
                                CheckedVectors& vectors);

// The plan's new tokens as ensure ops: node tokens first, each in allocation order.
void append_token_ops(PlannedOps& ops, const LabelTokenPlan& plan);

// A running id counter over the engine's; committed to the engine only when the plan succeeded.
class IdCounter {
 public:
  IdCounter(uint64_t next, bool nodes) : next_(next), nodes_(nodes) {}
  // The largest value is never handed out.
  uint64_t take();
  uint64_t next() const { return next_; }

 private:
  uint64_t next_;
  bool nodes_;
};

void commit_node_counter(Engine& engine, uint64_t next);
void commit_edge_counter(Engine& engine, uint64_t next);

[[noreturn]] void throw_node_key_conflict(std::string_view key, uint64_t first, uint64_t other);

PlannedWrite plan_batch_upsert_nodes(const PlanContext& ctx, CoreWriteRequest::BatchUpsertNodes& r);
PlannedWrite plan_batch_upsert_edges(const PlanContext& ctx, CoreWriteRequest::BatchUpsertEdges& r);
PlannedWrite plan_graph_patch(const PlanContext& ctx, CoreWriteRequest::GraphPatch& r);
PlannedWrite plan_prune(const PlanContext& ctx, CoreWriteRequest::Prune& r);

}  // namespace quarvelle
