// What the flush worker, the flush publisher and their owner (the coordinator) pass to each other: the job of
// one frozen memtable, the built segment handed to the publisher, and the event that reports a
// published or failed flush back to the coordinator.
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
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/btree_set.h>

#include "core/engine_error.h"
#include "core/index_decl.h"
#include "core/options.h"
#include "memtable/degree_overlay.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "segment/degree_sidecar.h"
#include "util/bounded_channel.h"

namespace quarvelle {

struct SegmentView;

enum class BgFlushStage : uint8_t { Build = 0, PublishOpenReader = 1, PublishManifest = 2 };
std::string_view bg_flush_stage_name(BgFlushStage stage);

struct FlushJob {
  std::filesystem::path temp_dir;
  std::filesystem::path final_dir;
  std::shared_ptr<Memtable> memtable;
  std::shared_ptr<const DegreeOverlay> degree_overlay;
  uint64_t epoch_id = 0;
  uint64_t segment_id = 0;
  uint64_t wal_generation_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
};

struct FlushHandOver {
  std::filesystem::path segment_dir;
  std::vector<SecondaryIndexDeclaration> declarations;
  absl::btree_set<uint64_t> equality_built;
  absl::btree_set<uint64_t> range_built;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  SegmentInfo info;
  uint64_t segment_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
};

struct FlushPublished {
  std::shared_ptr<SegmentView> segment;
  std::vector<uint64_t> equality_followups;  // ascending, unique
  std::vector<uint64_t> range_followups;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  SegmentInfo info;
};

struct FlushFailed {
  std::string message;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  BgFlushStage stage = BgFlushStage::Build;
};

using FlushEvent = std::variant<FlushPublished, FlushFailed>;

// The recorded failure of a background flush, reported to the next write or flush.
struct BgFlushFailure {
  std::string message;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  BgFlushStage stage = BgFlushStage::Build;
};

// "bg flush {stage} failed for epoch {} wal {}: {}" as an InvalidOperation.
EngineError bg_flush_failure_error(BgFlushStage stage, uint64_t epoch_id, uint64_t wal_generation_id,
                                   std::string_view message);

// The result channel's capacity: room for every frozen memtable plus one, never below 5.
inline size_t flush_result_capacity(uint64_t max_immutable_memtables) {
  return static_cast<size_t>(std::max<uint64_t>(max_immutable_memtables, 4) + 1);
}

// The id and sequence counters the manifest must never fall behind.
struct FlushCounters {
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  uint64_t seq_high_water = 0;
};

// What the flush threads need from the database that runs them, passed in by its owner (the flush
// knows nothing above itself). Called only on the flush threads, concurrently with the owner: an
// implementation reads and writes only state that is shared under its own lock or atomics, and
// never waits for the owner's state lock, which the owner may hold while it stops the pair.
class FlushHost {
 public:
  virtual ~FlushHost() = default;
  // The declared indexes a new segment builds sidecars for, copied under their lock.
  virtual std::vector<SecondaryIndexDeclaration> index_declarations() const = 0;
  // The declarations as the manifest the publisher just wrote has them; called with the
  // manifest lock held, so the in-memory forms never run ahead of or behind the stored one.
  virtual void refresh_index_declarations(std::span<const SecondaryIndexManifestEntry> entries) = 0;
  virtual FlushCounters counters() const = 0;
  // An event is waiting in the result channel: wake whoever applies them.
  virtual void wake() = 0;
};

// What the worker and the publisher share for the whole life of one pair.
struct FlushPairShared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> published{0};
  std::shared_ptr<FlushHost> host;
};

// The one way a finished or failed flush reaches the owner: queued, counted, then the owner is
// woken. Counting after the queueing lets the owner trust that `published` events are there to
// take without waiting. A gone receiver drops the event uncounted.
void send_flush_event(ChannelSender<FlushEvent>& results, FlushPairShared& shared, FlushEvent event);

// Points where tests hold or break the pair; all optional and called on the flush threads.
struct BgFlushHooks {
  // Before a job is built (a test may block here to keep the job in flight).
  std::function<void(const FlushJob&)> before_build;
  // Handed to the segment writer: called before each of its stages; a throw fails the build.
  std::function<void(std::string_view stage)> before_stage;
  // When the publisher takes a hand-over, before it opens the segment.
  std::function<void(const FlushHandOver&)> before_publish;
  // After the publisher's manifest write, before the log generation is deleted.
  std::function<void(const FlushHandOver&)> after_manifest_write;
};

// The degree deltas of a frozen memtable's overlay, ascending by node id, one entry per node
// (counters of a node found more than once are summed) and none whose counters are all zero.
std::vector<DegreeDeltaEntry> collect_flush_degree_deltas(const DegreeOverlay& overlay);

// The ids of the declared indexes whose sidecar the segment's component manifest lists.
struct OutputIndexSidecars {
  absl::btree_set<uint64_t> equality;
  absl::btree_set<uint64_t> range;
};
OutputIndexSidecars collect_output_index_sidecars(
    const std::filesystem::path& segment_dir, std::span<const SecondaryIndexDeclaration> declarations);

// Sets every declared index of `kind` that is not Failed and whose id is not in `built` back to
// Building; returns their ids, ascending: the builds a new segment needs.
std::vector<uint64_t> collect_index_followups(std::vector<SecondaryIndexManifestEntry>& entries,
                                              SecondaryIndexKind kind, const absl::btree_set<uint64_t>& built);

// A frozen memtable's segment built under its final name but not durable (SegmentDurability
// Unsynced) and opened, for a merge on the calling thread that reads it back at once; no
// manifest names it, so a crash leaves it for the open's cleanup while the epoch's log
// generation still holds its records.
struct UnpublishedFlush {
  FlushHandOver handover;
  std::shared_ptr<SegmentView> segment;
};
// A failure removes what the build made and is thrown with the text of the pair's own failures.
UnpublishedFlush build_unpublished_flush(const FlushHost& host, FlushJob job);

struct LabelTokenRegistry;

struct FlushWorkerContext {
  ChannelReceiver<FlushJob> jobs;
  ChannelSender<FlushHandOver> handovers;
  ChannelSender<FlushEvent> results;
  std::shared_ptr<FlushPairShared> shared;
  std::shared_ptr<const BgFlushHooks> hooks;
};

struct FlushPublisherContext {
  ChannelReceiver<FlushHandOver> handovers;
  ChannelSender<FlushEvent> results;
  std::filesystem::path db_dir;
  std::shared_ptr<std::mutex> manifest_lock;
  std::shared_ptr<LabelTokenRegistry> labels;
  std::shared_ptr<FlushPairShared> shared;
  std::shared_ptr<const BgFlushHooks> hooks;
};

void bg_flush_worker_loop(FlushWorkerContext ctx);
void bg_flush_publish_loop(FlushPublisherContext ctx);

}  // namespace quarvelle
