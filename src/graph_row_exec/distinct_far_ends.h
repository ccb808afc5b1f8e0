// The distinct far ends of a step's edges, each with the position of every edge's end among them:
// what lets a far node be read and judged once however many edges reach it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "util/radix_sort.h"

namespace quarvelle {

// The distinct ids among far_of(0) ... far_of(count - 1), ascending, and each one's position
// among them.
struct DistinctFarEnds {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> element;
};

namespace far_ends_detail {

// The most bitmap words per end for which marking the ends in a bitmap of their id range beats
// sorting them: a word costs about what one end costs in each sorting pass.
inline constexpr uint64_t kDenseWordsPerEnd = 2;

// The ends' ids lie within [lo, lo + 64 * words): each is marked in a bitmap of that range, the
// set bits read in order are the distinct ids, and an end's position among them is the count of
// the bits before its own (a running count per word, then the word's lower bits).
inline DistinctFarEnds dense(std::span<const uint64_t> ends, uint64_t lo, size_t words) {
  DistinctFarEnds out;
  const std::unique_ptr<uint64_t[]> bits(new uint64_t[words]());
  for (const uint64_t id : ends) {
    const uint64_t off = id - lo;
    bits[off >> 6] |= uint64_t{1} << (off & 63);
  }
  const std::unique_ptr<uint32_t[]> before(new uint32_t[words]);
  uint32_t distinct = 0;
  for (size_t w = 0; w < words; ++w) {
    before[w] = distinct;
    distinct += static_cast<uint32_t>(std::popcount(bits[w]));
  }
  out.ids.resize(distinct);
  size_t k = 0;
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t b = bits[w]; b != 0; b &= b - 1) out.ids[k++] = lo + 64 * w + std::countr_zero(b);
  }
  out.element.resize(ends.size());
  for (size_t j = 0; j < ends.size(); ++j) {
    const uint64_t off = ends[j] - lo;
    const uint64_t below = bits[off >> 6] & ((uint64_t{1} << (off & 63)) - 1);
    out.element[j] = before[off >> 6] + static_cast<uint32_t>(std::popcount(below));
  }
  return out;
}

// One sort of (id, position) pairs (a stable radix sort: the positions were appended ascending),
// then one pass over them. Ids and positions of 32 bits each (the usual case) travel as one word,
// the id in its high half: the passes move half the bytes of a pair, and they sort on the id's
// bytes alone.
inline DistinctFarEnds sorted(std::span<const uint64_t> ends, uint64_t hi) {
  DistinctFarEnds out;
  const size_t count = ends.size();
  constexpr uint64_t kNarrow = std::numeric_limits<uint32_t>::max();
  out.element.resize(count);
  if (count <= kNarrow && hi <= kNarrow) {
    const std::unique_ptr<uint64_t[]> packed(new uint64_t[count]);
    for (size_t j = 0; j < count; ++j) packed[j] = ends[j] << 32 | j;
    const std::span<uint64_t> pairs(packed.get(), count);
    radix_sort(pairs, [](uint64_t p) { return std::array<uint64_t, 1>{p >> 32}; });
    // The distinct ids are gathered at the front of the list as it is read (never ahead of the
    // reading), then copied out once: no growth check per end.
    size_t distinct = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t p = pairs[i];
      const uint64_t id = p >> 32;
      if (distinct == 0 || pairs[distinct - 1] != id) pairs[distinct++] = id;
      out.element[p & kNarrow] = static_cast<uint32_t>(distinct - 1);
    }
    out.ids.assign(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(distinct));
    return out;
  }
  struct FarEnd {
    uint64_t id;
    size_t at;
  };
  std::vector<FarEnd> far;
  far.reserve(count);
  for (size_t j = 0; j < count; ++j) far.push_back({ends[j], j});
  radix_sort(far, [](const FarEnd& f) { return std::array<uint64_t, 1>{f.id}; });
  for (const FarEnd& f : far) {
    if (out.ids.empty() || out.ids.back() != f.id) out.ids.push_back(f.id);
    out.element[f.at] = static_cast<uint32_t>(out.ids.size() - 1);
  }
  return out;
}

}  // namespace far_ends_detail

// The ends are read once into one list with their least and greatest id. Ends packed into a
// narrow id range (a step's far ends among the nodes of one graph, whose ids were handed out in
// order) are marked in a bitmap of that range, with no sort; the others are sorted.
template <typename FarOf>
DistinctFarEnds distinct_far_ends(size_t count, FarOf&& far_of) {
  if (count == 0) return {};
  // Every word is written before it is read: the list is not cleared first.
  const std::unique_ptr<uint64_t[]> gathered(new uint64_t[count]);
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  for (size_t j = 0; j < count; ++j) {
    const uint64_t id = far_of(j);
    gathered[j] = id;
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  const std::span<const uint64_t> ends(gathered.get(), count);
  const uint64_t words = (hi - lo) / 64 + 1;
  if (count <= std::numeric_limits<uint32_t>::max() && words <= far_ends_detail::kDenseWordsPerEnd * count) {
    return far_ends_detail::dense(ends, lo, static_cast<size_t>(words));
  }
  return far_ends_detail::sorted(ends, hi);
}

}  // namespace quarvelle
