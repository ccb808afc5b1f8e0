// What one memtable knows about single nodes and edges at a snapshot: records by id, key or
// triple, deletions, label members, visible ids, and the batch steps that answer many ids at
// once for the source list. Merging across memtables and segments (newest first, a deletion in a
// newer source hiding older records) belongs to the callers.
//
// Every operation holds the memtable's read lock for its whole run. Records handed out are
// copies owned by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/label_set.h"
#include "core/prop_value.h"
#include "core/property_selection.h"
#include "core/records.h"
#include "memtable/memtable.h"

namespace quarvelle {

// What an edge operation replaces, as the degree bookkeeping needs it.
struct EdgeReplaceInfo {
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  float weight = 0.0f;
  int64_t valid_to = 0;

  bool operator==(const EdgeReplaceInfo&) const = default;
};

inline constexpr uint64_t kNodeMetaLive = 0;
inline constexpr uint64_t kNodeMetaDeleted = 1;
// Any state but live reads as missing or deleted; result arrays start out missing.
inline constexpr uint64_t kNodeMetaMissing = 2;

struct NodeMeta {
  uint64_t state = kNodeMetaMissing;
  int64_t updated_at = 0;  // this and the fields below mean nothing unless live
  NodeLabelSet labels;
  float weight = 0.0f;

  bool operator==(const NodeMeta&) const = default;
};

// One property of a live node, with what decides whether the node still counts for a find: its
// labels, update time and weight.
struct NodePropertyRead {
  NodeLabelSet labels;
  int64_t updated_at = 0;
  float weight = 0.0f;
  std::optional<PropValue> value;  // absent when the node lacks the key
};

// One request of a batch read: the position in the caller's result array and the id asked for.
struct PositionedId {
  uint64_t position = 0;
  uint64_t id = 0;

  bool operator==(const PositionedId&) const = default;
};

struct PositionedTriple {
  uint64_t position = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;

