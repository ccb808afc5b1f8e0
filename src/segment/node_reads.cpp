#include "segment/node_reads.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/numeric.h"
#include "core/prop_codec.h"
#include "core/sorted_search.h"
#include "segment/node_metadata_layout.h"
#include "segment/key_index_layout.h"
#include "segment/record_layout.h"
#include "segment/vector_metadata_layout.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"
#include "util/prefetch.h"

namespace quarvelle {

namespace {

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

bool valid_utf8(ByteSpan bytes) {
  try {
    MsgpackReader::check_utf8(bytes);
    return true;
  } catch (const MsgpackError&) {
    return false;
  }
}

// The walk-or-search cost rule over positions of a sorted table whose keys compare by `less`
// against a probe: walk when 4 * D * bits(n - 1) exceeds the probed span (at least D).
template <typename LowerBound, typename UpperBound>
bool walk_is_cheaper(uint64_t n, uint64_t distinct, LowerBound lower, UpperBound upper) {
  if (distinct < 3 || n < 2) return false;
  const uint64_t lo = lower();
  const uint64_t hi = upper();
  uint64_t span = hi > lo ? hi - lo : 0;
  span = std::max(span, distinct);
  const uint64_t bits = 64 - static_cast<uint64_t>(std::countl_zero(n - 1));
  uint64_t db;
  uint64_t cost;
  if (mul_overflows(distinct, bits, db) || db >= (uint64_t{1} << 62)) {
    cost = kMaxU64;
  } else {
    cost = 4 * db;
  }
  return cost > span;
}

uint64_t row_key(ByteSpan payload, uint64_t table_offset, uint64_t stride, uint64_t row) {
  uint64_t at;
  if (mul_overflows(stride, row, at) || add_overflows(at, table_offset, at)) corrupt("u64 offset overflow");
  return read_u64_at(payload, at);
}

// The first row in [0, n) whose key satisfies !(key < probe) (or key > probe for upper).
uint64_t partition_rows(ByteSpan payload, uint64_t h, uint64_t s, uint64_t n, uint64_t probe,
                        bool upper) {
  return interpolated_partition(n, probe, upper,
                                [&](uint64_t row) { return row_key(payload, h, s, row); });
}

// --- the node record walk shared by the record, view and targeted reads ---

struct NodeRecordSpans {
  uint64_t label_count = 0;
  uint64_t key_start = 0;
  uint64_t key_end = 0;
};

// Label count, key length and key end of the record at `o`; `label_error` renders an invalid
// label count.
template <typename LabelError>
NodeRecordSpans walk_node_record(ByteSpan payload, uint64_t o, LabelError label_error) {
  NodeRecordSpans s;
  s.label_count = read_u8_at(payload, o + node_record::kLabelCountAt);
  if (s.label_count == 0 || s.label_count > kMaxNodeLabels) label_error(s.label_count);
  // o < payload size: no overflow
  const uint64_t key_len_at = o + node_record::key_len_at(s.label_count);
  const uint16_t key_len = read_u16_at(payload, key_len_at);
  s.key_start = key_len_at + node_record::kKeyLenSize;
  s.key_end = s.key_start + key_len;
  return s;
}

std::string node_key_at(ByteSpan payload, const NodeRecordSpans& s) {
  const ByteSpan key = read_byte_slice_at(payload, s.key_start, s.key_end - s.key_start);
  if (!valid_utf8(key)) corrupt(fmt::format("invalid UTF-8 in node key at offset {}", s.key_start));
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

NodeRecord decode_and_attach(const SegmentView& view, std::optional<NodeMetadataHeader>& header,
                             uint64_t id, const NodeRecordLocation& at) {
  const ByteSpan meta = component_bytes(view.node_metadata);
  if (!header) {
    header = parse_node_metadata_header(meta);
    if (!header) corrupt("node metadata payload is missing");
  }
  // The record and its metadata row are both known now: start the row's load so that its miss
  // overlaps the record's instead of following it.
  const uint64_t row_at = header->fixed_table_offset + at.index * header->fixed_entry_size;
  if (row_at < meta.size()) prefetch_line(meta.data() + row_at);
  NodeRecord record = decode_full_node_record(component_bytes(view.node_records), at.offset, id).first;
  read_node_vector_metadata(view, at.index, record);
  record.seq = read_node_metadata_write_seq(meta, *header, at.index);
  return record;
}

// --- KeyIndex entries ---

struct KeyEntry {
  uint64_t at = 0;
  uint32_t label = 0;
  ByteSpan key;
};

KeyEntry key_entry(ByteSpan payload, uint64_t i) {
  using namespace key_index;
  if (i > (kMaxU64 - kOffsetsAt - kOffsetSize) / kOffsetSize) corrupt("u64 offset overflow");
  KeyEntry e;
  e.at = read_u64_at(payload, offset_slot_at(i));
  e.label = read_u32_at(payload, e.at + kLabelIdAt);
  if (e.at > kMaxU64 - kKeyAt) corrupt("u16 offset overflow");
  const uint16_t len = read_u16_at(payload, e.at + kKeyLenAt);
  e.key = read_byte_slice_at(payload, e.at + kKeyAt, len);
  if (!valid_utf8(e.key)) {
    corrupt(fmt::format("invalid UTF-8 in key index at offset {}", e.at + kKeyAt));
  }
  return e;
}

int compare_key(const KeyEntry& e, const KeyProbe& p) {
  if (e.label != p.label_id) return e.label < p.label_id ? -1 : 1;
  const auto pk = std::span(reinterpret_cast<const uint8_t*>(p.key.data()), p.key.size());
  const auto c = std::lexicographical_compare_three_way(e.key.begin(), e.key.end(), pk.begin(), pk.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool same_probe(const KeyProbe& a, const KeyProbe& b) { return a.label_id == b.label_id && a.key == b.key; }

std::optional<uint64_t> search_key(ByteSpan payload, uint64_t n, const KeyProbe& p) {
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const KeyEntry e = key_entry(payload, mid);
    const int c = compare_key(e, p);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid;
    } else {
      return read_u64_at(payload, e.at + key_index::kNodeIdAt);
    }
  }
  return std::nullopt;
}

// The first entry not below (upper: above) the probe.
uint64_t partition_keys(ByteSpan payload, uint64_t n, const KeyProbe& p, bool upper) {
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = compare_key(key_entry(payload, mid), p);
    if (upper ? c <= 0 : c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

struct LabelEntry {
  uint64_t offset = 0;
  uint64_t count = 0;
};

std::optional<LabelEntry> find_label_entry(ByteSpan payload, uint32_t label_id) {
  using namespace label_index;
  if (payload.size() < kGroupsAt) return std::nullopt;
  const uint64_t groups = read_u64_at(payload, kGroupCountAt);
  uint64_t lo = 0;
  uint64_t hi = groups;
  while (lo < hi) {
    const uint64_t g = lo + (hi - lo) / 2;
    if (g > (kMaxU64 - kGroupsAt - kGroupSize) / kGroupSize) corrupt("u64 offset overflow");
    const uint64_t at = group_at(g);
    const uint32_t label = read_u32_at(payload, at + kLabelIdAt);
    if (label < label_id) {
      lo = g + 1;
    } else if (label > label_id) {
      hi = g;
    } else {
      return LabelEntry{read_u64_at(payload, at + kPostingsOffsetAt),
                        read_u32_at(payload, at + kPostingCountAt)};
    }
  }
  return std::nullopt;
}

uint64_t posting_at(ByteSpan payload, uint64_t p, uint64_t i) {
  uint64_t at;
  using label_index::kPostingSize;
  if (i > kMaxU64 / kPostingSize || add_overflows(p, kPostingSize * i, at)) {
    corrupt("u64 offset overflow");
  }
  return read_u64_at(payload, at);
}

// The message prefix is built only on failure: decoding runs once per record read.
template <typename Prefix, typename F>
auto decode_props_with(uint64_t at, Prefix&& prefix, F&& decode) {
  try {
    return decode();
  } catch (const MsgpackError& e) {
    corrupt(fmt::format("{} at offset {}: {}", prefix(), at, e.what()));
  }
}

// The validated label set of the node record at `o`.
NodeLabelSet decode_node_labels(ByteSpan payload, uint64_t o, uint64_t id) {
  const uint64_t n = read_u8_at(payload, o + node_record::kLabelCountAt);
  if (n == 0 || n > kMaxNodeLabels) {
    corrupt(fmt::format("node record {} has invalid label count {}", id, n));
  }
  std::array<uint32_t, kMaxNodeLabels> ids{};
  for (uint64_t k = 0; k < n; ++k) {
    ids[k] = read_u32_at(payload, o + node_record::kLabelsAt + node_record::kLabelIdSize * k);
    if (k > 0 && ids[k] <= ids[k - 1]) {
      corrupt(fmt::format("node record {} label IDs must be sorted ascending and unique", id));
    }
  }
  try {
    return validate_node_label_set(std::span(ids.data(), n));
  } catch (const EngineError& e) {
    corrupt(fmt::format("invalid label set on node record {}: {}", id, e.display()));
  }
}

// The value of `key` in the property map of the node record walked as `s`.
std::optional<PropValue> node_property_at(ByteSpan payload, const NodeRecordSpans& s,
                                          uint64_t node_id, std::string_view key) {
  read_byte_slice_at(payload, s.key_start, s.key_end - s.key_start);
  const uint32_t len = read_u32_at(payload, s.key_end + node_record::kPropLenAt);
  const ByteSpan props = read_byte_slice_at(payload, s.key_end + node_record::kPropsAt, len);
  return decode_props_with(
      s.key_end + node_record::kPropsAt,
      [&] { return fmt::format("node {} targeted props decode", node_id); }, [&] {
        std::optional<PropValue> value;
        if (decode_scalar_property_for_key(props, key, value)) return value;
        MsgpackReader reader(props);
        return decode_property_for_key(reader, key);
      });
}

// Whether the node record at `o` carries `label_id`: the reads and checks of
// decode_node_labels without building the set. Anything it would refuse is left to it, so that
// the error is its own.
bool node_has_label(ByteSpan payload, uint64_t o, uint64_t id, uint32_t label_id) {
  const uint64_t n = read_u8_at(payload, o + node_record::kLabelCountAt);
  if (n == 0 || n > kMaxNodeLabels) return decode_node_labels(payload, o, id).contains(label_id);
  bool found = false;
  uint32_t previous = 0;  // no label id is 0, so the first one must exceed it too
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t label = read_u32_at(payload, o + node_record::kLabelsAt + node_record::kLabelIdSize * k);
    if (label <= previous) return decode_node_labels(payload, o, id).contains(label_id);
    found |= label == label_id;
    previous = label;
  }
  return found;
}

// Whether the value of `key` in the node record walked as `s` equals `value`: the reads of
// node_property_at, with the stored value compared where it lies when its map is all scalars.
bool node_property_equals_at(ByteSpan payload, const NodeRecordSpans& s, uint64_t node_id,
                             std::string_view key, const PropValue& value) {
  read_byte_slice_at(payload, s.key_start, s.key_end - s.key_start);
  const uint32_t len = read_u32_at(payload, s.key_end + node_record::kPropLenAt);
  const ByteSpan props = read_byte_slice_at(payload, s.key_end + node_record::kPropsAt, len);
  if (const std::optional<bool> equal = scalar_property_equals(props, key, value)) return *equal;
  const std::optional<PropValue> stored = decode_props_with(
      s.key_end + node_record::kPropsAt,
      [&] { return fmt::format("node {} targeted props decode", node_id); }, [&] {
        MsgpackReader reader(props);
        return decode_property_for_key(reader, key);
      });
  return stored && prop_values_equal(*stored, value);
}

}  // namespace

// --- NodeMetadata ---

std::optional<NodeMetadataHeader> parse_node_metadata_header(ByteSpan payload) {
  using namespace node_metadata;
  const uint64_t len = payload.size();
  if (len < 8) return std::nullopt;
  NodeMetadataHeader h;
  h.row_count = read_u64_at(payload, kRowCountAt);
  if (h.row_count == 0) return h;
  if (len < kHeaderSize) {
    corrupt(fmt::format("node metadata header length {} is shorter than {}", len, kHeaderSize));
  }
  h.fixed_entry_size = read_u16_at(payload, kRowSizeAt);
  if (h.fixed_entry_size != kRowSize) {
    corrupt(fmt::format("unsupported node metadata fixed entry size {}, expected {}",
                        h.fixed_entry_size, kRowSize));
  }
  h.label_offset_entry_size = read_u16_at(payload, kLabelOffsetEntrySizeAt);
  if (h.label_offset_entry_size != kLabelOffsetEntrySize) {
    corrupt(fmt::format("unsupported node metadata label offset entry size {}, expected {}",
                        h.label_offset_entry_size, kLabelOffsetEntrySize));
  }
  h.fixed_table_offset = read_u64_at(payload, kFixedTableOffsetAt);
  h.label_offset_table_offset = read_u64_at(payload, kLabelOffsetTableOffsetAt);
  h.label_id_region_offset = read_u64_at(payload, kLabelIdRegionOffsetAt);
  h.label_id_count = read_u64_at(payload, kLabelIdCountAt);
  uint64_t fixed_size;
  uint64_t offsets_count;
  uint64_t offsets_size;
  uint64_t ids_size;
  if (mul_overflows(h.row_count, kRowSize, fixed_size)) corrupt("node metadata fixed table overflow");
  if (add_overflows(h.row_count, 1, offsets_count)) corrupt("node metadata label offset count overflow");
  if (mul_overflows(offsets_count, kLabelOffsetEntrySize, offsets_size)) {
    corrupt("node metadata label offset table overflow");
  }
  if (mul_overflows(h.label_id_count, kLabelIdSize, ids_size)) {
    corrupt("node metadata label ID region overflow");
  }
  const std::array<std::tuple<uint64_t, uint64_t, const char*>, 3> tables = {{
      {h.fixed_table_offset, fixed_size, "node metadata fixed table"},
      {h.label_offset_table_offset, offsets_size, "node metadata label offset table"},
      {h.label_id_region_offset, ids_size, "node metadata label ID region"},
  }};
  for (const auto& [start, size, name] : tables) {
    uint64_t end;
    if (add_overflows(start, size, end)) corrupt(fmt::format("{} range overflow", name));
    if (end > len) corrupt(fmt::format("{} exceeds payload length", name));
  }
  uint64_t max_labels;
  if (!mul_overflows(h.row_count, 10, max_labels) && h.label_id_count > max_labels) {
    corrupt(fmt::format("node metadata label ID count {} exceeds maximum {}", h.label_id_count,
                        max_labels));
  }
  const uint64_t first = read_u64_at(payload, h.label_offset_table_offset);
  if (first != 0) corrupt(fmt::format("node metadata first label offset must be 0, got {}", first));
  // The table lies inside the payload, so its last entry's position cannot overflow.
  const uint64_t terminal =
      read_u64_at(payload, h.label_offset_table_offset + h.row_count * kLabelOffsetEntrySize);
  if (terminal != h.label_id_count) {
    corrupt(fmt::format("node metadata terminal label offset {} does not match label ID count {}",
                        terminal, h.label_id_count));
  }
  return h;
}

namespace {

// The offset of row i's fixed entry.
uint64_t node_metadata_fixed_entry(const NodeMetadataHeader& h, uint64_t i) {
  if (i >= h.row_count) {
    corrupt(fmt::format("node metadata index {} out of bounds for count {}", i, h.row_count));
  }
  uint64_t t;
  if (mul_overflows(i, h.fixed_entry_size, t) || add_overflows(t, h.fixed_table_offset, t)) {
    corrupt("node metadata fixed entry offset overflow");
  }
  return t;
}

}  // namespace

uint64_t read_node_metadata_write_seq(ByteSpan payload, const NodeMetadataHeader& h, uint64_t i) {
  const uint64_t t = node_metadata_fixed_entry(h, i);
  if (t > kMaxU64 - node_metadata::kWriteSeqAt) corrupt("u64 offset overflow");
  return read_u64_at(payload, t + node_metadata::kWriteSeqAt);
}

namespace {

// Where the fields a row read takes end (its reserved bytes follow).
constexpr uint64_t kMetadataFieldsEnd = node_metadata::kWriteSeqAt + 8;

// Whether [at, at + n) lies inside the payload.
bool inside(ByteSpan payload, uint64_t at, uint64_t n) { return at <= payload.size() && n <= payload.size() - at; }

// A field of a run the caller has found inside the payload (kChecked false), or a checked read.
template <bool kChecked, LeField T>
[[gnu::always_inline]] inline T field_at(ByteSpan payload, uint64_t at) {
  if constexpr (kChecked) {
    return read_le_at<T, SegmentShortRead>(payload, at);
  } else {
    return get_le<T>(payload.data() + at);
  }
}

// The fixed fields of the row at `t`.
template <bool kChecked>
void read_metadata_fields(ByteSpan payload, uint64_t t, NodeMetadataFields& row) {
  using namespace node_metadata;
  row.node_id = field_at<kChecked, uint64_t>(payload, t + kNodeIdAt);
  row.data_offset = field_at<kChecked, uint64_t>(payload, t + kRecordOffsetAt);
  row.data_len = field_at<kChecked, uint32_t>(payload, t + kRecordLenAt);
  row.updated_at = field_at<kChecked, int64_t>(payload, t + kUpdatedAtAt);
  row.weight = field_at<kChecked, float>(payload, t + kWeightAt);
  row.key_len = field_at<kChecked, uint16_t>(payload, t + kKeyLenAt);
  row.write_seq = field_at<kChecked, uint64_t>(payload, t + kWriteSeqAt);
}

// The n label ids from position `start` of the label id region, checked to be ascending.
template <bool kChecked>
void read_metadata_label_ids(ByteSpan payload, const NodeMetadataHeader& h, uint64_t start, uint64_t n,
                             std::array<uint32_t, kMaxNodeLabels>& ids) {
  using namespace node_metadata;
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t at;
    if (mul_overflows(start + k, kLabelIdSize, at) || add_overflows(at, h.label_id_region_offset, at)) {
      corrupt("node metadata label ID offset overflow");
    }
    ids[k] = field_at<kChecked, uint32_t>(payload, at);
    if (k > 0 && ids[k] <= ids[k - 1]) corrupt("node metadata label IDs must be sorted ascending and unique");
  }
}

}  // namespace

NodeMetadataFields read_node_metadata_fields(ByteSpan payload, const NodeMetadataHeader& h, uint64_t i) {
  const uint64_t t = node_metadata_fixed_entry(h, i);
  NodeMetadataFields row;
  using namespace node_metadata;
  // Each run is checked once where it lies inside the payload (always, under a header the open
  // parsed); a run that does not is read field by field, so that it fails at the field it did.
  if (inside(payload, t, kMetadataFieldsEnd)) {
    read_metadata_fields<false>(payload, t, row);
  } else {
    read_metadata_fields<true>(payload, t, row);
  }
  return row;
}

NodeMetadataRow read_node_metadata_row(ByteSpan payload, const NodeMetadataHeader& h, uint64_t i) {
  NodeMetadataRow row;
  static_cast<NodeMetadataFields&>(row) = read_node_metadata_fields(payload, h, i);
  using namespace node_metadata;
  uint64_t p;
  if (mul_overflows(i, h.label_offset_entry_size, p) || add_overflows(p, h.label_offset_table_offset, p)) {
    corrupt("node metadata label offset entry overflow");
  }
  const bool offsets_inside = inside(payload, p, 2 * kLabelOffsetEntrySize);
  const uint64_t start = offsets_inside ? get_le<uint64_t>(payload.data() + p) : read_u64_at(payload, p);
  if (p > kMaxU64 - kLabelOffsetEntrySize) corrupt("u64 offset overflow");
  const uint64_t end = offsets_inside ? get_le<uint64_t>(payload.data() + p + kLabelOffsetEntrySize)
                                      : read_u64_at(payload, p + kLabelOffsetEntrySize);
  if (end < start) {
    corrupt(fmt::format("node metadata label offsets are not monotonic at row {}: {} > {}", i,
                        start, end));
  }
  if (end > h.label_id_count) {
    corrupt(fmt::format("node metadata label end {} exceeds label ID count {}", end, h.label_id_count));
  }
  const uint64_t n = end - start;
  if (n == 0 || n > kMaxNodeLabels) {
    corrupt(fmt::format("node metadata row {} has invalid label count {}", i, n));
  }
  std::array<uint32_t, kMaxNodeLabels> ids{};
  // end <= label_id_count <= kMaxU64 / 4 past a parsed header; the run check guards the rest.
  uint64_t ids_at = 0;
  const bool ids_inside = end <= kMaxU64 / kLabelIdSize &&
                          !add_overflows(h.label_id_region_offset, start * kLabelIdSize, ids_at) &&
                          inside(payload, ids_at, n * kLabelIdSize);
  if (ids_inside) {
    read_metadata_label_ids<false>(payload, h, start, n, ids);
  } else {
    read_metadata_label_ids<true>(payload, h, start, n, ids);
  }
  try {
    row.labels = validate_node_label_set(std::span(ids.data(), n));
  } catch (const EngineError& e) {
    corrupt(fmt::format("invalid node metadata label set: {}", e.display()));
  }
  return row;
}

NodeMetadataRow node_metadata_view(const SegmentView& view, uint64_t row) {
  const ByteSpan payload = component_bytes(view.node_metadata);
  const std::optional<NodeMetadataHeader> h = parse_node_metadata_header(payload);
  if (!h) corrupt("node metadata payload is missing");
  return read_node_metadata_row(payload, *h, row);
}

// --- whole records ---

std::optional<NodeRecordLocation> find_node_record_offset(const SegmentView& view, uint64_t id) {
  using namespace record_table;
  const ByteSpan payload = component_bytes(view.node_records);
  if (payload.size() < kCountSize) return std::nullopt;
  const std::optional<uint64_t> row = find_u64_keyed_row(
      payload, kIndexAt, kIndexEntrySize, read_u64_at(payload, kCountAt), id, "u64 offset overflow");
  if (!row) return std::nullopt;
  return NodeRecordLocation{*row, read_u64_at(payload, entry_offset_at(*row))};
}

std::pair<NodeRecord, uint64_t> decode_full_node_record(ByteSpan payload, uint64_t o, uint64_t id) {
  NodeRecord record;
  record.id = id;
  record.labels = decode_node_labels(payload, o, id);
  const NodeRecordSpans s = walk_node_record(payload, o, [](uint64_t) {});
  record.key = node_key_at(payload, s);
  using namespace node_record;
  const uint64_t e = s.key_end;
  record.created_at = read_i64_at(payload, e + kCreatedAtAt);
  record.updated_at = read_i64_at(payload, e + kUpdatedAtAt);
  record.weight = read_f32_at(payload, e + kWeightAt);
  const uint32_t prop_len = read_u32_at(payload, e + kPropLenAt);
  const ByteSpan props = read_byte_slice_at(payload, e + kPropsAt, prop_len);
  record.props = decode_props_with(
      e + kPropsAt, [] { return "node props decode"; }, [&] { return decode_prop_map(props); });
  return {std::move(record), e + kPropsAt + prop_len};
}

NodeVectorSlice node_vector_metadata_slice(ByteSpan payload, uint64_t i) {
  using namespace node_vector_metadata;
  uint64_t r;
  if (mul_overflows(i, kRowSize, r) || add_overflows(r, kRowsAt, r)) corrupt("u64 offset overflow");
  NodeVectorSlice s;
  s.flags = read_u8_at(payload, r + kFlagsAt);
  s.dense_offset = read_u64_at(payload, r + kDenseOffsetAt);
  s.dense_len = read_u32_at(payload, r + kDenseLenAt);
  s.sparse_offset = read_u64_at(payload, r + kSparseOffsetAt);
  s.sparse_len = read_u32_at(payload, r + kSparseLenAt);
  return s;
}

NodeVectorSlice node_vector_metadata_slice(const SegmentView& view, uint64_t i) {
  return node_vector_metadata_slice(component_bytes(view.node_vector_metadata), i);
}

std::optional<DenseVector> read_node_dense_vector(const SegmentView& view, uint64_t offset,
                                                  uint64_t count) {
  if (count == 0) return std::nullopt;
  const ByteSpan blob = component_bytes(view.node_dense_vector_blob);
  DenseVector out;
  constexpr uint64_t kStride = node_vector_metadata::kDenseValueSize;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, blob.size() / kStride)));
  for (uint64_t j = 0; j < count; ++j) {
    uint64_t at;
    if (add_overflows(offset, kStride * j, at)) corrupt("f32 offset overflow");
    out.push_back(read_f32_at(blob, at));
  }
  return out;
}

