/*
 * Turns a segment's planner statistics into framed sidecar bytes and turns such bytes back into a
 * checked record. On the way out, the put_ helpers append each record as a positional array to one
 * buffer, the serializer frames that payload, and the size-bounded encoder repeats the
 * serialization on a progressively reduced copy. On the way in, the reader checks size, envelope
 * and checksum before it decodes, and validates before it hands out a record. Field order and
 * array lengths are the format, so a change in a helper must be matched by the decoder.
 */
#include "stats/planner_stats_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

namespace mp = msgpack;

void put_key(ByteBuffer& out, const PlannerStatsKey& key) {
  // The header count must match the bytes written below. Each byte is its own MessagePack integer:
  // values up to 127 take one byte and larger ones two, so a 24-byte key encodes to 27 to 51 bytes
  // including its 3-byte array header.
  mp::write_array_header(out, kNumericRangeSortKeySize);
  for (uint8_t b : key.bytes) mp::write_uint(out, b);
}

// An absent value still fills its slot with nil. Leaving it out would shift every later field of
// the positional record and break the enclosing array count.
template <typename T>
void put_optional_uint(ByteBuffer& out, const std::optional<T>& v) {
  if (v) {
    mp::write_uint(out, *v);
  } else {
    mp::write_nil(out);
  }
}

// The signed counterpart, used for timestamps, which may be negative; absence is again a nil that
// holds the position.
void put_optional_int(ByteBuffer& out, const std::optional<int64_t>& v) {
  if (v) {
    mp::write_int(out, *v);
  } else {
    mp::write_nil(out);
  }
}

void put_optional_key(ByteBuffer& out, const std::optional<PlannerStatsKey>& key) {
  if (key) {
    put_key(out, *key);
  } else {
    mp::write_nil(out);
  }
}

// The header counts items, not fields, so put_one must write exactly one MessagePack value per
// item, usually a nested array. An empty list is an array of length zero, not nil.
template <typename T, typename F>
void put_list(ByteBuffer& out, const std::vector<T>& list, F&& put_one) {
  mp::write_array_header(out, static_cast<uint32_t>(list.size()));
  for (const T& item : list) put_one(out, item);
}

void put_value_frequency(ByteBuffer& out, const ValueFrequency& v) {
  mp::write_array_header(out, 2);
  mp::write_uint(out, v.value_hash);
  mp::write_uint(out, v.count);
}

void put_range_bucket(ByteBuffer& out, const RangeBucket& b) {
  mp::write_array_header(out, 2);
  put_key(out, b.upper_key);
  mp::write_uint(out, b.count);
}

// Target and kind are derived from the fingerprint and stored by name, so those names are part of
// the stored format and renaming a variant changes the bytes.
void put_fingerprint(ByteBuffer& out, const DeclaredIndexStatsFingerprint& f) {
  mp::write_array_header(out, 5);
  mp::write_uint(out, f.index_id);
  mp::write_str(out, variant_name(fingerprint_target(f)));
  mp::write_str(out, variant_name(fingerprint_kind(f)));
  mp::write_uint(out, f.target_label_id);
  mp::write_str(out, f.prop_key);
}

void put_node_label(ByteBuffer& out, const NodeLabelPlannerStats& s) {
  // The literal must equal the number of values written below it, as in every record here. Adding
  // a field means raising it too, or the reader takes the surplus value for the start of the next
  // record.
  mp::write_array_header(out, 6);
  mp::write_uint(out, s.label_id);
  mp::write_uint(out, s.node_count);
  put_optional_uint(out, s.min_node_id);
  put_optional_uint(out, s.max_node_id);
  put_optional_int(out, s.min_updated_at_ms);
  put_optional_int(out, s.max_updated_at_ms);
}

void put_timestamp(ByteBuffer& out, const TimestampPlannerStats& s) {
  mp::write_array_header(out, 5);
  mp::write_uint(out, s.label_id);
  mp::write_uint(out, s.count);
  mp::write_int(out, s.min_ms);
  mp::write_int(out, s.max_ms);
  put_list(out, s.buckets, [](ByteBuffer& o, const TimestampBucket& b) {
    mp::write_array_header(o, 2);
    mp::write_int(o, b.upper_ms);
    mp::write_uint(o, b.count);
  });
}

void put_value_kind_counts(ByteBuffer& out, const ValueKindCounts& c) {
  mp::write_array_header(out, 9);
  // The order of this list is the stored order. The counts carry no tags, so swapping two of them
  // would silently swap their meaning for a reader.
  for (uint64_t v : {c.null_count, c.bool_count, c.int_count, c.uint_count, c.float_count,
                     c.string_count, c.bytes_count, c.array_count, c.map_count}) {
    mp::write_uint(out, v);
  }
}

