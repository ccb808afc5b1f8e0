// Compaction as the engine runs it: every open segment merged into one new segment, newest
// version winning, deletions and prune policies applied. It runs three ways: on a background
// thread after enough flushes, on the coordinator for compact() and end_ingest(), and on the
// calling thread with progress reports while the coordinator is paused.
//
// The merge itself (src/flush/compaction_merge.h) works on segment views the run opened or was
// handed and never sees the engine; what is here prepares its inputs, builds the output under
// its temporary name, opens and checks it, and installs it in the manifest and the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core_write.h"
#include "engine/engine.h"
#include "flush/flush_records.h"
#include "util/thread.h"

namespace quarvelle {

struct DatabaseRuntime;

enum class CompactionPhase : uint8_t { CollectingTombstones, MergingNodes, MergingEdges, WritingOutput };

// "collecting_tombstones", "merging_nodes", "merging_edges", "writing_output".
std::string_view compaction_phase_name(CompactionPhase phase);

struct CompactionProgressRecord {
  uint64_t segments_processed = 0;
  uint64_t total_segments = 0;
  uint64_t records_processed = 0;
  uint64_t total_records = 0;
  CompactionPhase phase = CompactionPhase::CollectingTombstones;
  bool operator==(const CompactionProgressRecord&) const = default;
};

// ProgressHook (engine/engine.h): called at each progress point; false stops the compaction.

// "temp_segment_dir_path": the segment's directory name with ".tmp" appended.
std::filesystem::path temp_segment_dir_path(const std::filesystem::path& db_dir, uint64_t segment_id);

// The manifest's prune policies with their labels resolved, in name order.
std::vector<ResolvedPrunePolicy> resolve_compaction_prune_policies(const Engine& engine);

// What one merge run needs; all of it owned, so a background thread can take it along.
struct CompactionRunInput {
  std::filesystem::path db_dir;
  uint64_t output_segment_id = 0;
  std::vector<SegmentHandle> inputs;  // newest first
  std::vector<ResolvedPrunePolicy> prune_policies;
  std::vector<SecondaryIndexDeclaration> declarations;
  std::optional<DenseVectorConfig> dense_vector;
};

// The opened output and what the installation needs of the merge.
struct CompactionRunOutput {
  std::shared_ptr<SegmentView> output;
  SegmentInfo output_info;
  std::vector<std::pair<uint64_t, std::string>> equality_build_failures;
  std::vector<std::pair<uint64_t, std::string>> range_build_failures;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
  uint64_t input_node_total = 0;
  uint64_t input_edge_total = 0;
  // The declared indexes whose sidecars the output's component manifest lists.
  OutputIndexSidecars sidecars;
};

// Between the steps of a run: a progress report (with a hook) or a look at the cancel flag (in
// the background). Either may end the run with CompactionCancelled.
struct CompactionControl {
  const ProgressHook* hook = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

// Chooses the merge, writes the output into its temporary directory, renames it into place,
// opens it, checks its degree sidecar (unless a prune policy or an input without one makes it
// optional; the refusal's text starts with `degree_error_prefix`) and loads its sidecar caches.
// On failure the directory it made is removed.
CompactionRunOutput run_compaction_merge(const CompactionRunInput& input, CompactionControl control,
                                         std::string_view degree_error_prefix);

// Sets the listed indexes Failed with their messages (equality ids among the equality entries,
// range ids among the range ones).
void mark_failed_index_builds(std::vector<SecondaryIndexManifestEntry>& entries,
                              std::span<const std::pair<uint64_t, std::string>> equality,
                              std::span<const std::pair<uint64_t, std::string>> range);

CompactionStats compaction_stats_of(const CompactionRunOutput& run, uint64_t segments_merged,
                                    uint64_t duration_ms);
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// The coordinator's compact and end_ingest, and compact_with_progress's driver: every memtable
// flushed and every finished background result applied before, the output installed and a view
// published after. The caller holds the engine mutex. Nothing with fewer than two segments.
// A set `withdrawn` (may be null) cancels the run as the hook's refusal does.
//
// With `newest`, the one frozen memtable's segment, built but neither durable nor published,
// is the newest input instead: the manifest that names the output is also the one that drops
// the memtable's flush epoch (and marks the index builds its publication would have), and its
// log generation is retired only after that manifest is durable. Until then a crash replays the
// generation and the open removes the unlisted segment. The stored bytes are those of the
// flush published first and the merge after it. The segment is removed when the run fails.
std::optional<CompactionStats> run_synchronous_compaction(DatabaseRuntime& runtime, Engine& engine,
                                                          const ProgressHook* hook,
                                                          const std::atomic<bool>* withdrawn = nullptr,
                                                          UnpublishedFlush* newest = nullptr);

// compact_with_progress: the same on the calling thread while the coordinator is paused, so
// that the hook runs there. The hook is called with no engine lock but the engine mutex held.
std::optional<CompactionStats> compact_with_progress(DatabaseRuntime& runtime, const ProgressHook& hook);

// Marks the calling thread as running a compaction progress callback for its lifetime. The
// compaction holds the engine mutex and the coordinator paused meanwhile, so a call from that
// thread that would wait on either can never return: refuse_inside_progress_callback fails it
// at once instead. Reads of the published view take neither and stay allowed.
class ProgressCallbackScope {
 public:
  ProgressCallbackScope();
  ~ProgressCallbackScope();
  ProgressCallbackScope(const ProgressCallbackScope&) = delete;
  ProgressCallbackScope& operator=(const ProgressCallbackScope&) = delete;

 private:
  bool outer_;
};
void refuse_inside_progress_callback();

// --- background compaction ---

struct BackgroundCompactionHandle {
  std::optional<EngineThread> thread;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> done;
  // Written by the thread before `done`; read by the joiner after the join.
  std::shared_ptr<struct BackgroundCompactionResult> result;
};

// Testing: while held, a background compaction waits on its thread before it opens its inputs,
// so that a test can publish flushes beside it. A forced close's cancel also ends the wait.
void hold_background_compactions_for_testing(bool held);

// Starts one when the gate is open: no compaction running or in progress, automatic compaction
// on, enough flushes counted and at least two segments. Called under the engine mutex.
void spawn_background_compaction(Engine& engine);

// Joins the thread and, unless `cancel`, installs a successful outcome; the stats when it did.
std::optional<CompactionStats> join_background_compaction(Engine& engine, BackgroundCompactionHandle handle,
                                                          bool cancel);

}  // namespace quarvelle
