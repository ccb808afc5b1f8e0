// The batch steps of one segment. Every step first drops the ids the segment's own tombstones
// decide, then finds the rest in one of the segment's id-sorted tables, walking the table once
// or bisecting per distinct id, whichever the sorted-table rule finds cheaper.
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/sorted_search.h"
#include "access/segment_steps.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "util/prefetch.h"

namespace quarvelle {

namespace {

// How many rows ahead of its read a batch step asks for a row, a record or a row's labels: about
// as many misses as a core keeps in flight, each landing a little before its read.
constexpr size_t kRowsAhead = 16;

// A u64-keyed table inside a payload: `count` rows of `stride` bytes from `offset`.
struct SortedTable {
  ByteSpan payload;
  uint64_t offset = 0;
  uint64_t count = 0;
  uint64_t stride = 0;

  uint64_t key_at(uint64_t row) const {
    uint64_t at = 0;
    if (__builtin_mul_overflow(stride, row, &at) || __builtin_add_overflow(at, offset, &at)) {
      throw EngineError::corrupt_record("u64 offset overflow");
    }
    return read_u64_at(payload, at);
  }
  // key_at for a table fits() has placed inside the payload, where no read can fail.
  uint64_t key_inside(uint64_t row) const {
    assert(row < count && fits());
    return get_le<uint64_t>(payload.data() + offset + stride * row);
  }

  // Asks for the row's lines (a row wider than its key mostly straddles two).
  void prefetch_row(uint64_t row) const {
    uint64_t at = 0;
    if (__builtin_mul_overflow(stride, row, &at) || __builtin_add_overflow(at, offset, &at)) return;
    if (at < payload.size()) prefetch_bytes(payload.data() + at, std::min(stride, payload.size() - at));
  }

  std::optional<uint64_t> bisect(uint64_t id) const {
    return find_u64_keyed_row(payload, offset, stride, count, id, "u64 offset overflow");
  }

  // Whether every row lies inside the payload, so that no key read can fail.
  bool fits() const {
    uint64_t size = 0;
    uint64_t end = 0;
    return !__builtin_mul_overflow(stride, count, &size) && !__builtin_add_overflow(size, offset, &end) &&
           end <= payload.size() && stride >= 8;
  }
};

// Calls `hit(pair, row)` for every pending pair (sorted by id) the table holds; repeated ids
// share one search. Returns which pairs were hit.
template <typename Hit>
std::vector<bool> find_pending_rows(const SortedTable& table, std::span<const PositionedId> pending,
                                    Hit hit) {
  std::vector<bool> found(pending.size(), false);
  if (pending.empty() || table.count == 0) return found;
  if (table.fits()) {
    // One forward pass: each id's search starts where the previous one stopped, so the rows
    // read follow the batch through the table. Every row lies inside the payload, so which rows
    // are read cannot change whether the step fails.
    // Each id's guessed row is asked for a fixed distance ahead of its search. Keys without a
    // gap (a segment holding every id of its range, as a flush of all nodes does) put each id at
    // its distance from the first: that row is the one the search reads, where an interpolated
    // guess is often a row off it and asks for lines the search never reads.
    const uint64_t first = table.key_inside(0);
    const uint64_t last = table.key_inside(table.count - 1);
    const bool gapless = last - first == table.count - 1;
    ForwardRowLocator locate(table.count, [&](uint64_t row) { return table.key_inside(row); });
    std::optional<uint64_t> previous;
    visit_asking_ahead(
        pending.size(), kRowsAhead,
        [&](size_t i) {
          const uint64_t id = pending[i].id;
          if (id <= first || id >= last) return;
          table.prefetch_row(gapless ? id - first : interpolated_guess(0, table.count - 1, first, last, id));
        },
        [&](size_t i) {
          if (i == 0 || pending[i].id != pending[i - 1].id) previous = locate.find(pending[i].id);
          if (previous) {
            hit(pending[i], *previous);
            found[i] = true;
          }
        });
    return found;
  }
  uint64_t distinct = 0;
  for (size_t i = 0; i < pending.size(); ++i) distinct += (i == 0 || pending[i].id != pending[i - 1].id);
  const bool walk = find_rows_in_sorted_table(table.payload, table.offset, table.count, table.stride,
                                              distinct, pending.front().id, pending.back().id);
  if (walk) {
    uint64_t row = first_row_not_below(table.payload, table.offset, table.count, table.stride,
                                       pending.front().id);
    for (size_t i = 0; i < pending.size(); ++i) {
      while (row < table.count && table.key_at(row) < pending[i].id) ++row;
      if (row == table.count) break;
      if (table.key_at(row) == pending[i].id) {
        hit(pending[i], row);
        found[i] = true;
      }
    }
    return found;
  }
  // The first row each search will read, asked of memory for every id before any search runs:
  // the searches are independent, so their misses overlap instead of queueing.
  const uint64_t first = table.key_at(0);
  const uint64_t last = table.key_at(table.count - 1);
  for (const PositionedId& p : pending) {
    if (p.id <= first || p.id >= last) continue;
    const uint64_t row = interpolated_guess(0, table.count - 1, first, last, p.id);
    table.prefetch_row(row);
  }
  std::optional<uint64_t> previous;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i == 0 || pending[i].id != pending[i - 1].id) previous = table.bisect(pending[i].id);
    if (previous) {
      hit(pending[i], *previous);
      found[i] = true;
    }
  }
  return found;
}

