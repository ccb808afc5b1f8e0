#include "segment/edge_index_merge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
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
#include "segment/segment_errors.h"
#include "segment/time_index_layout.h"
#include "segment/triple_index_layout.h"
#include "util/claimed_work.h"
#include "util/radix_sort.h"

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

// Whether input a's key comes before input b's, then a before b among equal keys. Two ordered
// tests, not a test for equality: the array's equality goes through memcmp, a call per step of
// a merge's heap.
template <size_t N>
bool key_then_input_before(const Key<N>& ka, size_t a, const Key<N>& kb, size_t b) {
  if (ka < kb) return true;
  if (kb < ka) return false;
  return a < b;
}

// Merges entries [from[i], to[i]) of every input table in key order into `out` (anything with
// `bytes(ByteSpan)`). `key_of(payload, at)` gives an entry's key, the edge id last.
template <size_t N, typename KeyOf, typename Out>
void merge_fixed_span(Out& out, const MergedEntries& entries, std::span<const FixedTable> tables,
                      std::span<const uint64_t> from, std::span<const uint64_t> to,
                      uint64_t stride, std::string_view name, const KeyOf& key_of) {
  const auto entry_at = [stride](uint64_t e) { return 8 + stride * e; };
  std::vector<uint64_t> next(from.begin(), from.end());
  std::vector<Key<N>> heads(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    if (next[i] < to[i]) heads[i] = key_of(tables[i].payload, entry_at(next[i]));
  }
  const bool every_edge = keeps_every_edge(entries);
  // The inputs' entries interleave in long runs where their keys' ranges part (the times of a
  // bulk load's segments, the ids of a label): the input that comes next keeps its turn while
  // its head stays below the best of the others, and each run of kept entries goes out as one
  // copy. Among equal keys the earlier input comes first. The inputs waiting for their turn are
  // kept in a heap: a bulk load's compaction merges dozens of them.
  const auto comes_before = [&](size_t a, size_t b) {
    return key_then_input_before(heads[a], a, heads[b], b);
  };
  const auto later = [&](size_t a, size_t b) { return comes_before(b, a); };
  std::vector<size_t> waiting;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (next[i] < to[i]) waiting.push_back(i);
  }
  std::make_heap(waiting.begin(), waiting.end(), later);
  uint64_t step = 0;
  while (!waiting.empty()) {
    std::pop_heap(waiting.begin(), waiting.end(), later);
    const size_t best = waiting.back();
    waiting.pop_back();
    const size_t runner = waiting.empty() ? kNone : waiting.front();
    const FixedTable& t = tables[best];
    uint64_t run_from = entry_at(next[best]);
    const auto emit = [&](uint64_t until) {
      if (until > run_from) out.bytes(t.payload.subspan(run_from, until - run_from));
    };
    for (;;) {
      if ((++step & 4095) == 0) check_interrupt();
      const uint64_t at = entry_at(next[best]);
      if (!every_edge && !entries.keeps_edge(best, heads[best][N - 1])) {
        emit(at);
        run_from = at + stride;
      }
      if (++next[best] >= to[best]) break;
      const Key<N> key = key_of(t.payload, entry_at(next[best]));
      if (!(heads[best] < key)) out_of_order(*t.input, name, next[best]);
      heads[best] = key;
      if (runner != kNone && !comes_before(best, runner)) break;
    }
    emit(entry_at(next[best]));
    if (next[best] < to[best]) {
      waiting.push_back(best);
      std::push_heap(waiting.begin(), waiting.end(), later);
    }
  }
}

// Where a piece of a merge goes: nowhere (a merge run again only for the error it meets), or
// a buffer of its own.
struct DiscardedBytes {
  void bytes(ByteSpan) {}
  void varint(uint64_t) {}
  void f32(float) {}
};

struct CollectedBytes {
  ByteBuffer data;
  void bytes(ByteSpan b) { data.insert(data.end(), b.begin(), b.end()); }
  void varint(uint64_t v) {
    uint8_t at[10];
    data.insert(data.end(), at, at + put_varint(at, v));
  }
  void f32(float v) {
    uint8_t at[4];
    put_le<float>(at, v);
    data.insert(data.end(), at, at + 4);
  }
};

// A large merge is cut into pieces of about this many entries, merged side by side on the
// pool and written in order, so that the container's serial digest is not kept waiting on one
// thread's merge. The pieces merged ahead of the one being written are few, so that what they
// hold stays a few megabytes.
constexpr uint64_t kPieceEntries = uint64_t{1} << 15;
constexpr uint64_t kSampleEvery = 1024;

