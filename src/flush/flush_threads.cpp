// The two threads of a flush pair. The worker turns one frozen memtable at a time into a segment
// directory under its final name; the publisher opens it, records it in the manifest in place of
// the flush epoch and deletes the epoch's log generation. Neither touches the database's in-memory
// state: results go back over the result channel and the coordinator applies them, and what else
// they need of the database comes through the pair's FlushHost.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "dense_hnsw/hnsw_build.h"
#include "flush/flush_records.h"
#include "index/flush_sidecars.h"
#include "manifest/label_registry.h"
#include "manifest/manifest_io.h"
#include "segment/component_manifest.h"
#include "segment/flush_services.h"
#include "segment/segment_open.h"
#include "segment/segment_view.h"
#include "segment/sidecar_caches.h"
#include "segment/segment_writer.h"
#include "stats/segment_stats_check.h"
#include "stats/flush_stats.h"
#include "util/radix_sort.h"
#include "wal/wal_replay.h"

namespace quarvelle {

std::string_view bg_flush_stage_name(BgFlushStage stage) {
  switch (stage) {
    case BgFlushStage::Build: return "Build";
    case BgFlushStage::PublishOpenReader: return "PublishOpenReader";
    case BgFlushStage::PublishManifest: return "PublishManifest";
  }
  return "Build";
}

EngineError bg_flush_failure_error(BgFlushStage stage, uint64_t epoch_id, uint64_t wal_generation_id,
                                   std::string_view message) {
  return EngineError::invalid_operation(fmt::format("bg flush {} failed for epoch {} wal {}: {}",
                                                    bg_flush_stage_name(stage), epoch_id,
                                                    wal_generation_id, message));
}

void send_flush_event(ChannelSender<FlushEvent>& results, FlushPairShared& shared, FlushEvent event) {
  if (!results.send(std::move(event))) return;
  shared.published.fetch_add(1);
  shared.host->wake();
}

// The groups are walked side by side, each into its own stretch of one list, and the list is
// then put in id order: this runs beside the copy of the live rows at the start of every build,
// where the last memtable's build of end_ingest has the device idle.
std::vector<DegreeDeltaEntry> collect_flush_degree_deltas(const DegreeOverlay& overlay) {
  struct Found {
    uint64_t id;
    DegreeCounters counters;
  };
  std::array<size_t, DegreeOverlay::kGroups + 1> starts{};
  for (size_t g = 0; g < DegreeOverlay::kGroups; ++g) {
    size_t n = 0;
    if (const auto& group = overlay.groups[g]) {
      for (const auto& shard : *group) n += shard ? shard->size() : 0;
    }
    starts[g + 1] = starts[g] + n;
  }
  LargeVector<Found> found(starts.back());
  tbb::parallel_for(size_t{0}, DegreeOverlay::kGroups, [&](size_t g) {
    const auto& group = overlay.groups[g];
    if (!group) return;
    size_t at = starts[g];
    for (const auto& shard : *group) {
      if (!shard) continue;
      for (const auto& [id, c] : *shard) found[at++] = Found{id, c};
    }
  });
  radix_sort(found, [](const Found& f) { return std::array<uint64_t, 1>{f.id}; });
  // The sidecar refuses a node id that appears twice, which would fail every flush of this
  // memtable for good; an id met twice is one node, so its counters are summed.
  std::vector<DegreeDeltaEntry> out;
  out.reserve(found.size());
  for (size_t i = 0; i < found.size();) {
    DegreeCounters sum = found[i].counters;
    size_t j = i + 1;
    for (; j < found.size() && found[j].id == found[i].id; ++j) sum.add(found[j].counters);
    if (!sum.all_zero()) {
      out.push_back(degree_delta_entry(found[i].id, sum));
    }
    i = j;
  }
  return out;
}

std::vector<uint64_t> collect_index_followups(std::vector<SecondaryIndexManifestEntry>& entries,
                                              SecondaryIndexKind kind, const absl::btree_set<uint64_t>& built) {
  std::vector<uint64_t> ids;
  for (auto& e : entries) {
    if (e.kind != kind || built.contains(e.index_id) || e.state == SecondaryIndexState::Failed) continue;
    e.state = SecondaryIndexState::Building;
    e.last_error.reset();
    ids.push_back(e.index_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

OutputIndexSidecars collect_output_index_sidecars(
    const std::filesystem::path& segment_dir, std::span<const SecondaryIndexDeclaration> declarations) {
  OutputIndexSidecars out;
  if (declarations.empty()) return out;
  const SegmentComponentManifest manifest = segment_manifest_path(segment_dir);
  for (const auto& d : declarations) {
    const bool node = d.target.entity == SecondaryIndexTarget::Entity::NodeProperty;
    const bool equality = d.kind == SecondaryIndexKind::Equality;
    const ComponentKind kind =
        node ? (equality ? ComponentKind::NodePropertyEqualityIndex : ComponentKind::NodePropertyRangeIndex)
             : (equality ? ComponentKind::EdgePropertyEqualityIndex : ComponentKind::EdgePropertyRangeIndex);
    const bool listed = std::any_of(manifest.components.begin(), manifest.components.end(),
                                    [&](const ComponentRecord& r) {
                                      return r.kind == kind && r.index_id == d.index_id;
                                    });
    if (listed) (equality ? out.equality : out.range).insert(d.index_id);
  }
  return out;
}

namespace {

void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string error_text(const std::exception& e) {
  if (const auto* ee = dynamic_cast<const EngineError*>(&e)) return ee->display();
  return e.what();
}

// Builds the job's segment; the failure message when it could not.
struct BuildResult {
  std::optional<FlushHandOver> handover;
  std::string failure;
};

BuildResult build_one(const FlushHost& host, const BgFlushHooks* hooks, FlushJob& job,
                      SegmentDurability durability) {
  BuildResult result;
  std::vector<SecondaryIndexDeclaration> decls = host.index_declarations();
  const std::filesystem::path segments_dir = job.final_dir.parent_path();
  std::string last_stage;
  FlushServices services;
  services.property_sidecars = &memtable_property_sidecar_writer();
  services.build_dense_hnsw_graph = build_dense_hnsw_graph;
  services.durability = durability;
  services.before_stage = [&](std::string_view stage) {
    last_stage = stage;
    if (hooks && hooks->before_stage) hooks->before_stage(stage);
  };
  FlushedSegmentDirectory built;
  try {
    // An index declared while this memtable was being frozen may not be registered in it yet;
    // without its postings the segment would get an empty sidecar that claims to cover it.
    register_missing_property_indexes(*job.memtable, decls);
    // The degree deltas come from the frozen overlay, which nothing changes any more, and are
    // gathered beside the live rows. Neither throws but for memory.
    std::vector<DegreeDeltaEntry> degree_deltas;
    std::exception_ptr degree_error;
    tbb::task_group degree_task;
    degree_task.run([&] {
      try {
        degree_deltas = collect_flush_degree_deltas(*job.degree_overlay);
      } catch (...) {
        degree_error = std::current_exception();
      }
    });
    struct WaitForDegrees {
      tbb::task_group& task;
      ~WaitForDegrees() { task.wait(); }
    } wait_for_degrees{degree_task};
    // The edges are read in place from the frozen memtable, which the build input holds.
    FlushLiveRows live = collect_flush_live_rows(*job.memtable);
    // The planner statistics of the same records, computed beside the segment build and added
    // as one more component once it is done; they are optional and never fail the flush.
    std::optional<PlannerStatsParts> stats_parts;
    tbb::task_group stats_task;
    stats_task.run([&] {
      try {
        stats_parts =
            build_flush_planner_stats(*live.nodes, std::span<const EdgeRow>(*live.edges), decls);
      } catch (const std::exception&) {
        stats_parts.reset();  // only memory can run out here; the segment goes without
      }
    });
    struct WaitForStats {
      tbb::task_group& task;
      ~WaitForStats() { task.wait(); }
    } wait_for_stats{stats_task};
    const auto add_planner_stats = [&](const std::filesystem::path& build_dir,
                                       const FlushBuildOutput& output) {
      stats_task.wait();
      std::vector<ComponentRecord> extra;
      if (!stats_parts) return extra;
      if (auto record = write_flush_planner_stats(build_dir, job.segment_id, decls, output,
                                                  std::move(*stats_parts))) {
        extra.push_back(std::move(*record));
      }
      return extra;
    };
    FlushBuildInput input;
    input.segment_id = job.segment_id;
    input.node_map = live.nodes;
    input.edge_map = std::make_shared<const FlushEdgeMap>();
    input.edge_rows = live.edges;
    input.frozen_memtable = job.memtable;
    degree_task.wait();
    if (degree_error) std::rethrow_exception(degree_error);
    input.degree_deltas = std::move(degree_deltas);
    input.dense_vector_config = job.dense_vector;
    input.declared_indexes = decls;
    built = build_flush_segment_directory(segments_dir, std::move(input), services, add_planner_stats);
  } catch (const std::exception& e) {
    const bool rename_failed = last_stage == "rename" && std::filesystem::exists(job.temp_dir);
    remove_tree(job.temp_dir);
    if (rename_failed) {
      const auto* ee = dynamic_cast<const EngineError*>(&e);
      const std::string os_text =
          ee && ee->kind() == EngineErrorKind::IoError ? ee->message() : error_text(e);
      result.failure = fmt::format("segment rename failed: {}", os_text);
    } else {
      // A failure after the rename (syncing "segments") leaves the final directory: it is
      // listed nowhere, so it goes too.
      if (last_stage == "rename") remove_tree(job.final_dir);
      result.failure = fmt::format("segment write failed: {}", error_text(e));
    }
    return result;
  }
  if (!built.dir.has_parent_path()) {
    remove_tree(built.dir);
    result.failure = "segment final dir is missing a parent";
    return result;
  }
  OutputIndexSidecars sidecars;
  try {
    sidecars = collect_output_index_sidecars(built.dir, decls);
  } catch (const std::exception& e) {
    remove_tree(built.dir);
    result.failure = fmt::format("segment maintained index scan failed: {}", error_text(e));
    return result;
  }
  FlushHandOver h;
  h.segment_dir = built.dir;
  h.declarations = std::move(decls);
  h.equality_built = std::move(sidecars.equality);
  h.range_built = std::move(sidecars.range);
  h.epoch_id = job.epoch_id;
  h.wal_generation_id = job.wal_generation_id;
  h.info.id = job.segment_id;
  h.info.node_count = built.summary.node_count;
  h.info.edge_count = built.summary.edge_count;
  h.info.segment_format_version = built.summary.segment_format_version;
  h.info.segment_data_id = built.summary.segment_data_id;
  h.segment_id = job.segment_id;
  h.dense_vector = job.dense_vector;
  result.handover = std::move(h);
  return result;
}

}  // namespace

void bg_flush_worker_loop(FlushWorkerContext ctx) {
  while (std::optional<FlushJob> job = ctx.jobs.receive()) {
    if (ctx.shared->stop.load()) return;
    if (ctx.hooks && ctx.hooks->before_build) ctx.hooks->before_build(*job);
    BuildResult r = build_one(*ctx.shared->host, ctx.hooks.get(), *job, SegmentDurability::Synced);
    if (!r.handover) {
      send_flush_event(ctx.results, *ctx.shared,
                       FlushFailed{std::move(r.failure), job->epoch_id, job->wal_generation_id,
                                   BgFlushStage::Build});
      ctx.shared->stop.store(true);
      return;
    }
    // The publisher is gone: the directory stays unlisted for the open-time cleanup.
    if (!ctx.handovers.send(std::move(*r.handover))) return;
  }
}

UnpublishedFlush build_unpublished_flush(const FlushHost& host, FlushJob job) {
  BuildResult r = build_one(host, nullptr, job, SegmentDurability::Unsynced);
  if (!r.handover) {
    throw bg_flush_failure_error(BgFlushStage::Build, job.epoch_id, job.wal_generation_id, r.failure);
  }
  FlushHandOver& h = *r.handover;
  UnpublishedFlush out;
  try {
    out.segment = open_segment_from_manifest(h.segment_dir, h.info, h.dense_vector, h.declarations,
                                             SegmentOpenServices{planner_stats_open_check()});
    if (!out.segment || !out.segment->degree_sidecar) {
      throw EngineError::corrupt_record(
          fmt::format("segment {} degree sidecar is missing or invalid", h.segment_id));
    }
  } catch (const std::exception& e) {
    out.segment.reset();
    remove_tree(h.segment_dir);
    throw bg_flush_failure_error(BgFlushStage::PublishOpenReader, job.epoch_id, job.wal_generation_id,
                                 fmt::format("failed to open segment {}: {}", h.segment_id, error_text(e)));
  }
  out.handover = std::move(h);
  return out;
}

void bg_flush_publish_loop(FlushPublisherContext ctx) {
  auto fail = [&](const FlushHandOver& h, BgFlushStage stage, std::string message) {
    send_flush_event(ctx.results, *ctx.shared,
                     FlushFailed{std::move(message), h.epoch_id, h.wal_generation_id, stage});
    ctx.shared->stop.store(true);
  };
  while (std::optional<FlushHandOver> h = ctx.handovers.receive()) {
    if (ctx.shared->stop.load()) continue;
    if (ctx.hooks && ctx.hooks->before_publish) ctx.hooks->before_publish(*h);
    const uint64_t epoch = h->epoch_id;
    const uint64_t wal = h->wal_generation_id;

    std::shared_ptr<SegmentView> view;
    try {
      view = open_segment_from_manifest(h->segment_dir, h->info, h->dense_vector, h->declarations,
                                        SegmentOpenServices{planner_stats_open_check()});
    } catch (const std::exception& e) {
      fail(*h, BgFlushStage::PublishOpenReader,
           fmt::format("failed to open segment {}: {}", h->segment_id, error_text(e)));
      continue;
    }
    if (!view || !view->degree_sidecar) {
      fail(*h, BgFlushStage::PublishOpenReader,
           fmt::format("segment {} degree sidecar is missing or invalid", h->segment_id));
      continue;
    }

    std::vector<uint64_t> equality_followups;
    std::vector<uint64_t> range_followups;
    std::vector<SecondaryIndexDeclaration> published_declarations;
    try {
      std::lock_guard lock(*ctx.manifest_lock);
      std::optional<ManifestState> loaded = load_manifest(ctx.db_dir);
      if (!loaded) throw EngineError::manifest("manifest missing");
      ManifestState& m = *loaded;
      const bool listed = std::any_of(m.segments.begin(), m.segments.end(),
                                      [&](const SegmentInfo& s) { return s.id == h->info.id; });
      if (!listed) m.segments.push_back(h->info);
      auto it = std::find_if(m.pending_flush_epochs.begin(), m.pending_flush_epochs.end(),
                             [&](const FlushEpochMeta& e) {
                               return e.epoch_id == epoch && e.wal_generation_id == wal &&
                                      e.state != FlushEpochState::PublishedPendingRetire;
                             });
      if (it == m.pending_flush_epochs.end()) {
        throw EngineError::invalid_operation(fmt::format(
            "missing FrozenPendingFlush epoch {} wal {} during publish", epoch, wal));
      }
      m.pending_flush_epochs.erase(it);
      const FlushCounters counters = ctx.shared->host->counters();
      m.next_node_id = std::max(m.next_node_id, counters.next_node_id);
      m.next_edge_id = std::max(m.next_edge_id, counters.next_edge_id);
      m.next_engine_seq = std::max(m.next_engine_seq, counters.seq_high_water);
      fill_manifest_from_registry(m, *ctx.labels, wal);
      equality_followups = collect_index_followups(m.secondary_indexes, SecondaryIndexKind::Equality,
                                             h->equality_built);
      range_followups = collect_index_followups(m.secondary_indexes, SecondaryIndexKind::Range,
                                          h->range_built);
      // Syncs the database directory after its rename: from here on the segment, not the log
      // generation, holds these writes.
      write_manifest(ctx.db_dir, m);
      ctx.shared->host->refresh_index_declarations(m.secondary_indexes);
      published_declarations = m.secondary_indexes;
    } catch (const std::exception& e) {
      fail(*h, BgFlushStage::PublishManifest, error_text(e));
      continue;
    }
    // The sidecars of the ready indexes are mapped and their states recorded here, off the
    // engine's lock, so that the first read view over the new segment already knows which
    // indexes it covers, as the open does for the segments it finds.
    for (const SecondaryIndexDeclaration& d : published_declarations) {
      load_secondary_sidecar_caches(*view, d);
    }
    if (ctx.hooks && ctx.hooks->after_manifest_write) ctx.hooks->after_manifest_write(*h);
    try {
      retire_wal_generation(ctx.db_dir, wal);
    } catch (const EngineError&) {
      // A leftover generation is stale once the manifest no longer names it; open removes it.
    }
    send_flush_event(ctx.results, *ctx.shared,
                     FlushPublished{std::move(view), std::move(equality_followups),
                                    std::move(range_followups), epoch, wal, h->info});
  }
}

}  // namespace quarvelle