std::optional<SparseVector> read_node_sparse_vector(const SegmentView& view, uint64_t offset,
                                                    uint64_t count) {
  if (count == 0) return std::nullopt;
  const ByteSpan blob = component_bytes(view.node_sparse_vector_blob);
  SparseVector out;
  using node_vector_metadata::kSparseEntrySize;
  using node_vector_metadata::kSparseWeightAt;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, blob.size() / kSparseEntrySize)));
  for (uint64_t j = 0; j < count; ++j) {
    uint64_t at;
    if (add_overflows(offset, kSparseEntrySize * j, at)) corrupt("u32 offset overflow");
    const uint32_t dim = read_u32_at(blob, at);
    if (at > kMaxU64 - kSparseWeightAt) corrupt("f32 offset overflow");
    out.emplace_back(dim, read_f32_at(blob, at + kSparseWeightAt));
  }
  return out;
}

void read_node_vector_metadata(const SegmentView& view, uint64_t index, NodeRecord& record) {
  // The open counted the rows that carry each vector: with none, no row needs loading.
  if (view.dense_vector_count == 0 && view.sparse_vector_count == 0) return;
  if (component_bytes(view.node_vector_metadata).empty()) return;
  const NodeVectorSlice s = node_vector_metadata_slice(view, index);
  if ((s.flags & 1) != 0 && s.dense_len > 0) {
    record.dense_vector = read_node_dense_vector(view, s.dense_offset, s.dense_len);
  }
  if ((s.flags & 2) != 0 && s.sparse_len > 0) {
    record.sparse_vector = read_node_sparse_vector(view, s.sparse_offset, s.sparse_len);
  }
}

