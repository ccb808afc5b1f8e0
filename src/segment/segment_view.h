// An open segment as its readers see it: the component table with the availability verdict of
// every component, the mapped views of the components the open validated, the tombstone maps and
// counts taken at open, and the bounds-checked little-endian reads every payload parser uses.
// Nothing here copies a payload; views share the mapping of their file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_decl.h"
#include "core/msgpack.h"
#include "core/options.h"
#include "segment/adjacency_fence.h"
#include "segment/component_file.h"
#include "segment/component_kind.h"
#include "segment/degree_sidecar.h"
#include "segment/equality_group_table.h"
#include "segment/packed_container.h"
#include "util/coding.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

// One opened component: a holder of the mapping and the payload range inside it (checked
// against the mapping when the view was made).
using ComponentView = OpenedComponent;

// The check of one component's payload against the digest its record holds: run once, by the
// first user, and remembered for the life of the open segment. `failure` is the message of the
// mismatch, nothing when the payload is intact.
struct ComponentContentCheck {
  std::once_flag once;
  std::optional<std::string> failure;
};

// The component table of an open segment. `records` and `segment_id` never change after open;
// the verdicts do, under the status lock, which guards nothing else. The content checks are
// made lazily (an open maps files but never hashes them); the content lock guards only the map
// of checks, not the hashing, so first uses of different components do not wait on each other.
struct SegmentComponents {
  absl::flat_hash_map<ComponentKey, ComponentRecord> records;
  uint64_t segment_id = 0;
  mutable std::mutex status_lock;
  mutable absl::flat_hash_map<ComponentKey, ComponentAvailability> statuses;
  mutable std::mutex content_lock;
  mutable absl::flat_hash_map<ComponentKey, std::shared_ptr<ComponentContentCheck>> content_checks;
};

// The view of the key, opening the component when no verdict (or Available) is recorded. Never
// fails: the reason of a failure stays in the status map.
std::optional<ComponentView> open_component_view(const SegmentComponents& components,
                                                 const PackedCoreContext* packed,
                                                 const std::filesystem::path& segment_dir,
                                                 const ComponentKey& key);
// Missing when nothing is recorded.
ComponentAvailability component_status(const SegmentComponents& components, const ComponentKey& key);
void set_component_status(const SegmentComponents& components, const ComponentKey& key,
                          ComponentAvailability availability);
// Lowers Available (or replaces a CorruptIdentity reason) to CorruptIdentity; other verdicts stay.
void mark_component_unavailable(const SegmentComponents& components, const ComponentKey& key,
                                std::string reason);
// For two components usable only together: each one with a record and a verdict other than
// Missing becomes CorruptIdentity with the reason.
void refresh_component_status(const SegmentComponents& components, const ComponentKey& first,
                              const ComponentKey& second, const std::string& reason);

// Nothing when `payload`, the opened bytes of the component `key`, hashes to the SHA-256 its
// record holds (a record without a digest passes); otherwise the text of the mismatch, as a
// CorruptRecord's message. Derived data is checked this
// way before it is first trusted to answer: the hash runs at the first call for the key and its
// outcome is kept, so later calls cost one lookup. A payload that fails lowers the component's
// verdict to CorruptIdentity with the error's display text as reason (as any failed check does);
// callers then treat the component as unavailable and report it (report_unusable_component)
// where its use is given up, once. With `mapping` (the file `payload` lies in), the hash gives
// back the pages it has read slice by slice, so that a pass over large components holds a few
// megabytes of them rather than every page it read.
std::optional<std::string> component_content_failure(const SegmentComponents& components,
                                                     const ComponentKey& key, ByteSpan payload,
                                                     const MappedFile* mapping = nullptr);

// The one line on standard error that says a derived component of an open segment will not be
// used: "warning: damaged segment component {} in {}: {}; answering without it" with the
// component, its file and the reason.
void report_unusable_component(const SegmentComponents& components,
                               const std::filesystem::path& segment_dir, const ComponentKey& key,
                               std::string_view reason);

inline ByteSpan component_bytes(const std::optional<ComponentView>& view) {
  return view ? view->bytes() : ByteSpan{};
}

// --- checked reads: CorruptRecord instead of a read past the payload ---
//
// Forced inline like the cursor reads under them: decoders make several per record.

