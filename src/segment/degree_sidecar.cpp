/*
 * Sorted per-node degree deltas become one checksummed byte payload here, and such a payload is
 * later mapped and searched by node id. Writing checks the entries, lays out header, block index
 * and entries in a single buffer, and hands it to the component writer. Opening runs the other
 * way: find the payload inside the mapped file, check the header and exact length, then validate
 * the contents, and only then return a view. Point lookups and the forward cursor do few checks of
 * their own, so they depend on that order having been followed.
 */
#include "segment/degree_sidecar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/segment_view.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

// The strict comparison rejects duplicates as well as disorder: ids 5, 5 fail just as 5, 4 do.
// Both binary searches and the cursor rely on this order to find a node.
void check_entries(std::span<const DegreeDeltaEntry> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].all_zero()) {
      throw EngineError::invalid_operation(
          "sorted degree sidecar entries must not include zero deltas");
    }
    if (i > 0 && entries[i - 1].node_id >= entries[i].node_id) {
      throw EngineError::invalid_operation(
          "sorted degree sidecar entries must be strictly ordered by node id");
    }
  }
}

}  // namespace

ByteBuffer encode_degree_sidecar_payload(std::span<const DegreeDeltaEntry> entries) {
  check_entries(entries);
  const uint64_t n = entries.size();
  // Rounds up, so a partly filled last block still gets an index entry: 600 entries give (600 +
  // 255) / 256 = 3 blocks. An empty list gives 0 blocks and a payload of just header and checksum,
  // 36 bytes.
  const uint64_t blocks = (n + kDegreeSidecarBlockSize - 1) / kDegreeSidecarBlockSize;
  using namespace degree_sidecar;
  // The checksum covers exactly these bytes and sits right behind them. For 600 entries that is 32
  // + 3 * 16 + 600 * 64 = 38480.
  const uint64_t body = entries_at(blocks) + kEntrySize * n;
  ByteBuffer out(body + kCrcSize);
  uint8_t* p = out.data();
  std::memcpy(p + kMagicAt, kDegreeSidecarMagic.data(), kDegreeSidecarMagic.size());
  put_le<uint32_t>(p + kVersionAt, kDegreeSidecarVersion);
  put_le<uint32_t>(p + kBlockSizeAt, kDegreeSidecarBlockSize);
  put_le<uint64_t>(p + kEntryCountAt, n);
  put_le<uint64_t>(p + kBlockCountAt, blocks);
  // Header fields were written at fixed offsets; from here p is a running position that must pass
  // through the index and the entries without a gap.
  p += kHeaderSize;
  for (uint64_t b = 0; b < blocks; ++b) {
    // The index into entries stays in range because blocks was rounded up from n: with 600 entries
    // the last block, 2, starts at entry 512.
    p = put_le<uint64_t>(p, entries[b * kDegreeSidecarBlockSize].node_id);
    p = put_le<uint64_t>(p, b * kDegreeSidecarBlockSize);
  }
  for (const auto& e : entries) {
    put_le(p + kNodeIdAt, e.node_id);
    put_le(p + kOutCountAt, e.out_count);
    put_le(p + kInCountAt, e.in_count);
    put_le(p + kOutWeightAt, e.out_weight);
    put_le(p + kInWeightAt, e.in_weight);
    put_le(p + kSelfLoopCountAt, e.self_loop_count);
    put_le(p + kSelfLoopWeightAt, e.self_loop_weight);
    put_le(p + kBoundedEdgeCountAt, e.bounded_edge_count);
    p += kEntrySize;
  }
  // p has now advanced to offset body, so the checksum fills the last four bytes and is not part
  // of its own input.
  put_le<uint32_t>(p, crc32(ByteSpan(out.data(), static_cast<size_t>(body))));
  return out;
}

ComponentRecord write_flush_degree_sidecar(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           std::span<const DegreeDeltaEntry> entries,
                                           const Digest32& group5_digest) {
  ComponentFileWriter file = create_external_component_file(
      segment_dir, segment_id, std::string(kDegreeSidecarFileName),
      ComponentKey::of(ComponentKind::DegreeDelta), semantic_fingerprint("flush.degree_delta"));
  const ByteBuffer payload = encode_degree_sidecar_payload(entries);
  write_hashed_bytes(file, payload);
  // The writer is moved away here, so file must not be used after this call.
  return finish_external_component(
      std::move(file), {ComponentDependency{ComponentDependency::SourceGroup{5, group5_digest}}});
}

// --- reading ---