void keep_unfound(std::vector<PositionedId>& pending, const std::vector<bool>& found) {
  size_t kept = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!found[i]) pending[kept++] = pending[i];
  }
  pending.resize(kept);
}

void drop_tombstoned(std::vector<PositionedId>& pending, const TombstoneMap& tombstones) {
  if (tombstones.empty()) return;
  std::erase_if(pending, [&](const PositionedId& p) { return tombstones.contains(p.id); });
}

// The EdgeRecords index: a u64 row count, then (edge id, record offset) rows.
SortedTable edge_index_table(const SegmentView& segment) {
  const ByteSpan payload = component_bytes(segment.edge_records);
  if (payload.size() < record_table::kCountSize) return {};
  return SortedTable{payload, record_table::kIndexAt, read_u64_at(payload, record_table::kCountAt),
                     record_table::kIndexEntrySize};
}

uint64_t edge_record_offset(const SortedTable& index, uint64_t row) {
  uint64_t at = 0;
  constexpr uint64_t kOffsetInTable = record_table::kIndexAt + record_table::kEntryOffsetAt;
  if (__builtin_mul_overflow(row, record_table::kIndexEntrySize, &at) ||
      __builtin_add_overflow(at, kOffsetInTable, &at)) {
    throw EngineError::corrupt_record("u64 offset overflow");
  }
  return read_u64_at(index.payload, at);
}

}  // namespace

void sort_pending_by_id(std::vector<PositionedId>& pending) {
  sort_pending(std::span<PositionedId>(pending),
               [](const PositionedId& a, const PositionedId& b) { return a.id < b.id; });
}

void segment_edge_records(const SegmentView& segment, std::vector<PositionedId>& pending,
                          std::span<std::optional<EdgeRecord>> results) {
  drop_tombstoned(pending, segment.edge_tombstones);
  if (pending.empty()) return;
  segment_get_edges_by_ids(segment, pending, results);
  std::erase_if(pending, [&](const PositionedId& p) { return results[p.position].has_value(); });
}