void put_range_summary(ByteBuffer& out, const RangeValueSummary& s) {
  mp::write_array_header(out, 4);
  mp::write_uint(out, s.count);
  put_optional_key(out, s.min_key);
  put_optional_key(out, s.max_key);
  put_list(out, s.buckets, put_range_bucket);
}

void put_property(ByteBuffer& out, const PropertyPlannerStats& s) {
  mp::write_array_header(out, 10);
  mp::write_uint(out, s.label_id);
  mp::write_str(out, s.prop_key);
  mp::write_str(out, variant_name(s.tracked_reason));
  mp::write_uint(out, s.present_count);
  mp::write_uint(out, s.null_count);
  put_value_kind_counts(out, s.value_kind_counts);
  put_optional_uint(out, s.exact_distinct_count);
  put_optional_uint(out, s.distinct_lower_bound);
  put_list(out, s.top_values, put_value_frequency);
  put_list(out, s.numeric_summaries, put_range_summary);
}

void put_equality_index(ByteBuffer& out, const EqualityIndexPlannerStats& s) {
  mp::write_array_header(out, 8);
  mp::write_uint(out, s.index_id);
  mp::write_uint(out, s.target_label_id);
  mp::write_str(out, s.prop_key);
  mp::write_uint(out, s.total_postings);
  mp::write_uint(out, s.value_group_count);
  mp::write_uint(out, s.max_group_postings);
  put_list(out, s.top_value_hashes, put_value_frequency);
  mp::write_bool(out, s.sidecar_present_at_build);
}

void put_range_index(ByteBuffer& out, const RangeIndexPlannerStats& s) {
  mp::write_array_header(out, 8);
  mp::write_uint(out, s.index_id);
  mp::write_uint(out, s.target_label_id);
  mp::write_str(out, s.prop_key);
  mp::write_uint(out, s.total_entries);
  put_optional_key(out, s.min_key);
  put_optional_key(out, s.max_key);
  put_list(out, s.buckets, put_range_bucket);
  mp::write_bool(out, s.sidecar_present_at_build);
}

void put_adjacency(ByteBuffer& out, const AdjacencyPlannerStats& s) {
  mp::write_array_header(out, 10);
  mp::write_str(out, variant_name(s.direction));
  put_optional_uint(out, s.edge_label_id);
  mp::write_uint(out, s.source_node_count);
  mp::write_uint(out, s.total_edges);
  mp::write_uint(out, s.min_fanout);
  mp::write_uint(out, s.max_fanout);
  mp::write_uint(out, s.p50_fanout);
  mp::write_uint(out, s.p90_fanout);
  mp::write_uint(out, s.p99_fanout);
  put_list(out, s.top_hubs, [](ByteBuffer& o, const NodeFanoutFrequency& h) {
    mp::write_array_header(o, 2);
    mp::write_uint(o, h.node_id);
    mp::write_uint(o, h.count);
  });
}

// --- size reduction ---

bool drop_general_properties(SegmentPlannerStatsV1& s) {
  // The size before and after tells the caller whether anything went. Properties tracked for
  // another reason stay.
  const size_t before = s.property_stats.size();
  std::erase_if(s.property_stats, [](const PropertyPlannerStats& p) {
    return p.tracked_reason == PropertyStatsTrackedReason::GeneralTopProperty;
  });
  return s.property_stats.size() != before;
}

bool empty_adjacency_hubs(SegmentPlannerStatsV1& s) {
  bool changed = false;
  for (AdjacencyPlannerStats& a : s.adjacency_stats) {
    // The flag is taken before the clear, which would otherwise hide that there was something to
    // remove. Edge totals and fan-out figures stay; just the hub lists go.
    changed |= !a.top_hubs.empty();
    a.top_hubs.clear();
  }
  return changed;
}

// The target count of an edge-property index is the fan-out of its edge label, so index
// statistics on edge properties cannot outlive the adjacency statistics: a record keeping them
// would be refused when read back.
bool drop_adjacency(SegmentPlannerStatsV1& s) {
  if (s.adjacency_stats.empty()) return false;
  s.adjacency_stats.clear();
  // The target kind comes from the declarations, so the ids of edge-property indexes are gathered
  // there first and then matched against both index sections. The declarations themselves stay in
  // the record.
  absl::flat_hash_set<uint64_t> edge_indexes;
  for (const DeclaredIndexStatsFingerprint& d : s.declared_indexes) {
    if (fingerprint_target(d) == PlannerStatsDeclaredIndexTarget::EdgeProperty) {
      edge_indexes.insert(d.index_id);
    }
  }
  if (!edge_indexes.empty()) {
    std::erase_if(s.equality_index_stats, [&](const EqualityIndexPlannerStats& e) {
      return edge_indexes.contains(e.index_id);
    });
    std::erase_if(s.range_index_stats, [&](const RangeIndexPlannerStats& r) {
      return edge_indexes.contains(r.index_id);
    });
  }
  return true;
}

