/*
 * Turns one write request into a planned write: the operations to apply, in order, and the reply
 * to give. The dispatcher at the end picks a planner by request type; that planner validates the
 * input, reads current state, allocates ids and returns the plan. Label tokens are only proposed
 * here, as operations placed before the records that use them, and the registry is read under a
 * shared lock. Id counters are different: they advance on the engine during planning, which also
 * lets the dispatcher tell which edge ids are new.
 */
#include "engine/write_plan.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "core/label_set.h"
#include "core/overloaded.h"
#include "core/prop_codec.h"
#include "core/vector_check.h"
#include "engine/label_token_plan.h"
#include "engine/write_plan_common.h"
#include "engine/write_plan_sources.h"
#include "graph/neighbors.h"
#include "util/clock.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// Starts a plan with a reply and no operations. The label planners also build on it when they do
// create a token, adding the operation and setting labels_changed afterwards.
PlannedWrite no_change(CoreWriteResponse reply) {
  PlannedWrite p;
  p.reply = std::move(reply);
  p.check_flush_trigger = false;
  p.labels_changed = false;
  return p;
}

PlannedWrite plan_ensure_node_label(const PlanContext& ctx, const std::string& name) {
  const LabelTokenRegistry& registry = *ctx.engine.labels;
  // Shared is enough because the registry is only read; a new token travels in the plan as an
  // operation. The lock covers both the lookup and the read of next_id, so the two belong to the
  // same state.
  std::shared_lock lock(registry.lock);
  if (const auto it = registry.node_labels.names_to_ids.find(name);
      it != registry.node_labels.names_to_ids.end()) {
    return no_change(CoreWriteResponse::LabelId{it->second});
  }
  // Reached only for an unknown name, so a registered label is answered without being validated
  // again.
  validate_label_token_name(name);
  const uint32_t id = registry.node_labels.next_id;
  if (id == kExhaustedLabelId) {
    throw EngineError::invalid_operation("node label token ID space exhausted");
  }
  PlannedWrite p = no_change(CoreWriteResponse::LabelId{id});
  p.ops.push_back(EnsureNodeLabelOp{name, id});
  p.labels_changed = true;
  return p;
}

PlannedWrite plan_ensure_edge_label(const PlanContext& ctx, const std::string& name) {
  const LabelTokenRegistry& registry = *ctx.engine.labels;
  std::shared_lock lock(registry.lock);
  // The helper returns the id together with whether it is new; only a new one needs an operation,
  // and a known label leaves the plan empty.
  const auto [id, is_new] = ensure_edge_label_token(registry, name);
  PlannedWrite p = no_change(CoreWriteResponse::LabelId{id});
  if (is_new) {
    p.ops.push_back(EnsureEdgeLabelOp{name, id});
    p.labels_changed = true;
  }
  return p;
}

