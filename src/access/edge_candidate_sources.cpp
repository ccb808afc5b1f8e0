/*
 * Estimates how many edges a condition could match and streams edge ids out of single sources. The
 * estimates walk the source list, add one count per memtable or segment with saturating sums, and
 * fall back to a wider count when an index is barred, cannot answer or turns out damaged. They add
 * up sources without removing edges held by several, so they serve as sizes and not as exact
 * results. The stream classes hold a position in one source and give one id per call, leaving the
 * merging of sources to their user.
 */
#include "access/edge_candidate_sources.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "access/merged_read.h"
#include "access/posting_cursors.h"
#include "memtable/memtable_edge_probes.h"
#include "memtable/memtable_probes.h"
#include "segment/adjacency_reads.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The comparison is made before adding, so it cannot wrap itself: with b = 5, any a above the
// maximum minus 5 gives the maximum.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The memtable counters take this form of the window, while the segment index probes take the
// flags as they are.
template <typename T>
EdgeFieldRange<T> field_range_of(const RangeBoundFlags<T>& w) {
  return {w.lower, w.lower_inclusive, w.upper, w.upper_inclusive};
}

// Memtable counts plus one count per segment; nothing when some segment cannot answer.
template <typename MemtableCount, typename SegmentCount>
std::optional<uint64_t> index_count(const SourceList& list, MemtableCount memtable_count,
                                    SegmentCount segment_count) {
  // A segment that cannot answer ends the walk, and the partial total is discarded, so a caller
  // gets either the sum over the whole list or nothing.
  uint64_t total = 0;
  bool answered = true;
  for_each_source(list, [&](const auto& source) {
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      total = add_sat(total, memtable_count(source.memtable(), source.snapshot()));
    } else {
      const std::optional<uint64_t> n = segment_count(source.segment());
      if (!n) answered = false;
      if (n) total = add_sat(total, *n);
    }
    return answered;
  });
  if (!answered) return std::nullopt;
  return total;
}

// The narrowest count that needs no field index: the edges of the label when one is given, else
// all edges.
CandidateEstimate field_fallback(const SourceList& list, std::optional<uint32_t> label_id) {
  if (label_id) return estimate_edge_label_count(list, *label_id);
  return CandidateEstimate::counted(total_edge_count(list));
}

}  // namespace

// The memtable count takes no snapshot, unlike the label and field counts. An edge held by two
// sources adds to both of their counts.
uint64_t total_edge_count(const SourceList& list) {
  uint64_t total = 0;
  for_each_source(list, [&](const auto& source) {
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      total = add_sat(total, memtable_live_edge_count(source.memtable()));
    } else {
      total = add_sat(total, source.segment().edge_count);
    }
    return true;
  });
  return total;
}

// Segment counts are stored fields, so they are added first, and a memtable is asked only while
// the total is still short. For n = 100, segments of 60 and 50 edges settle it without touching a
// memtable; n = 0 is reached at once.
bool total_edge_count_reaches(const SourceList& list, uint64_t n) {
  uint64_t total = 0;
  for (const SegmentHandle& segment : list.segments) total = add_sat(total, segment->edge_count);
  for (size_t m = 0; m < list.memtable_count() && total < n; ++m) {
    total = add_sat(total, memtable_live_edge_count(list.memtable(m)));
  }
  return total >= n;
}

CandidateEstimate estimate_edge_label_count(const SourceList& list, uint32_t label_id) {
  uint64_t total = 0;
  // Starts at 2 and rises to 3 as soon as one memtable gives a bound that is not exact; it never
  // goes back down.
  uint8_t staleness = 2;
  try {
    for_each_source(list, [&](const auto& source) {
      if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
        const PostingBound b =
            memtable_edge_label_posting_count(source.memtable(), label_id, source.snapshot());
        total = add_sat(total, b.count);
        if (!b.exact) staleness = 3;
      } else {
        const auto range =
            label_index_postings(component_bytes(source.segment().edge_label_index), label_id);
        // A segment whose index has no postings for the label adds nothing, which is not a
        // failure.
        if (range) total = add_sat(total, range->count);
      }
      return true;
    });
  } catch (const EngineError&) {
    // A damaged label index must not fail planning: the estimate falls back to every edge.
    return CandidateEstimate::counted(total_edge_count(list));
  }
  return CandidateEstimate::counted(total, staleness);
}

