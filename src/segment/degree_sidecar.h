// "degree_delta.dat" as a flush writes it: the degree changes of a frozen memtable, one 64-byte
// entry per node behind a block index of every 256th node id, closed by a CRC-32.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/msgpack.h"
#include "segment/component_kind.h"

namespace quarvelle {

inline constexpr std::string_view kDegreeSidecarFileName = "degree_delta.dat";
inline constexpr std::string_view kDegreeSidecarMagic = "QVDDLT01";
inline constexpr uint32_t kDegreeSidecarVersion = 1;
inline constexpr uint32_t kDegreeSidecarBlockSize = 256;

// One node's counter deltas, in the file's field order.
struct DegreeDeltaEntry {
  uint64_t node_id = 0;
  int64_t out_count = 0;
  int64_t in_count = 0;
  double out_weight = 0.0;
  double in_weight = 0.0;
  int64_t self_loop_count = 0;
  double self_loop_weight = 0.0;
  int64_t bounded_edge_count = 0;

  // -0.0 counts as zero, NaN does not.
  bool all_zero() const {
    return out_count == 0 && in_count == 0 && self_loop_count == 0 && bounded_edge_count == 0 &&
           out_weight == 0.0 && in_weight == 0.0 && self_loop_weight == 0.0;
  }
};

// The payload for entries ascending by node id, none all zero; InvalidOperation otherwise (an
// entry's zero test before its order test).
ByteBuffer encode_degree_sidecar_payload(std::span<const DegreeDeltaEntry> entries);

// Creates "degree_delta.dat", checks and writes the entries and returns the file's record, which
// depends on source group 5. A refused list leaves the unfinished file behind.
ComponentRecord write_flush_degree_sidecar(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           std::span<const DegreeDeltaEntry> entries,
                                           const Digest32& group5_digest);

}  // namespace quarvelle
