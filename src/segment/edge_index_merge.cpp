#include "segment/edge_index_merge.h"

#include <array>
#include <cassert>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <absl/container/btree_map.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "segment/adjacency_layout.h"
#include "segment/adjacency_reads.h"
#include "segment/edge_index_components.h"
#include "segment/key_index_layout.h"
#include "segment/ordered_pieces.h"
#include "segment/payload_stream.h"
#include "segment/radix_sort.h"
#include "segment/segment_errors.h"
#include "segment/time_index_layout.h"
#include "segment/triple_index_layout.h"

namespace quarvelle {

namespace {

using Inputs = std::span<const std::shared_ptr<const SegmentView>>;
using Stream = PayloadStream<ComponentPayloadWriter>;

constexpr size_t kNone = std::numeric_limits<size_t>::max();

[[noreturn]] void out_of_order(const SegmentView& input, std::string_view component, uint64_t at) {
  corrupt(fmt::format("segment {} {} entries out of order at entry {}", input.segment_id, component,
                      at));
}

// The view of one edge index component of an input, by kind.
const std::optional<ComponentView>& edge_index_view(const SegmentView& s, ComponentKind kind) {
  using K = ComponentKind;
  switch (kind) {
    case K::EdgeLabelIndex: return s.edge_label_index;
    case K::EdgeTripleIndex: return s.edge_triple_index;
    case K::AdjOutPostings: return s.adj_out_postings;
    case K::AdjOutIndex: return s.adj_out_index;
    case K::AdjInPostings: return s.adj_in_postings;
    case K::AdjInIndex: return s.adj_in_index;
    case K::EdgeWeightIndex: return s.edge_weight_index;
    case K::EdgeUpdatedAtIndex: return s.edge_updated_at_index;
    case K::EdgeValidFromIndex: return s.edge_valid_from_index;
    case K::EdgeValidToIndex: return s.edge_valid_to_index;
    default: break;
  }
  throw EngineError::invalid_operation("not an edge index component");
}

constexpr std::array<ComponentKind, 10> kEdgeIndexKinds = {
    ComponentKind::EdgeLabelIndex,     ComponentKind::EdgeTripleIndex,
    ComponentKind::AdjOutPostings,     ComponentKind::AdjOutIndex,
    ComponentKind::AdjInPostings,      ComponentKind::AdjInIndex,
    ComponentKind::EdgeWeightIndex,    ComponentKind::EdgeUpdatedAtIndex,
    ComponentKind::EdgeValidFromIndex, ComponentKind::EdgeValidToIndex};

// Whether a u64-counted table of fixed entries fills its payload exactly.
bool counted_table_fits(ByteSpan p, uint64_t stride) {
  if (p.size() < 8) return false;
  const uint64_t n = read_u64_at(p, 0);
  return n <= (p.size() - 8) / stride && 8 + n * stride == p.size();
}

// Whether no input version of an edge is dropped: the kept entries of each input are then all of
// them, and counting them needs no look at their ids.
bool keeps_every_edge(const MergedEntries& entries) {
  return entries.edge_selection() != nullptr && entries.edge_selection()->dropped.empty();
}

// --- fixed-entry tables: triple, weight and time indexes ---

// One input's table: `count` entries of `stride` bytes from byte 8, the edge id at `id_at`.
struct FixedTable {
  const SegmentView* input = nullptr;
  ByteSpan payload;
  uint64_t count = 0;
};

template <size_t N>
using Key = std::array<uint64_t, N>;

// The sorted tables of every input cut into pieces by key range, so that the pieces can be
// merged side by side and laid end to end. Piece p holds the keys in [cuts[p - 1], cuts[p]),
// unbounded below for the first and above for the last, and walks each input's entries
// [start(p, i), start(p + 1, i)).
template <size_t N>
struct KeyPieces {
  std::vector<Key<N>> cuts;
  std::vector<uint64_t> starts;
  size_t inputs = 0;

