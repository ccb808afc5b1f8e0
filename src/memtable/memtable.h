// The memtable: every write applied since it was created, with all versions of every key, so that
// a reader at snapshot sequence s sees each table as it stood after the operations with sequence
// <= s. Nothing is removed while the memtable lives (a deletion, a changed key or a moved edge is
// a new state of the affected keys), except the postings of a dropped declared index.
//
// One readers-writer lock guards the whole memtable. The apply holds it exclusively for one
// whole operation and readers hold it shared for one lookup or scan, so a reader never sees an
// operation half applied; snapshot filtering by sequence is what keeps a reader's view stable
// across operations applied after its read view was published.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "core/index_decl.h"
#include "core/range_key.h"
#include "core/records.h"
#include "memtable/adjacency_list.h"
#include "util/large_block_alloc.h"
#include "memtable/memtable_read_cache.h"
#include "memtable/memtable_slot.h"
#include "memtable/stored_version.h"
#include "util/rw_lock.h"

namespace quarvelle {

// The hash maps whose storage grows large: id-keyed and key-keyed tables. A bulk load grows
// them by doubling on the writer its batch waits for, each growth writing every entry into a
// fresh table twice the size: on ordinary pages those first writes fault a few pages at a time,
// where each fresh huge page waits for 2 MiB of contiguous free memory, which a busy machine
// often has to compact (or, in a virtual machine that hands free huge pages back to its host,
// to fetch back) first.
template <typename K, typename V, typename Hash = absl::Hash<K>, typename Eq = std::equal_to<K>>
using LargeHashMap = absl::flat_hash_map<
    K, V, Hash, Eq, LargeBlockAllocator<std::pair<const K, V>, kLargeBlockBytes, LargeBlockPages::Ordinary>>;

// The deleted form of a node or edge version.
struct DeletionRecord {
  int64_t deleted_at = 0;
  uint64_t seq = 0;  // the deleting operation's sequence

  bool operator==(const DeletionRecord&) const = default;
};

// A stored version: the live record (its `seq` set to the operation that stored it) or a
// deletion.
using NodeVersion = std::variant<NodeRecord, DeletionRecord>;
using EdgeVersion = std::variant<EdgeRecord, DeletionRecord>;

// A live version's property entries sit in a heap block of their own.
template <typename Record>
std::span<const std::byte> property_block(const std::variant<Record, DeletionRecord>& version) {
  const auto* record = std::get_if<Record>(&version);
  if (record == nullptr) return {};
  return stored_props(*record).block();
}
template <>
struct OutsideBlock<NodeVersion> {
  static std::span<const std::byte> of(const NodeVersion& v) { return property_block(v); }
};
template <>
struct OutsideBlock<EdgeVersion> {
  static std::span<const std::byte> of(const EdgeVersion& v) { return property_block(v); }
};

// One edge in one node's adjacency: `neighbor_id` is the `to` node in an outgoing list and the
// `from` node in an incoming list.
struct AdjacencyEntry {
  uint64_t edge_id = 0;
  uint64_t neighbor_id = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint32_t label = 0;
  float weight = 0.0f;

  bool operator==(const AdjacencyEntry&) const = default;
};

using NodeSlot = ChainedSlot<NodeVersion>;
using EdgeSlot = ChainedSlot<EdgeVersion>;
// Which node holds a (label, key) pair: the node's slot in `nodes` (no slot = none), with the
// out-of-slot block of the version that took the pair, so that a key lookup goes straight to
// the slot and loads the record's properties alongside, without the id index.
using KeySlot = VersionedSlot<SlotRef>;
// Which edge holds a (from, to, label) triple; absent = none.
using TripleSlot = VersionedSlot<std::optional<uint64_t>>;
// Absent = the edge has left this node's list.
using AdjacencySlot = VersionedSlot<std::optional<AdjacencyEntry>>;
// `deleted`.
using TombstoneSlot = VersionedSlot<bool>;
// `present`: membership in a label posting, the time index, an order index or an index posting.
using IndexPostingState = VersionedSlot<bool>;

// Whether a posting is present in the snapshot.
inline bool posting_present_at(const IndexPostingState& posting, uint64_t snapshot) {
  const bool* present = posting.visible_at(snapshot);
  return present != nullptr && *present;
}

struct EdgeTriple {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;

  bool operator==(const EdgeTriple&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const EdgeTriple& t) {
    return H::combine(std::move(h), t.from, t.to, t.label_id);
  }
};

// Ordered by label, then `updated_at` (signed), then node id.
struct NodeTimeKey {
  uint32_t label_id = 0;
  int64_t updated_at = 0;
  uint64_t node_id = 0;