// The pieces' bounds: the keys that start each piece after the first, taken from every input's
// entries at a fixed step, so that a piece holds at most (step * (samples per piece + inputs))
// entries however the inputs' keys lie. Then each input's entry where each piece starts. Empty
// when the merge is too small to cut, or when an input's entries are not in key order where the
// bounds fall (the merge of the whole then finds and reports what is wrong).
template <size_t N, typename KeyOf>
std::vector<std::vector<uint64_t>> piece_starts(std::span<const FixedTable> tables, uint64_t stride,
                                                const KeyOf& key_of) {
  const auto entry_at = [stride](uint64_t e) { return 8 + stride * e; };
  uint64_t total = 0;
  for (const FixedTable& t : tables) total += t.count;
  if (total < 2 * kPieceEntries) return {};
  std::vector<Key<N>> samples;
  for (const FixedTable& t : tables) {
    for (uint64_t e = kSampleEvery / 2; e < t.count; e += kSampleEvery) {
      samples.push_back(key_of(t.payload, entry_at(e)));
    }
  }
  std::sort(samples.begin(), samples.end());
  std::vector<Key<N>> bounds;
  for (size_t at = kPieceEntries / kSampleEvery; at < samples.size(); at += kPieceEntries / kSampleEvery) {
    if (bounds.empty() || bounds.back() < samples[at]) bounds.push_back(samples[at]);
  }
  // starts[p][i]: input i's first entry of piece p; piece 0 starts at 0, the last ends at count.
  std::vector<std::vector<uint64_t>> starts(bounds.size() + 2, std::vector<uint64_t>(tables.size(), 0));
  for (size_t i = 0; i < tables.size(); ++i) {
    const FixedTable& t = tables[i];
    for (size_t b = 0; b < bounds.size(); ++b) {
      uint64_t lo = b == 0 ? 0 : starts[b][i];
      uint64_t hi = t.count;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (key_of(t.payload, entry_at(mid)) < bounds[b]) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      starts[b + 1][i] = lo;
      // The entries on either side of a cut are compared here, those within a piece by its merge.
      if (lo > 0 && lo < t.count &&
          !(key_of(t.payload, entry_at(lo - 1)) < key_of(t.payload, entry_at(lo)))) {
        return {};
      }
    }
    starts.back()[i] = t.count;
  }
  return starts;
}