// Sheds the per-value lists while totals such as total_postings, max_group_postings and
// present_count stay, so the record loses skew detail but not its counts.
bool empty_frequency_lists(SegmentPlannerStatsV1& s) {
  bool changed = false;
  for (EqualityIndexPlannerStats& e : s.equality_index_stats) {
    changed |= !e.top_value_hashes.empty();
    e.top_value_hashes.clear();
  }
  for (PropertyPlannerStats& p : s.property_stats) {
    changed |= !p.top_values.empty();
    p.top_values.clear();
  }
  return changed;
}

// Covers index buckets and those in the numeric summaries of properties. Counts and minimum and
// maximum keys stay, so the outer bounds of a range survive without its distribution.
bool empty_range_buckets(SegmentPlannerStatsV1& s) {
  bool changed = false;
  for (RangeIndexPlannerStats& r : s.range_index_stats) {
    changed |= !r.buckets.empty();
    r.buckets.clear();
  }
  for (PropertyPlannerStats& p : s.property_stats) {
    for (RangeValueSummary& summary : p.numeric_summaries) {
      changed |= !summary.buckets.empty();
      summary.buckets.clear();
    }
  }
  return changed;
}

}  // namespace

// Appends to out without clearing it. The 20 entries below are positional, and the scalar flags
// precede the lists they describe.
void append_planner_stats_payload(ByteBuffer& out, const SegmentPlannerStatsV1& s) {
  mp::write_array_header(out, 20);
  mp::write_uint(out, s.format_version);
  mp::write_uint(out, s.segment_id);
  mp::write_str(out, variant_name(s.build_kind));
  mp::write_int(out, s.built_at_ms);
  mp::write_uint(out, s.declaration_fingerprint);
  put_list(out, s.declared_indexes, put_fingerprint);
  mp::write_uint(out, s.node_count);
  mp::write_uint(out, s.edge_count);
  mp::write_bool(out, s.truncated);
  mp::write_bool(out, s.general_property_stats_complete);
  mp::write_uint(out, s.general_property_sampled_node_count);
  mp::write_uint(out, s.general_property_sampled_raw_bytes);
  mp::write_bool(out, s.general_property_budget_exhausted);
  put_list(out, s.node_label_stats, put_node_label);
  put_list(out, s.timestamp_stats, put_timestamp);
  put_list(out, s.property_stats, put_property);
  put_list(out, s.equality_index_stats, put_equality_index);
  put_list(out, s.range_index_stats, put_range_index);
  put_list(out, s.adjacency_stats, put_adjacency);
  put_list(out, s.node_id_sample, [](ByteBuffer& o, uint64_t id) { mp::write_uint(o, id); });
}

ByteBuffer serialize_planner_stats_sidecar(const SegmentPlannerStatsV1& stats) {
  try {
    ByteBuffer payload;
    append_planner_stats_payload(payload, stats);
    // The checksum covers the payload alone, not the envelope. Payload length and checksum must
    // both be known before the envelope is written, hence the separate buffer.
    const uint32_t crc = crc32(payload);
    // Allocated at full size up front, since the cursor below writes in place and never grows the
    // buffer. Fields land at offsets 0 (magic), 8 (version), 12 (length), 20 (checksum) and 24
    // (reserved), with the payload from 28; the reader uses these same numbers.
    ByteBuffer out(kPlannerStatsEnvelopeSize + payload.size());
    uint8_t* at = out.data();
    std::memcpy(at, kPlannerStatsMagic, sizeof(kPlannerStatsMagic));
    at += sizeof(kPlannerStatsMagic);
    at = put_le<uint32_t>(at, kPlannerStatsEnvelopeVersion);
    at = put_le<uint64_t>(at, payload.size());
    at = put_le<uint32_t>(at, crc);
    at = put_le<uint32_t>(at, 0);
    std::memcpy(at, payload.data(), payload.size());
    return out;
  } catch (const std::bad_alloc&) {
    // Statistics are optional: the segment build drops this error and goes on without them.
    throw EngineError::serialization("out of memory while writing planner stats payload");
  }
}