  auto operator<=>(const NodeTimeKey&) const = default;
};

// Ordered by label, then edge id.
struct EdgeLabelKey {
  uint32_t label_id = 0;
  uint64_t edge_id = 0;

  auto operator<=>(const EdgeLabelKey&) const = default;
};

// Ordered by the 24 key bytes (unsigned), then entity id.
struct RangePostingKey {
  NumericRangeSortKey key;
  uint64_t entity_id = 0;

  auto operator<=>(const RangePostingKey&) const = default;
};

// Heterogeneous string-keyed lookups by std::string_view (the library's own transparent string
// hash takes its own view type).
struct StringKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StringKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <typename V>
using StringKeyMap = LargeHashMap<std::string, V, StringKeyHash, StringKeyEq>;

// One direction of adjacency: node id to its list, ordered by ascending edge id. The ordered list
// serves both the unordered whole-list reads and the resumable walks in edge-id order: both forms
// always receive the same writes at the same sequences, so one list per direction holds exactly
// what the pair would, and the size estimate still counts both forms.
using AdjacencyList = SortedSlotList<AdjacencySlot>;
using AdjacencyTable = LargeHashMap<uint64_t, AdjacencyList>;
// The lists of one direction take their arrays from one of these blocks by node id modulo
// kAdjacencyBlockShards, so that writers of lists of different shards never share one: a run's
// lists are written in pieces by shard, and outside such a run by one thread per direction.
inline constexpr size_t kAdjacencyBlockShards = 4;
using AdjacencyBlocks = std::array<SortedListBlocks, kAdjacencyBlockShards>;

using TombstoneTable = LargeHashMap<uint64_t, TombstoneSlot>;

// Which edge holds each (from, to, label) triple.
using TripleTable = LargeHashMap<EdgeTriple, TripleSlot>;
using LabelPostings = absl::flat_hash_map<uint32_t, LargeHashMap<uint64_t, IndexPostingState>>;

// Label id to property key to the index ids declared for them, in registration order.
using PropertyRoutes = absl::flat_hash_map<uint32_t, StringKeyMap<std::vector<uint64_t>>>;
// Value hash to entity id to posting.
using EqualityPostings = absl::flat_hash_map<uint64_t, LargeHashMap<uint64_t, IndexPostingState>>;
using RangePostings = absl::btree_map<RangePostingKey, IndexPostingState>;

// The tables. Callers hold the memtable's lock: shared to read, exclusive to write.
struct MemtableContents {
  SlotTable<NodeSlot> nodes;
  SlotTable<EdgeSlot> edges;
  TombstoneTable node_tombstones;
  TombstoneTable edge_tombstones;
  // Label id to key bytes to the node holding the pair.
  absl::flat_hash_map<uint32_t, StringKeyMap<KeySlot>> node_keys;
  TripleTable edge_triples;
  // Declared before the tables whose lists they hold, so that they are freed after them.
  AdjacencyBlocks out_adjacency_blocks;
  AdjacencyBlocks in_adjacency_blocks;
  AdjacencyTable out_adjacency;  // keyed by `from`
  AdjacencyTable in_adjacency;   // keyed by `to`
  LabelPostings node_label_postings;
  // Per label: how many of its postings are present in their newest state, and the newest
  // sequence any of them was written at. A snapshot at or past that sequence sees exactly that
  // many, so counting a label's nodes need not walk its postings.
  struct LabelPostingTally {
    uint64_t present = 0;
    uint64_t newest_seq = 0;
  };
  absl::flat_hash_map<uint32_t, LabelPostingTally> node_label_tallies;
  absl::btree_map<NodeTimeKey, IndexPostingState> node_label_times;
  // Edges by label in id order. It also answers membership of an edge in a label: the label
  // postings and this order always receive the same writes.
  absl::btree_map<EdgeLabelKey, IndexPostingState> edge_label_order;
  // The keys of edge_label_order per label (keys are never removed), for label estimates.
  absl::flat_hash_map<uint32_t, uint64_t> edge_label_key_counts;
  // Every live edge in id order.
  absl::btree_map<uint64_t, IndexPostingState> edge_id_order;

  // Declared property indexes; unversioned apart from the postings.
  absl::flat_hash_map<uint64_t, SecondaryIndexDeclaration> declared_indexes;
  PropertyRoutes node_equality_routes;
  PropertyRoutes node_range_routes;
  PropertyRoutes edge_equality_routes;
  PropertyRoutes edge_range_routes;
  absl::flat_hash_map<uint64_t, EqualityPostings> equality_postings;
  absl::flat_hash_map<uint64_t, RangePostings> range_postings;

  // The size estimate that drives the flush trigger; changed only by the fixed increments below.
  uint64_t approx_bytes = 0;

