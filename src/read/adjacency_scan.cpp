/*
 * Gathers the edges around a set of nodes, then answers what a walk needs to know about them:
 * their metadata, whether their endpoints are visible, and chosen properties. The reading across
 * sources is left to the merged reads; the code here prepares their input, orders their output and
 * lines results up with the ids asked for. Endpoint visibility is the one state carried between
 * calls, in a map owned by the caller: unrecorded_endpoints finds what it lacks and
 * record_endpoint_visibility fills that in.
 */
#include "read/adjacency_scan.h"

#include <algorithm>
#include <array>

#include "access/merged_adjacency.h"
#include "access/merged_read.h"
#include "read/batch_reads.h"
#include "read/node_candidates.h"
#include "read/read_internal.h"
#include "util/radix_sort.h"

namespace quarvelle {

std::optional<EdgeMeta> memtable_edge_meta_at(const Memtable& memtable, uint64_t edge_id,
                                              uint64_t snapshot) {
  return memtable_edge_core_at(memtable, edge_id, snapshot);
}

std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit) {
  return collect_incident_edges(list, node_ids, direction, labels, limit, nullptr);
}

std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit, const FoundEndpointRows* found) {
  return collect_incident_edges(list, node_ids, direction, labels, limit, found, nullptr);
}

std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit, const FoundEndpointRows* found,
                                             std::vector<EdgeMeta>* decided) {
  // Returns before `decided` is touched, so its contents stay as the caller passed them.
  if (node_ids.empty() || limit == 0) return {};
  // The span is read-only, so sorting and dropping repeats work on a copy: nodes 7, 3, 7 are
  // scanned as 3, 7.
  std::vector<uint64_t> nodes(node_ids.begin(), node_ids.end());
  read_internal::sort_unique_ids(nodes);
  // The limit acts inside the merge, in visiting order, so sorting has to come afterwards and
  // cannot change which ids were chosen.
  std::vector<uint64_t> out = merged_incident_edges(list, nodes, direction, labels, limit, found, decided);
  read_internal::sort_unique_ids(out);
  // Each id comes from one source only.
  if (decided != nullptr) {
    // Can hold fewer entries than `out`, since it covers just the edges a segment decides; match
    // the two by id, not by position.
    std::sort(decided->begin(), decided->end(),
              [](const EdgeMeta& a, const EdgeMeta& b) { return a.id < b.id; });
  }
  return out;
}

std::vector<std::optional<EdgeMeta>> get_edge_metas(const SourceList& list,
                                                    std::span<const uint64_t> edge_ids) {
  return merged_edge_cores(list, edge_ids);
}

std::vector<uint64_t> unrecorded_endpoints(const EndpointVisibilityMap& visibility,
                                           std::span<const EdgeMeta> edges) {
  std::vector<uint64_t> ids;
  ids.reserve(edges.size() * 2);
  // Edges mostly come grouped by the node they were reached from: an endpoint equal to the
  // previous edge's was just looked at, and is neither probed nor listed again.
  const EdgeMeta* previous = nullptr;
  for (const EdgeMeta& e : edges) {
    // For edges 1→5, 1→6, 2→6 this pair of tests collects 1, 5, 6, 2: the second 1 and the second
    // 6 equal the previous edge's endpoint on the same side. Other repeats, such as a node that is
    // a source here and a target there, get through and are removed below.
    if (!(previous && previous->from == e.from) && !visibility.contains(e.from)) ids.push_back(e.from);
    if (!(previous && previous->to == e.to) && !visibility.contains(e.to)) ids.push_back(e.to);
    previous = &e;
  }
  // A whole expansion step's endpoints (thousands, in no order): byte passes, not comparisons.
  radix_sort(ids, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
  // std::unique drops only neighbouring equals, so it relies on the sort just before.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Recorded answers are never recomputed, so one map must be used with the same sources and the
// same cutoffs throughout.
void record_endpoint_visibility(EndpointVisibilityMap& visibility, const SourceList& list,
                                std::span<const EdgeMeta> edges,
                                std::optional<std::span<const PruneCutoff>> cutoffs) {
  const std::vector<uint64_t> ids = unrecorded_endpoints(visibility, edges);
  if (ids.empty()) return;
  if (!cutoffs) {
    // Without a prune policy an endpoint is visible when it is live: nothing of its row is read.
    const std::vector<uint8_t> live = merged_node_liveness(list, ids);
    // These ids were all missing from the map, so emplace always inserts; live[i] answers for
    // ids[i].
    for (size_t i = 0; i < ids.size(); ++i) visibility.emplace(ids[i], live[i] != 0);
    return;
  }
  const std::vector<NodeMeta> metas = get_node_metas(list, ids);
  for (size_t i = 0; i < ids.size(); ++i) visibility.emplace(ids[i], node_meta_visible(metas[i], cutoffs));
}

std::vector<std::optional<PropertyMap>> load_expansion_edges(const SourceList& list,
                                                             std::span<const uint64_t> edge_ids,
                                                             std::span<const std::string> keys) {
  EdgeHydrationNeeds needs{PropertySelection::of_keys({keys.begin(), keys.end()}), false};
  auto edges = read_edge_records(list, edge_ids, needs);
  // Every entry starts absent and is filled only for an edge that was found, so an absent entry
  // differs from a found edge with an empty property map.
  std::vector<std::optional<PropertyMap>> props(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i]) props[i] = std::move(edges[i]->props);
  }
  return props;
}

}  // namespace quarvelle