CandidateEstimate estimate_endpoint_edge_candidates(const SourceList& list,
                                                    std::span<const uint64_t> endpoints,
                                                    Direction direction,
                                                    const EdgeLabelFilter& labels) {
  return estimate_endpoint_edge_candidates(list, endpoints, direction, labels, nullptr);
}

namespace {

// Memtable nodes bounded per hold of its lock.
constexpr size_t kBoundBatch = 256;

// Shared body of the endpoint estimates. It sums the adjacency counts of the distinct endpoints
// over the sources, may keep the segment rows it found for later execution, and may stop early.
// The wrappers below pass either found or stop_at but not both, so kept rows are not cut short by
// a limit.
CandidateEstimate endpoint_edge_estimate(const SourceList& list, std::span<const uint64_t> endpoints,
                                         Direction direction, const EdgeLabelFilter& labels,
                                         FoundEndpointRows* found, std::optional<uint64_t> stop_at) {
  // Without a limit this is false for any total, and the walk covers every source.
  const auto reached = [&](uint64_t total) { return stop_at && total >= *stop_at; };
  // Most estimates are of one node or a few: their list stays inline.
  absl::InlinedVector<uint64_t, 8> nodes(endpoints.begin(), endpoints.end());
  // A frontier arrives sorted and distinct as a rule: checking is cheaper than sorting again.
  if (!std::is_sorted(nodes.begin(), nodes.end())) std::sort(nodes.begin(), nodes.end());
  // An endpoint given twice would otherwise have its edges counted twice. This removes only
  // neighbouring repeats, hence the sort before it.
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  uint64_t total = 0;
  uint8_t staleness = 2;
  if (found != nullptr) {
    found->segments.reserve(list.segments.size());
    found->rows.reserve(list.segments.size());
  }
  try {
    // Inside the guard: the first search of an index builds its fence, which reads the index.
    prefetch_endpoint_rows(list, nodes, direction);
    for_each_source(list, [&](const auto& source) {
      if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
        // A batch of nodes per hold of the memtable's lock.
        for (size_t start = 0; start < nodes.size(); start += kBoundBatch) {
          const std::span<const uint64_t> batch =
              std::span<const uint64_t>(nodes).subspan(start, std::min(kBoundBatch, nodes.size() - start));
          // Each direction skips the opposite side, and Both skips neither. An edge joining two of
          // the endpoints can then count once from each end.
          for (const bool outgoing : {true, false}) {
            if (direction == (outgoing ? Direction::Incoming : Direction::Outgoing)) continue;
            const AdjacencyBound b =
                memtable_adjacency_bound_sum(source.memtable(), batch, outgoing, labels, source.snapshot());
            total = add_sat(total, b.count);
            if (!b.exact) staleness = 3;
          }
          // Checked after each batch too, so a large endpoint list can stop in the middle of a
          // memtable.
          if (reached(total)) return false;
        }
      } else if (found == nullptr) {
        // The rows' counts alone: no cursor is made for a count that keeps none.
        total = add_sat(total, adjacency_posting_count(source.segment(), nodes, direction, labels));
      } else {
        std::vector<AdjacencyPostingCursor> rows =
            adjacency_for_nodes(source.segment(), nodes, direction, labels);
        // The cursors have not been read from yet, so what remains is the full posting count of
        // each row.
        for (const AdjacencyPostingCursor& c : rows) total = add_sat(total, c.remaining);
        // The rows' postings are what an execution from them reads first: asked of memory
        // now, they load while the plan is made.
        const SegmentView& segment = source.segment();
        // Must come before the rows are moved into found below, as it reads the cursors.
        for (const AdjacencyPostingCursor& c : rows) {
          prefetch_adjacency_postings(
              component_bytes(c.direction == 1 ? segment.adj_in_postings : segment.adj_out_postings),
              AdjacencyIndexRow{c.node_id, c.label, c.position, static_cast<uint32_t>(c.remaining)});
        }
        // Entries at the same index in segments and rows belong together. The segment is kept as a
        // plain pointer, so found is usable only while the list's segments stay alive.
        found->segments.push_back(&source.segment());
        found->rows.push_back(std::move(rows));
      }
      return !reached(total);
    });
  } catch (const EngineError&) {
    // Segments handled before the error have already left rows here. They are cleared so that no
    // one executes from an incomplete set.
    if (found != nullptr) *found = FoundEndpointRows{};
    return CandidateEstimate::counted(total_edge_count(list));
  }
  // Stored only after the walk succeeded: the sorted, distinct nodes rather than the endpoints as
  // given, with the direction and labels the rows were found for.
  if (found != nullptr) {
    found->nodes.assign(nodes.begin(), nodes.end());
    found->direction = direction;
    if (labels) found->labels.emplace(labels->begin(), labels->end());
  }
  return CandidateEstimate::counted(total, staleness);
}

}  // namespace

