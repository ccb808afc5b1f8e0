// The byte layout of EdgeTripleIndex: a u64 entry count, then one entry per edge, sorted by
// (from, to, label), each a u64 from node, a u64 to node, a u32 edge label id and the u64 edge
// id. Integers are little-endian and unaligned. Every position a
// reader of this payload uses is named here.
#pragma once

#include <cstdint>

namespace quarvelle::triple_index {

inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 28;

inline constexpr uint64_t kFromAt = 0;
inline constexpr uint64_t kToAt = 8;
inline constexpr uint64_t kLabelIdAt = 16;
inline constexpr uint64_t kEdgeIdAt = 20;

}  // namespace quarvelle::triple_index
