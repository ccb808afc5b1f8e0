// The distinct far ends of a step's edges, each with the position of every edge's end among them:
// what lets a far node be read and judged once however many edges reach it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/radix_sort.h"

namespace quarvelle {

// The distinct ids among far_of(0) ... far_of(count - 1), ascending, and each one's position
// among them, in one pass over (id, position) pairs sorted by id (a stable radix sort: the
// positions were appended ascending). One value refilled by assign() for step after step keeps
// its room between them.
struct DistinctFarEnds {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> element;

  template <typename FarOf>
  void assign(size_t count, FarOf&& far_of) {
    pairs_.clear();
    pairs_.reserve(count);
    for (size_t j = 0; j < count; ++j) pairs_.push_back({far_of(j), j});
    radix_sort(pairs_, [](const FarEnd& f) { return std::array<uint64_t, 1>{f.id}; });
    ids.clear();
    // At most one id per edge: room made once, where growing by doubling took one allocation
    // per doubling.
    ids.reserve(count);
    element.resize(count);
    for (const FarEnd& f : pairs_) {
      if (ids.empty() || ids.back() != f.id) ids.push_back(f.id);
      element[f.at] = static_cast<uint32_t>(ids.size() - 1);
    }
  }

 private:
  struct FarEnd {
    uint64_t id;
    size_t at;
  };
  std::vector<FarEnd> pairs_;
};

template <typename FarOf>
DistinctFarEnds distinct_far_ends(size_t count, FarOf&& far_of) {
  DistinctFarEnds out;
  out.assign(count, far_of);
  return out;
}

}  // namespace quarvelle
