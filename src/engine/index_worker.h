// The index build worker: one long-lived thread per open database that builds declared property
// indexes over the segments and removes the sidecars of dropped ones. Every other thread only
// sends it jobs: the open (a build for each index still Building), the coordinator when it
// declares, drops or reports on an index and when it applies a flush, and the close, which
// stops it. Jobs run one at a time in arrival order. A stop discards the builds still queued but
// lets the removals queued before it run to their end, so a drop's files are gone once the close
// has returned.
//
// After each build, whatever its outcome, the worker takes the engine mutex to copy the
// declarations into the engine's manifest copy, swap in the freshly opened views of the segments
// the build covered, and publish a read view with rebuilt read sources. It never takes
// `manifest_lock` while it holds the engine mutex, and none of its own file work (building,
// checking, opening segments) happens under the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/index_decl.h"
#include "util/bounded_channel.h"
#include "util/thread.h"

namespace quarvelle {

class Engine;

// A build names the declared index to build; a removal carries the dropped declaration, since
// the declarations no longer have it; a shutdown ends the worker.
struct IndexBuildJob {
  uint64_t index_id = 0;
  bool operator==(const IndexBuildJob&) const = default;
};
struct IndexRemovalJob {
  SecondaryIndexDeclaration removed;
  bool operator==(const IndexRemovalJob&) const = default;
};
struct IndexShutdownJob {
  bool operator==(const IndexShutdownJob&) const = default;
};
using IndexWorkerJob = std::variant<IndexBuildJob, IndexRemovalJob, IndexShutdownJob>;

// Points where tests watch or hold the worker; all optional.
struct IndexWorkerHooks {
  // On the sending thread, once the worker runs: a job it returns true for is kept by the test
  // and never reaches the worker.
  std::function<bool(const IndexWorkerJob&)> divert;
  // On the worker thread, after a job is received and before it runs (a test may block here).
  std::function<void(const IndexWorkerJob&)> before_job;
  // On the worker thread after a job, its publication included, has finished.
  std::function<void(const IndexWorkerJob&)> after_job;
};

// The engine's hold on a running worker.
struct IndexWorkerHandle {
  ChannelSender<IndexWorkerJob> jobs;  // unbounded: a send never waits
  std::shared_ptr<std::atomic<bool>> stop_flag;
  EngineThread thread;
};

// Starts the worker unless one runs. A thread that cannot be started is an InvalidOperation.
// Called with exclusive access to the engine (under the engine mutex, or by the open or close).
void spawn_index_build_worker(Engine& engine);
// Starts the worker when needed and sends it the job; a job the worker can no longer receive is
// dropped.
void ensure_index_build_worker(Engine& engine, IndexWorkerJob job);
// Takes the worker out of the engine, sets its stop flag, sends a shutdown and joins it; jobs
// still queued are discarded, and a running build ends before its next segment. Nothing when no
// worker runs. Must not be called with the engine mutex held: the worker may be waiting for it.
void stop_index_build_worker(Engine& engine);

}  // namespace quarvelle
