/*
 * Answers range questions over index entries sorted by label and, within a label, by value.
 * Bisection finds a label's run and then the window's two ends inside it, so a count is a
 * difference of positions and not a walk. The named probes first check that the index is usable,
 * and turn a read error into a lasting unavailable mark; the bare searches let such errors reach
 * their caller. The node timestamp count is the exception that walks its entries, because each one
 * has to be checked against the tombstones.
 */
#include "segment/edge_time_weight_probes.h"

#include <algorithm>
#include <limits>

#include "segment/adjacency_reads.h"
#include "segment/edge_index_components.h"
#include "segment/time_index_layout.h"

namespace quarvelle {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// An entry position whose end does not fit in 64 bits; the label is the first field read.
void check_entry(uint64_t i, uint64_t entries_at, uint64_t entry_size) {
  // Dividing the remaining space avoids computing the product that might overflow. What passes
  // leaves room for the entry's last byte, so adding a field offset to the entry's start cannot
  // wrap.
  if (i > (kU64Max - entries_at - entry_size) / entry_size) {
    throw EngineError::corrupt_record("u32 offset overflow");
  }
}

// The two entry tables differ only in their entry size and the width and sign of the value that
// follows the label; one set of searches serves both.
struct TimeEntries {
  using Value = int64_t;
  ByteSpan payload;
  static uint64_t at(uint64_t i) {
    check_entry(i, time_index::kEntriesAt, time_index::kEntrySize);
    // With entries starting at byte 8 and 20 bytes each, entry 2 starts at 8 + 20 * 2 = 48.
    return time_index::kEntriesAt + time_index::kEntrySize * i;
  }
  uint32_t label(uint64_t i) const { return read_u32_at(payload, at(i) + time_index::kLabelIdAt); }
  Value value(uint64_t i) const { return read_i64_at(payload, at(i) + time_index::kTimeAt); }
};

// The lower-bound search also checks that each probed entry's id lies inside the payload, so that
// a walk starting there can trust the entry it lands on.
struct CheckedTimeEntries : TimeEntries {
  // This hides the base's value() without being virtual, so it takes effect only where the search
  // is instantiated with this type. If the search lands on an entry with the wanted label, that
  // entry was itself probed, so its id has been read.
  Value value(uint64_t i) const {
    const Value v = TimeEntries::value(i);
    read_u64_at(payload, at(i) + time_index::kIdAt);
    return v;
  }
};

struct WeightEntries {
  using Value = uint32_t;
  ByteSpan payload;
  static uint64_t at(uint64_t i) {
    check_entry(i, weight_index::kEntriesAt, weight_index::kEntrySize);
    return weight_index::kEntriesAt + weight_index::kEntrySize * i;
  }
  uint32_t label(uint64_t i) const { return read_u32_at(payload, at(i) + weight_index::kLabelIdAt); }
  // The value is the weight's sort key, compared as an unsigned integer and not as a float.
  Value value(uint64_t i) const { return read_u32_at(payload, at(i) + weight_index::kWeightKeyAt); }
};

// The first position in [lo, hi) at which `before(i)` turns false (it holds on a prefix).
template <typename Before>
uint64_t partition(uint64_t lo, uint64_t hi, Before before) {
  // Positions below lo satisfy `before` and those from hi on do not. With [0, 5) and a prefix of
  // three, mid 2 moves lo to 3, mid 4 moves hi to 4, mid 3 moves hi to 3, and 3 is returned. An
  // empty range returns lo without a probe.
  while (lo < hi) {
    // Written this way the midpoint cannot overflow, as lo + hi could.
    const uint64_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <typename Entries>
uint64_t label_end(const Entries& e, uint64_t count, uint32_t label_id) {
  // For labels 1, 1, 3, 3, 7, label 3 ends at 4. The absent label 2 gives 2, the place where its
  // run would be.
  return partition(0, count, [&](uint64_t i) { return e.label(i) <= label_id; });
}

template <typename Entries>
uint64_t lower_bound_of(const Entries& e, uint64_t count, uint32_t label_id,
                        typename Entries::Value lower) {
  // The value is read only when the label matches, since values are ordered only within one label.
  // Over (1,50), (3,10), (3,40), (7,5) the key (3,20) lands at position 2.
  return partition(0, count, [&](uint64_t i) {
    const uint32_t label = e.label(i);
    return label < label_id || (label == label_id && e.value(i) < lower);
  });
}

template <typename Entries>
uint64_t window_count(const Entries& e, uint64_t start, uint64_t end,
                      const RangeBoundFlags<typename Entries::Value>& w) {
  if (start >= end) return 0;
  // An absent end keeps the run's own end. For values 10, 20, 20, 30 at positions 4 to 7 and the
  // window from 20 inclusive to 30 exclusive, first is 5 and last is 7, which makes 2.
  const uint64_t first =
      !w.lower ? start : partition(start, end, [&](uint64_t i) {
        return w.lower_inclusive ? e.value(i) < *w.lower : e.value(i) <= *w.lower;
      });
  const uint64_t last =
      !w.upper ? end : partition(start, end, [&](uint64_t i) {
        return w.upper_inclusive ? e.value(i) <= *w.upper : e.value(i) < *w.upper;
      });
  // A window whose lower end lies above its upper end can put last before first; the subtraction
  // would then wrap, so it counts 0.
  return last > first ? last - first : 0;
}

// The probe over one index: the label's run, or every label's run in turn. Read errors pass.
template <typename Entries>
uint64_t count_in_window(const Entries& e, uint64_t count, std::optional<uint32_t> label_id,
                         const RangeBoundFlags<typename Entries::Value>& w) {
  if (count == 0) return 0;
  if (label_id) {
    const uint64_t start = partition(0, count, [&](uint64_t i) { return e.label(i) < *label_id; });
    // The search lands on the next larger label, or on count, when the label is absent. The
    // comparison with count must come first, because there is no entry to read at that position.
    if (start == count || e.label(start) != *label_id) return 0;
    return window_count(e, start, label_end(e, count, *label_id), w);
  }
  // With no ends to test, the recorded count is the answer and no entry is read.
  if (!w.lower && !w.upper) return count;
  uint64_t total = 0;
  for (uint64_t start = 0; start < count;) {
    // Values start over at each label, so a single bisection across the whole table would be wrong
    // and each run is searched by itself. On sorted labels the end lies past start, which moves
    // the loop on.
    const uint64_t end = label_end(e, count, e.label(start));
    const uint64_t n = window_count(e, start, end, w);
    // The sum stops at the largest 64-bit value instead of wrapping to a small count.
    total = n > kU64Max - total ? kU64Max : total + n;
    start = end;
  }
  return total;
}

// Runs `probe`; a read error marks the component unavailable with its display text and gives none.
template <typename Probe>
std::optional<uint64_t> probe_or_mark(const SegmentView& segment, ComponentKind kind, Probe probe) {
  // Other exception types pass through and leave the component's status alone. The mark is set
  // through a const view, so a probe that only reads can still change what later callers see.
  try {
    return probe();
  } catch (const EngineError& error) {
    std::string reason;
    fmt_engine_error(reason, error);
    mark_component_unavailable(segment.components, ComponentKey::of(kind), std::move(reason));
    return std::nullopt;
  }
}

bool component_available(const SegmentView& segment, ComponentKind kind) {
  return component_status(segment.components, ComponentKey::of(kind)).state ==
         ComponentAvailability::State::Available;
}

}  // namespace

// The weight index name gives none as well, which makes edge_time_index_component answer false for
// it.
std::optional<EdgeTimeField> edge_time_field_of(std::string_view name) {
  if (name == kEdgeUpdatedAtIndexName) return EdgeTimeField::UpdatedAt;
  if (name == kEdgeValidFromIndexName) return EdgeTimeField::ValidFrom;
  if (name == kEdgeValidToIndexName) return EdgeTimeField::ValidTo;
  return std::nullopt;
}

// ValidTo leaves the switch and takes the final return, here and in the two functions below. A new
// enumerator without its own case would silently get ValidTo's answer.
std::string_view edge_time_index_name(EdgeTimeField field) {
  switch (field) {
    case EdgeTimeField::UpdatedAt: return kEdgeUpdatedAtIndexName;
    case EdgeTimeField::ValidFrom: return kEdgeValidFromIndexName;
    case EdgeTimeField::ValidTo: break;
  }
  return kEdgeValidToIndexName;
}

ComponentKind edge_time_component_kind(EdgeTimeField field) {
  switch (field) {
    case EdgeTimeField::UpdatedAt: return ComponentKind::EdgeUpdatedAtIndex;
    case EdgeTimeField::ValidFrom: return ComponentKind::EdgeValidFromIndex;
    case EdgeTimeField::ValidTo: break;
  }
  return ComponentKind::EdgeValidToIndex;
}

EdgeIndexPayload edge_time_index_payload(const SegmentView& segment, EdgeTimeField field) {
  switch (field) {
    case EdgeTimeField::UpdatedAt:
      return {component_bytes(segment.edge_updated_at_index), segment.edge_updated_at_count};
    case EdgeTimeField::ValidFrom:
      return {component_bytes(segment.edge_valid_from_index), segment.edge_valid_from_count};
    case EdgeTimeField::ValidTo: break;
  }
  return {component_bytes(segment.edge_valid_to_index), segment.edge_valid_to_count};
}

EdgeIndexPayload edge_weight_index_payload(const SegmentView& segment) {
  return {component_bytes(segment.edge_weight_index), segment.edge_weight_count};
}

bool edge_time_index_component(const SegmentView& segment, std::string_view name) {
  const auto field = edge_time_field_of(name);
  if (!field) return false;
  const EdgeIndexPayload index = edge_time_index_payload(segment, *field);
  // The optional itself is asked, because the bytes in the payload struct cannot tell an absent
  // component from an empty one.
  const bool held = *field == EdgeTimeField::UpdatedAt   ? segment.edge_updated_at_index.has_value()
                    : *field == EdgeTimeField::ValidFrom ? segment.edge_valid_from_index.has_value()
                                                         : segment.edge_valid_to_index.has_value();
  return held && index.count.has_value() &&
         component_available(segment, edge_time_component_kind(*field));
}

bool edge_weight_index_usable(const SegmentView& segment) {
  // The recorded count is required because edge_weight_index_probe dereferences it without asking
  // again.
  return segment.edge_weight_index.has_value() && segment.edge_weight_count.has_value() &&
         component_available(segment, ComponentKind::EdgeWeightIndex);
}

// Only the ends are converted; whether each is inclusive carries over unchanged. This works
// because keys are taken to order as their weights do. NaN ends have to be filtered out
// beforehand, as the weight probe does.
RangeBoundFlags<uint32_t> weight_key_window(const RangeBoundFlags<float>& window) {
  RangeBoundFlags<uint32_t> keys;
  keys.lower_inclusive = window.lower_inclusive;
  keys.upper_inclusive = window.upper_inclusive;
  if (window.lower) keys.lower = edge_weight_sort_key(*window.lower);
  if (window.upper) keys.upper = edge_weight_sort_key(*window.upper);
  return keys;
}

TimeIndexEntry read_edge_time_entry(ByteSpan payload, uint64_t i) {
  const TimeEntries e{payload};
  // Read into a local first, because the braces below evaluate the value before the label, and a
  // truncated entry should fail on its label.
  const uint32_t label = e.label(i);
  return {e.value(i), label, read_u64_at(payload, TimeEntries::at(i) + time_index::kIdAt)};
}

EdgeWeightEntry read_edge_weight_entry(ByteSpan payload, uint64_t i) {
  const WeightEntries e{payload};
  return {e.label(i), e.value(i), read_u64_at(payload, WeightEntries::at(i) + weight_index::kEdgeIdAt)};
}

uint64_t lower_bound_edge_time_index(ByteSpan payload, uint64_t count, uint32_t label_id,
                                     std::optional<int64_t> lower) {
  // No time is below the 64-bit minimum, so an absent lower end lands on the label's first entry.
  return lower_bound_of(CheckedTimeEntries{{payload}}, count, label_id,
                        lower.value_or(std::numeric_limits<int64_t>::min()));
}

uint64_t edge_time_index_label_end(ByteSpan payload, uint64_t count, uint32_t label_id) {
  return label_end(TimeEntries{payload}, count, label_id);
}

uint64_t edge_time_index_window_count(ByteSpan payload, uint64_t start, uint64_t end,
                                      const RangeBoundFlags<int64_t>& window) {
  return window_count(TimeEntries{payload}, start, end, window);
}

// There is no optional lower end here; a lower_key of 0 is the smallest key and lands on the
// label's first entry.
uint64_t lower_bound_edge_weight_index(ByteSpan payload, uint64_t count, uint32_t label_id,
                                       uint32_t lower_key) {
  return lower_bound_of(WeightEntries{payload}, count, label_id, lower_key);
}

uint64_t edge_weight_index_label_end(ByteSpan payload, uint64_t count, uint32_t label_id) {
  return label_end(WeightEntries{payload}, count, label_id);
}

uint64_t edge_weight_index_window_count(ByteSpan payload, uint64_t start, uint64_t end,
                                        const RangeBoundFlags<uint32_t>& window) {
  return window_count(WeightEntries{payload}, start, end, window);
}

std::optional<uint64_t> edge_time_index_probe(const SegmentView& segment, std::string_view name,
                                              std::optional<uint32_t> label_id,
                                              const RangeBoundFlags<int64_t>& window) {
  if (!edge_time_index_component(segment, name)) return std::nullopt;
  // Both dereferences, of the field here and of the count in the probe, rest on the check just
  // above.
  const EdgeTimeField field = *edge_time_field_of(name);
  const EdgeIndexPayload index = edge_time_index_payload(segment, field);
  return probe_or_mark(segment, edge_time_component_kind(field), [&] {
    return count_in_window(TimeEntries{index.bytes}, *index.count, label_id, window);
  });
}

std::optional<uint64_t> edge_weight_index_probe(const SegmentView& segment,
                                                std::optional<uint32_t> label_id,
                                                const RangeBoundFlags<float>& window) {
  if (!edge_weight_index_usable(segment)) return std::nullopt;
  // This comes after the usability check, so an unusable index still answers none and not 0. It
  // has to precede the key conversion, since integer keys would compare like ordinary numbers and
  // lose the NaN.
  if (weight_window_has_nan(window)) return 0;
  const EdgeIndexPayload index = edge_weight_index_payload(segment);
  return probe_or_mark(segment, ComponentKind::EdgeWeightIndex, [&] {
    return count_in_window(WeightEntries{index.bytes}, *index.count, label_id,
                           weight_key_window(window));
  });
}

uint64_t count_timestamp_index_range(const SegmentView& segment, uint32_t label_id, int64_t lower,
                                     int64_t upper, uint64_t stop_above) {
  const ByteSpan payload = component_bytes(segment.timestamp_index);
  // Checked before the range is looked at, so a short payload throws even when upper is below
  // lower.
  if (payload.size() < time_index::kEntriesAt) {
    throw EngineError::corrupt_record("timestamp index missing or truncated (< 8 bytes)");
  }
  const uint64_t n = read_u64_at(payload, time_index::kCountAt);
  if (upper < lower || n == 0) return 0;
  uint64_t count = 0;
  const TimeEntries e{payload};
  // The tests run in a needed order: the position before any read, then the label, because a time
  // past the run belongs to another label.
  for (uint64_t i = lower_bound_edge_time_index(payload, n, label_id, lower);
       i < n && e.label(i) == label_id && e.value(i) <= upper; ++i) {
    const uint64_t id = read_u64_at(payload, TimeEntries::at(i) + time_index::kIdAt);
    if (segment.node_tombstones.contains(id)) continue;
    // The result can exceed stop_above by one, which tells the caller that the limit was passed:
    // with stop_above 100 the walk ends at 101. Tombstoned entries do not count towards it.
    if (++count > stop_above) break;
  }
  return count;
}

std::unique_ptr<EngineError> box_edge_index_probe_error(std::optional<EngineError> error) {
  if (!error) return nullptr;
  return std::make_unique<EngineError>(std::move(*error));
}

// Repeats are dropped within ids only; an id already in candidates can appear there again. The
// caller's ids are left sorted as well.
void sort_and_dedup_edge_ids(std::vector<uint64_t>& ids, std::vector<uint64_t>& candidates) {
  sort_and_dedup_ids(ids);
  candidates.insert(candidates.end(), ids.begin(), ids.end());
}

}  // namespace quarvelle
