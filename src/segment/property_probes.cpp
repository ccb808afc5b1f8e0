#include "segment/property_probes.h"
#include "core/bounds.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "util/prefetch.h"

namespace quarvelle {

namespace {

const TombstoneMap& tombstones_of(const SegmentView& segment, IndexEntity target) {
  return target == IndexEntity::NodeProperty ? segment.node_tombstones : segment.edge_tombstones;
}

// Entries and probes compare by key bytes, then id.
int compare_entries(const RangeSidecarEntry& a, const RangeSidecarEntry& b) {
  if (a.key != b.key) return a.key < b.key ? -1 : 1;
  if (a.id != b.id) return a.id < b.id ? -1 : 1;
  return 0;
}

// Where a scan or a count starts: the first entry not below `at` (greater than it when strict).
struct StartProbe {
  RangeSidecarEntry at;
  bool strict = false;
};

std::optional<StartProbe> lower_probe(const RangeKeyBound& lower) {
  switch (lower.kind) {
    case RangeKeyBound::Kind::Included: return StartProbe{{lower.key, 0}, false};
    case RangeKeyBound::Kind::Excluded: return StartProbe{{lower.key, kMaxU64}, true};
    case RangeKeyBound::Kind::Unbounded: break;
  }
  return std::nullopt;
}

uint64_t start_index(ByteSpan payload, uint64_t count, const RangeKeyBound& lower,
                     const std::optional<RangeSidecarEntry>& cursor,
                     std::span<const uint64_t> samples = {}, uint8_t bits = 0) {
  std::optional<StartProbe> probe = lower_probe(lower);
  // A cursor at or past the lower bound's start decides; one below it would walk below the
  // bound, so the bound's own start stands.
  if (cursor && (!probe || compare_entries(*cursor, probe->at) >= 0)) {
    probe = StartProbe{*cursor, true};
  }
  return probe ? range_partition_point(payload, count, probe->at, probe->strict, samples, bits) : 0;
}

uint64_t end_index(ByteSpan payload, uint64_t count, const RangeKeyBound& upper) {
  switch (upper.kind) {
    case RangeKeyBound::Kind::Included:
      return range_partition_point(payload, count, {upper.key, kMaxU64}, true);
    case RangeKeyBound::Kind::Excluded:
      return range_partition_point(payload, count, {upper.key, 0}, false);
    case RangeKeyBound::Kind::Unbounded: break;
  }
  return count;
}

}  // namespace

// --- equality sidecars ---

std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash) {
  return find_equality_group(payload, value_hash, {}, 0);
}

namespace {

// The groups the samples leave for a hash, their lines asked of memory at once when they are a
// few side by side, so that the bisection's dependent reads among them wait for one load rather
// than one each.
std::pair<uint64_t, uint64_t> narrow_and_prefetch(ByteSpan payload, uint64_t group_count,
                                                  uint64_t value_hash,
                                                  std::span<const uint64_t> samples, uint8_t bits) {
  const auto [lo, hi] = narrow_by_samples(samples, bits, group_count, value_hash);
  if (bits != 0 && hi > lo && hi - lo <= (uint64_t{1} << bits) + 1) {
    const uint64_t from = equality_sidecar_entry_offset(lo);
    const uint64_t to = std::min<uint64_t>(payload.size(), equality_sidecar_entry_offset(hi));
    for (uint64_t at = from; at < to; at += 64) prefetch_line(payload.data() + at);
    if (to > from) prefetch_line(payload.data() + to - 1);
  }
  return {lo, hi};
}

// The hash's group among groups [lo, hi). A plain bisection: value hashes cluster too much for
// interpolated guesses, and the rows a bisection reads first are the same for every probe, so
// they stay cached.
std::optional<EqualitySidecarGroup> bisect_groups(ByteSpan payload, uint64_t groups_end,
                                                  uint64_t lo, uint64_t hi, uint64_t value_hash) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t hash = equality_sidecar_value_hash(payload, mid);
    if (value_hash < hash) {
      hi = mid;
    } else if (value_hash > hash) {
      lo = mid + 1;
    } else {
      return read_equality_sidecar_group(payload, groups_end, equality_sidecar_entry_offset(mid));
    }
  }
  return std::nullopt;
}

