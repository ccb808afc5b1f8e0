#include "segment/degree_sidecar_merge.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

// One input's validated payload and the index of its next entry.
struct MergeCursor {
  ByteSpan payload;
  uint64_t block_count = 0;
  uint64_t entry_count = 0;
  uint64_t next = 0;

  uint64_t node_id_at(uint64_t i) const {
    return get_le<uint64_t>(payload.data() + degree_sidecar::entries_at(block_count) +
                            degree_sidecar::kEntrySize * i + degree_sidecar::kNodeIdAt);
  }
};

int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void add_entry(DegreeCounters& acc, const DegreeDeltaEntry& e) {
  acc.out_count = wrapping_add(acc.out_count, e.out_count);
  acc.in_count = wrapping_add(acc.in_count, e.in_count);
  acc.out_weight = acc.out_weight + e.out_weight;
  acc.in_weight = acc.in_weight + e.in_weight;
  acc.self_loop_count = wrapping_add(acc.self_loop_count, e.self_loop_count);
  acc.self_loop_weight = acc.self_loop_weight + e.self_loop_weight;
  acc.bounded_edge_count = wrapping_add(acc.bounded_edge_count, e.bounded_edge_count);
}

// Node ids summed at a time: a window of this many ids from the least id any input has left.
constexpr uint64_t kWindowIds = uint64_t{1} << 16;

// One merge over all inputs from their first entries: `keep(node_id, counters)` for every node
// whose summed counters are not a zero delta, ascending by node id. Both passes of the merge run
// this with the same rule over the same immutable inputs, so they see the same nodes.
//
// The ids are summed a window at a time: each input in turn adds its entries in the window to
// the window's sums (so a node's entries are added in input order), and the window's nodes then
// go out in id order. Every entry is read once and nothing orders the entries one by one: the
// sidecars of a bulk load's segments each hold a share of nearly every node, so the inputs'
// entries add up to many times the output's, and a heap over dozens of inputs paid its depth
// for each of them: the work grew faster than the data.
template <typename Keep>
void merge_entries(std::vector<MergeCursor>& cursors, Keep&& keep) {
  std::vector<DegreeCounters> sums(kWindowIds);
  std::vector<uint8_t> seen(kWindowIds, 0);
  std::vector<uint32_t> touched;
  touched.reserve(kWindowIds);
  for (MergeCursor& c : cursors) c.next = 0;
  for (;;) {
    bool any = false;
    uint64_t start = 0;
    for (const MergeCursor& c : cursors) {
      if (c.next >= c.entry_count) continue;
      const uint64_t head = c.node_id_at(c.next);
      start = any ? std::min(start, head) : head;
      any = true;
    }
    if (!any) return;
    for (MergeCursor& c : cursors) {
      // Each input's ids rise strictly (its check made sure), and none is below `start`.
      for (; c.next < c.entry_count; ++c.next) {
        const uint64_t slot = c.node_id_at(c.next) - start;
        if (slot >= kWindowIds) break;
        if (seen[slot] == 0) {
          seen[slot] = 1;
          touched.push_back(static_cast<uint32_t>(slot));
        }
        add_entry(sums[slot], read_degree_entry(c.payload, c.block_count, c.next));
      }
    }
    // A window of dense ids is read off in slot order, a sparse one sorted.
    if (touched.size() * 8 >= kWindowIds) {
      touched.clear();
      for (uint32_t slot = 0; slot < kWindowIds; ++slot) {
        if (seen[slot] != 0) touched.push_back(slot);
      }
    } else {
      std::sort(touched.begin(), touched.end());
    }
    for (const uint32_t slot : touched) {
      if (!sums[slot].all_zero()) keep(start + slot, sums[slot]);
      sums[slot] = DegreeCounters{};
      seen[slot] = 0;
    }
    touched.clear();
  }
}

// The payload as it is written: every byte goes through the component writer (which hashes it)
// and into the running CRC-32. Bytes are staged so that neither sees them eight at a time.
class DegreePayloadWriter {
 public:
  explicit DegreePayloadWriter(ComponentFileWriter& file) : file_(file) {}