  size_t pieces() const { return cuts.size() + 1; }
  uint64_t start(size_t piece, size_t input) const { return starts[piece * inputs + input]; }
  bool holds(size_t piece, const Key<N>& key) const {
    return (piece == 0 || !(key < cuts[piece - 1])) && (piece == cuts.size() || key < cuts[piece]);
  }
};

// Cuts at every `piece_entries`-th key of the largest input (0: one piece); `key_at(i, e)` is
// the key of input i's entry e. The entry positions are found by binary search; on a table out
// of order they may be anywhere, which the walks find, as each checks every entry it takes
// against its piece's range.
template <size_t N, typename KeyAt>
KeyPieces<N> key_pieces(std::span<const uint64_t> counts, uint64_t piece_entries, KeyAt key_at) {
  KeyPieces<N> out;
  out.inputs = counts.size();
  size_t largest = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > counts[largest]) largest = i;
  }
  if (piece_entries > 0 && !counts.empty()) {
    for (uint64_t e = piece_entries; e < counts[largest]; e += piece_entries) {
      const Key<N> key = key_at(largest, e);
      if (out.cuts.empty() || out.cuts.back() < key) out.cuts.push_back(key);
    }
  }
  out.starts.assign((out.pieces() + 1) * out.inputs, 0);
  for (size_t i = 0; i < out.inputs; ++i) {
    for (size_t c = 0; c < out.cuts.size(); ++c) {
      uint64_t lo = out.start(c, i), hi = counts[i];
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (key_at(i, mid) < out.cuts[c]) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      out.starts[(c + 1) * out.inputs + i] = lo;
    }
    out.starts[out.pieces() * out.inputs + i] = counts[i];
  }
  return out;
}

// The pieces of one producer held at a time: being merged or waiting for the writer.
constexpr size_t kPiecesInFlight = 8;

// Counts the kept entries, then writes them merged in key order, piece by piece.
// `key_of(payload, at)` gives an entry's key, the edge id last.
template <size_t N, typename KeyOf>
void merge_fixed_table(ComponentPayloadWriter& w, const MergedEntries& entries, ComponentKind kind,
                       uint64_t stride, uint64_t id_at, std::string_view name, KeyOf key_of) {
  const Inputs inputs = entries.inputs();
  std::vector<FixedTable> tables(inputs.size());
  std::vector<uint64_t> counts(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    tables[i].input = inputs[i].get();
    tables[i].payload = component_bytes(edge_index_view(*inputs[i], kind));
    tables[i].count = counts[i] = leading_count(tables[i].payload);
  }
  const auto entry_at = [stride](uint64_t e) { return 8 + stride * e; };
  uint64_t kept = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    const FixedTable& t = tables[i];
    if (keeps_every_edge(entries)) {
      kept += t.count;
      continue;
    }
    for (uint64_t e = 0; e < t.count; ++e) {
      if (entries.keeps_edge(i, read_u64_at(t.payload, entry_at(e) + id_at))) ++kept;
    }
  }
  {
    PayloadStream s(w);
    s.u64(kept);
    s.flush();
  }
  const KeyPieces<N> pieces = key_pieces<N>(counts, merge_piece_entries(), [&](size_t i, uint64_t e) {
    return key_of(tables[i].payload, entry_at(e));
  });
  write_pieces_in_order(
      pieces.pieces(), kPiecesInFlight,
      [&](size_t piece, ByteBuffer& out) {
        std::vector<uint64_t> next(tables.size()), end(tables.size());
        std::vector<Key<N>> heads(tables.size());
        const auto head = [&](size_t i) {
          const Key<N> key = key_of(tables[i].payload, entry_at(next[i]));
          if (!pieces.holds(piece, key)) out_of_order(*tables[i].input, name, next[i]);
          return key;
        };
        uint64_t most = 0;
        for (size_t i = 0; i < tables.size(); ++i) {
          next[i] = pieces.start(piece, i);
          end[i] = pieces.start(piece + 1, i);
          most += end[i] - next[i];
          if (next[i] < end[i]) heads[i] = head(i);
        }
        // Room for every entry at once: a buffer that grew would be moved and its pages freed.
        out.reserve(most * stride);
        PayloadStream<ByteBuffer> s(out);
        uint64_t step = 0;
        for (;;) {
          if ((++step & 4095) == 0) check_interrupt();
          size_t best = kNone;
          for (size_t i = 0; i < tables.size(); ++i) {
            if (next[i] < end[i] && (best == kNone || heads[i] < heads[best])) best = i;
          }
          if (best == kNone) break;
          const FixedTable& t = tables[best];
          if (entries.keeps_edge(best, heads[best][N - 1])) s.bytes(t.payload.subspan(entry_at(next[best]), stride));
          if (++next[best] < end[best]) {
            const Key<N> key = head(best);
            if (!(heads[best] < key)) out_of_order(*t.input, name, next[best]);
            heads[best] = key;
          }
        }
        s.flush();
      },
      [&](ByteSpan bytes) { w.write_component_bytes(bytes); });
}