void narrow_search(ByteSpan payload, uint64_t value_hash, const SidecarLookup& lookup,
                   EqualityGroupSearch& search) {
  const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
  if (lookup.groups != nullptr) {
    // The table answers in one lookup; the range left is the whole table, which a search made
    // without the table (of an entry mapped again at the same place) still bisects rightly.
    lookup.groups->prefetch(value_hash);
    search.lo = 0;
    search.hi = header.group_count;
  } else {
    std::tie(search.lo, search.hi) = narrow_and_prefetch(payload, header.group_count, value_hash,
                                                         lookup.samples, lookup.bits);
  }
  search.stage = EqualityGroupSearch::Stage::Narrowed;
  search.payload = payload.data();
  search.payload_size = payload.size();
}

}  // namespace

void prefetch_equality_group(ByteSpan payload, uint64_t value_hash,
                             std::span<const uint64_t> samples, uint8_t bits) {
  narrow_and_prefetch(payload, parse_equality_sidecar_header(payload).group_count, value_hash,
                      samples, bits);
}

std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash,
                                                        std::span<const uint64_t> samples,
                                                        uint8_t bits) {
  EqualityGroupSearch search;
  return find_equality_group(payload, value_hash, SidecarLookup{samples, bits}, search);
}

std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash,
                                                        std::span<const uint64_t> samples,
                                                        uint8_t bits, EqualityGroupSearch& search) {
  return find_equality_group(payload, value_hash, SidecarLookup{samples, bits}, search);
}

std::optional<EqualitySidecarGroup> find_equality_group(ByteSpan payload, uint64_t value_hash,
                                                        const SidecarLookup& lookup,
                                                        EqualityGroupSearch& search) {
  if (!search.made_in(payload)) narrow_search(payload, value_hash, lookup, search);
  if (search.stage == EqualityGroupSearch::Stage::Searched) return search.group;
  if (lookup.groups != nullptr) {
    search.group = lookup.groups->find(value_hash);
  } else {
    // The header is parsed again (constant work): the group read checks its postings against it.
    const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
    search.group = bisect_groups(payload, header.groups_end, search.lo, search.hi, value_hash);
  }
  search.stage = EqualityGroupSearch::Stage::Searched;
  return search.group;
}

EqualityGroupPage probe_equality_group(ByteSpan payload, const TombstoneMap& tombstones,
                                       uint64_t value_hash, uint64_t start, uint64_t limit) {
  return probe_equality_group(payload, tombstones, value_hash, start, limit, SidecarLookup{});
}

namespace {

// Postings [start, start + limit) of the hash's group less `tombstones`, appended to `ids`; the
// page's position and end are set in `page`, whose own ids are left alone.
void append_group_page(ByteSpan payload, const TombstoneMap& tombstones, uint64_t value_hash,
                       uint64_t start, uint64_t limit, const SidecarLookup& lookup,
                       EqualityGroupSearch& search, EqualityGroupPage& page,
                       std::vector<uint64_t>& ids) {
  const std::optional<EqualitySidecarGroup> group =
      find_equality_group(payload, value_hash, lookup, search);
  if (!group) return;
  const uint64_t count = group->posting_count;
  if (start >= count) {
    page.next_position = count;
    return;
  }
  const uint64_t bound = start > kMaxU64 - std::max<uint64_t>(limit, 1)
                             ? kMaxU64
                             : start + std::max<uint64_t>(limit, 1);
  const uint64_t end = std::min(bound, count);
  ids.reserve(ids.size() + static_cast<size_t>(end - start));
  // Most segments tombstone nothing: a lookup in an empty map still hashes every posting.
  const bool any_tombstone = !tombstones.empty();
  for (uint64_t k = start; k < end; ++k) {
    const uint64_t id = equality_sidecar_posting(payload, *group, k);
    if (!any_tombstone || !tombstones.contains(id)) ids.push_back(id);
  }
  page.next_position = end;
  page.exhausted = bound >= count;
}

}  // namespace

