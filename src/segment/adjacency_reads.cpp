#include "segment/adjacency_reads.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/adjacency_layout.h"
#include "segment/node_reads.h"
#include "core/bounds.h"
#include "util/prefetch.h"

namespace quarvelle {

void throw_adjacency_entry_offset_overflow() { throw EngineError::corrupt_record("u64 offset overflow"); }

namespace {

// The shortest posting: four one-byte varints and the f32 weight.
constexpr uint64_t kMinPostingBytes = 8;

[[gnu::always_inline]] inline uint64_t entry_base(uint64_t i) { return adjacency_entry_base(i); }

[[gnu::always_inline]] inline uint64_t entry_node(ByteSpan index, uint64_t i) { return adjacency_row_node(index, i); }

// Row i read field by field, each field's read checked (and failing) on its own.
[[gnu::noinline]] AdjacencyIndexRow checked_index_row(ByteSpan index, uint64_t b) {
  using namespace adjacency_index;
  return {read_u64_at(index, b + kNodeIdAt), read_u32_at(index, b + kLabelIdAt),
          read_u64_at(index, b + kPostingsOffsetAt), read_u32_at(index, b + kPostingCountAt)};
}

// Row i: one bounds test for the whole row where it lies within the index, else the checked
// reads of checked_index_row, which fail as they would alone.
[[gnu::always_inline]] inline AdjacencyIndexRow index_row(ByteSpan index, uint64_t i) {
  using namespace adjacency_index;
  const uint64_t b = entry_base(i);
  if (index.size() < kEntrySize || b > index.size() - kEntrySize) [[unlikely]] {
    return checked_index_row(index, b);
  }
  const uint8_t* row = index.data() + b;
  AdjacencyIndexRow out;
  std::memcpy(&out.node_id, row + kNodeIdAt, sizeof(out.node_id));
  std::memcpy(&out.label, row + kLabelIdAt, sizeof(out.label));
  std::memcpy(&out.offset, row + kPostingsOffsetAt, sizeof(out.offset));
  std::memcpy(&out.count, row + kPostingCountAt, sizeof(out.count));
  if constexpr (std::endian::native != std::endian::little) {
    out.node_id = std::byteswap(out.node_id);
    out.label = std::byteswap(out.label);
    out.offset = std::byteswap(out.offset);
    out.count = std::byteswap(out.count);
  }
  return out;
}


// By the posting's two ids, not the posting: a scan that passed the posting's address to a call
// it does not inline would keep the posting in memory, and reload its fields from there.
bool tombstoned(const SegmentView& view, uint64_t edge_id, uint64_t neighbour) {
  return view.edge_tombstones.contains(edge_id) || view.node_tombstones.contains(neighbour);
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

uint64_t next_adjacency_varint_checked(ByteSpan bytes, uint64_t& pos) {
  const auto [value, used] = read_varint_u64(bytes, pos);
  pos += used;
  return value;
}

void throw_varint_too_long() { throw EngineError::corrupt_record("varint too long"); }

EngineError adjacency_delta_overflow_error() {
  return EngineError::corrupt_record("adjacency edge id delta overflow");
}

std::optional<uint64_t> find_adjacency_entry(ByteSpan index, uint64_t node_id) {
  if (index.size() < 8) return std::nullopt;
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  if (n == 0) return std::nullopt;
  // The first row whose node is not below node_id lies in [lo, hi]. Node ids of a segment are
  // mostly dense, so the row where the id would sit if ids were evenly spread is usually a few
  // rows off: probe there, widen by doubling steps until the id is bracketed, then bisect. On a
  // skewed index this costs at most about twice the probes of a plain bisection.
  uint64_t lo = 0;
  uint64_t hi = n;
  const uint64_t first = entry_node(index, 0);
  if (node_id <= first) return first == node_id ? std::optional<uint64_t>(0) : std::nullopt;
  const uint64_t last = entry_node(index, n - 1);
  if (node_id > last) return std::nullopt;
  // first < node_id <= last, so the row sought is in [1, n - 1].
  lo = 1;
  hi = n - 1;
  const double share = static_cast<double>(node_id - first) / static_cast<double>(last - first);
  uint64_t guess = static_cast<uint64_t>(share * static_cast<double>(n - 1));
  guess = std::clamp<uint64_t>(guess, lo, hi);
  if (entry_node(index, guess) < node_id) {
    // The row is above the guess: step up until a row is not below the id.
    uint64_t step = 1;
    lo = guess + 1;
    while (lo + step - 1 < hi && entry_node(index, lo + step - 1) < node_id) {
      lo += step;
      step *= 2;
    }
    hi = std::min(hi, lo + step - 1);
  } else {
    // The guess is not below the id: step down until a row is below it.
    uint64_t step = 1;
    hi = guess;
    while (hi >= lo + step && entry_node(index, hi - step) >= node_id) {
      hi -= step;
      step *= 2;
    }
    if (hi >= lo + step) lo = hi - step + 1;
  }
  // Invariant: every row below lo is below node_id, row hi is not.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (entry_node(index, mid) < node_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return entry_node(index, lo) == node_id ? std::optional<uint64_t>(lo) : std::nullopt;
}

namespace {

bool adjacency_guess_within(ByteSpan index, const std::vector<uint64_t>& fence, uint64_t rows);

// The fence of `index` when it is one of the view's adjacency indexes, built at its first use.
const std::vector<uint64_t>* adjacency_fence_of(const SegmentView& view, ByteSpan index) {
  AdjacencyFence* fence = nullptr;
  if (index.data() == component_bytes(view.adj_out_index).data()) {
    fence = &view.adjacency_fences.out;
  } else if (index.data() == component_bytes(view.adj_in_index).data()) {
    fence = &view.adjacency_fences.in;
  } else {
    return nullptr;
  }
  if (index.empty()) return nullptr;
  if (!fence->ready.load(std::memory_order_acquire)) {
    std::call_once(fence->built, [&] {
      std::vector<uint64_t> nodes = build_adjacency_fence(index);
      // Where the plain search's first guess lands within a few rows for every sampled row, it
      // finds any node's row in about one cache miss, fewer than through the fence: such an
      // index keeps no fence.
      if (!nodes.empty() && !adjacency_guess_within(index, nodes, kAdjacencyFenceStride)) {
        fence->nodes = std::move(nodes);
      }
    });
    // call_once's return orders the nodes' writes before this store.
    fence->ready.store(true, std::memory_order_release);
  }
  return fence->nodes.empty() ? nullptr : &fence->nodes;
}

// Whether the row the plain search guesses for each sampled node (its place if the index's ids
// were evenly spread between the first and the last row's) is at most `rows` from the sampled row.
bool adjacency_guess_within(ByteSpan index, const std::vector<uint64_t>& fence, uint64_t rows) {
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  const uint64_t first = fence.front();
  const uint64_t last = entry_node(index, n - 1);
  if (last <= first) return true;
  const double span = static_cast<double>(last - first);
  for (size_t k = 0; k < fence.size(); ++k) {
    if (fence[k] < first || fence[k] > last) return false;  // out of order: not trusted
    const double guess = static_cast<double>(fence[k] - first) / span * static_cast<double>(n - 1);
    const double row = static_cast<double>(k * kAdjacencyFenceStride);
    if (std::abs(guess - row) > static_cast<double>(rows)) return false;
  }
  return true;
}

// The first fence position whose node is not below `node_id` (the size when none): the
// position the id would have if the ids were evenly spread is tried first, then steps of
// doubling length bracket it for a bisection, so that an index over a dense or a uniform spread
// of ids touches few lines of the fence.
size_t fence_lower_bound(const std::vector<uint64_t>& fence, uint64_t node_id) {
  const size_t m = fence.size();
  if (node_id <= fence.front()) return 0;
  if (node_id > fence.back()) return m;
  // fence.front() < node_id <= fence.back(), so the answer is in [1, m - 1].
  const double share = static_cast<double>(node_id - fence.front()) /
                       static_cast<double>(fence.back() - fence.front());
  const size_t guess = std::clamp<size_t>(static_cast<size_t>(share * static_cast<double>(m - 1)),
                                          1, m - 1);
  const auto first = fence.begin();
  if (fence[guess] < node_id) {
    // Above the guess: probe guess + 1, + 2, + 4, ... until one is not below the id.
    size_t below = guess;
    size_t step = 1;
    size_t probe = guess + 1;
    while (probe < m && fence[probe] < node_id) {
      below = probe;
      step *= 2;
      probe = below + step;
    }
    const size_t end = std::min(probe, m);
    return static_cast<size_t>(std::lower_bound(first + below + 1, first + end, node_id) - first);
  }
  // At or below the guess: probe guess - 1, - 2, - 4, ... until one is below the id.
  size_t not_below = guess;
  size_t step = 1;
  while (not_below >= step && fence[not_below - step] >= node_id) {
    not_below -= step;
    step *= 2;
  }
  const size_t begin = not_below >= step ? not_below - step + 1 : 0;
  return static_cast<size_t>(std::lower_bound(first + begin, first + not_below, node_id) - first);
}

}  // namespace

std::vector<uint64_t> build_adjacency_fence(ByteSpan index) {
  using namespace adjacency_index;
  if (index.size() < kEntriesAt) return {};
  const uint64_t n = read_u64_at(index, kCountAt);
  if (n == 0 || n > (index.size() - kEntriesAt) / kEntrySize) return {};
  std::vector<uint64_t> nodes;
  nodes.reserve(static_cast<size_t>((n + kAdjacencyFenceStride - 1) / kAdjacencyFenceStride));
  for (uint64_t row = 0; row < n; row += kAdjacencyFenceStride) nodes.push_back(entry_node(index, row));
  return nodes;
}

std::optional<uint64_t> find_adjacency_entry(const SegmentView& view, ByteSpan index,
                                             uint64_t node_id) {
  const std::vector<uint64_t>* fence = adjacency_fence_of(view, index);
  if (fence == nullptr) return find_adjacency_entry(index, node_id);
  return find_fenced_adjacency_entry(*fence, index, node_id);
}

std::optional<uint64_t> find_fenced_adjacency_entry(const std::vector<uint64_t>& fence,
                                                    ByteSpan index, uint64_t node_id) {
  // The fence was built from every row's bytes being in the index, so the rows read below are.
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  const size_t k = fence_lower_bound(fence, node_id);
  if (k == 0) return fence[0] == node_id ? std::optional<uint64_t>(0) : std::nullopt;
  // Row (k - 1) * stride is below the id and row k * stride (or the end) is not: the first row
  // not below it lies between.
  uint64_t lo = (k - 1) * kAdjacencyFenceStride + 1;
  uint64_t hi = std::min<uint64_t>(k * kAdjacencyFenceStride, n);
  const uint8_t* rows = index.data() + adjacency_index::entry_at(lo);
  for (uint64_t line = 0; line < (hi - lo) * adjacency_index::kEntrySize; line += 64) {
    prefetch_line(rows + line);
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (entry_node(index, mid) < node_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == n) return std::nullopt;
  return entry_node(index, lo) == node_id ? std::optional<uint64_t>(lo) : std::nullopt;
}

namespace {

// The index's row count when every row fits its bytes (so that rows below it can be asked for),
// else 0.
uint64_t fitting_adjacency_rows(ByteSpan index) {
  using namespace adjacency_index;
  if (index.size() < kEntriesAt) return 0;
  const uint64_t n = read_u64_at(index, kCountAt);
  return n <= (index.size() - kEntriesAt) / kEntrySize ? n : 0;
}

void prefetch_adjacency_row(ByteSpan index, uint64_t row) {
  prefetch_line(index.data() + adjacency_index::entry_at(row));
}

AdjacencyGuessLine guess_line_of(const uint8_t* keys, uint64_t stride, uint64_t count,
                                 uint64_t first, uint64_t last) {
  // With last <= first no id passes prefetch's range test, and the product is never taken.
  const double keys_per_id = last > first ? static_cast<double>(count - 1) /
                                                static_cast<double>(last - first)
                                          : 0.0;
  return {keys, stride, count, first, last, keys_per_id};
}

}  // namespace

AdjacencyGuessLine adjacency_guess_line(const SegmentView& view, ByteSpan index) {
  const uint64_t n = fitting_adjacency_rows(index);
  if (n == 0) return {};
  const std::vector<uint64_t>* fence = adjacency_fence_of(view, index);
  if (fence == nullptr || fence->empty()) {
    // The plain search reads its two end rows (the same for every search, so cached) and then
    // the rows about its evenly spread guess.
    AdjacencyGuessLine line = guess_line_of(
        index.data() + adjacency_index::entry_at(0) + adjacency_index::kNodeIdAt,
        adjacency_index::kEntrySize, n, entry_node(index, 0), entry_node(index, n - 1));
    line.rows = true;
    return line;
  }
  // The fence entries about fence_lower_bound's first guess.
  return guess_line_of(reinterpret_cast<const uint8_t*>(fence->data()), sizeof(uint64_t),
                       fence->size(), fence->front(), fence->back());
}

uint64_t AdjacencyGuessLine::guess(uint64_t node_id) const {
  return std::clamp<uint64_t>(
      static_cast<uint64_t>(static_cast<double>(node_id - first) * keys_per_id), 1, count - 1);
}

void AdjacencyGuessLine::prefetch(uint64_t node_id) const {
  if (count == 0 || node_id <= first || node_id > last) return;
  const uint64_t at = guess(node_id);
  // The keys guess - 1 to guess + 1, the last one within the keys; each key is `stride` bytes
  // (an index row, or a fence entry), and the rows are read whole.
  const uint64_t below = at - 1;
  const uint64_t above = std::min(at + 1, count - 1);
  prefetch_bytes(keys + below * stride, (above - below + 1) * stride);
}

void prefetch_adjacency_entry(const SegmentView& view, ByteSpan index, uint64_t node_id,
                              AdjacencyPrefetchPass pass) {
  if (pass == AdjacencyPrefetchPass::Guess) {
    adjacency_guess_line(view, index).prefetch(node_id);
    return;
  }
  const uint64_t n = fitting_adjacency_rows(index);
  if (n == 0) return;
  const std::vector<uint64_t>* fence = adjacency_fence_of(view, index);
  // The plain search's rows after its guess depend on what the guess read.
  if (fence == nullptr || fence->empty()) return;
  if (node_id <= fence->front() || node_id > fence->back()) return;
  // The fence lines have landed: the rows between the two fence entries around the id.
  const size_t k = fence_lower_bound(*fence, node_id);
  const uint64_t lo = (k - 1) * kAdjacencyFenceStride + 1;
  const uint64_t hi = std::min<uint64_t>(k * kAdjacencyFenceStride, n);
  for (uint64_t row = lo; row < hi; row += 64 / adjacency_index::kEntrySize) {
    prefetch_adjacency_row(index, row);
  }
  if (hi > lo) prefetch_adjacency_row(index, hi - 1);
}


AdjacencyIndexRow read_adjacency_index_row(ByteSpan index, uint64_t row) {
  return index_row(index, row);
}

namespace {

// prefetch_adjacency_postings by the row's two fields, inlined into the scans: called with the
// row's address, the scan kept the row in memory to pass it and loaded it back from there.
[[gnu::always_inline]] inline void prefetch_row_postings(ByteSpan postings, uint64_t offset,
                                                         uint32_t count) {
  constexpr uint64_t kLine = 64;
  // A posting of an ordinary edge takes about 16 bytes; asking for more than a few lines only
  // crowds the cache, and the hardware follows a longer run by itself.
  constexpr uint64_t kMaxLines = 8;
  constexpr uint64_t kTypicalPostingBytes = 16;
  if (offset >= postings.size()) return;
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(count) * kTypicalPostingBytes,
                                           kMaxLines * kLine);
  const uint64_t end = std::min<uint64_t>(postings.size(), offset + want);
  const uint8_t* base = postings.data();
  // From the line holding the first byte, one line at a time up to the line holding the last.
  for (uint64_t at = offset & ~(kLine - 1); at < end; at += kLine) {
    prefetch_line(base + std::max(at, offset));
  }
}

}  // namespace

void prefetch_guessed_adjacency_postings(const AdjacencyGuessLine& line, ByteSpan index,
                                         ByteSpan postings, uint64_t node_id) {
  // The same range test as prefetch's, whose rows these are.
  if (!line.rows || line.count == 0 || node_id <= line.first || node_id > line.last) return;
  const uint64_t at = line.guess(node_id);
  // The guessed row first: in a dense index it is the node's.
  const std::array<uint64_t, 3> rows = {at, at - 1, std::min(at + 1, line.count - 1)};
  for (const uint64_t row : rows) {
    const AdjacencyIndexRow e = index_row(index, row);
    if (e.node_id != node_id) continue;
    prefetch_row_postings(postings, e.offset, e.count);
    return;
  }
}

void prefetch_adjacency_postings(ByteSpan postings, const AdjacencyIndexRow& row) {
  prefetch_row_postings(postings, row.offset, row.count);
}

void prefetch_adjacency_postings(ByteSpan index, ByteSpan postings, uint64_t row) {
  using namespace adjacency_index;
  if (index.size() < kEntriesAt) return;
  const uint64_t n = read_u64_at(index, kCountAt);
  if (row >= n || row >= (index.size() - kEntriesAt) / kEntrySize) return;
  prefetch_adjacency_postings(postings, index_row(index, row));
}

namespace {

// scan_adjacency_rows with the postings' varints unpacked by U, inlined into one function per
// unpacking. Without `Checked`, every posting is listed as it is decoded: for a segment that
// tombstones nothing, read by a scan that neither records nor skips self-loops (see
// scan_rows_as_needed).
template <VarintUnpack U, bool Checked>
[[gnu::always_inline]] inline uint64_t scan_rows_unpacked(
    const SegmentView& view, ByteSpan index, ByteSpan postings, uint64_t row, uint64_t node_id,
    const EdgeLabelFilter& filter, absl::flat_hash_set<uint64_t>* record_self_loops,
    const absl::flat_hash_set<uint64_t>* skip_self_loops, std::vector<NeighborEntry>& out) {
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  // Most segments tombstone nothing: their postings need no lookups.
  const bool any_tombstones = !view.edge_tombstones.empty() || !view.node_tombstones.empty();
  uint64_t i = row;
  for (; i < n; ++i) {
    const AdjacencyIndexRow e = index_row(index, i);
    if (e.node_id != node_id) break;
    if (!edge_label_passes(filter, e.label)) continue;
    prefetch_row_postings(postings, e.offset, e.count);
    // Room for the row at once, never more than its postings' bytes can hold.
    const uint64_t room = e.offset < postings.size() ? (postings.size() - e.offset) / kMinPostingBytes : 0;
    out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>(e.count, room)));
    uint64_t pos = e.offset;
    uint64_t previous = 0;
    for (uint32_t left = e.count; left != 0; --left) {
      // read_adjacency_posting's two paths written out into one object: through its returned
      // copy, the window path's fields went to memory one store each and the entry's copy read
      // two of them back with one wide load, which the store buffer cannot serve, so it waited
      // for both stores to reach the cache once per posting.
      DecodedAdjacencyPosting p;
      if (!read_adjacency_posting_whole<U>(postings, pos, previous, p)) [[unlikely]] {
        p = read_adjacency_posting_stepwise(postings, pos, previous);
      }
      previous = p.edge_id;
      if constexpr (Checked) {
        if (any_tombstones && tombstoned(view, p.edge_id, p.neighbour)) continue;
        if (p.neighbour == node_id) {
          if (skip_self_loops != nullptr && skip_self_loops->contains(p.edge_id)) continue;
          if (record_self_loops != nullptr) record_self_loops->insert(p.edge_id);
        }
      }
      out.push_back({p.neighbour, p.edge_id, p.valid_from, p.valid_to, e.label, p.weight});
    }
  }
  return i;
}

// scan_rows_unpacked without its per-posting checks where none can drop or record a posting.
template <VarintUnpack U>
[[gnu::always_inline]] inline uint64_t scan_rows_as_needed(
    const SegmentView& view, ByteSpan index, ByteSpan postings, uint64_t row, uint64_t node_id,
    const EdgeLabelFilter& filter, absl::flat_hash_set<uint64_t>* record_self_loops,
    const absl::flat_hash_set<uint64_t>* skip_self_loops, std::vector<NeighborEntry>& out) {
  if (record_self_loops == nullptr && skip_self_loops == nullptr &&
      view.edge_tombstones.empty() && view.node_tombstones.empty()) {
    return scan_rows_unpacked<U, false>(view, index, postings, row, node_id, filter, nullptr,
                                        nullptr, out);
  }
  return scan_rows_unpacked<U, true>(view, index, postings, row, node_id, filter,
                                     record_self_loops, skip_self_loops, out);
}

uint64_t scan_rows_by_shifts(const SegmentView& view, ByteSpan index, ByteSpan postings,
                             uint64_t row, uint64_t node_id, const EdgeLabelFilter& filter,
                             absl::flat_hash_set<uint64_t>* record_self_loops,
                             const absl::flat_hash_set<uint64_t>* skip_self_loops,
                             std::vector<NeighborEntry>& out) {
  return scan_rows_as_needed<VarintUnpack::Shifts>(view, index, postings, row, node_id, filter,
                                                   record_self_loops, skip_self_loops, out);
}

#if defined(__x86_64__)
// Compiled for BMI2 as a whole, which it runs on anyway: its bit scans and shifts by a variable
// count take the BMI forms (tzcnt defined at 0, shifts without the count in cl).
[[gnu::target("bmi,bmi2")]] uint64_t scan_rows_by_pext(
    const SegmentView& view, ByteSpan index, ByteSpan postings, uint64_t row, uint64_t node_id,
    const EdgeLabelFilter& filter, absl::flat_hash_set<uint64_t>* record_self_loops,
    const absl::flat_hash_set<uint64_t>* skip_self_loops, std::vector<NeighborEntry>& out) {
  return scan_rows_as_needed<VarintUnpack::Pext>(view, index, postings, row, node_id, filter,
                                                 record_self_loops, skip_self_loops, out);
}
#endif

}  // namespace

uint64_t scan_adjacency_rows(const SegmentView& view, ByteSpan index, ByteSpan postings,
                             uint64_t row, uint64_t node_id, const EdgeLabelFilter& filter,
                             absl::flat_hash_set<uint64_t>* record_self_loops,
                             const absl::flat_hash_set<uint64_t>* skip_self_loops,
                             std::vector<NeighborEntry>& out, VarintUnpack unpack) {
#if defined(__x86_64__)
  if (unpack == VarintUnpack::Pext) {
    return scan_rows_by_pext(view, index, postings, row, node_id, filter, record_self_loops,
                             skip_self_loops, out);
  }
#endif
  return scan_rows_by_shifts(view, index, postings, row, node_id, filter, record_self_loops,
                             skip_self_loops, out);
}

void scan_adjacency_entries(const SegmentView& view, ByteSpan index, ByteSpan postings,
                            uint64_t node_id, const EdgeLabelFilter& filter,
                            absl::flat_hash_set<uint64_t>* record_self_loops,
                            const absl::flat_hash_set<uint64_t>* skip_self_loops,
                            std::vector<NeighborEntry>& out) {
  const std::optional<uint64_t> first = find_adjacency_entry(view, index, node_id);
  if (!first) return;
  scan_adjacency_rows(view, index, postings, *first, node_id, filter, record_self_loops,
                      skip_self_loops, out);
}

std::vector<NeighborEntry> scan_node_adjacency(const SegmentView& view, uint64_t node_id,
                                               Direction direction, const EdgeLabelFilter& filter) {
  std::vector<NeighborEntry> out;
  append_node_adjacency(view, node_id, direction, filter, out);
  return out;
}

void append_node_adjacency(const SegmentView& view, uint64_t node_id, Direction direction,
                           const EdgeLabelFilter& filter, std::vector<NeighborEntry>& out) {
  // Only the components of the direction read are looked up.
  const auto scan_out = [&](absl::flat_hash_set<uint64_t>* record_loops) {
    scan_adjacency_entries(view, component_bytes(view.adj_out_index),
                           component_bytes(view.adj_out_postings), node_id, filter, record_loops,
                           nullptr, out);
  };
  const auto scan_in = [&](const absl::flat_hash_set<uint64_t>* skip_loops) {
    scan_adjacency_entries(view, component_bytes(view.adj_in_index),
                           component_bytes(view.adj_in_postings), node_id, filter, nullptr,
                           skip_loops, out);
  };
  switch (direction) {
    case Direction::Outgoing:
      scan_out(nullptr);
      break;
    case Direction::Incoming:
      scan_in(nullptr);
      break;
    case Direction::Both: {
      absl::flat_hash_set<uint64_t> loops;
      scan_out(&loops);
      scan_in(&loops);
      break;
    }
  }
}

uint64_t next_adjacency_row_not_below(ByteSpan index, uint64_t rows, uint64_t row, uint64_t node_id) {
  using namespace adjacency_index;
  // The rows whose node id lies within the bytes are read without a test each: such a walk
  // crosses every row between two frontier nodes, and a checked read per row cost it more than
  // the comparison it makes. Four rows a step, so that the loop's own test is a quarter of them.
  static_assert(kNodeIdAt == 0);
  const uint64_t readable = index.size() < kEntriesAt + 8 ? 0 : (index.size() - kEntriesAt - 8) / kEntrySize + 1;
  const uint64_t end = std::min(rows, readable);
  if (row < end) {
    const uint8_t* at = index.data() + entry_at(row);
    for (; end - row >= 4; row += 4, at += 4 * kEntrySize) {
      if (get_le<uint64_t>(at) >= node_id) return row;
      if (get_le<uint64_t>(at + kEntrySize) >= node_id) return row + 1;
      if (get_le<uint64_t>(at + 2 * kEntrySize) >= node_id) return row + 2;
      if (get_le<uint64_t>(at + 3 * kEntrySize) >= node_id) return row + 3;
    }
    for (; row < end; ++row, at += kEntrySize) {
      if (get_le<uint64_t>(at) >= node_id) return row;
    }
  }
  // Rows the count claims past the bytes: the checked read fails at the first one reached.
  while (row < rows && entry_node(index, row) < node_id) ++row;
  return row;
}

namespace {

// Every row of the nodes (ascending, distinct) in `index` whose label passes and whose count is
// not 0, in index order, handed to `visit`: by a walk in step with the nodes where that reads
// fewer rows than a search per node, by the searches otherwise.
template <typename Visit>
void for_each_node_row(const SegmentView& view, ByteSpan index, std::span<const uint64_t> node_ids,
                       const EdgeLabelFilter& filter, Visit&& visit) {
  if (node_ids.empty() || index.size() < 8) return;
  const uint64_t n = read_u64_at(index, adjacency_index::kCountAt);
  if (n == 0) return;
  auto take_entries_of = [&](uint64_t& i, uint64_t node) {
    for (; i < n; ++i) {
      const AdjacencyIndexRow e = index_row(index, i);
      if (e.node_id != node) break;
      if (edge_label_passes(filter, e.label) && e.count != 0) visit(e);
    }
  };
  const bool walk = find_rows_in_sorted_table(index, 8, n, 24, node_ids.size(), node_ids.front(),
                                              node_ids.back());
  if (walk) {
    uint64_t i = 0;
    for (const uint64_t node : node_ids) {
      i = next_adjacency_row_not_below(index, n, i, node);
      if (i == n) break;
      take_entries_of(i, node);
    }
    return;
  }
  for (const uint64_t node : node_ids) {
    std::optional<uint64_t> first = find_adjacency_entry(view, index, node);
    if (first) take_entries_of(*first, node);
  }
}

}  // namespace

void collect_adjacency_spans(const SegmentView& view, ByteSpan index, uint8_t direction,
                             std::span<const uint64_t> node_ids, const EdgeLabelFilter& filter,
                             std::vector<AdjacencyPostingCursor>& out) {
  for_each_node_row(view, index, node_ids, filter, [&](const AdjacencyIndexRow& e) {
    out.push_back({e.offset, e.count, 0, direction, e.label, e.node_id});
  });
}

std::vector<AdjacencyPostingCursor> adjacency_for_nodes(const SegmentView& view,
                                                        std::span<const uint64_t> node_ids,
                                                        Direction direction,
                                                        const EdgeLabelFilter& filter) {
  std::vector<AdjacencyPostingCursor> out;
  if (direction != Direction::Incoming) {
    collect_adjacency_spans(view, component_bytes(view.adj_out_index), 0, node_ids, filter, out);
  }
  if (direction != Direction::Outgoing) {
    collect_adjacency_spans(view, component_bytes(view.adj_in_index), 1, node_ids, filter, out);
  }
  return out;
}

uint64_t adjacency_posting_count(const SegmentView& view, std::span<const uint64_t> node_ids,
                                 Direction direction, const EdgeLabelFilter& filter) {
  uint64_t total = 0;
  const auto add = [&](const AdjacencyIndexRow& e) { total = saturating_add(total, e.count); };
  if (direction != Direction::Incoming) {
    for_each_node_row(view, component_bytes(view.adj_out_index), node_ids, filter, add);
  }
  if (direction != Direction::Outgoing) {
    for_each_node_row(view, component_bytes(view.adj_in_index), node_ids, filter, add);
  }
  return total;
}

std::optional<DecodedAdjacencyPosting> next_live_adjacency_posting(const SegmentView& view,
                                                                   AdjacencyPostingCursor& cursor) {
  const ByteSpan postings = component_bytes(cursor.direction == 1 ? view.adj_in_postings
                                                                  : view.adj_out_postings);
  while (cursor.remaining > 0) {
    --cursor.remaining;
    const DecodedAdjacencyPosting p = read_adjacency_posting(postings, cursor.position, cursor.last_edge_id);
    cursor.last_edge_id = p.edge_id;
    if (!tombstoned(view, p.edge_id, p.neighbour)) return p;
  }
  return std::nullopt;
}

std::optional<uint64_t> decode_adjacency_postings(const SegmentView& view,
                                                  AdjacencyPostingCursor& cursor) {
  const std::optional<DecodedAdjacencyPosting> p = next_live_adjacency_posting(view, cursor);
  if (!p) return std::nullopt;
  return p->edge_id;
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
