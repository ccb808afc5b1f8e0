/*
 * Runs a secondary index build over the existing segments, publishes statistics for the finished
 * index and removes sidecars whose declaration has gone. A build takes a plan under the manifest
 * lock, writes and verifies sidecars without it, then takes the lock again to record the outcome,
 * starting over if the segment set has changed. The Ready publication this returns drives the
 * statistics step, which reloads the manifest and stops where the declaration no longer matches.
 * The database manifest is the state shared with other writers, so each load here is made with the
 * context's lock held, while segment manifests are changed outside it.
 */
#include "index/secondary_index_build.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "access/index_declarations.h"
#include "core/engine_error.h"
#include "manifest/manifest_io.h"
#include "segment/component_manifest.h"
#include "segment/property_sidecar_checks.h"
#include "segment/property_sidecar_write.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/sidecar_caches.h"
#include "segment/sidecar_files.h"
#include "stats/segment_stats_check.h"
#include "stats/stats_refresh.h"
#include "stats/stats_routines.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

using Entity = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;

// An IoError may come without detail, so its presence is tested before the kind is read. The
// build, the segment open and the drop use this to tell a segment that has gone from one that is
// damaged.
bool is_not_found(const EngineError& e) {
  return e.kind() == EngineErrorKind::IoError && e.io_detail() &&
         e.io_detail()->kind == IoErrorKind::NotFound;
}

// Turns an absent manifest into an error, for callers that cannot go on without one. The caller
// holds the manifest lock.
ManifestState load_existing_manifest(const std::filesystem::path& db_dir) {
  std::optional<ManifestState> loaded = load_manifest(db_dir);
  if (!loaded) throw EngineError::manifest("manifest missing");
  return std::move(*loaded);
}

// The last steps of every manifest write here, with the lock held: the counters never go
// down, only the label tokens the registry records as already stored are written (tokens made
// since belong to log generations this thread knows nothing about), and the in-memory
// declarations follow the written entries.
void write_and_refresh(const IndexBuildContext& ctx, ManifestState& m) {
  // Another writer may have handed out ids that the loaded manifest does not show yet, so each
  // counter takes the larger value. With 40 in the manifest and a floor of 55, 55 is written; with
  // a floor of 30, 40 stays.
  const ManifestCounterFloor floor = ctx.counters ? ctx.counters() : ManifestCounterFloor{};
  m.next_node_id = std::max(m.next_node_id, floor.next_node_id);
  m.next_edge_id = std::max(m.next_edge_id, floor.next_edge_id);
  m.next_engine_seq = std::max(m.next_engine_seq, floor.next_engine_seq);
  if (ctx.labels) fill_manifest_from_registry(m, *ctx.labels, std::nullopt);
  write_manifest(ctx.db_dir, m);
  // Runs after the write, so a write that throws leaves the in-memory declarations as they were.
  if (ctx.refresh_declarations) ctx.refresh_declarations(m.secondary_indexes);
}

// The pointer leads into `m.secondary_indexes`, so edits through it are part of what a later write
// of `m` stores. It is valid while that vector is neither resized nor replaced.
SecondaryIndexDeclaration* first_entry(ManifestState& m, uint64_t index_id) {
  const auto it = std::find_if(m.secondary_indexes.begin(), m.secondary_indexes.end(),
                               [&](const auto& e) { return e.index_id == index_id; });
  return it == m.secondary_indexes.end() ? nullptr : &*it;
}