  void add_bytes(uint64_t n);
  // Never below 0.
  void sub_bytes(uint64_t n);
};

// While the writers of one table run beside those of other tables (a batch applied in parallel),
// each thread keeps its size changes in a tally of its own, summed into `approx_bytes` once all
// have finished; a sum is the same in any order. Set for the current thread by ScopedSizeTally.
// Each tally fills a cache line of its own: tallies side by side in one array would otherwise
// bounce their shared lines between the cores of the writers on every count.
struct alignas(64) SizeTally {
  uint64_t added = 0;
  uint64_t removed = 0;
};
inline thread_local SizeTally* t_size_tally = nullptr;

class ScopedSizeTally {
 public:
  explicit ScopedSizeTally(SizeTally& tally) : previous_(t_size_tally) { t_size_tally = &tally; }
  ScopedSizeTally(const ScopedSizeTally&) = delete;
  ScopedSizeTally& operator=(const ScopedSizeTally&) = delete;
  ~ScopedSizeTally() { t_size_tally = previous_; }

 private:
  SizeTally* previous_;
};

inline void MemtableContents::add_bytes(uint64_t n) {
  if (t_size_tally != nullptr) {
    t_size_tally->added += n;
  } else {
    approx_bytes += n;
  }
}

inline void MemtableContents::sub_bytes(uint64_t n) {
  if (t_size_tally != nullptr) {
    t_size_tally->removed += n;
  } else {
    approx_bytes = n > approx_bytes ? 0 : approx_bytes - n;
  }
}

class Memtable {
 public:
  Memtable() = default;
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  RwLock& lock() const { return lock_; }
  // The tables; the caller holds lock() in the mode its access needs.
  MemtableContents& contents() { return contents_; }
  const MemtableContents& contents() const { return contents_; }
  // Sorted lists derived for reads (memtable_read_cache.h); has its own lock.
  const MemtableReadCache& read_cache() const { return read_cache_; }

 private:
  mutable RwLock lock_;
  MemtableContents contents_;
  MemtableReadCache read_cache_;
};

// Size estimate increments, in bytes.
inline constexpr uint64_t kNodeVersionBytes = 128;         // + key length and the terms below
inline constexpr uint64_t kPropertyBytes = 80;             // per property of a live version
inline constexpr uint64_t kDenseComponentBytes = 4;        // per dense vector component
inline constexpr uint64_t kSparseEntryBytes = 8;           // per sparse vector entry
inline constexpr uint64_t kEdgeVersionBytes = 108;         // + the properties
inline constexpr uint64_t kDeletedVersionBytes = 24;
inline constexpr uint64_t kKeyPairBytes = 24;              // + key length, when the pair is created
inline constexpr uint64_t kTripleBytes = 24;               // triple created
inline constexpr uint64_t kKeyOrTripleStateBytes = 24;     // key or triple slot at a new sequence
inline constexpr uint64_t kAdjacencyStateBytes = 56;       // per adjacency form
inline constexpr uint64_t kPostingStateBytes = 16;
inline constexpr uint64_t kDeclaredIndexBytes = 96;        // + property key and last error length
inline constexpr uint64_t kRouteEntryBytes = 56;           // + property key length
inline constexpr uint64_t kRouteIdBytes = 8;               // each further id of a routing list

// Whether the id's tombstone state visible at the snapshot says deleted; the caller holds the lock.
inline bool tombstone_deleted_at(const TombstoneTable& tombstones, uint64_t id, uint64_t snapshot) {
  // Most memtables tombstone nothing, and a lookup in an empty table still hashes the id.
  if (tombstones.empty()) return false;
  const auto it = tombstones.find(id);
  if (it == tombstones.end()) return false;
  const bool* deleted = it->second.visible_at(snapshot);
  return deleted != nullptr && *deleted;
}

uint64_t node_version_bytes(const NodeVersion& version);
// node_version_bytes of a version holding `record`.
uint64_t node_record_bytes(const NodeRecord& record);
uint64_t edge_version_bytes(const EdgeVersion& version);

// An empty memtable in its lock.
std::shared_ptr<Memtable> new_memtable();

uint64_t memtable_approx_bytes(const Memtable& memtable);
// True when no node and no edge slot exists; tombstones, postings and declared indexes do not
// count, so a memtable that saw only deletions is not empty.
bool memtable_is_empty(const Memtable& memtable);
// The largest id holding a node (edge) slot, whatever its versions say; 0 when there is none.
uint64_t max_memtable_node_id(const Memtable& memtable);
uint64_t max_memtable_edge_id(const Memtable& memtable);

}  // namespace quarvelle