void merge_triples(ComponentPayloadWriter& w, const MergedEntries& entries) {
  using namespace triple_index;
  merge_fixed_table<4>(w, entries, ComponentKind::EdgeTripleIndex, kEntrySize, kEdgeIdAt,
                       "EdgeTripleIndex", [](ByteSpan p, uint64_t at) {
                         return Key<4>{read_u64_at(p, at + kFromAt), read_u64_at(p, at + kToAt),
                                       read_u32_at(p, at + kLabelIdAt),
                                       read_u64_at(p, at + kEdgeIdAt)};
                       });
}

void merge_weights(ComponentPayloadWriter& w, const MergedEntries& entries) {
  using namespace weight_index;
  merge_fixed_table<2>(w, entries, ComponentKind::EdgeWeightIndex, kEntrySize, kEdgeIdAt,
                       "EdgeWeightIndex", [](ByteSpan p, uint64_t at) {
                         return Key<2>{uint64_t{read_u32_at(p, at + kLabelIdAt)} << 32 |
                                           read_u32_at(p, at + kWeightKeyAt),
                                       read_u64_at(p, at + kEdgeIdAt)};
                       });
}

void merge_times(ComponentPayloadWriter& w, const MergedEntries& entries, ComponentKind kind, std::string_view name) {
  using namespace time_index;
  merge_fixed_table<3>(w, entries, kind, kEntrySize, kIdAt, name, [](ByteSpan p, uint64_t at) {
    return Key<3>{read_u32_at(p, at + kLabelIdAt), signed_order_key(read_i64_at(p, at + kTimeAt)),
                  read_u64_at(p, at + kIdAt)};
  });
}

// --- the label index ---