EqualityGroupPage probe_equality_group(ByteSpan payload, const TombstoneMap& tombstones,
                                       uint64_t value_hash, uint64_t start, uint64_t limit,
                                       std::span<const uint64_t> samples, uint8_t bits,
                                       EqualityGroupSearch* search) {
  return probe_equality_group(payload, tombstones, value_hash, start, limit,
                              SidecarLookup{samples, bits}, search);
}

EqualityGroupPage probe_equality_group(ByteSpan payload, const TombstoneMap& tombstones,
                                       uint64_t value_hash, uint64_t start, uint64_t limit,
                                       const SidecarLookup& lookup, EqualityGroupSearch* search) {
  EqualityGroupPage page;
  EqualityGroupSearch fresh;
  append_group_page(payload, tombstones, value_hash, start, limit, lookup,
                    search != nullptr ? *search : fresh, page, page.ids);
  return page;
}

void narrow_equality_group_search(ByteSpan payload, uint64_t value_hash,
                                  const SidecarLookup& lookup, EqualityGroupSearch& search) {
  narrow_search(payload, value_hash, lookup, search);
}

void prefetch_equality_group_postings(ByteSpan payload, uint64_t value_hash,
                                      const SidecarLookup& lookup, EqualityGroupSearch& search) {
  // An ordinary group's postings take a line or two; the hardware follows a longer run itself.
  constexpr uint64_t kLine = 64;
  constexpr uint64_t kMaxLines = 4;
  std::optional<EqualitySidecarGroup> group;
  try {
    group = find_equality_group(payload, value_hash, lookup, search);
  } catch (const EngineError&) {
    // The probe that follows meets the same group and reports it: it searches afresh.
    search = EqualityGroupSearch{};
    return;
  }
  if (!group || group->postings_end <= group->postings_offset) return;
  const uint64_t end = std::min(group->postings_end, group->postings_offset + kMaxLines * kLine);
  for (uint64_t at = group->postings_offset; at < end; at += kLine) {
    prefetch_line(payload.data() + at);
  }
  prefetch_line(payload.data() + end - 1);
}

void prefetch_equality_sidecar_group(const SegmentView& segment, uint64_t index_id,
                                     IndexEntity target, uint64_t value_hash,
                                     EqualityGroupSearch& search) {
  peek_checked_sampled_sidecar(segment, index_id, target, SecondaryIndexKind::Equality,
                               [&](ByteSpan payload, const SidecarLookup& lookup) {
                                 narrow_search(payload, value_hash, lookup, search);
                               });
}

void prefetch_equality_sidecar_postings(const SegmentView& segment, uint64_t index_id,
                                        IndexEntity target, uint64_t value_hash,
                                        EqualityGroupSearch& search) {
  peek_checked_sampled_sidecar(segment, index_id, target, SecondaryIndexKind::Equality,
                               [&](ByteSpan payload, const SidecarLookup& lookup) {
                                 prefetch_equality_group_postings(payload, value_hash, lookup,
                                                                  search);
                               });
}

void append_equality_group_ids(ByteSpan payload, const TombstoneMap& tombstones,
                               uint64_t value_hash, const SidecarLookup& lookup,
                               EqualityGroupSearch& search, std::vector<uint64_t>& ids) {
  const size_t first = ids.size();
  EqualityGroupPage page;
  append_group_page(payload, tombstones, value_hash, 0, kMaxU64, lookup, search, page, ids);
  // The header check does not read the postings: a group out of order is sorted here rather
  // than trusted to be ascending.
  const auto group = ids.begin() + static_cast<std::ptrdiff_t>(first);
  if (!std::is_sorted(group, ids.end())) std::sort(group, ids.end());
  ids.erase(std::unique(group, ids.end()), ids.end());
}