// The node is identified by its key under each requested label. The input checks come first,
// before any id is taken, and the input is consumed: its key and props are moved into the record.
PlannedWrite plan_upsert_node(const PlanContext& ctx, NodeInput& input) {
  Engine& engine = ctx.engine;
  check_node_label_names(input.labels);
  check_node_key(input.key);
  check_prop_map_nesting(input.props);
  CheckedVectors vectors =
      check_vector_writes(engine.manifest.dense_vector, input.dense_vector, input.sparse_vector);

  PlannedOps token_ops;
  NodeLabelSet labels;
  {
    std::shared_lock lock(engine.labels->lock);
    // New names get their ids inside this local plan, which append_token_ops then turns into
    // operations. The block ends the lock before current state is read.
    LabelTokenPlan plan(*engine.labels);
    std::vector<uint32_t> ids;
    ids.reserve(input.labels.size());
    for (const std::string& name : input.labels) ids.push_back(allocate_node_label_token(plan, name));
    labels = check_node_label_ids(ids);
    append_token_ops(token_ops, plan);
  }

  // Read once, so a new node has equal created_at and updated_at.
  const int64_t now = ctx.read_now();
  const CurrentState state(engine);
  std::vector<NodeKeyRef> keys;
  // One lookup per label: labels 1 and 2 with key "x" ask for (1, "x") and (2, "x").
  for (const uint32_t label : labels.ids()) keys.push_back({label, input.key});
  const auto resolved = state.resolve_node_keys(keys);

  std::optional<uint64_t> id;
  int64_t created_at = now;
  // Every record found has to be the same node. If (1, "x") gives node 7 and (2, "x") gives
  // nothing, node 7 is reused with its creation time; if the second gives node 9, the request
  // would join two nodes and throws.
  for (const auto& record : resolved) {
    if (!record) continue;
    if (!id) {
      id = record->id;
      created_at = record->created_at;
    } else if (record->id != *id) {
      throw_node_key_conflict(input.key, *id, record->id);
    }
  }
  // An id is taken only after the conflict check has passed, so a conflicting request does not use
  // one up.
  if (!id) {
    IdCounter counter(engine.next_node_id, true);
    id = counter.take();
    commit_node_counter(engine, counter.next());
  }

  // The record is built from the request, not merged with the stored one: an existing node keeps
  // its id and creation time, while labels, props, weight and vectors are replaced. The key is
  // moved only here because the conflict message above still needs it.
  NodeRecord record =
      upserted_node_record(*id, labels, std::move(input.key), created_at, now, input, vectors);

  PlannedWrite p;
  // Must be read before token_ops is moved from on the next line.
  p.labels_changed = !token_ops.empty();
  p.ops = std::move(token_ops);
  p.ops.push_back(std::move(record));
  p.reply = CoreWriteResponse::Id{*id};
  return p;
}

// Fetches the current record as the base for a rewritten one, or throws when the node is absent.
// The sequence number is cleared so that the stored version's number is not carried into the new
// write.
NodeRecord existing_node(const CurrentState& state, uint64_t node_id) {
  auto record = state.get_node(node_id);
  if (!record) throw EngineError::invalid_operation(fmt::format("node {} does not exist", node_id));
  record->seq = 0;
  return std::move(*record);
}

PlannedWrite plan_add_node_label(const PlanContext& ctx, uint64_t node_id, const std::string& name) {
  Engine& engine = ctx.engine;
  validate_label_token_name(name);
  const CurrentState state(engine);
  NodeRecord record = existing_node(state, node_id);

  PlannedOps token_ops;
  uint32_t label_id = 0;
  {
    std::shared_lock lock(engine.labels->lock);
    const auto& known = engine.labels->node_labels.names_to_ids;
    const auto it = known.find(name);
    // Tested before the size limit, so adding a label the node already has reports no change even
    // when its label set is full.
    if (it != known.end() && record.labels.contains(it->second)) {
      return no_change(CoreWriteResponse::Changed{false});
    }
    if (record.labels.size() >= kMaxNodeLabels) {
      throw EngineError::invalid_operation(
          fmt::format("node label set must contain at most {} labels", kMaxNodeLabels));
    }
    if (it != known.end()) {
      label_id = it->second;
    } else {
      // A token is proposed only once the label is known to be added, so the paths that return or
      // throw above create none.
      LabelTokenPlan plan(*engine.labels);
      label_id = allocate_node_label_token(plan, name);
      append_token_ops(token_ops, plan);
    }
  }

  // The new label adds another (label, key) pair that has to be unique. If node 7 with key "x"
  // gains a label under which node 9 already holds "x", the request fails.
  const NodeKeyRef key[] = {{label_id, record.key}};
  if (const auto other = state.resolve_node_keys(key)[0]; other && other->id != record.id) {
    throw_node_key_conflict(record.key, record.id, other->id);
  }
  std::vector<uint32_t> ids(record.labels.ids().begin(), record.labels.ids().end());
  ids.push_back(label_id);
  record.labels = check_node_label_ids(ids);
  record.updated_at = ctx.read_now();

  PlannedWrite p;
  p.labels_changed = !token_ops.empty();
  p.ops = std::move(token_ops);
  p.ops.push_back(std::move(record));
  p.reply = CoreWriteResponse::Changed{true};
  return p;
}