// The rows of `pending` in the segment's node metadata, read so that their misses overlap
// instead of following one another (the candidates of a find lie far apart): rows located, every
// row's metadata and then, when `records`, its record asked of memory at once, then
// read(position, row, metadata) for each in turn. The found leave `pending`. Without `kLabels`
// the metadata is the fixed entry alone (a NodeMetadataFields: no label run read or held).
template <bool kLabels = true, typename Read>
void read_pending_node_rows(const SegmentView& segment, std::vector<PositionedId>& pending,
                            bool records, Read&& read) {
  drop_tombstoned(pending, segment.node_tombstones);
  if (pending.empty()) return;
  const ByteSpan payload = component_bytes(segment.node_metadata);
  const std::optional<NodeMetadataHeader> header = parse_node_metadata_header(payload);
  if (!header || header->row_count == 0) return;
  const SortedTable table{payload, header->fixed_table_offset, header->row_count,
                          header->fixed_entry_size};
  if constexpr (!kLabels) {
    if (table.fits()) {
      // Every row lies inside the payload: each row's fixed entry is read as its search finds it,
      // while its lines are at hand, straight into the list the reads walk. No read can fail
      // before a later one the separate passes would have made first: the searches cannot fail,
      // and the entries are read in the same order.
      struct FieldsHit {
        size_t position = 0;
        uint64_t row = 0;
        NodeMetadataFields fields;
      };
      std::vector<FieldsHit> hits;
      hits.reserve(pending.size());
      const auto found = find_pending_rows(table, pending, [&](const PositionedId& p, uint64_t row) {
        FieldsHit& h = hits.emplace_back();
        h.position = p.position;
        h.row = row;
        // Built in its slot: a copy from a returned temporary reads it back in wide loads that
        // wait for the narrower stores that wrote it.
        ::new (static_cast<void*>(&h.fields)) NodeMetadataFields(read_node_metadata_fields(payload, *header, row));
      });
      const size_t n = hits.size();
      const auto visit = [&](size_t k) { read(hits[k].position, hits[k].row, hits[k].fields); };
      if (records) {
        visit_asking_ahead(n, kRowsAhead, [&](size_t k) { prefetch_node_record(segment, hits[k].fields); }, visit);
      } else {
        for (size_t k = 0; k < n; ++k) visit(k);
      }
      // One hit per pair found: a batch the segment holds whole (the commonest) leaves nothing.
      if (n == pending.size()) {
        pending.clear();
      } else {
        keep_unfound(pending, found);
      }
      return;
    }
  }
  struct Hit {
    size_t position = 0;
    uint64_t row = 0;
  };
  std::vector<Hit> hits;
  hits.reserve(pending.size());
  const auto found = find_pending_rows(table, pending, [&](const PositionedId& p, uint64_t row) {
    hits.push_back({p.position, row});
  });
  const size_t n = hits.size();
  std::vector<std::conditional_t<kLabels, NodeMetadataRow, NodeMetadataFields>> rows;
  rows.reserve(n);
  if constexpr (kLabels) {
    const auto ask_row = [&](size_t k) { prefetch_node_metadata_row(payload, *header, hits[k].row); };
    // Each row's label ids lie where its label offsets point: asked for once those have landed.
    visit_asking_ahead(n, kRowsAhead, ask_row,
                       [&](size_t k) { prefetch_node_label_ids(payload, *header, hits[k].row); });
    visit_asking_ahead(n, kRowsAhead, ask_row,
                       [&](size_t k) { rows.push_back(read_node_metadata_row(payload, *header, hits[k].row)); });
  } else {
    // The search has just read each row's key and asked for its fixed entry ahead of that: the
    // entry is not asked for again.
    for (size_t k = 0; k < n; ++k) rows.push_back(read_node_metadata_fields(payload, *header, hits[k].row));
  }
  const auto visit = [&](size_t k) { read(hits[k].position, hits[k].row, rows[k]); };
  if (records) {
    visit_asking_ahead(n, kRowsAhead, [&](size_t k) { prefetch_node_record(segment, rows[k]); }, visit);
  } else {
    for (size_t k = 0; k < n; ++k) visit(k);
  }
  keep_unfound(pending, found);
}

namespace {

// The tombstoned pairs of `pending` leave it, their slots deleted.
void mark_tombstoned_deleted(const SegmentView& segment, std::vector<PositionedId>& pending,
                             std::span<NodeMeta> results) {
  if (segment.node_tombstones.empty()) return;
  std::erase_if(pending, [&](const PositionedId& p) {
    if (!segment.node_tombstones.contains(p.id)) return false;
    results[p.position].state = kNodeMetaDeleted;
    return true;
  });
}

}  // namespace

void segment_node_metas(const SegmentView& segment, std::vector<PositionedId>& pending,
                        std::span<NodeMeta> results) {
  mark_tombstoned_deleted(segment, pending, results);
  // The rows are located and read as a batch, so that their misses overlap (an expansion's
  // endpoints lie all over the table); the found leave `pending`.
  read_pending_node_rows(segment, pending, false, [&](size_t at, uint64_t, const NodeMetadataRow& row) {
    fill_node_meta(results[at], row);
  });
}