  bool operator==(const PositionedTriple&) const = default;
};

// A read copies the properties a PropertySelection names (missing keys skipped, repeats stored
// once).

PropertyMap select_properties(const PropertyMap& props, const PropertySelection& selection);

inline constexpr uint8_t kHydrateNoVectors = 0;
inline constexpr uint8_t kHydrateDenseVector = 1;
inline constexpr uint8_t kHydrateSparseVector = 2;
inline constexpr uint8_t kHydrateBothVectors = 3;

struct NodeHydrationOptions {
  PropertySelection props;
  bool include_key = false;
  bool include_created_at = false;
  uint8_t vectors = kHydrateNoVectors;  // 0 none, 1 dense, 2 sparse, 3 both
};

struct EdgeHydrationOptions {
  PropertySelection props;
  bool include_created_at = false;
};

struct HydratedNode {
  std::optional<int64_t> created_at;
  uint64_t id = 0;
  std::optional<std::string> key;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  PropertyMap props;
  int64_t updated_at = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
};

struct HydratedEdge {
  std::optional<int64_t> created_at;
  uint64_t id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint32_t label_id = 0;
  float weight = 0.0f;
  PropertyMap props;
};

HydratedNode hydrate_node(const NodeRecord& record, const NodeHydrationOptions& options);
HydratedEdge hydrate_edge(const EdgeRecord& record, const EdgeHydrationOptions& options);

// --- Point lookups ---

// The live version visible at the snapshot (its `seq` included); a deletion or no visible
// version is absent.
std::optional<NodeRecord> memtable_get_node_at(const Memtable& memtable, uint64_t node_id,
                                               uint64_t snapshot);
std::optional<EdgeRecord> memtable_get_edge_at(const Memtable& memtable, uint64_t edge_id,
                                               uint64_t snapshot);
// The visible version when it is a deletion.
std::optional<DeletionRecord> memtable_node_deletion_at(const Memtable& memtable, uint64_t node_id,
                                                        uint64_t snapshot);
std::optional<DeletionRecord> memtable_edge_deletion_at(const Memtable& memtable, uint64_t edge_id,
                                                        uint64_t snapshot);
// From the tombstone tables, not the versions: true when the visible tombstone state says
// deleted.
bool memtable_node_deleted_at(const Memtable& memtable, uint64_t node_id, uint64_t snapshot);
bool memtable_edge_deleted_at(const Memtable& memtable, uint64_t edge_id, uint64_t snapshot);
// The newest version whatever its sequence, when it is live; older versions are never consulted.
std::optional<EdgeReplaceInfo> memtable_latest_edge(const Memtable& memtable, uint64_t edge_id);
// The live record the key index names for (label, key) at the snapshot, the index trusted as
// memtable_lookup_node_key trusts it. The caller holds the memtable's lock while it reads the
// record; `whole` starts loading the record's out-of-slot memory too, for a caller reading all of it.
const NodeRecord* memtable_keyed_node(const MemtableContents& contents, uint32_t label_id,
                                      std::string_view key, uint64_t snapshot, bool whole);
// Trusts the key index: the record is not checked against the label or key.
std::optional<NodeRecord> memtable_lookup_node_key(const Memtable& memtable, uint32_t label_id,
                                                   std::string_view key, uint64_t snapshot);
// Trusts the triple index: the record is not checked against the endpoints or label.
std::optional<EdgeRecord> memtable_find_edge_by_triple(const Memtable& memtable, uint64_t from,
                                                       uint64_t to, uint32_t label_id,
                                                       uint64_t snapshot);
// Ascending.
std::vector<uint64_t> memtable_node_ids_by_label(const Memtable& memtable, uint32_t label_id,
                                                 uint64_t snapshot);
std::vector<uint64_t> memtable_visible_node_ids(const Memtable& memtable, uint64_t snapshot);

// Calls visit(i, record) for every ids[i] whose version visible at the snapshot is live, in
// input order, under the read lock: the record is the memtable's own, not a copy.
void memtable_visit_node_records(const Memtable& memtable, std::span<const uint64_t> ids,
                                 uint64_t snapshot,
                                 const std::function<void(size_t, const NodeRecord&)>& visit);

// --- Sorted lists shared by the reads at one snapshot (memtable_read_cache.h) ---
// memtable_node_ids_by_label, kept for the snapshot.
SharedIdList memtable_sorted_label_ids(const Memtable& memtable, uint32_t label_id,
                                       uint64_t snapshot);
// The node ids this memtable decides at the snapshot, ascending: a visible version (live or a
// deletion) or a visible tombstone that says deleted. An older source never answers for them.
SharedIdList memtable_known_node_ids(const Memtable& memtable, uint64_t snapshot);

// --- Batch steps ---
// Each answers the requests this memtable knows at the snapshot by writing into `results` at
// their positions, and returns, in input order, the requests it does not know (for the next,
// older source). A deleted id is neither answered nor forwarded. Repeated ids are looked up once.

std::vector<PositionedId> memtable_resolve_node_records(const Memtable& memtable,
                                                        std::span<const PositionedId> requests,
                                                        uint64_t snapshot,
                                                        std::span<std::optional<NodeRecord>> results);
// As memtable_resolve_node_records, with visit(position, record) called under the read lock on
// the memtable's own record (valid for the call only) instead of a copy stored for it.
std::vector<PositionedId> memtable_visit_resolved_node_records(
    const Memtable& memtable, std::span<const PositionedId> requests, uint64_t snapshot,
    const std::function<void(uint64_t, const NodeRecord&)>& visit);
std::vector<PositionedId> memtable_resolve_node_properties(
    const Memtable& memtable, std::span<const PositionedId> requests, uint64_t snapshot,
    std::string_view key, std::span<std::optional<NodePropertyRead>> results);
std::vector<PositionedId> memtable_resolve_edge_records(const Memtable& memtable,
                                                        std::span<const PositionedId> requests,
                                                        uint64_t snapshot,
                                                        std::span<std::optional<EdgeRecord>> results);
std::vector<PositionedId> memtable_resolve_nodes_batch(const Memtable& memtable,
                                                       std::span<const PositionedId> requests,
                                                       const NodeHydrationOptions& options,
                                                       uint64_t snapshot,
                                                       std::span<std::optional<HydratedNode>> results);
std::vector<PositionedId> memtable_resolve_edges(const Memtable& memtable,
                                                 std::span<const PositionedId> requests,
                                                 const EdgeHydrationOptions& options,
                                                 uint64_t snapshot,
                                                 std::span<std::optional<HydratedEdge>> results);
// memtable_latest_edge for a batch, the newest versions whatever their sequence: the info of each
// request whose newest version is live; one whose newest version is a deletion, or that only a
// tombstone marks deleted, is neither answered nor forwarded (as for memtable_edge_deleted_at
// at every sequence).
std::vector<PositionedId> memtable_latest_edge_states(const Memtable& memtable,
                                                      std::span<const PositionedId> requests,
                                                      std::span<std::optional<EdgeReplaceInfo>> results);
// Unlike the other steps, a deletion is written (state kNodeMetaDeleted); the node tombstones
// count too when the versions say nothing.
std::vector<PositionedId> memtable_node_metas(const Memtable& memtable,
                                              std::span<const PositionedId> requests,
                                              uint64_t snapshot, std::span<NodeMeta> results);
// A triple this memtable cleared, or whose edge it deleted, is forwarded: the caller discards
// older answers for edges a newer source deleted.
std::vector<PositionedTriple> memtable_resolve_edge_triples(const Memtable& memtable,
                                                            std::span<const PositionedTriple> requests,
                                                            uint64_t snapshot,
                                                            std::span<std::optional<EdgeRecord>> results);

// --- Whole-memtable tombstone maps (final state, no snapshot): ids whose tombstone and newest
// version both say deleted. ---
absl::flat_hash_map<uint64_t, DeletionRecord> memtable_deleted_node_ids(const Memtable& memtable);
absl::flat_hash_map<uint64_t, DeletionRecord> memtable_deleted_edge_ids(const Memtable& memtable);

}  // namespace quarvelle
