#include "segment/property_sidecar_checks.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/segment_view.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

// `base + add`, failing like a checked read whose position does not fit in 64 bits.
uint64_t field_at(uint64_t base, uint64_t add, const char* overflow) {
  if (base > kMaxU64 - add) corrupt(overflow);
  return base + add;
}

}  // namespace

// --- equality sidecars ---

EqualitySidecarHeader parse_equality_sidecar_header(ByteSpan payload) {
  using namespace equality_sidecar;
  if (payload.size() < kGroupsAt) corrupt("secondary equality sidecar missing header");
  const uint64_t groups = read_u64_at(payload, kGroupCountAt);
  uint64_t table = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(groups, kGroupSize, &table) ||
      __builtin_add_overflow(table, kGroupsAt, &end)) {
    corrupt("secondary equality sidecar index overflow");
  }
  if (payload.size() < end) {
    corrupt(fmt::format("secondary equality sidecar index length {} exceeds file length {}", end,
                        payload.size()));
  }
  return {groups, end};
}

EqualitySidecarGroup read_equality_sidecar_group(ByteSpan payload, uint64_t groups_end,
                                                 uint64_t entry_offset) {
  using namespace equality_sidecar;
  EqualitySidecarGroup g;
  g.postings_offset =
      read_u64_at(payload, field_at(entry_offset, kIdsOffsetAt, "u64 offset overflow"));
  g.posting_count = read_u32_at(payload, field_at(entry_offset, kIdCountAt, "u32 offset overflow"));
  static_assert(kIdSize == 8);
  // A u32 count times 8 fits in 64 bits; only the addition can wrap.
  const uint64_t bytes = uint64_t{g.posting_count} * kIdSize;
  if (g.postings_offset > kMaxU64 - bytes) corrupt("secondary equality sidecar group end overflow");
  g.postings_end = g.postings_offset + bytes;
  // Postings never sit inside the group table: a group pointing there, even an empty one, is as
  // wrong as one pointing past the end.
  if (g.postings_offset < groups_end || g.postings_end > payload.size()) {
    corrupt(fmt::format("secondary equality sidecar group range [{}, {}) exceeds file length {}",
                        g.postings_offset, g.postings_end, payload.size()));
  }
  return g;
}

uint64_t equality_sidecar_value_hash(ByteSpan payload, uint64_t index) {
  return read_u64_at(payload, field_at(equality_sidecar_entry_offset(index),
                                       equality_sidecar::kHashAt, "u64 offset overflow"));
}

uint64_t equality_sidecar_posting(ByteSpan payload, const EqualitySidecarGroup& group, uint64_t k) {
  // k < posting_count, so the position lies before postings_end, which fits.
  return read_u64_at(payload, group.postings_offset + equality_sidecar::kIdSize * k);
}

namespace {

// Every 8th group or 16th entry: a table of 8 bytes a row, a twentieth (equality) or a
// sixty-fourth (range) of the table it samples, and three or four more bisection steps among
// rows close together.
constexpr uint8_t kEqualitySampleBits = 3;
constexpr uint8_t kRangeSampleBits = 4;
// Below this many rows the bisection is as short.
constexpr uint64_t kMinSampledRows = 64;

template <typename SortValue>
std::vector<uint64_t> sample_rows(uint64_t n, uint8_t wanted_bits, uint8_t& bits, SortValue value) {
  bits = 0;
  if (n < kMinSampledRows || n > UINT32_MAX) return {};
  bits = wanted_bits;
  const uint64_t stride = uint64_t{1} << bits;
  std::vector<uint64_t> samples;
  samples.reserve(static_cast<size_t>((n + stride - 1) / stride));
  for (uint64_t i = 0; i < n; i += stride) samples.push_back(value(i));
  return samples;
}

}  // namespace

std::vector<uint64_t> sample_equality_groups(ByteSpan payload, uint8_t& bits) {
  const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
  return sample_rows(header.group_count, kEqualitySampleBits, bits,
                     [&](uint64_t i) { return equality_sidecar_value_hash(payload, i); });
}

std::vector<uint64_t> sample_range_entries(ByteSpan payload, uint8_t& bits) {
  using namespace range_sidecar;
  // The header check proves the entries fill the payload.
  const uint64_t n = parse_range_sidecar_header(payload);
  return sample_rows(n, kRangeSampleBits, bits, [&](uint64_t i) {
    const uint8_t* key = payload.data() + kEntriesAt + kEntrySize * i + kKeyAt;
    uint64_t prefix = 0;
    for (int b = 0; b < 8; ++b) prefix = (prefix << 8) | key[b];
    return prefix;
  });
}