// Counts the kept entries, then writes them merged in key order. `key_of(payload, at)` gives an
// entry's key, the edge id last.
template <size_t N, typename KeyOf>
void merge_fixed_table(Stream& s, const MergedEntries& entries, ComponentKind kind,
                       uint64_t stride, uint64_t id_at, std::string_view name, KeyOf key_of) {
  const Inputs inputs = entries.inputs();
  std::vector<FixedTable> tables(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    tables[i].input = inputs[i].get();
    tables[i].payload = component_bytes(edge_index_view(*inputs[i], kind));
    tables[i].count = leading_count(tables[i].payload);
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
  s.u64(kept);
  std::vector<uint64_t> zeros(tables.size(), 0);
  std::vector<uint64_t> counts(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) counts[i] = tables[i].count;
  const auto whole = [&](auto& out) {
    merge_fixed_span<N>(out, entries, tables, zeros, counts, stride, name, key_of);
  };
  const std::vector<std::vector<uint64_t>> starts = piece_starts<N>(tables, stride, key_of);
  if (starts.empty()) return whole(s);

  write_ordered_pieces(
      starts.size() - 1,
      [&](size_t q) {
        // Room for every entry of the piece at once (what it keeps is no more).
        uint64_t bytes = 0;
        for (size_t i = 0; i < tables.size(); ++i) bytes += (starts[q + 1][i] - starts[q][i]) * stride;
        return bytes;
      },
      [&](size_t q, ByteBuffer& out) {
        CollectedBytes merged{std::move(out)};
        merge_fixed_span<N>(merged, entries, tables, starts[q], starts[q + 1], stride, name, key_of);
        out = std::move(merged.data);
      },
      [&](ByteSpan bytes) {
        s.bytes(bytes);
        check_interrupt();
      },
      // A piece found its entries out of order: the merge of the whole reports it as it always
      // has, at the first entry out of order in merge order.
      [&] {
        DiscardedBytes nowhere;
        whole(nowhere);
      });
}

void merge_triples(Stream& s, const MergedEntries& entries) {
  using namespace triple_index;
  merge_fixed_table<4>(s, entries, ComponentKind::EdgeTripleIndex, kEntrySize, kEdgeIdAt,
                       "EdgeTripleIndex", [](ByteSpan p, uint64_t at) {
                         return Key<4>{read_u64_at(p, at + kFromAt), read_u64_at(p, at + kToAt),
                                       read_u32_at(p, at + kLabelIdAt),
                                       read_u64_at(p, at + kEdgeIdAt)};
                       });
}

void merge_weights(Stream& s, const MergedEntries& entries) {
  using namespace weight_index;
  merge_fixed_table<2>(s, entries, ComponentKind::EdgeWeightIndex, kEntrySize, kEdgeIdAt,
                       "EdgeWeightIndex", [](ByteSpan p, uint64_t at) {
                         return Key<2>{uint64_t{read_u32_at(p, at + kLabelIdAt)} << 32 |
                                           read_u32_at(p, at + kWeightKeyAt),
                                       read_u64_at(p, at + kEdgeIdAt)};
                       });
}

void merge_times(Stream& s, const MergedEntries& entries, ComponentKind kind, std::string_view name) {
  using namespace time_index;
  merge_fixed_table<3>(s, entries, kind, kEntrySize, kIdAt, name, [](ByteSpan p, uint64_t at) {
    return Key<3>{read_u32_at(p, at + kLabelIdAt), signed_order_key(read_i64_at(p, at + kTimeAt)),
                  read_u64_at(p, at + kIdAt)};
  });
}

// --- the label index ---

void merge_label_index(Stream& s, const MergedEntries& entries) {
  using namespace label_index;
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
    // As in merge_fixed_table: the input whose id comes next keeps its turn while it stays below
    // the others', and each run of kept ids goes out as one copy.
    const bool every_edge = keeps_every_edge(entries);
    const auto id_at = [&](size_t i) {
      return read_u64_at(payloads[i], current[i].offset + kPostingSize * at[i]);
    };
    for (;;) {
      size_t best = kNone;
      uint64_t best_id = 0;
      uint64_t runner_id = 0;
      bool has_runner = false;
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (!has[i] || at[i] >= current[i].count) continue;
        const uint64_t id = id_at(i);
        if (best == kNone || id < best_id) {
          if (best != kNone) {
            runner_id = best_id;
            has_runner = true;
          }
          best = i;
          best_id = id;
        } else if (!has_runner || id < runner_id) {
          runner_id = id;
          has_runner = true;
        }
      }
      if (best == kNone) break;
      const ByteSpan p = payloads[best];
      const Group& g = current[best];
      uint64_t run_from = g.offset + kPostingSize * at[best];
      const auto emit = [&](uint64_t until) {
        if (until > run_from) s.bytes(p.subspan(run_from, until - run_from));
      };
      for (;;) {
        const uint64_t here = g.offset + kPostingSize * at[best];
        if (!every_edge && !entries.keeps_edge(best, best_id)) {
          emit(here);
          run_from = here + kPostingSize;
        }
        if (++at[best] >= g.count) break;
        const uint64_t id = id_at(best);
        if (id <= best_id) out_of_order(*inputs[best], "EdgeLabelIndex", at[best]);
        best_id = id;
        // An id another input holds too ends the run, so that the pick between them is the
        // one a merge of one id at a time makes.
        if (has_runner && !(best_id < runner_id)) break;
      }
      emit(g.offset + kPostingSize * at[best]);
    }
  }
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

// A merged group whose postings all come from one input and are all kept: where they lie in
// that input's postings.
struct WholeGroup {
  size_t input = 0;
  uint64_t begin = 0;
  uint64_t end = 0;  // past the last posting once they are decoded
};

