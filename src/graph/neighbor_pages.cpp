#include "graph/neighbor_pages.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "access/merged_read.h"
#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

// Reservations never follow a caller's limit beyond this.
constexpr uint64_t kMaxReserve = 1024;
constexpr uint64_t kUnlimitedReserve = 64;

// The node's entries per source, newest source first, each ascending by edge id.
std::vector<std::vector<NeighborEntry>> per_source_lists(const SourceList& sources, uint64_t node_id,
                                                         Direction direction,
                                                         const EdgeLabelFilter& filter) {
  std::vector<std::vector<NeighborEntry>> lists;
  lists.reserve(sources.memtable_count() + sources.segments.size());
  for_each_source(sources, [&](const ReadSource& source) {
    std::vector<NeighborEntry> entries = source.adjacency(node_id, direction, filter);
    std::sort(entries.begin(), entries.end(),
              [](const NeighborEntry& a, const NeighborEntry& b) { return a.edge_id < b.edge_id; });
    lists.push_back(std::move(entries));
    return true;
  });
  return lists;
}

// Decayed weight highest first, a NaN weight after every number, equal weights by ascending edge
// id: a total order, so a full sort and a partial selection agree on every tie.
bool ranks_before(const NeighborEntry& a, const NeighborEntry& b) {
  const bool a_nan = std::isnan(a.weight);
  const bool b_nan = std::isnan(b.weight);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.weight != b.weight) return a.weight > b.weight;
  return a.edge_id < b.edge_id;
}

void decay_weights(std::vector<NeighborEntry>& entries, int64_t epoch, float lambda) {
  for (NeighborEntry& e : entries) {
    // Merged entries are valid at the epoch (valid_from <= epoch), so the unsigned difference is
    // the exact age even where the signed one would overflow.
    const uint64_t age = static_cast<uint64_t>(epoch) - static_cast<uint64_t>(e.valid_from);
    const float hours = static_cast<float>(age) / 3600000.0f;
    e.weight *= std::exp(hours * -lambda);
  }
}

std::vector<NeighborEntry> decayed_page(std::span<const std::vector<NeighborEntry>> lists,
                                        const DeletedIdSets& deleted, int64_t epoch, float lambda,
                                        uint64_t limit, const PrunedNodeLookup& pruned) {
  std::vector<NeighborEntry> entries =
      merge_neighbor_lists(lists, deleted, epoch, 0, std::nullopt).entries;
  decay_weights(entries, epoch, lambda);
  if (limit == 0 || pruned || entries.size() <= limit) {
    std::sort(entries.begin(), entries.end(), ranks_before);
    drop_pruned_neighbor_entries(entries, pruned_neighbor_ids(pruned, entries));
    if (limit != 0 && entries.size() > limit) entries.resize(limit);
    return entries;
  }
  std::partial_sort(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(limit), entries.end(),
                    ranks_before);
  entries.resize(limit);
  return entries;
}

// Pages with prune policies and a limit: candidates come in chunks of 4 x limit, and hidden
// neighbours leave each chunk before they count towards the page.
NeighborPage pruned_page(std::span<const std::vector<NeighborEntry>> lists,
                         const DeletedIdSets& deleted, int64_t epoch, uint64_t limit,
                         std::optional<uint64_t> after, const PrunedNodeLookup& pruned,
                         const LabelCatalog& catalog) {
  const uint64_t stop = limit > std::numeric_limits<uint64_t>::max() / 4 ? limit : 4 * limit;
  std::vector<NeighborEntry> page;
  page.reserve(std::min(limit, kMaxReserve));
  std::optional<uint64_t> cursor = after;
  std::optional<uint64_t> next_cursor;
  for (;;) {
    const MergedNeighbors chunk = merge_neighbor_lists(lists, deleted, epoch, stop, cursor);
    const absl::flat_hash_set<uint64_t> hidden = pruned_neighbor_ids(pruned, chunk.entries);
    bool full = false;
    for (const NeighborEntry& e : chunk.entries) {
      cursor = e.edge_id;
      if (hidden.contains(e.node_id)) continue;
      page.push_back(e);
      if (page.size() == limit) {
        next_cursor = e.edge_id;
        full = true;
        break;
      }
    }
    // A chunk cut at its stop count is never empty, so the cursor has moved on.
    if (full || !chunk.has_more) break;
  }
  return NeighborPage{map_neighbor_entry_labels(page, catalog), next_cursor};
}

}  // namespace