bool append_equality_sidecar_group_ids(const SegmentView& segment, uint64_t index_id,
                                       IndexEntity target, uint64_t value_hash,
                                       EqualityGroupSearch* search, std::vector<uint64_t>& ids) {
  bool usable = false;
  use_sampled_sidecar(segment, index_id, target, SecondaryIndexKind::Equality,
                      [&](ByteSpan payload, const SidecarLookup& lookup) {
                        usable = true;
                        EqualityGroupSearch fresh;
                        append_equality_group_ids(payload, tombstones_of(segment, target),
                                                  value_hash, lookup,
                                                  search != nullptr ? *search : fresh, ids);
                      });
  return usable;
}

std::optional<std::vector<uint64_t>> equality_sidecar_group_ids(const SegmentView& segment,
                                                                uint64_t index_id,
                                                                IndexEntity target,
                                                                uint64_t value_hash,
                                                                EqualityGroupSearch* search) {
  std::vector<uint64_t> ids;
  if (!append_equality_sidecar_group_ids(segment, index_id, target, value_hash, search, ids)) {
    return std::nullopt;
  }
  return ids;
}

std::optional<uint64_t> equality_sidecar_candidates_for_plan(const SegmentView& segment,
                                                             uint64_t index_id,
                                                             uint64_t value_hash) {
  std::optional<uint64_t> count;
  use_sampled_sidecar(segment, index_id, IndexEntity::NodeProperty, SecondaryIndexKind::Equality,
                      [&](ByteSpan payload, const SidecarLookup& lookup) {
                        EqualityGroupSearch search;
                        const auto group = find_equality_group(payload, value_hash, lookup, search);
                        count = group ? group->posting_count : 0;
                      });
  return count;
}

std::optional<uint64_t> edge_equality_sidecar_candidates(const SegmentView& segment,
                                                         uint64_t index_id, uint64_t value_hash) {
  return acquire_validated_sidecar(
      segment, index_id, IndexEntity::EdgeProperty, SecondaryIndexKind::Equality,
      [&](ByteSpan payload) -> uint64_t {
        const auto group = find_equality_group(payload, value_hash);
        if (!group) return 0;
        // A u32 posting count cannot overflow the sum.
        uint64_t live = 0;
        for (uint64_t k = 0; k < group->posting_count; ++k) {
          if (!segment.edge_tombstones.contains(equality_sidecar_posting(payload, *group, k))) {
            ++live;
          }
        }
        return live;
      });
}

// --- range sidecars ---

uint64_t range_partition_point(ByteSpan payload, uint64_t count, const RangeSidecarEntry& probe,
                               bool strict) {
  return range_partition_point(payload, count, probe, strict, {}, 0);
}

