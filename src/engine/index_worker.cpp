#include "engine/index_worker.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "engine/engine.h"
#include "engine/runtime.h"
#include "index/secondary_index_build.h"

namespace quarvelle {

namespace {

// What the worker thread owns. Every shared item is the engine's own object, so the worker
// sees later changes; the runtime is held weakly, so the worker never keeps a database open.
struct IndexWorkerContext {
  ChannelReceiver<IndexWorkerJob> jobs;
  IndexBuildContext build;
  std::weak_ptr<DatabaseRuntime> runtime;
  std::shared_ptr<const IndexWorkerHooks> hooks;
};

// The engine's side of a finished build job, under the engine mutex: the manifest copy takes
// the declarations as they now are, each fresh view replaces the engine's view of its segment
// when the build's index is still the Ready one it built and the view describes the same data
// at no older generation, and a read view with rebuilt read sources is published. The views'
// sidecars were checked in full by the publication just before; a sidecar file never changes
// once in place, so nothing is read from disk here.
void publish_build(const IndexWorkerContext& ctx, const std::optional<ReadyIndexPublication>& built,
                   std::vector<RepublishedSegment> views) {
  const std::shared_ptr<DatabaseRuntime> rt = ctx.runtime.lock();
  if (!rt) return;
  std::lock_guard lock(rt->engine_lock);
  if (!rt->engine) return;
  Engine& engine = *rt->engine;
  engine.manifest.secondary_indexes = snapshot_index_declarations(engine);
  const bool matched =
      built && std::any_of(engine.manifest.secondary_indexes.begin(),
                           engine.manifest.secondary_indexes.end(), [&](const auto& d) {
                             return declaration_matches_publication(*built, d);
                           });
  if (matched) {
    for (RepublishedSegment& fresh : views) {
      const auto info = std::find_if(engine.manifest.segments.begin(), engine.manifest.segments.end(),
                                     [&](const SegmentInfo& s) { return s.id == fresh.segment_id; });
      if (info == engine.manifest.segments.end()) continue;
      const SegmentView& v = *fresh.view;
      if (v.segment_data_id != info->segment_data_id || v.node_count != info->node_count ||
          v.edge_count != info->edge_count) {
        continue;
      }
      const auto open = std::find_if(engine.segments.begin(), engine.segments.end(),
                                     [&](const SegmentHandle& s) { return s->segment_id == fresh.segment_id; });
      if (open == engine.segments.end()) continue;
      const SegmentView& old = **open;
      if (old.segment_data_id == v.segment_data_id && old.node_count == v.node_count &&
          old.edge_count == v.edge_count && old.manifest_generation <= v.manifest_generation) {
        *open = std::move(fresh.view);
      }
    }
  }
  try {
    publish_read_view(*rt, engine, kPublishSources);
  } catch (const EngineError&) {
    // The previous view stays published; the next publication rebuilds the sources again.
  }
}

void run_build(const IndexWorkerContext& ctx, uint64_t index_id) {
  std::optional<ReadyIndexPublication> built;
  try {
    built = build_secondary_index(ctx.build, index_id);
  } catch (const EngineError& e) {
    record_index_build_failure(ctx.build, index_id, e.display());
  } catch (const std::bad_alloc&) {
    record_index_build_failure(ctx.build, index_id, "memory allocation failed");
  } catch (const std::exception& e) {
    record_index_build_failure(ctx.build, index_id, e.what());
  }
  std::vector<RepublishedSegment> views;
  if (built) views = publish_optional_segment_components(ctx.build, *built);
  publish_build(ctx, built, std::move(views));
}

// A stop ends builds early and discards the queued ones: the next open queues again whatever is
// still Building. A removal is different: the manifest no longer declares the index, so nothing
// would ever queue it again and its files would stay for good. Removals queued before the stop
// therefore still run, in full, before the worker ends; each costs a component-manifest rewrite
// and a few deletions per segment, so the close waits a bounded time for them.
void index_build_worker_loop(IndexWorkerContext ctx) {
  for (;;) {
    std::optional<IndexWorkerJob> job = ctx.jobs.receive();
    if (!job) return;
    const bool removal = std::holds_alternative<IndexRemovalJob>(*job);
    // Past a stop only the removals run; the shutdown sent after them ends the worker.
    const auto discarded = [&] { return !removal && ctx.build.stopped(); };
    if (discarded()) {
      if (std::holds_alternative<IndexShutdownJob>(*job)) return;
      continue;
    }
    if (ctx.hooks && ctx.hooks->before_job) ctx.hooks->before_job(*job);
    if (discarded()) {
      if (std::holds_alternative<IndexShutdownJob>(*job)) return;
      continue;
    }
    const bool shutdown = std::visit(
        Overloaded{
            [&](const IndexBuildJob& j) {
              run_build(ctx, j.index_id);
              return false;
            },
            [&](const IndexRemovalJob& j) {
              remove_dropped_index_sidecars(ctx.build, j.removed);
              return false;
            },
            [](const IndexShutdownJob&) { return true; },
        },
        *job);
    if (shutdown) return;
    if (ctx.hooks && ctx.hooks->after_job) ctx.hooks->after_job(*job);
  }
}

}  // namespace

void spawn_index_build_worker(Engine& engine) {
  if (engine.index_worker) return;
  auto [sender, receiver] = bounded_channel<IndexWorkerJob>(0);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);

  auto ctx = std::make_shared<IndexWorkerContext>();
  ctx->jobs = std::move(receiver);
  IndexBuildContext& build = ctx->build;
  build.db_dir = engine.path;
  build.manifest_lock = engine.manifest_lock;
  build.labels = engine.labels;
  build.counters = [counters = engine.counters] {
    return ManifestCounterFloor{counters->next_node_id.load(), counters->next_edge_id.load(),
                                counters->seq_high_water.load()};
  };
  build.refresh_declarations = [declarations = engine.declarations](
                                   std::span<const SecondaryIndexDeclaration> entries) {
    refresh_index_declarations(*declarations, entries);
  };
  build.stop_flag = stop_flag;
  ctx->runtime = engine.runtime;
  ctx->hooks = engine.index_worker_hooks;

  EngineThread thread;
  try {
    thread = EngineThread::spawn([ctx] { index_build_worker_loop(std::move(*ctx)); });
  } catch (const EngineError& e) {
    throw EngineError::invalid_operation(
        fmt::format("failed to spawn index build worker: {}", e.display()));
  }
  engine.index_worker.emplace(IndexWorkerHandle{std::move(sender), std::move(stop_flag), std::move(thread)});
}

void ensure_index_build_worker(Engine& engine, IndexWorkerJob job) {
  spawn_index_build_worker(engine);
  const auto& hooks = engine.index_worker_hooks;
  if (hooks && hooks->divert && hooks->divert(job)) return;
  (void)engine.index_worker->jobs.send(std::move(job));
}

void stop_index_build_worker(Engine& engine) {
  if (!engine.index_worker) return;
  IndexWorkerHandle worker = std::move(*engine.index_worker);
  engine.index_worker.reset();
  worker.stop_flag->store(true);
  (void)worker.jobs.send(IndexShutdownJob{});
  // A fault that ended the worker early has nobody left to report to.
  (void)worker.thread.join();
  worker.jobs.reset();
}

}  // namespace quarvelle
