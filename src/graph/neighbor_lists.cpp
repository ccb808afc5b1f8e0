#include "graph/neighbor_lists.h"

#include "graph/edge_label_selection.h"

namespace quarvelle {

namespace {

// Asks memory for the line of each segment's index row the search for `node_id` reads first, so
// that its miss overlaps the label, prune and tombstone checks and the memtables' reads made
// before the segments are searched.
void start_adjacency_row_loads(const SourceList& sources, uint64_t node_id, Direction direction) {
  for (const SegmentHandle& segment : sources.segments) {
    if (direction != Direction::Incoming) {
      prefetch_adjacency_entry(*segment, component_bytes(segment->adj_out_index), node_id,
                               AdjacencyPrefetchPass::Guess);
    }
    if (direction != Direction::Outgoing) {
      prefetch_adjacency_entry(*segment, component_bytes(segment->adj_in_index), node_id,
                               AdjacencyPrefetchPass::Guess);
    }
  }
}

std::vector<std::pair<AdjacencyGuessLine, AdjacencyGuessLine>> guess_lines_of(
    const SourceList& sources) {
  std::vector<std::pair<AdjacencyGuessLine, AdjacencyGuessLine>> lines;
  lines.reserve(sources.segments.size());
  for (const SegmentHandle& segment : sources.segments) {
    lines.emplace_back(adjacency_guess_line(*segment, component_bytes(segment->adj_out_index)),
                       adjacency_guess_line(*segment, component_bytes(segment->adj_in_index)));
  }
  return lines;
}

// The postings of the node's rows guessed by `lines` (the view's kept guess lines, one pair per
// segment), asked for once the view is held: see prefetch_guessed_adjacency_postings.
void start_adjacency_postings_loads(const SourceList& sources,
                                    const std::vector<std::pair<AdjacencyGuessLine, AdjacencyGuessLine>>& lines,
                                    uint64_t node_id, Direction direction) {
  for (size_t i = 0; i < sources.segments.size() && i < lines.size(); ++i) {
    const SegmentView& segment = *sources.segments[i];
    if (direction != Direction::Incoming) {
      prefetch_guessed_adjacency_postings(lines[i].first, component_bytes(segment.adj_out_index),
                                          component_bytes(segment.adj_out_postings), node_id);
    }
    if (direction != Direction::Outgoing) {
      prefetch_guessed_adjacency_postings(lines[i].second, component_bytes(segment.adj_in_index),
                                          component_bytes(segment.adj_in_postings), node_id);
    }
  }
}

// The visible entries of list_neighbors, labels as ids, into `entries` (emptied first); a filter
// naming no registered label gives none before anything is read. `kept`, when given, holds or
// receives what the reader keeps of the view (KeptNeighborView); while it holds it, the reader
// has asked for the segments' first lines itself (prefetch_kept_adjacency_rows).
void visible_neighbors(const ReadView& view, uint64_t node_id, const NeighborQuery& query,
                       uint64_t limit, const std::shared_ptr<const ReadView>* shared,
                       KeptNeighborView* kept, std::vector<NeighborEntry>& entries) {
  entries.clear();
  const SourceList sources = source_list_of(view);
  // One control block: the weak copy keeps it allocated, so no other view can take its place.
  const bool kept_view = kept != nullptr && !kept->view.owner_before(*shared) &&
                         !shared->owner_before(kept->view);
  // A reader keeping the view asked for these lines before it held the view again; by now they
  // are arriving, and the postings they point to are asked for in turn.
  if (!kept_view) {
    start_adjacency_row_loads(sources, node_id, query.direction);
  } else {
    start_adjacency_postings_loads(sources, kept->guess_lines, node_id, query.direction);
  }
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, query.edge_label_filter);
  if (selection.unmatched()) return;
  const DeletedIdSets* deleted = nullptr;
  // A negative decay rate fails before anything is read (collect_neighbors).
  if (kept != nullptr && !(query.decay_lambda && *query.decay_lambda < 0.0f)) {
    if (!kept_view) {
      kept->deletions = few_deleted_id_sets(sources);
      kept->guess_lines = guess_lines_of(sources);
      kept->view = *shared;
    }
    if (kept->deletions) deleted = &*kept->deletions;
  }
  const PrunedNodeLookup pruned = pruned_node_lookup(view);
  // Hidden neighbours must leave before the cut, so with prune policies everything is collected.
  collect_neighbors(sources, node_id, query.direction, selection.filter(), pruned ? 0 : limit,
                    query.at_epoch, query.decay_lambda, deleted, entries);
  if (pruned) {
    drop_pruned_neighbor_entries(entries, pruned_neighbor_ids(pruned, entries));
    if (limit != 0 && entries.size() > limit) entries.resize(limit);
  }
}

std::vector<NeighborEntry> visible_neighbors(const ReadView& view, uint64_t node_id,
                                             const NeighborQuery& query, uint64_t limit) {
  std::vector<NeighborEntry> entries;
  visible_neighbors(view, node_id, query, limit, nullptr, nullptr, entries);
  return entries;
}

NeighborMap visible_neighbors_batch(const ReadView& view, std::span<const uint64_t> node_ids,
                                    const NeighborQuery& query) {
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, query.edge_label_filter);
  if (selection.unmatched()) return {};
  const PrunedNodeLookup pruned = pruned_node_lookup(view);
  return expand_neighbors_batch(source_list_of(view), node_ids, query.direction, selection.filter(),
                                query.at_epoch, query.decay_lambda, pruned ? &pruned : nullptr,
                                EmptyNeighborLists::Keep);
}

}  // namespace