std::optional<NodeRecord> read_node_by_id(const SegmentView& view, uint64_t id) {
  if (view.node_tombstones.contains(id)) return std::nullopt;
  std::optional<NodeRecord> record;
  read_stored_node_into(view, id, record);
  return record;
}

bool read_stored_node_into(const SegmentView& view, uint64_t id, std::optional<NodeRecord>& out) {
  const std::optional<NodeRecordLocation> at = find_node_record_offset(view, id);
  if (!at) return false;
  std::optional<NodeMetadataHeader> header;
  out.emplace(decode_and_attach(view, header, id, *at));
  return true;
}

bool find_rows_in_sorted_table(ByteSpan payload, uint64_t h, uint64_t n, uint64_t s,
                               uint64_t distinct, uint64_t min_key, uint64_t max_key) {
  // The exact span costs two searches, as much as two of the probes it would save, and a batch
  // of a few ids spread over a large table (a find's candidates in one segment) searches anyway.
  // Where the keys spread evenly between the first and the last row, the probes cover about
  // their share of the key range: when even that span makes searching cheaper, the table is
  // searched without measuring. Only a walk is confirmed by the exact span, so a table of
  // skewed keys never walks further than the rule allows. The two end rows read here are the
  // ones the exact searches read first.
  if (distinct >= 3 && n >= 2 && min_key <= max_key) {
    const uint64_t first = row_key(payload, h, s, 0);
    const uint64_t last = row_key(payload, h, s, n - 1);
    if (first < last && first <= min_key && max_key <= last) {
      const double share =
          static_cast<double>(max_key - min_key) / static_cast<double>(last - first);
      const uint64_t span =
          std::max(static_cast<uint64_t>(share * static_cast<double>(n - 1)) + 1, distinct);
      const uint64_t bits = 64 - static_cast<uint64_t>(std::countl_zero(n - 1));
      uint64_t db;
      if (!mul_overflows(distinct, bits, db) && db < (uint64_t{1} << 62) && 4 * db <= span) {
        return false;
      }
    }
  }
  return walk_is_cheaper(
      n, distinct, [&] { return partition_rows(payload, h, s, n, min_key, false); },
      [&] { return partition_rows(payload, h, s, n, max_key, true); });
}

