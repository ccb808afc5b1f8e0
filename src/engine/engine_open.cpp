#include "engine/engine_open.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "engine/apply_write.h"
#include "engine/index_admin.h"
#include "engine/read_view.h"
#include "engine/write_plan.h"
#include "index/secondary_index_build.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "util/fs.h"
#include "engine/background_flush.h"
#include "engine/cpu_pool.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/segment_open.h"
#include "segment/segment_view.h"
#include "segment/sidecar_caches.h"
#include "segment/sidecar_files.h"
#include "stats/segment_stats_check.h"
#include "wal/wal_format.h"
#include "wal/wal_replay.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

uint64_t saturating_add_one(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

// The error with `prefix` before its message, keeping its kind.
EngineError with_prefix(const EngineError& e, const std::string& prefix) {
  switch (e.kind()) {
    case EngineErrorKind::IoError: {
      IoErrorDetail detail = e.io_detail().value_or(IoErrorDetail{});
      detail.message = prefix + detail.message;
      return EngineError::io_error(std::move(detail));
    }
    case EngineErrorKind::CorruptRecord:
      return EngineError::corrupt_record(prefix + e.message());
    case EngineErrorKind::CorruptWal:
      return EngineError::corrupt_wal(prefix + e.message());
    case EngineErrorKind::ManifestError:
      return EngineError::manifest(prefix + e.message());
    case EngineErrorKind::SerializationError:
      return EngineError::serialization(prefix + e.message());
    default:
      return EngineError::invalid_operation(prefix + e.message());
  }
}

// The reader's own messages name a component, not the segment: the open adds which segment
// could not be served, keeping the kind of the failure.
EngineError with_segment_named(const EngineError& e, uint64_t segment_id,
                               const std::filesystem::path& dir) {
  return with_prefix(e, fmt::format("manifest lists segment {} at {}, which cannot be opened: ",
                                    segment_id, dir.string()));
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Scalar c = utf8_decode_at(s, i);
    if (!c.valid) return false;
    i += c.width;
  }
  return true;
}

// An unsigned 64-bit decimal: an optional leading '+', then digits only, no overflow.
std::optional<uint64_t> parse_u64_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMaxU64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> segment_dir_id(std::string_view name) {
  if (!name.starts_with("seg_")) return std::nullopt;
  return parse_u64_decimal(name.substr(4));
}

// Entries of `dir` that can be read, with names as given; nothing when it cannot be listed.
std::vector<std::string> list_names_best_effort(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// --- The manifest, recovered or fresh ---

// Which copy the manifest came from. Nothing is repaired while the open can still refuse: the
// repair is made with the open's first write, once every check has passed.
struct RecoveredManifest {
  ManifestState manifest;
  bool fresh = false;
  bool from_tmp = false;   // "manifest.tmp": the newest complete state, its write cut short
  bool from_prev = false;  // "manifest.prev": a lost newer manifest may have listed more
};

// A log generation newer than the manifest's active one can only come from a newer state: a
// freeze writes the manifest before it creates the generation's file, so the file is there
// because a manifest that listed it was lost or damaged (a backup copy, a field gone missing).
// Its records are acknowledged writes. Each one found becomes the active generation in turn,
// the one before it a frozen epoch awaiting its flush, as the freezes had left them; without
// this they would be ignored now and deleted as stale.
bool adopt_newer_wal_generations(const std::filesystem::path& dir, ManifestState& m) {
  absl::flat_hash_set<uint64_t> known;
  for (const auto& e : m.pending_flush_epochs) known.insert(e.wal_generation_id);
  bool adopted = false;
  for (uint64_t generation : list_wal_generations(dir)) {
    if (generation <= m.active_wal_generation_id || known.contains(generation)) continue;
    const uint64_t frozen = m.active_wal_generation_id;
    m.pending_flush_epochs.push_back(
        FlushEpochMeta{frozen, frozen, FlushEpochState::FrozenPendingFlush, std::nullopt});
    m.active_wal_generation_id = generation;
    m.next_wal_generation_id = std::max(m.next_wal_generation_id, saturating_add_one(generation));
    std::fputs(fmt::format("open {}: log generation {} is newer than the manifest; "
                           "generation {} is frozen for flushing and {} continues\n",
                           dir.string(), generation, frozen, generation)
                   .c_str(),
               stderr);
    adopted = true;
  }
  return adopted;
}

void refuse_leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (file_exists(dir / "data.wal")) names.emplace_back("data.wal");
  if (file_exists(dir / "segments")) names.emplace_back("segments/");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw EngineError::io_error(IoErrorDetail::from_errno(ec.value()));
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) throw EngineError::io_error(IoErrorDetail::from_errno(ec.value()));
    const std::string name = it->path().filename().string();
    if (valid_utf8(name) && name.starts_with("wal_") && name.ends_with(".wal")) {
      names.push_back(name);
    }
  }
  if (ec) throw EngineError::io_error(IoErrorDetail::from_errno(ec.value()));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return;
  throw EngineError::manifest(fmt::format(
      "database artifacts exist without a manifest label-token schema: {}; old numeric-only "
      "databases are not migrated",
      fmt::join(names, ", ")));
}

