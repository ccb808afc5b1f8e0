// "degree_delta.dat" as a flush writes it: the degree changes of a frozen memtable, one 64-byte
// entry per node behind a block index of every 256th node id, closed by a CRC-32.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/degree_counters.h"
#include "core/msgpack.h"
#include "segment/component_kind.h"
#include "util/coding.h"
#include "util/mapped_file.h"

namespace quarvelle {

inline constexpr std::string_view kDegreeSidecarFileName = "degree_delta.dat";
inline constexpr std::string_view kDegreeSidecarMagic = "QVDDLT01";
inline constexpr uint32_t kDegreeSidecarVersion = 1;
inline constexpr uint32_t kDegreeSidecarBlockSize = 256;

// The file's layout: a 32-byte header (magic, version, block size, entry count N, block count
// B), B 16-byte block entries (first node id, first entry index), N 64-byte entries (node id,
// then the seven counters), and the CRC-32 of everything before it. Little-endian throughout.
namespace degree_sidecar {
inline constexpr uint64_t kMagicAt = 0;
inline constexpr uint64_t kVersionAt = 8;
inline constexpr uint64_t kBlockSizeAt = 12;
inline constexpr uint64_t kEntryCountAt = 16;
inline constexpr uint64_t kBlockCountAt = 24;
inline constexpr uint64_t kHeaderSize = 32;
inline constexpr uint64_t kBlockEntrySize = 16;
inline constexpr uint64_t kEntrySize = 64;
inline constexpr uint64_t kCrcSize = 4;

// Block index fields.
inline constexpr uint64_t kBlockFirstNodeAt = 0;
inline constexpr uint64_t kBlockFirstEntryAt = 8;
static_assert(kBlockFirstEntryAt + 8 == kBlockEntrySize);

// Entry fields.
inline constexpr uint64_t kNodeIdAt = 0;
inline constexpr uint64_t kOutCountAt = 8;
inline constexpr uint64_t kInCountAt = 16;
inline constexpr uint64_t kOutWeightAt = 24;
inline constexpr uint64_t kInWeightAt = 32;
inline constexpr uint64_t kSelfLoopCountAt = 40;
inline constexpr uint64_t kSelfLoopWeightAt = 48;
inline constexpr uint64_t kBoundedEdgeCountAt = 56;
static_assert(kBoundedEdgeCountAt + 8 == kEntrySize);

// Where the entries start behind `blocks` block entries.
constexpr uint64_t entries_at(uint64_t blocks) { return kHeaderSize + kBlockEntrySize * blocks; }
// Where block b's index entry starts.
constexpr uint64_t block_at(uint64_t b) { return kHeaderSize + kBlockEntrySize * b; }
}  // namespace degree_sidecar

// One node's counter deltas; the file writes the node id, then the counters in their order.
struct DegreeDeltaEntry : DegreeCounters {
  uint64_t node_id = 0;
};

inline DegreeDeltaEntry degree_delta_entry(uint64_t node_id, const DegreeCounters& counters) {
  DegreeDeltaEntry e;
  static_cast<DegreeCounters&>(e) = counters;
  e.node_id = node_id;
  return e;
}

// The payload for entries ascending by node id, none all zero; InvalidOperation otherwise (an
// entry's zero test before its order test).
ByteBuffer encode_degree_sidecar_payload(std::span<const DegreeDeltaEntry> entries);

// Creates "degree_delta.dat", checks and writes the entries and returns the file's record, which
// depends on source group 5. A refused list leaves the unfinished file behind.
ComponentRecord write_flush_degree_sidecar(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           std::span<const DegreeDeltaEntry> entries,
                                           const Digest32& group5_digest);

// --- reading ---

struct SegmentComponents;

// An open segment's sidecar: the mapped file, the payload range in it and the checked header.
struct DegreeSidecarView {
  std::shared_ptr<const MappedFile> mapping;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  uint64_t entry_count = 0;
  uint64_t block_count = 0;

