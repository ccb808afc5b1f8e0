// The byte layouts of the counted entry tables of the time and weight indexes. A time index
// (TimestampIndex, EdgeUpdatedAtIndex, EdgeValidFromIndex, EdgeValidToIndex) is a u64 entry
// count and 20-byte entries (u32 label id, i64 time, u64 node or edge id) sorted by label and
// time; EdgeWeightIndex is a u64 entry count and 16-byte entries (u32 label id, u32 weight sort
// key, u64 edge id). Integers are little-endian and unaligned. Every position a reader or writer
// of these payloads uses is named here.
#pragma once

#include <cstdint>

namespace quarvelle {

namespace time_index {
inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 20;

inline constexpr uint64_t kLabelIdAt = 0;
inline constexpr uint64_t kTimeAt = 4;
inline constexpr uint64_t kIdAt = 12;
static_assert(kIdAt + 8 == kEntrySize);

// Entry i's position; the caller has bounded i so that this does not overflow.
constexpr uint64_t entry_at(uint64_t i) { return kEntriesAt + kEntrySize * i; }
}  // namespace time_index

namespace weight_index {
inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 16;

inline constexpr uint64_t kLabelIdAt = 0;
inline constexpr uint64_t kWeightKeyAt = 4;
inline constexpr uint64_t kEdgeIdAt = 8;
static_assert(kEdgeIdAt + 8 == kEntrySize);
}  // namespace weight_index

}  // namespace quarvelle