void merge_label_index(ComponentPayloadWriter& w, const MergedEntries& entries) {
  using namespace label_index;
  Stream s(w);
  const Inputs inputs = entries.inputs();
  std::vector<ByteSpan> payloads(inputs.size());
  std::vector<uint64_t> group_counts(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    payloads[i] = component_bytes(inputs[i]->edge_label_index);
    group_counts[i] = leading_count(payloads[i]);
  }
  struct Group {
    uint32_t label = 0;
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  const auto group_of = [&](size_t i, uint64_t g) {
    const ByteSpan p = payloads[i];
    const uint64_t at = group_at(g);
    return Group{read_u32_at(p, at + kLabelIdAt), read_u64_at(p, at + kPostingsOffsetAt),
                 read_u32_at(p, at + kPostingCountAt)};
  };
  // The kept ids per label; labels are few.
  absl::btree_map<uint32_t, uint64_t> kept;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (uint64_t g = 0; g < group_counts[i]; ++g) {
      const Group group = group_of(i, g);
      uint64_t n = 0;
      if (keeps_every_edge(entries)) {
        n = group.count;
      } else {
        for (uint64_t k = 0; k < group.count; ++k) {
          if (entries.keeps_edge(i, read_u64_at(payloads[i], group.offset + kPostingSize * k))) ++n;
        }
      }
      if (n > 0) kept[group.label] += n;
    }
  }
  s.u64(kept.size());
  uint64_t offset = postings_at(kept.size());
  for (const auto& [label, count] : kept) {
    uint8_t* at = s.claim(kGroupSize);
    put_le<uint32_t>(at + kLabelIdAt, label);
    put_le<uint64_t>(at + kPostingsOffsetAt, offset);
    put_le<uint32_t>(at + kPostingCountAt, static_cast<uint32_t>(count));
    offset += kPostingSize * count;
  }
  // Per label, the inputs' groups of it merged by id; each input's groups ascend by label.
  std::vector<uint64_t> next_group(inputs.size(), 0);
  std::vector<Group> current(inputs.size());
  std::vector<uint64_t> at(inputs.size());
  std::vector<bool> has(inputs.size());
  for (const auto& [label, count] : kept) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      has[i] = false;
      while (next_group[i] < group_counts[i]) {
        const Group g = group_of(i, next_group[i]);
        if (g.label > label) break;
        ++next_group[i];
        if (g.label == label) {
          current[i] = g;
          at[i] = 0;
          has[i] = true;
          break;
        }
      }
    }
    for (;;) {
      size_t best = kNone;
      uint64_t best_id = 0;
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (!has[i] || at[i] >= current[i].count) continue;
        const uint64_t id = read_u64_at(payloads[i], current[i].offset + kPostingSize * at[i]);
        if (best == kNone || id < best_id) {
          best = i;
          best_id = id;
        }
      }
      if (best == kNone) break;
      ++at[best];
      if (at[best] < current[best].count &&
          read_u64_at(payloads[best], current[best].offset + kPostingSize * at[best]) <= best_id) {
        out_of_order(*inputs[best], "EdgeLabelIndex", at[best]);
      }
      if (entries.keeps_edge(best, best_id)) s.u64(best_id);
    }
  }
  s.flush();
}

// --- adjacency ---

// One posting as stored, with the edge id it codes.
struct StoredPosting {
  uint64_t edge_id = 0;
  uint64_t other_node = 0;
  float weight = 0.0f;
  uint64_t valid_from = 0;  // as coded
  uint64_t valid_to_code = 0;
};

// The postings of one (node, label) group of one input, decoded in turn.
struct PostingCursor {
  ByteSpan postings;
  uint64_t pos = 0;
  uint64_t left = 0;
  StoredPosting head;
  bool valid = false;

  void advance(const SegmentView& input) {
    if (left == 0) {
      valid = false;
      return;
    }
    --left;
    const uint64_t previous = valid ? head.edge_id : 0;
    const uint64_t delta = next_adjacency_varint(postings, pos);
    if (valid && delta == 0) corrupt(fmt::format("segment {} adjacency postings repeat edge {}", input.segment_id, previous));
    head.edge_id = previous + delta;
    head.other_node = next_adjacency_varint(postings, pos);
    head.weight = read_f32_at(postings, pos);
    pos += 4;
    head.valid_from = next_adjacency_varint(postings, pos);
    head.valid_to_code = next_adjacency_varint(postings, pos);
    valid = true;
  }
};

size_t stored_posting_size(const StoredPosting& p, uint64_t previous) {
  return varint_len(p.edge_id - previous) + varint_len(p.other_node) + 4 + varint_len(p.valid_from) +
         varint_len(p.valid_to_code);
}

// One direction's adjacency of every input, cut into pieces by (node, label). A group lies
// wholly in one piece and its postings code their edge ids from 0, so the pieces' bytes laid end
// to end are the bytes of one walk over the whole.
struct AdjacencyPieces {
  std::vector<ByteSpan> index, postings;
  std::vector<uint64_t> counts;
  KeyPieces<2> pieces;
};

Key<2> adjacency_key_at(ByteSpan index, uint64_t entry) {
  using namespace adjacency_index;
  const uint64_t at = entry_at(entry);
  return Key<2>{read_u64_at(index, at + kNodeIdAt), read_u32_at(index, at + kLabelIdAt)};
}

