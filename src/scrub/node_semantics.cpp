/*
 * Rebuilds from a segment's node metadata and node records what its label, key, timestamp and
 * declared property indexes must contain, then reads those indexes and reports where they differ.
 * One pass over the metadata rows cross-checks each row against its record and collects the
 * expected entries. These are sorted into index order before the index readers run, because the
 * comparison walks both lists position by position. The readers throw on malformed bytes, and the
 * callers turn each EngineError into a finding. Only a failure to open the segment, to read the
 * record index or to read the metadata row count ends the scrub early.
 */
#include "scrub/node_semantics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/fnv.h"
#include "core/label_set.h"
#include "core/msgpack.h"
#include "core/numeric.h"
#include "core/text_form.h"
#include "segment/key_index_layout.h"
#include "segment/node_metadata_layout.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/segment_open.h"
#include "segment/time_index_layout.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

// Shared exit of the index readers: throwing abandons the partly built list, so a caller gets
// either a fully checked list or an error to report.
[[noreturn]] void corrupt(std::string message) { throw EngineError::corrupt_record(std::move(message)); }

// The defaulted comparison goes field by field in declaration order, so the order of the fields is
// the sort order the label index must have: (3, 9) comes before (5, 1). Reordering the fields
// would change what counts as sorted.
struct LabelEntry {
  uint32_t label = 0;
  uint64_t node = 0;
  auto operator<=>(const LabelEntry&) const = default;
};
struct KeyEntry {
  uint32_t label = 0;
  std::string key;  // compared byte for byte: std::string's order is unsigned char order
  uint64_t node = 0;
  auto operator<=>(const KeyEntry&) const = default;
};
// The time is compared as a signed number, so within one label an entry with a negative updated_at
// precedes one at zero. Entries with equal label and time are ordered by node.
struct TimestampEntry {
  uint32_t label = 0;
  int64_t updated_at = 0;
  uint64_t node = 0;
  auto operator<=>(const TimestampEntry&) const = default;
};

std::string entry_text(const LabelEntry& e) { return fmt::format("({}, {})", e.label, e.node); }
std::string entry_text(const KeyEntry& e) {
  return fmt::format("({}, {}, {})", e.label, quarvelle::quoted(e.key), e.node);
}
std::string entry_text(const TimestampEntry& e) {
  return fmt::format("({}, {}, {})", e.label, e.updated_at, e.node);
}

template <typename T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}

// Gives "None" for a position past the end, which is how a finding shows that one list ran out
// before the other.
template <typename List, typename Text>
std::string optional_at(const List& list, size_t at, Text text) {
  return at < list.size() ? fmt::format("Some({})", text(list[at])) : std::string("None");
}

// Shortest digits that read back as the same float, never in exponent form.
std::string f32_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for any finite float without an exponent: the largest has 39 integer digits and
  // the smallest need a few dozen decimals. That is why the error code of to_chars is not
  // examined.
  char buffer[128];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, res.ptr);
}

// The first difference of two sorted lists as one finding, nothing when they are equal.
template <typename T, typename Text>
void compare_lists(const std::string& name, const std::vector<T>& expected,
                   const std::vector<T>& found, Text text, ScrubFindings& out) {
  // Only the first difference is reported, since one absent entry shifts all later ones. With
  // expected [a, b, c] and found [a, c], k stops at 1 and the finding shows Some(b) against
  // Some(c). If one list is a prefix of the other, k equals the shorter length and that side
  // prints None.
  if (expected == found) return;
  const size_t shorter = std::min(expected.size(), found.size());
  size_t k = 0;
  while (k < shorter && expected[k] == found[k]) ++k;
  out.push_back({std::string(kNodeSemanticLabel), ScrubFindingKind::SemanticMismatch,
                 fmt::format("{} mismatch: expected {} entries, found {}; first mismatch at {} "
                             "expected {}, found {}",
                             name, expected.size(), found.size(), k, optional_at(expected, k, text),
                             optional_at(found, k, text))});
}

