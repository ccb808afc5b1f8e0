#include "engine/apply_write.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/label_set.h"
#include "engine/cpu_pool.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_read.h"
#include "memtable/memtable_slot.h"
#include "segment/edge_reads.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

namespace {

constexpr uint64_t kEverything = std::numeric_limits<uint64_t>::max();
// Below this many edge ops, handing the degree counters to the pool costs more than it saves.
constexpr size_t kOverlayBesideApplyEdgeOps = 256;
// From this many ops a write goes into the memtable while another thread syncs its log
// (immediate) or hands its records to the log file (group commit); below it, handing that to
// another thread costs about what the overlap saves. An immediate-mode write then goes into the
// memtable on its own thread while the device writes its records.
constexpr size_t kSyncBesideApplyOps = 1024;
// How many edge changes ahead the degree deltas start loading the buckets they will write.
constexpr size_t kDeltaPrefetchAhead = 8;

uint64_t edge_op_id(const WalOp& op) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return e->id;
  if (const auto* d = std::get_if<DeleteEdgeOp>(&op)) return d->id;
  return 0;
}

// The label ids a plan ensures, checked against the registry as registration would check them.
struct PlannedSpace {
  const LabelTokenSpace& registered;
  absl::flat_hash_map<std::string, uint32_t> names;
  absl::flat_hash_map<uint32_t, std::string> ids;

  bool knows_id(uint32_t id) const {
    return registered.ids_to_names.contains(id) || ids.contains(id);
  }

  void ensure(const std::string& name, uint32_t id, bool node) {
    validate_label_token_name(name);
    if (id == 0) {
      throw EngineError::invalid_operation(node ? "node label token ID 0 is reserved"
                                                : "edge-label token ID 0 is reserved");
    }
    std::optional<uint32_t> have_id;
    if (auto it = registered.names_to_ids.find(name); it != registered.names_to_ids.end()) {
      have_id = it->second;
    } else if (auto p = names.find(name); p != names.end()) {
      have_id = p->second;
    }
    if (have_id) {
      if (*have_id == id) return;
      throw EngineError::corrupt_wal(
          node ? fmt::format("node label token conflict: label '{}' is assigned to both "
                             "label_id {} and {}",
                             name, *have_id, id)
               : fmt::format("edge-label token conflict: edge label '{}' is assigned to both "
                             "label_id {} and {}",
                             name, *have_id, id));
    }
    const std::string* have_name = nullptr;
    if (auto it = registered.ids_to_names.find(id); it != registered.ids_to_names.end()) {
      have_name = &it->second;
    } else if (auto p = ids.find(id); p != ids.end()) {
      have_name = &p->second;
    }
    if (have_name) {
      throw EngineError::corrupt_wal(fmt::format(
          "{} token conflict: label_id {} is assigned to both '{}' and '{}'",
          node ? "node label" : "edge-label", id, *have_name, name));
    }
    names.emplace(name, id);
    ids.emplace(id, name);
  }
};

// Registers an ensured token; the other ops were checked before logging.
void apply_op_to_label_registry(Engine& engine, const WalOp& op) {
  if (const auto* n = std::get_if<EnsureNodeLabelOp>(&op)) {
    std::unique_lock lock(engine.labels->lock);
    register_node_label_token(*engine.labels, n->name, n->label_id, true,
                              engine.active_wal_generation);
    copy_registry_tokens_to_manifest(*engine.labels, engine.manifest);
    engine.manifest.label_token_schema_version = kLabelTokenSchemaVersion;
  } else if (const auto* e = std::get_if<EnsureEdgeLabelOp>(&op)) {
    std::unique_lock lock(engine.labels->lock);
    register_edge_label_token(*engine.labels, e->name, e->label_id, true,
                              engine.active_wal_generation);
    copy_registry_tokens_to_manifest(*engine.labels, engine.manifest);
    engine.manifest.label_token_schema_version = kLabelTokenSchemaVersion;
  }
}