AdjacencyPieces adjacency_pieces(const MergedEntries& entries, bool outgoing, uint64_t piece_entries) {
  const Inputs inputs = entries.inputs();
  const size_t k = inputs.size();
  AdjacencyPieces a;
  a.index.resize(k);
  a.postings.resize(k);
  a.counts.resize(k);
  for (size_t i = 0; i < k; ++i) {
    a.index[i] = component_bytes(outgoing ? inputs[i]->adj_out_index : inputs[i]->adj_in_index);
    a.postings[i] = component_bytes(outgoing ? inputs[i]->adj_out_postings : inputs[i]->adj_in_postings);
    a.counts[i] = leading_count(a.index[i]);
  }
  a.pieces = key_pieces<2>(a.counts, piece_entries,
                           [&](size_t i, uint64_t e) { return adjacency_key_at(a.index[i], e); });
  return a;
}

// Walks the merged groups of one piece of one direction: `posting(p, previous_id)` for every
// kept posting in output order, then `group(node, label, count)` for each group that kept any.
template <typename OnPosting, typename OnGroup>
void walk_adjacency(const MergedEntries& entries, const AdjacencyPieces& a, size_t piece,
                    OnPosting&& posting, OnGroup&& group) {
  using namespace adjacency_index;
  const Inputs inputs = entries.inputs();
  const size_t k = inputs.size();
  std::vector<uint64_t> next(k), end(k);
  for (size_t i = 0; i < k; ++i) {
    next[i] = a.pieces.start(piece, i);
    end[i] = a.pieces.start(piece + 1, i);
  }
  // An entry outside its piece's range is out of order in its input.
  const auto key_of = [&](size_t i, uint64_t g) {
    const Key<2> key = adjacency_key_at(a.index[i], g);
    if (!a.pieces.holds(piece, key)) out_of_order(*inputs[i], "adjacency index", g);
    return key;
  };
  std::vector<Key<2>> heads(k);
  for (size_t i = 0; i < k; ++i) {
    if (next[i] < end[i]) heads[i] = key_of(i, next[i]);
  }
  std::vector<PostingCursor> cursors(k);
  std::vector<size_t> holders;
  uint64_t step = 0;
  for (;;) {
    if ((++step & 1023) == 0) check_interrupt();
    holders.clear();
    for (size_t i = 0; i < k; ++i) {
      if (next[i] >= end[i]) continue;
      if (!holders.empty() && heads[holders[0]] < heads[i]) continue;
      if (!holders.empty() && heads[i] < heads[holders[0]]) holders.clear();
      holders.push_back(i);
    }
    if (holders.empty()) return;
    const Key<2> key = heads[holders[0]];
    for (const size_t i : holders) {
      const uint64_t at = entry_at(next[i]);
      PostingCursor& c = cursors[i];
      c.postings = a.postings[i];
      c.pos = read_u64_at(a.index[i], at + kPostingsOffsetAt);
      c.left = read_u32_at(a.index[i], at + kPostingCountAt);
      c.valid = false;
      c.advance(*inputs[i]);
      if (++next[i] < end[i]) {
        const Key<2> following = key_of(i, next[i]);
        if (!(key < following)) out_of_order(*inputs[i], "adjacency index", next[i]);
        heads[i] = following;
      }
    }
    uint64_t previous = 0;
    uint64_t kept = 0;
    for (;;) {
      size_t best = kNone;
      for (const size_t i : holders) {
        if (cursors[i].valid && (best == kNone || cursors[i].head.edge_id < cursors[best].head.edge_id)) {
          best = i;
        }
      }
      if (best == kNone) break;
      const StoredPosting& p = cursors[best].head;
      if (entries.keeps_edge(best, p.edge_id)) {
        posting(p, previous);
        previous = p.edge_id;
        ++kept;
      }
      cursors[best].advance(*inputs[best]);
    }
    if (kept > 0) group(key[0], static_cast<uint32_t>(key[1]), kept);
  }
}

// One direction's pieces and, worked out once by the first producer run that needs them (a
// producer runs once for the digest and once for the container, maybe side by side), the kept
// groups and postings bytes of each piece.
struct MergedAdjacency {
  MergedAdjacency(const MergedEntries& e, bool out)
      : entries(e), adjacency(adjacency_pieces(e, out, merge_piece_entries())) {}

