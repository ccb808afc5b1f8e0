// The points one walk of the graph build has seen, reused from walk to walk by one thread: a bit
// per point. The walk checks the mark of every member of every list it expands, tens of thousands
// of checks at random across all points, so the set must stay in the core's nearest caches while
// the walk streams vectors through them: a bit a point keeps 100,000 points in 12.5 KB, where a
// two-byte stamp a point took 200 KB and its checks missed the core's caches as often as the
// vectors did. A new walk clears only the words the last one set, so starting one costs what that
// walk marked, not the number of points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvelle {

class HnswVisitSet {
 public:
  explicit HnswVisitSet(size_t points) : words_((points + 63) / 64, 0) {}

  // Starts a walk: no point is seen.
  void next_search() {
    for (const uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
  }
  bool seen(uint32_t p) const { return (words_[p / 64] >> (p % 64) & 1) != 0; }
  void mark(uint32_t p) {
    uint64_t& word = words_[p / 64];
    if (word == 0) touched_.push_back(p / 64);
    word |= uint64_t{1} << (p % 64);
  }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;  // the words with a bit set, each once
};

}  // namespace quarvelle
