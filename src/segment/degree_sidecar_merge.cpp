#include "segment/degree_sidecar_merge.h"

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <queue>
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

// (node id, input position): the smallest node first, and a node's inputs in input order.
using HeapItem = std::pair<uint64_t, size_t>;
using MergeHeap = std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<>>;

int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Adds the cursor's current entry into `acc`, advances the cursor and queues its next entry.
void accumulate_degree_deltas(std::vector<MergeCursor>& cursors, MergeHeap& heap, size_t input,
                              DegreeCounters& acc) {
  MergeCursor& c = cursors[input];
  const DegreeDeltaEntry e = read_degree_entry(c.payload, c.block_count, c.next);
  acc.out_count = wrapping_add(acc.out_count, e.out_count);
  acc.in_count = wrapping_add(acc.in_count, e.in_count);
  acc.out_weight = acc.out_weight + e.out_weight;
  acc.in_weight = acc.in_weight + e.in_weight;
  acc.self_loop_count = wrapping_add(acc.self_loop_count, e.self_loop_count);
  acc.self_loop_weight = acc.self_loop_weight + e.self_loop_weight;
  acc.bounded_edge_count = wrapping_add(acc.bounded_edge_count, e.bounded_edge_count);
  ++c.next;
  if (c.next < c.entry_count) heap.emplace(c.node_id_at(c.next), input);
}

// One merge over all inputs from their first entries: `keep(node_id, counters)` for every node
// whose summed counters are not a zero delta, ascending by node id. Both passes of the merge run
// this with the same rule over the same immutable inputs, so they see the same nodes.
template <typename Keep>
void merge_entries(std::vector<MergeCursor>& cursors, Keep&& keep) {
  MergeHeap heap;
  for (size_t i = 0; i < cursors.size(); ++i) {
    cursors[i].next = 0;
    if (cursors[i].entry_count > 0) heap.emplace(cursors[i].node_id_at(0), i);
  }
  while (!heap.empty()) {
    const auto [node_id, first] = heap.top();
    heap.pop();
    DegreeCounters acc;
    accumulate_degree_deltas(cursors, heap, first, acc);
    while (!heap.empty() && heap.top().first == node_id) {
      const size_t input = heap.top().second;
      heap.pop();
      accumulate_degree_deltas(cursors, heap, input, acc);
    }
    if (!acc.all_zero()) keep(node_id, acc);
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
