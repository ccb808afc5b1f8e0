// The points one search of the graph build has seen, reused from search to search by one
// thread: a stamp per point, the number of the search that last saw it, so that a new search
// only takes the next number instead of clearing the set. Two bytes a stamp keep the set of
// 100,000 points at 200 KB, in the core's own cache beside the vectors the walk reads; when the
// numbers run out (once in 65,535 searches) the set is cleared and they start again, as a stamp
// left from before would hide its point from the search that takes its number again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "dense_hnsw/hnsw_prefetch.h"

namespace quarvelle {

class HnswVisitStamps {
 public:
  explicit HnswVisitStamps(size_t points) : stamps_(points, 0) {}

  // Starts a search: no point is seen.
  void next_search() {
    if (search_ == std::numeric_limits<uint16_t>::max()) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      search_ = 0;
    }
    ++search_;
  }
  bool seen(uint32_t p) const { return stamps_[p] == search_; }
  void mark(uint32_t p) { stamps_[p] = search_; }
  void prefetch(uint32_t p) const { hnsw_prefetch(&stamps_[p]); }

 private:
  std::vector<uint16_t> stamps_;
  uint16_t search_ = 0;
};

}  // namespace quarvelle