// Walks the merged groups of one direction: `posting(p, previous_id)` for every kept posting in
// output order, then `group(node, label, count, whole)` for each group that kept any, `whole`
// naming the input bytes of a group held whole by one input (null for any other group). Before a
// group held whole by one input is decoded, `copy(whole, count)` may take it over: when it
// returns true, the walk neither decodes the group nor reports it.
template <typename OnPosting, typename OnGroup, typename OnWhole>
void walk_adjacency(const MergedEntries& entries, bool outgoing, OnPosting&& posting, OnGroup&& group,
                    OnWhole&& copy, std::span<const uint64_t> from = {},
                    std::span<const uint64_t> to = {}) {
  using namespace adjacency_index;
  const Inputs inputs = entries.inputs();
  const size_t k = inputs.size();
  const bool every_edge = keeps_every_edge(entries);
  std::vector<ByteSpan> index(k), postings(k);
  std::vector<uint64_t> counts(k), next(k, 0);
  for (size_t i = 0; i < k; ++i) {
    index[i] = component_bytes(outgoing ? inputs[i]->adj_out_index : inputs[i]->adj_in_index);
    postings[i] = component_bytes(outgoing ? inputs[i]->adj_out_postings : inputs[i]->adj_in_postings);
    counts[i] = leading_count(index[i]);
    // A piece of the walk: input i's groups [from[i], to[i]).
    if (!from.empty()) {
      next[i] = from[i];
      counts[i] = to[i];
    }
  }
  const auto key_of = [&](size_t i, uint64_t g) {
    const uint64_t at = entry_at(g);
    return Key<2>{read_u64_at(index[i], at + kNodeIdAt), read_u32_at(index[i], at + kLabelIdAt)};
  };
  std::vector<Key<2>> heads(k);
  // The inputs with groups left, in a heap by their next group's key, then by input: the
  // holders of a key come off it in input order.
  const auto later = [&](size_t a, size_t b) {
    return key_then_input_before(heads[b], b, heads[a], a);
  };
  std::vector<size_t> waiting;
  for (size_t i = 0; i < k; ++i) {
    if (next[i] >= counts[i]) continue;
    heads[i] = key_of(i, next[i]);
    waiting.push_back(i);
  }
  std::make_heap(waiting.begin(), waiting.end(), later);
  std::vector<PostingCursor> cursors(k);
  std::vector<size_t> holders;
  uint64_t step = 0;
  for (;;) {
    if ((++step & 1023) == 0) check_interrupt();
    if (waiting.empty()) return;
    holders.clear();
    const Key<2> key = heads[waiting.front()];
    while (!waiting.empty() && !(key < heads[waiting.front()])) {
      std::pop_heap(waiting.begin(), waiting.end(), later);
      holders.push_back(waiting.back());
      waiting.pop_back();
    }
    std::optional<WholeGroup> whole;
    bool copied = false;
    for (const size_t i : holders) {
      const uint64_t at = entry_at(next[i]);
      PostingCursor& c = cursors[i];
      c.postings = postings[i];
      c.pos = read_u64_at(index[i], at + kPostingsOffsetAt);
      c.left = read_u32_at(index[i], at + kPostingCountAt);
      c.valid = false;
      if (holders.size() == 1 && every_edge && c.left > 0) {
        whole = WholeGroup{i, c.pos, c.pos};
        copied = copy(*whole, c.left);
      }
      if (!copied) c.advance(*inputs[i]);
      if (++next[i] < counts[i]) {
        const Key<2> following = key_of(i, next[i]);
        if (!(key < following)) out_of_order(*inputs[i], "adjacency index", next[i]);
        heads[i] = following;
        waiting.push_back(i);
        std::push_heap(waiting.begin(), waiting.end(), later);
      }
    }
    if (copied) continue;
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
    if (whole) whole->end = cursors[whole->input].pos;
    if (kept > 0) group(key[0], static_cast<uint32_t>(key[1]), kept, whole ? &*whole : nullptr);
  }
}

constexpr auto kNoCopy = [](const WholeGroup&, uint64_t) { return false; };

template <typename Out>
void write_posting(Out& s, const StoredPosting& p, uint64_t previous) {
  s.varint(p.edge_id - previous);
  s.varint(p.other_node);
  s.f32(p.weight);
  s.varint(p.valid_from);
  s.varint(p.valid_to_code);
}

// The postings of the merged groups [first, end) of one direction, written to `out`, where
// input i's groups [from[i], to[i]) hold them. A group held whole by one input whose bytes there
// are the ones the merge writes is copied as it stands; the groups worked out beforehand say
// which (and have checked every byte of them).
template <typename Out>
void merge_adjacency_span(Out& out, const MergedEntries& entries, bool outgoing,
                          const MergedAdjacencyGroups::Direction& merged, size_t first,
                          std::span<const uint64_t> from, std::span<const uint64_t> to) {
  const Inputs inputs = entries.inputs();
  size_t ordinal = first;
  walk_adjacency(
      entries, outgoing,
      [&](const StoredPosting& p, uint64_t previous) { write_posting(out, p, previous); },
      [&](uint64_t, uint32_t, uint64_t, const WholeGroup*) { ++ordinal; },
      [&](const WholeGroup& whole, uint64_t) {
        if (ordinal >= merged.groups.size() || !merged.copied[ordinal]) return false;
        const uint64_t end = ordinal + 1 < merged.groups.size()
                                 ? merged.groups[ordinal + 1].postings_offset
                                 : merged.postings_bytes;
        const uint64_t len = end - merged.groups[ordinal].postings_offset;
        const ByteSpan bytes = component_bytes(outgoing ? inputs[whole.input]->adj_out_postings
                                                        : inputs[whole.input]->adj_in_postings);
        if (whole.begin > bytes.size() || len > bytes.size() - whole.begin) {
          corrupt(fmt::format("segment {} adjacency postings changed during the merge",
                              inputs[whole.input]->segment_id));
        }
        out.bytes(bytes.subspan(whole.begin, len));
        ++ordinal;
        return true;
      },
      from, to);
}

