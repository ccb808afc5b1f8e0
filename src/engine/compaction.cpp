/*
 * Merges the engine's segments into one, either on the calling thread or on a background thread.
 * Both ways share one merge routine that builds the output in a temporary directory, renames it
 * into place and opens it without touching the engine. Installation is a separate step: under the
 * manifest lock the manifest is reloaded, edited and written, and only then do the engine's lists
 * change. The background run works from a snapshot and hands its result over at the join, which
 * checks that the inputs are still current before installing.
 */
#include "engine/compaction.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <system_error>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/interrupt.h"
#include "engine/cpu_pool.h"
#include "engine/index_worker.h"
#include "engine/read_view.h"
#include "engine/runtime.h"
#include "flush/compaction_merge.h"
#include "flush/flush_records.h"
#include "flush/merged_sidecars.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable.h"
#include "segment/compaction_inputs.h"
#include "segment/segment_open.h"
#include "segment/sidecar_caches.h"
#include "stats/segment_stats_check.h"
#include "util/clock.h"
#include "util/fs.h"
#include "wal/wal_replay.h"

namespace quarvelle {

namespace {

// Used for cleanup on failure paths, so a directory that can't be removed is ignored and never
// replaces the error being handled.
void remove_tree(const std::filesystem::path& dir) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool any_tombstones(std::span<const SegmentHandle> inputs) {
  return std::any_of(inputs.begin(), inputs.end(), [](const SegmentHandle& s) {
    return !s->node_tombstones.empty() || !s->edge_tombstones.empty();
  });
}

// A report to the hook and a look at the cancel flag; either can stop the run.
void checkpoint(const CompactionControl& control, CompactionProgressRecord record) {
  // The flag is read before the hook is called, so a run already cancelled makes no further
  // report. A hook returning false ends the run with the same error as the flag.
  if (control.cancel != nullptr && control.cancel->load()) throw EngineError::compaction_cancelled();
  if (control.hook != nullptr && *control.hook && !(*control.hook)(record)) {
    throw EngineError::compaction_cancelled();
  }
}

// The merge's long loops look at the cancel flag through the interrupt service, so that a
// cancellation (a forced close, a withdrawn compact()) ends a large merge promptly rather than
// at its next progress point.
class CancelFlagPoller final : public InterruptPoller {
 public:
  explicit CancelFlagPoller(const std::atomic<bool>& flag) : flag_(flag) {}
  // Relaxed order is enough: the flag only asks for a stop and publishes no other data to this
  // thread.
  bool stop_requested() override { return flag_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& flag_;
};

SegmentInfo info_of(const MergedSegmentSummary& s) {
  SegmentInfo info;
  info.id = s.segment_id;
  info.node_count = s.node_count;
  info.edge_count = s.edge_count;
  info.segment_format_version = s.segment_format_version;
  info.segment_data_id = s.segment_data_id;
  return info;
}

// Gives the (index id, message) pairs that mark_failed_index_builds() takes once the manifest is
// open for changes.
std::vector<std::pair<uint64_t, std::string>> failures_of(const std::vector<IndexBuildFailure>& list) {
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(list.size());
  for (const IndexBuildFailure& f : list) out.emplace_back(f.index_id, f.message);
  return out;
}

// The full merge with its progress points: the inputs' deletions, the plan, then the output.
MergedSegmentSummary full_merge(const CompactionRunInput& in, const std::filesystem::path& temp,
                                const CompactionControl& control, CompactionRunOutput& out) {
  const uint64_t n = in.inputs.size();
  // The deletions of every input, each with the newest input that holds it.
  MergeTombstoneSets tombstones;
  // Inputs without deletions skip the collection and report the phase once, as complete. Otherwise
  // the collection is a single call, and the reports for 1 of n up to n of n follow it in a row.
  if (any_tombstones(in.inputs)) {
    tombstones = collect_merge_tombstones(in.inputs);
    for (uint64_t i = 0; i < n; ++i) checkpoint(control, {i + 1, n, 0, 0, CompactionPhase::CollectingTombstones});
  } else {
    checkpoint(control, {n, n, 0, 0, CompactionPhase::CollectingTombstones});
  }
  const uint64_t nt = out.input_node_total;
  const uint64_t et = out.input_edge_total;
  checkpoint(control, {0, n, 0, nt, CompactionPhase::MergingNodes});
  // One call plans nodes and edges together, so the node progress jumps from 0 to its total and
  // the edge phase is reported only as complete. The prune counts come from this plan; the fast
  // merge takes `out` as const and sets none.
  const CompactionMergePlan plan =
      plan_compaction_merge(in.inputs, in.prune_policies, tombstones.nodes, tombstones.edges);
  out.nodes_auto_pruned = plan.pruned_node_ids.size();
  out.edges_auto_pruned = plan.edges_auto_pruned;
  checkpoint(control, {n, n, nt, nt, CompactionPhase::MergingNodes});
  checkpoint(control, {n, n, et, et, CompactionPhase::MergingEdges});
  checkpoint(control, {0, 1, 0, nt + et, CompactionPhase::WritingOutput});
  return merge_segments_compaction(temp, in.output_segment_id, in.inputs, plan, in.dense_vector,
                                   in.prune_policies.empty(), in.declarations, compaction_sidecar_writer(&shared_cpu_pool()));
}

// Used when requires_full_merge() finds no need for a plan. Nothing is merged in the two loops:
// they add up the inputs' row counts for the progress reports and give a cancellation a chance at
// each input. Inputs of 10 and 5 nodes report 10, then 15.
MergedSegmentSummary fast_merge(const CompactionRunInput& in, const std::filesystem::path& temp,
                                const CompactionControl& control, const CompactionRunOutput& out) {
  std::error_code ec;
  std::filesystem::create_directories(temp, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  const uint64_t n = in.inputs.size();
  checkpoint(control, {n, n, 0, 0, CompactionPhase::CollectingTombstones});
  uint64_t rows = 0;
  for (uint64_t i = 0; i < n; ++i) {
    rows += node_metadata_count(*in.inputs[i]);
    checkpoint(control, {i + 1, n, rows, out.input_node_total, CompactionPhase::MergingNodes});
  }
  rows = 0;
  for (uint64_t i = 0; i < n; ++i) {
    rows += edge_metadata_count(*in.inputs[i]);
    checkpoint(control, {i + 1, n, rows, out.input_edge_total, CompactionPhase::MergingEdges});
  }
  checkpoint(control,
             {0, 1, 0, out.input_node_total + out.input_edge_total, CompactionPhase::WritingOutput});
  return merge_segments_fast(temp, in.output_segment_id, in.inputs, in.dense_vector, in.declarations,
                             compaction_sidecar_writer(&shared_cpu_pool()));
}

void report_to_stderr(std::string_view text) { std::fputs(fmt::format("{}\n", text).c_str(), stderr); }

// Which segment is newer than which is one order, kept by position alone: the manifest lists the
// segments oldest first, the engine holds them newest first, and the open turns the one into the
// other. Segment ids say nothing about it (a flush takes its id when it is queued and may publish
// after a compaction that took a higher one). A compaction output holds nothing newer than its
// newest input, while every segment published after the inputs were taken (a flush that landed
// during a background run) is newer than all of them: so the output takes its newest input's
// place, and both lists are rewritten by this one rule.
template <typename Entry, typename IsInput>
void replace_inputs_with_output(std::vector<Entry>& segments, bool newest_first, IsInput is_input, Entry output) {
  // The output's place counted among the entries that stay: those in front of the newest input.
  size_t place = 0;
  // For example, with inputs {2, 3} the oldest-first list [1, 2, 3, 4] gives place 1 at both
  // inputs and becomes [1, out, 4]. The newest-first list [4, 3, 2, 1] stops at 3 with one entry
  // kept and becomes [4, out, 1], the same order reversed.
  size_t kept = 0;
  for (const Entry& s : segments) {
    if (is_input(s)) {
      if (newest_first) break;
      place = kept;
    } else {
      ++kept;
    }
  }
  if (newest_first) place = kept;
  // `place` counts only the entries that stay, so it is a valid index only after the inputs are
  // erased.
  std::erase_if(segments, is_input);
  segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(place), std::move(output));
}

void install_in_manifest(std::vector<SegmentInfo>& oldest_first, const absl::flat_hash_set<uint64_t>& input_ids,
                         const SegmentInfo& output) {
  replace_inputs_with_output(oldest_first, false, [&](const SegmentInfo& s) { return input_ids.contains(s.id); },
                             output);
}

void install_in_engine(Engine& engine, const absl::flat_hash_set<uint64_t>& input_ids, SegmentHandle output) {
  replace_inputs_with_output(engine.segments, true,
                             [&](const SegmentHandle& s) { return input_ids.contains(s->segment_id); },
                             std::move(output));
  // Callers store the rewritten manifest in the engine before they come here, as this check needs
  // both lists in their new form.
  assert(segments_in_manifest_order(engine));
}

// The flush publisher's changes to the manifest, made here by the manifest that also names the
// merge's output: the segment listed as the newest, its flush epoch dropped and the index builds
// its sidecars leave to do marked.
void publish_unpublished_flush(ManifestState& m, const UnpublishedFlush& flush,
                               std::vector<uint64_t>& equality_followups, std::vector<uint64_t>& range_followups) {
  // The epoch must match in id and WAL generation and must not be published already. A missing one
  // throws before `m` is changed.
  const FlushHandOver& h = flush.handover;
  const auto epoch = std::find_if(m.pending_flush_epochs.begin(), m.pending_flush_epochs.end(),
                                  [&](const FlushEpochMeta& e) {
                                    return e.epoch_id == h.epoch_id && e.wal_generation_id == h.wal_generation_id &&
                                           e.state != FlushEpochState::PublishedPendingRetire;
                                  });
  if (epoch == m.pending_flush_epochs.end()) {
    throw EngineError::invalid_operation(fmt::format("missing FrozenPendingFlush epoch {} wal {} during publish",
                                                     h.epoch_id, h.wal_generation_id));
  }
  m.pending_flush_epochs.erase(epoch);
  // The end of the list is the newest place. install_in_manifest() then finds this segment among
  // the inputs and puts the merge's output where it stood.
  m.segments.push_back(h.info);
  equality_followups = collect_index_followups(m.secondary_indexes, SecondaryIndexKind::Equality, h.equality_built);
  range_followups = collect_index_followups(m.secondary_indexes, SecondaryIndexKind::Range, h.range_built);
}

absl::flat_hash_set<uint64_t> ids_of(std::span<const SegmentInfo> infos) {
  absl::flat_hash_set<uint64_t> ids;
  for (const SegmentInfo& s : infos) ids.insert(s.id);
  return ids;
}

}  // namespace

std::string_view compaction_phase_name(CompactionPhase phase) {
  switch (phase) {
    case CompactionPhase::CollectingTombstones: return "collecting_tombstones";
    case CompactionPhase::MergingNodes: return "merging_nodes";
    case CompactionPhase::MergingEdges: return "merging_edges";
    case CompactionPhase::WritingOutput: return "writing_output";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers that check
  // enum switches can point out a phase added without a name.
  return "writing_output";
}

std::filesystem::path temp_segment_dir_path(const std::filesystem::path& db_dir, uint64_t segment_id) {
  std::filesystem::path p = segment_dir_path(db_dir, segment_id);
  // `+=` extends the last path component where `/=` would add a level, so the temporary directory
  // is a sibling of the final one and the closing rename stays within one parent directory.
  p += ".tmp";
  return p;
}

// All policies are resolved under one shared lock, so they see the same label table. The result
// also steers the run: if it isn't empty, the merge is told of pruning when it chooses its path,
// and the output may lack a degree sidecar.
std::vector<ResolvedPrunePolicy> resolve_compaction_prune_policies(const Engine& engine) {
  std::vector<ResolvedPrunePolicy> out;
  std::shared_lock lock(engine.labels->lock);
  for (const auto& [name, policy] : engine.manifest.prune_policies) {
    out.push_back(validate_prune_policy_label(policy, engine.labels->node_labels.names_to_ids));
  }
  return out;
}

void mark_failed_index_builds(std::vector<SecondaryIndexManifestEntry>& entries,
                              std::span<const std::pair<uint64_t, std::string>> equality,
                              std::span<const std::pair<uint64_t, std::string>> range) {
  const auto mark = [&](SecondaryIndexKind kind, std::span<const std::pair<uint64_t, std::string>> list) {
    for (const auto& [id, message] : list) {
      for (SecondaryIndexManifestEntry& e : entries) {
        // Both id and kind must match. A failure whose index is no longer in the manifest, such as
        // one dropped during a background run, marks nothing.
        if (e.index_id != id || e.kind != kind) continue;
        e.state = SecondaryIndexState::Failed;
        e.last_error = message;
      }
    }
  };
  mark(SecondaryIndexKind::Equality, equality);
  mark(SecondaryIndexKind::Range, range);
}

// Uses the steady clock, so a change of the wall clock during a run can't distort the duration.
// Fractions are cut off: 1.9 ms gives 1.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

CompactionStats compaction_stats_of(const CompactionRunOutput& run, uint64_t segments_merged,
                                    uint64_t duration_ms) {
  CompactionStats s;
  s.segments_merged = segments_merged;
  s.nodes_kept = run.output_info.node_count;
  // Input totals add up the counts of every segment, so inputs of 60 and 50 nodes with 90 kept
  // give 20 removed, older versions of a kept node among them. The comparison keeps the unsigned
  // subtraction from wrapping below zero.
  s.nodes_removed = run.input_node_total > s.nodes_kept ? run.input_node_total - s.nodes_kept : 0;
  s.edges_kept = run.output_info.edge_count;
  s.edges_removed = run.input_edge_total > s.edges_kept ? run.input_edge_total - s.edges_kept : 0;
  s.duration_ms = duration_ms;
  s.output_segment_id = run.output_info.id;
  s.nodes_auto_pruned = run.nodes_auto_pruned;
  s.edges_auto_pruned = run.edges_auto_pruned;
  return s;
}

// Any exception leaves neither the temporary nor the final directory behind, as far as they can be
// removed, so callers need no cleanup when this throws. On success the output is open and in
// place, but no manifest lists it yet; a caller that gives it up must remove its directory.
CompactionRunOutput run_compaction_merge(const CompactionRunInput& in, CompactionControl control,
                                         std::string_view degree_error_prefix) {
  CompactionRunOutput out;
  bool degree_optional = !in.prune_policies.empty();
  for (const SegmentHandle& s : in.inputs) {
    out.input_node_total += s->node_count;
    out.input_edge_total += s->edge_count;
    // The output can be required to have a degree sidecar only if each input has one and nothing
    // is pruned. One input without it is enough to lift the requirement.
    degree_optional = degree_optional || !s->degree_sidecar;
  }
  const bool full = requires_full_merge(in.inputs, any_tombstones(in.inputs), !in.prune_policies.empty());

  std::error_code ec;
  std::filesystem::create_directories(in.db_dir / "segments", ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  const std::filesystem::path temp = temp_segment_dir_path(in.db_dir, in.output_segment_id);
  const std::filesystem::path final_dir = segment_dir_path(in.db_dir, in.output_segment_id);

  MergedSegmentSummary summary;
  try {
    // Declared before the scope because locals are destroyed in reverse order: the scope holds a
    // pointer to the poller and has to end first.
    std::optional<CancelFlagPoller> poller;
    if (control.cancel != nullptr) poller.emplace(*control.cancel);
    // Without a flag, the calling thread's own poller (a caller's signal check) stays in force.
    std::optional<InterruptScope> scope;
    if (poller) scope.emplace(&*poller);
    summary = full ? full_merge(in, temp, control, out) : fast_merge(in, temp, control, out);
    // The output's index, statistics and digest work runs on the pool, where no poller is asked,
    // and can be most of the run. A cancellation that came meanwhile still ends the run here:
    // until the output is renamed into place the run has changed nothing.
    if (control.cancel != nullptr && control.cancel->load()) throw Interrupted();
  } catch (const Interrupted&) {
    // Interruption is turned into the engine's own cancellation error, which the callers'
    // EngineError handlers catch. This applies equally to a stop asked for by the calling thread's
    // own poller.
    remove_tree(temp);
    throw EngineError::compaction_cancelled();
  } catch (...) {
    remove_tree(temp);
    throw;
  }
  // The final name appears only once the output is completely written. From here on cleanup has to
  // target `final_dir`, as `temp` no longer exists.
  std::filesystem::rename(temp, final_dir, ec);
  if (ec) {
    remove_tree(temp);
    throw EngineError::io_from_errno(ec.value());
  }
  try {
    out.output_info = info_of(summary);
    out.equality_build_failures = failures_of(summary.equality_index_failures);
    out.range_build_failures = failures_of(summary.range_index_failures);
    out.sidecars = collect_output_index_sidecars(final_dir, in.declarations);
    out.output = open_segment_from_manifest(final_dir, out.output_info, in.dense_vector, in.declarations,
                                            SegmentOpenServices{planner_stats_open_check()});
    // Checked before installation, while the inputs are still in service and the output can simply
    // be dropped.
    if (!degree_optional && !out.output->degree_sidecar) {
      throw EngineError::corrupt_record(fmt::format("{}compaction output segment {} degree sidecar is missing or invalid",
                                                    degree_error_prefix, in.output_segment_id));
    }
    for (const SecondaryIndexDeclaration& d : in.declarations) load_secondary_sidecar_caches(*out.output, d);
  } catch (...) {
    // The opened segment is released before its files are removed.
    out.output.reset();
    remove_tree(final_dir);
    throw;
  }
  return out;
}

namespace {

// Per thread, so only calls made from inside the callback are refused; other threads are not
// affected by this flag.
thread_local bool t_in_progress_callback = false;

}  // namespace

// The previous value is kept and restored, so when scopes nest, the end of the inner one leaves
// the flag set for the outer one.
ProgressCallbackScope::ProgressCallbackScope() : outer_(t_in_progress_callback) { t_in_progress_callback = true; }
ProgressCallbackScope::~ProgressCallbackScope() { t_in_progress_callback = outer_; }

void refuse_inside_progress_callback() {
  if (t_in_progress_callback) {
    throw EngineError::invalid_operation("the database is busy in a compaction progress callback");
  }
}

// --- synchronous ---

std::optional<CompactionStats> run_synchronous_compaction(DatabaseRuntime& rt, Engine& engine,
                                                          const ProgressHook* hook,
                                                          const std::atomic<bool>* withdrawn,
                                                          UnpublishedFlush* newest) {
  // Not installed: the frozen memtable stays and goes through the flush pair as any other.
  const auto abandon_newest = [&] {
    // The lambda captures `newest` by reference. Once installation has set it to null, the call at
    // the end of the function does nothing; after a failure the same call puts the memtable back
    // in line.
    if (newest == nullptr) return;
    newest->segment.reset();
    remove_tree(newest->handover.segment_dir);
    for (ImmutableMemtableSlot& slot : engine.frozen_memtables) {
      if (slot.epoch_id == newest->handover.epoch_id) slot.in_flight = false;
    }
  };
  // The unpublished flush counts as a segment: one published segment plus `newest` makes two and
  // goes on, while either alone has nothing to merge with.
  if (engine.segments.size() + (newest != nullptr ? 1 : 0) < 2) {
    abandon_newest();
    publish_read_view(rt, engine, kPublishNone);
    return std::nullopt;
  }
  // Keeps spawn_background_compaction() from starting a second merge while the flushes below are
  // applied. Every EngineError is caught and held in `failure`, so the flag is cleared and a view
  // published before the error is thrown again.
  engine.compaction_in_progress = true;
  const auto start = std::chrono::steady_clock::now();
  std::optional<CompactionStats> stats;
  std::optional<EngineError> failure;
  std::vector<uint64_t> equality_followups;
  std::vector<uint64_t> range_followups;
  try {
    // With `newest` given, the memtable's content is already an input, so only the other case has
    // to flush what is in memory first.
    if (newest == nullptr &&
        (!memtable_is_empty(*engine.active_memtable) || !engine.frozen_memtables.empty())) {
      engine.background->flush_all_and_wait(engine);
    }
    CompactionRunInput in;
    in.db_dir = engine.path;
    // Inputs run newest first like the engine's own list, so the unpublished segment goes in
    // front.
    if (newest != nullptr) in.inputs.push_back(newest->segment);
    in.inputs.insert(in.inputs.end(), engine.segments.begin(), engine.segments.end());
    in.prune_policies = resolve_compaction_prune_policies(engine);
    in.declarations = snapshot_index_declarations(engine);
    in.dense_vector = engine.manifest.dense_vector;
    std::error_code ec;
    // Done before the id is taken, so a failure here leaves the counter alone.
    std::filesystem::create_directories(engine.path / "segments", ec);
    if (ec) throw EngineError::io_from_errno(ec.value());
    in.output_segment_id = engine.next_segment_id++;

    CompactionRunOutput run;
    try {
      run = run_compaction_merge(in, CompactionControl{hook, withdrawn}, "");
    } catch (...) {
      // The failed run left nothing under this id, so it is given back: with the counter at 7, the
      // run takes 7, the counter goes to 8, and a failure returns it to 7.
      --engine.next_segment_id;
      throw;
    }

    // Installation: the manifest names the output instead of the inputs, then the engine does.
    std::vector<std::filesystem::path> input_dirs;
    absl::flat_hash_set<uint64_t> input_ids;
    for (const SegmentHandle& s : in.inputs) {
      input_ids.insert(s->segment_id);
      input_dirs.push_back(segment_dir_path(engine.path, s->segment_id));
    }
    {
      // Load, change and write happen under one lock, so another writer's change can't be lost in
      // between. The engine's copy is replaced last: if the write throws, the engine keeps the
      // manifest it had.
      std::lock_guard lock(*engine.manifest_lock);
      ManifestState m = load_manifest_for_update(engine);
      // Must come before install_in_manifest(), which can only replace segments that are listed.
      if (newest != nullptr) publish_unpublished_flush(m, *newest, equality_followups, range_followups);
      install_in_manifest(m.segments, input_ids, run.output_info);
      mark_failed_index_builds(m.secondary_indexes, run.equality_build_failures, run.range_build_failures);
      raise_manifest_counters(m, engine);
      fill_manifest_from_registry(m, *engine.labels, registry_generation_bound(engine));
      write_manifest(engine.path, m);
      engine.manifest = std::move(m);
    }
    // The WAL generation and the frozen memtable still hold these rows, so both are let go only
    // after the manifest naming the merged output has been written.
    if (newest != nullptr) {
      const uint64_t wal = newest->handover.wal_generation_id;
      try {
        retire_wal_generation(engine.path, wal);
      } catch (const EngineError&) {
        // A leftover generation is stale once the manifest no longer names it; open removes it.
      }
      drop_frozen_memtable(engine, newest->handover.epoch_id);
      // Listed for a moment at the newest place so that install_in_engine() can swap it out with
      // the other inputs. `in.inputs` keeps its own handle for the retired list.
      engine.segments.insert(engine.segments.begin(), std::move(newest->segment));
      newest = nullptr;  // installed: retired with the other inputs from here on
    }
    refresh_index_declarations(*engine.declarations, engine.manifest.secondary_indexes);
    install_in_engine(engine, input_ids, SegmentHandle(std::move(run.output)));
    // Inputs are only queued here, as directories and as handles. Nothing is deleted at this
    // point, since earlier read views may still use them.
    engine.retired_segment_dirs.insert(engine.retired_segment_dirs.end(), input_dirs.begin(), input_dirs.end());
    engine.retired_segments.insert(engine.retired_segments.end(), in.inputs.begin(), in.inputs.end());
    stats = compaction_stats_of(run, in.inputs.size(), elapsed_ms_since(start));
    engine.last_compaction_ms = current_unix_ms();
  } catch (const EngineError& e) {
    failure = e;
  }
  abandon_newest();
  if (stats) {
    // Index builds start only after a successful installation; follow-ups gathered by an attempt
    // that then failed are dropped.
    for (uint64_t id : equality_followups) ensure_index_build_worker(engine, IndexBuildJob{id});
    for (uint64_t id : range_followups) ensure_index_build_worker(engine, IndexBuildJob{id});
  }
  engine.compaction_in_progress = false;
  // The count restarts after a failed run as well, so automatic compaction waits for a full new
  // round of flushes.
  engine.flushes_since_compaction = 0;
  publish_read_view(rt, engine, stats ? kPublishSources : kPublishNone);
  if (failure) throw std::move(*failure);
  return stats;
}

std::optional<CompactionStats> compact_with_progress(DatabaseRuntime& rt, const ProgressHook& hook) {
  // The guard below resumes the coordinator on every way out, including the database_closed error
  // and anything compact() throws.
  pause_coordinator(rt);
  struct Resume {
    DatabaseRuntime& rt;
    ~Resume() { resume_coordinator(rt); }
  } resume{rt};
  BackgroundWork* background = nullptr;
  {
    std::lock_guard lock(rt.engine_lock);
    if (!rt.engine) throw EngineError::database_closed();
    background = rt.engine->background.get();
  }
  return background->compact(rt, &hook, nullptr);
}

// --- background ---

struct BackgroundCompactionResult {
  // The thread fills this and the joiner reads it after the join, so it needs no lock. At most one
  // of `run` and `error` is set; neither is when the thread ended by another kind of exception.
  std::optional<CompactionRunOutput> run;
  std::optional<EngineError> error;
  // The inputs as the manifest listed them at the start; the join compares them with the manifest
  // of that later moment.
  std::vector<SegmentInfo> input_infos;
  uint64_t segments_merged = 0;
  uint64_t duration_ms = 0;
  uint64_t output_segment_id = 0;
};

namespace {

struct BackgroundCompactionJob {
  CompactionRunInput input;
  std::vector<SegmentInfo> input_infos;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> done;
  // Weak, so a running merge does not keep the database runtime alive.
  std::weak_ptr<DatabaseRuntime> runtime;
  std::shared_ptr<BackgroundCompactionResult> result;
  std::function<void()> before_start;
};

// Sets `done` and wakes the coordinator however the body ends, so that it always learns the
// thread is over.
struct CompactionCompletionGuard {
  std::shared_ptr<std::atomic<bool>> done;
  std::weak_ptr<DatabaseRuntime> runtime;
  ~CompactionCompletionGuard() {
    // Set before the wake-up, so a coordinator roused by the kick finds the thread marked as
    // finished. If the runtime is gone, there is nobody to wake.
    done->store(true);
    if (auto rt = runtime.lock()) kick_coordinator(*rt);
  }
};

struct CompactionHold {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
};

// One hold for the whole process, created on first use, so it applies to the background runs of
// every engine in it.
CompactionHold& compaction_hold() {
  static CompactionHold hold;
  return hold;
}

// Returns at once when nothing is held. Cancellation ends the wait too, so a cancelling join is
// not stuck behind a hold that is never lifted.
void wait_while_held(const std::atomic<bool>& cancel) {
  CompactionHold& hold = compaction_hold();
  std::unique_lock lock(hold.mutex);
  // The cancel flag has no way to wake this wait, so it is looked at every few milliseconds.
  while (hold.held && !cancel.load()) hold.cv.wait_for(lock, std::chrono::milliseconds(5));
}

// The thread body: it opens its own views of the inputs, so it holds nothing of the engine.
void install_compaction_output(BackgroundCompactionJob job) {
  // Constructed first and therefore destroyed last: `done` is set only when the result is
  // complete.
  CompactionCompletionGuard guard{job.done, job.runtime};
  BackgroundCompactionResult& result = *job.result;
  // Filled in before anything can fail, because the join derives the output directory from this id
  // whatever the outcome.
  result.output_segment_id = job.input.output_segment_id;
  result.input_infos = job.input_infos;
  result.segments_merged = job.input_infos.size();
  const auto start = std::chrono::steady_clock::now();
  try {
    if (job.before_start) job.before_start();
    wait_while_held(*job.cancel);
    for (const SegmentInfo& info : job.input_infos) {
      // The infos were gathered in the engine's order, so the inputs are again newest first.
      job.input.inputs.push_back(open_segment_from_manifest(segment_dir_path(job.input.db_dir, info.id), info,
                                                            job.input.dense_vector, job.input.declarations,
                                                            SegmentOpenServices{planner_stats_open_check()}));
    }
    result.run = run_compaction_merge(job.input, CompactionControl{nullptr, job.cancel.get()}, "background ");
    result.duration_ms = elapsed_ms_since(start);
  } catch (const EngineError& e) {
    result.error = e;
  }
}

}  // namespace

void hold_background_compactions_for_testing(bool held) {
  CompactionHold& hold = compaction_hold();
  {
    std::lock_guard lock(hold.mutex);
    hold.held = held;
  }
  hold.cv.notify_all();
}

void spawn_background_compaction(Engine& engine) {
  // One background run at a time, and a threshold of 0 turns automatic runs off. With a threshold
  // of 4, the fourth flush starts a run if at least two segments exist; with a single segment the
  // count stays and a later call can start it.
  if (engine.compaction_in_progress || engine.compaction_requested || engine.background_compaction ||
      engine.compact_after_n_flushes == 0 ||
      engine.flushes_since_compaction < engine.compact_after_n_flushes || engine.segments.size() < 2) {
    return;
  }
  BackgroundCompactionJob job;
  for (const SegmentHandle& s : engine.segments) {
    const auto it = std::find_if(engine.manifest.segments.begin(), engine.manifest.segments.end(),
                                 [&](const SegmentInfo& i) { return i.id == s->segment_id; });
    if (it == engine.manifest.segments.end()) {
      // Thrown before the id is taken and the flush count reset, so the engine is unchanged.
      throw EngineError::manifest("background compaction snapshot missing root segment info");
    }
    job.input_infos.push_back(*it);
  }
  job.input.db_dir = engine.path;
  // Unlike the synchronous run, a failed background run doesn't give its id back: flushes may have
  // taken higher ones meanwhile.
  job.input.output_segment_id = engine.next_segment_id++;
  // Reset at the start rather than at the join, so flushes that land during the run count towards
  // the next one.
  engine.flushes_since_compaction = 0;
  job.input.prune_policies = resolve_compaction_prune_policies(engine);
  job.input.dense_vector = engine.manifest.dense_vector;
  job.input.declarations = snapshot_index_declarations(engine);
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  job.done = std::make_shared<std::atomic<bool>>(false);
  job.runtime = engine.runtime;
  job.result = std::make_shared<BackgroundCompactionResult>();
  job.before_start = engine.before_background_compaction;

  auto handle = std::make_unique<BackgroundCompactionHandle>();
  // The handle takes its shares of the flags and the result before the job is moved into the
  // thread.
  handle->cancel = job.cancel;
  handle->done = job.done;
  handle->result = job.result;
  handle->thread = EngineThread::spawn([job = std::move(job)]() mutable { install_compaction_output(std::move(job)); });
  engine.background_compaction = std::move(handle);
}

std::optional<CompactionStats> join_background_compaction(Engine& engine, BackgroundCompactionHandle handle,
                                                          bool cancel) {
  // Set before the join, so the thread can stop at its next check and the wait stays short.
  if (cancel) handle.cancel->store(true);
  const std::optional<std::string> panicked = handle.thread ? handle.thread->join() : std::nullopt;
  BackgroundCompactionResult& result = *handle.result;
  const std::filesystem::path output_dir = segment_dir_path(engine.path, result.output_segment_id);
  if (panicked) {
    report_to_stderr("Background compaction thread panicked");
    return std::nullopt;
  }
  // A failed merge has already removed its own output. After a cancellation an error is the
  // expected end and is not reported.
  if (result.error) {
    if (!cancel) report_to_stderr(fmt::format("Background compaction failed: {}", result.error->display()));
    return std::nullopt;
  }
  if (cancel || !result.run) {
    // A run that finished before it saw the flag left its output; the manifest does not list it.
    result.run.reset();
    remove_tree(output_dir);
    return std::nullopt;
  }
  CompactionRunOutput& run = *result.run;

  const absl::flat_hash_set<uint64_t> input_ids = ids_of(result.input_infos);
  std::vector<uint64_t> equality_followups;
  std::vector<uint64_t> range_followups;
  {
    std::lock_guard lock(*engine.manifest_lock);
    ManifestState m;
    try {
      // Until the new manifest is written, every failure is handled alike: the output is closed
      // and deleted, and the engine goes on with the inputs it has.
      m = load_manifest_for_update(engine);
    } catch (const EngineError& e) {
      report_to_stderr(fmt::format("Background compaction: manifest load failed: {}", e.display()));
      run.output.reset();
      remove_tree(output_dir);
      return std::nullopt;
    }
    // Another writer replaced or rewrote an input meanwhile: the output describes a past state.
    for (const SegmentInfo& in : result.input_infos) {
      const auto it = std::find_if(m.segments.begin(), m.segments.end(),
                                   [&](const SegmentInfo& s) { return s.id == in.id; });
      // The id alone is not enough: a segment rewritten under the same id has a different
      // `segment_data_id`, and installing the output would undo that rewrite. Segments added since
      // the start are not looked at and stay in place.
      if (it == m.segments.end() || it->segment_data_id != in.segment_data_id) {
        run.output.reset();
        remove_tree(output_dir);
        return std::nullopt;
      }
    }
    install_in_manifest(m.segments, input_ids, run.output_info);
    mark_failed_index_builds(m.secondary_indexes, run.equality_build_failures, run.range_build_failures);
    equality_followups = collect_index_followups(m.secondary_indexes, SecondaryIndexKind::Equality,
                                                 run.sidecars.equality);
    range_followups = collect_index_followups(m.secondary_indexes, SecondaryIndexKind::Range, run.sidecars.range);
    raise_manifest_counters(m, engine);
    fill_manifest_from_registry(m, *engine.labels, registry_generation_bound(engine));
    try {
      write_manifest(engine.path, m);
    } catch (const EngineError& e) {
      report_to_stderr(fmt::format("Background compaction: manifest write failed: {}", e.display()));
      run.output.reset();
      remove_tree(output_dir);
      return std::nullopt;
    }
    engine.manifest = std::move(m);
  }
  try {
    // The manifest on disk already names the output, so a failure here is only reported and the
    // installation goes on.
    refresh_index_declarations(*engine.declarations, engine.manifest.secondary_indexes);
  } catch (const EngineError& e) {
    report_to_stderr(fmt::format("Background compaction: secondary index runtime sync failed: {}", e.display()));
  }
  // Indexes may have been declared since the run took its snapshot, so the caches are loaded
  // against the current declarations as well.
  for (const SecondaryIndexDeclaration& d : snapshot_index_declarations(engine)) {
    load_secondary_sidecar_caches(*run.output, d);
  }
  // Has to run before install_in_engine() erases these handles. They are the engine's own; the
  // thread merged from separate views.
  for (const SegmentHandle& s : engine.segments) {
    if (input_ids.contains(s->segment_id)) engine.retired_segments.push_back(s);
  }
  install_in_engine(engine, input_ids, SegmentHandle(std::move(run.output)));
  for (const SegmentInfo& in : result.input_infos) {
    engine.retired_segment_dirs.push_back(segment_dir_path(engine.path, in.id));
  }
  engine.last_compaction_ms = current_unix_ms();
  for (uint64_t id : equality_followups) ensure_index_build_worker(engine, IndexBuildJob{id});
  for (uint64_t id : range_followups) ensure_index_build_worker(engine, IndexBuildJob{id});
  const CompactionStats stats = compaction_stats_of(run, result.segments_merged, result.duration_ms);
  try {
    // Flushes applied during the run may have reached the threshold again. With a threshold of 4
    // and five flushes since the start, the next run begins here instead of waiting for another
    // flush.
    spawn_background_compaction(engine);
  } catch (const EngineError&) {
    // The next applied flush tries again.
  }
  return stats;
}

}  // namespace quarvelle