uint64_t first_row_not_below(ByteSpan payload, uint64_t table_offset, uint64_t row_count,
                             uint64_t stride, uint64_t key) {
  return partition_rows(payload, table_offset, stride, row_count, key, false);
}

namespace {

// Where a search of a record table starts for an id: the row the id would hold were the ids
// evenly spread between the first and the last row's. Reads the two end rows only.
class RecordRowGuess {
 public:
  RecordRowGuess(ByteSpan payload, uint64_t n) : payload_(payload), n_(n) {
    using namespace record_table;
    if (n_ == 0) return;
    first_ = row_key(payload_, kIndexAt, kIndexEntrySize, 0);
    last_ = row_key(payload_, kIndexAt, kIndexEntrySize, n_ - 1);
  }

  // The guessed row of `id`, when the id lies strictly between the end rows' ids.
  std::optional<uint64_t> row(uint64_t id) const {
    if (n_ == 0 || id <= first_ || id >= last_) return std::nullopt;
    return interpolated_guess(0, n_ - 1, first_, last_, id);
  }

  void prefetch_row(uint64_t id) const {
    if (const std::optional<uint64_t> r = row(id)) {
      prefetch_line(payload_.data() + record_table::index_entry_at(*r));
    }
  }

 private:
  ByteSpan payload_;
  uint64_t n_ = 0;
  uint64_t first_ = 0;
  uint64_t last_ = 0;
};

// The record table's row count when its whole index lies inside the payload (so that no read of
// a row can fail), else 0.
uint64_t fitting_record_rows(ByteSpan payload) {
  using namespace record_table;
  if (payload.size() < kCountSize) return 0;
  const uint64_t n = read_u64_at(payload, kCountAt);
  uint64_t index_size = 0;
  uint64_t index_end = 0;
  const bool fits = !mul_overflows(n, kIndexEntrySize, index_size) &&
                    !add_overflows(index_size, kIndexAt, index_end) && index_end <= payload.size();
  return fits ? n : 0;
}

}  // namespace