// Records a failure that happened after the request's write was logged and applied: the request
// stays a success and the next data write reports the failure.
void defer_failure(Engine& engine, const EngineError& error) {
  std::fputs(fmt::format("write applied, but a follow-up step failed: {}\n", error.display())
                 .c_str(),
             stderr);
  if (!engine.deferred_failure) engine.deferred_failure = error;
}

// Freezes and queues flushes once the active memtable reached the threshold. Returns the level
// the source-set change needs.
PublishLevel run_flush_trigger(Engine& engine) {
  engine.background->recover_bg_flush_failure(engine);
  if (engine.memtable_flush_threshold == 0) return kPublishNone;
  if (memtable_approx_bytes(*engine.active_memtable) < engine.memtable_flush_threshold) {
    return kPublishNone;
  }
  // Without flush machinery there is nothing to freeze into: the memtable keeps growing and its
  // writes stay in the log.
  if (!engine.background->can_flush()) return kPublishNone;
  if (!memtable_is_empty(*engine.active_memtable)) {
    engine.background->freeze_active_memtable(engine);
  }
  engine.background->ensure_bg_flush_workers(engine);
  for (;;) {
    bool waiting = false;
    for (const auto& slot : engine.frozen_memtables) waiting = waiting || !slot.in_flight;
    if (!waiting) break;
    engine.background->enqueue_flush(engine);
  }
  return kPublishSources;
}

}  // namespace

namespace {

// resolve_existing_for_apply past the active memtable.
PriorEdgeState resolve_below_active(std::span<const ImmutableMemtableSlot> frozen,
                                    std::span<const SegmentHandle> segments, uint64_t edge_id) {
  for (const auto& slot : frozen) {
    if (auto latest = memtable_latest_edge(*slot.memtable, edge_id)) return PriorEdgeState(*latest);
    if (memtable_edge_deleted_at(*slot.memtable, edge_id, kEverything)) return PriorEdgeState();
  }
  for (const SegmentHandle& segment : segments) {
    // A tombstone decides like a memtable deletion: the edge counts nowhere any more.
    if (segment->edge_tombstones.contains(edge_id)) return PriorEdgeState();
    if (auto stored = read_edge_by_id(*segment, edge_id)) return edge_state_after_upsert(*stored);
  }
  return std::nullopt;
}

}  // namespace

PriorEdgeState resolve_existing_for_apply(const Memtable& active,
                                          std::span<const ImmutableMemtableSlot> frozen,
                                          std::span<const SegmentHandle> segments,
                                          uint64_t edge_id) {
  if (auto latest = memtable_latest_edge(active, edge_id)) return PriorEdgeState(*latest);
  if (memtable_edge_deleted_at(active, edge_id, kEverything)) return PriorEdgeState();
  return resolve_below_active(frozen, segments, edge_id);
}

PlannedOpKinds check_planned_labels(const LabelTokenRegistry& registry, std::span<const WalOp> ops) {
  std::shared_lock lock(registry.lock);
  PlannedOpKinds kinds;
  PlannedSpace node{registry.node_labels, {}, {}};
  PlannedSpace edge{registry.edge_labels, {}, {}};
  // The records of one write mostly share one label set, and a set known once stays known (the
  // plan's ensures only add labels): each run of equal sets is looked up once.
  const NodeLabelSet* known = nullptr;
  LeadingNodeRunScan leading;
  for (const WalOp& op : ops) {
    leading.see(op);
    if (const auto* n = std::get_if<NodeRecord>(&op)) {
      if (known != nullptr && n->labels == *known) continue;
      for (uint32_t id : n->labels.ids()) {
        if (!node.knows_id(id)) {
          throw EngineError::invalid_operation(
              fmt::format("node label_id {} does not exist in the node label catalog", id));
        }
      }
      known = &n->labels;
    } else if (const auto* e = std::get_if<EdgeRecord>(&op)) {
      if (!edge.knows_id(e->label_id)) {
        throw EngineError::invalid_operation(fmt::format(
            "edge-label label_id {} does not exist in the edge-label catalog", e->label_id));
      }
      ++kinds.edge_ops;
    } else if (std::holds_alternative<DeleteEdgeOp>(op)) {
      ++kinds.edge_ops;
    } else if (const auto* en = std::get_if<EnsureNodeLabelOp>(&op)) {
      node.ensure(en->name, en->label_id, true);
      kinds.ensures_labels = true;
    } else if (const auto* ee = std::get_if<EnsureEdgeLabelOp>(&op)) {
      edge.ensure(ee->name, ee->label_id, false);
      kinds.ensures_labels = true;
    } else if (std::holds_alternative<BeginAtomicBatchOp>(op) ||
               std::holds_alternative<CommitAtomicBatchOp>(op)) {
      throw EngineError::invalid_operation(
          "WAL atomic batch markers cannot be applied as normal write ops");
    }
  }
  kinds.leading_nodes = leading.run();
  return kinds;
}

