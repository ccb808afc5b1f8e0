/*
 * Finds the k best nodes for a sparse query by dot product, keeping only scores above zero. A
 * small allowed set is resolved id by id; otherwise the memtables are scanned first and the
 * segments after them, newest to oldest. The scan path threads one shadow set through the sources:
 * each adds the ids it decides, and older segments skip those, so a stale version is never scored.
 * Both paths apply the same filter tests and feed one bounded heap, which is sorted at the end.
 */
#include "read/sparse_vector_search.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/interrupt.h"
#include "access/source_list.h"
#include "core/engine_error.h"
#include "core/vector_check.h"
#include "memtable/memtable_adjacency.h"
#include "read/prune_cutoff.h"
#include "read/vector_candidates.h"
#include "segment/node_metadata_layout.h"
#include "segment/sparse_postings.h"
#include "segment/vector_metadata_layout.h"

namespace quarvelle {

namespace {

// The collector's first reservation: a caller's k says how many hits may be kept, not how many
// there are, so it never sizes an allocation by itself.
constexpr uint64_t kTopKReserveChunk = 1024;

// Bit 1 of a node vector row's flags: the node carries a sparse vector.
constexpr uint8_t kSparseVectorFlag = 0x02;

[[noreturn]] void corrupt(std::string message) { throw EngineError::corrupt_record(std::move(message)); }

// State of one search. The query is held by reference and the tests point at the caller's allowed
// set, label filter and cutoffs, so all of these must outlive it.
struct SearchState {
  const SparseVector& query;
  SparseFilterTests tests;
  uint64_t k = 0;
  TopKHits collector;
};

// Scores one live memtable version. The filters run before the dot product, and a node without a
// sparse vector or with a score of zero or less is no hit.
void score_memtable_version(SearchState& s, uint64_t id, const NodeRecord& record) {
  if (s.tests.allowed != nullptr && !s.tests.allowed->contains(id)) return;
  if (!s.tests.admits_labels(record.labels, record.updated_at, record.weight)) return;
  if (!record.sparse_vector || record.sparse_vector->empty()) return;
  const float score = score_sparse_vector(s.query, *record.sparse_vector);
  if (score > 0.0f) push_top_k_hit(s.collector, s.k, id, score);
}

// --- candidate path: each allowed id resolved source by source ---

void run_candidate_path(SearchState& s, const SourceList& list, const AllowedSet& allowed) {
  std::vector<uint64_t> pending(allowed.begin(), allowed.end());
  std::sort(pending.begin(), pending.end());
  resolve_node_candidates(
      list, std::move(pending),
      [&](uint64_t id, const NodeRecord& record) { score_memtable_version(s, id, record); },
      [&](const SegmentView& segment, uint64_t id, uint64_t row) {
        // A segment without vector rows holds no vector for the node it decides.
        if (component_bytes(segment.node_vector_metadata).empty()) return;
        const NodeSparseVectorRow r = read_node_sparse_vector_row(segment, row);
        if (r.sparse_count == 0) return;
        if (!s.tests.admits_labels(r.row.labels, r.row.updated_at, r.row.weight)) return;
        const float score = score_sparse_vector_at(
            s.query, component_bytes(segment.node_sparse_vector_blob), r.sparse_offset,
            r.sparse_count);
        if (score > 0.0f) push_top_k_hit(s.collector, s.k, id, score);
      });
}

// --- scan path ---

void scan_memtables(SearchState& s, const SourceList& list, ShadowSet& shadow) {
  const uint64_t snapshot = list.visible_seq;
  std::vector<absl::flat_hash_set<uint64_t>> deleted;
  deleted.reserve(list.memtable_count());
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    // Deletions of all memtables are gathered before any live version is looked at. They are kept
    // per memtable because a deletion hides only versions in older ones: a node deleted in
    // memtable 2 but live in memtable 0 is still scored from memtable 0. The shadow set takes them
    // all, since every segment is older than every memtable.
    deleted.push_back(memtable_deleted_node_ids_at(list.memtable(i), snapshot));
    shadow.insert(deleted.back().begin(), deleted.back().end());
  }
  // Ids a newer memtable holds a live version of.
  NodeIdSet met;
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    const Memtable& memtable = list.memtable(i);
    // Held for the whole walk, because the record pointers taken from the slots are used inside
    // it.
    std::shared_lock guard(memtable.lock());
    memtable.contents().nodes.for_each([&](uint64_t id, const NodeSlot& slot) {
      const NodeRecord* record = visible_live_record(slot, snapshot);
      if (record == nullptr) return;
      // The newest memtable has nothing above it, so its versions need no check. For the others
      // the shadow set cannot serve as the test: it also holds deletions from this memtable and
      // older ones.
      if (i > 0) {
        if (met.contains(id)) return;
        for (size_t j = 0; j < i; ++j) {
          if (deleted[j].contains(id)) return;
        }
      }
      // Done before scoring, so that a version the filters reject still hides the older ones.
      // Otherwise a node that lost a label could match through its old state.
      shadow.insert(id);
      // No memtable follows the last one, so its ids need not be remembered here.
      if (i + 1 < list.memtable_count()) met.insert(id);
      score_memtable_version(s, id, *record);
    });
  }
}

