// Neighbours and incident edges of nodes out of one open segment's adjacency components, read
// from the varint-coded postings without touching edge records. Postings of edges or neighbours
// tombstoned in the same segment are skipped; everything else is the callers' work.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <absl/container/flat_hash_set.h>

#include "core/engine_error.h"
#include "memtable/memtable_adjacency.h"
#include "segment/adjacency_layout.h"
#include "segment/segment_view.h"
#include "util/cpu_features.h"

namespace quarvelle {

// (value, bytes read); CorruptRecord for a varint cut short or longer than 10 bytes.
std::pair<uint64_t, uint64_t> read_varint_u64(ByteSpan bytes, uint64_t position);
EngineError adjacency_delta_overflow_error();
// The position of the leftmost entry of the node, if any.
std::optional<uint64_t> find_adjacency_entry(ByteSpan index, uint64_t node_id);
// The same for `index`, one of the view's two adjacency indexes (any other bytes take the plain
// search): the view's sampled row ids narrow the search to a few rows of the index.
std::optional<uint64_t> find_adjacency_entry(const SegmentView& view, ByteSpan index,
                                             uint64_t node_id);
// The node ids of every kAdjacencyFenceStride-th row of an index (empty for an empty index or
// one whose rows do not fit its bytes), and the search over an index through them: the same
// answer as the plain search on an index whose rows are sorted by node.
std::vector<uint64_t> build_adjacency_fence(ByteSpan index);
std::optional<uint64_t> find_fenced_adjacency_entry(const std::vector<uint64_t>& fence,
                                                    ByteSpan index, uint64_t node_id);

// The search find_adjacency_entry(view, index, node_id) makes, split into passes a caller
// probing several segments runs over all of them before their searches, so that the searches'
// cache misses overlap rather than queue: Guess asks memory for the line the search reads first
// (the fence entry it guesses, or the index row without a fence); Rows, once those have landed,
// for the index rows the search then bisects. Only lines the search reads are asked for, and
// nothing of an index whose rows do not fit its bytes.
enum class AdjacencyPrefetchPass : uint8_t { Guess, Rows };
void prefetch_adjacency_entry(const SegmentView& view, ByteSpan index, uint64_t node_id,
                              AdjacencyPrefetchPass pass);

// The Guess pass of prefetch_adjacency_entry as plain numbers: the ascending keys the search
// guesses among (the fence, or the index rows without one) by their address, spacing, count and
// end keys. A reader keeps it beside a view and asks for a node's lines before it holds the view
// again: a prefetch never faults, so one through the numbers of a view since let go is only
// wasted. Empty (asking for nothing) for an index whose rows do not fit its bytes.
struct AdjacencyGuessLine {
  const uint8_t* keys = nullptr;  // key i at keys + i * stride
  uint64_t stride = 0;
  uint64_t count = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  // (count - 1) / (last - first): the guess is a product, where the search's own divides. The
  // prefetch starts the read's chain of misses, so a division's latency in it delays them all;
  // a product rounded the other way guesses a neighbouring key, whose lines are asked for too.
  double keys_per_id = 0.0;
  // Whether the keys are the index rows themselves (no fence), so that the guess names a row.
  bool rows = false;

