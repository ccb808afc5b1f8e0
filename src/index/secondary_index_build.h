// Building one declared property index over every segment the manifest lists, recording its
// outcome in the manifest, reopening the covered segments with their new sidecars cached, and
// removing a dropped index's sidecars from every segment. All of it runs on the index build
// worker thread, one job at a time, beside the coordinator, the flushes and the readers:
// `manifest_lock` is held only while a manifest is loaded, changed and written, never while a
// segment is opened, read or written, and the engine's own segment views and read views are never
// touched here (the worker swaps the returned views in itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/index_decl.h"
#include "core/options.h"
#include "index/index_build.h"
#include "manifest/label_registry.h"
#include "manifest/manifest_state.h"
#include "segment/segment_view.h"

namespace quarvelle {

// The id and sequence counters a manifest written in the background must not fall behind.
struct ManifestCounterFloor {
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  uint64_t next_engine_seq = 0;
};

// What the worker shares with the engine; every item is the engine's own object (or a view of
// it), so later changes are seen.
struct IndexBuildContext {
  std::filesystem::path db_dir;
  std::shared_ptr<std::mutex> manifest_lock;
  std::shared_ptr<const LabelTokenRegistry> labels;
  std::function<ManifestCounterFloor()> counters;
  // Replaces the engine's in-memory declarations with a manifest's entries just written; called
  // with `manifest_lock` held, so that they never disagree with the stored ones. May throw.
  std::function<void(std::span<const SecondaryIndexDeclaration>)> refresh_declarations;
  // Set when the worker is asked to stop; long jobs look at it before every segment.
  std::shared_ptr<const std::atomic<bool>> stop_flag;

  bool stopped() const { return stop_flag && stop_flag->load(); }
};

// "segments/seg_{:04}" of the database directory.
std::filesystem::path index_segment_dir(const std::filesystem::path& db_dir, uint64_t segment_id);

// Builds the index `index_id` while its manifest entry is Building:
//  - a plan is taken under the lock: the entry, every listed segment (ascending id), every
//    declaration and the vector configuration;
//  - build pass: every listed segment whose sidecar for the index is absent or fails the full
//    check gets one collected from its own records and published as an optional component; a
//    segment whose directory has gone is passed over;
//  - verification pass: every listed segment is opened afresh and its sidecar checked in full;
//  - final phase, under the lock from the reload to the write: when the manifest still lists
//    exactly the plan's segments and the entry is still Building, it becomes Ready (every
//    sidecar valid), stays Building (a segment missing or without a sidecar) or becomes Failed
//    with the check's error text; a different segment set leaves the entry alone and starts the
//    build over. The manifest is written in every case, with its counters raised and the label
//    tokens the registry already recorded in it, and the declarations refreshed from it.
// Returns the publication record when the index became Ready; nothing when stopped, when there
// is no Building entry of that id, when the entry changed or went during the build, or when the
// outcome was not Ready. Throws a failed load, open, collection, publication or write (the
// entry is left as it was: the caller records the failure). Sidecars written stay published
// whatever happens later.
std::optional<ReadyIndexPublication> build_secondary_index(const IndexBuildContext& ctx,
                                                           uint64_t index_id);

// A build that threw: under the lock the first entry with the id becomes Failed with `message`
// as its last error, and the manifest (with raised counters) is written and the declarations
// refreshed even when no entry has the id. Every failure here is dropped.
void record_index_build_failure(const IndexBuildContext& ctx, uint64_t index_id,
                                const std::string& message) noexcept;

// Whether `declaration` is the Ready declaration the record was made from: same index id,
// target, label, property key (byte for byte), kind and declaration fingerprint.
bool declaration_matches_publication(const ReadyIndexPublication& publication,
                                     const SecondaryIndexDeclaration& declaration);

// One manifest reload for the publication after a build.
struct PublicationSnapshot {
  std::vector<SecondaryIndexDeclaration> ready_declarations;  // ascending index id
  std::vector<uint64_t> segment_ids;  // the publication's segments the manifest still lists, ascending
  std::vector<SegmentInfo> segments;  // their infos, ascending id
  std::vector<SecondaryIndexDeclaration> declarations;  // every declaration, manifest order
  SecondaryIndexDeclaration entry;  // the built index: Ready and matching the publication
  std::optional<DenseVectorConfig> dense_vector;
};

// Under the lock: nothing when the manifest has no entry with the index id or the first one
// does not match the publication. Throws a failed load, ManifestError "manifest missing" without
// a manifest.
std::optional<PublicationSnapshot> load_declarations_for_publication(
    const IndexBuildContext& ctx, const ReadyIndexPublication& publication);

// Republishes a covered segment's planner statistics with the statistics of the index just
// built (taken from `checked_view`'s sidecar), before its fresh view is opened; a publication
// that lost a race with another writer of the segment's manifest is tried again a few times.
// Answers the state the fresh view is to be opened with, or nothing when the segment has left
// the manifest (or the index no longer matches). A failed statistics publication leaves the
// segment's statistics as they were and still answers the state.
std::optional<PublicationSnapshot> republish_segment_planner_stats(
    const IndexBuildContext& ctx, const ReadyIndexPublication& publication, uint64_t segment_id,
    const SegmentView& checked_view);

struct RepublishedSegment {
  uint64_t segment_id = 0;
  std::shared_ptr<SegmentView> view;
};

// For every segment the build covered that the manifest still lists (ascending id): a segment
// whose sidecar for the built index passes the full check is reopened afresh, the sidecars of
// every Ready index are loaded into its caches and the built one checked in full once more; the
// views that passed come back. Never fails: a segment that cannot be opened or checked is left
// out. Stops before the next segment once the stop flag is set.
std::vector<RepublishedSegment> publish_optional_segment_components(
    const IndexBuildContext& ctx, const ReadyIndexPublication& publication);

// The full check of the built index's sidecar in `view` (see refresh_equality_sidecar_cache):
// true when it passed, false when the segment has no available sidecar; throws the check's error.
bool refresh_built_index(const SegmentView& view, uint64_t index_id,
                         SecondaryIndexTarget::Entity target, SecondaryIndexKind kind);

// A dropped index's sidecars leave every segment the manifest lists, in manifest order: its
// component records are removed from the segment's component manifest (rewritten at the next
// generation only when one was there), and its sidecar file, the generation copies and the
// refresh temporaries of its name are deleted, as is every own file a removed record named.
// The segment's stale sidecar files are cleaned up after. A segment whose component manifest
// cannot be read (other than for being absent), decoded or written ends the job there. The stop
// flag is not consulted: the close lets a queued removal finish. Nothing is reported.
// At open, for a drop whose removal never ran (the process ended between the drop and its
// removal): the manifest no longer declares the index, so every listed segment's sidecar
// records of index ids the manifest does not declare go with their files, as the drop's removal
// would remove them. A segment whose component manifest cannot be read is passed over. Nothing
// is reported.
void remove_undeclared_index_sidecars(const std::filesystem::path& db_dir,
                                      const ManifestState& manifest) noexcept;

void remove_dropped_index_sidecars(const IndexBuildContext& ctx,
                                   const SecondaryIndexDeclaration& dropped) noexcept;

}  // namespace quarvelle