// Room for the larger of 16 and a quarter of the segment's nodes, but never more entries than
// the segment's postings could fill: the node count is the payload's own word.
size_t accumulator_presize(const SegmentView& segment) {
  // With 40 nodes a quarter is 10, so 16 is used. With 4000 nodes 1000 are wanted, but postings
  // with bytes for only 300 entries cut that to 300.
  const uint64_t wanted = std::max<uint64_t>(16, segment.node_count / 4);
  const uint64_t fillable = component_bytes(segment.sparse_postings).size() / kSparsePostingEntrySize;
  return static_cast<size_t>(std::min(wanted, std::max<uint64_t>(16, fillable)));
}

// Works through the segments in list order, using postings where it can and stored vectors
// elsewhere. Accumulating scores does not touch the shadow set and may run in parallel; turning
// scores into hits reads and extends that set and must stay serial.
void scan_segments(SearchState& s, const SourceList& list, ShadowSet& shadow, tbb::task_arena* pool) {
  const std::span<const SegmentHandle> segments = list.segments;
  const size_t n = segments.size();
  size_t usable = 0;
  bool some_scan = false;
  for (const SegmentHandle& segment : segments) {
    if (sparse_postings_usable_now(*segment)) {
      ++usable;
    } else if (segment->sparse_vector_count > 0) {
      some_scan = true;
    }
  }
  // Fewer than two usable postings leave nothing to run side by side. This way holds one segment's
  // accumulator at a time.
  if (usable < 2 || some_scan) {
    for (size_t i = 0; i < n; ++i) {
      const SegmentView& segment = *segments[i];
      const bool more = i + 1 < n;
      NodeScoreMap accumulator;
      bool used = false;
      try {
        used = accumulate_segment_sparse_postings(segment, s.query, accumulator);
      } catch (const EngineError&) {
        // The segment is marked; its stored vectors answer instead.
        used = false;
      }
      if (used) {
        finish_segment_sparse_candidates(segment, accumulator, shadow, s.tests, s.collector, s.k, more);
      } else {
        scan_segment_sparse_vectors(segment, s.query, shadow, s.tests, s.collector, s.k, more);
      }
    }
    return;
  }
  struct Accumulated {
    NodeScoreMap scores;
    bool used = false;
  };
  // One slot per segment, sized up front, so that parallel tasks write to separate elements and
  // never move the vector.
  std::vector<Accumulated> filled(n);
  const auto fill = [&](size_t i) {
    const SegmentView& segment = *segments[i];
    filled[i].scores.reserve(accumulator_presize(segment));
    try {
      filled[i].used = accumulate_segment_sparse_postings(segment, s.query, filled[i].scores);
    } catch (const EngineError&) {
      filled[i].used = false;
      // Drops the scores gathered before the failure; with used false the segment is answered from
      // its stored vectors below.
      filled[i].scores = {};
    }
  };
  if (pool != nullptr) {
    pool->execute([&] { tbb::parallel_for(size_t{0}, n, fill); });
  } else {
    for (size_t i = 0; i < n; ++i) fill(i);
  }
  // List order matters here: each segment must see the ids that the newer ones put into the shadow
  // set.
  for (size_t i = 0; i < n; ++i) {
    const SegmentView& segment = *segments[i];
    const bool more = i + 1 < n;
    if (filled[i].used) {
      finish_segment_sparse_candidates(segment, filled[i].scores, shadow, s.tests, s.collector, s.k, more);
    } else {
      scan_segment_sparse_vectors(segment, s.query, shadow, s.tests, s.collector, s.k, more);
    }
    // Releases this segment's scores before the next one is finished instead of holding all maps
    // to the end.
    filled[i].scores = {};
  }
}

}  // namespace

