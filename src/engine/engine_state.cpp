#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "engine/engine.h"

#include "engine/compaction.h"
#include "engine/cpu_pool.h"
#include "manifest/manifest_io.h"
#include "segment/segment_view.h"
#include "util/fs.h"

namespace quarvelle {

// --- DirectoryLock ---

DirectoryLock DirectoryLock::acquire(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io_from_errno(errno);
  // flock locks belong to the open file description, so a second open in this process conflicts
  // just as one in another process does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw EngineError::invalid_operation(fmt::format(
          "database directory {} is already open (by this or another process)", dir.string()));
    }
    throw EngineError::io_from_errno(err);
  }
  return DirectoryLock(fd);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DirectoryLock::release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

// --- BackgroundWork defaults ---

void BackgroundWork::freeze_active_memtable(Engine&) {
  throw EngineError::invalid_operation("freezing the active memtable is not available yet");
}

void BackgroundWork::enqueue_flush(Engine&) {
  throw EngineError::invalid_operation("background flush is not available yet");
}

FlushOutcome BackgroundWork::flush_now(DatabaseRuntime&, const std::atomic<bool>*) {
  throw EngineError::invalid_operation("flush is not available yet");
}

std::optional<CompactionStats> BackgroundWork::compact(DatabaseRuntime&, const ProgressHook*,
                                                       const std::atomic<bool>*) {
  throw EngineError::invalid_operation("compaction is not available yet");
}

// --- Engine ---

Engine::Engine() = default;

Engine::~Engine() {
  // Whatever a close left running is stopped here; nothing may throw out of a destructor.
  try {
    if (background) {
      background->join_background_compaction(*this, false);
      background->drain_bg_flush(*this);
      background->stop_bg_flush_worker(*this);
    }
  } catch (const std::exception& e) {
    std::fputs(fmt::format("engine shutdown: {}\n", e.what()).c_str(), stderr);
  }
  stop_index_build_worker(*this);
  remove_retired_segment_dirs(*this);
  if (group_commit && wal_sync_thread) {
    try {
      stop_wal_sync_thread(*group_commit, wal_sync_thread);
    } catch (const std::exception&) {
      // The graceful paths report this; dropping an engine cannot.
    }
  }
}

bool segments_in_manifest_order(const Engine& engine) {
  absl::flat_hash_set<uint64_t> open;
  for (const SegmentHandle& s : engine.segments) open.insert(s->segment_id);
  auto held = engine.segments.begin();
  for (auto it = engine.manifest.segments.rbegin(); it != engine.manifest.segments.rend(); ++it) {
    if (!open.contains(it->id)) continue;
    if (held == engine.segments.end() || (*held)->segment_id != it->id) return false;
    ++held;
  }
  return held == engine.segments.end();
}

std::filesystem::path segment_dir_path(const std::filesystem::path& dir, uint64_t segment_id) {
  return dir / "segments" / fmt::format("seg_{:04}", segment_id);
}

std::vector<SecondaryIndexDeclaration> snapshot_index_declarations(const Engine& engine) {
  std::shared_lock lock(engine.declarations->list_lock);
  return collect_secondary_index_declarations(engine.declarations->list);
}

void refresh_index_declarations(IndexDeclarations& holder,
                                std::span<const SecondaryIndexDeclaration> entries) {
  SecondaryIndexDeclarationMap map = load_secondary_index_declarations(entries);
  {
    std::unique_lock lock(holder.map_lock);
    holder.map = std::move(map);
  }
  std::vector<SecondaryIndexDeclaration> list = collect_secondary_index_declarations(entries);
  std::unique_lock lock(holder.list_lock);
  holder.list = std::move(list);
}

namespace {

ManifestState reload_manifest(const Engine& engine) {
  std::optional<ManifestState> loaded = load_manifest(engine.path);
  if (!loaded) throw EngineError::manifest("manifest missing");
  loaded->next_wal_generation_id =
      std::max(loaded->next_wal_generation_id, engine.manifest.next_wal_generation_id);
  loaded->active_wal_generation_id =
      std::max(loaded->active_wal_generation_id, engine.manifest.active_wal_generation_id);
  return std::move(*loaded);
}

}  // namespace

ManifestState load_manifest_with_tokens(const Engine& engine) {
  ManifestState m = reload_manifest(engine);
  fill_manifest_label_tokens(m, *engine.labels);
  return m;
}

ManifestState load_manifest_for_update(const Engine& engine) {
  ManifestState m = reload_manifest(engine);
  fill_manifest_from_registry(m, *engine.labels, registry_generation_bound(engine));
  return m;
}

std::optional<uint64_t> registry_generation_bound(const Engine& engine) {
  if (engine.active_wal_generation == 0) return std::nullopt;
  return engine.active_wal_generation - 1;
}

void drop_frozen_memtable(Engine& engine, uint64_t epoch_id) {
  auto slot = std::find_if(engine.frozen_memtables.begin(), engine.frozen_memtables.end(),
                           [&](const ImmutableMemtableSlot& s) { return s.epoch_id == epoch_id; });
  if (slot == engine.frozen_memtables.end()) return;
  const uint64_t bytes = memtable_approx_bytes(*slot->memtable);
  engine.immutable_memtable_bytes -= std::min(bytes, engine.immutable_memtable_bytes);
  engine.frozen_memtables.erase(slot);
}

void remove_retired_segment_dirs(Engine& engine) {
  std::vector<std::filesystem::path> present;
  for (auto& dir : engine.retired_segment_dirs) {
    if (file_exists(dir)) present.push_back(std::move(dir));
  }
  // A compaction retires every input at once, and the removal of a large file waits mostly on
  // the kernel freeing its cached pages and extents: the directories go side by side.
  std::vector<char> failed(present.size(), 0);
  const auto remove_at = [&](size_t i) {
    std::error_code ec;
    std::filesystem::remove_all(present[i], ec);
    failed[i] = ec ? 1 : 0;
  };
  if (present.size() > 1) {
    // Isolated: the caller may hold the engine mutex, and must not pick up another job's task
    // while it waits for the removals.
    shared_cpu_pool().execute([&] {
      tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, present.size(), remove_at); });
    });
  } else if (present.size() == 1) {
    remove_at(0);
  }
  std::vector<std::filesystem::path> kept;
  for (size_t i = 0; i < present.size(); ++i) {
    if (failed[i]) kept.push_back(std::move(present[i]));
  }
  engine.retired_segment_dirs = std::move(kept);
  if (!engine.retired_segments.empty()) {
    // Cleared inside the task, so that the last unmapping (and the freeing of the removed files'
    // blocks it starts) happens on the worker that runs it.
    shared_cpu_pool().enqueue(
        [held = std::make_shared<std::vector<SegmentHandle>>(std::move(engine.retired_segments))] { held->clear(); });
    engine.retired_segments.clear();
  }
}

}  // namespace quarvelle
