// A digest of a built graph's lists, for pinning what a build gives: the same digest means the
// same entry point, top level and neighbour lists of every point, in order.
#pragma once

#include <cstdint>

#include "segment/flush_services.h"

namespace quarvelle {

// FNV-1a over the entry point, the top level and every list of every point.
inline uint64_t hnsw_graph_digest(const DenseHnswGraph& g) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto add = [&](uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
  add(g.entry_point);
  add(g.max_level);
  for (const DenseHnswPoint& p : g.points) {
    add(p.node_id);
    add(p.level);
    for (const auto& list : p.neighbours) {
      add(list.size());
      for (const uint32_t x : list) add(x);
    }
  }
  return h;
}

}  // namespace quarvelle
