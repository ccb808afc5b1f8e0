#include "segment/adjacency_reads.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/adjacency_layout.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

struct Posting {
  uint64_t edge_id = 0;
  uint64_t neighbour = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// Decodes one posting at `pos` after `previous`, advancing `pos`.
Posting read_posting(ByteSpan postings, uint64_t& pos, uint64_t previous) {
  Posting p;
  auto varint = [&] {
    const auto [v, used] = read_varint_u64(postings, pos);
    pos += used;
    return v;
  };
  const uint64_t delta = varint();
  if (__builtin_add_overflow(previous, delta, &p.edge_id)) throw adjacency_delta_overflow_error();
  p.neighbour = varint();
  p.weight = read_f32_at(postings, pos);
  pos += 4;
  p.valid_from = static_cast<int64_t>(varint());
  const uint64_t code = varint();
  p.valid_to = code == 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(code - 1);
  return p;
}

struct AdjEntry {
  uint64_t node_id;
  uint32_t label;
  uint64_t offset;
  uint32_t count;
};

uint64_t entry_base(uint64_t i) {
  using namespace adjacency_index;
  if (i > (kMaxU64 - kEntriesAt - kEntrySize) / kEntrySize) {
    throw EngineError::corrupt_record("u64 offset overflow");
  }
  return entry_at(i);
}

uint64_t entry_node(ByteSpan index, uint64_t i) {
  return read_u64_at(index, entry_base(i) + adjacency_index::kNodeIdAt);
}

AdjEntry read_entry(ByteSpan index, uint64_t i) {
  using namespace adjacency_index;
  const uint64_t b = entry_base(i);
  return {read_u64_at(index, b + kNodeIdAt), read_u32_at(index, b + kLabelIdAt),
          read_u64_at(index, b + kPostingsOffsetAt), read_u32_at(index, b + kPostingCountAt)};
}

bool tombstoned(const SegmentView& view, const Posting& p) {
  return view.edge_tombstones.contains(p.edge_id) || view.node_tombstones.contains(p.neighbour);
}

}  // namespace

std::pair<uint64_t, uint64_t> read_varint_u64(ByteSpan bytes, uint64_t position) {
  const uint64_t len = bytes.size();
  auto short_read = [&] {
    return EngineError::corrupt_record(
        fmt::format("varint read at offset {} exceeds data length {}", position, len));
  };
  uint64_t value = 0;
  for (uint64_t k = 0; k < 10; ++k) {
    if (position >= len || k >= len - position) throw short_read();
    const uint8_t byte = bytes[static_cast<size_t>(position + k)];
    if (k == 9) {
      if ((byte & 0x80) != 0) throw EngineError::corrupt_record("varint too long");
      value |= static_cast<uint64_t>(byte & 1) << 63;
      return {value, 10};
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) return {value, k + 1};
  }
  return {value, 10};  // not reached
}

EngineError adjacency_delta_overflow_error() {
  return EngineError::corrupt_record("adjacency edge id delta overflow");
}

std::optional<uint64_t> find_adjacency_entry(ByteSpan index, uint64_t node_id) {
  if (index.size() < 8) return std::nullopt;
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  std::optional<uint64_t> found;
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t id = entry_node(index, mid);
    if (id < node_id) {
      lo = mid + 1;
    } else {
      if (id == node_id) found = mid;
      hi = mid;
    }
  }
  return found;
}

uint64_t adjacency_row_node(ByteSpan index, uint64_t row) { return entry_node(index, row); }

uint64_t scan_adjacency_rows(const SegmentView& view, ByteSpan index, ByteSpan postings,
                             uint64_t row, uint64_t node_id, const EdgeLabelFilter& filter,
                             absl::flat_hash_set<uint64_t>* record_self_loops,
                             const absl::flat_hash_set<uint64_t>* skip_self_loops,
                             std::vector<NeighborEntry>& out) {
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  uint64_t i = row;
  for (; i < n; ++i) {
    const AdjEntry e = read_entry(index, i);
    if (e.node_id != node_id) break;
    if (!edge_label_passes(filter, e.label)) continue;
    uint64_t pos = e.offset;
    uint64_t previous = 0;
    for (uint32_t k = 0; k < e.count; ++k) {
      const Posting p = read_posting(postings, pos, previous);
      previous = p.edge_id;
      if (tombstoned(view, p)) continue;
      if (p.neighbour == node_id) {
        if (skip_self_loops != nullptr && skip_self_loops->contains(p.edge_id)) continue;
        if (record_self_loops != nullptr) record_self_loops->insert(p.edge_id);
      }
      out.push_back({p.neighbour, p.edge_id, p.valid_from, p.valid_to, e.label, p.weight});
    }
  }
  return i;
}