  const MergedEntries& entries;
  const AdjacencyPieces adjacency;
  std::once_flag sized_once;
  std::vector<uint64_t> groups;
  std::vector<uint64_t> postings_bytes;

  void size_pieces() {
    std::call_once(sized_once, [&] {
      const size_t n = adjacency.pieces.pieces();
      groups.assign(n, 0);
      postings_bytes.assign(n, 0);
      tbb::this_task_arena::isolate([&] {
        for_each_piece(0, n, [&](size_t p) {
          walk_adjacency(
              entries, adjacency, p,
              [&](const StoredPosting& s, uint64_t previous) {
                postings_bytes[p] += stored_posting_size(s, previous);
              },
              [&](uint64_t, uint32_t, uint64_t) { ++groups[p]; });
        });
      });
    });
  }
};

void merge_adjacency_postings(ComponentPayloadWriter& w, MergedAdjacency& m) {
  // The sizes give each piece its buffer whole: a buffer that grew would be moved and its pages
  // freed.
  m.size_pieces();
  write_pieces_in_order(
      m.adjacency.pieces.pieces(), kPiecesInFlight,
      [&](size_t p, ByteBuffer& out) {
        out.reserve(m.postings_bytes[p]);
        PayloadStream<ByteBuffer> s(out);
        walk_adjacency(
            m.entries, m.adjacency, p,
            [&](const StoredPosting& posting, uint64_t previous) {
              s.varint(posting.edge_id - previous);
              s.varint(posting.other_node);
              s.f32(posting.weight);
              s.varint(posting.valid_from);
              s.varint(posting.valid_to_code);
            },
            [](uint64_t, uint32_t, uint64_t) {});
        s.flush();
      },
      [&](ByteSpan bytes) { w.write_component_bytes(bytes); });
}

void merge_adjacency_index(ComponentPayloadWriter& w, MergedAdjacency& m) {
  using namespace adjacency_index;
  m.size_pieces();
  const size_t n = m.adjacency.pieces.pieces();
  // Where each piece's postings begin in the merged postings.
  std::vector<uint64_t> base(n, 0);
  uint64_t groups = 0;
  for (size_t p = 0; p < n; ++p) {
    if (p > 0) base[p] = base[p - 1] + m.postings_bytes[p - 1];
    groups += m.groups[p];
  }
  {
    PayloadStream s(w);
    s.u64(groups);
    s.flush();
  }
  write_pieces_in_order(
      n, kPiecesInFlight,
      [&](size_t p, ByteBuffer& out) {
        out.resize(m.groups[p] * kEntrySize);
        uint8_t* at = out.data();
        uint64_t offset = base[p];
        uint64_t group_start = offset;
        uint64_t written = 0;
        walk_adjacency(
            m.entries, m.adjacency, p,
            [&](const StoredPosting& posting, uint64_t previous) {
              offset += stored_posting_size(posting, previous);
            },
            [&](uint64_t node, uint32_t label, uint64_t count) {
              // The sizing walk saw the same groups: the inputs do not change under the merge.
              assert(written < m.groups[p]);
              put_le<uint64_t>(at + kNodeIdAt, node);
              put_le<uint32_t>(at + kLabelIdAt, label);
              put_le<uint64_t>(at + kPostingsOffsetAt, group_start);
              put_le<uint32_t>(at + kPostingCountAt, static_cast<uint32_t>(count));
              at += kEntrySize;
              ++written;
              group_start = offset;
            });
      },
      [&](ByteSpan bytes) { w.write_component_bytes(bytes); });
}

}  // namespace