void prefetch_node_record_rows(const SegmentView& view, std::span<const uint64_t> ids,
                               std::span<uint64_t> rows) {
  std::fill(rows.begin(), rows.end(), kNoGuessedRow);
  const ByteSpan payload = component_bytes(view.node_records);
  const uint64_t n = fitting_record_rows(payload);
  if (n == 0 || ids.empty()) return;
  const RecordRowGuess guess(payload, n);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (const std::optional<uint64_t> r = guess.row(ids[i])) {
      rows[i] = *r;
      prefetch_line(payload.data() + record_table::index_entry_at(*r));
    }
  }
}

void prefetch_guessed_node_records(const SegmentView& view, std::span<const uint64_t> ids,
                                   std::span<const uint64_t> rows) {
  using namespace record_table;
  constexpr uint64_t kLineBytes = 64;
  const ByteSpan payload = component_bytes(view.node_records);
  const uint64_t n = fitting_record_rows(payload);
  if (n == 0 || ids.empty()) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t row = rows[i];
    // Only a guess that hit the id names its record; the search finds the others later. (A
    // missing guess is kNoGuessedRow, past every row.)
    if (row >= n || read_u64_at(payload, entry_id_at(row)) != ids[i]) continue;
    const uint64_t at = read_u64_at(payload, entry_offset_at(row));
    if (at >= payload.size()) continue;
    prefetch_line(payload.data() + at);
    // A record that starts late in its line has its properties in the next one; where it ends
    // is the next row's offset, on the row's own line or the one after.
    const uint64_t end = row + 1 < n ? read_u64_at(payload, entry_offset_at(row + 1)) : payload.size();
    const uint64_t last = std::min<uint64_t>(end, payload.size()) - 1;
    if (end > at && last / kLineBytes != at / kLineBytes) {
      prefetch_line(payload.data() + (at / kLineBytes + 1) * kLineBytes);
    }
  }
}

