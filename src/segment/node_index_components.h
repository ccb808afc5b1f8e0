// The node lookups a segment answers without decoding records: KeyIndex (node by label and key),
// NodeLabelIndex (nodes by label) and TimestampIndex (nodes by label and update time), their
// payload writers, and the flush job that collects their entries from a frozen memtable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "segment/flush_services.h"
#include "segment/packed_container.h"

namespace quarvelle {

// One (label, key) membership; `key` points into the flush's node map.
struct KeyIndexEntry {
  std::string_view key;
  uint64_t node_id = 0;
  uint32_t entry_size = 0;  // key_index::entry_size of the key
  uint32_t label_id = 0;
};

// The ids of one label, ascending and unique; never empty.
struct LabelGroup {
  uint32_t label_id = 0;
  LargeVector<uint64_t> ids;

  bool operator==(const LabelGroup&) const = default;
};

// One entry of a 20-byte time index (node update times, edge times).
struct TimeIndexEntry {
  int64_t time = 0;
  uint32_t label_id = 0;
  uint64_t id = 0;

  bool operator==(const TimeIndexEntry&) const = default;
};

// Each list already in its payload's order; the writer neither sorts nor checks.
struct NodeIndexInput {
  LargeVector<KeyIndexEntry> key_entries;
  std::vector<LabelGroup> label_groups;
  LargeVector<TimeIndexEntry> time_entries;
};

// u64 G, G entries of (u32 label, u64 postings offset, u32 count), then the u64 ids.
void write_label_index(ComponentPayloadWriter& out, std::span<const LabelGroup> groups);
// u64 N, then N entries of (u32 label, i64 time, u64 id).
void write_time_index_entries(ComponentPayloadWriter& out, std::span<const TimeIndexEntry> entries);

// One packed component of an index family: its kind, the one source group it depends on, its
// writer name and the producer of its payload.
struct IndexComponent {
  ComponentKind kind;
  uint8_t source_group = 0;
  std::string_view writer_name;
  std::function<void(ComponentPayloadWriter&)> produce;
};

// Appends the components in order, each produced once; its digest is completed by the
// container writer's records() or finish().
void append_index_components(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                             std::span<const IndexComponent> components);

// The same for the payloads of a flush, each a pass over lists already in memory: they are
// produced side by side on the pool, a few ahead of the one being appended, so that the
// container is fed at the pace of its copy rather than of each payload's encoding in turn.
// The first failing payload in order has its error rethrown once those before it are appended.
void append_index_components_produced_ahead(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                                            std::span<const IndexComponent> components);

// KeyIndex, NodeLabelIndex and TimestampIndex, in this order, each depending on source group 0;
// the producers read `input`.
std::vector<IndexComponent> node_index_components(const NodeIndexInput& input);

// Appends the node index components.
void write_node_label_key_timestamp_indexes(SegmentCoreWriter& core,
                                            const SourceGroupDigests& groups,
                                            const NodeIndexInput& input);

// --- collecting the entries at flush ---

// One entry per label of every node, in KeyIndex order: label, key bytes (a prefix first), node.
// SerializationError for a key over 65535 bytes; InvalidOperation when two live nodes share a
// (label, key) pair.
LargeVector<KeyIndexEntry> collect_node_key_entries(const FlushNodeMap& nodes);
// Puts key entries in that order and refuses two live nodes sharing a (label, key) pair, as
// above; entries equal in label, key and node are not a duplicate.
void sort_and_check_node_key_entries(LargeVector<KeyIndexEntry>& entries);

// The present node label memberships, label ascending, ids ascending. Takes the read lock.
std::vector<LabelGroup> snapshot_node_label_groups(const Memtable& memtable);
// The present node time postings in TimestampIndex order. Takes the read lock.
LargeVector<TimeIndexEntry> snapshot_node_time_entries(const Memtable& memtable);

// The property sidecars of one target through the writer of the secondary-index subsystem: none
// without declarations; InvalidOperation when there are declarations but no writer. The
// statistics come back ordered by index id.
PropertySidecarResult write_flush_property_sidecars(const PropertySidecarRequest& request,
                                                    const FlushPropertySidecarWriter* writer);

struct FlushSideInput {
  std::filesystem::path segment_dir;
  uint64_t segment_id = 0;
  const Memtable* memtable = nullptr;
  std::span<const SecondaryIndexDeclaration* const> equality;
  std::span<const SecondaryIndexDeclaration* const> range;
  SourceGroupDigests groups{};
  const FlushPropertySidecarWriter* sidecars = nullptr;
};

// The property sidecars of `target` for one side of a flush, whose sidecars depend on the side's
// source group `group`.
PropertySidecarResult write_side_property_sidecars(const FlushSideInput& side,
                                                   SecondaryIndexTarget::Entity target,
                                                   uint8_t group);

struct NodeSideOutput {
  std::vector<ComponentRecord> records;
  std::vector<IndexPlannerStatsRef> equality_index_stats;
  std::vector<IndexPlannerStatsRef> range_index_stats;
};

// Key entries (checked first, before any snapshot), label groups and time entries.
NodeIndexInput collect_flush_node_index_input(const FlushNodeMap& nodes, const Memtable& memtable);

// The node property sidecars.
NodeSideOutput build_flush_node_side(const FlushSideInput& input);

}  // namespace quarvelle