std::pair<uint64_t, uint64_t> narrow_by_samples(std::span<const uint64_t> samples, uint8_t bits,
                                                uint64_t count, uint64_t value) {
  if (bits == 0 || bits >= 32) return {0, count};
  const uint64_t stride = uint64_t{1} << bits;
  if (samples.size() != (count + stride - 1) / stride) return {0, count};
  // Rows from the first sample above `value` on sort above it; rows up to the last sample below
  // it sort below it.
  // One bisection: the samples equal to `value` follow the first of them, and there is at most
  // one of them in a table of distinct sort values (equality groups), so a short step finds the
  // end of the run; a longer run (shared key prefixes) is bisected from there.
  const auto first = std::lower_bound(samples.begin(), samples.end(), value);
  auto past = first;
  for (int k = 0; k < 4 && past != samples.end() && *past == value; ++k) ++past;
  if (past != samples.end() && *past == value) past = std::upper_bound(past, samples.end(), value);
  const auto above = static_cast<uint64_t>(past - samples.begin());
  const auto from = static_cast<uint64_t>(first - samples.begin());
  const uint64_t hi = std::min(count, above * stride);
  const uint64_t lo = from == 0 ? 0 : std::min(hi, (from - 1) * stride + 1);
  return {lo, hi};
}

void validate_equality_sidecar(ByteSpan payload) {
  const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
  uint64_t running_end = header.groups_end;
  uint64_t previous_hash = 0;
  for (uint64_t i = 0; i < header.group_count; ++i) {
    const uint64_t entry = equality_sidecar_entry_offset(i);
    const uint64_t hash = equality_sidecar_value_hash(payload, i);
    const EqualitySidecarGroup g = read_equality_sidecar_group(payload, header.groups_end, entry);
    if (i > 0 && hash <= previous_hash) {
      corrupt(fmt::format(
          "secondary equality sidecar value hashes are not strictly increasing at group {}", i));
    }
    if (g.postings_offset < running_end) {
      corrupt(fmt::format("secondary equality sidecar group {} range [{}, {}) overlaps a previous group",
                          i, g.postings_offset, g.postings_end));
    }
    // The range check above covers every posting, so the ids are read without further checks.
    const uint8_t* ids = payload.data() + g.postings_offset;
    uint64_t previous_id = 0;
    for (uint64_t k = 0; k < g.posting_count; ++k) {
      const uint64_t id = get_le<uint64_t>(ids + equality_sidecar::kIdSize * k);
      // The same text for node and edge indexes: the layout does not say which it holds.
      if (k > 0 && id <= previous_id) {
        corrupt(fmt::format(
            "secondary equality sidecar group {} node IDs are not strictly increasing", i));
      }
      previous_id = id;
    }
    previous_hash = hash;
    running_end = g.postings_end;
  }
}

// --- range sidecars ---

uint64_t parse_range_sidecar_header(ByteSpan payload) {
  using namespace range_sidecar;
  // The largest count whose fixed-width length 8 + 32 N fits in 64 bits.
  constexpr uint64_t kMaxEntries = (uint64_t{1} << 59) - 1;
  static_assert(kEntrySize == 32 && kEntriesAt == 8);
  if (payload.size() < kEntriesAt) corrupt("secondary range sidecar missing header");
  const uint64_t n = read_u64_at(payload, kCountAt);
  if (n > kMaxEntries) corrupt("secondary range sidecar index overflow");
  const uint64_t expected = kEntriesAt + kEntrySize * n;
  if (payload.size() != expected) {
    corrupt(fmt::format(
        "secondary range sidecar length {} does not match expected fixed-width length {}",
        payload.size(), expected));
  }
  return n;
}

NumericRangeSortKey read_range_sidecar_key(ByteSpan payload, uint64_t offset) {
  static_assert(range_sidecar::kKeySize == kNumericRangeSortKeySize);
  const ByteSpan bytes = read_byte_slice_at(payload, offset, kNumericRangeSortKeySize);
  return decode_numeric_range_key(bytes.first<kNumericRangeSortKeySize>());
}

RangeSidecarEntry range_sidecar_entry(ByteSpan payload, uint64_t index) {
  using namespace range_sidecar;
  uint64_t at = 0;
  if (__builtin_mul_overflow(index, kEntrySize, &at) ||
      __builtin_add_overflow(at, kEntriesAt, &at)) {
    corrupt("byte slice offset overflow");
  }
  RangeSidecarEntry e;
  e.key = read_range_sidecar_key(payload, field_at(at, kKeyAt, "byte slice offset overflow"));
  e.id = read_u64_at(payload, field_at(at, kNodeIdAt, "u64 offset overflow"));
  return e;
}

void validate_range_sidecar(ByteSpan payload) {
  const uint64_t n = parse_range_sidecar_header(payload);
  RangeSidecarEntry previous;
  for (uint64_t i = 0; i < n; ++i) {
    // The key is decoded (and refused when not canonical) before the order is looked at.
    const RangeSidecarEntry e = range_sidecar_entry(payload, i);
    // Keys compare as their 24 bytes from the first, which is the array's own order.
    if (i > 0 && !(previous.key.bytes < e.key.bytes ||
                   (previous.key.bytes == e.key.bytes && previous.id < e.id))) {
      corrupt(fmt::format("secondary range sidecar entries are not strictly increasing at entry {}",
                          i));
    }
    previous = e;
  }
}

}  // namespace quarvelle