PlannedWrite plan_remove_node_label(const PlanContext& ctx, uint64_t node_id,
                                    const std::string& name) {
  Engine& engine = ctx.engine;
  validate_label_token_name(name);
  const CurrentState state(engine);
  NodeRecord record = existing_node(state, node_id);
  uint32_t label_id = 0;
  {
    std::shared_lock lock(engine.labels->lock);
    const auto& known = engine.labels->node_labels.names_to_ids;
    const auto it = known.find(name);
    // An unknown name and a label the node does not carry give the same answer, and neither
    // creates a token.
    if (it == known.end() || !record.labels.contains(it->second)) {
      return no_change(CoreWriteResponse::Changed{false});
    }
    label_id = it->second;
  }
  // Comes after the membership test: removing a label that a single-label node lacks reports no
  // change, and only removing its sole label throws.
  if (record.labels.size() == 1) {
    throw EngineError::invalid_operation("cannot remove the last node label");
  }
  std::vector<uint32_t> ids;
  for (const uint32_t id : record.labels.ids()) {
    if (id != label_id) ids.push_back(id);
  }
  record.labels = check_node_label_ids(ids);
  record.updated_at = ctx.read_now();

  PlannedWrite p;
  p.ops.push_back(std::move(record));
  p.reply = CoreWriteResponse::Changed{true};
  return p;
}

// With edge uniqueness on, an edge with the same endpoints and label is overwritten under its old
// id; with it off, each call makes a new edge.
PlannedWrite plan_upsert_edge(const PlanContext& ctx, EdgeInput& input) {
  Engine& engine = ctx.engine;
  check_edge_input(input);
  uint32_t label_id = 0;
  bool label_is_new = false;
  {
    std::shared_lock lock(engine.labels->lock);
    std::tie(label_id, label_is_new) = ensure_edge_label_token(*engine.labels, input.label);
  }
  const int64_t now = ctx.read_now();

  std::optional<std::pair<uint64_t, int64_t>> reused;  // (id, created_at)
  // A label that has no token yet has no edges either.
  if (engine.edge_uniqueness && !label_is_new) {
    const CurrentState state(engine);
    const EdgeTriple triple[] = {{input.from_id, input.to_id, label_id}};
    if (const auto found = state.find_edges_by_triples(triple)[0]) {
      reused.emplace(found->id, found->created_at);
    }
  }
  // No match was found or looked for, so a fresh id is taken and now becomes the creation time.
  if (!reused) {
    IdCounter counter(engine.next_edge_id, false);
    reused.emplace(counter.take(), now);
    commit_edge_counter(engine, counter.next());
  }

  EdgeRecord record;
  record.id = reused->first;
  record.from = input.from_id;
  record.to = input.to_id;
  record.label_id = label_id;
  record.created_at = reused->second;
  record.updated_at = now;
  record.weight = input.weight;
  record.props = std::move(input.props);
  // The default is the creation time, not the time of this write. An edge created at 1000 and
  // upserted at 5000 without valid_from gets valid_from 1000 and updated_at 5000.
  record.valid_from = input.valid_from.value_or(record.created_at);
  record.valid_to = input.valid_to.value_or(kOpenValidTo);

  PlannedWrite p;
  if (label_is_new) {
    p.ops.push_back(EnsureEdgeLabelOp{input.label, label_id});
    p.labels_changed = true;
  }
  p.ops.push_back(std::move(record));
  p.reply = CoreWriteResponse::Id{reused->first};
  return p;
}

PlannedWrite plan_delete_node(const PlanContext& ctx, uint64_t node_id) {
  const int64_t now = ctx.read_now();
  const CurrentState state(ctx.engine);
  // Only edges valid now go with the node; the collection tests validity at its own reading.
  const auto edges = collect_neighbors(state.neighbor_sources(), node_id, Direction::Both,
                                       std::nullopt, 0, ctx.read_now(), std::nullopt);
  PlannedWrite p;
  // One deletion per collected edge plus the node's own, which comes last: three edges give four
  // operations, all stamped with the same time.
  p.ops.reserve(edges.size() + 1);
  for (const NeighborEntry& e : edges) {
    p.ops.emplace_back(std::in_place_type<DeleteEdgeOp>, e.edge_id, now);
  }
  p.ops.emplace_back(std::in_place_type<DeleteNodeOp>, node_id, now);
  return p;  // the reply is unit

}