// Where the pieces of a direction's postings start: at a merged group every 128 KiB or so
// of merged postings (so that a piece's bytes are bounded by the groups worked out
// beforehand), with each input's first group of the piece found by a binary search. Empty when
// the postings are too few to cut, or when an input's groups are not in key order at a cut (the
// walk of the whole then finds and reports what is wrong).
struct AdjacencyPieces {
  std::vector<size_t> first_group;              // per piece, into the merged groups
  std::vector<std::vector<uint64_t>> starts;    // per piece and one past the last: input groups
};

AdjacencyPieces adjacency_pieces(const MergedEntries& entries, bool outgoing,
                                 const MergedAdjacencyGroups::Direction& merged) {
  using namespace adjacency_index;
  constexpr uint64_t kPieceBytes = uint64_t{1} << 17;
  AdjacencyPieces out;
  if (merged.postings_bytes < 2 * kPieceBytes || merged.groups.size() != merged.copied.size()) {
    return out;
  }
  out.first_group.push_back(0);
  for (size_t g = 1; g < merged.groups.size(); ++g) {
    if (merged.groups[g].postings_offset >=
        merged.groups[out.first_group.back()].postings_offset + kPieceBytes) {
      out.first_group.push_back(g);
    }
  }
  if (out.first_group.size() < 2) return {};
  const Inputs inputs = entries.inputs();
  const size_t pieces = out.first_group.size();
  out.starts.assign(pieces + 1, std::vector<uint64_t>(inputs.size(), 0));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ByteSpan index = component_bytes(outgoing ? inputs[i]->adj_out_index : inputs[i]->adj_in_index);
    const uint64_t count = leading_count(index);
    const auto key_of = [&](uint64_t g) {
      const uint64_t at = entry_at(g);
      return Key<2>{read_u64_at(index, at + kNodeIdAt), read_u32_at(index, at + kLabelIdAt)};
    };
    for (size_t p = 1; p < pieces; ++p) {
      const MergedAdjacencyGroups::Group& bound = merged.groups[out.first_group[p]];
      const Key<2> key{bound.node, bound.label};
      uint64_t lo = out.starts[p - 1][i];
      uint64_t hi = count;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (key_of(mid) < key) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      out.starts[p][i] = lo;
      if (lo > 0 && lo < count && !(key_of(lo - 1) < key_of(lo))) return {};
    }
    out.starts[pieces][i] = count;
  }
  return out;
}

void merge_adjacency_postings(Stream& s, const MergedEntries& entries, bool outgoing,
                              const MergedAdjacencyGroups::Direction& merged) {
  const AdjacencyPieces pieces = adjacency_pieces(entries, outgoing, merged);
  if (pieces.first_group.empty()) {
    merge_adjacency_span(s, entries, outgoing, merged, 0, {}, {});
    return;
  }
  // As the fixed-entry indexes: pieces merged on the pool, a few ahead, written in order.
  const size_t n = pieces.first_group.size();
  write_ordered_pieces(
      n,
      [&](size_t q) {
        // The piece's bytes, known from the groups worked out beforehand.
        const uint64_t end = q + 1 < n ? merged.groups[pieces.first_group[q + 1]].postings_offset
                                       : merged.postings_bytes;
        return end - merged.groups[pieces.first_group[q]].postings_offset;
      },
      [&](size_t q, ByteBuffer& out) {
        CollectedBytes written{std::move(out)};
        merge_adjacency_span(written, entries, outgoing, merged, pieces.first_group[q],
                             pieces.starts[q], pieces.starts[q + 1]);
        out = std::move(written.data);
      },
      [&](ByteSpan bytes) {
        s.bytes(bytes);
        check_interrupt();
      },
      [&] {
        DiscardedBytes nowhere;
        merge_adjacency_span(nowhere, entries, outgoing, merged, 0, {}, {});
      });
}

