// The distinct far ends of a step's edges, each with the position of every edge's end among them:
// what lets a far node be read and judged once however many edges reach it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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
    std::vector<uint64_t> packed;
    packed.reserve(count);
    for (size_t j = 0; j < count; ++j) {
      const uint64_t id = far_of(j);
      if (id > kNarrow) break;
      packed.push_back(id << 32 | j);
    }
    if (packed.size() == count) {
      radix_sort(packed, [](uint64_t p) { return std::array<uint64_t, 1>{p >> 32}; });
      out.element.resize(count);
      for (const uint64_t p : packed) {
        const uint64_t id = p >> 32;
        if (out.ids.empty() || out.ids.back() != id) out.ids.push_back(id);
        out.element[p & kNarrow] = static_cast<uint32_t>(out.ids.size() - 1);
      }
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
