// The byte layout of the Tombstones payload: a u64 entry count, then 25-byte entries (kind,
// id, deleted_at, write sequence) with no alignment, node entries first. Integers are
// little-endian. Every position a reader or writer of this payload uses is named here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/coding.h"

namespace quarvelle::tombstones {

inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 25;

inline constexpr uint64_t kKindAt = 0;
inline constexpr uint64_t kIdAt = 1;
inline constexpr uint64_t kDeletedAtAt = 9;
inline constexpr uint64_t kSeqAt = 17;
static_assert(kSeqAt + 8 == kEntrySize);

inline constexpr uint8_t kNodeKind = 0;
inline constexpr uint8_t kEdgeKind = 1;

// Entry i's position; the caller has bounded i so that this does not overflow.
constexpr uint64_t entry_at(uint64_t i) { return kEntriesAt + kEntrySize * i; }

inline uint8_t* put_entry(uint8_t* at, uint8_t kind, uint64_t id, int64_t deleted_at, uint64_t seq) {
  put_le(at + kKindAt, kind);
  put_le(at + kIdAt, id);
  put_le(at + kDeletedAtAt, deleted_at);
  put_le(at + kSeqAt, seq);
  return at + kEntrySize;
}

}  // namespace quarvelle::tombstones
