#include "graph_row_exec/distinct_far_ends.h"

#include <algorithm>
#include <array>
#include <bit>

#include "util/cpu_features.h"
#include "util/radix_sort.h"

namespace quarvelle::far_ends_detail {

namespace {

// The bitmap's words and ends are counted a word at a time: compiled once for the popcnt
// instruction and once for the baseline the build targets (where the count is a library call
// of a dozen instructions), the first taken where the CPU has it.
[[gnu::always_inline]] inline DistinctFarEnds dense_body(std::span<const uint64_t> ends, uint64_t lo, size_t words) {
  DistinctFarEnds out;
  const std::unique_ptr<uint64_t[]> bits(new uint64_t[words]());
  for (const uint64_t id : ends) {
    const uint64_t off = id - lo;
    bits[off >> 6] |= uint64_t{1} << (off & 63);
  }
  // Per word, the set bits of the words before it.
  const std::unique_ptr<uint32_t[]> before(new uint32_t[words]);
  uint32_t distinct = 0;
  for (size_t w = 0; w < words; ++w) {
    before[w] = distinct;
    distinct += static_cast<uint32_t>(std::popcount(bits[w]));
  }
  // Each end's position is the rank of its id among the distinct ones, so the end itself is
  // written there: every distinct id is some end's and lands in its place, with one store per
  // end and no walk of the set bits (whose count per word the branches cannot foresee).
  out.ids.resize(distinct);
  out.element.resize(ends.size());
  for (size_t j = 0; j < ends.size(); ++j) {
    const uint64_t off = ends[j] - lo;
    const uint64_t below = bits[off >> 6] & ((uint64_t{1} << (off & 63)) - 1);
    const uint32_t at = before[off >> 6] + static_cast<uint32_t>(std::popcount(below));
    out.element[j] = at;
    out.ids[at] = ends[j];
  }
  return out;
}

// The set bits of the ends' bitmap, in order: one step per word and one per distinct id.
[[gnu::always_inline]] inline std::vector<uint64_t> dense_ids_body(std::span<const uint64_t> ends, uint64_t lo,
                                                                  size_t words) {
  const std::unique_ptr<uint64_t[]> bits(new uint64_t[words]());
  for (const uint64_t id : ends) {
    const uint64_t off = id - lo;
    bits[off >> 6] |= uint64_t{1} << (off & 63);
  }
  uint64_t distinct = 0;
  for (size_t w = 0; w < words; ++w) distinct += static_cast<uint64_t>(std::popcount(bits[w]));
  std::vector<uint64_t> ids(distinct);
  size_t at = 0;
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      ids[at++] = lo + 64 * w + static_cast<uint64_t>(std::countr_zero(word));
    }
  }
  return ids;
}

#if defined(__x86_64__)
[[gnu::target("popcnt")]] std::vector<uint64_t> dense_ids_popcnt(std::span<const uint64_t> ends, uint64_t lo,
                                                                  size_t words) {
  return dense_ids_body(ends, lo, words);
}

[[gnu::target("popcnt")]] DistinctFarEnds dense_popcnt(std::span<const uint64_t> ends, uint64_t lo, size_t words) {
  return dense_body(ends, lo, words);
}
#endif

}  // namespace

DistinctFarEnds dense(std::span<const uint64_t> ends, uint64_t lo, size_t words) {
#if defined(__x86_64__)
  if (cpu_has_popcnt()) return dense_popcnt(ends, lo, words);
#endif
  return dense_body(ends, lo, words);
}

std::vector<uint64_t> dense_ids(std::span<const uint64_t> ends, uint64_t lo, size_t words) {
#if defined(__x86_64__)
  if (cpu_has_popcnt()) return dense_ids_popcnt(ends, lo, words);
#endif
  return dense_ids_body(ends, lo, words);
}

std::vector<uint64_t> sorted_ids(std::span<uint64_t> ends) {
  radix_sort(ends, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
  return std::vector<uint64_t>(ends.begin(), std::unique(ends.begin(), ends.end()));
}

// Ids and positions of 32 bits each (the usual case) travel as one word, the id in its high
// half: the sort's passes move half the bytes of a pair, and they sort on the id's bytes alone.
// The sort is stable, and the positions were appended ascending.
DistinctFarEnds sorted(std::span<const uint64_t> ends, uint64_t hi) {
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

}  // namespace quarvelle::far_ends_detail