MergedNeighbors merge_neighbor_lists(std::span<const std::vector<NeighborEntry>> lists,
                                     const DeletedIdSets& deleted, int64_t epoch, uint64_t limit,
                                     std::optional<uint64_t> after) {
  MergedNeighbors out;
  out.entries.reserve(limit > 0 ? std::min(limit, kMaxReserve) : kUnlimitedReserve);
  // (edge id, source index): the smallest edge id first, the newest source first among equals.
  using Head = std::pair<uint64_t, size_t>;
  std::vector<Head> heap;
  heap.reserve(lists.size());
  std::vector<size_t> at(lists.size(), 0);
  for (size_t s = 0; s < lists.size(); ++s) {
    const std::vector<NeighborEntry>& list = lists[s];
    if (after) {
      at[s] = static_cast<size_t>(
          std::upper_bound(list.begin(), list.end(), *after,
                           [](uint64_t id, const NeighborEntry& e) { return id < e.edge_id; }) -
          list.begin());
    }
    if (at[s] < list.size()) heap.emplace_back(list[at[s]].edge_id, s);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  std::optional<uint64_t> previous;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const auto [edge_id, s] = heap.back();
    heap.pop_back();
    const NeighborEntry& e = lists[s][at[s]];
    if (++at[s] < lists[s].size()) {
      heap.emplace_back(lists[s][at[s]].edge_id, s);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    // The newest source holding the id came first and decided it, whatever it decided.
    if (previous == edge_id) continue;
    previous = edge_id;
    if (deleted.edge_ids.contains(e.edge_id) || deleted.node_ids.contains(e.node_id)) continue;
    if (!e.valid_at(epoch)) continue;
    out.entries.push_back(e);
    out.last_edge_id = edge_id;
    if (limit > 0 && out.entries.size() == limit) {
      out.has_more = !heap.empty();
      return out;
    }
  }
  return out;
}

NeighborPage neighbors_page(const ReadView& view, uint64_t node_id, const NeighborPageRequest& request) {
  const EdgeLabelSelection selection =
      resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  if (selection.unmatched()) return {};
  // NaN and -0.0 pass: neither is below zero, and neither decays.
  if (request.decay_lambda && *request.decay_lambda < 0.0f) {
    throw EngineError::invalid_operation("decay_lambda must be non-negative");
  }
  const SourceList sources = source_list_of(view);
  const DeletedIdSets deleted = merged_deleted_ids(sources);
  // A deleted node keeps no edges (see merged_adjacency).
  if (deleted.node_ids.contains(node_id)) return {};
  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  const std::vector<std::vector<NeighborEntry>> lists =
      per_source_lists(sources, node_id, request.direction, selection.filter());
  const uint64_t limit = request.limit.value_or(0);
  const PrunedNodeLookup pruned = pruned_node_lookup(view);

  if (request.decay_lambda && *request.decay_lambda > 0.0f) {
    const std::vector<NeighborEntry> entries =
        decayed_page(lists, deleted, epoch, *request.decay_lambda, limit, pruned);
    return NeighborPage{map_neighbor_entry_labels(entries, *view.labels), std::nullopt};
  }
  if (pruned && limit > 0) {
    return pruned_page(lists, deleted, epoch, limit, request.after, pruned, *view.labels);
  }
  MergedNeighbors merged = merge_neighbor_lists(lists, deleted, epoch, limit, request.after);
  drop_pruned_neighbor_entries(merged.entries, pruned_neighbor_ids(pruned, merged.entries));
  NeighborPage page;
  page.items = map_neighbor_entry_labels(merged.entries, *view.labels);
  if (merged.has_more) page.next_cursor = merged.last_edge_id;
  return page;
}

}  // namespace quarvelle
