// The distinct far ends of a step's edges, each with the position of every edge's end among them:
// what lets a far node be read and judged once however many edges reach it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "util/radix_sort.h"

namespace quarvelle {

// The distinct ids among far_of(0) ... far_of(count - 1), ascending, and each one's position
// among them, in one pass over (id, position) pairs sorted by id (a stable radix sort: the
// positions were appended ascending).
struct DistinctFarEnds {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> element;
};

template <typename FarOf>
DistinctFarEnds distinct_far_ends(size_t count, FarOf&& far_of) {
  DistinctFarEnds out;
  // Ids and positions of 32 bits each (the usual case) travel as one word, the id in its high
  // half: the passes move half the bytes of a pair, and they sort on the id's bytes alone.
  constexpr uint64_t kNarrow = std::numeric_limits<uint32_t>::max();
  if (count <= kNarrow) {
    // Every word is written before it is read: the list is not cleared first.
    const std::unique_ptr<uint64_t[]> packed(new uint64_t[count]);
    size_t j = 0;
    for (; j < count; ++j) {
      const uint64_t id = far_of(j);
      if (id > kNarrow) break;
      packed[j] = id << 32 | j;
    }
    if (j == count) {
      const std::span<uint64_t> sorted(packed.get(), count);
      radix_sort(sorted, [](uint64_t p) { return std::array<uint64_t, 1>{p >> 32}; });
      // The distinct ids are gathered at the front of the list as it is read (never ahead of the
      // reading), then copied out once: no growth check per end.
      out.element.resize(count);
      size_t distinct = 0;
      for (size_t i = 0; i < count; ++i) {
        const uint64_t p = sorted[i];
        const uint64_t id = p >> 32;
        if (distinct == 0 || sorted[distinct - 1] != id) sorted[distinct++] = id;
        out.element[p & kNarrow] = static_cast<uint32_t>(distinct - 1);
      }
      out.ids.assign(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(distinct));
      return out;
    }
  }
  struct FarEnd {
    uint64_t id;
    size_t at;
  };
  std::vector<FarEnd> far;
  far.reserve(count);
  for (size_t j = 0; j < count; ++j) far.push_back({far_of(j), j});
  radix_sort(far, [](const FarEnd& f) { return std::array<uint64_t, 1>{f.id}; });
  out.element.resize(count);
  for (const FarEnd& f : far) {
    if (out.ids.empty() || out.ids.back() != f.id) out.ids.push_back(f.id);
    out.element[f.at] = static_cast<uint32_t>(out.ids.size() - 1);
  }
  return out;
}

}  // namespace quarvelle