// The segment's failure texts: "u64 read at offset {} exceeds data length {}" for a field,
// "byte slice [{}, {}) exceeds data length {}" for a run, and "{} offset overflow" for a read
// whose end does not fit in 64 bits.
struct SegmentShortRead {
  [[noreturn, gnu::cold]] static void short_read(const LeShortRead& s);
};
using SegmentCursor = LeCursor<SegmentShortRead>;

[[gnu::always_inline]] inline uint8_t read_u8_at(ByteSpan bytes, uint64_t offset) {
  return read_le_at<uint8_t, SegmentShortRead>(bytes, offset);
}
[[gnu::always_inline]] inline uint16_t read_u16_at(ByteSpan bytes, uint64_t offset) {
  return read_le_at<uint16_t, SegmentShortRead>(bytes, offset);
}
[[gnu::always_inline]] inline uint32_t read_u32_at(ByteSpan bytes, uint64_t offset) {
  return read_le_at<uint32_t, SegmentShortRead>(bytes, offset);
}
[[gnu::always_inline]] inline uint64_t read_u64_at(ByteSpan bytes, uint64_t offset) {
  return read_le_at<uint64_t, SegmentShortRead>(bytes, offset);
}
[[gnu::always_inline]] inline int64_t read_i64_at(ByteSpan bytes, uint64_t offset) {
  return read_le_at<int64_t, SegmentShortRead>(bytes, offset);
}
[[gnu::always_inline]] inline float read_f32_at(ByteSpan bytes, uint64_t offset) {
  return read_le_at<float, SegmentShortRead>(bytes, offset);
}
// The `length` bytes from `start`.
[[gnu::always_inline]] inline ByteSpan read_byte_slice_at(ByteSpan bytes, uint64_t start, uint64_t length) {
  return SegmentCursor(bytes, start).take(length, "byte slice");
}

// The first row of a table of `row_count` rows of `stride` bytes from `table_offset`, sorted by
// the unique u64 key at each row's start, whose key equals `key`; nothing when none does, found by an
// interpolated partition (core/sorted_search.h); a row position that does not fit in 64 bits fails with
// `overflow_message`, a key past the payload with the checked read's.
std::optional<uint64_t> find_u64_keyed_row(ByteSpan bytes, uint64_t table_offset, uint64_t stride,
                                           uint64_t row_count, uint64_t key,
                                           std::string_view overflow_message);

// The u64 count that opens many payloads; 0 when the payload is shorter than 8 bytes.
inline uint64_t leading_count(ByteSpan bytes) { return bytes.size() < 8 ? 0 : read_u64_at(bytes, 0); }
inline uint64_t leading_count(const std::optional<ComponentView>& view) {
  return leading_count(component_bytes(view));
}

// --- what the open keeps ---

struct TombstoneValue {
  int64_t deleted_at = 0;
  uint64_t seq = 0;
  bool operator==(const TombstoneValue&) const = default;
};
using TombstoneMap = absl::flat_hash_map<uint64_t, TombstoneValue>;

struct SegmentTombstones {
  TombstoneMap nodes;
  TombstoneMap edges;
};

// The planner statistics of the segment. Decoding belongs to the statistics reader: when
// Loaded, `payload` is the accepted component and `record` what the reader decoded from it
// (nothing when the open had no reader), in the reader's own type.
struct PlannerStatsState {
  enum class State : uint8_t { Loaded, Absent, Unavailable };
  State state = State::Absent;
  std::optional<ComponentView> payload;
  std::shared_ptr<const void> record;
  std::string reason;  // Unavailable only
};

// The statistics reader's verdict on a payload: the decoded record when accepted, its refusal
// text, or that the payload holds no statistics at all.
struct PlannerStatsVerdict {
  std::shared_ptr<const void> record;
  std::optional<std::string> refusal;
  bool absent = false;
};
using PlannerStatsCheck = std::function<PlannerStatsVerdict(
    ByteSpan payload, uint64_t segment_id, uint64_t node_count, uint64_t edge_count)>;

// The header of "dense_hnsw_meta.dat" as the open accepted it.
struct DenseHnswHeader {
  uint64_t point_count = 0;
  uint32_t entry_point = 0;
  uint32_t dimension = 0;
  uint16_t max_level = 0;
  uint16_t m = 0;
  uint16_t ef_construction = 0;
  DenseVectorMetric metric = DenseVectorMetric::Cosine;
  bool operator==(const DenseHnswHeader&) const = default;
};

