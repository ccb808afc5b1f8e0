/*
 * Adds a segment's sparse posting weights, multiplied by the query's weights, into a per-node
 * score map, and stops using posting files found damaged. A segment search first tests the posting
 * flag and payload sizes, then has the digests and index structure checked once per view, and only
 * then reads postings, whose node ids and weights are checked one by one as they are added. A
 * failure at either stage clears the flag shared by all searches of the view and is thrown, so
 * later calls return false.
 */
#include "segment/sparse_postings.h"

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "segment/component_kind.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

struct IndexEntry {
  uint32_t dimension = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
};

uint64_t entry_at(uint64_t i) { return kSparsePostingIndexHeaderSize + kSparsePostingIndexEntrySize * i; }

IndexEntry read_entry(ByteSpan index, uint64_t i) {
  const uint64_t at = entry_at(i);
  return {read_u32_at(index, at), read_u64_at(index, at + 4), read_u32_at(index, at + 12)};
}

uint32_t entry_dimension(ByteSpan index, uint64_t i) { return read_u32_at(index, entry_at(i)); }

// The first entry in [0, d) whose dimension is not below `dimension` (above it, for `upper`).
uint64_t partition_entries(ByteSpan index, uint64_t d, uint32_t dimension, bool upper) {
  // Bisection over entries sorted by dimension, which the layout check establishes. With
  // dimensions 2, 5, 9 and a search for 5, the lower bound is 1 and the upper bound 2. A result of
  // d means no entry qualifies.
  uint64_t lo = 0;
  uint64_t hi = d;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t at = entry_dimension(index, mid);
    if (upper ? at <= dimension : at < dimension) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void add_entry_postings(ByteSpan postings, const IndexEntry& entry, float query_weight,
                        NodeScoreMap& accumulator) {
  // The range is checked before the first read, so an entry that runs past the buffer adds
  // nothing. The product cannot overflow because count has 32 bits; only adding the offset can.
  uint64_t end;
  if (__builtin_add_overflow(entry.offset, kSparsePostingEntrySize * uint64_t{entry.count}, &end)) {
    throw sparse_posting_range_overflow_error();
  }
  if (end > postings.size()) {
    throw EngineError::corrupt_record(fmt::format("sparse posting range [{}, {}) exceeds buffer length {}",
                                                  entry.offset, end, postings.size()));
  }
  uint64_t previous = 0;
  for (uint64_t j = 0; j < entry.count; ++j) {
    const uint64_t at = entry.offset + kSparsePostingEntrySize * j;
    const uint64_t node = read_u64_at(postings, at);
    const float weight = read_f32_at(postings, at + 8);
    // Has to come before the sign test, because a NaN compares false with 0 and would pass it.
    if (!std::isfinite(weight)) {
      throw EngineError::corrupt_record(fmt::format(
          "sparse posting dimension {} node {} has non-finite weight", entry.dimension, node));
    }
    if (weight < 0.0f) {
      throw EngineError::corrupt_record(fmt::format(
          "sparse posting dimension {} node {} has negative weight", entry.dimension, node));
    }
    // The first posting is exempt, so node id 0 is allowed there. Equal neighbours are refused
    // too, which keeps a node from scoring twice for one dimension.
    if (j > 0 && node <= previous) {
      throw EngineError::corrupt_record(
          fmt::format("sparse posting dimension {} node IDs are not strictly increasing at {}",
                      entry.dimension, node));
    }
    previous = node;
    // An existing score is kept and a new node starts at 0, so dimensions add up: 0.5 * 2 and then
    // 0.25 * 4 give 2. A zero weight still creates the node's entry.
    float& score = accumulator.try_emplace(node, 0.0f).first->second;
    score = weight * query_weight + score;
  }
}

// The search that clears the flag reports why, once per open segment.
void mark_postings_damaged(const SegmentView& segment, const std::string& reason) {
  // Reading and clearing the flag is one atomic step, so of several searches failing together just
  // one reports, while each refreshes the status.
  const bool first = segment.sparse_posting_flag.exchange(0) != 0;
  refresh_component_status(segment.components, ComponentKey::of(ComponentKind::SparsePostingIndex),
                           ComponentKey::of(ComponentKind::SparsePostings), reason);
  if (first) {
    report_unusable_component(segment.components, segment.dir,
                              ComponentKey::of(ComponentKind::SparsePostings), reason);
  }
}

}  // namespace

