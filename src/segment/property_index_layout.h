// The byte layouts of the property index sidecars. An equality sidecar is a u64 group count and
// 20-byte groups (u64 value hash, u64 offset of the group's node ids, u32 id count), the ids
// being u64s in increasing order. A range sidecar is a u64 entry count and 32-byte entries (the
// 24-byte numeric range sort key, u64 node id). Integers are little-endian and unaligned. Every
// position a reader or writer of these payloads uses is named here.
#pragma once

#include <cstdint>

namespace quarvelle {

namespace equality_sidecar {
inline constexpr uint64_t kGroupCountAt = 0;
inline constexpr uint64_t kGroupsAt = 8;
inline constexpr uint64_t kGroupSize = 20;

inline constexpr uint64_t kHashAt = 0;
inline constexpr uint64_t kIdsOffsetAt = 8;
inline constexpr uint64_t kIdCountAt = 16;
static_assert(kIdCountAt + 4 == kGroupSize);

inline constexpr uint64_t kIdSize = 8;
}  // namespace equality_sidecar

namespace range_sidecar {
inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 32;

inline constexpr uint64_t kKeyAt = 0;
inline constexpr uint64_t kKeySize = 24;
inline constexpr uint64_t kNodeIdAt = 24;
static_assert(kNodeIdAt + 8 == kEntrySize);
}  // namespace range_sidecar

}  // namespace quarvelle