namespace {

// The location walk shared by the batch steps: calls found(i, location) for each pair of
// `pending` (sorted by id) the segment holds a record for, and removes the pairs it decides,
// tombstoned or found. Lookups go in two passes with prefetches between: a batch's probes are
// independent, so their cache and TLB misses overlap instead of following one another.
template <typename Found>
void resolve_node_locations(const SegmentView& view, std::vector<PositionedId>& pending,
                            Found&& found) {
  std::erase_if(pending, [&](const PositionedId& p) { return view.node_tombstones.contains(p.id); });
  const ByteSpan payload = component_bytes(view.node_records);
  using namespace record_table;
  if (pending.empty() || payload.size() < kCountSize) return;
  const uint64_t n = read_u64_at(payload, kCountAt);
  if (n == 0) return;
  // A find's batch is a few ids per segment: their locations stay on the stack.
  absl::InlinedVector<std::pair<size_t, NodeRecordLocation>, 16> located;
  located.reserve(pending.size());
  uint64_t index_size = 0;
  uint64_t index_end = 0;
  const bool fits = !mul_overflows(n, kIndexEntrySize, index_size) &&
                    !add_overflows(index_size, kIndexAt, index_end) && index_end <= payload.size();
  // The first row each search of a distinct id will read, asked of memory for every id before
  // any search runs: the candidates of a find lie far apart, and independent misses overlap.
  const auto prefetch_first_guesses = [&] {
    const RecordRowGuess guess(payload, n);
    for (const PositionedId& p : pending) guess.prefetch_row(p.id);
  };
  const auto walks = [&] {
    uint64_t distinct = 0;
    for (size_t i = 0; i < pending.size(); ++i) distinct += (i == 0 || pending[i].id != pending[i - 1].id);
    return find_rows_in_sorted_table(payload, kIndexAt, n, kIndexEntrySize, distinct, pending.front().id,
                                     pending.back().id);
  };
  if (fits) {
    // The whole index lies inside the payload, so no read of it can fail: one forward pass, each
    // id's search starting where the previous one stopped.
    if (pending.size() > 1) prefetch_first_guesses();
    ForwardRowLocator locate(n, [&](uint64_t row) { return row_key(payload, kIndexAt, kIndexEntrySize, row); });
    std::optional<uint64_t> previous;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i == 0 || pending[i].id != pending[i - 1].id) previous = locate.find(pending[i].id);
      if (previous) located.emplace_back(i, NodeRecordLocation{*previous, read_u64_at(payload, entry_offset_at(*previous))});
    }
  } else if (walks()) {
    uint64_t j = first_row_not_below(payload, kIndexAt, n, kIndexEntrySize, pending.front().id);
    for (size_t i = 0; i < pending.size(); ++i) {
      while (j < n && row_key(payload, kIndexAt, kIndexEntrySize, j) < pending[i].id) ++j;
      if (j == n) break;
      if (row_key(payload, kIndexAt, kIndexEntrySize, j) == pending[i].id) {
        located.emplace_back(i, NodeRecordLocation{j, read_u64_at(payload, entry_offset_at(j))});
      }
    }
  } else {
    prefetch_first_guesses();
    std::optional<NodeRecordLocation> previous;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i == 0 || pending[i].id != pending[i - 1].id) previous = find_node_record_offset(view, pending[i].id);
      if (previous) located.emplace_back(i, *previous);
    }
  }
  for (const auto& [i, at] : located) {
    if (at.offset < payload.size()) prefetch_line(payload.data() + at.offset);
  }
  for (const auto& [i, at] : located) found(i, at);
  // `located` is ascending by position in `pending`: what it names leaves.
  size_t keep = 0;
  size_t next = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (next < located.size() && located[next].first == i) {
      ++next;
    } else {
      pending[keep++] = pending[i];
    }
  }
  pending.resize(keep);
}

}  // namespace

void segment_resolve_node_records(const SegmentView& view, std::vector<PositionedId>& pending,
                                  std::vector<std::optional<NodeRecord>>& results) {
  std::optional<NodeMetadataHeader> header;
  resolve_node_locations(view, pending, [&](size_t i, const NodeRecordLocation& at) {
    results[pending[i].position] = decode_and_attach(view, header, pending[i].id, at);
  });
}

void segment_resolve_node_properties(const SegmentView& view, std::vector<PositionedId>& pending,
                                     std::string_view key,
                                     std::span<std::optional<NodePropertyRead>> results) {
  const ByteSpan payload = component_bytes(view.node_records);
  resolve_node_locations(view, pending, [&](size_t i, const NodeRecordLocation& at) {
    const uint64_t id = pending[i].id;
    NodePropertyRead& read = results[pending[i].position].emplace();
    read.labels = decode_node_labels(payload, at.offset, id);
    const NodeRecordSpans s = walk_node_record(payload, at.offset, [](uint64_t) {});
    read.updated_at = read_i64_at(payload, s.key_end + node_record::kUpdatedAtAt);
    read.weight = read_f32_at(payload, s.key_end + node_record::kWeightAt);
    read.value = node_property_at(payload, s, id, key);
  });
}

void segment_match_node_property(const SegmentView& view, std::span<const uint64_t> ids,
                                 uint32_t label_id, std::string_view key, const PropValue& value,
                                 std::span<StoredMatch> out) {
  using namespace record_table;
  std::fill(out.begin(), out.end(), StoredMatch::Unread);
  const ByteSpan payload = component_bytes(view.node_records);
  // Only a table whose whole index lies inside the payload is searched here, where no read of
  // a row can fail; any other leaves every id to the read across sources.
  const uint64_t n = fitting_record_rows(payload);
  if (n == 0) return;
  ForwardRowLocator locate(n, [&](uint64_t row) { return row_key(payload, kIndexAt, kIndexEntrySize, row); });
  absl::InlinedVector<std::pair<size_t, uint64_t>, 16> located;
  const bool any_tombstone = !view.node_tombstones.empty();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (any_tombstone && view.node_tombstones.contains(ids[i])) continue;
    if (const std::optional<uint64_t> row = locate.find(ids[i])) {
      located.emplace_back(i, read_u64_at(payload, entry_offset_at(*row)));
    }
  }
  for (const auto& [i, at] : located) {
    if (at < payload.size()) prefetch_line(payload.data() + at);
  }
  for (const auto& [i, at] : located) {
    // The same reads, in the same order, as segment_resolve_node_properties makes of a record.
    const bool labelled = node_has_label(payload, at, ids[i], label_id);
    const NodeRecordSpans s = walk_node_record(payload, at, [](uint64_t) {});
    static_cast<void>(read_i64_at(payload, s.key_end + node_record::kUpdatedAtAt));
    static_cast<void>(read_f32_at(payload, s.key_end + node_record::kWeightAt));
    const bool equal = node_property_equals_at(payload, s, ids[i], key, value);
    out[i] = labelled && equal ? StoredMatch::Matched : StoredMatch::Rejected;
  }
}

void segment_visit_node_fields(const SegmentView& view, std::vector<PositionedId>& pending,
                               const std::function<void(size_t, const StoredNodeFields&)>& visit) {
  const ByteSpan payload = component_bytes(view.node_records);
  std::vector<PositionedId> located = pending;
  resolve_node_locations(view, located, [&](size_t i, const NodeRecordLocation& at) {
    StoredNodeFields f;
    f.id = located[i].id;
    f.labels = decode_node_labels(payload, at.offset, f.id);
    const NodeRecordSpans s = walk_node_record(payload, at.offset, [](uint64_t) {});
    f.key = std::string_view(
        reinterpret_cast<const char*>(read_byte_slice_at(payload, s.key_start, s.key_end - s.key_start).data()),
        s.key_end - s.key_start);
    f.updated_at = read_i64_at(payload, s.key_end + node_record::kUpdatedAtAt);
    f.weight = read_f32_at(payload, s.key_end + node_record::kWeightAt);
    const uint32_t len = read_u32_at(payload, s.key_end + node_record::kPropLenAt);
    f.props_at = s.key_end + node_record::kPropsAt;
    f.props = read_byte_slice_at(payload, f.props_at, len);
    visit(located[i].position, f);
  });
}

std::optional<PropValue> stored_node_property(const StoredNodeFields& fields, std::string_view key) {
  return decode_props_with(
      fields.props_at, [&] { return fmt::format("node {} targeted props decode", fields.id); },
      [&] {
        std::optional<PropValue> value;
        if (decode_scalar_property_for_key(fields.props, key, value)) return value;
        MsgpackReader reader(fields.props);
        return decode_property_for_key(reader, key);
      });
}