// A null label filter and absent cutoffs each let every node pass.
bool SparseFilterTests::admits_labels(const NodeLabelSet& node_labels, int64_t updated_at,
                                      float weight) const {
  if (labels != nullptr && !label_filter_matches(*labels, node_labels)) return false;
  return !cutoffs || !is_pruned(*cutoffs, node_labels, updated_at, weight);
}

void reserve_top_k_hits(TopKHits& collector, uint64_t k) {
  collector.heap.reserve(static_cast<size_t>(std::min(k, kTopKReserveChunk)));
}

void push_top_k_hit(TopKHits& collector, uint64_t k, uint64_t node_id, float score) {
  if (k == 0) return;
  std::vector<VectorHit>& heap = collector.heap;
  const VectorHit hit{node_id, score};
  // Under hit_ranks_before the heap's largest element, its root, is the worst held hit.
  if (heap.size() < k) {
    heap.push_back(hit);
    std::push_heap(heap.begin(), heap.end(), hit_ranks_before);
    return;
  }
  // The root is the worst hit held, so one comparison settles whether a newcomer gets in. With k =
  // 2 and A, B held, B at the root, a hit ranking before B replaces it; one that ranks equal or
  // later is dropped.
  if (!hit_ranks_before(hit, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), hit_ranks_before);
  // pop_heap has moved the old root to the back, where it is overwritten without changing the
  // size.
  heap.back() = hit;
  std::push_heap(heap.begin(), heap.end(), hit_ranks_before);
}

// sort_heap needs the heap order that push_top_k_hit keeps, and leaves the best hit first. The
// vector is moved out, so the collector is spent afterwards.
std::vector<VectorHit> top_k_hits_into_sorted(TopKHits& collector) {
  std::sort_heap(collector.heap.begin(), collector.heap.end(), hit_ranks_before);
  return std::move(collector.heap);
}

// Walks both lists in step, so both must be ascending by dimension or matches are missed. Query
// (1, 2.0), (4, 3.0) against stored (2, 5.0), (4, 0.5) skips 1, then 2, and meets at 4 for a score
// of 1.5.
float score_sparse_vector(const SparseVector& query, std::span<const std::pair<uint32_t, float>> stored) {
  float score = 0.0f;
  size_t q = 0;
  size_t j = 0;
  while (q < query.size() && j < stored.size()) {
    if (query[q].first == stored[j].first) {
      score += query[q].second * stored[j].second;
      ++q;
      ++j;
    } else if (query[q].first < stored[j].first) {
      ++q;
    } else {
      ++j;
    }
  }
  return score;
}