void finding(ScrubFindings& out, std::string detail) {
  out.push_back({std::string(kNodeSemanticLabel), ScrubFindingKind::SemanticMismatch, std::move(detail)});
}

// Turns the throwing check into a yes or no, so that the caller can raise its own error naming the
// offset of the key.
bool valid_utf8(ByteSpan bytes) {
  try {
    MsgpackReader::check_utf8(bytes);
    return true;
  } catch (const MsgpackError&) {
    return false;
  }
}

struct RecordIndexRow {
  uint64_t node = 0;
  uint64_t offset = 0;
};

// Returns exactly n rows with strictly increasing node ids, or throws. The main loop relies on
// that size when it picks a row by metadata position without a bounds check.
std::vector<RecordIndexRow> read_record_index(ByteSpan p, uint64_t n) {
  const uint64_t len = p.size();
  if (len < 8) corrupt(fmt::format("node records payload length {} is too short for count header", len));
  using namespace record_table;
  const uint64_t count = read_u64_at(p, kCountAt);
  if (count != n) {
    corrupt(fmt::format("node records count {} does not match segment manifest node_count {}", count, n));
  }
  // Has to come before records_at, which derives the end of the table from count; with a huge
  // count that arithmetic could wrap and pass the length test below.
  if (count >= (uint64_t{1} << 60)) corrupt("node records index size overflow");
  const uint64_t end = records_at(count);
  if (end > len) corrupt(fmt::format("node records index [{}, {}) exceeds payload length {}", kIndexAt, end, len));
  std::vector<RecordIndexRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t id = read_u64_at(p, entry_id_at(j));
    const uint64_t offset = read_u64_at(p, entry_offset_at(j));
    // Equality is refused along with descending order, so a repeated id is an error too. The first
    // row has no predecessor to compare with.
    if (j > 0 && id <= rows.back().node) {
      corrupt(fmt::format("node records index row {} is not sorted by unique node_id", j));
    }
    // A record must start after the index table and before the end of the payload. Only the start
    // is tested here; where the record ends is established when the main loop decodes it.
    if (offset < end || offset >= len) {
      corrupt(fmt::format("node records index row {} offset {} is outside payload data region [{}, {})",
                          j, offset, end, len));
    }
    rows.push_back({id, offset});
  }
  return rows;
}

// Compares the stored row count with n before the header is parsed, so a disagreement is reported
// with both numbers and the main loop can ask for rows 0 to n - 1.
NodeMetadataHeader read_metadata_count(ByteSpan p, uint64_t n) {
  const uint64_t len = p.size();
  if (len < 8) corrupt(fmt::format("node metadata payload length {} is too short for count header", len));
  const uint64_t count = read_u64_at(p, node_metadata::kRowCountAt);
  if (count != n) {
    corrupt(fmt::format("node metadata row count {} does not match segment manifest node_count {}", count, n));
  }
  return *parse_node_metadata_header(p);
}

