// Batch reads of the fields a query needs, one optional result per input position in input
// order; each source is asked once about the ids no newer source decided.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "memtable/memtable_read.h"
#include "read/source_list.h"

namespace quarvelle {

using NodeHydrationNeeds = NodeHydrationOptions;
using EdgeHydrationNeeds = EdgeHydrationOptions;

std::vector<std::optional<HydratedNode>> read_node_records(const SourceList& list,
                                                           std::span<const uint64_t> ids,
                                                           const NodeHydrationNeeds& needs);
std::vector<std::optional<HydratedEdge>> read_edge_records(const SourceList& list,
                                                           std::span<const uint64_t> ids,
                                                           const EdgeHydrationNeeds& needs);

// The ids of live nodes carrying the label, ascending without repeats. With the active memtable
// as the only source the ids are only sorted: the caller got them from that memtable itself.
std::vector<uint64_t> filter_node_ids_by_meta(const ReadSources& sources, uint64_t visible_seq,
                                              std::vector<uint64_t> ids, uint32_t label_id);

}  // namespace quarvelle