void stored_node_properties(const StoredNodeFields& fields, std::span<const std::string> keys,
                            std::span<std::optional<PropValue>> out) {
  decode_props_with(
      fields.props_at, [&] { return fmt::format("node {} targeted props decode", fields.id); },
      [&] {
        if (decode_scalar_properties_for_keys(fields.props, keys, out)) return 0;
        MsgpackReader reader(fields.props);
        decode_properties_for_keys(reader, keys, out);
        return 0;
      });
}

// --- key index and label postings ---

std::vector<KeyMatch> lookup_key_index(const SegmentView& view, std::span<const KeyProbe> probes) {
  std::vector<KeyMatch> out;
  const ByteSpan payload = component_bytes(view.key_index);
  if (probes.empty() || payload.size() < key_index::kOffsetsAt) return out;
  const uint64_t n = read_u64_at(payload, key_index::kCountAt);
  if (n == 0) return out;
  uint64_t distinct = 0;
  for (size_t i = 0; i < probes.size(); ++i) distinct += (i == 0 || !same_probe(probes[i], probes[i - 1]));
  const bool walk = n != 1 && walk_is_cheaper(
      n, distinct, [&] { return partition_keys(payload, n, probes.front(), false); },
      [&] { return partition_keys(payload, n, probes.back(), true); });
  if (walk) {
    uint64_t j = partition_keys(payload, n, probes.front(), false);
    for (const KeyProbe& p : probes) {
      while (j < n) {
        const KeyEntry e = key_entry(payload, j);
        const int c = compare_key(e, p);
        if (c < 0) {
          ++j;
          continue;
        }
        if (c == 0) {
          out.push_back({p.probe_index, read_u64_at(payload, e.at + key_index::kNodeIdAt)});
        }
        break;
      }
      if (j == n) break;
    }
  } else {
    std::optional<uint64_t> previous;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (i == 0 || !same_probe(probes[i], probes[i - 1])) previous = search_key(payload, n, probes[i]);
      if (previous) out.push_back({probes[i].probe_index, *previous});
    }
  }
  return out;
}

std::optional<LabelPostingRange> label_index_postings(ByteSpan payload, uint32_t label_id) {
  const std::optional<LabelEntry> e = find_label_entry(payload, label_id);
  if (!e) return std::nullopt;
  uint64_t end;
  if (e->count > kMaxU64 / 8 || add_overflows(e->offset, 8 * e->count, end)) {
    corrupt("label posting index payload end overflow");
  }
  if (end > payload.size()) {
    corrupt(fmt::format("label posting index payload [{}, {}) exceeds file length {}", e->offset,
                        end, payload.size()));
  }
  return LabelPostingRange{e->offset, e->count};
}

std::vector<uint64_t> collect_label_index_ids(ByteSpan payload, uint32_t label_id,
                                              const TombstoneMap& excluded) {
  std::vector<uint64_t> out;
  const std::optional<LabelEntry> e = find_label_entry(payload, label_id);
  if (!e) return out;
  // Room for what the payload can hold, not for what the count claims.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(e->count, payload.size() / 8)));
  for (uint64_t i = 0; i < e->count; ++i) {
    const uint64_t id = posting_at(payload, e->offset, i);
    if (!excluded.contains(id)) out.push_back(id);
  }
  return out;
}

std::optional<uint64_t> posting_id_at(const LabelPostingList& list, uint64_t i) {
  if (const auto* ids = std::get_if<std::vector<uint64_t>>(&list)) {
    return i < ids->size() ? std::optional<uint64_t>((*ids)[i]) : std::nullopt;
  }
  const auto& range = std::get<SegmentPostingRange>(list);
  if (i >= range.count) return std::nullopt;
  return posting_at(component_bytes(range.view->node_label_index), range.offset, i);
}

std::optional<uint64_t> segment_node_id_at(const NodeIdSource& source, uint64_t i) {
  if (const auto* ids = std::get_if<std::vector<uint64_t>>(&source)) {
    return i < ids->size() ? std::optional<uint64_t>((*ids)[i]) : std::nullopt;
  }
  const SegmentView& view = *std::get<const SegmentView*>(source);
  if (i >= view.node_count) return std::nullopt;
  return row_key(component_bytes(view.node_records), 8, 16, i);
}

// --- partial reads ---

std::optional<uint64_t> find_node_metadata_row(ByteSpan payload, const NodeMetadataHeader& h,
                                               uint64_t node_id) {
  return find_u64_keyed_row(payload, h.fixed_table_offset, h.fixed_entry_size, h.row_count, node_id,
                            "node metadata fixed entry offset overflow");
}

void fill_node_meta(NodeMeta& slot, const NodeMetadataRow& row) {
  slot.state = kNodeMetaLive;
  slot.updated_at = row.updated_at;
  slot.labels = row.labels;
  slot.weight = row.weight;
}

void read_node_selected_fields(const SegmentView& view, std::span<const PositionedId> pairs,
                               std::span<NodeMeta> slots) {
  if (pairs.empty()) return;
  const ByteSpan payload = component_bytes(view.node_metadata);
  const std::optional<NodeMetadataHeader> h = parse_node_metadata_header(payload);
  if (!h || h->row_count == 0) return;
  // The header check placed the fixed table inside the payload: one forward pass over it, each
  // id's search starting where the previous one stopped.
  ForwardRowLocator locate(h->row_count, [&](uint64_t row) {
    return row_key(payload, h->fixed_table_offset, h->fixed_entry_size, row);
  });
  std::optional<NodeMetadataRow> previous;
  std::optional<uint64_t> previous_id;
  for (const PositionedId& p : pairs) {
    if (view.node_tombstones.contains(p.id)) continue;
    if (previous_id != p.id) {
      previous_id = p.id;
      const std::optional<uint64_t> row = locate.find(p.id);
      previous = row ? std::optional(read_node_metadata_row(payload, *h, *row)) : std::nullopt;
    }
    if (previous) fill_node_meta(slots[p.position], *previous);
  }
}

bool node_view_reads_record(const NodeFieldRequest& request) {
  return request.include_key || request.include_created_at ||
         request.props.kind != PropertySelection::Kind::None;
}

void prefetch_node_record(const SegmentView& view, const NodeMetadataFields& row) {
  const ByteSpan payload = component_bytes(view.node_records);
  if (row.data_offset >= payload.size()) return;
  // The records lie back to back, so a small one mostly straddles two lines: both are asked for.
  // A long record's later lines are left to the read (its first ones hold the fixed fields and
  // the start of its property map).
  constexpr uint64_t kRecordPrefetchBytes = 2 * kCacheLineBytes;
  const uint64_t len = std::min<uint64_t>({row.data_len, kRecordPrefetchBytes, payload.size() - row.data_offset});
  prefetch_bytes(payload.data() + row.data_offset, std::max<uint64_t>(len, 1));
}