void scan_adjacency_entries(const SegmentView& view, ByteSpan index, ByteSpan postings,
                            uint64_t node_id, const EdgeLabelFilter& filter,
                            absl::flat_hash_set<uint64_t>* record_self_loops,
                            const absl::flat_hash_set<uint64_t>* skip_self_loops,
                            std::vector<NeighborEntry>& out) {
  const std::optional<uint64_t> first = find_adjacency_entry(index, node_id);
  if (!first) return;
  scan_adjacency_rows(view, index, postings, *first, node_id, filter, record_self_loops,
                      skip_self_loops, out);
}

std::vector<NeighborEntry> scan_node_adjacency(const SegmentView& view, uint64_t node_id,
                                               Direction direction, const EdgeLabelFilter& filter) {
  std::vector<NeighborEntry> out;
  const ByteSpan out_index = component_bytes(view.adj_out_index);
  const ByteSpan out_postings = component_bytes(view.adj_out_postings);
  const ByteSpan in_index = component_bytes(view.adj_in_index);
  const ByteSpan in_postings = component_bytes(view.adj_in_postings);
  switch (direction) {
    case Direction::Outgoing:
      scan_adjacency_entries(view, out_index, out_postings, node_id, filter, nullptr, nullptr, out);
      break;
    case Direction::Incoming:
      scan_adjacency_entries(view, in_index, in_postings, node_id, filter, nullptr, nullptr, out);
      break;
    case Direction::Both: {
      absl::flat_hash_set<uint64_t> loops;
      scan_adjacency_entries(view, out_index, out_postings, node_id, filter, &loops, nullptr, out);
      scan_adjacency_entries(view, in_index, in_postings, node_id, filter, nullptr, &loops, out);
      break;
    }
  }
  return out;
}

void collect_adjacency_spans(ByteSpan index, uint8_t direction, std::span<const uint64_t> node_ids,
                             const EdgeLabelFilter& filter, std::vector<AdjacencyPostingCursor>& out) {
  if (node_ids.empty() || index.size() < 8) return;
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  if (n == 0) return;
  auto take_entries_of = [&](uint64_t& i, uint64_t node) {
    for (; i < n; ++i) {
      const AdjEntry e = read_entry(index, i);
      if (e.node_id != node) break;
      if (edge_label_passes(filter, e.label) && e.count != 0) {
        out.push_back({e.offset, e.count, 0, direction});
      }
    }
  };
  const bool walk = find_rows_in_sorted_table(index, 8, n, 24, node_ids.size(), node_ids.front(),
                                              node_ids.back());
  if (walk) {
    uint64_t i = 0;
    for (const uint64_t node : node_ids) {
      while (i < n && entry_node(index, i) < node) ++i;
      if (i == n) break;
      take_entries_of(i, node);
    }
    return;
  }
  for (const uint64_t node : node_ids) {
    std::optional<uint64_t> first = find_adjacency_entry(index, node);
    if (first) take_entries_of(*first, node);
  }
}

std::vector<AdjacencyPostingCursor> adjacency_for_nodes(const SegmentView& view,
                                                        std::span<const uint64_t> node_ids,
                                                        Direction direction,
                                                        const EdgeLabelFilter& filter) {
  std::vector<AdjacencyPostingCursor> out;
  if (direction != Direction::Incoming) {
    collect_adjacency_spans(component_bytes(view.adj_out_index), 0, node_ids, filter, out);
  }
  if (direction != Direction::Outgoing) {
    collect_adjacency_spans(component_bytes(view.adj_in_index), 1, node_ids, filter, out);
  }
  return out;
}

std::optional<uint64_t> decode_adjacency_postings(const SegmentView& view,
                                                  AdjacencyPostingCursor& cursor) {
  const ByteSpan postings = component_bytes(cursor.direction == 1 ? view.adj_in_postings
                                                                  : view.adj_out_postings);
  while (cursor.remaining > 0) {
    --cursor.remaining;
    const Posting p = read_posting(postings, cursor.position, cursor.last_edge_id);
    cursor.last_edge_id = p.edge_id;
    if (!tombstoned(view, p)) return p.edge_id;
  }
  return std::nullopt;
}

DecodedAdjacencyPosting read_adjacency_posting(ByteSpan postings, uint64_t& position, uint64_t previous) {
  const Posting p = read_posting(postings, position, previous);
  return {p.edge_id, p.neighbour, p.weight, p.valid_from, p.valid_to};
}

void sort_and_dedup_ids(std::vector<uint64_t>& ids) {
  if (ids.size() < 2) return;
  if (ids.size() <= 20) {
    for (size_t i = 1; i < ids.size(); ++i) {
      const uint64_t v = ids[i];
      size_t j = i;
      for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
      ids[j] = v;
    }
  } else {
    std::sort(ids.begin(), ids.end());
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace quarvelle
