// The candidates and results of one beam search in one flat, sorted array.
//
// A beam search keeps a min-heap of candidates and a bounded max-heap of results, and every
// point it accepts goes into both. The results are then always the accepted points nearest so
// far, and the candidates are the accepted points not yet expanded. So one array of the results
// in ascending order, with a flag per entry for "expanded", holds both: the nearest candidate is
// the first unexpanded entry (a cursor finds it, as entries before it are all expanded), the
// farthest result is the last entry, and an acceptance is a binary search and a short move of a
// few cache lines instead of two heap sifts.
//
// The one thing the array loses is a candidate pushed out of the results before it was
// expanded. Such an entry lies beyond every entry left in the array (the farthest result only
// comes nearer once the results are full), so it is the nearest candidate only when every entry
// is expanded; until then it is set aside unsorted, and it becomes a heap the first time it is
// needed. Entries are order words (hnsw_order.h) of distinct points, so every order is total and
// the walk visits, scores and keeps exactly what the two heaps would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "dense_hnsw/hnsw_order.h"

namespace quarvelle {

class HnswBeamPool {
 public:
  // Starts a search keeping at most `width` results (at least the first point is kept).
  void start(size_t width, uint64_t first) {
    width_ = width;
    pool_.clear();
    expanded_.clear();
    evicted_.clear();
    evicted_heap_ = false;
    next_ = 0;
    pool_.reserve(width + 1);
    expanded_.reserve(width + 1);
    pool_.push_back(first);
    expanded_.push_back(0);
  }

  // The nearest candidate, now taken as expanded; false when there is none.
  bool pop(uint64_t& word) {
    while (next_ < pool_.size() && expanded_[next_] != 0) ++next_;
    if (next_ < pool_.size()) {
      expanded_[next_] = 1;
      word = pool_[next_];
      return true;
    }
    if (evicted_.empty()) return false;
    if (!evicted_heap_) {
      std::make_heap(evicted_.begin(), evicted_.end(), std::greater<>());
      evicted_heap_ = true;
    }
    std::pop_heap(evicted_.begin(), evicted_.end(), std::greater<>());
    word = evicted_.back();
    evicted_.pop_back();
    return true;
  }

  size_t size() const { return pool_.size(); }
  // The farthest result's distance; there is one.
  float farthest() const { return hnsw_word_distance(pool_.back()); }

  // Takes the point when the results are not full or it is nearer than the farthest result
  // (the heaps' test, on the distances); the farthest leaves when the results overflow.
  void offer(float distance, uint32_t index) {
    const size_t size = pool_.size();
    if (size >= width_ && !(distance < farthest())) return;
    const uint64_t w = hnsw_order_word(distance, index);
    const size_t pos = place(w);
    if (size < width_) {
      pool_.insert(pool_.begin() + static_cast<ptrdiff_t>(pos), w);
      expanded_.insert(expanded_.begin() + static_cast<ptrdiff_t>(pos), 0);
    } else if (pos == size) {
      set_aside(w);  // the farthest after all: it leaves at once, as from a heap
      return;
    } else {
      if (expanded_[size - 1] == 0) set_aside(pool_[size - 1]);
      std::memmove(pool_.data() + pos + 1, pool_.data() + pos, (size - 1 - pos) * sizeof(uint64_t));
      std::memmove(expanded_.data() + pos + 1, expanded_.data() + pos, size - 1 - pos);
      pool_[pos] = w;
      expanded_[pos] = 0;
    }
    if (pos < next_) next_ = pos;
  }

  // Calls f(index) for up to `count` of the next candidates in the array after the one popped
  // last, nearest first: the likeliest next steps, for their memory to be asked for early.
  template <typename F>
  void peek(size_t count, F&& f) const {
    for (size_t k = next_ + 1; k < pool_.size() && count != 0; ++k) {
      if (expanded_[k] != 0) continue;
      f(hnsw_word_index(pool_[k]));
      --count;
    }
  }

  // The results, ascending.
  std::span<const uint64_t> results() const { return pool_; }

 private:
  // The number of entries before w. Halving without a branch to mispredict: where a new point
  // falls among the results is as good as random.
  size_t place(uint64_t w) const {
    const uint64_t* base = pool_.data();
    size_t n = pool_.size();
    while (n > 1) {
      const size_t half = n / 2;
      base = base[half] < w ? base + half : base;
      n -= half;
    }
    return static_cast<size_t>(base - pool_.data()) + (*base < w ? 1 : 0);
  }

  void set_aside(uint64_t w) {
    evicted_.push_back(w);
    if (evicted_heap_) std::push_heap(evicted_.begin(), evicted_.end(), std::greater<>());
  }

  size_t width_ = 0;
  std::vector<uint64_t> pool_;
  std::vector<uint8_t> expanded_;
  std::vector<uint64_t> evicted_;  // a min-heap once evicted_heap_
  size_t next_ = 0;
  bool evicted_heap_ = false;
};

}  // namespace quarvelle
