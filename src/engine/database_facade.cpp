/*
 * Carries client calls to the engine, either by passing them straight to the open, close, submit
 * and read-guard functions or by running a callback under the engine mutex. The statistics, label,
 * prune-policy and scrub calls go through one helper, which checks the lifecycle, counts the call
 * as in flight, locks, and only then hands over the engine. Callbacks copy out what they need, so
 * sorting and the scrub itself run after the mutex is released. Callbacks that read the label maps
 * take the registry's shared lock second, inside the engine mutex.
 */
#include "engine/database_facade.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "core/label_set.h"
#include "engine/cpu_pool.h"
#include "engine/engine_open.h"
#include "engine/index_admin.h"
#include "manifest/label_registry.h"
#include "memtable/memtable.h"
#include "memtable/memtable_read.h"
#include "scrub/scrub.h"

namespace quarvelle {
namespace {

// Runs `work(Engine&)` holding the engine mutex, counted as an in-flight read so a close waits
// for it; DatabaseClosed once closing has begun or the engine has been taken out.
template <typename F>
auto with_engine_locked(DatabaseRuntime& runtime, F&& work) -> decltype(work(*runtime.engine)) {
  refuse_inside_progress_callback();
  require_open(runtime);
  // The count goes up before the second lifecycle check. A close that begins after that check
  // finds this call already counted, and one that began earlier makes the check throw.
  runtime.read_guards.fetch_add(1);
  // Undoes the count on every exit, including a throw from the checks below or from the work. Only
  // the call that brings the count to zero during a close signals: with two in flight, the first
  // to leave sees 2 and stays silent, the second sees 1 and notifies.
  struct InFlight {
    DatabaseRuntime& rt;
    ~InFlight() {
      if (rt.read_guards.fetch_sub(1) == 1 && rt.lifecycle.load() == Lifecycle::Closing) {
        // Notifying under the drain lock means a waiter that tests the count under the same lock
        // cannot miss the signal between its test and its sleep.
        std::lock_guard lock(rt.read_drain_lock);
        rt.read_drain_signal.notify_all();
      }
    }
  } in_flight{runtime};
  require_open(runtime);
  // Declared after the in-flight guard, so it is destroyed first: the engine mutex is free again
  // before the count drops and a waiting close is woken.
  std::lock_guard lock(runtime.engine_lock);
  if (!runtime.engine) throw EngineError::database_closed();
  // The result is built while the mutex is held. Callbacks must return values, since a reference
  // into the engine would outlive the lock.
  return work(*runtime.engine);
}

// Every field of the engine's manifest, with the id counters raised to the live ones, the
// declarations of the live list and the label tokens of the live registry.
ManifestState scrub_manifest_snapshot(const Engine& engine) {
  ManifestState m = engine.manifest;
  // Taking the larger value never lowers a counter: 100 in the manifest against a live 140 gives
  // 140, and 140 against 100 stays 140.
  m.next_node_id = std::max(m.next_node_id, engine.counters->next_node_id.load());
  m.next_edge_id = std::max(m.next_edge_id, engine.counters->next_edge_id.load());
  m.next_engine_seq = std::max(m.next_engine_seq, engine.counters->seq_high_water.load());
  m.secondary_indexes = snapshot_index_declarations(engine);
  fill_manifest_label_tokens(m, *engine.labels);
  return m;
}

// Returns a reference into the registry, so callers hold the registry's lock for as long as they
// use it.
const LabelTokenSpace& space_of(const LabelTokenRegistry& registry, LabelSpace space) {
  return space == LabelSpace::Node ? registry.node_labels : registry.edge_labels;
}

}  // namespace

DatabaseHandle open_database(const std::filesystem::path& path, const DbOptions& options) {
  return build_database_runtime(open_engine(path, options));
}

DatabaseHandle open_database(const std::filesystem::path& path, const DbOptions& options,
                             WritePlanServices services) {
  std::unique_ptr<Engine> engine = open_engine(path, options);
  // Before the coordinator exists, so nothing plans with the engine yet.
  engine->write_planner = make_write_planner(std::move(services));
  return build_database_runtime(std::move(engine));
}

void close_database(DatabaseRuntime& runtime, bool force) {
  refuse_inside_progress_callback();
  close_engine(runtime, force);
}

CoreWriteResponse submit_request(DatabaseRuntime& runtime, CoreWriteRequest request) {
  return submit_core_write(runtime, std::move(request));
}

ReadGuard read_snapshot(DatabaseRuntime& runtime) { return acquire_read_guard(runtime); }

// Takes no lock, so a close may begin right after it returns. Code that goes on to touch the
// engine also needs the in-flight count.
void require_open(const DatabaseRuntime& runtime) {
  if (runtime.lifecycle.load() != Lifecycle::Open) throw EngineError::database_closed();
}

DatabaseStats database_stats(DatabaseRuntime& runtime) {
  // Every figure in one pass under the engine mutex, so they describe one moment.
  return with_engine_locked(runtime, [](Engine& engine) {
    DatabaseStats stats;
    stats.segment_count = engine.segments.size();
    if (engine.active_memtable) {
      // Each of these takes the memtable's read lock for its own read.
      stats.active_memtable_bytes = memtable_approx_bytes(*engine.active_memtable);
      // Counts deletions held in the active memtable only, not those in frozen memtables or
      // segments.
      stats.node_tombstone_count = memtable_deleted_node_ids(*engine.active_memtable).size();
      stats.edge_tombstone_count = memtable_deleted_edge_ids(*engine.active_memtable).size();
    }
    stats.immutable_memtable_count = engine.frozen_memtables.size();
    stats.immutable_memtable_bytes = engine.immutable_memtable_bytes;
    // Counts only the slots whose flush is running: three frozen memtables with one in flight
    // report 3 immutable and 1 pending.
    stats.pending_flush_count = static_cast<uint64_t>(
        std::count_if(engine.frozen_memtables.begin(), engine.frozen_memtables.end(),
                      [](const ImmutableMemtableSlot& slot) { return slot.in_flight; }));
    stats.group_commit = engine.wal_sync_mode.is_group_commit();
    if (stats.group_commit && engine.group_commit) {
      std::lock_guard lock(engine.group_commit->mutex);
      stats.pending_wal_bytes = engine.group_commit->pending_bytes;
    }
    stats.active_wal_generation_id = engine.active_wal_generation;
    // Stands when no flush epoch is pending. Otherwise the smallest epoch generation replaces it,
    // whatever the list's order: active 9 with epochs 7, 6 and 8 gives 6.
    stats.oldest_retained_wal_generation_id = engine.active_wal_generation;
    const auto& epochs = engine.manifest.pending_flush_epochs;
    if (!epochs.empty()) {
      uint64_t oldest = epochs.front().wal_generation_id;
      for (const FlushEpochMeta& epoch : epochs) oldest = std::min(oldest, epoch.wal_generation_id);
      stats.oldest_retained_wal_generation_id = oldest;
    }
    stats.last_compaction_ms = engine.last_compaction_ms;
    return stats;
  });
}

std::optional<uint32_t> find_label_id(DatabaseRuntime& runtime, LabelSpace space,
                                      const std::string& name) {
  // Checked ahead of the lifecycle, so a bad name on a closed database fails for the name and not
  // as DatabaseClosed.
  validate_label_token_name(name);
  return with_engine_locked(runtime, [&](Engine& engine) -> std::optional<uint32_t> {
    std::shared_lock lock(engine.labels->lock);
    const auto& names = space_of(*engine.labels, space).names_to_ids;
    auto it = names.find(name);
    // An unknown name gives an empty result; looking it up does not register it.
    if (it == names.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> find_label_name(DatabaseRuntime& runtime, LabelSpace space,
                                           uint32_t label_id) {
  return with_engine_locked(runtime, [&](Engine& engine) -> std::optional<std::string> {
    std::shared_lock lock(engine.labels->lock);
    const auto& ids = space_of(*engine.labels, space).ids_to_names;
    auto it = ids.find(label_id);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<std::pair<std::string, uint32_t>> list_labels(DatabaseRuntime& runtime,
                                                          LabelSpace space) {
  auto pairs = with_engine_locked(runtime, [&](Engine& engine) {
    std::shared_lock lock(engine.labels->lock);
    const auto& names = space_of(*engine.labels, space).names_to_ids;
    return std::vector<std::pair<std::string, uint32_t>>(names.begin(), names.end());
  });
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return pairs;
}

ScrubReport scrub_database_segments(DatabaseRuntime& runtime) {
  // Copied out together with the manifest, because the scrub builds segment paths after the engine
  // mutex is released.
  std::filesystem::path dir;
  const ManifestState snapshot = with_engine_locked(runtime, [&](Engine& engine) {
    dir = engine.path;
    return scrub_manifest_snapshot(engine);
  });
  ScrubReport report;
  // Blocks until the scrub has finished, so capturing these locals by reference is sound.
  shared_cpu_pool().execute([&] {
    report = scrub_database(snapshot, [&](uint64_t id) { return segment_dir_path(dir, id); });
  });
  return report;
}

std::vector<NamedPrunePolicy> list_prune_policies(DatabaseRuntime& runtime) {
  return with_engine_locked(runtime, [](Engine& engine) {
    // Held across the whole loop, so all policies are resolved against one state of the registry.
    std::shared_lock lock(engine.labels->lock);
    std::vector<NamedPrunePolicy> out;
    out.reserve(engine.manifest.prune_policies.size());
    // The map is ordered by the bytes of the names, which is the listing order.
    for (const auto& [name, policy] : engine.manifest.prune_policies) {
      out.push_back(resolve_named_prune_policy(name, policy, *engine.labels));
    }
    return out;
  });
}

std::vector<IndexInfo> list_property_indexes(DatabaseRuntime& runtime, LabelSpace space) {
  const auto entity = space == LabelSpace::Node ? SecondaryIndexTarget::Entity::NodeProperty
                                                : SecondaryIndexTarget::Entity::EdgeProperty;
  std::vector<SecondaryIndexDeclaration> kept;
  {
    // The enclosing block drops the guard once the matching declarations are copied, so the view
    // is not pinned during the sort or the wait for the engine mutex.
    const ReadGuard guard = read_snapshot(runtime);
    for (const SecondaryIndexDeclaration& d : guard.view().sources->declarations) {
      if (d.target.entity == entity) kept.push_back(d);
    }
  }
  // std::string compares as unsigned bytes, so a key that prefixes another comes first.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // Label 3 with "age" precedes label 3 with "name", which precedes label 5 with "age". The
    // index id settles what is still tied.
    return std::tie(a.target.label_id, a.target.prop_key, a.kind, a.index_id) <
           std::tie(b.target.label_id, b.target.prop_key, b.kind, b.index_id);
  });
  // Label ids are never reused, so the registry names every label the view's declarations hold.
  return with_engine_locked(runtime, [&](Engine& engine) {
    return space == LabelSpace::Node ? node_property_index_info(kept, *engine.labels)
                                     : edge_property_index_info(kept, *engine.labels);
  });
}

}  // namespace quarvelle