bool edge_indexes_mergeable(Inputs inputs) {
  for (const auto& input : inputs) {
    for (const ComponentKind kind : kEdgeIndexKinds) {
      const std::optional<ComponentView>& view = edge_index_view(*input, kind);
      if (!view) return false;
      const ByteSpan p = view->bytes();
      switch (kind) {
        case ComponentKind::EdgeTripleIndex:
          if (!counted_table_fits(p, triple_index::kEntrySize)) return false;
          break;
        case ComponentKind::EdgeWeightIndex:
          if (!counted_table_fits(p, weight_index::kEntrySize)) return false;
          break;
        case ComponentKind::EdgeUpdatedAtIndex:
        case ComponentKind::EdgeValidFromIndex:
        case ComponentKind::EdgeValidToIndex:
          if (!counted_table_fits(p, time_index::kEntrySize)) return false;
          break;
        case ComponentKind::AdjOutIndex:
        case ComponentKind::AdjInIndex:
          if (!counted_table_fits(p, adjacency_index::kEntrySize)) return false;
          break;
        case ComponentKind::EdgeLabelIndex:
          if (p.size() < 8 || leading_count(p) > (p.size() - 8) / label_index::kGroupSize) return false;
          break;
        default:
          break;
      }
    }
  }
  // The digests last, each on a worker of the caller's arena: they read every byte, and give
  // back the pages they read as they go. Side by side, they read faster than the merge's
  // periodic release drops pages, and would hold most of the inputs' indexes at once.
  std::atomic<bool> intact{true};
  tbb::parallel_for(size_t{0}, inputs.size() * kEdgeIndexKinds.size(), [&](size_t at) {
    const SegmentView& input = *inputs[at / kEdgeIndexKinds.size()];
    const ComponentKind kind = kEdgeIndexKinds[at % kEdgeIndexKinds.size()];
    const ComponentView& view = *edge_index_view(input, kind);
    if (component_content_failure(input.components, ComponentKey::of(kind), view.bytes(),
                                  view.mapping.get())) {
      intact.store(false);
    }
  });
  return intact.load();
}

void walk_merged_adjacency_groups(const MergedEntries& entries, bool outgoing,
                                  const std::function<void(uint64_t, uint32_t, uint64_t)>& visit) {
  const AdjacencyPieces whole = adjacency_pieces(entries, outgoing, 0);
  walk_adjacency(entries, whole, 0, [](const StoredPosting&, uint64_t) {}, visit);
}

std::vector<IndexComponent> merged_edge_index_components(const MergedEntries& entries) {
  using K = ComponentKind;
  using W = ComponentPayloadWriter;
  std::vector<IndexComponent> out;
  const MergedEntries* e = &entries;
  // The writer names, groups and order are those of edge_index_components().
  auto add = [&](K kind, uint8_t group, std::string_view name, std::function<void(W&)> produce) {
    out.push_back({kind, group, name, std::move(produce)});
  };
  add(K::EdgeLabelIndex, 1, "flush.edge_label_index", [e](W& w) { merge_label_index(w, *e); });
  add(K::EdgeTripleIndex, 1, "flush.edge_triple_index", [e](W& w) { merge_triples(w, *e); });
  // A direction's pieces are sized once, by whichever producer run needs it first.
  for (const bool outgoing : {true, false}) {
    auto m = std::make_shared<MergedAdjacency>(entries, outgoing);
    add(outgoing ? K::AdjOutPostings : K::AdjInPostings, 1, outgoing ? "flush.adj_out_dat" : "flush.adj_in_dat",
        [m](W& w) { merge_adjacency_postings(w, *m); });
    add(outgoing ? K::AdjOutIndex : K::AdjInIndex, 1, outgoing ? "flush.adj_out_idx" : "flush.adj_in_idx",
        [m](W& w) { merge_adjacency_index(w, *m); });
  }
  add(K::EdgeWeightIndex, 4, "flush.edge_weight_index", [e](W& w) { merge_weights(w, *e); });
  add(K::EdgeUpdatedAtIndex, 4, "flush.edge_updated_at_index",
      [e](W& w) { merge_times(w, *e, K::EdgeUpdatedAtIndex, "EdgeUpdatedAtIndex"); });
  add(K::EdgeValidFromIndex, 4, "flush.edge_valid_from_index",
      [e](W& w) { merge_times(w, *e, K::EdgeValidFromIndex, "EdgeValidFromIndex"); });
  add(K::EdgeValidToIndex, 4, "flush.edge_valid_to_index",
      [e](W& w) { merge_times(w, *e, K::EdgeValidToIndex, "EdgeValidToIndex"); });
  return out;
}

}  // namespace quarvelle