void NodeRecordLabelCheck::see(const NodeRecord& record) {
  ++seen_;
  run_.see(record);
  if (!registered_all_ || (known_ && record.labels == *known_)) return;
  for (const uint32_t id : record.labels.ids()) {
    if (!registered_.ids_to_names.contains(id)) {
      registered_all_ = false;
      return;
    }
  }
  known_ = record.labels;
}

void NodeRecordLabelCheck::append(const NodeRecordLabelCheck& later) {
  registered_all_ = registered_all_ && later.registered_all_;
  seen_ += later.seen_;
  run_.append(later.run_);
}

std::optional<PlannedOpKinds> NodeRecordLabelCheck::kinds() const {
  if (!registered_all_) return std::nullopt;
  PlannedOpKinds kinds;
  kinds.leading_nodes = run_.run();
  return kinds;
}

namespace {

// The per-op arrays of a large write are megabytes that are freed once it is applied: from a
// quarter of a large block up they reuse kept pages, where fresh ones fault one by one.
template <typename T>
using WriteArrayAllocator = LargeBlockAllocator<T, kLargeBlockBytes / 4>;

// The state each edge of a write is in before its next op, one entry per distinct edge. Ids the
// plan allocated take a dense range at the front (they start absent); any other id gets the next
// entry on first sight and is resolved from the sources with the others in resolve(): the active
// memtable answers them all under one hold of its lock, with the loads of the ids ahead started
// early, where a lookup per id would take the lock and wait for its misses one id at a time.
class PriorStates {
 public:
  PriorStates(const Engine& engine, const PlannedWrite& plan) : engine_(engine) {
    // Ids are allocated at most once per op, so a longer range would not come from this plan.
    if (plan.new_edge_ids_end > plan.new_edge_ids_begin &&
        plan.new_edge_ids_end - plan.new_edge_ids_begin <= plan.ops.size()) {
      fresh_begin_ = plan.new_edge_ids_begin;
      fresh_count_ = plan.new_edge_ids_end - plan.new_edge_ids_begin;
      states_.resize(fresh_count_);
    }
  }

  // The entry of the edge; a stored id seen first reads as unresolved until resolve().
  size_t entry_of(uint64_t edge_id) {
    if (edge_id >= fresh_begin_ && edge_id - fresh_begin_ < fresh_count_) return edge_id - fresh_begin_;
    auto [it, inserted] = stored_.try_emplace(edge_id, states_.size());
    if (inserted) {
      unresolved_.push_back({states_.size(), edge_id});
      states_.emplace_back();
    }
    return it->second;
  }

  void resolve() {
    if (unresolved_.empty()) return;
    const std::vector<PositionedId> below =
        memtable_latest_edge_states(*engine_.active_memtable, unresolved_, states_);
    for (const PositionedId& r : below) {
      states_[r.position] = resolve_below_active(engine_.frozen_memtables, engine_.segments, r.id);
    }
    unresolved_.clear();
  }

  PriorEdgeState& at(size_t entry) { return states_[entry]; }