// One point of the segment's HNSW graph as "dense_hnsw_meta.dat" records it.
struct HnswPointRecord {
  uint64_t node_id = 0;
  uint64_t vector_offset = 0;  // into NodeDenseVectorBlob
  uint64_t graph_offset = 0;   // of the point's level-0 list in the graph payload
  uint16_t level = 0;
  bool operator==(const HnswPointRecord&) const = default;
};

// The point records of the HNSW graph, read at the first search of the view and kept for its
// life: the records in point-index order, or the display text of the error that stopped the
// reading. Concurrent first searches wait for the one reading.
struct DenseHnswPointCache {
  std::once_flag once;
  std::vector<HnswPointRecord> records;
  std::optional<std::string> failure;
  // For the walk, which waits on memory: where each point's level-0 list starts in the graph
  // payload, in a dense array (kLevel0Unchecked where that list does not lie inside the payload,
  // or for every point when the payload is 4 GiB or more: the walk then reads the record and
  // meets the error where it always did).
  static constexpr uint32_t kLevel0Unchecked = UINT32_MAX;
  std::vector<uint32_t> level0_at;
  // The level-0 lists themselves, copied side by side at a fixed stride of whole cache lines
  // (level0_stride ids a point, the lengths apart): a walk step finds a list from the point's
  // index alone, with no offset to load first, and can ask for the next steps' lists early.
  // Laid out only when every level-0 list was checked, fits the stride and names only points
  // of the graph (level0_stride 0 otherwise: the walk reads the payload as it always did).
  uint32_t level0_stride = 0;
  std::vector<uint32_t, LargeBlockAllocator<uint32_t>> level0_lists;
  std::vector<uint16_t> level0_counts;
  // Whether every point's vector lies inside the blob at vector_base + index * dimension * 4,
  // aligned for f32: the walk then finds a vector from its index, without loading its record.
  bool vectors_packed = false;
  uint64_t vector_base = 0;
};

// The vectors of the HNSW points copied 16 to a block and transposed (element i of lane l of a
// block at i * 16 + l), for the scans that score every point with one point per SIMD lane. The
// points are ordered so that each block holds points close to one another, which lets a scan
// pass over a whole block by a bound on its distance to the query. Built by the first such scan
// of the view for the query length it has, and kept for the view's life. Not usable when a
// record or a vector could not be read: the scans then read the files point by point and meet
// the error where they always did.
struct DenseHnswPointBlocks {
  std::once_flag once;
  std::atomic<bool> built{false};    // set, with release, once the one-time build has run
  bool usable = false;
  uint64_t dimension = 0;            // floats per point
  uint64_t points = 0;
  uint64_t blocks = 0;
  std::vector<uint64_t> node_ids;    // per lane of every block
  std::vector<uint8_t> lanes;        // per block: how many of its lanes hold points
  std::vector<float> values;         // blocks of dimension * 16 floats
  std::vector<float> norms;          // per lane: the square root of its point's sum of squares
  std::vector<float> block_norms;    // per block: the largest norm of its points
  std::vector<float> centres;        // a point per block, 16 blocks' transposed as the values
  std::vector<double> radii;         // per block: no point lies farther from its centre
  std::vector<float> group_centres;  // a point per run of 16 blocks, 16 runs' transposed
  std::vector<double> group_radii;   // per run of 16 blocks: no point lies farther from its centre
};

// --- property index sidecars held by an open segment ---

// How usable the sidecar of one declared index is in this segment, as its last load, refresh or
// probe found it. The index runtime state of a read view reads these.
enum class SidecarState : uint8_t {
  Available = 0,
  Missing = 1,      // no component record, or its file is absent
  Unavailable = 2,  // refused at open, unopenable, or failed a check or a probe
};

struct SidecarCacheKey {
  uint64_t index_id = 0;
  SecondaryIndexTarget::Entity target = SecondaryIndexTarget::Entity::NodeProperty;

  bool operator==(const SidecarCacheKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const SidecarCacheKey& k) {
    return H::combine(std::move(h), k.index_id, static_cast<uint8_t>(k.target));
  }
};