  ByteSpan payload() const {
    return mapping->bytes().subspan(static_cast<size_t>(payload_offset),
                                    static_cast<size_t>(payload_len));
  }
};

struct DegreeSidecarHeader {
  uint64_t entry_count = 0;
  uint64_t block_count = 0;
};

// The header and the exact length; CorruptRecord on the first rule broken.
DegreeSidecarHeader check_degree_sidecar_header(ByteSpan payload);

// Everything past the header of a payload whose header checked out: the checksum, then the
// entries (node ids strictly ascending, none all zero), then the block index (each block's first
// entry index and first node id). One pass; CorruptRecord on the first rule broken.
void validate_degree_sidecar(ByteSpan payload, const DegreeSidecarHeader& header);

// The seven counters of entry i (node id left 0; the caller reads it at the entry's start).
// Callers pass i below the entry count of a checked view; a read past the end is a program
// fault and throws std::out_of_range.
DegreeDeltaEntry read_degree_entry(ByteSpan payload, uint64_t block_count, uint64_t i);

// The node's counters in the sidecar of a view: the block whose first node id is the last one
// not above the node, then the node within that block, both by binary search; none when the
// sidecar has no entry of the node. Relies on the view having passed validate_degree_sidecar.
std::optional<DegreeCounters> find_degree_entry(const DegreeSidecarView& sidecar, uint64_t node_id);

// The entries of a sidecar read for ascending node ids: each seek moves forward from where the
// previous one stopped, by doubling steps and then bisection, so a batch of ids in order costs
// about one step per id instead of two binary searches each. The same view rules as
// find_degree_entry; the entries' extent is checked against the payload once, at construction
// (std::out_of_range for a view that breaks it), so that a seek reads without further checks.
class DegreeSidecarCursor {
 public:
  explicit DegreeSidecarCursor(const DegreeSidecarView& sidecar);
  // The counters of `node_id`, which is greater than every id sought before; none when absent.
  std::optional<DegreeCounters> seek(uint64_t node_id);
  // As seek, the integer counters only (a degree reads no weight).
  std::optional<DegreeCounts> seek_counts(uint64_t node_id) {
    if (!seek_entry(node_id)) return std::nullopt;
    using namespace degree_sidecar;
    const uint8_t* e = entry(position_);
    return DegreeCounts{get_le<int64_t>(e + kOutCountAt), get_le<int64_t>(e + kInCountAt),
                        get_le<int64_t>(e + kSelfLoopCountAt),
                        get_le<int64_t>(e + kBoundedEdgeCountAt)};
  }

 private:
  const uint8_t* entry(uint64_t i) const { return entries_ + degree_sidecar::kEntrySize * i; }
  uint64_t id_at(uint64_t i) const { return get_le<uint64_t>(entry(i) + degree_sidecar::kNodeIdAt); }
  // Moves to the first entry not below `node_id` (or the end); whether it is the node's.
  bool seek_entry(uint64_t node_id) {
    if (position_ >= entry_count_) return false;
    // A batch in order streams through the entries, one cache line each; the hardware's
    // prefetch stops at every page of the mapping, so the lines a few steps on are asked early.
    constexpr uint64_t kPrefetchAhead = 16;
    if (position_ + kPrefetchAhead < entry_count_) __builtin_prefetch(entry(position_ + kPrefetchAhead));
    if (id_at(position_) < node_id) {
      // Ids asked in order mostly hit the next entry or the one after: try that before galloping.
      ++position_;
      if (position_ < entry_count_ && id_at(position_) < node_id) gallop(node_id);
      if (position_ == entry_count_) return false;
    }
    return id_at(position_) == node_id;
  }
  // From an entry below `node_id` to the first one not below it, or the end.
  void gallop(uint64_t node_id);

  ByteSpan payload_;
  const uint8_t* entries_ = nullptr;
  uint64_t block_count_ = 0;
  uint64_t entry_count_ = 0;
  uint64_t position_ = 0;
};

// Maps "degree_delta.dat" of the segment when its record is an external file that opens and
// whose payload validates in full. A sidecar is summed into degree answers without being
// scanned again, so a damaged one must never become available: the open pays one linear pass
// (checksum, order, block index) for it. Never fails: without a record nothing is recorded, a
// packed handle is Unsupported, any other failure CorruptIdentity with the failure's display
// text.
std::optional<DegreeSidecarView> open_degree_sidecar(const SegmentComponents& components,
                                                     const std::filesystem::path& segment_dir);

}  // namespace quarvelle