namespace {

// Unchecked read: the caller must already know that at + 8 lies within the payload.
uint64_t sidecar_u64(ByteSpan payload, uint64_t at) { return get_le<uint64_t>(payload.data() + at); }

}  // namespace

// The checks build on each other, and corrupt throws, so a later line may assume that each earlier
// rule held.
DegreeSidecarHeader check_degree_sidecar_header(ByteSpan payload) {
  auto corrupt = [](std::string m) { throw EngineError::corrupt_record(std::move(m)); };
  using namespace degree_sidecar;
  const uint64_t len = payload.size();
  // Makes the fixed-offset header reads below valid; 36 bytes is the size of a payload without
  // entries.
  if (len < kHeaderSize + kCrcSize) {
    corrupt(fmt::format("degree sidecar length {} is smaller than header", len));
  }
  if (std::memcmp(payload.data() + kMagicAt, kDegreeSidecarMagic.data(),
                  kDegreeSidecarMagic.size()) != 0) {
    corrupt("degree sidecar magic mismatch");
  }
  const uint32_t version = get_le<uint32_t>(payload.data() + kVersionAt);
  const uint32_t block_size = get_le<uint32_t>(payload.data() + kBlockSizeAt);
  if (version != kDegreeSidecarVersion) {
    corrupt(fmt::format("unsupported degree sidecar version {}", version));
  }
  if (block_size != kDegreeSidecarBlockSize) {
    corrupt(fmt::format("unsupported degree sidecar block size {}", block_size));
  }
  const uint64_t n = sidecar_u64(payload, kEntryCountAt);
  const uint64_t b = sidecar_u64(payload, kBlockCountAt);
  // The count comes from the file and may be huge, so this rounds up without the addition used in
  // the encoder, which could wrap. 257 entries give 1 + 1 = 2 blocks, 256 give 1.
  const uint64_t expected_blocks = n / kDegreeSidecarBlockSize + (n % kDegreeSidecarBlockSize != 0);
  if (b != expected_blocks) {
    corrupt(fmt::format("degree sidecar block count {} does not match entry count {}", b, n));
  }
  if (n > (uint64_t{1} << 58) - 1) corrupt("degree sidecar entries length overflow");
  // With n bounded, b is bounded too, so only the final sum can overflow.
  const uint64_t body = kBlockEntrySize * b + kEntrySize * n;
  if (body > std::numeric_limits<uint64_t>::max() - (kHeaderSize + kCrcSize)) {
    corrupt("degree sidecar length overflow");
  }
  const uint64_t expected = kHeaderSize + body + kCrcSize;
  // Requires equality, so trailing bytes are refused as well as truncation. 257 entries in 2
  // blocks need 32 + 32 + 16448 + 4 = 16516 bytes.
  if (len != expected) {
    corrupt(fmt::format("degree sidecar length {} does not match expected {}", len, expected));
  }
  return {n, b};
}

void validate_degree_sidecar(ByteSpan payload, const DegreeSidecarHeader& header) {
  auto corrupt = [](std::string m) { throw EngineError::corrupt_record(std::move(m)); };
  using namespace degree_sidecar;
  const uint64_t len = payload.size();
  // Keeps the subtraction below from wrapping when the payload is shorter than a checksum.
  if (len < kCrcSize) corrupt("degree sidecar u32 offset overflow");
  const uint64_t body = len - kCrcSize;
  const uint32_t stored_crc = get_le<uint32_t>(payload.data() + body);
  if (crc32(payload.first(static_cast<size_t>(body))) != stored_crc) {
    corrupt("degree sidecar CRC mismatch");
  }
  // The header check fixed the length to exactly the header, the blocks, the entries and the
  // checksum, so none of these reads can pass the end; each is checked all the same.
  auto u64 = [&](uint64_t at) {
    // Comparing the remaining length avoids computing at + 8, which could wrap, and testing at >
    // len first keeps len - at from wrapping.
    if (at > len || len - at < 8) {
      corrupt(fmt::format("degree sidecar u64 read at offset {} exceeds length {}", at, len));
    }
    return sidecar_u64(payload, at);
  };
  const uint64_t n = header.entry_count;
  const uint64_t blocks = header.block_count;
  const uint64_t entries = entries_at(blocks);
  uint64_t previous = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t node_id = u64(entries + kEntrySize * i + kNodeIdAt);
    // The first entry has no predecessor, so node id 0 is accepted there although previous also
    // starts at 0.
    if (i > 0 && node_id <= previous) {
      corrupt(fmt::format("degree sidecar node IDs are not strictly sorted at entry {}", i));
    }
    if (read_degree_entry(payload, blocks, i).all_zero()) {
      corrupt(fmt::format("degree sidecar contains zero delta at entry {}", i));
    }
    previous = node_id;
  }
  // The index repeats facts held by the entries, so it has to agree with them; a wrong first node
  // would send a lookup into the wrong block and make a present node look absent.
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t first_node = u64(block_at(b) + kBlockFirstNodeAt);
    const uint64_t first_entry = u64(block_at(b) + kBlockFirstEntryAt);
    const uint64_t expected = uint64_t{kDegreeSidecarBlockSize} * b;
    if (first_entry != expected) {
      corrupt(fmt::format("degree sidecar block {} starts at {}, expected {}", b, first_entry,
                          expected));
    }
    // Has to hold before the entry's node id is read through first_entry below.
    if (first_entry >= n) {
      corrupt(fmt::format("degree sidecar block {} start {} exceeds entry count {}", b,
                          first_entry, n));
    }
    const uint64_t entry_node = u64(entries + kEntrySize * first_entry + kNodeIdAt);
    if (first_node != entry_node) {
      corrupt(fmt::format("degree sidecar block {} first node {} does not match entry {}", b,
                          first_node, entry_node));
    }
  }
}