// The edge is not looked up, so an unknown id also yields a delete operation.
PlannedWrite plan_delete_edge(const PlanContext& ctx, uint64_t edge_id) {
  PlannedWrite p;
  p.ops.push_back(DeleteEdgeOp{edge_id, ctx.read_now()});
  return p;  // the reply is unit
}

PlannedWrite plan_invalidate_edge(const PlanContext& ctx, uint64_t edge_id, int64_t valid_to) {
  check_edge_valid_to(valid_to);
  const CurrentState state(ctx.engine);
  std::optional<EdgeRecord> record = state.get_edge(edge_id);
  PlannedWrite p;
  // A missing edge is not an error: the reply holds no edge and the plan has no operations.
  if (!record) {
    p.reply = CoreWriteResponse::Edge{std::nullopt};
    return p;
  }
  record->seq = 0;
  record->valid_to = valid_to;
  record->updated_at = ctx.read_now();
  // Copied, not moved, because the reply on the next line returns the same updated record.
  p.ops.push_back(*record);
  p.reply = CoreWriteResponse::Edge{std::move(record)};
  return p;
}

}  // namespace

// --- Shared helpers ---

int64_t planner_wall_clock_ms() { return current_unix_ms(); }

EngineError node_id_counter_overflow() {
  return EngineError::invalid_operation("node id counter overflow");
}

EngineError edge_id_counter_overflow() {
  return EngineError::invalid_operation("edge id counter overflow");
}

