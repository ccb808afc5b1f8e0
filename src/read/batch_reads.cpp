/*
 * Turns lists of ids into per-position results or a filtered list. Node and edge reads share one
 * template that owns the result vector and hands merge_pending two callbacks, one for memtables
 * and one for segments, both writing into that vector. The label filter instead fetches metadata
 * for its sorted ids and compacts them in place.
 */
#include "read/batch_reads.h"

#include "access/merged_read.h"
#include "read/read_internal.h"

namespace quarvelle {

namespace {

template <typename Result, typename Step, typename SegmentStep>
std::vector<std::optional<Result>> read_batch(const SourceList& list, MergedIds kind,
                                              std::span<const uint64_t> ids, Step step,
                                              SegmentStep segment_step) {
  // Sized up front so callbacks can fill slots in any order; a slot that nothing writes stays
  // nullopt.
  std::vector<std::optional<Result>> results(ids.size());
  if (ids.empty()) return results;
  merge_pending(
      list, kind, positioned_ids(ids),
      [&](const Memtable& memtable, std::span<const PositionedId> pending) {
        // The memtable step's return value goes back to merge_pending, while the segment step
        // returns nothing and gets the pending list as a mutable vector.
        return step(memtable, pending, results);
      },
      [&](const SegmentView& segment, std::vector<PositionedId>& pending) {
        // The span views the same storage, so the segment lambdas can take it by value and their
        // writes still land in the returned vector.
        segment_step(segment, pending, std::span<std::optional<Result>>(results));
      });
  return results;
}

}  // namespace

std::vector<std::optional<HydratedNode>> read_node_records(const SourceList& list,
                                                           std::span<const uint64_t> ids,
                                                           const NodeHydrationNeeds& needs) {
  // Result appears only in the template's return type and body, so it can't be deduced and must be
  // named here.
  return read_batch<HydratedNode>(
      list, MergedIds::Nodes, ids,
      [&](const Memtable& memtable, std::span<const PositionedId> pending, auto& results) {
        // Only the memtable call takes visible_seq; the segment call below has no such argument.
        return memtable_resolve_nodes_batch(memtable, pending, needs, list.visible_seq, results);
      },
      [&](const SegmentView& segment, std::vector<PositionedId>& pending, auto results) {
        read_internal::segment_hydrated_nodes(segment, pending, needs, results);
      });
}

std::vector<std::optional<HydratedEdge>> read_edge_records(const SourceList& list,
                                                           std::span<const uint64_t> ids,
                                                           const EdgeHydrationNeeds& needs) {
  return read_batch<HydratedEdge>(
      list, MergedIds::Edges, ids,
      [&](const Memtable& memtable, std::span<const PositionedId> pending, auto& results) {
        return memtable_resolve_edges(memtable, pending, needs, list.visible_seq, results);
      },
      [&](const SegmentView& segment, std::vector<PositionedId>& pending, auto results) {
        read_internal::segment_hydrated_edges(segment, pending, needs, results);
      });
}

std::vector<uint64_t> filter_node_ids_by_meta(const ReadSources& sources, uint64_t visible_seq,
                                              std::vector<uint64_t> ids, uint32_t label_id) {
  // Must come before the metadata fetch, because metas are matched to ids by index.
  read_internal::sort_unique_ids(ids);
  if (ids.empty()) return ids;
  if (sources.frozen_memtables.empty() && sources.segments.empty()) return ids;
  const std::vector<NodeMeta> metas = get_node_metas(source_list_of(sources, visible_seq), ids);
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Overwriting in place is fine because kept never passes i: for ids {4, 7, 9} with 7 rejected,
    // 9 moves to index 1 and the resize leaves {4, 9}.
    if (metas[i].state == kNodeMetaLive && metas[i].labels.contains(label_id)) ids[kept++] = ids[i];
  }
  ids.resize(kept);
  return ids;
}

}  // namespace quarvelle