DegreeDeltaEntry read_degree_entry(ByteSpan payload, uint64_t block_count, uint64_t i) {
  using namespace degree_sidecar;
  const uint64_t base = entries_at(block_count) + kEntrySize * i;
  // The first two tests bound the factors of base. Without them an i of 2^58 would wrap 64 * i to
  // 0 and the last test would pass for the wrong entry.
  if (block_count > payload.size() || i > payload.size() || base + kEntrySize > payload.size()) {
    throw std::out_of_range("degree sidecar entry read past the payload");
  }
  auto f64 = [&](uint64_t at) { return get_le<double>(payload.data() + at); };
  // The cast keeps the bit pattern, so negative deltas come back with their sign.
  auto i64 = [&](uint64_t at) { return static_cast<int64_t>(sidecar_u64(payload, at)); };
  DegreeDeltaEntry e;
  e.out_count = i64(base + kOutCountAt);
  e.in_count = i64(base + kInCountAt);
  e.out_weight = f64(base + kOutWeightAt);
  e.in_weight = f64(base + kInWeightAt);
  e.self_loop_count = i64(base + kSelfLoopCountAt);
  e.self_loop_weight = f64(base + kSelfLoopWeightAt);
  e.bounded_edge_count = i64(base + kBoundedEdgeCountAt);
  return e;
}