CandidateEstimate estimate_endpoint_edge_candidates(const SourceList& list,
                                                    std::span<const uint64_t> endpoints,
                                                    Direction direction,
                                                    const EdgeLabelFilter& labels,
                                                    FoundEndpointRows* found) {
  return endpoint_edge_estimate(list, endpoints, direction, labels, found, std::nullopt);
}

// The count may be partial. With a limit of 10 and sources of 7, 6 and 20 edges, the walk stops at
// 13 and the third source is not read. A result below the limit covers all sources.
CandidateEstimate estimate_endpoint_edge_candidates_up_to(const SourceList& list,
                                                          std::span<const uint64_t> endpoints,
                                                          Direction direction,
                                                          const EdgeLabelFilter& labels, uint64_t stop_at) {
  return endpoint_edge_estimate(list, endpoints, direction, labels, nullptr, stop_at);
}

// Sums the memtables' weight counts and the segments' weight index probes. If one segment gives no
// answer, the whole estimate becomes the label or total count, which ignores the window.
CandidateEstimate estimate_edge_weight_candidates(const SourceList& list,
                                                  std::optional<uint32_t> label_id,
                                                  const RangeBoundFlags<float>& window,
                                                  bool index_allowed) {
  if (!index_allowed) return field_fallback(list, label_id);
  const EdgeFieldRange<float> range = field_range_of(window);
  const auto total = index_count(
      list,
      [&](const Memtable& m, uint64_t snapshot) {
        return memtable_count_edges_by_weight(m, snapshot, label_id, range);
      },
      [&](const SegmentView& s) { return edge_weight_index_probe(s, label_id, window); });
  if (!total) return field_fallback(list, label_id);
  return CandidateEstimate::counted(*total);
}

// Works as the weight estimate does, with the field choosing both the memtable counter and the
// segment index, so the two must stay matched when a field is added.
CandidateEstimate estimate_edge_time_candidates(const SourceList& list, EdgeTimeField field,
                                                std::optional<uint32_t> label_id,
                                                const RangeBoundFlags<int64_t>& window,
                                                bool index_allowed) {
  if (!index_allowed) return field_fallback(list, label_id);
  const EdgeFieldRange<int64_t> range = field_range_of(window);
  const auto total = index_count(
      list,
      [&](const Memtable& m, uint64_t snapshot) {
        switch (field) {
          case EdgeTimeField::UpdatedAt:
            return memtable_count_edges_by_updated_at(m, snapshot, label_id, range);
          case EdgeTimeField::ValidFrom:
            return memtable_count_edges_by_valid_from(m, snapshot, label_id, range);
          // Leaves the switch for the return below it, which gives the lambda a value on every
          // path.
          case EdgeTimeField::ValidTo: break;
        }
        return memtable_count_edges_by_valid_to(m, snapshot, label_id, range);
      },
      [&](const SegmentView& s) {
        return edge_time_index_probe(s, edge_time_index_name(field), label_id, window);
      });
  if (!total) return field_fallback(list, label_id);
  return CandidateEstimate::counted(*total);
}

// Positions number the memtables first and then the segments. With two memtables, position 3 asks
// both memtables and then the segments before segment 1, which is segment 0 alone.
bool edge_known_before_source(const SourceList& list, uint64_t edge_id, size_t position) {
  const size_t memtables = list.memtable_count();
  for (size_t m = 0; m < std::min(position, memtables); ++m) {
    if (MemtableSource(list.memtable(m), list.visible_seq).knows_edge(edge_id)) return true;
  }
  // Position 2 in that example is the first segment, with only memtables before it. Returning here
  // also keeps the subtraction below from wrapping.
  if (position <= memtables) return false;
  return edge_known_before_segment(list, edge_id, position - memtables);
}

