#include "txn/write_txn.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/label_set.h"

namespace quarvelle {

namespace {

void require_open_txn(const WriteTxnCore& txn) {
  if (txn.closed) throw EngineError::txn_closed();
}

// A new overlay holding exactly the replay of the staged list; replaces the transaction's only
// when the replay succeeds.
void rebuild_txn_overlay(const WriteTxnCore& txn) {
  auto fresh = std::make_unique<TxnOverlay>(txn.edge_uniqueness);
  for (const StagedTxnOp& s : txn.staged) {
    stage_txn_op(*fresh, *txn.begin_view, s.op, s.node_local, s.edge_local);
  }
  txn.overlay = std::move(fresh);
}

// The overlay, brought up to date with the staged list first when a staging left it behind.
TxnOverlay& current_overlay(const WriteTxnCore& txn) {
  if (txn.plain) {
    txn.plain = false;
    txn.created_keys = {};
  }
  if (txn.overlay_behind) {
    rebuild_txn_overlay(txn);
    txn.overlay_behind = false;
  }
  if (!txn.overlay) txn.overlay = std::make_unique<TxnOverlay>(txn.edge_uniqueness);
  return *txn.overlay;
}

// Sizes the overlay's tables for a batch's upserts before it is staged, so that a large batch
// does not regrow each table step by step (every regrowth moves the table to new memory). Only
// the tables every upsert writes to: a hint, which changes no answer.
template <typename Ops>
void reserve_for_batch(TxnOverlay& overlay, const Ops& ops, size_t key_edges, size_t first_slot) {
  size_t nodes = 0;
  size_t node_keys = 0;
  size_t edges = key_edges;
  for (const TxnOp& op : ops) {
    if (const auto* n = std::get_if<TxnUpsertNode>(&op)) {
      ++nodes;
      node_keys += n->labels.size();
    } else if (std::holds_alternative<TxnUpsertEdge>(op)) {
      ++edges;
    }
  }
  if (nodes > 0) {
    overlay.staged_node_locals.reserve_slots(first_slot + nodes + edges);
    overlay.staged_node_keys.reserve(overlay.staged_node_keys.size() + node_keys);
  }
  if (edges > 0) {
    overlay.staged_edge_locals.reserve_slots(first_slot + nodes + edges);
    overlay.staged_edges_by_triple.reserve(overlay.staged_edges_by_triple.size() + edges);
    std::vector<SharedTxnEdgeView>& log = overlay.unindexed_edges;
    if (!overlay.endpoint_index_built && log.size() + edges > log.capacity()) {
      log.reserve(std::max(log.size() + edges, 2 * log.capacity()));
    }
  }
}

// Deletions write while they cascade, and a run of pair edges edge by edge; upserts and
// invalidations refuse before writing.
bool may_write_before_failing(const TxnOp& op) {
  return std::holds_alternative<TxnDeleteNode>(op) || std::holds_alternative<TxnDeleteEdge>(op) ||
         std::holds_alternative<TxnPairEdgeRun>(op);
}

// The run pair edges are appended to: the last staged operation when it is one, else a new one
// with room for `expected` edges (a hint, so that a long run does not regrow step by step).
TxnPairEdgeRun& open_pair_run(WriteTxnCore& txn, size_t expected = 0) {
  if (!txn.staged.empty()) {
    if (auto* run = std::get_if<TxnPairEdgeRun>(&txn.staged.back().op)) return *run;
  }
  auto& run = std::get<TxnPairEdgeRun>(
      txn.staged.emplace_back(TxnOp(std::in_place_type<TxnPairEdgeRun>), std::nullopt, std::nullopt).op);
  run.edges.reserve(expected);
  return run;
}

// Room for the edges a transaction that staged `staged` slots' worth of upserts goes on to link
// them with, one at a time: about as many as it staged, within a bound.
size_t expected_pair_edges(const WriteTxnCore& txn) {
  return std::min<size_t>(txn.next_local_slot, size_t{1} << 16);
}

// The ends and values of an edge upsert that goes in as a pair edge: its two ends are nodes the
// transaction created under slots, named by the labels given.
struct PairEdgeParts {
  uint32_t slot = 0;  // the edge's own
  uint32_t from = 0;
  uint32_t to = 0;
  std::string_view label;
  std::string_view from_label;
  std::string_view to_label;
  PropertyMap& props;  // moved from
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

void append_pair_edge(WriteTxnCore& txn, PairEdgeParts parts, size_t expected) {
  TxnPairEdgeRun& run = open_pair_run(txn, expected);
  const uint32_t label = TxnPairEdgeRun::name_index(run.edge_labels, parts.label);
  const uint32_t from_label = TxnPairEdgeRun::name_index(run.ref_labels, parts.from_label);
  const uint32_t to_label = TxnPairEdgeRun::name_index(run.ref_labels, parts.to_label);
  TxnPairEdge& pair = run.edges.emplace_back();
  pair.from = parts.from;
  pair.to = parts.to;
  pair.slot = parts.slot;
  pair.label = label;
  pair.from_label = from_label;
  pair.to_label = to_label;
  pair.weight = parts.weight;
  pair.props = std::move(parts.props);
  pair.valid_from = parts.valid_from;
  pair.valid_to = parts.valid_to;
}

// Stages a plain edge upsert whose two ends staging found among the transaction's new nodes as
// a pair edge (`op` is left moved from); false, with `op` untouched, for any other.
bool stage_as_pair(WriteTxnCore& txn, TxnOp& op, const std::optional<TxnLocalRef>& edge_local,
                   const TxnStagedEnds& ends, size_t expected) {
  auto* e = std::get_if<TxnUpsertEdge>(&op);
  if (e == nullptr || ends.staged != (kTxnFromEndStaged | kTxnToEndStaged) ||
      ends.from_slot == kTxnNoEndSlot || ends.to_slot == kTxnNoEndSlot || !edge_local ||
      edge_local->is_alias()) {
    return false;
  }
  append_pair_edge(txn,
                   {edge_local->slot, ends.from_slot, ends.to_slot, e->label, e->from.label,
                    e->to.label, e->props, e->weight, e->valid_from, e->valid_to},
                   expected);
  return true;
}

// Stages `edge` under `slot` as a pair edge when the transaction is plain and both its keys are
// ones the transaction's upserts created, which is all that txn_plain_upsert_ends then asks of
// it besides its label; false, with nothing staged and `edge` untouched, for any other.
bool stage_key_pair(WriteTxnCore& txn, uint32_t slot, TxnKeyEdge& edge, size_t expected) {
  if (!txn.plain || txn.edge_uniqueness) return false;
  const uint32_t* from_slot = txn.created_keys.find(edge.from);
  if (from_slot == nullptr) return false;
  const uint32_t* to_slot = txn.created_keys.find(edge.to);
  if (to_slot == nullptr) return false;
  // A name the open run holds passed its check when it was added.
  const auto* last =
      txn.staged.empty() ? nullptr : std::get_if<TxnPairEdgeRun>(&txn.staged.back().op);
  if (last == nullptr || last->edge_labels.empty() || last->edge_labels.back() != edge.label) {
    validate_label_token_name(edge.label);
  }
  append_pair_edge(txn,
                   {slot, *from_slot, *to_slot, edge.label, edge.from.first,
                    edge.to.first, edge.props, edge.weight, edge.valid_from, edge.valid_to},
                   expected);
  txn.overlay_behind = true;
  return true;
}

// The edge upsert a key edge stands for, its names copied.
TxnOp key_edge_op(TxnKeyEdge&& edge) {
  TxnOp op(std::in_place_type<TxnUpsertEdge>);
  TxnUpsertEdge& e = std::get<TxnUpsertEdge>(op);
  e.from = TxnNodeRef::of_key(std::string(edge.from.first), std::string(edge.from.second));
  e.to = TxnNodeRef::of_key(std::string(edge.to.first), std::string(edge.to.second));
  e.label = std::string(edge.label);
  e.props = std::move(edge.props);
  e.weight = edge.weight;
  e.valid_from = edge.valid_from;
  e.valid_to = edge.valid_to;
  return op;
}

// Where the staged list stands, to take a refused batch off it again: its length, and the sizes
// of the run at its end, which the batch may have extended.
struct StagedMark {
  size_t ops = 0;
  size_t run_edges = 0;
  size_t run_edge_labels = 0;
  size_t run_ref_labels = 0;
};

StagedMark staged_mark(const WriteTxnCore& txn) {
  StagedMark mark{txn.staged.size()};
  if (!txn.staged.empty()) {
    if (const auto* run = std::get_if<TxnPairEdgeRun>(&txn.staged.back().op)) {
      mark.run_edges = run->edges.size();
      mark.run_edge_labels = run->edge_labels.size();
      mark.run_ref_labels = run->ref_labels.size();
    }
  }
  return mark;
}

void withdraw_to(WriteTxnCore& txn, const StagedMark& mark) {
  while (txn.staged.size() > mark.ops) txn.staged.pop_back();
  if (mark.ops == 0) return;
  if (auto* run = std::get_if<TxnPairEdgeRun>(&txn.staged.back().op)) {
    // Names the withdrawn edges added would otherwise name labels for the commit to create.
    run->edges.resize(mark.run_edges);
    run->edge_labels.resize(mark.run_edge_labels);
    run->ref_labels.resize(mark.run_ref_labels);
  }
}

// Stages `op` past the overlay when the transaction is plain and `op` is a plain upsert; false,
// with `op` untouched, when it needs the overlay.
bool stage_plain(WriteTxnCore& txn, TxnOp& op, const std::optional<TxnLocalRef>& node_local,
                 const std::optional<TxnLocalRef>& edge_local, size_t expected_edges) {
  if (!txn.plain) return false;
  const std::optional<TxnStagedEnds> ends = txn_plain_upsert_ends(
      txn.created_keys, *txn.begin_view, txn.edge_uniqueness, op, node_local, edge_local);
  if (!ends) return false;
  if (stage_as_pair(txn, op, edge_local, *ends, expected_edges)) {
    txn.overlay_behind = true;
    return true;
  }
  StagedTxnOp& s = txn.staged.emplace_back(std::move(op), node_local, edge_local);
  s.ends = *ends;
  if (const auto* node = std::get_if<TxnUpsertNode>(&s.op)) {
    try {
      txn_add_created_keys(txn.created_keys, *node, node_local->slot);
    } catch (...) {
      txn.staged.pop_back();
      throw;
    }
  }
  txn.overlay_behind = true;
  return true;
}

struct CommitOutcome {
  TxnCommitResult result;
  std::shared_ptr<const ReadView> view;
};

// A commit this small is freed by the thread that staged it, after the reply; a larger one by
// the coordinator after its reply, off the caller's path.
constexpr size_t kCallerFreedOps = 64;

CommitOutcome submit_commit(WriteTxnCore& txn, bool with_read_view) {
  require_open_txn(txn);
  txn.closed = true;
  auto request = std::make_shared<StagedTxn>();
  request->freed_by_caller = txn.staged.size() <= kCallerFreedOps &&
                             txn.replacements.size() <= kCallerFreedOps;
  if (request->freed_by_caller) {
    size_t ops = 0;
    for (const StagedTxnOp& s : txn.staged) {
      const auto* run = std::get_if<TxnPairEdgeRun>(&s.op);
      ops += run != nullptr ? run->edges.size() : 1;
    }
    request->freed_by_caller = ops <= kCallerFreedOps;
  }
  request->staged = std::exchange(txn.staged, {});
  request->replacements = std::exchange(txn.replacements, {});
  request->begin_view = txn.begin_view;
  request->begin_seq = txn.begin_seq;
  request->read_nodes = std::exchange(txn.read_nodes, {});
  request->read_edges = std::exchange(txn.read_edges, {});
  request->ops_cap = std::exchange(txn.ops_cap, std::nullopt);
  // Kept here until the reply is in; the planner drops the coordinator's reference.
  std::shared_ptr<StagedTxn> kept;
  if (request->freed_by_caller) {
    kept = request;
  } else {
    request->retired_overlay = std::move(txn.overlay);
  }
  const bool small = request->freed_by_caller;
  CoreWriteResponse reply = submit_core_write(
      *txn.runtime, CoreWriteRequest::TxnCommit{std::move(request), with_read_view, small});
  kept.reset();
  txn.overlay.reset();
  txn.overlay_behind = false;
  if (auto* done = std::get_if<CoreWriteResponse::TxnCommitted>(&reply.value)) {
    return {std::move(done->result), nullptr};
  }
  if (auto* done = std::get_if<CoreWriteResponse::TxnCommittedWithView>(&reply.value)) {
    return {std::move(done->result), std::move(done->view)};
  }
  throw std::logic_error(
      with_read_view
          ? "internal error: entered unreachable code: txn commit with read view must return "
            "transaction commit results"
          : "internal error: entered unreachable code: txn commit must return transaction "
            "commit results");
}

}  // namespace

WriteTxnCore begin_txn(const DatabaseHandle& runtime) {
  ReadGuard guard = acquire_read_guard(*runtime);
  WriteTxnCore txn;
  txn.runtime = runtime;
  txn.begin_view = guard.shared_view();
  txn.begin_seq = guard.view().visible_seq;
  txn.edge_uniqueness = guard.view().edge_uniqueness;
  return txn;
}

EngineError txn_slots_exhausted_error() {
  return EngineError::invalid_operation("transaction local slots exhausted");
}

namespace {

// The batch of `ops` and `key_edges` in list order (see TxnStageBatch; null `is_key_edge`: the
// operations of `ops` alone). Each operation is moved from as it is staged.
template <typename Ops, typename KeyEdges>
void stage_batch(WriteTxnCore& txn, Ops& ops, KeyEdges& key_edges,
                 const std::vector<bool>* is_key_edge) {
  require_open_txn(txn);
  uint32_t slot = txn.next_local_slot;
  const uint32_t first_slot = slot;
  // Staged past the overlay while the operations are plain upserts; from the first that is not,
  // through the overlay, which then holds the ones before it.
  const auto use_overlay = [&] {
    reserve_for_batch(current_overlay(txn), ops, key_edges.size(), slot);
  };
  // The batch's edge upserts not staged yet: room for them when one opens a run of pair edges.
  size_t edges_left = 0;
  if (txn.plain) {
    size_t node_keys = 0;
    for (const TxnOp& op : ops) {
      if (const auto* n = std::get_if<TxnUpsertNode>(&op)) node_keys += n->labels.size();
      if (std::holds_alternative<TxnUpsertEdge>(op)) ++edges_left;
    }
    edges_left += key_edges.size();
    txn.created_keys.reserve_more(node_keys);
  } else {
    use_overlay();
  }
  // Each operation is staged where the staged list keeps it; a refusal takes the batch's
  // operations off the list again.
  const StagedMark before = staged_mark(txn);
  auto withdraw = [&] { withdraw_to(txn, before); };
  // What a refusal leaves in the overlay: the operations staged before it, and part of a
  // refused deletion's cascade.
  size_t done = 0;
  bool failing_writes = false;
  auto next_op = ops.begin();
  auto next_key_edge = key_edges.begin();
  const size_t count = is_key_edge != nullptr ? is_key_edge->size() : ops.size();
  try {
    for (size_t i = 0; i < count; ++i) {
      const bool key_edge = is_key_edge != nullptr && (*is_key_edge)[i];
      failing_writes = false;
      std::optional<TxnLocalRef> node_local;
      std::optional<TxnLocalRef> edge_local;
      auto local_of = [&](const std::optional<std::string>& alias) {
        if (alias) return TxnLocalRef::of_alias(*alias);
        if (slot == kTxnSlotsExhausted) throw txn_slots_exhausted_error();
        return TxnLocalRef::of_slot(slot++);
      };
      // A key edge that does not go in as a pair edge is staged as its edge upsert, made here.
      std::optional<TxnOp> made;
      TxnOp* op = nullptr;
      if (key_edge) {
        TxnKeyEdge& e = *next_key_edge++;
        edge_local = local_of(std::nullopt);
        if (edges_left > 0) --edges_left;
        if (stage_key_pair(txn, edge_local->slot, e, edges_left + 1)) {
          ++done;
          continue;
        }
        op = &made.emplace(key_edge_op(std::move(e)));
      } else {
        op = &*next_op++;
        if (const auto* n = std::get_if<TxnUpsertNode>(op)) node_local = local_of(n->alias);
        if (const auto* e = std::get_if<TxnUpsertEdge>(op)) {
          edge_local = local_of(e->alias);
          if (edges_left > 0) --edges_left;
        }
      }
      if (txn.plain) {
        if (stage_plain(txn, *op, node_local, edge_local, edges_left + 1)) {
          ++done;
          continue;
        }
        use_overlay();
      }
      StagedTxnOp& s =
          txn.staged.emplace_back(std::move(*op), std::move(node_local), std::move(edge_local));
      failing_writes = may_write_before_failing(s.op);
      s.ends = stage_txn_op(current_overlay(txn), *txn.begin_view, s.op, s.node_local, s.edge_local);
      ++done;
    }
  } catch (const EngineError&) {
    withdraw();
    if (txn.plain) {
      txn.created_keys.forget_from(first_slot);
    } else if (done > 0 || failing_writes) {
      rebuild_txn_overlay(txn);
    }
    throw;
  } catch (...) {
    withdraw();
    if (txn.plain) txn.created_keys.forget_from(first_slot);
    throw;
  }
  txn.next_local_slot = slot;
}

}  // namespace

void stage_txn_batch(WriteTxnCore& txn, std::vector<TxnOp> operations) {
  std::vector<TxnKeyEdge> none;
  stage_batch(txn, operations, none, nullptr);
}

void stage_txn_batch(WriteTxnCore& txn, TxnStageBatch batch) {
  if (batch.is_key_edge.size() != batch.ops.size() + batch.key_edges.size()) {
    throw std::invalid_argument("a staging batch marks each of its operations once");
  }
  stage_batch(txn, batch.ops, batch.key_edges, &batch.is_key_edge);
}

void stage_txn_id_edges(WriteTxnCore& txn, std::vector<TxnUpsertEdge> edges) {
  require_open_txn(txn);
  if (edges.empty()) return;
  const TxnOverlay& overlay = current_overlay(txn);
  // The refusals of staging an edge upsert between stored nodes, in its order: the local, the
  // label, the alias, then each endpoint.
  const auto deleted = [&](uint64_t id) {
    const auto it = overlay.staged_nodes_by_id.find(id);
    return it != overlay.staged_nodes_by_id.end() && it->second.kind != TxnStateKind::Staged;
  };
  const bool any_deleted = !overlay.staged_nodes_by_id.empty();
  absl::flat_hash_set<std::string> aliases;
  const std::string* checked_label = nullptr;
  uint32_t slot = txn.next_local_slot;
  std::vector<std::optional<TxnLocalRef>> locals;
  locals.reserve(edges.size());
  for (const TxnUpsertEdge& e : edges) {
    if (e.from.kind != TxnNodeRef::Kind::Id || e.to.kind != TxnNodeRef::Kind::Id) {
      throw std::invalid_argument("stage_txn_id_edges takes edges between nodes named by id");
    }
    if (e.alias) {
      locals.push_back(TxnLocalRef::of_alias(*e.alias));
    } else {
      if (slot == kTxnSlotsExhausted) throw txn_slots_exhausted_error();
      locals.push_back(TxnLocalRef::of_slot(slot++));
    }
    // Edges mostly share one label: a name checked once stays valid.
    if (checked_label == nullptr || *checked_label != e.label) {
      validate_label_token_name(e.label);
      checked_label = &e.label;
    }
    if (e.alias && (overlay.staged_edge_aliases.contains(*e.alias) || !aliases.insert(*e.alias).second)) {
      throw EngineError::invalid_operation(fmt::format("duplicate transaction edge alias '{}'", *e.alias));
    }
    for (const uint64_t id : {e.from.id, e.to.id}) {
      if (any_deleted && deleted(id)) {
        throw EngineError::invalid_operation(fmt::format("transaction node id {} is deleted", id));
      }
    }
  }
  // Those under a slot go in as pair edges of ids; one under an alias as the edge upsert.
  TxnPairEdgeRun* run = nullptr;
  for (size_t i = 0; i < edges.size(); ++i) {
    TxnUpsertEdge& e = edges[i];
    if (locals[i]->is_alias()) {
      txn.staged.emplace_back(TxnOp(std::move(e)), std::nullopt, std::move(locals[i]));
      run = nullptr;
      continue;
    }
    if (run == nullptr) run = &open_pair_run(txn);
    const uint32_t label = TxnPairEdgeRun::name_index(run->edge_labels, e.label);
    TxnPairEdge& pair = run->edges.emplace_back();
    pair.from = e.from.id;
    pair.to = e.to.id;
    pair.slot = locals[i]->slot;
    pair.label = label;
    pair.staged = 0;
    pair.weight = e.weight;
    pair.props = std::move(e.props);
    pair.valid_from = e.valid_from;
    pair.valid_to = e.valid_to;
  }
  txn.next_local_slot = slot;
  txn.overlay_behind = true;
}

void stage_txn_id_pair_edges(WriteTxnCore& txn, TxnPairEdgeRun edges) {
  require_open_txn(txn);
  if (edges.edges.empty()) return;
  const TxnOverlay& overlay = current_overlay(txn);
  const auto deleted = [&](uint64_t id) {
    const auto it = overlay.staged_nodes_by_id.find(id);
    return it != overlay.staged_nodes_by_id.end() && it->second.kind != TxnStateKind::Staged;
  };
  const bool any_deleted = !overlay.staged_nodes_by_id.empty();
  std::vector<bool> checked(edges.edge_labels.size(), false);
  uint32_t slot = txn.next_local_slot;
  // In stage_txn_id_edges' order: the local, the label, then each endpoint.
  for (TxnPairEdge& e : edges.edges) {
    if (e.staged != 0) {
      throw std::invalid_argument("stage_txn_id_pair_edges takes edges between nodes named by id");
    }
    if (slot == kTxnSlotsExhausted) throw txn_slots_exhausted_error();
    e.slot = slot++;
    if (!checked.at(e.label)) {
      validate_label_token_name(edges.edge_labels[e.label]);
      checked[e.label] = true;
    }
    for (const uint64_t id : {e.from, e.to}) {
      if (any_deleted && deleted(id)) {
        throw EngineError::invalid_operation(fmt::format("transaction node id {} is deleted", id));
      }
    }
  }
  // The commit meets the run's labels in their list order: renumbered in the order the edges
  // first use them, without a name no edge uses (which would otherwise be allocated).
  constexpr uint32_t kUnused = 4294967295u;
  std::vector<uint32_t> renumbered(edges.edge_labels.size(), kUnused);
  std::vector<std::string> labels;
  for (TxnPairEdge& e : edges.edges) {
    uint32_t& to = renumbered[e.label];
    if (to == kUnused) {
      to = static_cast<uint32_t>(labels.size());
      labels.push_back(std::move(edges.edge_labels[e.label]));
    }
    e.label = to;
  }
  edges.edge_labels = std::move(labels);
  txn.staged.emplace_back(TxnOp(std::move(edges)), std::nullopt, std::nullopt);
  txn.next_local_slot = slot;
  txn.overlay_behind = true;
}

void stage_txn_id_node_deletes(WriteTxnCore& txn, std::vector<TxnDeleteNode> deletes) {
  require_open_txn(txn);
  if (deletes.empty()) return;
  for (const TxnDeleteNode& d : deletes) {
    if (d.target.kind != TxnNodeRef::Kind::Id) {
      throw std::invalid_argument("stage_txn_id_node_deletes takes nodes named by id");
    }
  }
  // Only a transaction that staged nothing yet: its overlay holds nothing the deletions could
  // be refused against, so they stage as they would and the overlay replays them when needed.
  if (!txn.staged.empty()) {
    std::vector<TxnOp> ops;
    ops.reserve(deletes.size());
    for (TxnDeleteNode& d : deletes) ops.emplace_back(std::move(d));
    stage_txn_batch(txn, std::move(ops));
    return;
  }
  for (TxnDeleteNode& d : deletes) txn.staged.emplace_back(TxnOp(std::move(d)), std::nullopt, std::nullopt);
  txn.overlay_behind = true;
}

void txn_stage_op(WriteTxnCore& txn, TxnOp&& op, std::optional<TxnLocalRef> node_local,
                  std::optional<TxnLocalRef> edge_local) {
  require_open_txn(txn);
  TxnOverlay& overlay = current_overlay(txn);
  // Staged where the staged list keeps it, so that the operation moves once; a refusal takes it
  // off again.
  StagedTxnOp& s =
      txn.staged.emplace_back(std::move(op), std::move(node_local), std::move(edge_local));
  try {
    s.ends = stage_txn_op(overlay, *txn.begin_view, s.op, s.node_local, s.edge_local);
  } catch (const EngineError&) {
    const bool written = may_write_before_failing(s.op);
    txn.staged.pop_back();
    // The overlay must stay the replay of the staged list.
    if (written) rebuild_txn_overlay(txn);
    throw;
  } catch (...) {
    txn.staged.pop_back();
    throw;
  }
}

void txn_stage_with_slot(WriteTxnCore& txn, TxnOp&& op) {
  require_open_txn(txn);
  if (txn.next_local_slot == kTxnSlotsExhausted) throw txn_slots_exhausted_error();
  const TxnLocalRef local = TxnLocalRef::of_slot(txn.next_local_slot);
  const bool node = std::holds_alternative<TxnUpsertNode>(op);
  const std::optional<TxnLocalRef> node_local = node ? std::optional(local) : std::nullopt;
  const std::optional<TxnLocalRef> edge_local = node ? std::nullopt : std::optional(local);
  if (!stage_plain(txn, op, node_local, edge_local, expected_pair_edges(txn))) {
    txn_stage_op(txn, std::move(op), node_local, edge_local);
  }
  ++txn.next_local_slot;
}

void txn_stage_key_edge(WriteTxnCore& txn, TxnKeyEdge&& edge) {
  require_open_txn(txn);
  if (txn.next_local_slot == kTxnSlotsExhausted) throw txn_slots_exhausted_error();
  if (stage_key_pair(txn, txn.next_local_slot, edge, expected_pair_edges(txn))) {
    ++txn.next_local_slot;
    return;
  }
  txn_stage_with_slot(txn, key_edge_op(std::move(edge)));
}

namespace {

// The node as read through the transaction, for a label edit.
TxnNodeView label_edit_target(const WriteTxnCore& txn, const TxnNodeRef& target,
                              const std::string& label) {
  require_open_txn(txn);
  validate_label_token_name(label);
  auto view = txn_get_node(current_overlay(txn), *txn.begin_view, target);
  if (!view) throw EngineError::invalid_operation("transaction node target does not exist");
  return std::move(*view);
}

void stage_label_edit(WriteTxnCore& txn, TxnNodeView view, std::vector<std::string> labels) {
  TxnUpsertNode op;
  op.labels = std::move(labels);
  op.key = std::move(view.key);
  op.props = std::move(view.props);
  op.weight = view.weight;
  op.dense_vector = std::move(view.dense_vector);
  op.sparse_vector = std::move(view.sparse_vector);
  txn_stage_op(txn, std::move(op), view.local, std::nullopt);
}

}  // namespace

bool txn_add_node_label(WriteTxnCore& txn, const TxnNodeRef& target, const std::string& label) {
  TxnNodeView view = label_edit_target(txn, target, label);
  if (std::find(view.labels.begin(), view.labels.end(), label) != view.labels.end()) return false;
  std::vector<std::string> labels = view.labels;
  labels.push_back(label);
  stage_label_edit(txn, std::move(view), std::move(labels));
  return true;
}

bool txn_remove_node_label(WriteTxnCore& txn, const TxnNodeRef& target, const std::string& label) {
  TxnNodeView view = label_edit_target(txn, target, label);
  const auto it = std::find(view.labels.begin(), view.labels.end(), label);
  if (it == view.labels.end()) return false;
  if (view.labels.size() == 1) throw EngineError::invalid_operation("cannot remove the last node label");
  std::vector<std::string> labels;
  for (const std::string& l : view.labels) {
    if (l != label) labels.push_back(l);
  }
  stage_label_edit(txn, std::move(view), std::move(labels));
  return true;
}

std::optional<TxnNodeView> txn_get_node_target(const WriteTxnCore& txn, const TxnNodeRef& target) {
  require_open_txn(txn);
  return txn_get_node(current_overlay(txn), *txn.begin_view, target);
}

std::optional<TxnEdgeView> txn_get_edge_target(const WriteTxnCore& txn, const TxnEdgeRef& target) {
  require_open_txn(txn);
  return txn_get_edge(current_overlay(txn), *txn.begin_view, target);
}

void txn_add_read_set(WriteTxnCore& txn, const TxnIdSet& node_ids, const TxnIdSet& edge_ids) {
  require_open_txn(txn);
  txn.read_nodes.insert(node_ids.begin(), node_ids.end());
  txn.read_edges.insert(edge_ids.begin(), edge_ids.end());
}

void txn_append_replacements(WriteTxnCore& txn, std::vector<TxnReplacement> replacements) {
  require_open_txn(txn);
  // A statement hands over all its replacements at once: the first list is taken whole
  // rather than moved entry by entry through a growing one.
  if (txn.replacements.empty()) {
    txn.replacements = std::move(replacements);
    return;
  }
  txn.replacements.reserve(txn.replacements.size() + replacements.size());
  for (TxnReplacement& r : replacements) txn.replacements.push_back(std::move(r));
}

void stage_node_replacements(WriteTxnCore& txn, ReplacedNodeRecords records) {
  require_open_txn(txn);
  if (records.empty()) return;
  txn.replacements.emplace_back(TxnReplaceNodeRecords{std::move(records)});
}

TxnCommitResult commit_txn(WriteTxnCore& txn) { return submit_commit(txn, false).result; }

std::pair<TxnCommitResult, std::shared_ptr<const ReadView>> commit_txn_with_read_view(
    WriteTxnCore& txn) {
  CommitOutcome outcome = submit_commit(txn, true);
  return {std::move(outcome.result), std::move(outcome.view)};
}

void rollback_txn(WriteTxnCore& txn) {
  require_open_txn(txn);
  txn.closed = true;
  txn.staged.clear();
  txn.replacements.clear();
  txn.read_nodes.clear();
  txn.read_edges.clear();
  txn.ops_cap.reset();
  txn.overlay.reset();
  txn.overlay_behind = false;
  txn.created_keys = {};
}

}  // namespace quarvelle
