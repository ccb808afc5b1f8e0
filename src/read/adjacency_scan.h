// Reads for code that walks edges from a set of nodes: the incident edge ids merged across
// sources, compact edge metadata by id, the visibility of edge endpoints, and the selected
// properties of expanded edges. Validity windows are the callers' business.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/prop_value.h"
#include "access/merged_adjacency.h"
#include "memtable/memtable_adjacency.h"
#include "read/point_reads.h"
#include "read/prune_cutoff.h"
#include "read/source_list.h"

namespace quarvelle {

using EdgeMeta = EdgeCore;

inline constexpr uint64_t kNoEdgeLimit = std::numeric_limits<uint64_t>::max();

// The live version visible at the snapshot in one memtable.
std::optional<EdgeMeta> memtable_edge_meta_at(const Memtable& memtable, uint64_t edge_id,
                                              uint64_t snapshot);

// The edges incident to the nodes (any order, repeats allowed), ascending without repeats, each
// decided by the newest source that knows it. A limit stops the scan after that many distinct
// ids in visiting order (the active memtable ascending, then each older source), so the result
// is not the smallest ids; callers pass kNoEdgeLimit, or their cap plus one to detect overflow.
std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit);
// The same, reading the segments' rows from `found` where they answer this request.
std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit, const FoundEndpointRows* found);
// The same, also giving in `decided` (ascending by id) the metadata of the edges a segment
// decides, as their postings hold it (merged_incident_edges).
std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit, const FoundEndpointRows* found,
                                             std::vector<EdgeMeta>* decided);

// One result per input position; absent where no source holds a live version.
std::vector<std::optional<EdgeMeta>> get_edge_metas(const SourceList& list,
                                                    std::span<const uint64_t> edge_ids);

// Node id to visible, kept by the caller across one expansion so that each endpoint is read once.
using EndpointVisibilityMap = absl::flat_hash_map<uint64_t, bool>;

// The endpoints of the edges not yet in the map, ascending, each once.
std::vector<uint64_t> unrecorded_endpoints(const EndpointVisibilityMap& visibility,
                                           std::span<const EdgeMeta> edges);

// Records, for the endpoints of the edges not yet in the map, whether the node exists and no
// cutoff hides it.
void record_endpoint_visibility(EndpointVisibilityMap& visibility, const SourceList& list,
                                std::span<const EdgeMeta> edges,
                                std::optional<std::span<const PruneCutoff>> cutoffs);

// The named properties of each edge, per input position; absent for an edge not visible.
std::vector<std::optional<PropertyMap>> load_expansion_edges(const SourceList& list,
                                                             std::span<const uint64_t> edge_ids,
                                                             std::span<const std::string> keys);

}  // namespace quarvelle