// Flattens the per-label posting lists into (label, node) pairs. Labels ascend strictly and so do
// the ids within each list, so the result is already in LabelEntry order and can be compared
// without sorting.
std::vector<LabelEntry> read_label_index(ByteSpan p, uint64_t n) {
  const uint64_t len = p.size();
  if (len < 8) corrupt("node label index missing or truncated (< 8 bytes)");
  uint64_t cap;
  // The cap allows ten labels per node: 3 nodes permit at most 30 memberships. It bounds the
  // number of groups as well, because an empty group is refused and each group therefore uses up
  // at least one membership.
  if (__builtin_mul_overflow(n, uint64_t{10}, &cap)) corrupt("node label index expected membership cap overflow");
  using namespace label_index;
  const uint64_t rows = read_u64_at(p, kGroupCountAt);
  if (rows > cap) {
    corrupt(fmt::format("node label index row count {} exceeds maximum label memberships {}", rows, cap));
  }
  if (rows >= (uint64_t{1} << 60)) corrupt("node label index table size overflow");
  const uint64_t table_end = postings_at(rows);
  if (table_end > len) {
    corrupt(fmt::format("node label index table [{}, {}) exceeds payload length {}", kGroupsAt, table_end, len));
  }
  std::vector<LabelEntry> found;
  // Posting lists must follow one another without gaps or overlap, the first directly after the
  // group table. If the table ends at byte 40 and the first list has two 8-byte postings, the
  // second list must start at 56.
  uint64_t expected_start = table_end;
  uint64_t total = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    const uint32_t label = read_u32_at(p, group_at(i) + kLabelIdAt);
    const uint64_t start = read_u64_at(p, group_at(i) + kPostingsOffsetAt);
    const uint32_t count = read_u32_at(p, group_at(i) + kPostingCountAt);
    if (i > 0 && label <= read_u32_at(p, group_at(i - 1) + kLabelIdAt)) {
      corrupt("node label index label IDs must be sorted ascending and unique");
    }
    if (count == 0) corrupt(fmt::format("node label index label_id {} has an empty posting list", label));
    // The running total is checked against the cap before this group's postings are read, so found
    // cannot grow past the cap whatever the counts claim.
    if (__builtin_add_overflow(total, uint64_t{count}, &total)) corrupt("node label index posting count overflow");
    if (total > cap) {
      corrupt(fmt::format("node label index posting count {} exceeds maximum label memberships {}", total, cap));
    }
    uint64_t end;
    // The start offset comes straight from the payload, so adding it could wrap around and make
    // end look small enough to pass the length test.
    if (__builtin_mul_overflow(uint64_t{count}, kPostingSize, &end) || __builtin_add_overflow(end, start, &end)) {
      corrupt("node label index posting end overflow");
    }
    if (start != expected_start) {
      corrupt(fmt::format("node label index posting range for label_id {} starts at {}, expected {}",
                          label, start, expected_start));
    }
    if (end > len) {
      corrupt(fmt::format("node label index posting [{}, {}) is outside payload data region [{}, {})",
                          start, end, table_end, len));
    }
    // [start, end) is inside the payload, checked above.
    SegmentCursor postings(p, start);
    static_assert(kPostingSize == sizeof(uint64_t));
    uint64_t previous = 0;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t id = postings.read<uint64_t>();
      // The test on k keeps the initial zero of previous from rejecting a list whose first node id
      // is 0.
      if (k > 0 && id <= previous) {
        corrupt(fmt::format("node label index posting for label_id {} must be sorted ascending and unique",
                            label));
      }
      previous = id;
      found.push_back({label, id});
    }
    expected_start = end;
  }
  return found;
}

// Follows the offset table to the variable-length entries and returns them in strict (label, key,
// node) order. The count is not held against the node count here; a surplus or shortage shows up
// when the list is compared with the expected one.
std::vector<KeyEntry> read_key_index(ByteSpan p) {
  const uint64_t len = p.size();
  if (len < 8) corrupt("node key index missing or truncated (< 8 bytes)");
  using namespace key_index;
  const uint64_t count = read_u64_at(p, kCountAt);
  if (count >= (uint64_t{1} << 61)) corrupt("node key index offset table size overflow");
  const uint64_t table_end = entries_at(count);  // below 2^64 for count < 2^61
  if (table_end > len) {
    corrupt(fmt::format("node key index offset table end {} exceeds payload length {}", table_end, len));
  }
  std::vector<KeyEntry> found;
  found.reserve(static_cast<size_t>(count));  // the offset table of `count` rows fits in the payload
  uint64_t previous_offset = table_end;
  for (uint64_t r = 0; r < count; ++r) {
    const uint64_t o = read_u64_at(p, offset_slot_at(r));
    // Offsets may not go backwards. Two equal offsets pass this test, but they yield the same
    // entry twice, which the strict order check below then rejects.
    if (o >= len || o < table_end || o < previous_offset) {
      corrupt(fmt::format("node key index entry offset {} at row {} is outside or before the data region", o, r));
    }
    previous_offset = o;
    KeyEntry e;
    e.label = read_u32_at(p, o + kLabelIdAt);
    e.node = read_u64_at(p, o + kNodeIdAt);  // o < len, so no offset here overflows
    const uint16_t k = read_u16_at(p, o + kKeyLenAt);
    const ByteSpan key = read_byte_slice_at(p, o + kKeyAt, k);
    if (!valid_utf8(key)) corrupt(fmt::format("invalid UTF-8 in node key index at offset {}", o + kKeyAt));
    e.key.assign(reinterpret_cast<const char*>(key.data()), key.size());
    if (!found.empty() && !(found.back() < e)) corrupt("node key index entries must be sorted ascending and unique");
    found.push_back(std::move(e));
  }
  return found;
}