// The same walk as score_sparse_vector, reading the stored entries straight from the segment's
// blob, where the list starts at byte `offset` and has `count` entries.
float score_sparse_vector_at(const SparseVector& query, ByteSpan blob, uint64_t offset,
                             uint64_t count) {
  using node_vector_metadata::kSparseEntrySize;
  using node_vector_metadata::kSparseWeightAt;
  float score = 0.0f;
  size_t q = 0;
  uint64_t j = 0;
  while (q < query.size() && j < count) {
    uint64_t at;
    // Offset and count come from stored data. A product or sum that wrapped around could land on
    // unrelated bytes inside the blob, so it is reported as corruption instead.
    if (__builtin_mul_overflow(j, kSparseEntrySize, &at) || __builtin_add_overflow(at, offset, &at)) {
      corrupt("u32 offset overflow");
    }
    const uint32_t dimension = read_u32_at(blob, at);
    if (at > ~uint64_t{0} - kSparseWeightAt) corrupt("f32 offset overflow");
    const float weight = read_f32_at(blob, at + kSparseWeightAt);
    if (query[q].first == dimension) {
      score += query[q].second * weight;
      ++q;
      ++j;
    } else if (query[q].first < dimension) {
      ++q;
    } else {
      ++j;
    }
  }
  return score;
}

NodeSparseVectorRow read_node_sparse_vector_row(const SegmentView& segment, uint64_t index) {
  const NodeVectorRow r = read_node_vector_location(segment, index);
  return {r.row, r.vectors.sparse_offset, r.vectors.sparse_len};
}

// Turns one segment's accumulated scores into hits. The postings carry no word on visibility, so
// shadowing, the allowed set, tombstones, labels and cutoffs are all applied here, with metadata
// read only for the ids still left.
void finish_segment_sparse_candidates(const SegmentView& segment, const NodeScoreMap& accumulator,
                                      ShadowSet& shadow, const SparseFilterTests& tests,
                                      TopKHits& collector, uint64_t k, bool more_follow) {
  std::vector<VectorHit> candidates;
  for (const auto& [id, score] : accumulator) {
    check_interrupt();
    // Written as a negated comparison so that a NaN score is dropped as well.
    if (!(score > 0.0f) || shadow.contains(id)) continue;
    if (tests.allowed != nullptr && !tests.allowed->contains(id)) continue;
    candidates.push_back({id, score});
  }
  // The map yields ids in no fixed order; sorting makes the metadata read below go through them
  // ascending.
  std::sort(candidates.begin(), candidates.end(),
            [](const VectorHit& a, const VectorHit& b) { return a.node_id < b.node_id; });
  std::erase_if(candidates, [&](const VectorHit& c) {
    if (!segment.node_tombstones.contains(c.node_id)) return false;
    // The deletion decides the node for older segments too.
    shadow.insert(c.node_id);
    return true;
  });
  if (!candidates.empty()) {
    std::vector<PositionedId> pairs;
    pairs.reserve(candidates.size());
    // Each id carries its index in candidates, which ties metas[i] to candidates[i] in the loop
    // below.
    for (size_t i = 0; i < candidates.size(); ++i) pairs.push_back({i, candidates[i].node_id});
    std::vector<NodeMeta> metas(candidates.size());
    read_node_selected_fields(segment, pairs, metas);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const NodeMeta& meta = metas[i];
      if (meta.state != kNodeMetaLive) continue;
      if (!tests.admits_labels(meta.labels, meta.updated_at, meta.weight)) continue;
      push_top_k_hit(collector, k, candidates[i].node_id, candidates[i].score);
    }
  }
  // Must follow the candidate checks: added earlier, the segment's own ids would shadow its own
  // nodes. With no older segment left the work is skipped.
  if (more_follow) add_segment_ids_to_shadow_set(segment, shadow);
}

