// The adjacency of a whole breadth-first frontier, one level at a time. Each source walks the
// sorted frontier once per direction pass and hands (expanded node, edge entry) pairs to a
// visitor; expand_frontier merges the sources' walks so that, within one level, the newest source
// holding a live version of an edge decides that (expanded node, edge) pair, whether or not that
// version is valid at the epoch.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "access/merged_read.h"
#include "access/read_source.h"
#include "access/source_list.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

// Answers false to stop the walk.
using FrontierVisit = absl::FunctionRef<bool(uint64_t node_id, const NeighborEntry& entry)>;

// One source's edges of the ascending, distinct `frontier` in `direction` that pass `filter`,
// with the source's own deletions applied (a node deleted in the source contributes nothing there,
// an edge or neighbour it deletes is skipped) and a self loop handed over once under Both. The
// validity window is not tested. Returns false when `visit` stopped the walk.
//
// A memtable walks node by node, outgoing then incoming entries of each, in its tables' own order,
// and holds its read lock only while it copies one node's entries: `visit` runs unlocked and may
// read the memtable again. A segment walks the whole frontier once per direction pass, in step
// with its sorted adjacency index when that is cheaper than one binary search per node; entries
// come in stored order. A damaged segment throws its CorruptRecord.
bool walk_frontier_adjacency(const MemtableSource& source, std::span<const uint64_t> frontier,
                             Direction direction, const EdgeLabelFilter& filter, FrontierVisit visit);
bool walk_frontier_adjacency(const SegmentSource& source, std::span<const uint64_t> frontier,
                             Direction direction, const EdgeLabelFilter& filter, FrontierVisit visit);

// The (expanded node id, edge id) pairs one level has decided.
using SeenPairSet = absl::flat_hash_set<std::pair<uint64_t, uint64_t>>;

// How one source takes part in an expansion: a source holding no edge (nor edge tombstone) has no
// adjacency to walk; a source whose edge id range meets no other source's can neither repeat
// another's (node, edge) pair nor have its own repeated, so its pairs need no seen record.
enum class FrontierRole : uint8_t { Skip, Alone, Shared };

// The roles of a view's sources, newest first, fixed for the view: plan them once per search.
struct FrontierSources {
  absl::InlinedVector<FrontierRole, 8> roles;
};

FrontierSources plan_frontier_sources(const SourceList& list);

// Offers every edge of the level to offer(u, entry) (entry.node_id is the neighbour), sources
// newest first. Each (u, edge) pair is recorded in `seen` before its validity at `at_epoch`
// (valid_from <= at_epoch < valid_to) is tested, so that an older source's version of a pair
// already met is skipped even when the newer one was not valid. Edges from older sources are also
// skipped when `deletions` (none_deleted, is_deleted_edge, is_deleted_node) says the edge, the
// neighbour or u is deleted anywhere in the view; the active memtable's own deletions already
// decide its edges. `plan` is plan_frontier_sources of the same list; `frontier` must be
// ascending and distinct; `seen` belongs to the level. on_decided(u, entry) is called for each
// pair a source decides, valid at the epoch or not, before the deletion tests: in a view without
// tombstones, once per distinct edge the merged incident-edge scan of the same frontier lists.
// Returns false when `offer` stopped the expansion.
template <typename Deletions, typename Offer, typename Decided>
bool expand_frontier_deciding(const SourceList& list, const FrontierSources& plan,
                              std::span<const uint64_t> frontier, Direction direction,
                              const EdgeLabelFilter& filter, int64_t at_epoch, Deletions& deletions,
                              SeenPairSet& seen, Offer&& offer, Decided&& on_decided) {
  if (frontier.empty()) return true;
  const bool any_deleted = !deletions.none_deleted();
  size_t index = 0;
  return for_each_source(list, [&](const auto& source) {
    const size_t at = index++;
    const FrontierRole role = at < plan.roles.size() ? plan.roles[at] : FrontierRole::Shared;
    if (role == FrontierRole::Skip) return true;
    const bool active = at == 0;
    const bool record = role == FrontierRole::Shared;
    const bool check_deletions = any_deleted && !active;
    return walk_frontier_adjacency(
        source, frontier, direction, filter, [&](uint64_t u, const NeighborEntry& e) -> bool {
          if (record && !seen.insert({u, e.edge_id}).second && !active) return true;
          on_decided(u, e);
          if (!(e.valid_from <= at_epoch && at_epoch < e.valid_to)) return true;
          if (check_deletions &&
              (deletions.is_deleted_edge(e.edge_id) || deletions.is_deleted_node(e.node_id) ||
               deletions.is_deleted_node(u))) {
            return true;
          }
          return offer(u, e);
        });
  });
}

// As above, `decided` (when given) raised by one for each pair a source decides.
template <typename Deletions, typename Offer>
bool expand_frontier(const SourceList& list, const FrontierSources& plan,
                     std::span<const uint64_t> frontier, Direction direction,
                     const EdgeLabelFilter& filter, int64_t at_epoch, Deletions& deletions,
                     SeenPairSet& seen, Offer&& offer, uint64_t* decided = nullptr) {
  return expand_frontier_deciding(list, plan, frontier, direction, filter, at_epoch, deletions, seen,
                                  std::forward<Offer>(offer), [decided](uint64_t, const NeighborEntry&) {
                                    if (decided) ++*decided;
                                  });
}

}  // namespace quarvelle