std::vector<TimestampEntry> read_timestamp_index(ByteSpan p) {
  const uint64_t len = p.size();
  if (len < 8) corrupt("node timestamp index missing or truncated (< 8 bytes)");
  using namespace time_index;
  const uint64_t count = read_u64_at(p, kCountAt);
  uint64_t size;
  if (__builtin_mul_overflow(count, kEntrySize, &size)) corrupt("node timestamp index size overflow");
  // The subtraction is tested first because kEntriesAt + size could wrap; the sum is formed only
  // when it is known to fit. Passing this check also bounds the reservation below by the payload
  // length.
  if (size > kMaxU64 - kEntriesAt || kEntriesAt + size > len) {
    // The end of the entries cannot be formed in 64 bits only when it is far past any payload length.
    corrupt(fmt::format("node timestamp index entries [{}, {}) exceed payload length {}", kEntriesAt,
                        size > kMaxU64 - kEntriesAt ? kMaxU64 : kEntriesAt + size, len));
  }
  std::vector<TimestampEntry> found;
  found.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = entry_at(i);
    TimestampEntry e{read_u32_at(p, at + kLabelIdAt), read_i64_at(p, at + kTimeAt), read_u64_at(p, at + kIdAt)};
    if (!found.empty() && !(found.back() < e)) {
      corrupt("node timestamp index entries must be sorted ascending and unique");
    }
    found.push_back(e);
  }
  return found;
}

// Reads one index and compares it with its expected list. An unreadable index becomes a single
// finding and is not compared, and the checks of the other indexes still run.
template <typename Read, typename Entry, typename Text>
void check_index(const char* what, const char* name, Read read, std::vector<Entry>& expected,
                 Text text, ScrubFindings& out) {
  std::vector<Entry> found;
  try {
    found = read();
  } catch (const EngineError& e) {
    finding(out, fmt::format("cannot read {} for semantic scrub: {}", what, e.display()));
    return;
  }
  compare_lists(name, expected, found, text, out);
}