// Scores a segment from its stored vectors, row by row. Metadata row i and vector row i belong to
// the same node. A segment with nothing to score still adds its ids to the shadow set, since its
// nodes may hide older versions that do have vectors.
void scan_segment_sparse_vectors(const SegmentView& segment, const SparseVector& query,
                                 ShadowSet& shadow, const SparseFilterTests& tests,
                                 TopKHits& collector, uint64_t k, bool more_follow) {
  const ByteSpan vector_rows = component_bytes(segment.node_vector_metadata);
  if (!query.empty() && segment.sparse_vector_count > 0 && !vector_rows.empty()) {
    const ByteSpan payload = component_bytes(segment.node_metadata);
    const std::optional<NodeMetadataHeader> h = parse_node_metadata_header(payload);
    // Without a parsed header the row count is 0, so the loop never dereferences `h`.
    const uint64_t rows = h ? h->row_count : 0;
    const ByteSpan blob = component_bytes(segment.node_sparse_vector_blob);
    std::vector<VectorHit> gathered;
    for (uint64_t i = 0; i < rows; ++i) {
      check_interrupt();
      const NodeMetadataRow row = read_node_metadata_row(payload, *h, i);
      const uint64_t id = row.node_id;
      if (segment.node_tombstones.contains(id) || shadow.contains(id)) continue;
      if (tests.allowed != nullptr && !tests.allowed->contains(id)) continue;
      const NodeVectorSlice slice = node_vector_metadata_slice(vector_rows, i);
      if ((slice.flags & kSparseVectorFlag) == 0 || slice.sparse_len == 0) continue;
      if (!tests.admits_labels(row.labels, row.updated_at, row.weight)) continue;
      const float score = score_sparse_vector_at(query, blob, slice.sparse_offset, slice.sparse_len);
      if (score > 0.0f) gathered.push_back({id, score});
    }
    // Hits are handed over only after the whole pass, so an exception midway leaves none of this
    // segment's hits in the collector.
    for (const VectorHit& hit : gathered) push_top_k_hit(collector, k, hit.node_id, hit.score);
  }
  if (more_follow) add_segment_ids_to_shadow_set(segment, shadow);
}

// The checks run in a fixed order: a missing sparse query throws even when k is 0, while k = 0
// returns before the vector itself is checked. No value means an empty result, not an error.
std::optional<SparseVector> prepare_sparse_vector_query(const VectorSearchRequest& request,
                                                       uint64_t k) {
  if (!request.sparse_query) {
    throw EngineError::invalid_operation(R"(vector_search(mode="sparse") requires sparse_query)");
  }
  if (k == 0) return std::nullopt;
  return check_sparse_vector(*request.sparse_query);
}

std::vector<VectorHit> sparse_vector_search(const ReadView& view, const VectorSearchRequest& request,
                                            uint64_t k, const AllowedSet* allowed,
                                            tbb::task_arena* pool) {
  const std::optional<SparseVector> query = prepare_sparse_vector_query(request, k);
  if (!query) return {};
  // Declared here because the tests keep only a span into it, which must stay valid until the
  // search ends.
  std::vector<PruneCutoff> cutoffs;
  const bool pruning = !view.sources->prune_policies.empty();
  if (pruning) cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  SearchState s{*query, {}, k, {}};
  s.tests.allowed = allowed;
  s.tests.labels = &request.label_filter;
  if (pruning) s.tests.cutoffs = std::span<const PruneCutoff>(cutoffs);
  reserve_top_k_hits(s.collector, k);
  const SourceList list = source_list_of(view);
  // Resolving ids one by one pays off only for a small set. A larger set goes through the scan,
  // where s.tests.allowed still filters each node.
  if (allowed != nullptr && allowed->size() <= kSparseCandidatePathMaxIds) {
    run_candidate_path(s, list, *allowed);
  } else {
    ShadowSet shadow;
    scan_memtables(s, list, shadow);
    scan_segments(s, list, shadow, pool);
  }
  return top_k_hits_into_sorted(s.collector);
}

}  // namespace quarvelle
