#include "graph/neighbor_lists.h"

#include <algorithm>
#include <cstdlib>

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

// The postings' rows of the segments of `sources` with their `lines`: those `kept` holds for a
// segment still in the view are moved over, with what they recorded.
std::vector<std::pair<KeptPostingRows, KeptPostingRows>> posting_rows_of(
    const SourceList& sources,
    const std::vector<std::pair<AdjacencyGuessLine, AdjacencyGuessLine>>& lines,
    std::vector<std::pair<KeptPostingRows, KeptPostingRows>>& kept) {
  std::vector<std::pair<KeptPostingRows, KeptPostingRows>> rows;
  rows.reserve(sources.segments.size());
  for (size_t i = 0; i < sources.segments.size(); ++i) {
    const SegmentHandle& segment = sources.segments[i];
    const auto held = std::find_if(kept.begin(), kept.end(),
                                   [&](const auto& pair) { return pair.first.of(segment); });
    if (held != kept.end()) {
      rows.push_back(std::move(*held));
      continue;
    }
    rows.emplace_back(KeptPostingRows(segment, lines[i].first, component_bytes(segment->adj_out_postings)),
                      KeptPostingRows(segment, lines[i].second, component_bytes(segment->adj_in_postings)));
  }
  return rows;
}

// Notes the postings of the node's guessed rows, once its read found them (so their lines are
// in the cache).
void record_posting_rows(KeptNeighborView& kept, const SourceList& sources, uint64_t node_id,
                         Direction direction) {
  for (size_t i = 0; i < sources.segments.size(); ++i) {
    const SegmentView& segment = *sources.segments[i];
    const auto& [out_line, in_line] = kept.guess_lines[i];
    auto& [out_rows, in_rows] = kept.posting_rows[i];
    if (direction != Direction::Incoming) {
      out_rows.record(out_line, component_bytes(segment.adj_out_index), node_id);
    }
    if (direction != Direction::Outgoing) {
      in_rows.record(in_line, component_bytes(segment.adj_in_index), node_id);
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
  // A reader keeping the view asked for these lines before it held the view again.
  if (!kept_view) start_adjacency_row_loads(sources, node_id, query.direction);
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, query.edge_label_filter);
  if (selection.unmatched()) return;
  const DeletedIdSets* deleted = nullptr;
  // A negative decay rate fails before anything is read (collect_neighbors).
  const bool keeping = kept != nullptr && !(query.decay_lambda && *query.decay_lambda < 0.0f);
  if (keeping) {
    if (!kept_view) {
      kept->deletions = few_deleted_id_sets(sources);
      kept->guess_lines = guess_lines_of(sources);
      kept->posting_rows = posting_rows_of(sources, kept->guess_lines, kept->posting_rows);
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
  // `kept` is of this view now; the rows the read found are in the cache.
  if (keeping) record_posting_rows(*kept, sources, node_id, query.direction);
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

KeptPostingRows::KeptPostingRows(const SegmentHandle& segment, const AdjacencyGuessLine& line,
                                 ByteSpan postings)
    : segment_(segment), postings_(postings.data()), postings_size_(postings.size()) {
  if (!line.rows || line.count == 0 || line.count > kMaxKeptPostingRows) return;
  // calloc hands large blocks over as untouched zero pages: only the pages of rows met are made.
  rows_.reset(static_cast<uint64_t*>(std::calloc(line.count, sizeof(uint64_t))));
  if (rows_) count_ = line.count;
}

void KeptPostingRows::FreeRows::operator()(uint64_t* rows) const { std::free(rows); }

namespace {
constexpr unsigned kCountBits = 24;
constexpr uint64_t kCountCap = (uint64_t{1} << kCountBits) - 1;
}  // namespace

void KeptPostingRows::record(const AdjacencyGuessLine& line, ByteSpan index, uint64_t node_id) {
  if (count_ == 0) return;
  const std::optional<uint64_t> at = line.guess(node_id);
  // The guess lies below the line's count, whose rows all fit the index (adjacency_guess_line).
  if (!at || *at >= count_) return;
  const AdjacencyIndexRow row = read_adjacency_index_row(index, *at);
  if (row.node_id != node_id || row.offset > (~uint64_t{0} >> kCountBits)) return;
  rows_[*at] = (row.offset << kCountBits) | std::min<uint64_t>(row.count, kCountCap);
}

void KeptPostingRows::prefetch(const AdjacencyGuessLine& line, uint64_t node_id) const {
  if (count_ == 0) return;
  const std::optional<uint64_t> at = line.guess(node_id);
  if (!at || *at >= count_) return;
  const uint64_t noted = rows_[*at];
  if (noted == 0) return;
  AdjacencyIndexRow row;
  row.offset = noted >> kCountBits;
  row.count = static_cast<uint32_t>(noted & kCountCap);
  prefetch_adjacency_postings(ByteSpan(postings_, postings_size_), row);
}

void prefetch_kept_adjacency_rows(const KeptNeighborView& kept, uint64_t node_id,
                                  Direction direction) {
  for (size_t i = 0; i < kept.guess_lines.size(); ++i) {
    const auto& [out, in] = kept.guess_lines[i];
    if (direction != Direction::Incoming) {
      out.prefetch(node_id);
      kept.posting_rows[i].first.prefetch(out, node_id);
    }
    if (direction != Direction::Outgoing) {
      in.prefetch(node_id);
      kept.posting_rows[i].second.prefetch(in, node_id);
    }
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