std::vector<LabelledNeighborEntry> list_neighbors(const ReadView& view, uint64_t node_id,
                                                  const NeighborQuery& query, uint64_t limit) {
  return map_neighbor_entry_labels(visible_neighbors(view, node_id, query, limit), *view.labels);
}

std::vector<NeighborEntry> list_neighbor_entries(const ReadView& view, uint64_t node_id,
                                                 const NeighborQuery& query, uint64_t limit) {
  return visible_neighbors(view, node_id, query, limit);
}

void list_neighbor_entries(const ReadView& view, uint64_t node_id, const NeighborQuery& query,
                           uint64_t limit, std::vector<NeighborEntry>& entries) {
  visible_neighbors(view, node_id, query, limit, nullptr, nullptr, entries);
}

void prefetch_kept_adjacency_rows(const KeptNeighborView& kept, uint64_t node_id,
                                  Direction direction) {
  for (const auto& [out, in] : kept.guess_lines) {
    if (direction != Direction::Incoming) out.prefetch(node_id);
    if (direction != Direction::Outgoing) in.prefetch(node_id);
  }
}

void list_neighbor_entries(const std::shared_ptr<const ReadView>& view, uint64_t node_id,
                           const NeighborQuery& query, uint64_t limit, KeptNeighborView& kept,
                           std::vector<NeighborEntry>& entries) {
  visible_neighbors(*view, node_id, query, limit, &view, &kept, entries);
}

NamedNeighborEntries list_named_neighbors(const ReadView& view, uint64_t node_id,
                                          const NeighborQuery& query, uint64_t limit) {
  NamedNeighborEntries out;
  out.entries = visible_neighbors(view, node_id, query, limit);
  add_neighbor_label_names(out.entries, *view.labels, out.label_names);
  return out;
}

LabelledNeighborMap list_neighbors_batch(const ReadView& view, std::span<const uint64_t> node_ids,
                                         const NeighborQuery& query) {
  LabelledNeighborMap out;
  const NeighborMap map = visible_neighbors_batch(view, node_ids, query);
  out.reserve(map.size());
  for (const auto& [id, entries] : map) out.emplace(id, map_neighbor_entry_labels(entries, *view.labels));
  return out;
}

NamedNeighborMap list_named_neighbors_batch(const ReadView& view,
                                            std::span<const uint64_t> node_ids,
                                            const NeighborQuery& query) {
  NamedNeighborMap out;
  out.entries = visible_neighbors_batch(view, node_ids, query);
  for (const auto& [id, entries] : out.entries) {
    add_neighbor_label_names(entries, *view.labels, out.label_names);
  }
  return out;
}

}  // namespace quarvelle
