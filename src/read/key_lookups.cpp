/*
 * Thin forwarding layer: each function passes its source list and keys straight to one merged
 * lookup and returns that result unchanged, keeping no state of its own.
 */
#include "read/key_lookups.h"

namespace quarvelle {

std::vector<std::optional<NodeRecord>> resolve_node_keys(const SourceList& list,
                                                         std::span<const NodeKeyLookup> keys) {
  return merged_node_keys(list, keys);
}

std::optional<EdgeRecord> find_edge_by_triple(const SourceList& list, uint64_t from, uint64_t to,
                                              uint32_t label_id) {
  // Both endpoints are uint64_t, so swapping them would still compile but look up the edge in the
  // opposite direction.
  return merged_edge_by_triple(list, EdgeTriple{from, to, label_id});
}

std::vector<std::optional<EdgeRecord>> find_edges_by_triples(const SourceList& list,
                                                             std::span<const EdgeTriple> triples) {
  return merged_edges_by_triples(list, triples);
}

}  // namespace quarvelle