RecoveredManifest recover_manifest(const std::filesystem::path& dir) {
  if (auto m = read_manifest_file(dir / kManifestCurrentName)) return {.manifest = std::move(*m)};
  if (auto m = read_manifest_file(dir / kManifestTmpName)) {
    return {.manifest = std::move(*m), .from_tmp = true};
  }
  if (auto m = read_manifest_file(dir / kManifestPrevName)) {
    return {.manifest = std::move(*m), .from_prev = true};
  }
  refuse_leftovers(dir);
  return {.manifest = fresh_manifest_state(), .fresh = true};
}

// --- Declarations ---

// Target, label, key and kind; state and last error are not part of a declaration's identity.
struct DeclarationKey {
  uint8_t entity;
  uint32_t label;
  std::string key;
  uint8_t kind;
  bool operator==(const DeclarationKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const DeclarationKey& k) {
    return H::combine(std::move(h), k.entity, k.label, k.key, k.kind);
  }
};

bool check_index_declarations(ManifestState& m) {
  absl::flat_hash_set<uint64_t> ids;
  absl::flat_hash_set<DeclarationKey> keys;
  uint64_t max_id = 0;
  for (const auto& e : m.secondary_indexes) {
    if (!ids.insert(e.index_id).second) {
      throw EngineError::manifest(
          fmt::format("duplicate secondary index id {} in manifest", e.index_id));
    }
    if (!keys.insert(DeclarationKey{static_cast<uint8_t>(e.target.entity), e.target.label_id,
                         e.target.prop_key, static_cast<uint8_t>(e.kind)})
             .second) {
      std::string text;
      append_index_target(text, e.target);
      throw EngineError::manifest(
          fmt::format("duplicate secondary index declaration for {}", text));
    }
    max_id = std::max(max_id, e.index_id);
  }
  uint64_t next = std::max<uint64_t>(m.next_secondary_index_id, 1);
  if (max_id > 0) next = std::max(next, saturating_add_one(max_id));
  if (next == m.next_secondary_index_id) return false;
  m.next_secondary_index_id = next;
  return true;
}

// --- Replay ---

// Receives one generation's replayed ops: labels go to the registry (through a staging copy
// while an atomic batch is open), data ops to a fresh memtable with their degree deltas.
class EngineReplaySink final : public ReplaySink {
 public:
  EngineReplaySink(LabelTokenRegistry& registry, Memtable& memtable,
                   std::span<const ImmutableMemtableSlot> frozen,
                   std::span<const SegmentHandle> segments)
      : registry_(registry), memtable_(memtable), frozen_(frozen), segments_(segments) {}

  bool node_label_registered(uint32_t label_id) const override {
    return target().node_labels.ids_to_names.contains(label_id);
  }
  bool edge_label_registered(uint32_t label_id) const override {
    return target().edge_labels.ids_to_names.contains(label_id);
  }
  void register_node_label(std::string_view name, uint32_t label_id,
                           uint64_t generation) override {
    LabelTokenRegistry& r = target();
    std::unique_lock lock(r.lock);
    register_node_label_token(r, std::string(name), label_id, true, generation);
  }
  void register_edge_label(std::string_view name, uint32_t label_id,
                           uint64_t generation) override {
    LabelTokenRegistry& r = target();
    std::unique_lock lock(r.lock);
    register_edge_label_token(r, std::string(name), label_id, true, generation);
  }
  void begin_label_batch() override {
    staging_ = std::make_unique<LabelTokenRegistry>();
    staging_->node_labels = registry_.node_labels;
    staging_->edge_labels = registry_.edge_labels;
  }
  void commit_label_batch() override {
    if (!staging_) return;
    std::unique_lock lock(registry_.lock);
    registry_.node_labels = std::move(staging_->node_labels);
    registry_.edge_labels = std::move(staging_->edge_labels);
    staging_.reset();
  }
  void discard_label_batch() override { staging_.reset(); }