uint64_t range_partition_point(ByteSpan payload, uint64_t count, const RangeSidecarEntry& probe,
                               bool strict, std::span<const uint64_t> samples, uint8_t bits) {
  // Stored keys compare as bytes, which is their order, so the search reads them raw: only the
  // entries handed out are decoded, and checked, in full.
  using namespace range_sidecar;
  const auto compare_at = [&](uint64_t index) {
    uint64_t at = 0;
    if (__builtin_mul_overflow(index, kEntrySize, &at) ||
        __builtin_add_overflow(at, kEntriesAt, &at)) {
      throw EngineError::corrupt_record("byte slice offset overflow");
    }
    const ByteSpan entry = read_byte_slice_at(payload, at, kEntrySize);
    static_assert(kKeySize == kNumericRangeSortKeySize);
    const std::strong_ordering c =
        NumericRangeSortKey::compare_range_key_bytes(entry.data() + kKeyAt, probe.key.bytes.data());
    if (c != 0) return c < 0 ? -1 : 1;
    const uint64_t id = get_le<uint64_t>(entry.data() + kNodeIdAt);
    return id == probe.id ? 0 : (id < probe.id ? -1 : 1);
  };
  // Rows below `lo` have a smaller key prefix than the probe and sort below it; rows from `hi`
  // a larger one: the point lies in [lo, hi].
  uint64_t prefix = 0;
  for (int b = 0; b < 8; ++b) prefix = (prefix << 8) | probe.key.bytes[static_cast<size_t>(b)];
  auto [lo, hi] = narrow_by_samples(samples, bits, count, prefix);
  // A few rows side by side are asked of memory at once, so that the bisection's dependent
  // reads among them wait for one load rather than one each.
  if (bits != 0 && hi > lo && hi - lo <= (uint64_t{2} << bits) + 1) {
    const uint64_t from = kEntriesAt + lo * kEntrySize;
    const uint64_t to = std::min<uint64_t>(payload.size(), kEntriesAt + hi * kEntrySize + kEntrySize);
    for (uint64_t at = from; at < to; at += 64) prefetch_line(payload.data() + at);
    if (to > from) prefetch_line(payload.data() + to - 1);
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = compare_at(mid);
    if (c > 0 || (c == 0 && !strict)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::vector<RangeSidecarEntry> collect_range_entries(ByteSpan payload,
                                                     const TombstoneMap& tombstones,
                                                     const RangeKeyBound& lower,
                                                     const RangeKeyBound& upper,
                                                     const std::optional<RangeSidecarEntry>& cursor,
                                                     uint64_t limit) {
  return collect_range_entries(payload, tombstones, lower, upper, cursor, limit, {}, 0);
}

std::vector<RangeSidecarEntry> collect_range_entries(ByteSpan payload,
                                                     const TombstoneMap& tombstones,
                                                     const RangeKeyBound& lower,
                                                     const RangeKeyBound& upper,
                                                     const std::optional<RangeSidecarEntry>& cursor,
                                                     uint64_t limit,
                                                     std::span<const uint64_t> samples,
                                                     uint8_t bits) {
  std::vector<RangeSidecarEntry> out;
  const uint64_t count = read_u64_at(payload, range_sidecar::kCountAt);
  if (count == 0) return out;
  // The walk reads the entries in order from a point a bisection found in a large table, so
  // each line is asked for a few entries ahead of its use.
  constexpr uint64_t kPrefetchAhead = 8;
  const uint8_t* entries = payload.data() + range_sidecar::kEntriesAt;
  const bool any_tombstones = !tombstones.empty();
  for (uint64_t i = start_index(payload, count, lower, cursor, samples, bits); i < count; ++i) {
    if (i + kPrefetchAhead < count) {
      prefetch_line(entries + (i + kPrefetchAhead) * range_sidecar::kEntrySize);
    }
    const RangeSidecarEntry e = range_sidecar_entry(payload, i);
    if (upper.passed_by(e.key)) break;
    if (any_tombstones && tombstones.contains(e.id)) continue;
    out.push_back(e);
    if (out.size() >= limit) break;
  }
  return out;
}

uint64_t count_range_entries(ByteSpan payload, const TombstoneMap& tombstones,
                             const RangeKeyBound& lower, const RangeKeyBound& upper) {
  const uint64_t count = read_u64_at(payload, range_sidecar::kCountAt);
  if (count == 0) return 0;
  const uint64_t start = start_index(payload, count, lower, std::nullopt);
  const uint64_t end = end_index(payload, count, upper);
  if (start >= end) return 0;
  if (tombstones.empty()) return end - start;
  uint64_t live = 0;
  for (uint64_t i = start; i < end; ++i) {
    const uint64_t id = read_u64_at(
        payload, range_sidecar::kEntriesAt + range_sidecar::kEntrySize * i + range_sidecar::kNodeIdAt);
    if (!tombstones.contains(id)) ++live;
  }
  return live;
}

std::optional<std::vector<RangeSidecarEntry>> range_sidecar_candidates(
    const SegmentView& segment, uint64_t index_id, IndexEntity target, const RangeKeyBound& lower,
    const RangeKeyBound& upper, const std::optional<RangeSidecarEntry>& cursor, uint64_t limit) {
  std::optional<std::vector<RangeSidecarEntry>> entries;
  use_sampled_sidecar(segment, index_id, target, SecondaryIndexKind::Range,
                      [&](ByteSpan payload, const SidecarLookup& lookup) {
                        entries = collect_range_entries(payload, tombstones_of(segment, target),
                                                        lower, upper, cursor, limit,
                                                        lookup.samples, lookup.bits);
                      });
  return entries;
}

}  // namespace quarvelle