EngineError sparse_posting_range_overflow_error() {
  return EngineError::corrupt_record("sparse posting range overflow");
}

EngineError sparse_posting_end_overflow_error() {
  return EngineError::corrupt_record("sparse posting end overflow");
}

std::optional<std::string> sparse_posting_layout_failure(ByteSpan index, uint64_t p) {
  const uint64_t i = index.size();
  if (i == 0) {
    if (p == 0) return std::nullopt;
    return "sparse postings data exists without sparse posting index";
  }
  if (p == 0) return "sparse posting index exists without sparse postings data";
  if (i < kSparsePostingIndexHeaderSize) return fmt::format("sparse posting index too short: {} bytes", i);
  const uint64_t d = read_u64_at(index, 0);
  // Bounds d so that the expected length below cannot wrap around and match a short index.
  if (d > (kMaxU64 - kSparsePostingIndexHeaderSize) / kSparsePostingIndexEntrySize) {
    return "sparse posting index size overflow";
  }
  const uint64_t expected_len = kSparsePostingIndexEntrySize * d + kSparsePostingIndexHeaderSize;
  if (i != expected_len) {
    return fmt::format("sparse posting index size {} does not match expected {}", i, expected_len);
  }
  // Both the required start of the next range and the bytes accounted for so far, so ranges can
  // neither overlap nor leave gaps. Counts 2 and 3 need offsets 0 and 24 and exactly 60 bytes of
  // data.
  uint64_t expected = 0;
  uint32_t previous = 0;
  for (uint64_t e = 0; e < d; ++e) {
    const IndexEntry entry = read_entry(index, e);
    if (entry.count == 0) {
      return fmt::format("sparse posting dimension {} has zero posting count", entry.dimension);
    }
    if (e > 0 && entry.dimension <= previous) {
      return fmt::format("sparse posting dimensions are not strictly increasing at {}", entry.dimension);
    }
    if (entry.offset != expected) {
      return fmt::format("sparse posting dimension {} offset {} does not match expected {}",
                         entry.dimension, entry.offset, expected);
    }
    uint64_t end;
    if (__builtin_add_overflow(expected, kSparsePostingEntrySize * uint64_t{entry.count}, &end)) {
      return sparse_posting_end_overflow_error().message();
    }
    if (end > p) {
      return fmt::format("sparse posting dimension {} range [{}, {}) exceeds data length {}",
                         entry.dimension, entry.offset, end, p);
    }
    previous = entry.dimension;
    expected = end;
  }
  // Also catches an index with no entries beside non-empty postings, since expected then stays 0.
  if (expected != p) {
    return fmt::format("sparse postings data has trailing or unreferenced bytes: expected {}, got {}",
                       expected, p);
  }
  return std::nullopt;
}

std::optional<std::string> check_sparse_posting_layout(const SegmentView& segment) {
  // Concurrent first callers wait for a single run, and the stored result is read only after it,
  // so it needs no lock.
  std::call_once(segment.sparse_posting_layout_once, [&] {
    // The layout check reads the index but not the postings' node ids and weights: their digests
    // are what stands between a damaged body and a wrong score.
    for (const auto& [kind, payload] :
         {std::pair{ComponentKind::SparsePostingIndex, component_bytes(segment.sparse_posting_index)},
          std::pair{ComponentKind::SparsePostings, component_bytes(segment.sparse_postings)}}) {
      if (auto mismatch =
              component_content_failure(segment.components, ComponentKey::of(kind), payload)) {
        segment.sparse_posting_layout_failure = std::move(mismatch);
        return;
      }
    }
    segment.sparse_posting_layout_failure =
        sparse_posting_layout_failure(component_bytes(segment.sparse_posting_index),
                                      component_bytes(segment.sparse_postings).size());
  });
  if (!segment.sparse_posting_layout_failure) return std::nullopt;
  // The view stores the inner message; wrapping it in an error adds the display prefix.
  return EngineError::corrupt_record(*segment.sparse_posting_layout_failure).display();
}