 private:
  const Engine& engine_;
  uint64_t fresh_begin_ = 0;
  uint64_t fresh_count_ = 0;
  std::vector<PriorEdgeState, WriteArrayAllocator<PriorEdgeState>> states_;
  absl::flat_hash_map<uint64_t, size_t> stored_;
  std::vector<PositionedId> unresolved_;
};

// The degree side of a write: each edge op's change and, resolved before anything is logged (so
// that a source read failure fails the write with nothing logged), every prior state. Taking
// the changes out of the ops lets the counters be summed while the ops move into the memtable.
// A write without edge ops (`edge_ops` of them) has nothing to look at.
class DegreeWork {
 public:
  DegreeWork(const Engine& engine, const PlannedWrite& plan, size_t edge_ops) : priors_(engine, plan) {
    if (edge_ops == 0) return;
    changes_.reserve(edge_ops);
    for (const WalOp& op : plan.ops) {
      const uint64_t id = edge_op_id(op);
      if (id == 0) continue;
      const auto* edge = std::get_if<EdgeRecord>(&op);
      changes_.push_back(
          {priors_.entry_of(id), edge ? PriorEdgeState(edge_state_after_upsert(*edge)) : std::nullopt});
    }
    priors_.resolve();
  }

  size_t edge_ops() const { return changes_.size(); }

  DegreeDeltaMap deltas() {
    DegreeDeltaMap out;
    out.reserve(2 * changes_.size());
    for (size_t i = 0; i < changes_.size(); ++i) {
      // A large write's map is megabytes, and its ends land anywhere in it: start loading the
      // buckets of the ends a few changes ahead.
      if (i + kDeltaPrefetchAhead < changes_.size()) {
        if (const PriorEdgeState& ahead = changes_[i + kDeltaPrefetchAhead].after) {
          prefetch_bucket(out, ahead->from);
          prefetch_bucket(out, ahead->to);
        }
      }
      const Change& c = changes_[i];
      PriorEdgeState& prior = priors_.at(c.entry);
      degree_delta_for_edge_change(prior, c.after, out);
      // A later op of the same write on the same edge sees the effect of this one.
      prior = c.after;
    }
    return out;
  }