void prefetch_node_metadata_row(ByteSpan payload, const NodeMetadataHeader& h, uint64_t row) {
  uint64_t fixed = 0;
  uint64_t labels = 0;
  if (row >= h.row_count || mul_overflows(row, h.fixed_entry_size, fixed) ||
      add_overflows(fixed, h.fixed_table_offset, fixed) ||
      mul_overflows(row, h.label_offset_entry_size, labels) ||
      add_overflows(labels, h.label_offset_table_offset, labels)) {
    return;
  }
  // A 48-byte row mostly straddles two lines: both are asked for.
  if (fixed < payload.size()) {
    prefetch_bytes(payload.data() + fixed, std::min(kMetadataFieldsEnd, payload.size() - fixed));
  }
  if (labels < payload.size()) prefetch_line(payload.data() + labels);
}

void prefetch_node_label_ids(ByteSpan payload, const NodeMetadataHeader& h, uint64_t row) {
  uint64_t labels = 0;
  if (row >= h.row_count || mul_overflows(row, h.label_offset_entry_size, labels) ||
      add_overflows(labels, h.label_offset_table_offset, labels) || labels > payload.size() ||
      payload.size() - labels < 8) {
    return;
  }
  // Inside the payload, checked above: the read cannot fail.
  const uint64_t start = read_u64_at(payload, labels);
  uint64_t at = 0;
  if (mul_overflows(start, node_metadata::kLabelIdSize, at) || add_overflows(at, h.label_id_region_offset, at)) return;
  if (at < payload.size()) prefetch_line(payload.data() + at);
}

NodeViewFields read_node_for_view(const SegmentView& view, uint64_t index,
                                  const NodeMetadataRow& row, const NodeFieldRequest& request) {
  NodeViewFields out;
  out.node_id = row.node_id;
  out.labels = row.labels;
  out.updated_at = row.updated_at;
  out.weight = row.weight;
  if (node_view_reads_record(request)) {
    const ByteSpan payload = component_bytes(view.node_records);
    const NodeRecordSpans s = walk_node_record(payload, row.data_offset, [&](uint64_t n) {
      corrupt(fmt::format("node {} selected-field decode has invalid label count {}", row.node_id, n));
    });
    if (request.include_key) out.key = node_key_at(payload, s);
    if (request.include_created_at) {
      out.created_at = read_i64_at(payload, s.key_end + node_record::kCreatedAtAt);
    }
    out.props = decode_selected_props(payload, s.key_end + node_record::kPropLenAt,
                                      s.key_end + node_record::kPropsAt, "node", row.node_id,
                                      request.props);
  }
  const bool has_vectors = !component_bytes(view.node_vector_metadata).empty();
  if ((request.vectors & 1) != 0 && has_vectors) {
    const NodeVectorSlice v = node_vector_metadata_slice(view, index);
    if ((v.flags & 1) != 0) out.dense_vector = read_node_dense_vector(view, v.dense_offset, v.dense_len);
  }
  if ((request.vectors & 2) != 0 && has_vectors) {
    const NodeVectorSlice v = node_vector_metadata_slice(view, index);
    if ((v.flags & 2) != 0) {
      out.sparse_vector = read_node_sparse_vector(view, v.sparse_offset, v.sparse_len);
    }
  }
  return out;
}

void read_node_selected_values(const SegmentView& view, const NodeMetadataFields& row,
                               std::span<const std::string> keys,
                               std::span<std::optional<PropValue>> out) {
  const ByteSpan payload = component_bytes(view.node_records);
  const NodeRecordSpans s = walk_node_record(payload, row.data_offset, [&](uint64_t n) {
    corrupt(fmt::format("node {} selected-field decode has invalid label count {}", row.node_id, n));
  });
  const uint64_t props_at = s.key_end + node_record::kPropsAt;
  const uint32_t len = read_u32_at(payload, s.key_end + node_record::kPropLenAt);
  const ByteSpan bytes = read_byte_slice_at(payload, props_at, len);
  // The scalar walk accepts only maps the general decoder reads to the same values; anything else
  // goes through the selected-map decoder itself, so that a damaged map fails as it does there.
  if (decode_scalar_properties_for_keys(bytes, keys, out)) return;
  const PropertyMap map = decode_props_with(
      props_at, [&] { return fmt::format("node {} projected props decode", row.node_id); }, [&] {
        MsgpackReader reader(bytes);
        return decode_prop_map_selected(reader, keys);
      });
  for (size_t i = 0; i < keys.size(); ++i) {
    const PropValue* value = map.find(keys[i]);
    if (value) {
      out[i] = *value;
    } else {
      out[i].reset();
    }
  }
}

std::optional<PropValue> decode_node_targeted_property(const SegmentView& view, uint64_t node_id,
                                                       uint64_t offset, std::string_view key) {
  const ByteSpan payload = component_bytes(view.node_records);
  const NodeRecordSpans s = walk_node_record(payload, offset, [&](uint64_t n) {
    corrupt(fmt::format("node {} targeted props decode has invalid label count {}", node_id, n));
  });
  return node_property_at(payload, s, node_id, key);
}

std::optional<PropValue> decode_edge_targeted_property(const SegmentView& view, uint64_t edge_id,
                                                       uint64_t offset, std::string_view key) {
  const ByteSpan payload = component_bytes(view.edge_records);
  using namespace edge_record;
  if (offset > kMaxU64 - kPropLenAt) corrupt("u32 offset overflow");
  const uint32_t len = read_u32_at(payload, offset + kPropLenAt);
  const ByteSpan props = read_byte_slice_at(payload, offset + kPropsAt, len);
  return decode_props_with(
      offset + kPropsAt, [&] { return fmt::format("edge {} targeted props decode", edge_id); }, [&] {
    std::optional<PropValue> value;
    if (decode_scalar_property_for_key(props, key, value)) return value;
    MsgpackReader reader(props);
    return decode_property_for_key(reader, key);
  });
}

PropertyMap decode_selected_props(ByteSpan payload, uint64_t length_offset, uint64_t props_offset,
                                  std::string_view kind, uint64_t id,
                                  const PropertySelection& selection) {
  using Sel = PropertySelection::Kind;
  if (selection.kind == Sel::None) return {};
  if (selection.kind == Sel::Keys && selection.keys.empty()) return {};
  const uint32_t len = read_u32_at(payload, length_offset);
  const ByteSpan bytes = read_byte_slice_at(payload, props_offset, len);
  if (selection.kind == Sel::All) {
    return decode_props_with(
        props_offset, [&] { return fmt::format("{} {} full props decode", kind, id); },
        [&] { return decode_prop_map(bytes); });
  }
  return decode_props_with(
      props_offset, [&] { return fmt::format("{} {} projected props decode", kind, id); }, [&] {
    MsgpackReader reader(bytes);
    return decode_prop_map_selected(reader, selection.keys);
  });
}

}  // namespace quarvelle