std::optional<DegreeCounters> find_degree_entry(const DegreeSidecarView& sidecar,
                                                uint64_t node_id) {
  using namespace degree_sidecar;
  const uint64_t n = sidecar.entry_count;
  const uint64_t blocks = sidecar.block_count;
  if (n == 0 || blocks == 0) return std::nullopt;
  const ByteSpan payload = sidecar.payload();
  // b: how many leading blocks start at or below the node.
  uint64_t lo = 0;
  uint64_t hi = blocks;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // Equality counts as at or below, so a node that opens a block is looked up in that block and
    // not in the one before.
    if (sidecar_u64(payload, block_at(mid) + kBlockFirstNodeAt) <= node_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The node is smaller than the first id of block 0, hence smaller than every id in the sidecar.
  if (lo == 0) return std::nullopt;
  const uint64_t entries = entries_at(blocks);
  uint64_t first = (lo - 1) * kDegreeSidecarBlockSize;
  // The last block may be short: with 600 entries and lo = 3 the search covers entries 512 up to,
  // not including, 600.
  uint64_t end = std::min<uint64_t>(lo * kDegreeSidecarBlockSize, n);
  while (first < end) {
    const uint64_t mid = first + (end - first) / 2;
    const uint64_t id = sidecar_u64(payload, entries + kEntrySize * mid + kNodeIdAt);
    if (id < node_id) {
      first = mid + 1;
    } else if (id > node_id) {
      end = mid;
    } else {
      return static_cast<DegreeCounters>(read_degree_entry(payload, blocks, mid));
    }
  }
  return std::nullopt;
}

// The cursor keeps a span and a raw pointer but no share of the mapping, so the mapping must
// outlive it.
DegreeSidecarCursor::DegreeSidecarCursor(const DegreeSidecarView& sidecar)
    : payload_(sidecar.payload()),
      block_count_(sidecar.block_count),
      entry_count_(sidecar.entry_count) {
  using namespace degree_sidecar;
  const uint64_t len = payload_.size();
  // Each bound keeps the next sum from overflowing.
  if (block_count_ > len || entry_count_ > len / kEntrySize ||
      entries_at(block_count_) + kEntrySize * entry_count_ > len) {
    throw std::out_of_range("degree sidecar entries extend past the payload");
  }
  entries_ = payload_.data() + entries_at(block_count_);
}

// Requires the entry at position_ to be below node_id. From position 10 with the target at 20 and
// entries enough, it probes 11, 13, 17 and 25, then bisects between 17 and 25 to land on 20.
void DegreeSidecarCursor::gallop(uint64_t node_id) {
  // id_at(lo) < node_id throughout; hi ends at the end or at an id not below node_id.
  uint64_t lo = position_;
  uint64_t step = 1;
  uint64_t hi = lo;
  while (true) {
    // Comparing step with the entries left clamps hi to the end without overflow; the end is
    // tested before id_at, so no id is read there.
    hi = step < entry_count_ - lo ? lo + step : entry_count_;
    if (hi == entry_count_ || id_at(hi) >= node_id) break;
    lo = hi;
    step *= 2;
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (id_at(mid) < node_id) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  position_ = hi;
}

// On a hit the position stays on the found entry. It never moves back, so an id already passed is
// reported absent even if the sidecar holds it.
std::optional<DegreeCounters> DegreeSidecarCursor::seek(uint64_t node_id) {
  if (!seek_entry(node_id)) return std::nullopt;
  return static_cast<DegreeCounters>(read_degree_entry(payload_, block_count_, position_));
}

std::optional<DegreeSidecarView> open_degree_sidecar(const SegmentComponents& components,
                                                     const std::filesystem::path& segment_dir) {
  using S = ComponentAvailability::State;
  const ComponentKey key = ComponentKey::of(ComponentKind::DegreeDelta);
  const auto it = components.records.find(key);
  if (it == components.records.end()) return std::nullopt;
  const auto* file = std::get_if<ExternalFile>(&it->second.handle);
  if (file == nullptr) {
    set_component_status(components, key,
                         {S::Unsupported, "packed degree sidecar handles are unsupported"});
    return std::nullopt;
  }
  // Gating only: the verdict decides, the sidecar maps the file itself below.
  if (!open_component_view(components, nullptr, segment_dir, key)) return std::nullopt;
  const std::filesystem::path path = segment_dir / file->relative_path;
  const std::string shown = path.string();
  try {
    std::shared_ptr<const MappedFile> mapping = MappedFile::open(path);
    const uint64_t file_len = mapping->length();
    if (file_len == 0) throw EngineError::corrupt_record(fmt::format("{} is empty", shown));
    DegreeSidecarView view;
    // Sharing ownership keeps the mapping alive for as long as a copy of the view exists.
    view.mapping = mapping;
    view.payload_offset = 0;
    view.payload_len = file_len;
    const ByteSpan bytes = mapping->bytes();
    // A file that starts with the identity magic has its payload range taken from that header;
    // otherwise the whole file is the payload. The length test comes first so that the comparison
    // and the header parse have enough bytes.
    if (file_len >= kIdentityHeaderSize && std::memcmp(bytes.data(), "QVCID01\0", 8) == 0) {
      const ComponentIdentityHeader h =
          parse_component_identity_header(bytes.first(kIdentityHeaderSize));
      // Tested before the addition, since a wrapped end could look as if it lay inside the file.
      if (h.payload_offset > std::numeric_limits<uint64_t>::max() - h.payload_len) {
        throw EngineError::corrupt_record(
            fmt::format("degree sidecar payload range overflows for {}", shown));
      }
      const uint64_t end = h.payload_offset + h.payload_len;
      if (end > file_len) {
        throw EngineError::corrupt_record(
            fmt::format("degree sidecar payload range [{}, {}) exceeds file length {} for {}",
                        h.payload_offset, end, file_len, shown));
      }
      view.payload_offset = h.payload_offset;
      view.payload_len = h.payload_len;
    }
    // Validation trusts the counts and length established by the header check, so the order
    // matters. The view gets its counts only after both have passed.
    const DegreeSidecarHeader header = check_degree_sidecar_header(view.payload());
    validate_degree_sidecar(view.payload(), header);
    view.entry_count = header.entry_count;
    view.block_count = header.block_count;
    return view;
  } catch (const EngineError& e) {
    set_component_status(components, key, {S::CorruptIdentity, e.display()});
    // Degrees are answered from the adjacency instead.
    report_unusable_component(components, segment_dir, key, e.display());
    return std::nullopt;
  }
}

}  // namespace quarvelle
