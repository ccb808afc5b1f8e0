/*
 * Applies index-state reports and prune-policy removals to the manifest, and shuts an engine down.
 * Each manifest change holds the manifest lock while it reloads the file, edits it, raises the
 * counters and writes it back; memory is updated only after the write succeeds. Both ways of
 * closing stop the background work first, then settle the log and write the last manifest, then
 * destroy the engine, and only after that throw a failure they kept.
 */
#include "engine/engine_admin.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "engine/read_view.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable.h"

namespace quarvelle {

// Takes the larger value of each pair: a manifest at 40 with the shared counter at 55 becomes 55,
// and one at 60 stays at 60.
void raise_manifest_counters(ManifestState& m, const Engine& engine) {
  m.next_node_id = std::max(m.next_node_id, engine.counters->next_node_id.load());
  m.next_edge_id = std::max(m.next_edge_id, engine.counters->next_edge_id.load());
  m.next_engine_seq = std::max(m.next_engine_seq, engine.counters->seq_high_water.load());
}

namespace {

// A healthy report moves the index to Building, not to Ready; any other moves it to Failed with
// the error's text. An unknown id or a different kind changes nothing.
PublishLevel set_index_state(Engine& engine, SecondaryIndexKind kind, uint64_t index_id,
                             const std::optional<EngineError>& failure) {
  const bool healthy = report_is_healthy(failure);
  const SecondaryIndexState target = healthy ? SecondaryIndexState::Building
                                             : SecondaryIndexState::Failed;
  std::optional<std::string> last_error;
  if (!healthy) last_error = failure->display();

  const auto decls = snapshot_index_declarations(engine);
  const auto it = std::find_if(decls.begin(), decls.end(),
                               [&](const auto& d) { return d.index_id == index_id; });
  if (it == decls.end() || it->kind != kind) return kPublishNone;
  // A repeated report costs no manifest write and no publication, but a new error text on an
  // already failed index is recorded.
  if (it->state == target && it->last_error == last_error) return kPublishNone;
  const SecondaryIndexState previous = it->state;

  try {
    // Held from the load to the write, so that no other update under this lock can fall between
    // them and be overwritten.
    std::lock_guard lock(*engine.manifest_lock);
    std::optional<ManifestState> loaded = load_manifest(engine.path);
    if (!loaded) throw EngineError::manifest("manifest missing");
    for (auto& e : loaded->secondary_indexes) {
      if (e.index_id == index_id && e.kind == kind) {
        e.state = target;
        e.last_error = last_error;
      }
    }
    raise_manifest_counters(*loaded, engine);
    // The bound is the active log generation minus one, so 6 while generation 7 is active, and
    // none while it is 0.
    fill_manifest_from_registry(*loaded, *engine.labels, registry_generation_bound(engine));
    write_manifest(engine.path, *loaded);
    // Comes after the write, so a failed write jumps past it and leaves the declarations alone.
    refresh_index_declarations(*engine.declarations, loaded->secondary_indexes);
  } catch (const EngineError&) {
    // A report has no reply; the declarations stay as they were.
  }
  engine.manifest.secondary_indexes = snapshot_index_declarations(engine);
  // `previous` was read before the refresh, so a job is queued on a change into Building and not
  // when the index was already there.
  if (target == SecondaryIndexState::Building && previous != SecondaryIndexState::Building &&
      engine.index_worker) {
    ensure_index_build_worker(engine, IndexBuildJob{index_id});
  }
  return kPublishSources;
}

}  // namespace

bool report_is_healthy(const std::optional<EngineError>& failure) {
  if (!failure) return true;
  // A not-found error therefore sends the index back to Building, while an I/O error without
  // detail counts as a real failure.
  return failure->kind() == EngineErrorKind::IoError && failure->io_detail() &&
         failure->io_detail()->kind == IoErrorKind::NotFound;
}

NamedPrunePolicy resolve_named_prune_policy(const std::string& name, const PrunePolicy& policy,
                                            const LabelTokenRegistry& registry) {
  const ResolvedPrunePolicy resolved =
      validate_prune_policy_label(policy, registry.node_labels.names_to_ids);
  NamedPrunePolicy out{name, resolved.max_age_ms, resolved.max_weight, std::nullopt};
  if (resolved.label_id) {
    // The label goes from name to id and back to a name, so this lookup misses only when the
    // registry's two maps disagree.
    const auto it = registry.node_labels.ids_to_names.find(*resolved.label_id);
    if (it == registry.node_labels.ids_to_names.end()) {
      throw EngineError::manifest(
          fmt::format("prune policy references missing node label_id {}", *resolved.label_id));
    }
    out.label = it->second;
  }
  return out;
}

std::pair<bool, PublishLevel> apply_remove_prune_policy(Engine& engine, const std::string& name) {
  // The engine's copy answers for an unknown name without reading the disk or taking the lock.
  if (!engine.manifest.prune_policies.contains(name)) return {false, kPublishNone};
  std::lock_guard lock(*engine.manifest_lock);
  ManifestState loaded = load_manifest_for_update(engine);
  const bool removed = loaded.prune_policies.erase(name) > 0;
  raise_manifest_counters(loaded, engine);
  write_manifest(engine.path, loaded);
  // Replaced only once the write has succeeded; a write that throws leaves the engine's copy as it
  // was.
  engine.manifest = std::move(loaded);
  return {removed, removed ? kPublishSources : kPublishNone};
}

PublishLevel set_equality_index_state(Engine& engine, uint64_t index_id,
                                      const std::optional<EngineError>& failure) {
  return set_index_state(engine, SecondaryIndexKind::Equality, index_id, failure);
}

PublishLevel set_range_index_state(Engine& engine, uint64_t index_id,
                                   const std::optional<EngineError>& failure) {
  return set_index_state(engine, SecondaryIndexKind::Range, index_id, failure);
}

void finish_engine_close(Engine& engine) {
  remove_retired_segment_dirs(engine);
  // The log is settled before the final manifest is written: the sync thread is stopped in group
  // commit mode, otherwise the engine's own writer is synced.
  if (engine.group_commit) {
    if (engine.wal_sync_thread) stop_wal_sync_thread(*engine.group_commit, engine.wal_sync_thread);
  } else if (engine.wal_writer) {
    engine.wal_writer->sync();
  }
  std::lock_guard lock(*engine.manifest_lock);
  ManifestState m = load_manifest_with_tokens(engine);
  m.active_wal_generation_id = engine.active_wal_generation;
  raise_manifest_counters(m, engine);
  fill_manifest_label_tokens(m, *engine.labels);
  write_manifest(engine.path, m);
  engine.manifest = std::move(m);
}

void close_engine_forced(std::unique_ptr<Engine> engine) {
  // This reference points into the engine, so its last use must come before the reset.
  BackgroundWork& bg = *engine->background;
  bg.join_background_compaction(*engine, true);
  bg.try_apply_all_bg_flushes(*engine);
  bg.stop_bg_flush_worker(*engine);
  stop_index_build_worker(*engine);
  finish_engine_close(*engine);
  // Taken out while the engine still exists but thrown after the reset, so that the directory lock
  // is already released when the caller sees the error.
  std::optional<EngineError> pending = bg.take_bg_flush_failure(*engine);
  engine.reset();
  if (pending) throw std::move(*pending);
}

void close_engine_graceful(std::unique_ptr<Engine> engine) {
  BackgroundWork& bg = *engine->background;
  std::optional<EngineError> first;
  bg.try_apply_all_bg_flushes(*engine);
  try {
    if (memtable_is_empty(*engine->active_memtable) && engine->frozen_memtables.empty()) {
      bg.drain_bg_flush(*engine);
    } else {
      bg.flush_all_and_wait(*engine);
    }
  } catch (const EngineError& e) {
    // Kept rather than thrown, so that the threads are still stopped and the final manifest is
    // still attempted.
    first = e;
  }
  // Without cancelling, the outcome of a running compaction is not discarded, unlike in the forced
  // close.
  bg.join_background_compaction(*engine, false);
  bg.stop_bg_flush_worker(*engine);
  stop_index_build_worker(*engine);
  std::optional<EngineError> second;
  try {
    finish_engine_close(*engine);
  } catch (const EngineError& e) {
    second = e;
  }
  std::optional<EngineError> pending = bg.take_bg_flush_failure(*engine);
  engine.reset();
  // One failure at most is reported: that of the flush first, then that of the final manifest,
  // then one left by the background flush.
  if (first) throw std::move(*first);
  if (second) throw std::move(*second);
  if (pending) throw std::move(*pending);
}

}  // namespace quarvelle