  void apply_ops(std::span<SequencedWalOp> ops) override {
    // Every prior state is read before any op of the request is applied, once per edge id, and
    // then carried forward so that a later op on the same edge sees the earlier one.
    absl::flat_hash_map<uint64_t, PriorEdgeState> priors;
    for (const auto& s : ops) {
      const uint64_t id = edge_op_id(s.op);
      if (id == 0 || priors.contains(id)) continue;
      priors.emplace(id, resolve_existing_for_apply(memtable_, frozen_, segments_, id));
    }
    // The degree deltas need only those prior states, so they are all worked out first.
    for (const auto& s : ops) {
      const uint64_t id = edge_op_id(s.op);
      if (id == 0) continue;
      PriorEdgeState& prior = priors[id];
      degree_delta_for_edge_op(s.op, prior, deltas_);
      if (const auto* edge = std::get_if<EdgeRecord>(&s.op)) {
        prior = edge_state_after_upsert(*edge);
      } else {
        prior.reset();
      }
    }
    // A request's ops carry consecutive sequences, as the write path applied them: they take the
    // write path's batch apply, which leaves the memtable as applying them one by one does.
    bool consecutive = !ops.empty();
    for (size_t i = 1; i < ops.size() && consecutive; ++i) consecutive = ops[i].seq == ops[0].seq + i;
    if (!consecutive) {
      for (auto& s : ops) memtable_apply_op(memtable_, std::move(s.op), s.seq);
      return;
    }
    std::vector<WalOp> run;
    run.reserve(ops.size());
    for (auto& s : ops) run.push_back(std::move(s.op));
    const TaskRunner pool_runner = run_pieces_beside;
    memtable_apply_ops(memtable_, run, ops[0].seq, parallel_write_steps() ? &pool_runner : nullptr);
  }

  const DegreeDeltaMap& deltas() const { return deltas_; }

 private:
  static uint64_t edge_op_id(const WalOp& op) {
    if (const auto* e = std::get_if<EdgeRecord>(&op)) return e->id;
    if (const auto* d = std::get_if<DeleteEdgeOp>(&op)) return d->id;
    return 0;
  }
  LabelTokenRegistry& target() const { return staging_ ? *staging_ : registry_; }

  LabelTokenRegistry& registry_;
  Memtable& memtable_;
  std::span<const ImmutableMemtableSlot> frozen_;
  std::span<const SegmentHandle> segments_;
  std::unique_ptr<LabelTokenRegistry> staging_;
  DegreeDeltaMap deltas_;
};

struct ReplayedGeneration {
  std::shared_ptr<Memtable> memtable;
  std::shared_ptr<const DegreeOverlay> overlay;
  uint64_t valid_end = 0;
};

ReplayedGeneration replay_generation(Engine& engine, uint64_t generation, uint64_t& seq) {
  ReplayedGeneration out;
  out.memtable = new_memtable();
  EngineReplaySink sink(*engine.labels, *out.memtable, engine.frozen_memtables, engine.segments);
  ReplayResult result;
  try {
    result = replay_wal_generation(engine.path, generation, engine.manifest.dense_vector, seq, sink);
  } catch (const EngineError& e) {
    // The replay's own messages name a record, not the file it is in.
    throw with_prefix(e, fmt::format("log generation {} at {} cannot be replayed: ", generation,
                                     wal_generation_path(engine.path, generation).string()));
  }
  out.overlay = merge_degree_deltas(new_degree_overlay(), sink.deltas());
  out.valid_end = result.valid_end;
  return out;
}

// --- Counters ---