void merge_adjacency_index(Stream& s, std::span<const MergedAdjacencyGroups::Group> groups) {
  s.u64(groups.size());
  for (const MergedAdjacencyGroups::Group& g : groups) {
    s.u64(g.node);
    s.u32(g.label);
    s.u64(g.postings_offset);
    s.u32(g.count);
  }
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

MergedAdjacencyGroups::MergedAdjacencyGroups(const MergedEntries& entries) : entries_(&entries) {}

const MergedAdjacencyGroups::Direction& MergedAdjacencyGroups::direction(bool outgoing) const {
  Direction& d = outgoing ? out_ : in_;
  std::call_once(d.once, [&] {
    // A merged group holds the groups of its key in one or more inputs: their sum bounds it.
    uint64_t bound = 0;
    for (const auto& input : entries_->inputs()) {
      bound += leading_count(component_bytes(outgoing ? input->adj_out_index : input->adj_in_index));
    }
    // A walk that threw may have left some behind.
    d.groups.clear();
    d.copied.clear();
    d.groups.reserve(bound);
    d.copied.reserve(bound);
    uint64_t offset = 0;
    uint64_t group_start = 0;
    walk_adjacency(
        *entries_, outgoing,
        [&](const StoredPosting& p, uint64_t previous) { offset += stored_posting_size(p, previous); },
        [&](uint64_t node, uint32_t label, uint64_t count, const WholeGroup* whole) {
          d.groups.push_back({node, label, static_cast<uint32_t>(count), group_start});
          // Copied only when the input's bytes are as long as the ones written afresh: the
          // values and their order are the same, so then are the bytes (an input written with
          // longer varint forms than needed is rewritten instead).
          d.copied.push_back(whole != nullptr && whole->end - whole->begin == offset - group_start);
          group_start = offset;
        },
        kNoCopy);
    d.postings_bytes = offset;
  });
  return d;
}

std::vector<IndexComponent> merged_edge_index_components(
    const MergedEntries& entries, std::shared_ptr<const MergedAdjacencyGroups> adjacency) {
  using K = ComponentKind;
  using W = ComponentPayloadWriter;
  std::vector<IndexComponent> out;
  const MergedEntries* e = &entries;
  auto add = [&](K kind, uint8_t group, std::string_view name, std::function<void(Stream&)> body) {
    out.push_back({kind, group, name, [body = std::move(body)](W& w) {
                     Stream s(w);
                     body(s);
                     s.flush();
                   }});
  };
  // The writer names, groups and order are those of edge_index_components().
  add(K::EdgeLabelIndex, 1, "flush.edge_label_index", [e](Stream& s) { merge_label_index(s, *e); });
  add(K::EdgeTripleIndex, 1, "flush.edge_triple_index", [e](Stream& s) { merge_triples(s, *e); });
  add(K::AdjOutPostings, 1, "flush.adj_out_dat",
      [e, adjacency](Stream& s) { merge_adjacency_postings(s, *e, true, adjacency->direction(true)); });
  add(K::AdjOutIndex, 1, "flush.adj_out_idx",
      [adjacency](Stream& s) { merge_adjacency_index(s, adjacency->direction(true).groups); });
  add(K::AdjInPostings, 1, "flush.adj_in_dat",
      [e, adjacency](Stream& s) {
        merge_adjacency_postings(s, *e, false, adjacency->direction(false));
      });
  add(K::AdjInIndex, 1, "flush.adj_in_idx",
      [adjacency](Stream& s) { merge_adjacency_index(s, adjacency->direction(false).groups); });
  add(K::EdgeWeightIndex, 4, "flush.edge_weight_index", [e](Stream& s) { merge_weights(s, *e); });
  add(K::EdgeUpdatedAtIndex, 4, "flush.edge_updated_at_index",
      [e](Stream& s) { merge_times(s, *e, K::EdgeUpdatedAtIndex, "EdgeUpdatedAtIndex"); });
  add(K::EdgeValidFromIndex, 4, "flush.edge_valid_from_index",
      [e](Stream& s) { merge_times(s, *e, K::EdgeValidFromIndex, "EdgeValidFromIndex"); });
  add(K::EdgeValidToIndex, 4, "flush.edge_valid_to_index",
      [e](Stream& s) { merge_times(s, *e, K::EdgeValidToIndex, "EdgeValidToIndex"); });
  return out;
}

}  // namespace quarvelle
