/*
 * Gives the read path its lookups by id as thin forwards to the merged reads of the access layer,
 * which do the work over the source list. The lookups cache and filter nothing, so results reach
 * the caller as the merged read returns them.
 */
#include "read/source_list.h"

#include <algorithm>

#include "access/merged_read.h"
#include "read/read_internal.h"

namespace quarvelle {

namespace read_internal {

void sort_unique_ids(std::vector<uint64_t>& ids) {
  // std::unique drops only adjacent repeats, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  sort_pending(std::span<uint64_t>(ids), std::less<>{});
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace read_internal

std::vector<NodeMeta> get_node_metas(const SourceList& list, std::span<const uint64_t> ids) {
  return merged_node_metas(list, ids);
}

std::vector<std::optional<EdgeRecord>> source_list_get_many(const SourceList& list,
                                                            std::span<const uint64_t> ids) {
  return merged_edge_records(list, ids);
}

std::vector<std::optional<EdgeRecord>> source_list_get_many(const ReadSources& sources,
                                                            uint64_t visible_seq,
                                                            std::span<const uint64_t> ids) {
  // Builds the list for visible_seq just for this call, then takes the same path as the overload
  // above.
  return merged_edge_records(source_list_of(sources, visible_seq), ids);
}

std::vector<std::optional<NodeRecord>> source_list_get_node_records(const SourceList& list,
                                                                    std::span<const uint64_t> ids) {
  return merged_node_records(list, ids);
}

bool edge_known_in_newer_source(const SourceList& list, uint64_t edge_id, size_t k) {
  return edge_known_before_segment(list, edge_id, k);
}

bool is_shadowed_by_newer_tombstone(const SourceList& list, uint64_t edge_id, size_t k) {
  return edge_deleted_before_segment(list, edge_id, k);
}

}  // namespace quarvelle