bool sparse_postings_usable_now(const SegmentView& segment) {
  return segment.sparse_posting_flag.load() != 0 &&
         !component_bytes(segment.sparse_posting_index).empty() &&
         !component_bytes(segment.sparse_postings).empty();
}

void accumulate_sparse_postings(ByteSpan index, ByteSpan postings, const SparseVector& query,
                                NodeScoreMap& accumulator) {
  if (query.empty()) return;
  const uint64_t d = read_u64_at(index, 0);
  const uint64_t q = query.size();
  // Shorter queries go straight to one bisection per dimension. d >= 2 also keeps d - 1 non-zero,
  // so log2_d is at least 1.
  if (q >= 3 && d >= 2) {
    const uint64_t lower = partition_entries(index, d, query.front().first, false);
    const uint64_t upper = partition_entries(index, d, query.back().first, true);
    const uint64_t span = std::max(upper > lower ? upper - lower : 0, q);
    // Rounded up: d = 1000 gives 64 - 54 = 10, so 3 query dimensions cost 3 * 10 * 4 = 120 and the
    // walk is taken for a span of up to 119.
    const uint64_t log2_d = 64 - static_cast<uint64_t>(std::countl_zero(d - 1));
    uint64_t cost;
    if (__builtin_mul_overflow(q, log2_d, &cost) || __builtin_mul_overflow(cost, uint64_t{4}, &cost)) {
      cost = kMaxU64;
    }
    if (span < cost) {
      // One walk over the index range the query spans, in step with the query.
      uint64_t e = lower;
      size_t k = 0;
      while (e < upper && k < query.size()) {
        const IndexEntry entry = read_entry(index, e);
        // Both sides ascend without repeats, so a match advances both; otherwise the smaller
        // dimension can match nothing later and is skipped.
        if (entry.dimension == query[k].first) {
          add_entry_postings(postings, entry, query[k].second, accumulator);
          ++e;
          ++k;
        } else if (entry.dimension < query[k].first) {
          ++e;
        } else {
          ++k;
        }
      }
      return;
    }
  }
  for (const auto& [dimension, weight] : query) {
    const uint64_t e = partition_entries(index, d, dimension, false);
    // Every entry lies below the dimension, and reading entry d would go past the index.
    if (e == d) continue;
    const IndexEntry entry = read_entry(index, e);
    if (entry.dimension != dimension || entry.count == 0) continue;
    add_entry_postings(postings, entry, weight, accumulator);
  }
}

bool accumulate_segment_sparse_postings(const SegmentView& segment, const SparseVector& query,
                                        NodeScoreMap& accumulator) {
  if (!sparse_postings_usable_now(segment)) return false;
  if (const std::optional<std::string> failure = check_sparse_posting_layout(segment)) {
    mark_postings_damaged(segment, *failure);
    // Built from the inner message, because *failure already carries the prefix and would show it
    // twice.
    throw EngineError::corrupt_record(*segment.sparse_posting_layout_failure);
  }
  try {
    accumulate_sparse_postings(component_bytes(segment.sparse_posting_index),
                               component_bytes(segment.sparse_postings), query, accumulator);
  } catch (const EngineError& e) {
    // Scores added before the failure stay in the accumulator; nothing is rolled back here.
    mark_postings_damaged(segment, e.display());
    throw;
  }
  return true;
}

}  // namespace quarvelle