std::vector<uint64_t> collect_time_range_candidates(const SourceList& list, uint32_t label_id,
                                                    int64_t lower, int64_t upper, uint64_t limit) {
  std::vector<uint64_t> ids;
  // A reversed range or a zero limit gives an empty list before any cursor is opened; equal bounds
  // still search.
  if (upper < lower || limit == 0) return ids;
  MergingIdCursor merged(node_time_range_cursors(list, label_id, lower, upper));
  // Ids are taken in the order of the merged cursor, so the limit keeps the first ones and leaves
  // the rest unread.
  while (merged.valid() && ids.size() < limit) {
    ids.push_back(merged.id());
    merged.next();
  }
  return ids;
}

// --- streams ---

std::vector<EdgeLabelSource> EdgeLabelSource::open_all(const SourceList& list, uint32_t label_id) {
  std::vector<EdgeLabelSource> sources;
  for_each_source(list, [&](const auto& source) {
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      sources.emplace_back(source.memtable(), source.snapshot(), label_id);
    } else {
      const auto range =
          label_index_postings(component_bytes(source.segment().edge_label_index), label_id);
      // A segment without the label gets no stream, so an index into the result is not a position
      // in the source list.
      if (range) sources.emplace_back(source.segment(), range->offset, range->count);
    }
    return true;
  });
  return sources;
}

// Keeps a pointer to the memtable, which must outlive the stream. The empty last id means that
// nothing has been returned yet.
EdgeLabelSource::EdgeLabelSource(const Memtable& memtable, uint64_t snapshot, uint32_t label_id)
    : state_(InMemtable{MemtableIdCursor{std::nullopt, &memtable, snapshot}, label_id}) {}

EdgeLabelSource::EdgeLabelSource(const SegmentView& segment, uint64_t start, uint64_t count)
    : state_(InSegment{&segment, start, count, 0}) {}

// A memtable is searched again on each call for the id after the last one returned, so no iterator
// is held between calls. A segment is read by index instead, eight bytes per id.
std::optional<uint64_t> EdgeLabelSource::next() {
  if (auto* m = std::get_if<InMemtable>(&state_)) {
    const auto id = memtable_next_edge_label_id(*m->at.memtable, m->label_id, m->at.last, m->at.snapshot);
    if (id) m->at.last = id;
    return id;
  }
  auto& s = std::get<InSegment>(state_);
  if (s.next >= s.count) return std::nullopt;
  const ByteSpan payload = component_bytes(s.segment->edge_label_index);
  // Keeps the offset sum from wrapping round to a valid looking place. With start 100 and next 3,
  // the read is at 124.
  if (s.next > (kU64Max - s.start) / 8) throw EngineError::corrupt_record("u64 offset overflow");
  const uint64_t id = read_u64_at(payload, s.start + 8 * s.next);
  // Advanced only after the read, so a read that throws leaves the position where it was.
  ++s.next;
  return id;
}

// Unlike the label streams, every source gets one here, even if it turns out empty, so indexes
// match positions in the list.
std::vector<EdgeIdSource> EdgeIdSource::open_all(const SourceList& list) {
  std::vector<EdgeIdSource> sources;
  for_each_source(list, [&](const auto& source) {
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      sources.emplace_back(source.memtable(), source.snapshot());
    } else {
      sources.emplace_back(source.segment());
    }
    return true;
  });
  return sources;
}

EdgeIdSource::EdgeIdSource(const Memtable& memtable, uint64_t snapshot)
    : state_(MemtableIdCursor{std::nullopt, &memtable, snapshot}) {}

EdgeIdSource::EdgeIdSource(const SegmentView& segment) : state_(InSegment{&segment, 0}) {}

// Follows the same pattern as the label stream: the memtable resumes after the last id, and the
// segment steps through its metadata rows up to the count stored at their head.
std::optional<uint64_t> EdgeIdSource::next() {
  if (auto* m = std::get_if<MemtableIdCursor>(&state_)) {
    const auto id = memtable_next_edge_id(*m->memtable, m->last, m->snapshot);
    // At the end the last id is kept rather than cleared, since an empty one would start the
    // stream over on the next call.
    if (id) m->last = id;
    return id;
  }
  auto& s = std::get<InSegment>(state_);
  if (s.next_row >= leading_count(s.segment->edge_metadata)) return std::nullopt;
  const uint64_t id = read_edge_metadata_row(*s.segment, s.next_row).edge_id;
  ++s.next_row;
  return id;
}

}  // namespace quarvelle
