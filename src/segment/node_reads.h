// Nodes out of one open segment: NodeMetadata rows, whole node records with their vectors and
// write sequence, batches by id, KeyIndex and label posting lookups, and the partial reads that
// take only some fields or one property of a record. Everything reads the mapped payloads through
// the checked reads; failures are CorruptRecord, absence is never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/records.h"
#include "memtable/memtable_read.h"
#include "segment/segment_view.h"

namespace quarvelle {

struct NodeMetadataHeader {
  uint64_t row_count = 0;
  uint64_t fixed_entry_size = 48;
  uint64_t label_offset_entry_size = 8;
  uint64_t fixed_table_offset = 48;
  uint64_t label_offset_table_offset = 48;
  uint64_t label_id_region_offset = 48;
  uint64_t label_id_count = 0;
  bool operator==(const NodeMetadataHeader&) const = default;
};

// A row's fixed entry: what a reader that asks nothing of the labels takes, without the label
// set a whole row carries (most of the row's size, zeroed and copied for nothing there).
struct NodeMetadataFields {
  uint64_t node_id = 0;
  uint64_t data_offset = 0;
  uint32_t data_len = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  uint16_t key_len = 0;
  uint64_t write_seq = 0;
  bool operator==(const NodeMetadataFields&) const = default;
};

struct NodeMetadataRow : NodeMetadataFields {
  NodeLabelSet labels;
  bool operator==(const NodeMetadataRow&) const = default;
};

// Nothing for a payload shorter than 8 bytes.
std::optional<NodeMetadataHeader> parse_node_metadata_header(ByteSpan payload);
NodeMetadataRow read_node_metadata_row(ByteSpan payload, const NodeMetadataHeader& header,
                                       uint64_t row);
// The row's fixed entry alone: a reader that asks nothing of the labels saves the two loads of
// the label offsets and ids. Fails as read_node_metadata_row does there.
NodeMetadataFields read_node_metadata_fields(ByteSpan payload, const NodeMetadataHeader& header,
                                             uint64_t row);
NodeMetadataRow node_metadata_view(const SegmentView& view, uint64_t row);
// Starts the loads read_node_metadata_row will make of the row (its fixed entry and its label
// offsets), for callers that read several rows and want their misses to overlap. Reads nothing.
void prefetch_node_metadata_row(ByteSpan payload, const NodeMetadataHeader& header, uint64_t row);
// The second half of those loads: the row's label ids, found through its label offsets (read
// here, so call it once prefetch_node_metadata_row's loads have had time to land). Reads nothing
// outside the payload and fails on nothing.
void prefetch_node_label_ids(ByteSpan payload, const NodeMetadataHeader& header, uint64_t row);
// The write sequence of one row, with the fixed entry's checks only: a record read needs nothing
// else of the row, and skipping its label region saves two cache misses per read.
uint64_t read_node_metadata_write_seq(ByteSpan payload, const NodeMetadataHeader& header,
                                      uint64_t row);

// --- whole records ---

struct NodeRecordLocation {
  uint64_t index = 0;
  uint64_t offset = 0;
  bool operator==(const NodeRecordLocation&) const = default;
};

std::optional<NodeRecordLocation> find_node_record_offset(const SegmentView& view, uint64_t id);
// The record (no vectors, seq 0) and the offset just past it.
std::pair<NodeRecord, uint64_t> decode_full_node_record(ByteSpan payload, uint64_t offset,
                                                        uint64_t id);

struct NodeVectorSlice {
  uint8_t flags = 0;
  uint64_t dense_offset = 0;
  uint32_t dense_len = 0;
  uint64_t sparse_offset = 0;
  uint32_t sparse_len = 0;
};
// Row `index` of a NodeVectorMetadata payload; the row count is not consulted (the open matched it
// to the node count).
NodeVectorSlice node_vector_metadata_slice(ByteSpan payload, uint64_t index);
NodeVectorSlice node_vector_metadata_slice(const SegmentView& view, uint64_t index);
void read_node_vector_metadata(const SegmentView& view, uint64_t index, NodeRecord& record);
std::optional<DenseVector> read_node_dense_vector(const SegmentView& view, uint64_t offset,
                                                  uint64_t count);
std::optional<SparseVector> read_node_sparse_vector(const SegmentView& view, uint64_t offset,
                                                    uint64_t count);

// The whole node with its vectors and, as `seq`, its write sequence; absent when tombstoned here
// or unknown to the segment.
std::optional<NodeRecord> read_node_by_id(const SegmentView& view, uint64_t id);
// The stored record of the id, tombstones not consulted (the caller has), constructed in `out`
// (empty on entry); false when the segment holds no record of the id.
bool read_stored_node_into(const SegmentView& view, uint64_t id, std::optional<NodeRecord>& out);

// Whether a batch of probes over a sorted table of u64-keyed rows walks the table (true) or
// binary-searches each probe (false).
bool find_rows_in_sorted_table(ByteSpan payload, uint64_t table_offset, uint64_t row_count,
                               uint64_t stride, uint64_t distinct, uint64_t min_key,
                               uint64_t max_key);
// Where such a walk starts: the first row whose key is not below `key` (binary search), so that
// a batch deep in the table does not walk the rows before it.
uint64_t first_row_not_below(ByteSpan payload, uint64_t table_offset, uint64_t row_count,
                             uint64_t stride, uint64_t key);

// One segment's step of a batch read across sources. `pending` is sorted by id; pairs this
// segment decides (tombstoned or found) are removed from it, found records stored at their
// position in `results`.
void segment_resolve_node_records(const SegmentView& view, std::vector<PositionedId>& pending,
                                  std::vector<std::optional<NodeRecord>>& results);
// The same step reading only what NodePropertyRead holds, with the value of `key`.
void segment_resolve_node_properties(const SegmentView& view, std::vector<PositionedId>& pending,
                                     std::string_view key,
                                     std::span<std::optional<NodePropertyRead>> results);

// What one segment's own record says of a node in an equality check.
enum class StoredMatch : uint8_t {
  Unread,    // not located here this way: the caller reads the node across sources
  Rejected,  // the record lacks the label, or `key` with a value equal to the wanted one
  Matched,
};

// For each ids[i] (ascending), the segment's record checked against (label, key = value) as a
// batch read would check it: the record's value is compared with prop_values_equal, and its
// labels are decoded with the same checks. Meant for ids the segment decides, so nothing else
// is consulted; ids the segment tombstones, lacks or cannot locate without a failing read are
// Unread. out has ids.size() entries.
void segment_match_node_property(const SegmentView& view, std::span<const uint64_t> ids,
                                 uint32_t label_id, std::string_view key, const PropValue& value,
                                 std::span<StoredMatch> out);

// The two prefetch passes of a batch read, for a caller about to read one batch segment after
// segment: the first asks memory for the record-table row where each search of `ids` starts,
// the second (once those rows have landed) for the records of the ids whose rows it finds
// there, so that the misses of every segment overlap instead of queueing one segment at a time.
// Both read only bytes inside the table and change no answer. The first leaves in rows[i] (rows
// has ids.size() entries) the row it asked for ids[i], or kNoGuessedRow, for the second to read.
inline constexpr uint64_t kNoGuessedRow = UINT64_MAX;
void prefetch_node_record_rows(const SegmentView& view, std::span<const uint64_t> ids,
                               std::span<uint64_t> rows);
void prefetch_guessed_node_records(const SegmentView& view, std::span<const uint64_t> ids,
                                   std::span<const uint64_t> rows);

// The fields of a stored node record that a node filter reads, as views of the mapped record:
// nothing is decoded beyond the fixed fields until a property is asked for.
struct StoredNodeFields {
  uint64_t id = 0;
  NodeLabelSet labels;
  int64_t updated_at = 0;
  float weight = 0.0f;
  std::string_view key;
  ByteSpan props;         // the encoded property map
  uint64_t props_at = 0;  // its offset in the record payload, for messages
};
// Calls visit(i, fields) for every pending[i] (sorted by id) the segment holds a record of and
// does not tombstone; CorruptRecord for a damaged record. Leaves `pending` as it is.
void segment_visit_node_fields(const SegmentView& view, std::vector<PositionedId>& pending,
                               const std::function<void(size_t, const StoredNodeFields&)>& visit);
// The value of `key` in the record's property map, none when the map lacks it.
std::optional<PropValue> stored_node_property(const StoredNodeFields& fields, std::string_view key);
// The values of several keys in one pass: out[i] for keys[i].
void stored_node_properties(const StoredNodeFields& fields, std::span<const std::string> keys,
                            std::span<std::optional<PropValue>> out);

// --- key index and label postings ---

struct KeyProbe {
  uint64_t probe_index = 0;
  uint32_t label_id = 0;
  std::string key;
};
struct KeyMatch {
  uint64_t probe_index = 0;
  uint64_t node_id = 0;
  bool operator==(const KeyMatch&) const = default;
};
// Probes sorted in (label, key) order; one match at most per probe, in probe order.
std::vector<KeyMatch> lookup_key_index(const SegmentView& view, std::span<const KeyProbe> probes);

struct LabelPostingRange {
  uint64_t offset = 0;
  uint64_t count = 0;
  bool operator==(const LabelPostingRange&) const = default;
};
std::optional<LabelPostingRange> label_index_postings(ByteSpan payload, uint32_t label_id);
std::vector<uint64_t> collect_label_index_ids(ByteSpan payload, uint32_t label_id,
                                              const TombstoneMap& excluded);

struct SegmentPostingRange {
  const SegmentView* view = nullptr;
  uint64_t offset = 0;
  uint64_t count = 0;
};
using LabelPostingList = std::variant<std::vector<uint64_t>, SegmentPostingRange>;
std::optional<uint64_t> posting_id_at(const LabelPostingList& list, uint64_t i);

using NodeIdSource = std::variant<std::vector<uint64_t>, const SegmentView*>;
std::optional<uint64_t> segment_node_id_at(const NodeIdSource& source, uint64_t i);

// --- partial reads ---

// A found node's slot: live, with the row's labels, update time and weight.
void fill_node_meta(NodeMeta& slot, const NodeMetadataRow& row);
// NodeMeta slots from the metadata rows alone; `pairs` sorted by id. A found slot becomes live.
void read_node_selected_fields(const SegmentView& view, std::span<const PositionedId> pairs,
                               std::span<NodeMeta> slots);
std::optional<uint64_t> find_node_metadata_row(ByteSpan payload, const NodeMetadataHeader& header,
                                               uint64_t node_id);

struct NodeFieldRequest {
  PropertySelection props;
  bool include_key = false;
  bool include_created_at = false;
  uint8_t vectors = 0;  // bit 0 dense, bit 1 sparse
};
struct NodeViewFields {
  uint64_t node_id = 0;
  NodeLabelSet labels;
  int64_t updated_at = 0;
  float weight = 0.0f;
  std::optional<int64_t> created_at;
  std::optional<std::string> key;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  PropertyMap props;
};
// Whether read_node_for_view reads the node's record for `request` (and not only its row).
bool node_view_reads_record(const NodeFieldRequest& request);
// Starts the load of the start of the row's record, for callers that read several records and
// want their misses to overlap. Reads nothing.
void prefetch_node_record(const SegmentView& view, const NodeMetadataFields& row);
NodeViewFields read_node_for_view(const SegmentView& view, uint64_t index,
                                  const NodeMetadataRow& row, const NodeFieldRequest& request);

// The values of `keys` (ascending, distinct, not empty) in the row's record, read and checked
// exactly as read_node_for_view reads a selection of those keys alone, and failing with the same
// CorruptRecord texts: out[i] receives the value of keys[i], none when the record lacks it. No
// property map is built.
void read_node_selected_values(const SegmentView& view, const NodeMetadataFields& row,
                               std::span<const std::string> keys,
                               std::span<std::optional<PropValue>> out);

std::optional<PropValue> decode_node_targeted_property(const SegmentView& view, uint64_t node_id,
                                                       uint64_t offset, std::string_view key);
std::optional<PropValue> decode_edge_targeted_property(const SegmentView& view, uint64_t edge_id,
                                                       uint64_t offset, std::string_view key);

// The properties of a record as a selection asks: nothing, the listed keys, or all. `kind` is
// "node" or "edge" and with `id` only names the record in messages.
PropertyMap decode_selected_props(ByteSpan payload, uint64_t length_offset, uint64_t props_offset,
                                  std::string_view kind, uint64_t id,
                                  const PropertySelection& selection);

}  // namespace quarvelle