  // Asks for the lines of the key the search guesses first for `node_id` and of its two
  // neighbours, each whole: the search reads the guessed key and the one below it when the guess
  // is the id's own (as it is in a dense index), and the scan of an index row reads the row and
  // the next row's node, where a row straddles two lines one time in four. Nothing for an id at
  // or below the first key or above the last, which the search answers from its end keys.
  void prefetch(uint64_t node_id) const;
  // The key prefetch guesses first for `node_id`, within [1, count - 1]; count is not 0.
  uint64_t guess(uint64_t node_id) const;
};
AdjacencyGuessLine adjacency_guess_line(const SegmentView& view, ByteSpan index);

// Once the view `line` was made for is held again, and after line.prefetch(node_id) was asked:
// when the line's keys are `index`'s rows and one of the rows prefetch asked for is the node's,
// asks for the first lines of that row's postings as a scan of the row does. A read's two misses
// are the row and then its postings; this starts the second while the read still sets itself up,
// rather than when the search has found the row. Reads those rows alone (checked), and asks for
// nothing past the postings.
void prefetch_guessed_adjacency_postings(const AdjacencyGuessLine& line, ByteSpan index,
                                         ByteSpan postings, uint64_t node_id);

std::vector<NeighborEntry> scan_node_adjacency(const SegmentView& view, uint64_t node_id,
                                               Direction direction, const EdgeLabelFilter& filter);
// The same entries appended to `out`, for a reader that keeps one list's room across reads.
void append_node_adjacency(const SegmentView& view, uint64_t node_id, Direction direction,
                           const EdgeLabelFilter& filter, std::vector<NeighborEntry>& out);
void scan_adjacency_entries(const SegmentView& view, ByteSpan index, ByteSpan postings,
                            uint64_t node_id, const EdgeLabelFilter& filter,
                            absl::flat_hash_set<uint64_t>* record_self_loops,
                            const absl::flat_hash_set<uint64_t>* skip_self_loops,
                            std::vector<NeighborEntry>& out);
[[noreturn, gnu::cold, gnu::noinline]] void throw_adjacency_entry_offset_overflow();

// Entry i's position in an adjacency index; CorruptRecord where that overflows. Forced inline,
// with the failure out of line: a lookup reads several rows' node ids, and the call and the
// throw's set-up cost more than the read.
[[gnu::always_inline]] inline uint64_t adjacency_entry_base(uint64_t i) {
  using namespace adjacency_index;
  if (i > (std::numeric_limits<uint64_t>::max() - kEntriesAt - kEntrySize) / kEntrySize) [[unlikely]] {
    throw_adjacency_entry_offset_overflow();
  }
  return entry_at(i);
}

// The node id of index row `row`; CorruptRecord for a row past the index. Inline: a walk of the
// index steps over rows one node id at a time.
[[gnu::always_inline]] inline uint64_t adjacency_row_node(ByteSpan index, uint64_t row) {
  return read_u64_at(index, adjacency_entry_base(row) + adjacency_index::kNodeIdAt);
}
// One row of an adjacency index: a node, one label of its edges and where that label's postings
// of the node are. CorruptRecord for a row past the index.
struct AdjacencyIndexRow {
  uint64_t node_id = 0;
  uint32_t label = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
};
AdjacencyIndexRow read_adjacency_index_row(ByteSpan index, uint64_t row);
// Asks the cache for the first lines of a row's postings (as many as its count suggests, at most
// a few), for a reader about to scan several nodes' rows. Reads only the row; a row past the
// index asks for nothing, and what is asked for never passes the postings' end.
void prefetch_adjacency_postings(ByteSpan index, ByteSpan postings, uint64_t row);
// The same for a row already read.
void prefetch_adjacency_postings(ByteSpan postings, const AdjacencyIndexRow& row);
// How a posting's varints have their 7-bit groups gathered once their lengths are known: by
// shifts and masks on any CPU, or by BMI2's bzhi and pext, two instructions a value. The same
// values.
enum class VarintUnpack : uint8_t { Shifts, Pext };
// The faster of the two this CPU runs.
inline VarintUnpack cpu_varint_unpack() {
  return cpu_has_fast_pext() ? VarintUnpack::Pext : VarintUnpack::Shifts;
}

// scan_adjacency_entries from the node's first row `row`, already found (by a binary search or
// by a walk in step with sorted nodes); returns the row after the node's last one. `unpack` is
// the CPU's own unless a test asks for the other (Pext only where the CPU has BMI2).
uint64_t scan_adjacency_rows(const SegmentView& view, ByteSpan index, ByteSpan postings,
                             uint64_t row, uint64_t node_id, const EdgeLabelFilter& filter,
                             absl::flat_hash_set<uint64_t>* record_self_loops,
                             const absl::flat_hash_set<uint64_t>* skip_self_loops,
                             std::vector<NeighborEntry>& out,
                             VarintUnpack unpack = cpu_varint_unpack());

struct AdjacencyPostingCursor {
  uint64_t position = 0;
  uint64_t remaining = 0;
  uint64_t last_edge_id = 0;
  uint8_t direction = 0;  // 0 outgoing, 1 incoming
  // The row's label and node: with a posting they give the edge's whole metadata but its
  // update time.
  uint32_t label = 0;
  uint64_t node_id = 0;
  bool operator==(const AdjacencyPostingCursor&) const = default;
};

// `node_ids` ascending without duplicates.
std::vector<AdjacencyPostingCursor> adjacency_for_nodes(const SegmentView& view,
                                                        std::span<const uint64_t> node_ids,
                                                        Direction direction,
                                                        const EdgeLabelFilter& filter);
void collect_adjacency_spans(const SegmentView& view, ByteSpan index, uint8_t direction,
                             std::span<const uint64_t> node_ids, const EdgeLabelFilter& filter,
                             std::vector<AdjacencyPostingCursor>& out);
// What the `remaining` of adjacency_for_nodes's cursors add up to (saturating), without the
// cursors: the posting counts of the nodes' rows of the labels, tombstoned postings included.
// Reads the rows adjacency_for_nodes reads and fails where it fails.
uint64_t adjacency_posting_count(const SegmentView& view, std::span<const uint64_t> node_ids,
                                 Direction direction, const EdgeLabelFilter& filter);
// The first row from `row` on (below `rows`, the index's count) whose node is not below
// `node_id`, or `rows` when none is: the rows read one after another, as a walk in step with
// ascending nodes reads them, so the answer is that walk's on any bytes. A row past the index
// reached on the way fails with the checked read's CorruptRecord.
uint64_t next_adjacency_row_not_below(ByteSpan index, uint64_t rows, uint64_t row, uint64_t node_id);

void sort_and_dedup_ids(std::vector<uint64_t>& ids);

// One posting of an index row as stored: the edge, the other end, the weight and the window
// (an open end as the largest i64).
struct DecodedAdjacencyPosting {
  uint64_t edge_id = 0;
  uint64_t neighbour = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// The cursor's next live posting, ascending by edge id; nothing once exhausted.
std::optional<DecodedAdjacencyPosting> next_live_adjacency_posting(const SegmentView& view,
                                                                   AdjacencyPostingCursor& cursor);
// The same, its edge id only.
std::optional<uint64_t> decode_adjacency_postings(const SegmentView& view,
                                                  AdjacencyPostingCursor& cursor);

// The out-of-line parts of next_adjacency_varint: the checked read near the end of the bytes
// (moving `pos` past the value) and the CorruptRecord "varint too long".
uint64_t next_adjacency_varint_checked(ByteSpan bytes, uint64_t& pos);
[[noreturn]] void throw_varint_too_long();

// read_varint_u64 as a cursor step: the value at `pos`, moving `pos` past it. Where ten bytes
// remain it reads without a bounds test per byte; near the end the checked read decides, so the
// values and errors are the same.
// Inlined: every posting of every adjacency walk decodes four of them. A value of up to eight
// bytes (the ids, id deltas and millisecond times postings hold in practice) is decoded
// from one word without a branch per byte: the lengths of a posting's fields vary from one
// posting to the next, and a loop that stops at the terminating byte mispredicts on most of them.
// The value of a varint of `length` bytes (1 to 8) held in the low bytes of `word` (little
// endian): the 7-bit groups packed pairwise into 14, 28 and then 56 bits.
[[gnu::always_inline]] inline uint64_t adjacency_varint_of_word(uint64_t word, unsigned length) {
  const unsigned bits = 8 * length;
  const uint64_t kept = bits == 64 ? word : word & ((uint64_t{1} << bits) - 1);
  uint64_t v = kept & 0x7F7F7F7F7F7F7F7FULL;
  v = ((v & 0x7F007F007F007F00ULL) >> 1) | (v & 0x007F007F007F007FULL);
  v = ((v & 0x3FFF00003FFF0000ULL) >> 2) | (v & 0x00003FFF00003FFFULL);
  v = ((v & 0x0FFFFFFF00000000ULL) >> 4) | (v & 0x000000000FFFFFFFULL);
  return v;
}

[[gnu::always_inline]] inline uint64_t next_adjacency_varint(ByteSpan bytes, uint64_t& pos) {
  if (pos < bytes.size() && bytes.size() - pos >= 10) [[likely]] {
    const uint8_t* p = bytes.data() + pos;
    if constexpr (std::endian::native == std::endian::little) {
      uint64_t word;
      std::memcpy(&word, p, sizeof(word));
      // A clear high bit ends the value: the lowest such byte is its last.
      const uint64_t ends = ~word & 0x8080808080808080ULL;
      if (ends != 0) [[likely]] {
        const unsigned length = (static_cast<unsigned>(std::countr_zero(ends)) + 1) / 8;
        pos += length;
        return adjacency_varint_of_word(word, length);
      }
    }
    uint64_t value = 0;
    for (unsigned k = 0; k < 9; ++k) {
      value |= static_cast<uint64_t>(p[k] & 0x7F) << (7 * k);
      if ((p[k] & 0x80) == 0) {
        pos += k + 1;
        return value;
      }
    }
    if ((p[9] & 0x80) != 0) [[unlikely]] throw_varint_too_long();
    pos += 10;
    return value | static_cast<uint64_t>(p[9] & 1) << 63;
  }
  return next_adjacency_varint_checked(bytes, pos);
}

#if defined(__x86_64__)
// adjacency_varint_of_word by BMI2: the length's bytes kept (bzhi; 64 bits keep the whole word)
// and their low 7 bits gathered (pext). Run only where the CPU has BMI2. Written as asm rather
// than with the intrinsics, which only code compiled for BMI2 may inline: this way the decode
// templates stay baseline code that inlines the same into every scan, and only the choice of
// the scan at run time decides where pext runs.
[[gnu::always_inline]] inline uint64_t adjacency_varint_of_word_pext(uint64_t word,
                                                                    unsigned length) {
  uint64_t mask;
  asm("bzhi %[bits], %[groups], %[mask]"
      : [mask] "=r"(mask)
      : [groups] "r"(uint64_t{0x7F7F7F7F7F7F7F7FULL}), [bits] "r"(uint64_t{8} * length));
  uint64_t value;
  asm("pext %[mask], %[word], %[value]" : [value] "=r"(value) : [word] "r"(word), [mask] "r"(mask));
  return value;
}
#endif

// adjacency_varint_of_word by the given unpacking.
template <VarintUnpack U>
[[gnu::always_inline]] inline uint64_t adjacency_varint_unpacked(uint64_t word, unsigned length) {
#if defined(__x86_64__)
  if constexpr (U == VarintUnpack::Pext) return adjacency_varint_of_word_pext(word, length);
#endif
  return adjacency_varint_of_word(word, length);
}

// The posting at `position` decoded field by field (see read_adjacency_posting).
[[gnu::always_inline]] inline DecodedAdjacencyPosting read_adjacency_posting_stepwise(
    ByteSpan postings, uint64_t& position, uint64_t previous) {
  DecodedAdjacencyPosting p;
  if (__builtin_add_overflow(previous, next_adjacency_varint(postings, position), &p.edge_id)) {
    throw adjacency_delta_overflow_error();
  }
  p.neighbour = next_adjacency_varint(postings, position);
  p.weight = read_f32_at(postings, position);
  position += 4;
  p.valid_from = static_cast<int64_t>(next_adjacency_varint(postings, position));
  const uint64_t end_code = next_adjacency_varint(postings, position);
  p.valid_to = end_code == 0 ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(end_code - 1);
  return p;
}

// Bytes that must remain at a posting for read_adjacency_posting_whole: the posting within the
// first 32, and a word read at any of them.
inline constexpr uint64_t kWholePostingWindow = 40;

// The posting at `position` decoded from one 32-byte window, when it lies within it and none of
// its varints is longer than 8 bytes (false, with nothing moved, otherwise). Field by field, each
// varint's start waits for the end of the one before it, and a posting's walk is that chain of
// dependent loads; here the ends of all four come at once from the window's high bits, and the
// values are decoded side by side. The values and the delta overflow error are those of
// read_adjacency_posting_stepwise, whichever the unpacking (Pext only where the CPU has BMI2).
template <VarintUnpack U = VarintUnpack::Shifts>
[[gnu::always_inline]] inline bool read_adjacency_posting_whole(ByteSpan postings, uint64_t& position,
                                                                uint64_t previous,
                                                                DecodedAdjacencyPosting& p) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    if (position >= postings.size() || postings.size() - position < kWholePostingWindow) return false;
    const uint8_t* b = postings.data() + position;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
    // Bit k set: byte k has a clear high bit, so it ends a varint (or is a byte of the weight).
    const uint32_t ends = ~(static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                            (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16));
    // The ends with two stand-ins past every varint's reach (each of the four starts by byte 28
    // when the ones before it are at most 8 bytes, so one ending within 8 bytes ends by byte 35),
    // so that a next end after any end found always exists. The second end after a given one is
    // found without the first: the lowest bit once the lowest bit is cleared. So the ends of the
    // first two varints come side by side, and those of the last two side by side from the
    // second's, and the chain that the next posting's start waits for is two bit counts long,
    // not four.
    const uint64_t marks = ends | (uint64_t{3} << 40);
    const auto without_lowest = [](uint64_t m) { return m & (m - 1); };
    const unsigned e1 = static_cast<unsigned>(std::countr_zero(marks));
    const unsigned e2 = static_cast<unsigned>(std::countr_zero(without_lowest(marks)));
    const unsigned w = e2 + 1;   // the four bytes of the weight
    const unsigned s3 = w + 4;   // at most 20 once the first two lengths pass
    const uint64_t rest = marks >> s3;
    const unsigned e3 = static_cast<unsigned>(std::countr_zero(rest));
    const unsigned e4 = static_cast<unsigned>(std::countr_zero(without_lowest(rest)));
    // The bytes of each varint, its last included. One test refuses a varint longer than 8
    // bytes or without an end in the window: each length less one is at most 7 exactly when
    // their bitwise or is (a length of 0, from a window without ends, wraps around to fail).
    const unsigned l1 = e1 + 1;
    const unsigned s2 = l1;
    const unsigned l2 = e2 - e1;
    const unsigned l3 = e3 + 1;
    const unsigned s4 = s3 + l3;  // at most 28
    const unsigned l4 = e4 - e3;
    if (((l1 - 1) | (l2 - 1) | (l3 - 1) | (l4 - 1)) > 7) return false;
    const auto word_at = [&](unsigned at) {
      uint64_t word;
      std::memcpy(&word, b + at, sizeof(word));
      return word;
    };
    if (__builtin_add_overflow(previous, adjacency_varint_unpacked<U>(word_at(0), l1), &p.edge_id)) {
      throw adjacency_delta_overflow_error();
    }
    p.neighbour = adjacency_varint_unpacked<U>(word_at(s2), l2);
    std::memcpy(&p.weight, b + w, sizeof(p.weight));
    p.valid_from = static_cast<int64_t>(adjacency_varint_unpacked<U>(word_at(s3), l3));
    const uint64_t end_code = adjacency_varint_unpacked<U>(word_at(s4), l4);
    p.valid_to = end_code == 0 ? std::numeric_limits<int64_t>::max()
                               : static_cast<int64_t>(end_code - 1);
    position += s4 + l4;
    return true;
  }
#endif
  return false;
}

// Decodes the posting at `position` of a row whose previous posting had edge id `previous` (0
// before the first), moving `position` past it: the edge id as a delta, the neighbour, the f32
// weight, valid_from, and valid_to plus one (0 for an open end). The checked-read CorruptRecord
// errors, and "adjacency edge id delta overflow".
// Inlined as well: called out of line, the decoded posting comes back through memory, and the
// loads of its fields wait on the stores just made, once per posting of every walk.
template <VarintUnpack U = VarintUnpack::Shifts>
[[gnu::always_inline]] inline DecodedAdjacencyPosting read_adjacency_posting(ByteSpan postings, uint64_t& position,
                                                      uint64_t previous) {
  DecodedAdjacencyPosting p;
  if (read_adjacency_posting_whole<U>(postings, position, previous, p)) [[likely]] return p;
  return read_adjacency_posting_stepwise(postings, position, previous);
}

}  // namespace quarvelle
