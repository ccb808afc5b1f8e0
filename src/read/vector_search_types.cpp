/*
 * Sorts hits into their ranking order and collects the ids by which one segment hides older ones.
 */
#include "read/vector_search_types.h"

#include <algorithm>

namespace quarvelle {

void sort_hits(std::vector<VectorHit>& hits) { std::sort(hits.begin(), hits.end(), hit_ranks_before); }

void add_segment_ids_to_shadow_set(const SegmentView& segment, ShadowSet& shadow) {
  // Fetched before the first insert, so a CorruptRecord here leaves the shadow set unchanged.
  const std::vector<uint64_t>& ids = segment_node_ids(segment);
  shadow.reserve(shadow.size() + segment.node_tombstones.size() + ids.size());
  for (const auto& [id, tombstone] : segment.node_tombstones) shadow.insert(id);
  shadow.insert(ids.begin(), ids.end());
}

}  // namespace quarvelle