// Sorting makes two results comparable with `==` whatever order the manifest lists its segments
// in, which is how final_phase notices a changed set.
std::vector<uint64_t> sorted_segment_ids(const ManifestState& m) {
  std::vector<uint64_t> ids;
  ids.reserve(m.segments.size());
  for (const SegmentInfo& s : m.segments) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The state one build attempt works from.
struct IndexBuildPlan {
  SecondaryIndexDeclaration entry;  // still Building
  std::vector<uint64_t> segment_ids;  // ascending
  std::vector<SegmentInfo> segments;  // ascending id
  std::vector<SecondaryIndexDeclaration> declarations;
  std::optional<DenseVectorConfig> dense_vector;
};

// The lock is held for the load and the copying alone; the plan owns its data, so the long passes
// that follow do not block other manifest writers. An entry that is absent or no longer Building
// yields nothing, which ends the build without a write.
std::optional<IndexBuildPlan> take_plan(const IndexBuildContext& ctx, uint64_t index_id) {
  std::lock_guard lock(*ctx.manifest_lock);
  ManifestState m = load_existing_manifest(ctx.db_dir);
  const SecondaryIndexDeclaration* entry = first_entry(m, index_id);
  if (entry == nullptr || entry->state != SecondaryIndexState::Building) return std::nullopt;
  IndexBuildPlan plan;
  plan.entry = *entry;
  plan.segments = m.segments;
  std::sort(plan.segments.begin(), plan.segments.end(),
            [](const SegmentInfo& a, const SegmentInfo& b) { return a.id < b.id; });
  plan.segment_ids = sorted_segment_ids(m);
  plan.declarations = collect_secondary_index_declarations(m.secondary_indexes);
  plan.dense_vector = m.dense_vector;
  return plan;
}

// True means the segment's sidecar for this index is usable; false or an exception means it is
// not. build_pass uses the answer to skip finished work, verification_pass to judge the result.
bool probe(const SegmentView& view, const SecondaryIndexDeclaration& d) {
  return refresh_built_index(view, d.index_id, d.target.entity, d.kind);
}

// Collects the segment's entries for the index and publishes them as its sidecar.
void write_sidecar(const std::filesystem::path& dir, const SegmentView& view,
                   const SecondaryIndexDeclaration& d) {
  const uint32_t label = d.target.label_id;
  const std::string& key = d.target.prop_key;
  const bool edge = d.target.entity == Entity::EdgeProperty;
  if (d.kind == Kind::Equality) {
    if (edge) {
      publish_edge_equality_sidecar(dir, d, collect_edge_equality_entries(view, label, key));
    } else {
      publish_node_equality_sidecar(dir, d, collect_node_equality_entries(view, label, key));
    }
  } else if (edge) {
    publish_edge_range_sidecar(dir, d, collect_edge_range_entries(view, label, key));
  } else {
    publish_node_range_sidecar(dir, d, collect_node_range_entries(view, label, key));
  }
}

// Nothing for a segment that has gone (its directory, or a file the open needed).
std::shared_ptr<SegmentView> open_if_present(const std::filesystem::path& dir,
                                             const SegmentInfo& info, const IndexBuildPlan& plan) {
  // The directory is looked at first, and the catch below covers one that disappears between this
  // test and the end of the open.
  if (!file_metadata(dir)) return nullptr;
  try {
    return open_segment_from_manifest(dir, info, plan.dense_vector, plan.declarations,
                                      SegmentOpenServices{planner_stats_open_check()});
  } catch (const EngineError& e) {
    if (is_not_found(e)) return nullptr;
    throw;
  }
}

// False when stopped.
bool build_pass(const IndexBuildContext& ctx, const IndexBuildPlan& plan) {
  // Segments that already have a usable sidecar are skipped, which makes a repeated pass cheap. If
  // the first plan covered segments 3 and 5 and a flush then added 8, the second pass probes all
  // three and writes 8 alone, provided the sidecars of 3 and 5 still pass.
  for (const SegmentInfo& info : plan.segments) {
    if (ctx.stopped()) return false;
    const std::filesystem::path dir = index_segment_dir(ctx.db_dir, info.id);
    const std::shared_ptr<SegmentView> view = open_if_present(dir, info, plan);
    if (!view) continue;
    try {
      if (probe(*view, plan.entry)) continue;
    } catch (const EngineError& e) {
      // Files that vanished mean the segment is going away, so nothing is rebuilt for it.
      // verification_pass decides what that means for the index.
      if (is_not_found(e)) continue;
      // The sidecar there is unusable: it is replaced below.
    }
    try {
      write_sidecar(dir, *view, plan.entry);
    } catch (const EngineError& e) {
      // The segment may also disappear while its sidecar is being written. Any other error leaves
      // the build by exception, and the entry is then still Building in the manifest.
      if (!is_not_found(e)) throw;
    }
  }
  return true;
}

// AllValid makes the index Ready, Incomplete leaves it Building, and RefreshFailed makes it Failed
// with the message as its last error. None of these takes effect if the segment set has changed
// meanwhile.
struct VerifyOutcome {
  enum class Kind : uint8_t { AllValid, Incomplete, RefreshFailed };
  Kind kind = Kind::AllValid;
  std::string message;  // RefreshFailed
};

// Opens every segment afresh instead of reusing the views of build_pass, since those were opened
// before the new sidecars were published. Returns nothing when stopped, so that a partial check is
// not taken for an outcome.
std::optional<VerifyOutcome> verification_pass(const IndexBuildContext& ctx,
                                               const IndexBuildPlan& plan) {
  bool all_valid = true;
  for (const SegmentInfo& info : plan.segments) {
    if (ctx.stopped()) return std::nullopt;
    const std::shared_ptr<SegmentView> view =
        open_if_present(index_segment_dir(ctx.db_dir, info.id), info, plan);
    if (!view) {
      all_valid = false;
      continue;
    }
    try {
      // probe stands on the left of `&&` so that it still runs after an earlier segment has made
      // `all_valid` false. A later segment that throws can therefore still turn Incomplete into
      // RefreshFailed.
      all_valid = probe(*view, plan.entry) && all_valid;
    } catch (const EngineError& e) {
      // Not-found errors count here too. If the cause is a segment that has left the manifest,
      // final_phase sees the different id set first and restarts instead of recording the failure.
      return VerifyOutcome{VerifyOutcome::Kind::RefreshFailed, e.display()};
    }
  }
  return VerifyOutcome{all_valid ? VerifyOutcome::Kind::AllValid : VerifyOutcome::Kind::Incomplete,
                       {}};
}

struct FinalDecision {
  bool restart = false;
  std::optional<ReadyIndexPublication> publication;
};

// Reloads the manifest under the lock, because the entry may have been dropped or changed and
// segments added or replaced during the unlocked passes. An entry that has gone, has left Building
// or has another kind is left alone, and no publication results. The manifest is written in every
// case, a restart included.
FinalDecision final_phase(const IndexBuildContext& ctx, const IndexBuildPlan& plan,
                          const VerifyOutcome& outcome) {
  FinalDecision decision;
  std::lock_guard lock(*ctx.manifest_lock);
  ManifestState m = load_existing_manifest(ctx.db_dir);
  if (SecondaryIndexDeclaration* entry = first_entry(m, plan.entry.index_id)) {
    // With plan ids {3, 5} and manifest ids {3, 5, 8}, marking the index Ready would leave segment
    // 8 without a checked sidecar, so the whole attempt is repeated.
    if (sorted_segment_ids(m) != plan.segment_ids) {
      // The outcome was computed for another segment set (a flush or a compaction meanwhile).
      decision.restart = true;
    } else if (entry->state == SecondaryIndexState::Building && entry->kind == plan.entry.kind) {
      switch (outcome.kind) {
        case VerifyOutcome::Kind::AllValid:
          // The state is set before the publication is made, because make_ready_index_publication
          // yields nothing for a declaration that is not Ready.
          entry->state = SecondaryIndexState::Ready;
          entry->last_error.reset();
          decision.publication = make_ready_index_publication(*entry, plan.segment_ids);
          break;
        case VerifyOutcome::Kind::Incomplete:
          entry->last_error.reset();
          break;
        case VerifyOutcome::Kind::RefreshFailed:
          entry->state = SecondaryIndexState::Failed;
          entry->last_error = outcome.message;
          break;
      }
    }
  }
  // If this write throws, the exception replaces the decision, so no publication is handed out for
  // a Ready state that was not stored.
  write_and_refresh(ctx, m);
  return decision;
}

// The full check of the built index with any failure read as "not usable here".
bool refresh_quietly(const SegmentView& view, const ReadyIndexPublication& p) {
  try {
    return refresh_built_index(view, p.index_id, p.target.entity, p.kind);
  } catch (const std::exception&) {
    return false;
  }
}

// Any failure to open reads as null, so one unreadable segment is passed over and the publication
// goes on with the next.
std::shared_ptr<SegmentView> open_quietly(const std::filesystem::path& dir, const SegmentInfo& info,
                                          const PublicationSnapshot& snapshot) {
  try {
    return open_segment_from_manifest(dir, info, snapshot.dense_vector, snapshot.declarations,
                                      SegmentOpenServices{planner_stats_open_check()});
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The binary search relies on `snapshot.segments` being in ascending id order, which
// load_declarations_for_publication establishes. Null means the segment is not in that snapshot.
const SegmentInfo* info_of(const PublicationSnapshot& snapshot, uint64_t segment_id) {
  const auto it = std::lower_bound(snapshot.segments.begin(), snapshot.segments.end(), segment_id,
                                   [](const SegmentInfo& s, uint64_t id) { return s.id < id; });
  return it == snapshot.segments.end() || it->id != segment_id ? nullptr : &*it;
}

// The files a drop removes besides those its removed records named: the sidecar itself, its
// generation copies and its refresh temporaries, regular files only, sorted.
std::vector<std::filesystem::path> dropped_sidecar_candidates(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out{file};
  const std::filesystem::path parent = file.parent_path();
  const std::string name = file.filename().string();
  const std::string stem = file.stem().string();
  // The dot after the stem keeps neighbouring ids apart: for a stem ending in 1 the prefix ends in
  // "1.g", which a file of index 12 does not match.
  const std::string generation_prefix = stem + ".g";
  const std::string temporary_prefix = "." + stem + ".refresh_tmp.";
  std::error_code ec;
  // A directory that cannot be opened sets `ec` instead of throwing, and the result is then the
  // given path alone.
  std::filesystem::directory_iterator it(parent, ec);
  if (!ec) {
    for (const std::filesystem::directory_entry& entry : it) {
      std::error_code type_ec;
      // is_regular_file follows links, so a link to a regular file would pass it; the second test
      // keeps such links out of the list.
      if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
      const std::string candidate = entry.path().filename().string();
      if (candidate == name || candidate.starts_with(generation_prefix) ||
          candidate.starts_with(temporary_prefix)) {
        out.push_back(entry.path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// False when the job must end here.
bool drop_from_segment(const std::filesystem::path& segment_dir,
                       const SecondaryIndexDeclaration& dropped) {
  const ComponentKind kind = property_sidecar_kind(dropped.target.entity, dropped.kind);
  const std::string relative = property_sidecar_relative_path(dropped.target.entity, dropped.kind,
                                                              dropped.index_id);
  std::vector<std::filesystem::path> files;
  std::optional<SegmentComponentManifest> current;
  try {
    current = segment_manifest_path(segment_dir);
  } catch (const EngineError& e) {
    // A missing component manifest does not end the removal: `current` stays empty and the files
    // are still searched for by name. Any other read failure stops here, since records that cannot
    // be read might still name the files.
    if (!is_not_found(e)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (current) {
    std::vector<ComponentRecord> kept;
    bool removed = false;
    for (ComponentRecord& r : current->components) {
      if (r.kind != kind || r.index_id != dropped.index_id) {
        kept.push_back(std::move(r));
        continue;
      }
      removed = true;
      // A record packed into "segment.core" has no file of its own to delete.
      if (const auto* file = std::get_if<ExternalFile>(&r.handle)) {
        try {
          validate_component_relative_path(file->relative_path);
          files.push_back(segment_dir / file->relative_path);
        } catch (const EngineError&) {
          // A name that leads outside the segment is not followed.
        }
      }
    }
    if (removed) {
      try {
        // The manifest without the records is written before any file is deleted. If the write
        // fails, the files stay and the old manifest still finds them; in the opposite order a
        // failure between the two would leave it naming deleted files.
        write_segment_manifest(segment_dir, component_refresh_manifest(*current, std::move(kept)));
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  for (std::filesystem::path& p : dropped_sidecar_candidates(segment_dir / relative)) {
    files.push_back(std::move(p));
  }
  std::vector<std::filesystem::path> handled;
  for (const std::filesystem::path& p : files) {
    // A file can be listed twice, once from its record and once from the directory scan, and is
    // handled once.
    if (std::find(handled.begin(), handled.end(), p) != handled.end()) continue;
    handled.push_back(p);
    std::error_code ec;
    // A directory that happens to carry a sidecar's name is not a sidecar.
    if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::directory) continue;
    std::filesystem::remove(p, ec);  // a failed deletion is left for the open-time cleanup
  }
  try {
    clean_segment_sidecar_files(segment_dir);
  } catch (const std::exception&) {
    // Cleaning up is best effort.
  }
  return true;
}

}  // namespace

std::filesystem::path index_segment_dir(const std::filesystem::path& db_dir, uint64_t segment_id) {
  return db_dir / "segments" / segment_dir_name(segment_id);
}

// Shared by the build's probes and by the checks made before and after statistics are published,
// so that all of them apply the same test. Kinds other than Range take the equality path.
bool refresh_built_index(const SegmentView& view, uint64_t index_id, Entity target, Kind kind) {
  return kind == Kind::Range ? refresh_range_sidecar_cache(view, index_id, target)
                             : refresh_equality_sidecar_cache(view, index_id, target);
}

// Each round works from a new plan, so a restart also picks up a declaration that was dropped or
// changed meanwhile. An empty result covers a stop, an entry that is not Building and an outcome
// other than Ready. Errors that the passes do not absorb reach the caller, and
// record_index_build_failure can then store them in the manifest.
std::optional<ReadyIndexPublication> build_secondary_index(const IndexBuildContext& ctx,
                                                           uint64_t index_id) {
  for (;;) {
    if (ctx.stopped()) return std::nullopt;
    std::optional<IndexBuildPlan> plan = take_plan(ctx, index_id);
    if (!plan) return std::nullopt;
    if (!build_pass(ctx, *plan)) return std::nullopt;
    std::optional<VerifyOutcome> outcome = verification_pass(ctx, *plan);
    if (!outcome) return std::nullopt;
    FinalDecision decision = final_phase(ctx, *plan, *outcome);
    if (!decision.restart) return std::move(decision.publication);
  }
}

void record_index_build_failure(const IndexBuildContext& ctx, uint64_t index_id,
                                const std::string& message) noexcept {
  try {
    std::lock_guard lock(*ctx.manifest_lock);
    std::optional<ManifestState> m = load_manifest(ctx.db_dir);
    // Without a manifest there is no entry to mark, and writing one here would create a manifest
    // holding nothing but this thread's view.
    if (!m) return;
    if (SecondaryIndexDeclaration* entry = first_entry(*m, index_id)) {
      entry->state = SecondaryIndexState::Failed;
      entry->last_error = message;
    }
    write_and_refresh(ctx, *m);
  } catch (const std::exception&) {
    // Nobody waits for the outcome; the entry stays as the manifest has it.
  }
}

// The fingerprint is compared as well as the visible fields, and the state must be Ready, so a
// declaration that was dropped, replaced or failed since the build stops matching and its late
// publication is abandoned.
bool declaration_matches_publication(const ReadyIndexPublication& p,
                                     const SecondaryIndexDeclaration& d) {
  return d.state == SecondaryIndexState::Ready && d.index_id == p.index_id &&
         d.target.entity == p.target.entity && d.target.label_id == p.label_id &&
         d.target.prop_key == p.prop_key && d.kind == p.kind &&
         declaration_fingerprint(d) == p.declaration_fingerprint;
}

std::optional<PublicationSnapshot> load_declarations_for_publication(
    const IndexBuildContext& ctx, const ReadyIndexPublication& publication) {
  ManifestState m;
  {
    std::lock_guard lock(*ctx.manifest_lock);
    // The lock ends with this block; everything after it works on the private copy in `m`.
    m = load_existing_manifest(ctx.db_dir);
  }
  const SecondaryIndexDeclaration* entry = first_entry(m, publication.index_id);
  if (entry == nullptr || !declaration_matches_publication(publication, *entry)) return std::nullopt;
  PublicationSnapshot out;
  out.entry = *entry;
  for (const SecondaryIndexDeclaration& d : m.secondary_indexes) {
    if (d.state == SecondaryIndexState::Ready) out.ready_declarations.push_back(d);
  }
  std::stable_sort(out.ready_declarations.begin(), out.ready_declarations.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  for (const SegmentInfo& s : m.segments) {
    // Keeps the segments that the build covered and the manifest still lists. With built ids {3,
    // 5} and manifest ids {5, 8}, 5 alone remains. The search needs `publication.segment_ids` to
    // be ascending.
    if (std::binary_search(publication.segment_ids.begin(), publication.segment_ids.end(), s.id)) {
      out.segments.push_back(s);
    }
  }
  std::sort(out.segments.begin(), out.segments.end(),
            [](const SegmentInfo& a, const SegmentInfo& b) { return a.id < b.id; });
  // unique drops adjacent equals only, so it has to follow the sort by id.
  out.segments.erase(std::unique(out.segments.begin(), out.segments.end(),
                                 [](const SegmentInfo& a, const SegmentInfo& b) { return a.id == b.id; }),
                     out.segments.end());
  for (const SegmentInfo& s : out.segments) out.segment_ids.push_back(s.id);
  out.declarations = collect_secondary_index_declarations(m.secondary_indexes);
  out.dense_vector = m.dense_vector;
  return out;
}

namespace {

// The built index's statistics over one segment, from its sidecar as the caches hold it; a
// sidecar that fails its checks gives empty statistics marked as built without one.
PlannerStatsRefreshRequest refresh_request(const SegmentView& view,
                                           const SecondaryIndexDeclaration& d) {
  PlannerStatsRefreshRequest request;
  request.refreshed_index_id = d.index_id;
  const IndexEntity target = d.target.entity;
  if (d.kind == SecondaryIndexKind::Equality) {
    std::map<uint64_t, uint64_t> groups;
    bool present = false;
    try {
      present = acquire_fully_validated_sidecar(
          view, d.index_id, target, SecondaryIndexKind::Equality, [&](ByteSpan payload) {
            const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
            for (uint64_t g = 0; g < header.group_count; ++g) {
              const EqualitySidecarGroup group = read_equality_sidecar_group(
                  payload, header.groups_end, equality_sidecar_entry_offset(g));
              // Groups whose values share a hash are added together: posting counts of 3 and 4
              // under one hash give a single count of 7.
              groups[equality_sidecar_value_hash(payload, g)] += group.posting_count;
            }
          });
    } catch (const EngineError&) {
      // A failure partway through may have left some groups behind. They are discarded, and
      // `present` is still false because the assignment did not complete, so the statistics are
      // not built from half a sidecar.
      groups.clear();
    }
    request.equality_stats = build_equality_index_stats(d, groups, present);
  } else {
    std::vector<NumericRangeSortKey> keys;
    bool present = false;
    try {
      present = acquire_fully_validated_sidecar(
          view, d.index_id, target, SecondaryIndexKind::Range, [&](ByteSpan payload) {
            const uint64_t n = parse_range_sidecar_header(payload);
            keys.reserve(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i) keys.push_back(range_sidecar_entry(payload, i).key);
          });
    } catch (const EngineError&) {
      // As in the equality branch, keys read before the failure are dropped and `present` remains
      // false.
      keys.clear();
    }
    request.range_stats = build_range_index_stats(d, keys, present);
  }
  return request;
}

// How often a publication that lost a race with another writer of the segment's manifest is
// tried again before the segment is left with the statistics it has.
constexpr int kStatsPublicationAttempts = 4;

}  // namespace

std::optional<PublicationSnapshot> republish_segment_planner_stats(
    const IndexBuildContext& ctx, const ReadyIndexPublication& publication, uint64_t segment_id,
    const SegmentView& checked_view) {
  // Each attempt reloads the declarations, because the race that was lost may have come with a
  // manifest change. A stop, a declaration that no longer matches or a segment that has left the
  // snapshot ends the work with nothing.
  for (int attempt = 0; attempt < kStatsPublicationAttempts; ++attempt) {
    if (ctx.stopped()) return std::nullopt;
    std::optional<PublicationSnapshot> snapshot;
    try {
      snapshot = load_declarations_for_publication(ctx, publication);
    } catch (const EngineError&) {
      return std::nullopt;
    }
    if (!snapshot || !std::binary_search(snapshot->segment_ids.begin(),
                                         snapshot->segment_ids.end(), segment_id)) {
      return std::nullopt;
    }
    PlannerStatsRefreshRequest request = refresh_request(checked_view, snapshot->entry);
    // The empty first argument makes this pointer refer to the view without owning it, so
    // destroying the request does not delete `checked_view`. The caller has to keep the view alive
    // while the request is in use.
    request.segment = std::shared_ptr<const SegmentView>(std::shared_ptr<const SegmentView>{},
                                                         &checked_view);
    try {
      publish_planner_stats_sidecar(index_segment_dir(ctx.db_dir, segment_id),
                                    snapshot->declarations, std::move(request));
    } catch (const EngineError& e) {
      // Another publication changed the segment's manifest first: build on its result.
      if (e.message().find("changed before optional component publication") != std::string::npos) {
        continue;
      }
      // The statistics are optional: the segment keeps what it has, its sidecar still counts.
    }
    try {
      // Read again after the publication, so the caller reopens the segment under the declarations
      // as they now stand, or gets nothing if the index was dropped in the meantime.
      return load_declarations_for_publication(ctx, publication);
    } catch (const EngineError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Returns the segments whose newly opened view passes the index check, in ascending id order. A
// segment that fails a step is left out without affecting the others, and a stop returns those
// finished so far.
std::vector<RepublishedSegment> publish_optional_segment_components(
    const IndexBuildContext& ctx, const ReadyIndexPublication& publication) {
  std::vector<RepublishedSegment> out;
  std::optional<PublicationSnapshot> first;
  try {
    first = load_declarations_for_publication(ctx, publication);
  } catch (const EngineError&) {
    return out;
  }
  if (!first) return out;
  for (const SegmentInfo& info : first->segments) {
    if (ctx.stopped()) break;
    const std::filesystem::path dir = index_segment_dir(ctx.db_dir, info.id);
    const std::shared_ptr<SegmentView> checked = open_quietly(dir, info, *first);
    if (!checked || !refresh_quietly(*checked, publication)) continue;
    const std::optional<PublicationSnapshot> kept =
        republish_segment_planner_stats(ctx, publication, info.id, *checked);
    if (!kept) continue;
    const SegmentInfo* kept_info = info_of(*kept, info.id);
    if (kept_info == nullptr) continue;
    // Opened a second time because `checked` dates from before the statistics were published. The
    // caches of all Ready declarations are then loaded into this view, which is the one handed to
    // the caller.
    std::shared_ptr<SegmentView> fresh = open_quietly(dir, *kept_info, *kept);
    if (!fresh) continue;
    for (const SecondaryIndexDeclaration& d : kept->ready_declarations) {
      load_secondary_sidecar_caches(*fresh, d);
    }
    if (refresh_quietly(*fresh, publication)) out.push_back({info.id, std::move(fresh)});
  }
  return out;
}

namespace {

// The declaration whose sidecar a component of this kind is: only its target kind, index kind and
// id are known from the record, and only those are needed to remove it.
std::optional<SecondaryIndexDeclaration> sidecar_owner(const ComponentRecord& r) {
  using Entity = SecondaryIndexTarget::Entity;
  SecondaryIndexDeclaration d;
  d.index_id = r.index_id;
  switch (r.kind) {
    case ComponentKind::NodePropertyEqualityIndex:
      d.target.entity = Entity::NodeProperty;
      d.kind = SecondaryIndexKind::Equality;
      return d;
    case ComponentKind::NodePropertyRangeIndex:
      d.target.entity = Entity::NodeProperty;
      d.kind = SecondaryIndexKind::Range;
      return d;
    case ComponentKind::EdgePropertyEqualityIndex:
      d.target.entity = Entity::EdgeProperty;
      d.kind = SecondaryIndexKind::Equality;
      return d;
    case ComponentKind::EdgePropertyRangeIndex:
      d.target.entity = Entity::EdgeProperty;
      d.kind = SecondaryIndexKind::Range;
      return d;
    default:
      return std::nullopt;
  }
}

}  // namespace

void remove_undeclared_index_sidecars(const std::filesystem::path& db_dir,
                                      const ManifestState& manifest) noexcept {
  try {
    std::set<std::pair<ComponentKind, uint64_t>> declared;
    for (const SecondaryIndexDeclaration& d : manifest.secondary_indexes) {
      // The key pairs kind with id, and declarations in any state count. If index 7 is declared as
      // an equality index, a range sidecar recorded under 7 is still undeclared and goes.
      declared.emplace(property_sidecar_kind(d.target.entity, d.kind), d.index_id);
    }
    for (const SegmentInfo& s : manifest.segments) {
      const std::filesystem::path dir = index_segment_dir(db_dir, s.id);
      std::vector<SecondaryIndexDeclaration> undeclared;
      try {
        for (const ComponentRecord& r : segment_manifest_path(dir).components) {
          std::optional<SecondaryIndexDeclaration> owner = sidecar_owner(r);
          if (!owner || declared.contains({r.kind, r.index_id})) continue;
          // Several records of one kind and id give equal owners, and one call of
          // drop_from_segment removes them all.
          if (std::find(undeclared.begin(), undeclared.end(), *owner) == undeclared.end()) {
            undeclared.push_back(std::move(*owner));
          }
        }
      } catch (const EngineError&) {
        continue;  // its own open reports an unreadable component manifest
      }
      for (const SecondaryIndexDeclaration& d : undeclared) {
        // A failure gives up on this segment's remaining sidecars and moves on to the next
        // segment, whereas remove_dropped_index_sidecars ends its whole job.
        if (!drop_from_segment(dir, d)) break;
      }
    }
  } catch (const std::exception&) {
    // Best effort, as the drop's own removal: what is left is tried again at the next open.
  }
}

void remove_dropped_index_sidecars(const IndexBuildContext& ctx,
                                   const SecondaryIndexDeclaration& dropped) noexcept {
  try {
    std::optional<ManifestState> m;
    {
      // Only the load is serialised with the manifest's writers, so that it never meets a write
      // half done; the segments are changed without the lock.
      std::lock_guard lock(*ctx.manifest_lock);
      m = load_manifest(ctx.db_dir);
    }
    if (!m) return;
    // A stop does not cut a removal short: no later job would finish it.
    for (const SegmentInfo& s : m->segments) {
      if (!drop_from_segment(index_segment_dir(ctx.db_dir, s.id), dropped)) return;
    }
  } catch (const std::exception&) {
    // A drop job reports nothing; what it did not reach keeps its files until the next cleanup.
  }
}

}  // namespace quarvelle