struct SidecarStateKey {
  uint64_t index_id = 0;
  SecondaryIndexTarget::Entity target = SecondaryIndexTarget::Entity::NodeProperty;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;

  bool operator==(const SidecarStateKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const SidecarStateKey& k) {
    return H::combine(std::move(h), k.index_id, static_cast<uint8_t>(k.target),
                      static_cast<uint8_t>(k.kind));
  }
};

// One opened sidecar: its mapped payload and how far it has been checked. A sidecar file never
// changes once in place, so a check that passed stays true for the life of the entry.
struct SidecarCacheEntry {
  ComponentView view;
  bool header_checked = false;
  bool fully_validated = false;  // implies header_checked
  bool content_checked = false;  // the payload matched its recorded digest
  // The segment's sidecar state says Available: only a failure changes it again, and a failure
  // takes the entry out of the cache.
  bool available_recorded = false;
  // Samples of the sidecar's sort order, built at the first probe that uses them: an equality
  // sidecar's value hash of every 2^sample_bits-th group, a range sidecar's first eight key bytes
  // (big-endian) of every 2^sample_bits-th entry. The table is small enough to stay cached, and
  // narrows a probe's bisection to a few groups or entries. None (bits 0) where the table is too
  // small or too large to gain.
  std::vector<uint64_t> samples{};
  uint8_t sample_bits = 0;
  // An equality sidecar's table from value hash to group, built at the same first probe where
  // the payload allows it and the cache's bound leaves room; with it, no samples are kept.
  std::optional<EqualityGroupTable> group_table{};
  bool samples_built = false;
};

// The opened sidecars of one kind (equality or range), node and edge indexes apart by target.
// The lock is held from the lookup to the last read of a payload, so one segment's sidecar is
// opened and checked once however many threads ask for it. It is taken before the component
// status lock and the state lock, never after them.
struct SidecarCache {
  std::mutex lock;
  absl::flat_hash_map<SidecarCacheKey, SidecarCacheEntry> entries;
  // The bytes of the entries' group tables together, kept at most kSidecarGroupTableBytes.
  uint64_t group_table_bytes = 0;
};

// What the segment last found about each declared index's sidecar.
struct SegmentSidecarStates {
  std::mutex lock;
  absl::flat_hash_map<SidecarStateKey, SidecarState> states;
};

// The least and greatest id of one kind a segment holds anything of, [lo, hi] both inclusive;
// `empty` when it holds nothing of the kind (segment_id_bounds.h reads them).
struct SegmentIdBounds {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool empty = true;

  bool contains(uint64_t id) const { return !empty && lo <= id && id <= hi; }
};

struct SegmentView {
  SegmentComponents components;
  uint64_t segment_id = 0;
  std::filesystem::path dir;
  // The component manifest this view was opened from: whoever swaps a fresh view of the segment
  // in for an older one checks that both describe the same data and that the fresh one is not
  // behind.
  Digest32 segment_data_id{};
  uint64_t manifest_generation = 0;

  std::optional<ComponentView> node_records;
  std::optional<ComponentView> edge_records;
  std::optional<ComponentView> node_metadata;
  std::optional<ComponentView> edge_metadata;
  std::optional<ComponentView> tombstones;
  std::optional<ComponentView> key_index;
  std::optional<ComponentView> node_label_index;
  std::optional<ComponentView> edge_label_index;
  std::optional<ComponentView> edge_triple_index;
  std::optional<ComponentView> adj_out_index;
  std::optional<ComponentView> adj_out_postings;
  std::optional<ComponentView> adj_in_index;
  std::optional<ComponentView> adj_in_postings;
  std::optional<ComponentView> timestamp_index;
  std::optional<ComponentView> edge_weight_index;
  std::optional<ComponentView> edge_updated_at_index;
  std::optional<ComponentView> edge_valid_from_index;
  std::optional<ComponentView> edge_valid_to_index;
  std::optional<ComponentView> node_vector_metadata;
  std::optional<ComponentView> node_dense_vector_blob;
  std::optional<ComponentView> node_sparse_vector_blob;
  std::optional<ComponentView> dense_hnsw_metadata;
  std::optional<ComponentView> dense_hnsw_graph;
  std::optional<ComponentView> sparse_posting_index;
  std::optional<ComponentView> sparse_postings;