// The largest node and edge ids a segment stores, as records (whose id-sorted metadata tables
// end with the largest) or as tombstones.
std::pair<uint64_t, uint64_t> max_stored_ids(const SegmentView& segment) {
  uint64_t node = 0;
  uint64_t edge = 0;
  if (segment.node_metadata_row_count > 0) {
    node = node_metadata_view(segment, segment.node_metadata_row_count - 1).node_id;
  }
  if (const uint64_t rows = leading_count(segment.edge_metadata); rows > 0) {
    edge = read_edge_metadata_row(segment, rows - 1).edge_id;
  }
  for (const auto& [id, tombstone] : segment.node_tombstones) node = std::max(node, id);
  for (const auto& [id, tombstone] : segment.edge_tombstones) edge = std::max(edge, id);
  return {node, edge};
}

// --- Housekeeping ---

// Removes segment directories no manifest can list: unfinished builds ("seg_N.tmp") always, and
// with `unlisted_too` the finished ones the manifest does not list.
void remove_orphan_segment_dirs(const std::filesystem::path& dir, const ManifestState& m,
                                bool unlisted_too) {
  absl::flat_hash_set<uint64_t> listed;
  for (const auto& s : m.segments) listed.insert(s.id);
  for (const std::string& name : list_names_best_effort(dir / "segments")) {
    if (!name.starts_with("seg_")) continue;
    bool remove = false;
    if (name.size() >= 8 && name.ends_with(".tmp")) {
      remove = true;
    } else if (auto id = segment_dir_id(name); unlisted_too && id && !listed.contains(*id)) {
      remove = true;
    }
    if (remove) {
      std::error_code ec;
      std::filesystem::remove_all(dir / "segments" / name, ec);  // best effort
    }
  }
}

}  // namespace

uint64_t scan_segment_dir_ids(const std::filesystem::path& dir) {
  uint64_t best = 0;
  for (const std::string& name : list_names_best_effort(dir / "segments")) {
    if (auto id = segment_dir_id(name)) best = std::max(best, *id);
  }
  return best;
}

