// The distinct far ends of a step's edges, each with the position of every edge's end among them:
// what lets a far node be read and judged once however many edges reach it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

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

// The ends (their ids within [lo, lo + 64 * words), at most 2^32 of them) marked in a bitmap of
// that range: the set bits read in order are the distinct ids, and an end's position among them
// is the count of the bits before its own.
DistinctFarEnds dense(std::span<const uint64_t> ends, uint64_t lo, size_t words);
// The ends (`hi` the greatest) sorted with their positions, then read once in order.
DistinctFarEnds sorted(std::span<const uint64_t> ends, uint64_t hi);
// dense and sorted without the positions: the ids alone, read off the bitmap's set bits or off
// the sorted ends (which are sorted in place).
std::vector<uint64_t> dense_ids(std::span<const uint64_t> ends, uint64_t lo, size_t words);
std::vector<uint64_t> sorted_ids(std::span<uint64_t> ends);

}  // namespace far_ends_detail

// The ends are read once into one list with their least and greatest id. Ends packed into a
// narrow id range (a step's far ends among the nodes of one graph, whose ids were handed out in
// order) are marked in a bitmap of that range, with no sort; the others are sorted.
// `positions` false leaves `element` empty, for a caller that needs an end's position only now
// and then (it finds it among the ids, which ascend).
template <typename FarOf>
DistinctFarEnds distinct_far_ends(size_t count, FarOf&& far_of, bool positions = true) {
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
  const std::span<uint64_t> ends(gathered.get(), count);
  const uint64_t words = (hi - lo) / 64 + 1;
  const bool dense = count <= std::numeric_limits<uint32_t>::max() && words <= far_ends_detail::kDenseWordsPerEnd * count;
  if (!positions) {
    return {dense ? far_ends_detail::dense_ids(ends, lo, static_cast<size_t>(words)) : far_ends_detail::sorted_ids(ends),
            {}};
  }
  if (dense) return far_ends_detail::dense(ends, lo, static_cast<size_t>(words));
  return far_ends_detail::sorted(ends, hi);
}

}  // namespace quarvelle
