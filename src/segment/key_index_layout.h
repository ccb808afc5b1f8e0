// The byte layouts of KeyIndex and of the label posting indexes (NodeLabelIndex, EdgeLabelIndex).
// KeyIndex: a u64 entry count, an offset table of one u64 per entry, then the entries sorted by
// (label, key), each a u32 label id, a u64 node id, a u16 key length and the key. A label
// index: a u64 group count, 16-byte group entries sorted by label (u32 label id, u64 offset
// of the group's postings, u32 posting count), then the postings, u64 ids. Integers are
// little-endian and unaligned. Every position a reader or writer of these payloads uses is
// named here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvelle {

namespace key_index {
inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kOffsetsAt = 8;
inline constexpr uint64_t kOffsetSize = 8;

inline constexpr uint64_t kLabelIdAt = 0;
inline constexpr uint64_t kNodeIdAt = 4;
inline constexpr uint64_t kKeyLenAt = 12;
inline constexpr uint64_t kKeyAt = 14;

// Entry i's offset slot; the caller has bounded i so that this does not overflow.
constexpr uint64_t offset_slot_at(uint64_t i) { return kOffsetsAt + kOffsetSize * i; }
// Where the first of `count` entries starts.
constexpr uint64_t entries_at(uint64_t count) { return offset_slot_at(count); }
// The stored length of an entry with a key of `key_len` bytes.
constexpr uint64_t entry_size(uint64_t key_len) { return kKeyAt + key_len; }
}  // namespace key_index

namespace label_index {
inline constexpr uint64_t kGroupCountAt = 0;
inline constexpr uint64_t kGroupsAt = 8;
inline constexpr uint64_t kGroupSize = 16;
inline constexpr uint64_t kLabelIdAt = 0;
inline constexpr uint64_t kPostingsOffsetAt = 4;
inline constexpr uint64_t kPostingCountAt = 12;
inline constexpr uint64_t kPostingSize = 8;

// Group g's position; the caller has bounded g so that this does not overflow.
constexpr uint64_t group_at(uint64_t g) { return kGroupsAt + kGroupSize * g; }
// Where the postings of `groups` groups start.
constexpr uint64_t postings_at(uint64_t groups) { return group_at(groups); }
}  // namespace label_index

}  // namespace quarvelle