  void write_u64_with_crc(uint64_t v) { put(v); }
  void write_u32_with_crc(uint32_t v) { put(v); }
  void write_bytes_with_crc(ByteSpan bytes) {
    if (used_ + bytes.size() > stage_.size()) flush();
    std::memcpy(stage_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // The checksum of everything written so far, written last and not into itself.
  void write_checksum() {
    flush();
    std::array<uint8_t, 4> crc{};
    put_le<uint32_t>(crc.data(), crc_.state);
    write_hashed_bytes(file_, crc);
  }

 private:
  template <typename T>
  void put(T v) {
    if (used_ + sizeof(T) > stage_.size()) flush();
    put_le<T>(stage_.data() + used_, v);
    used_ += sizeof(T);
  }
  void flush() {
    if (used_ == 0) return;
    const ByteSpan bytes(stage_.data(), used_);
    crc_.update(bytes);
    write_hashed_bytes(file_, bytes);
    used_ = 0;
  }

  ComponentFileWriter& file_;
  Crc32Hasher crc_ = crc32_hasher_new();
  std::array<uint8_t, 8192> stage_{};
  size_t used_ = 0;
};

// The writing pass: every kept node's entry, in order; returns how many were written.
uint64_t write_merged_degree_entries(std::vector<MergeCursor>& cursors, DegreePayloadWriter& out) {
  uint64_t written = 0;
  merge_entries(cursors, [&](uint64_t node_id, const DegreeCounters& c) {
    out.write_u64_with_crc(node_id);
    out.write_u64_with_crc(static_cast<uint64_t>(c.out_count));
    out.write_u64_with_crc(static_cast<uint64_t>(c.in_count));
    out.write_u64_with_crc(std::bit_cast<uint64_t>(c.out_weight));
    out.write_u64_with_crc(std::bit_cast<uint64_t>(c.in_weight));
    out.write_u64_with_crc(static_cast<uint64_t>(c.self_loop_count));
    out.write_u64_with_crc(std::bit_cast<uint64_t>(c.self_loop_weight));
    out.write_u64_with_crc(static_cast<uint64_t>(c.bounded_edge_count));
    ++written;
  });
  return written;
}

ComponentRecord write_merged_sidecar(std::span<const DegreeSidecarView* const> inputs,
                                     const std::filesystem::path& segment_dir, uint64_t segment_id,
                                     const Digest32& group5_digest) {
  ComponentFileWriter file = create_external_component_file(
      segment_dir, segment_id, std::string(kDegreeSidecarFileName),
      ComponentKey::of(ComponentKind::DegreeDelta), semantic_fingerprint("flush.degree_delta"));

  // Nothing of an input is read before all of it has passed.
  std::vector<MergeCursor> cursors;
  cursors.reserve(inputs.size());
  for (const DegreeSidecarView* view : inputs) {
    const ByteSpan payload = view->payload();
    const DegreeSidecarHeader header = check_degree_sidecar_header(payload);
    validate_degree_sidecar(payload, header);
    cursors.push_back({payload, header.block_count, header.entry_count, 0});
  }

  // The counting pass: the entry count and the block index precede the entries.
  uint64_t kept = 0;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  merge_entries(cursors, [&](uint64_t node_id, const DegreeCounters&) {
    if (kept % kDegreeSidecarBlockSize == 0) blocks.emplace_back(node_id, kept);
    ++kept;
  });

  DegreePayloadWriter out(file);
  out.write_bytes_with_crc(ByteSpan(reinterpret_cast<const uint8_t*>(kDegreeSidecarMagic.data()),
                                    kDegreeSidecarMagic.size()));
  out.write_u32_with_crc(kDegreeSidecarVersion);
  out.write_u32_with_crc(kDegreeSidecarBlockSize);
  out.write_u64_with_crc(kept);
  out.write_u64_with_crc(blocks.size());
  for (const auto& [first_node, first_entry] : blocks) {
    out.write_u64_with_crc(first_node);
    out.write_u64_with_crc(first_entry);
  }
  const uint64_t written = write_merged_degree_entries(cursors, out);
  if (written != kept) {
    // The two passes read the same bytes by the same rule; a difference is a fault of this code.
    throw EngineError::invalid_operation(fmt::format(
        "degree sidecar merge wrote {} entries after counting {}", written, kept));
  }
  out.write_checksum();
  return finish_external_component(
      std::move(file), {ComponentDependency{ComponentDependency::SourceGroup{5, group5_digest}}});
}

}  // namespace

std::optional<ComponentRecord> merge_degree_sidecars(std::span<const DegreeSidecarView* const> inputs,
                                                     bool requested,
                                                     const std::filesystem::path& segment_dir,
                                                     uint64_t segment_id,
                                                     const Digest32& group5_digest) {
  if (!requested) return std::nullopt;
  for (const DegreeSidecarView* view : inputs) {
    if (view == nullptr) return std::nullopt;
  }
  try {
    return write_merged_sidecar(inputs, segment_dir, segment_id, group5_digest);
  } catch (const EngineError& e) {
    if (e.kind() != EngineErrorKind::CorruptRecord &&
        e.kind() != EngineErrorKind::InvalidOperation) {
      throw;
    }
  }
  // Bad input data costs the output its sidecar, not the compaction: degree reads then scan.
  std::error_code ignored;
  std::filesystem::remove(segment_dir / kDegreeSidecarFileName, ignored);
  return std::nullopt;
}

}  // namespace quarvelle
