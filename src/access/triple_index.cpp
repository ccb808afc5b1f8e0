/*
 * Looks up edge triples (from, to, label_id) in a segment's sorted table of fixed-size entries,
 * giving entry positions that read_triple_index_edge_id turns into edge ids. triple_index_of takes
 * the payload and entry count from the segment, and the two entry readers go through one
 * bounds-checked read. A single triple is bisected; a batch is either merged with the table or
 * bisected per distinct triple. Both the entries and a batch's pending triples must be in
 * triple_less order.
 */
#include "access/triple_index.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/triple_index_layout.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

template <typename T>
T read_checked(const uint8_t* payload, uint64_t payload_len, uint64_t index, uint64_t field,
               const char* width) {
  uint64_t offset = 0;
  // A huge index must throw here: a wrapped offset could land back inside the payload and pass the
  // length check.
  if (__builtin_mul_overflow(index, triple_index::kEntrySize, &offset) ||
      __builtin_add_overflow(offset, triple_index::kEntriesAt + field, &offset)) {
    throw EngineError::corrupt_record(fmt::format("{} offset overflow", width));
  }
  // Comparing first keeps the subtraction from wrapping. With length 20 and offset 16, 4 bytes
  // remain, so a u32 is read and a u64 throws.
  if (offset > payload_len || payload_len - offset < sizeof(T)) {
    throw EngineError::corrupt_record(
        fmt::format("{} read at offset {} exceeds data length {}", width, offset, payload_len));
  }
  return get_le<T>(payload + offset);
}

bool same_triple(const EdgeTriple& a, const EdgeTriple& b) {
  return a.from == b.from && a.to == b.to && a.label_id == b.label_id;
}

// The first entry not below `t` (upper: the first entry above it).
uint64_t triple_partition(const TripleIndex& index, const EdgeTriple& t, bool upper) {
  uint64_t lo = 0;
  uint64_t hi = index.count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const EdgeTriple e = index.at(mid);
    // The upper form also steps past equal entries. For entries A, B, B, C and t = B, lower gives
    // 1 and upper gives 3.
    if (upper ? !triple_less(t, e) : triple_less(e, t)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

EdgeTriple read_triple_index_entry(const uint8_t* payload, uint64_t payload_len, uint64_t i) {
  EdgeTriple t;
  t.from = read_checked<uint64_t>(payload, payload_len, i, triple_index::kFromAt, "u64");
  t.to = read_checked<uint64_t>(payload, payload_len, i, triple_index::kToAt, "u64");
  t.label_id = read_checked<uint32_t>(payload, payload_len, i, triple_index::kLabelIdAt, "u32");
  return t;
}

uint64_t read_triple_index_edge_id(const uint8_t* payload, uint64_t payload_len, uint64_t i) {
  return read_checked<uint64_t>(payload, payload_len, i, triple_index::kEdgeIdAt, "u64");
}

TripleIndex triple_index_of(const SegmentView& segment) {
  const ByteSpan bytes = component_bytes(segment.edge_triple_index);
  // A payload too short to reach the entries yields a default TripleIndex instead of an error.
  if (bytes.size() < triple_index::kEntriesAt) return {};
  return TripleIndex{bytes.data(), bytes.size(), read_u64_at(bytes, triple_index::kCountAt)};
}

bool triple_less(const EdgeTriple& a, const EdgeTriple& b) {
  return std::tie(a.from, a.to, a.label_id) < std::tie(b.from, b.to, b.label_id);
}

// Stops at the first equal entry it meets, so among duplicates the result need not be the lowest
// position, unlike search_triple_index.
std::optional<uint64_t> find_triple_entry(const TripleIndex& index, const EdgeTriple& triple) {
  uint64_t lo = 0;
  uint64_t hi = index.count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const EdgeTriple e = index.at(mid);
    if (triple_less(e, triple)) {
      lo = mid + 1;
    } else if (triple_less(triple, e)) {
      hi = mid;
    } else {
      return mid;
    }
  }
  return std::nullopt;
}

// One merged walk over the entries when the probed span is small against a bisection per
// distinct triple, else those bisections; repeated triples share the first one's answer.
std::vector<std::optional<uint64_t>> search_triple_index(const TripleIndex& index,
                                                         std::span<const PositionedTriple> pending) {
  std::vector<std::optional<uint64_t>> hits(pending.size());
  if (index.count == 0 || pending.empty()) return hits;
  uint64_t distinct = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    distinct += (i == 0 || !same_triple(triple_of(pending[i]), triple_of(pending[i - 1])));
  }
  bool walk = false;
  // The two partitions below cost about two bisections themselves, so one or two distinct triples
  // are bisected directly.
  if (index.count >= 2 && distinct >= 3) {
    const uint64_t lo = triple_partition(index, triple_of(pending.front()), false);
    const uint64_t hi = triple_partition(index, triple_of(pending.back()), true);
    // Triples missing from the index can outnumber the entries between the bounds, so the span
    // counts at least one step per distinct triple.
    const uint64_t span = std::max(hi > lo ? hi - lo : 0, distinct);
    // Bits approximate the steps of one bisection: 1000 entries give 10, so 5 distinct triples
    // cost 5 * 10 * 4 = 200 and a span below 200 walks.
    const uint64_t bits = 64 - static_cast<uint64_t>(std::countl_zero(index.count - 1));
    uint64_t cost = 0;
    if (__builtin_mul_overflow(distinct, bits, &cost) || __builtin_mul_overflow(cost, uint64_t{4}, &cost)) {
      // A cost too large for 64 bits exceeds any span except possibly the maximum value.
      walk = span != std::numeric_limits<uint64_t>::max();
    } else {
      walk = span < cost;
    }
  }
  if (walk) {
    uint64_t j = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      const EdgeTriple t = triple_of(pending[i]);
      while (j < index.count && triple_less(index.at(j), t)) ++j;
      // A match leaves j in place, so a repeated triple hits the same entry.
      if (j < index.count && same_triple(index.at(j), t)) hits[i] = j;
    }
    return hits;
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    // Copies a miss as well as a hit; equal triples must be adjacent for this.
    if (i > 0 && same_triple(triple_of(pending[i]), triple_of(pending[i - 1]))) {
      hits[i] = hits[i - 1];
      continue;
    }
    const EdgeTriple t = triple_of(pending[i]);
    const uint64_t j = triple_partition(index, t, false);
    if (j < index.count && same_triple(index.at(j), t)) hits[i] = j;
  }
  return hits;
}

}  // namespace quarvelle