  // Entry counts of the optional edge indexes; absent when unusable.
  std::optional<uint64_t> edge_weight_count;
  std::optional<uint64_t> edge_updated_at_count;
  std::optional<uint64_t> edge_valid_from_count;
  std::optional<uint64_t> edge_valid_to_count;

  TombstoneMap node_tombstones;
  TombstoneMap edge_tombstones;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t node_metadata_row_count = 0;
  PlannerStatsState planner_stats;
  std::optional<DegreeSidecarView> degree_sidecar;
  // How many node vector rows carry a dense (a sparse) vector.
  uint64_t dense_vector_count = 0;
  uint64_t sparse_vector_count = 0;
  // Absent when the segment has no HNSW files or they were refused.
  std::optional<DenseHnswHeader> dense_hnsw_header;
  // Set at open when the HNSW files were accepted; cleared for the rest of the view's life by
  // the first search that finds the graph damaged, after which the segment is scanned instead.
  mutable std::atomic<bool> dense_hnsw_available{false};
  mutable DenseHnswPointCache dense_hnsw_point_cache;
  mutable DenseHnswPointBlocks dense_hnsw_point_blocks;
  // Sampled node ids of the adjacency indexes, for finding a node's rows (adjacency_reads.h).
  mutable AdjacencyFences adjacency_fences;
  // Both sparse posting files passed their check and are non-empty.
  bool sparse_postings_usable = false;

  // Empty at open; filled by the sidecar loads and probes (sidecar_caches.h), which change them
  // through shared const views of the segment.
  mutable SidecarCache equality_sidecars;
  mutable SidecarCache range_sidecars;
  mutable SegmentSidecarStates sidecar_states;

  // --- sparse vector search ---
  // Whether searches read the posting files: set by the open from `sparse_postings_usable`,
  // cleared for the life of the view by the first posting read that finds them damaged (any
  // search may clear it, so it is atomic; nothing else depends on when it is seen cleared).
  mutable std::atomic<uint8_t> sparse_posting_flag{0};
  // The structural check of the two posting files, run by the first search that reads them;
  // holds the inner message of its CorruptRecord, or nothing when they passed.
  mutable std::once_flag sparse_posting_layout_once;
  mutable std::optional<std::string> sparse_posting_layout_failure;
  // The ids of the NodeRecords index in stored order, read once by the first search that
  // shadows older segments with this one (segment_node_ids.h).
  mutable std::once_flag node_id_list_once;
  mutable std::vector<uint64_t> node_id_list;
  // The id bounds of the segment's nodes and edges, read once by the first merged read.
  mutable std::once_flag id_bounds_once;
  mutable SegmentIdBounds node_id_bounds;
  mutable SegmentIdBounds edge_id_bounds;
};

// --- the steps of the open ---

// Fails with "segment manifest missing required component {}" without a record, else with the
// opening's error after recording CorruptIdentity.
ComponentView open_required_component(const SegmentComponents& components,
                                      const PackedCoreContext* packed,
                                      const std::filesystem::path& segment_dir, ComponentKind kind);
std::optional<ComponentView> open_optional_component(const SegmentComponents& components,
                                                     const PackedCoreContext* packed,
                                                     const std::filesystem::path& segment_dir,
                                                     ComponentKind kind);
// Missing without a record; with one, as open_required_component.
std::optional<ComponentView> open_optional_vector_component(const SegmentComponents& components,
                                                            const PackedCoreContext* packed,
                                                            const std::filesystem::path& segment_dir,
                                                            ComponentKind kind);
// The entry count of a u64-counted table of `entry_size`-byte entries; nothing (and the verdict
// lowered) when its length disagrees.
std::optional<uint64_t> check_counted_table(const SegmentComponents& components, ComponentKind kind,
                                            const std::optional<ComponentView>& view,
                                            uint64_t entry_size, std::string_view name);
SegmentTombstones check_tombstones_component(ByteSpan payload);
PlannerStatsState load_planner_stats_component(const SegmentComponents& components,
                                               const std::filesystem::path& segment_dir,
                                               uint64_t segment_id, uint64_t node_count,
                                               uint64_t edge_count, const PlannerStatsCheck& check);

}  // namespace quarvelle