void segment_node_liveness(const SegmentView& segment, std::vector<PositionedId>& pending,
                           std::span<NodeMeta> results) {
  mark_tombstoned_deleted(segment, pending, results);
  if (pending.empty()) return;
  const ByteSpan payload = component_bytes(segment.node_metadata);
  const std::optional<NodeMetadataHeader> header = parse_node_metadata_header(payload);
  if (!header || header->row_count == 0) return;
  const SortedTable table{payload, header->fixed_table_offset, header->row_count, header->fixed_entry_size};
  const auto found = find_pending_rows(table, pending, [&](const PositionedId& p, uint64_t) {
    results[p.position].state = kNodeMetaLive;
  });
  keep_unfound(pending, found);
}

void segment_hydrated_nodes(const SegmentView& segment, std::vector<PositionedId>& pending,
                            const NodeHydrationOptions& needs,
                            std::span<std::optional<HydratedNode>> results) {
  const NodeFieldRequest request{needs.props, needs.include_key, needs.include_created_at,
                                 needs.vectors};
  read_pending_node_rows(segment, pending, node_view_reads_record(request),
                         [&](size_t at, uint64_t row, const NodeMetadataRow& meta) {
                           NodeViewFields f = read_node_for_view(segment, row, meta, request);
                           HydratedNode h;
                           h.id = f.node_id;
                           h.labels = f.labels;
                           h.updated_at = f.updated_at;
                           h.weight = f.weight;
                           h.created_at = f.created_at;
                           h.key = std::move(f.key);
                           h.dense_vector = std::move(f.dense_vector);
                           h.sparse_vector = std::move(f.sparse_vector);
                           h.props = std::move(f.props);
                           results[at] = std::move(h);
                         });
}

void segment_node_selected_values(const SegmentView& segment, std::vector<PositionedId>& pending,
                                  std::span<const std::string> keys, std::span<NodeSelectedHead> heads,
                                  std::span<std::optional<PropValue>> values, bool labels) {
  // Read in the order segment_hydrated_nodes reads, so that it meets a damaged row or record
  // where hydration does.
  const size_t width = keys.size();
  const auto read = [&](size_t at, uint64_t, const auto& row) {
    if (width != 0) read_node_selected_values(segment, row, keys, values.subspan(at * width, width));
    NodeSelectedHead& head = heads[at];
    head.live = true;
    if constexpr (std::is_same_v<std::decay_t<decltype(row)>, NodeMetadataRow>) head.labels = row.labels;
    head.updated_at = row.updated_at;
    head.weight = row.weight;
  };
  // Without labels the heads keep the empty label sets they came with.
  if (labels) {
    read_pending_node_rows<true>(segment, pending, width != 0, read);
  } else {
    read_pending_node_rows<false>(segment, pending, width != 0, read);
  }
}

void segment_hydrated_edges(const SegmentView& segment, std::vector<PositionedId>& pending,
                            const EdgeHydrationOptions& needs,
                            std::span<std::optional<HydratedEdge>> results) {
  drop_tombstoned(pending, segment.edge_tombstones);
  if (pending.empty()) return;
  const SortedTable index = edge_index_table(segment);
  const EdgeFieldRequest request{needs.props, needs.include_created_at};
  const auto found = find_pending_rows(index, pending, [&](const PositionedId& p, uint64_t row) {
    EdgeViewFields f = read_edge_for_view(segment, row, edge_record_offset(index, row), request);
    HydratedEdge h;
    h.id = f.edge_id;
    h.from = f.from;
    h.to = f.to;
    h.label_id = f.label_id;
    h.weight = f.weight;
    h.updated_at = f.updated_at;
    h.valid_from = f.valid_from;
    h.valid_to = f.valid_to;
    h.created_at = f.created_at;
    h.props = std::move(f.props);
    results[p.position] = std::move(h);
  });
  keep_unfound(pending, found);
}

void segment_edge_cores(const SegmentView& segment, std::vector<PositionedId>& pending,
                        std::span<std::optional<EdgeCore>> results) {
  drop_tombstoned(pending, segment.edge_tombstones);
  if (pending.empty()) return;
  const SortedTable index = edge_index_table(segment);
  const auto found = find_pending_rows(index, pending, [&](const PositionedId& p, uint64_t row) {
    const EdgeMetadataRow r = read_edge_metadata_row(segment, row);
    results[p.position] =
        EdgeCore{r.edge_id, r.from, r.to, r.updated_at, r.valid_from, r.valid_to, r.label_id, r.weight};
  });
  keep_unfound(pending, found);
}

}  // namespace quarvelle