// The limit counts bytes, not characters, so a two-byte letter such as "é" counts twice.
void check_node_key(std::string_view key) {
  if (key.size() > kMaxNodeKeyBytes) {
    throw EngineError::invalid_operation(fmt::format(
        "node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, key.size()));
  }
}

void check_edge_valid_to(std::optional<int64_t> valid_to) {
  // Stored adjacency keeps valid_to + 1 with 0 meaning open, so -1 would come back from a
  // segment as an edge valid forever.
  if (valid_to && *valid_to == -1) {
    throw EngineError::invalid_operation(
        "edge valid_to must not be -1: stored edges cannot tell it apart from an open end");
  }
}

void check_edge_input(const EdgeInput& edge) {
  check_prop_map_nesting(edge.props);
  check_edge_valid_to(edge.valid_to);
}

// Moves the props out of input and both vectors out of vectors, so neither can serve for a second
// record.
NodeRecord upserted_node_record(uint64_t id, const NodeLabelSet& labels, std::string key,
                                int64_t created_at, int64_t now, NodeInput& input,
                                CheckedVectors& vectors) {
  NodeRecord record;
  record.id = id;
  record.labels = labels;
  record.key = std::move(key);
  record.created_at = created_at;
  record.updated_at = now;
  record.weight = input.weight;
  record.props = std::move(input.props);
  record.dense_vector = std::move(vectors.dense);
  record.sparse_vector = std::move(vectors.sparse);
  return record;
}

// Callers append these before any record, so that a token is introduced ahead of the first use of
// its id.
void append_token_ops(PlannedOps& ops, const LabelTokenPlan& plan) {
  for (const auto& [name, id] : plan.new_node_labels) ops.push_back(EnsureNodeLabelOp{name, id});
  for (const auto& [name, id] : plan.new_edge_labels) ops.push_back(EnsureEdgeLabelOp{name, id});
}

// The largest value is never handed out, which keeps the increment from wrapping: at 41 it returns
// 41 and moves to 42, while at the maximum it throws the node or edge error.
uint64_t IdCounter::take() {
  if (next_ == kMaxId) throw nodes_ ? node_id_counter_overflow() : edge_id_counter_overflow();
  return next_++;
}

// Publishes the ids taken from a local counter; until this call the engine's own counter is
// unchanged. The shared atomic is raised to at least the same value. If no id was taken, nothing
// is written.
void commit_node_counter(Engine& engine, uint64_t next) {
  if (next == engine.next_node_id) return;
  engine.next_node_id = next;
  raise_atomic_max(engine.counters->next_node_id, next);
}

void commit_edge_counter(Engine& engine, uint64_t next) {
  if (next == engine.next_edge_id) return;
  engine.next_edge_id = next;
  raise_atomic_max(engine.counters->next_edge_id, next);
}

void throw_node_key_conflict(std::string_view key, uint64_t first, uint64_t other) {
  throw EngineError::invalid_operation(fmt::format(
      "node key conflict for key '{}': requested label memberships resolve to node IDs {} and {}",
      key, first, other));
}

// --- Dispatch ---

PlannedWrite plan_write_request(Engine& engine, CoreWriteRequest& request) {
  return plan_write_request(engine, request, WritePlanServices{});
}

PlannedWrite plan_write_request(Engine& engine, CoreWriteRequest& request,
                                const WritePlanServices& services) {
  using R = CoreWriteRequest;
  // An empty clock falls back to wall time. Planners read time through this context, so a supplied
  // clock controls the timestamps they write.
  const PlanContext ctx{engine, services.clock ? services.clock : PlanClock(planner_wall_clock_ms)};
  // Captured before dispatch because the planners advance this counter as they commit ids.
  const uint64_t edge_ids_before = engine.next_edge_id;
  PlannedWrite plan = std::visit(
      Overloaded{
          [&](R::EnsureNodeLabel& r) { return plan_ensure_node_label(ctx, r.label); },
          [&](R::EnsureEdgeLabel& r) { return plan_ensure_edge_label(ctx, r.label); },
          [&](R::UpsertNode& r) { return plan_upsert_node(ctx, r.node); },
          [&](R::AddNodeLabel& r) { return plan_add_node_label(ctx, r.node_id, r.label); },
          [&](R::RemoveNodeLabel& r) { return plan_remove_node_label(ctx, r.node_id, r.label); },
          [&](R::UpsertEdge& r) { return plan_upsert_edge(ctx, r.edge); },
          [&](R::BatchUpsertNodes& r) { return plan_batch_upsert_nodes(ctx, r); },
          [&](R::BatchUpsertEdges& r) { return plan_batch_upsert_edges(ctx, r); },
          [&](R::DeleteNode& r) { return plan_delete_node(ctx, r.id); },
          [&](R::DeleteEdge& r) { return plan_delete_edge(ctx, r.id); },
          [&](R::InvalidateEdge& r) { return plan_invalidate_edge(ctx, r.id, r.valid_to); },
          [&](R::GraphPatch& r) { return plan_graph_patch(ctx, r); },
          [&](R::TxnCommit& r) -> PlannedWrite {
            // Commit planning is supplied from outside through the services, so a plan made with
            // default services rejects this request.
            if (!services.txn_commit) {
              throw EngineError::invalid_operation(
                  "transaction commit planning is not available yet");
            }
            return services.txn_commit(engine, r, ctx.clock);
          },
          [&](R::Prune& r) { return plan_prune(ctx, r); },
          // Only the kinds that are not planned: a planned kind without a handler above does
          // not compile.
          [&]<typename T>(T&) -> PlannedWrite
            requires(!kPlannedRequest<T>)
          { throw EngineError::invalid_operation("request does not use the planner write path"); },
      },
      request.value);
  // Ids are handed out from the counter only, so everything below it existed before.
  if (engine.next_edge_id > edge_ids_before) {
    // A half-open range: a counter going from 10 to 12 marks edges 10 and 11 as new. Edges reused
    // through uniqueness have lower ids and fall outside it.
    plan.new_edge_ids_begin = edge_ids_before;
    plan.new_edge_ids_end = engine.next_edge_id;
  }
  return plan;
}

WritePlannerFn make_write_planner(WritePlanServices services) {
  // The services are moved into the closure, so the returned planner owns them and can outlive
  // this call.
  return [services = std::move(services)](Engine& engine, CoreWriteRequest& request) {
    return plan_write_request(engine, request, services);
  };
}

}  // namespace quarvelle
