// The byte layout of the adjacency index payloads (AdjOutIndex, AdjInIndex): a u64 entry count,
// then 24-byte entries sorted by node (u64 node id, u32 label id, u64 offset of the entry's
// postings, u32 posting count). Integers are little-endian and unaligned. Every position a
// reader or writer of these payloads uses is named here.
#pragma once

#include <cstdint>

namespace quarvelle::adjacency_index {

inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 24;

inline constexpr uint64_t kNodeIdAt = 0;
inline constexpr uint64_t kLabelIdAt = 8;
inline constexpr uint64_t kPostingsOffsetAt = 12;
inline constexpr uint64_t kPostingCountAt = 20;
static_assert(kPostingCountAt + 4 == kEntrySize);

// Entry i's position; the caller has bounded i so that this does not overflow.
constexpr uint64_t entry_at(uint64_t i) { return kEntriesAt + kEntrySize * i; }

}  // namespace quarvelle::adjacency_index