 private:
  struct Change {
    size_t entry = 0;
    PriorEdgeState after;
  };
  PriorStates priors_;
  std::vector<Change, WriteArrayAllocator<Change>> changes_;
};

// apply_planned_batch, leaving the plan's ops to the caller.
ApplyOutcome apply_plan(Engine& engine, PlannedWrite& plan) {
  PublishLevel level = kPublishNone;
  const size_t n = plan.ops.size();
  if (n > 0) {
    try {
      const PlannedOpKinds kinds = plan.checked ? *plan.checked : check_planned_labels(*engine.labels, plan.ops);
      DegreeWork degrees(engine, plan, kinds.edge_ops);

      const TaskRunner pool_runner = run_pieces_beside;
      const TaskRunner* pieces = parallel_write_steps() ? &pool_runner : nullptr;

      // The overlay's next version needs only the prior states and touches nothing the log or
      // the memtable apply does: for a large write it is made beside both. It is installed only
      // once every op has been applied; when the log refuses the write it is dropped unseen
      // (the versions then copy the current overlay once, as for any version they did not make).
      std::shared_ptr<const DegreeOverlay> overlay;
      auto next_overlay = [&] {
        overlay = engine.degree_versions.next(engine.degree_overlay, degrees.deltas(), pieces);
      };
      std::optional<SideTask> beside;
      if (degrees.edge_ops() >= kOverlayBesideApplyEdgeOps) beside.emplace(next_overlay);

      // The ops are logged where they stand; op i gets the sequence first_seq + i.
      const uint64_t first_seq = engine.last_seq + 1;
      const bool long_write = pieces != nullptr && n >= kSyncBesideApplyOps;
      // A long write takes the memtable's write lock once the log has let it in (a writer held at
      // the group commit's cap keeps no reader out), and reads what its ops replace beside the
      // encoding of their records; the tables are written only once the records are encoded.
      std::unique_ptr<MemtableOpsApply> memtable_apply;
      const auto start_apply = [&] {
        memtable_apply =
            start_memtable_apply(*engine.active_memtable, plan.ops, first_seq, pieces, kinds.leading_nodes);
      };
      const BesideEncoding read_beside{[&] {
                                         start_apply();
                                         return memtable_apply->read_pieces();
                                       },
                                       [&](size_t p) { memtable_apply->read_piece(p); }};
      const WalOpRun run{first_seq, plan.ops, pieces, long_write ? &read_beside : nullptr};
      const auto apply_to_memtable = [&] {
        if (!memtable_apply) start_apply();
        memtable_apply->apply();
      };
      bool applied = false;
      std::exception_ptr apply_failure;
      // A long write goes into the memtable while another thread hands its encoded records to
      // the log file (group commit) or syncs them (immediate). Until that succeeded its versions
      // stay unseen: every read view and every planner reads the memtables up to last_seq, which
      // moves only below. A refused record is refused before the write starts, so nothing is
      // applied. A failed write or sync poisons the writer, so last_seq never reaches them, and
      // nothing can flush them: every freeze and the close sync the log first, which then fails.
      // Replay at the next open keeps what the log holds, as it does after any failed sync. Label
      // tokens are registered only once the log took the write: a read view's catalog copies
      // them. The overlay's next version is made there as well, and is installed only below.
      const auto apply = [&] {
        apply_to_memtable();
        if (!beside) next_overlay();
      };
      if (engine.wal_sync_mode.is_group_commit()) {
        if (!engine.group_commit) throw std::logic_error("group commit WAL state");
        if (long_write) {
          apply_failure = group_commit_append_beside(*engine.group_commit, engine.wal_sync_mode, run, apply);
          applied = true;
        } else {
          group_commit_append(*engine.group_commit, engine.wal_sync_mode, run);
        }
      } else {
        if (!engine.wal_writer) throw std::logic_error("immediate WAL writer");
        // A short write goes into the memtable before the sync, on this thread, while the device
        // writes the records.
        const WalOpRun logged{run.first_seq, run.ops, long_write ? pieces : nullptr, run.with_encoding};
        apply_failure = immediate_append_beside(*engine.wal_writer, logged, apply);
        applied = true;
      }

      // Label tokens and memtable tables are apart: registering every ensured token first
      // leaves both as applying op by op would.
      if (kinds.ensures_labels) {
        for (const WalOp& op : plan.ops) apply_op_to_label_registry(engine, op);
      }
      level = kPublishData;
      if (apply_failure) std::rethrow_exception(apply_failure);
      if (!applied) apply();
      engine.last_seq = run.first_seq + n - 1;
      if (beside) beside->join();
      engine.degree_overlay = std::move(overlay);
      raise_atomic_max(engine.counters->seq_high_water, engine.last_seq);
      level = plan.labels_changed ? kPublishLabels : kPublishData;
    } catch (const EngineError& e) {
      return {std::unexpected(e), level};
    }
  }

  if (plan.check_flush_trigger) {
    try {
      level = std::max(level, run_flush_trigger(engine));
    } catch (const EngineError& e) {
      // The queue may have changed even when an enqueue failed.
      if (!engine.frozen_memtables.empty()) level = std::max(level, kPublishSources);
      if (n == 0) return {std::unexpected(e), level};
      defer_failure(engine, e);
    }
  }
  return {std::move(plan.reply), level};
}

// A long write's ops are megabytes of records, by now mostly moved into the memtable: destroying
// them walks all of that memory, which the reply need not wait for. Nothing else refers to them.
void release_ops(PlannedOps ops) {
  if (ops.size() < kSyncBesideApplyOps || !parallel_write_steps()) return;
  try {
    shared_cpu_pool().enqueue([held = std::make_shared<PlannedOps>(std::move(ops))] {});
  } catch (const std::bad_alloc&) {
    // Destroyed here after all: the write itself succeeded or failed as it did.
  }
}

}  // namespace

ApplyOutcome apply_planned_batch(Engine& engine, PlannedWrite plan) {
  ApplyOutcome outcome = apply_plan(engine, plan);
  release_ops(std::move(plan.ops));
  return outcome;
}

}  // namespace quarvelle