namespace {

// The open runs as a sequence of recovery steps over one engine that is assembled as it goes,
// so that a failure at any step releases what was taken (the directory lock, the log writer,
// the sync thread) through the engine's destructor. Each step relies only on the ones before.

// The directory exists (created when allowed) and is locked for this engine alone.
std::unique_ptr<Engine> open_directory(const std::filesystem::path& path, const DbOptions& options) {
  // The system calls would see the path cut at the NUL and act on another directory.
  if (path.native().find('\0') != std::string::npos) {
    throw EngineError::invalid_operation("database path contains a NUL character");
  }
  if (!file_metadata(path)) {
    if (!options.create_if_missing) throw EngineError::database_not_found(path.string());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw EngineError::io_error(IoErrorDetail::from_errno(ec.value()));
  }
  auto engine = std::make_unique<Engine>();
  engine->directory_lock = DirectoryLock::acquire(path);
  engine->path = path;
  engine->wal_sync_mode = options.wal_sync_mode;
  engine->memtable_flush_threshold = options.memtable_flush_threshold;
  engine->memtable_hard_cap_bytes = options.memtable_hard_cap_bytes;
  engine->max_immutable_memtables = options.max_immutable_memtables;
  engine->compact_after_n_flushes = options.compact_after_n_flushes;
  engine->edge_uniqueness = options.edge_uniqueness;
  return engine;
}

// What the checking half of the open decided to change on disk. The open checks everything it
// can refuse on first (the manifest, the segments, the log generations, the options) and only
// then writes: a refused open leaves every file as it found it, so that nothing it adopted or
// dropped on the way (a newer log generation, a retired epoch) is taken for the database's state.
struct OpenChanges {
  // The copy the manifest came from, repaired by the first write.
  bool from_tmp = false;
  std::optional<ManifestState> from_prev;  // as read, rewritten as the current manifest
  // The manifest as recovered and reconciled, when that changed it (or it is fresh).
  std::optional<ManifestState> reconciled;
  // Generations of published flushes, deleted once the manifest no longer names them; the
  // manifest without their epochs is written first.
  std::vector<uint64_t> retired_generations;
  // Where the active generation's last intact record ends.
  uint64_t active_valid_end = 0;
};

// The manifest, recovered from the newest usable copy (or fresh) and reconciled with what the
// directory and the options show: newer log generations adopted, the dense-vector configuration
// checked, declarations checked. Nothing is written here.
OpenChanges load_and_reconcile_manifest(Engine& engine, const DbOptions& options) {
  RecoveredManifest recovered = recover_manifest(engine.path);
  ManifestState& m = engine.manifest;
  m = std::move(recovered.manifest);
  engine.manifest_recovered = recovered.from_tmp || recovered.from_prev;
  OpenChanges changes;
  changes.from_tmp = recovered.from_tmp;
  if (recovered.from_prev) changes.from_prev = m;
  bool must_write = recovered.fresh;
  if (adopt_newer_wal_generations(engine.path, m)) must_write = true;

  check_dense_vector_configs(m.dense_vector, options.dense_vector);
  if (options.dense_vector && !m.dense_vector) {
    m.dense_vector = options.dense_vector;
    must_write = true;
  }
  if (check_index_declarations(m)) must_write = true;
  if (must_write) changes.reconciled = m;

  // The next log generation is past every one the manifest names (in memory only).
  uint64_t g = m.active_wal_generation_id;
  for (const auto& e : m.pending_flush_epochs) g = std::max(g, e.wal_generation_id);
  m.next_wal_generation_id = std::max(m.next_wal_generation_id, saturating_add_one(g));
  return changes;
}

// Every listed segment, newest first. One that cannot be served fails the open by name:
// skipping it would silently serve older data for everything it holds.
void open_listed_segments(Engine& engine) {
  const ManifestState& m = engine.manifest;
  for (auto it = m.segments.rbegin(); it != m.segments.rend(); ++it) {
    const std::filesystem::path seg_dir = segment_dir_path(engine.path, it->id);
    if (!file_metadata(seg_dir)) {
      for (const auto& e : m.pending_flush_epochs) {
        if (e.state == FlushEpochState::PublishedPendingRetire && e.segment_id == it->id) {
          throw EngineError::invalid_operation(fmt::format(
              "manifest references published segment {} for pending flush recovery, but {} is "
              "missing",
              it->id, seg_dir.string()));
        }
      }
      throw EngineError::invalid_operation(fmt::format(
          "manifest lists segment {} but {} is missing", it->id, seg_dir.string()));
    }
    try {
      engine.segments.push_back(
          open_segment_from_manifest(seg_dir, *it, m.dense_vector, m.secondary_indexes,
                                     SegmentOpenServices{planner_stats_open_check()}));
    } catch (const EngineError& e) {
      throw with_segment_named(e, it->id, seg_dir);
    }
  }
}

// Flushes that were published but not yet retired: their epochs go from the manifest in memory,
// once their segments are known to be listed; their log generations are deleted after the
// manifest without them is written.
void retire_published_epochs(Engine& engine, OpenChanges& changes) {
  ManifestState& m = engine.manifest;
  absl::flat_hash_set<uint64_t> listed;
  for (const auto& s : m.segments) listed.insert(s.id);
  std::vector<uint64_t> retire;
  for (const auto& e : m.pending_flush_epochs) {
    if (e.state != FlushEpochState::PublishedPendingRetire) continue;
    if (!e.segment_id) {
      throw EngineError::invalid_operation(
          fmt::format("PublishedPendingRetire epoch {} is missing segment_id", e.epoch_id));
    }
    if (!listed.contains(*e.segment_id)) {
      throw EngineError::invalid_operation(fmt::format(
          "PublishedPendingRetire epoch {} references segment {} that is not present in the "
          "manifest",
          e.epoch_id, *e.segment_id));
    }
    retire.push_back(e.wal_generation_id);
  }
  if (retire.empty()) return;
  std::erase_if(m.pending_flush_epochs, [](const FlushEpochMeta& e) {
    return e.state == FlushEpochState::PublishedPendingRetire;
  });
  changes.retired_generations = std::move(retire);
}

// The open's writes, once nothing is left to refuse on, in the order the states arose: the repair
// of the manifest copy it came from (the backup copy written back first, so that the rotation of
// the next write keeps it as "manifest.prev"), the manifest as reconciled, the manifest without
// the retired epochs; then the log generations it no longer names and the active generation's
// torn tail.
void write_open_changes(Engine& engine, const OpenChanges& changes) {
  const ManifestState& m = engine.manifest;
  if (changes.from_tmp) {
    rename_file(engine.path / kManifestTmpName, engine.path / kManifestCurrentName);
  }
  if (changes.from_prev) write_manifest(engine.path, *changes.from_prev);
  if (changes.reconciled) write_manifest(engine.path, *changes.reconciled);
  if (!changes.retired_generations.empty()) write_manifest(engine.path, m);
  for (uint64_t gen : changes.retired_generations) {
    try {
      retire_wal_generation(engine.path, gen);
    } catch (const EngineError&) {
      // best effort: a leftover generation is removed as stale at a later open
    }
  }
  truncate_wal_generation(engine.path, m.active_wal_generation_id, changes.active_valid_end);
}

// The registry from the manifest, then every unflushed generation replayed into its memtable:
// the frozen ones oldest first, the active one last, whose last intact record's end is kept for
// cutting the file back. Returns the highest sequence replayed (at least the manifest's).
uint64_t replay_log_generations(Engine& engine, OpenChanges& changes) {
  const ManifestState& m = engine.manifest;
  engine.labels = LabelTokenRegistry::from_manifest(m);
  engine.active_wal_generation = m.active_wal_generation_id;
  uint64_t seq = m.next_engine_seq;
  std::vector<std::pair<uint64_t, uint64_t>> frozen;  // (epoch id, generation)
  for (const auto& e : m.pending_flush_epochs) {
    if (e.state == FlushEpochState::FrozenPendingFlush) {
      frozen.emplace_back(e.epoch_id, e.wal_generation_id);
    }
  }
  std::stable_sort(frozen.begin(), frozen.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [epoch, gen] : frozen) {
    ReplayedGeneration r = replay_generation(engine, gen, seq);
    ImmutableMemtableSlot slot;
    slot.memtable = std::move(r.memtable);
    slot.degree_overlay = std::move(r.overlay);
    slot.epoch_id = epoch;
    slot.wal_generation_id = gen;
    // Newest first: each later generation goes in front.
    engine.frozen_memtables.insert(engine.frozen_memtables.begin(), std::move(slot));
  }
  ReplayedGeneration active = replay_generation(engine, m.active_wal_generation_id, seq);
  engine.active_memtable = std::move(active.memtable);
  engine.degree_overlay = std::move(active.overlay);
  changes.active_valid_end = active.valid_end;
  return seq;
}

// The registry's tokens back into the manifest copy, and the counters: past every id and
// sequence the manifest, the replayed memtables and the segments hold.
void set_counters(Engine& engine, uint64_t seq) {
  ManifestState& m = engine.manifest;
  {
    std::shared_lock lock(engine.labels->lock);
    copy_registry_tokens_to_manifest(*engine.labels, m);
  }
  m.label_token_schema_version = kLabelTokenSchemaVersion;
  uint64_t next_node = m.next_node_id;
  uint64_t next_edge = m.next_edge_id;
  auto raise_from = [&](const Memtable& mt) {
    next_node = std::max(next_node, saturating_add_one(max_memtable_node_id(mt)));
    next_edge = std::max(next_edge, saturating_add_one(max_memtable_edge_id(mt)));
  };
  raise_from(*engine.active_memtable);
  for (const auto& slot : engine.frozen_memtables) raise_from(*slot.memtable);
  // A counter below an id a segment stores would hand that id out again, and the new record
  // would shadow the stored one.
  for (const SegmentHandle& segment : engine.segments) {
    const auto [node, edge] = max_stored_ids(*segment);
    next_node = std::max(next_node, saturating_add_one(node));
    next_edge = std::max(next_edge, saturating_add_one(edge));
  }
  engine.next_node_id = next_node;
  engine.next_edge_id = next_edge;
  engine.last_seq = seq;
  engine.counters->next_node_id.store(next_node);
  engine.counters->next_edge_id.store(next_edge);
  engine.counters->seq_high_water.store(seq);
}

// The next segment id, and the files no manifest of this state can list.
void clean_up_directory(Engine& engine, bool from_prev) {
  const ManifestState& m = engine.manifest;
  uint64_t a = 0;
  for (const auto& s : m.segments) a = std::max(a, s.id);
  engine.next_segment_id = saturating_add_one(std::max(a, scan_segment_dir_ids(engine.path)));
  // Only "manifest.prev" can be older than a lost manifest; after any other open the
  // unlisted segments and generations are leftovers of this state.
  remove_orphan_segment_dirs(engine.path, m, !from_prev);
  if (from_prev) {
    std::fputs(fmt::format("open {}: manifest recovered from a backup copy; orphan segment "
                           "directories and stale log generations are kept\n",
                           engine.path.string())
                   .c_str(),
               stderr);
  } else {
    std::vector<uint64_t> keep;
    for (const auto& e : m.pending_flush_epochs) keep.push_back(e.wal_generation_id);
    remove_stale_wal_generations(engine.path, m.active_wal_generation_id, keep);
    // A drop whose removal the end of the last process cut short: the manifest is its record.
    remove_undeclared_index_sidecars(engine.path, m);
  }
  for (const auto& s : m.segments) clean_segment_sidecar_files(segment_dir_path(engine.path, s.id));
}

// The log writer of the active generation and, in GroupCommit mode, its sync thread.
// The options were checked before the open wrote anything.
void start_log_writer(Engine& engine, const DbOptions& options) {
  WalWriter writer = open_wal_generation(engine.path, engine.manifest.active_wal_generation_id);
  if (options.wal_sync_mode.is_group_commit()) {
    engine.group_commit = std::make_shared<GroupCommitState>(std::move(writer));
    engine.wal_sync_thread = spawn_wal_sync_thread(
        engine.group_commit, std::chrono::milliseconds(options.wal_sync_mode.interval_ms));
  } else {
    engine.wal_writer.emplace(std::move(writer));
  }
}

// A Ready index promises a usable sidecar in every segment. One that lacks it somewhere is
// demoted before anything reads through it: to Building (queued for building once the database
// is open) when the sidecar is simply absent, to Failed with the component's reason when it is
// there but unusable. The manifest is written only when a declaration changed.
void verify_ready_index_sidecars_at_open(Engine& engine) {
  std::vector<SecondaryIndexDeclaration> declarations = engine.manifest.secondary_indexes;
  if (!demote_ready_indexes_without_sidecars(engine.segments, declarations)) return;
  std::lock_guard lock(*engine.manifest_lock);
  ManifestState copy = load_manifest_for_update(engine);
  copy.secondary_indexes = std::move(declarations);
  write_manifest_update(engine, std::move(copy));
}

// Every segment's sidecar of every ready declaration, mapped and header-checked, so that the
// first read view already knows which segments each index covers.
void load_sidecar_caches_at_open(const Engine& engine) {
  const std::vector<SecondaryIndexDeclaration> declarations = snapshot_index_declarations(engine);
  for (const SegmentHandle& segment : engine.segments) {
    for (const SecondaryIndexDeclaration& d : declarations) load_secondary_sidecar_caches(*segment, d);
  }
}

// Declarations, their memtable registrations, the sidecar caches, the read sources and the
// services.
void install_read_state(Engine& engine) {
  verify_ready_index_sidecars_at_open(engine);
  refresh_index_declarations(*engine.declarations, engine.manifest.secondary_indexes);
  for (const auto& d : snapshot_index_declarations(engine)) {
    memtable_register_property_index(*engine.active_memtable, d);
    for (const auto& slot : engine.frozen_memtables) {
      memtable_register_property_index(*slot.memtable, d);
    }
  }
  engine.immutable_memtable_bytes = 0;
  for (const auto& slot : engine.frozen_memtables) {
    engine.immutable_memtable_bytes += memtable_approx_bytes(*slot.memtable);
  }
  load_sidecar_caches_at_open(engine);
  rebuild_secondary_index_runtime(engine);
  engine.write_planner = make_write_planner();
  engine.background = make_background_flush();
}

}  // namespace

std::unique_ptr<Engine> open_engine(const std::filesystem::path& path, const DbOptions& options) {
  std::unique_ptr<Engine> engine = open_directory(path, options);
  // Checks: each can refuse the open, and none changes a file.
  OpenChanges changes = load_and_reconcile_manifest(*engine, options);
  open_listed_segments(*engine);
  assert(segments_in_manifest_order(*engine));
  retire_published_epochs(*engine, changes);
  const uint64_t seq = replay_log_generations(*engine, changes);
  if (options.wal_sync_mode.is_group_commit()) validate_wal_sync_mode(options.wal_sync_mode);
  // Writes.
  write_open_changes(*engine, changes);
  set_counters(*engine, seq);
  clean_up_directory(*engine, changes.from_prev.has_value());
  start_log_writer(*engine, options);
  install_read_state(*engine);
  return engine;
}

}  // namespace quarvelle