// The sort has to come first, since std::unique drops only neighbouring duplicates.
template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The order matters: the record index and the metadata count are validated against n first, then
// the row loop fills the expectations, and the indexes are compared only after those are sorted.
// Problems with a single row are added to the findings and the loop goes on.
ScrubFindings scrub_node_semantics(const std::filesystem::path& segment_dir,
                                   const ManifestState& manifest, const SegmentInfo& info) {
  ScrubFindings out;
  std::shared_ptr<SegmentView> view;
  try {
    view = open_segment_from_manifest(segment_dir, info, manifest.dense_vector, manifest.secondary_indexes);
  } catch (const EngineError& e) {
    finding(out, fmt::format("cannot open segment for node semantic scrub: {}", e.display()));
    return out;
  }
  const uint64_t n = info.node_count;

  absl::flat_hash_set<uint32_t> known;
  for (const auto& [name, id] : manifest.node_label_tokens) known.insert(id);

  const ByteSpan records = component_bytes(view->node_records);
  std::vector<RecordIndexRow> index_rows;
  try {
    index_rows = read_record_index(records, n);
  } catch (const EngineError& e) {
    finding(out, fmt::format("cannot read node record index for semantic scrub: {}", e.display()));
    return out;
  }
  const ByteSpan meta = component_bytes(view->node_metadata);
  NodeMetadataHeader header;
  try {
    header = read_metadata_count(meta, n);
  } catch (const EngineError& e) {
    finding(out, fmt::format("cannot read node metadata count for semantic scrub: {}", e.display()));
    return out;
  }

  // Holds pointers into manifest.secondary_indexes, which must stay unchanged until the last use
  // at the end of this function.
  std::vector<const SecondaryIndexDeclaration*> selected;
  NodeEqualityExpectations equality;
  NodeRangeExpectations range;
  for (const SecondaryIndexDeclaration& d : manifest.secondary_indexes) {
    if (d.state != SecondaryIndexState::Ready ||
        d.target.entity != SecondaryIndexTarget::Entity::NodeProperty) {
      continue;
    }
    selected.push_back(&d);
    if (d.kind == SecondaryIndexKind::Equality) {
      // The subscript is used for its side effect: it creates an empty entry, so an index that no
      // node matches is still present with nothing expected in it.
      equality[d.index_id];
    } else {
      range[d.index_id];
    }
  }

  std::vector<LabelEntry> expected_labels;
  std::vector<KeyEntry> expected_keys;
  std::vector<TimestampEntry> expected_timestamps;
  // Most nodes carry one label; more only grow these once or twice.
  expected_labels.reserve(static_cast<size_t>(n));
  expected_keys.reserve(static_cast<size_t>(n));
  expected_timestamps.reserve(static_cast<size_t>(n));
  // Empty until a row has been read, so the first readable row is not compared and a node id of 0
  // needs no special value.
  std::optional<uint64_t> previous_id;
  ByteBuffer canonical;
  for (uint64_t i = 0; i < n; ++i) {
    NodeMetadataRow row;
    try {
      row = read_node_metadata_row(meta, header, i);
    } catch (const EngineError& e) {
      finding(out, fmt::format("cannot read node metadata row {}: {}", i, e.display()));
      // A skipped row adds nothing to the expected lists, so entries the indexes hold for that
      // node can show up as further mismatches later. The same holds when its record cannot be
      // decoded.
      continue;
    }
    const uint64_t id = row.node_id;
    if (previous_id && *previous_id >= id) {
      finding(out, fmt::format("node metadata row {} is not sorted by unique node_id: previous {}, current {}",
                               i, optional_text(previous_id), id));
    }
    // Updated even after an order finding, so the next row is measured against its direct
    // predecessor and not against the highest id so far.
    previous_id = id;
    const RecordIndexRow& at = index_rows[static_cast<size_t>(i)];
    if (at.node != id) {
      finding(out, fmt::format("node record index row {} id {} does not match metadata node_id {}", i,
                               optional_text(std::optional<uint64_t>(at.node)), id));
    }
    if (at.offset != row.data_offset) {
      finding(out, fmt::format("node record index row {} offset {} does not match metadata data_offset {}",
                               i, optional_text(std::optional<uint64_t>(at.offset)), row.data_offset));
    }

    NodeRecord record;
    try {
      // Checked before the addition, because a wrapped span_end would be meaningless in the
      // comparison with the decoded end.
      if (row.data_offset > kMaxU64 - row.data_len) corrupt("node record span overflow");
      const uint64_t span_end = row.data_offset + row.data_len;
      auto decoded = decode_full_node_record(records, row.data_offset, id);
      // Decoding finds the record's end on its own, which tests data_len: with offset 100 and
      // length 40, a record that decodes up to 138 is refused because the metadata says 140.
      if (decoded.second != span_end) {
        corrupt(fmt::format("node record {} decoded span [{}, {}) does not match metadata span [{}, {})",
                            id, row.data_offset, decoded.second, row.data_offset, span_end));
      }
      record = std::move(decoded.first);
    } catch (const EngineError& e) {
      finding(out, fmt::format("cannot decode node record {} from metadata span: {}", id, e.display()));
      continue;
    }

    if (!(record.labels == row.labels)) {
      finding(out, fmt::format("node {} record labels {} do not match metadata labels {}", id,
                               label_set_text(record.labels), label_set_text(row.labels)));
    }
    if (record.key.size() != row.key_len) {
      finding(out, fmt::format("node {} record key length {} does not match metadata key_len {}", id,
                               record.key.size(), row.key_len));
    }
    if (record.updated_at != row.updated_at) {
      finding(out, fmt::format("node {} record updated_at {} does not match metadata updated_at {}", id,
                               record.updated_at, row.updated_at));
    }
    // Weights are compared as bit patterns. A float comparison would report two identical NaNs as
    // different and would let 0.0 pass for -0.0.
    uint32_t record_bits;
    uint32_t row_bits;
    std::memcpy(&record_bits, &record.weight, 4);
    std::memcpy(&row_bits, &row.weight, 4);
    if (record_bits != row_bits) {
      finding(out, fmt::format("node {} record weight {} does not match metadata weight {}", id,
                               f32_text(record.weight), f32_text(row.weight)));
    }

    // The metadata decides which labels a node is expected under, even if the record disagrees. A
    // label absent from the catalog is reported but still expected in the indexes.
    for (const uint32_t label : row.labels.ids()) {
      if (!known.contains(label)) {
        finding(out, fmt::format("node {} references node label_id {} that is absent from the manifest catalog",
                                 id, label));
      }
      expected_labels.push_back({label, id});
      // The key is taken from the decoded record, whereas the timestamp entry below uses the
      // metadata's updated_at.
      expected_keys.push_back({label, record.key, id});
      expected_timestamps.push_back({label, row.updated_at, id});
    }

    for (const SecondaryIndexDeclaration* d : selected) {
      // A declared index covers only nodes that carry its label and have the property; other nodes
      // contribute no entry.
      if (!row.labels.contains(d->target.label_id)) continue;
      const PropValue* value = record.props.find(d->target.prop_key);
      if (value == nullptr) continue;
      if (d->kind == SecondaryIndexKind::Equality) {
        // The buffer is reused across nodes and must be emptied first, or the hash would also
        // cover the bytes of the previous value.
        canonical.clear();
        append_canonical_numeric_form(*value, canonical);
        // Groups are keyed by the hash alone, so values with the same canonical form share a
        // group, and so would two different values whose hashes collide.
        equality[d->index_id][fnv1a64(ByteSpan(canonical.data(), canonical.size()))].push_back(id);
      } else {
        // NaN and the infinities are expected to be absent from a range index, as is a value for
        // which the encoder yields no key.
        if (value->kind() == PropKind::Float && !std::isfinite(value->as_float())) continue;
        if (auto key = encode_numeric_range_key(*value)) range[d->index_id].emplace_back(*key, id);
      }
    }
  }

  // A node listed twice by the metadata is expected twice: the indexes then disagree.
  std::sort(expected_labels.begin(), expected_labels.end());
  // Entries were gathered node by node, which is not index order: node 1 with label 5 and node 2
  // with label 3 give (5, 1), (3, 2), while the index must hold (3, 2) first.
  std::sort(expected_keys.begin(), expected_keys.end());
  std::sort(expected_timestamps.begin(), expected_timestamps.end());
  // Unlike the three lists above, these drop duplicates, so a node that the metadata lists twice
  // with the same value is expected once in a property index.
  for (auto& [index_id, groups] : equality) {
    for (auto& [hash, ids] : groups) sort_unique(ids);
  }
  for (auto& [index_id, pairs] : range) sort_unique(pairs);

  // entry_text is overloaded and cannot be passed as a template argument by name; the generic
  // lambda picks the overload once the entry type is known.
  auto text = [](const auto& e) { return entry_text(e); };
  check_index("node label index", "node label index",
              [&] { return read_label_index(component_bytes(view->node_label_index), n); },
              expected_labels, text, out);
  check_index("node key index", "node key index",
              [&] { return read_key_index(component_bytes(view->key_index)); }, expected_keys, text, out);
  check_index("node timestamp index", "node timestamp index",
              [&] { return read_timestamp_index(component_bytes(view->timestamp_index)); },
              expected_timestamps, text, out);

  // Runs after the sorting above because it compares the sidecars with these expectations in
  // order, entry by entry.
  scrub_declared_property_indexes(*view, selected, equality, range, out);
  return out;
}

}  // namespace quarvelle
