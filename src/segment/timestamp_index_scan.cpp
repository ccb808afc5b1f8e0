/*
 * Collects one label's node ids in a time window by bisecting to the first matching entry, walking
 * until label or time leaves the range, dropping tombstoned ids, then sorting and deduplicating
 * the rest.
 */
#include "segment/timestamp_index_scan.h"

#include <algorithm>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

// Where field `field` of entry i sits, or CorruptRecord "<width> offset overflow".
uint64_t entry_field_at(uint64_t i, uint64_t field, const char* width) {
  using namespace time_index;
  // Leaves room for the header and one whole entry beyond 20 * i, so adding a field offset cannot
  // wrap.
  if (i > (UINT64_MAX - kEntriesAt - kEntrySize) / kEntrySize) {
    throw EngineError::corrupt_record(std::string(width) + " offset overflow");
  }
  return kEntriesAt + kEntrySize * i + field;
}

}  // namespace

std::vector<uint64_t> segment_timestamp_range_ids(const SegmentView& view, uint32_t label_id,
                                                  int64_t from_ms, int64_t to_ms) {
  using namespace time_index;
  std::vector<uint64_t> ids;
  const ByteSpan payload = component_bytes(view.timestamp_index);
  // Tested before the window, so a truncated payload throws even when to_ms < from_ms.
  if (payload.size() < kEntriesAt) {
    throw EngineError::corrupt_record("timestamp index missing or truncated (< 8 bytes)");
  }
  if (to_ms < from_ms) return ids;
  const uint64_t count = read_u64_at(payload, kCountAt);
  const auto label_at = [&](uint64_t i) {
    return read_u32_at(payload, entry_field_at(i, kLabelIdAt, "u32"));
  };
  const auto time_at = [&](uint64_t i) {
    return read_i64_at(payload, entry_field_at(i, kTimeAt, "i64"));
  };
  // The first entry not below (label, from_ms).
  uint64_t lo = 0;
  uint64_t hi = count;
  while (lo < hi) {
    const uint64_t m = lo + (hi - lo) / 2;
    const uint32_t label = label_at(m);
    if (label < label_id || (label == label_id && time_at(m) < from_ms)) {
      lo = m + 1;
    } else {
      hi = m;
    }
  }
  const TombstoneMap& tombstones = view.node_tombstones;
  // The label test has to end the walk, since times start over at the next label.
  for (uint64_t i = lo; i < count && label_at(i) == label_id && time_at(i) <= to_ms; ++i) {
    const uint64_t id = read_u64_at(payload, entry_field_at(i, kIdAt, "u64"));
    if (tombstones.empty() || !tombstones.contains(id)) ids.push_back(id);
  }
  // Entries arrive in time order, and unique removes only equal ids that are adjacent.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace quarvelle