// Takes the record by value, so shedding never alters the caller's statistics. Steps are
// cumulative and stop at the first result within the target. A record still at 20 MiB after all of
// them is returned, being under the hard cap, while one at 70 MiB yields no bytes.
std::optional<ByteBuffer> encode_planner_stats_payload(SegmentPlannerStatsV1 stats) {
  ByteBuffer bytes = serialize_planner_stats_sidecar(stats);
  if (bytes.size() <= kPlannerStatsTargetBytes) return bytes;
  using Step = bool (*)(SegmentPlannerStatsV1&);
  // Order matters: hubs go before the whole adjacency section, which would leave that step nothing
  // to do. Segment totals, declarations, label and timestamp statistics and the node id sample are
  // touched by no step.
  static constexpr Step kSteps[] = {drop_general_properties, empty_adjacency_hubs, drop_adjacency,
                                    empty_frequency_lists, empty_range_buckets};
  for (Step step : kSteps) {
    // A step that found nothing to remove leaves the bytes valid, so the costly re-encoding is
    // skipped and the truncated flag is not set on its account.
    if (!step(stats)) continue;
    // Set before serializing, because the flag is itself part of the payload.
    stats.truncated = true;
    bytes = serialize_planner_stats_sidecar(stats);
    if (bytes.size() <= kPlannerStatsTargetBytes) return bytes;
  }
  if (bytes.size() > kPlannerStatsHardCapBytes) return std::nullopt;
  return bytes;
}

PlannerStatsLoad read_planner_stats_sidecar(ByteSpan bytes, uint64_t expected_segment_id,
                                            uint64_t expected_node_count,
                                            uint64_t expected_edge_count) {
  // Empty input means the segment has no statistics, which is kept apart from statistics that are
  // present but unusable.
  if (bytes.empty()) return PlannerStatsLoad::absent();
  // Measured over envelope and payload together, as the writer does, so a sidecar of exactly
  // 67108864 bytes passes on both sides.
  if (bytes.size() > kPlannerStatsHardCapBytes) {
    return PlannerStatsLoad::invalid(
        fmt::format("planner stats sidecar exceeds hard cap: {} bytes", bytes.size()));
  }
  // Must precede the magic comparison and the fixed-offset reads below, and it keeps the
  // subtraction for the payload length from wrapping.
  if (bytes.size() < kPlannerStatsEnvelopeSize) {
    return PlannerStatsLoad::invalid("planner stats sidecar is shorter than envelope");
  }
  if (std::memcmp(bytes.data(), kPlannerStatsMagic, sizeof(kPlannerStatsMagic)) != 0) {
    return PlannerStatsLoad::invalid("planner stats sidecar has bad magic");
  }
  const uint32_t version = get_le<uint32_t>(bytes.data() + 8);
  if (version != kPlannerStatsEnvelopeVersion) {
    return PlannerStatsLoad::invalid(fmt::format("unsupported planner stats version {}", version));
  }
  const uint64_t stored_length = get_le<uint64_t>(bytes.data() + 12);
  const uint64_t actual_length = bytes.size() - kPlannerStatsEnvelopeSize;
  // Exact equality rejects both a cut-off sidecar and one with trailing bytes; the decoder itself
  // does not look past the record.
  if (stored_length != actual_length) {
    return PlannerStatsLoad::invalid(fmt::format(
        "planner stats payload length mismatch: header={}, actual={}", stored_length,
        actual_length));
  }
  if (get_le<uint32_t>(bytes.data() + 24) != 0) {
    return PlannerStatsLoad::invalid("planner stats sidecar reserved field is nonzero");
  }
  const ByteSpan payload = bytes.subspan(kPlannerStatsEnvelopeSize);
  Crc32Hasher hasher = crc32_hasher_new();
  constexpr size_t kCrcPiece = size_t{1} << 20;
  // Feeds the checksum in pieces of at most 1 MiB; a payload of 2.5 MiB gives two full pieces and
  // one of half a MiB. The minimum keeps the last piece inside the payload.
  for (size_t at = 0; at < payload.size(); at += kCrcPiece) {
    crc32_hasher_update(hasher, payload.subspan(at, std::min(kCrcPiece, payload.size() - at)));
  }
  // Compared before decoding, so a damaged payload is reported as a checksum mismatch rather than
  // as some decoding error.
  if (hasher.state != get_le<uint32_t>(bytes.data() + 20)) {
    return PlannerStatsLoad::invalid("planner stats payload crc mismatch");
  }
  SegmentPlannerStatsV1 stats;
  try {
    stats = decode_planner_stats_payload(payload);
  } catch (const MsgpackError& e) {
    return PlannerStatsLoad::invalid(e.what());
  }
  // Decoding proves only the shape of the record. This step holds it against the segment's own id
  // and counts, and the first failed check becomes the reason for the invalid result.
  if (StatsValidation check = validate_planner_stats(stats, expected_segment_id,
                                                        expected_node_count, expected_edge_count);
      !check) {
    return PlannerStatsLoad::invalid(std::move(check.error()));
  }
  // The record is moved into shared const storage, so holders can share it without copying and
  // none can change it through this pointer.
  return PlannerStatsLoad::loaded(std::make_shared<const SegmentPlannerStatsV1>(std::move(stats)));
}

}  // namespace quarvelle
