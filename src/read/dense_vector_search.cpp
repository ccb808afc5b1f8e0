/*
 * Finds the top k in stages that share taken_ (ids already considered), memtable_shadow_ (ids the
 * memtables decide) and hits_. A small enough allowed set is scored id by id and ends the search.
 * Otherwise memtable nodes are scored first, then segments without a usable graph are scanned,
 * then graph searches propose ids that are rescored. The order matters: the memtable step fills
 * the shadow that the segment scans test, and the threshold pass needs a sorted hits_ with at
 * least k entries. The free functions below do the scoring and record reading for these stages.
 */
#include "read/dense_vector_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include <fmt/format.h>

#include "core/interrupt.h"
#include "core/dense_math.h"
#include "core/engine_error.h"
#include "core/vector_check.h"
#include "dense_hnsw/hnsw_search.h"
#include "memtable/memtable_adjacency.h"
#include "read/dense_point_blocks.h"
#include "read/pool_jobs.h"
#include "read/prune_cutoff.h"
#include "read/vector_candidates.h"
#include "segment/dense_vector_slice.h"
#include "segment/vector_metadata_layout.h"

namespace quarvelle {

namespace {

// Bit 0 of a node vector row's flags: the node carries a dense vector.
constexpr uint8_t kDenseVectorFlag = 0x01;
// Used when the request names no ef_search. The starting ef is the largest of this or the
// requested value, k and kMinEf: no request with k = 200 gives 200, and ef_search = 4 with k = 3
// gives 8.
constexpr uint64_t kDefaultEf = 128;
constexpr uint64_t kMinEf = 8;

// Both sums come from one walk over the shared prefix, so stored_norm leaves out elements of the
// stored vector past the query's length.
struct DotAndNorm {
  float dot = 0.0f;
  float stored_norm = 0.0f;
};

// dot(q, v) and |v| over the first min(|q|, |v|) elements.
DotAndNorm dot_and_norm(std::span<const float> query, std::span<const float> stored) {
  const size_t n = std::min(query.size(), stored.size());
  float dot = 0.0f;
  float squares = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += query[i] * stored[i];
    squares += stored[i] * stored[i];
  }
  return {dot, std::sqrt(squares)};
}

// A segment whose graph the search walks, in source-list order.
struct HnswEntry {
  const SegmentView* segment = nullptr;
  // Indexes list_.segments. The segments before it are the newer ones whose ids must shadow this
  // one when its rows are scanned.
  size_t position = 0;  // among the view's segments
  // Taken once from the graph header. An ef at or above it makes the graph search count as
  // exhaustive.
  uint64_t point_count = 0;
};

// A one-shot search: run() moves hits_ out. query_ and labels_ refer into the request, so the
// request must outlive the object. cutoffs_ views cutoff_list_, so a copied object would still
// point at the first one's list.
class DenseSearch {
 public:
  DenseSearch(const ReadView& view, const VectorSearchRequest& request, uint64_t k,
              const AllowedSet* allowed, tbb::task_arena* pool)
      : list_(source_list_of(view)),
        query_(*request.dense_query),
        metric_(view.sources->dense_vector->metric),
        labels_(request.label_filter),
        ef_search_(request.ef_search),
        k_(k),
        allowed_(allowed),
        pool_(pool) {
    // The clock is read once, so every row of this search is judged against the same moment.
    // Without policies cutoffs_ stays unset, which admits() takes as nothing to prune.
    if (!view.sources->prune_policies.empty()) {
      cutoff_list_ = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
      cutoffs_ = std::span<const PruneCutoff>(cutoff_list_);
    }
    for (size_t i = 0; i < list_.segments.size(); ++i) {
      const SegmentView& segment = *list_.segments[i];
      // The flag is loaded with acquire before the header is looked at. A segment that fails
      // either test stays out of hnsw_, and segment_pass() then scans its rows instead.
      if (segment.dense_hnsw_available.load(std::memory_order_acquire) &&
          segment.dense_hnsw_header) {
        hnsw_.push_back({&segment, i, segment.dense_hnsw_header->point_count});
      }
    }
  }

  std::vector<VectorHit> run() {
    // score() already returns hits in hit order, so the cut to k can follow at once. None of the
    // shared state is touched on this path.
    if (allowed_ != nullptr && direct_path_applies()) {
      std::vector<VectorHit> hits = score(*allowed_);
      return first_k(std::move(hits));
    }
    collect_memtable_candidates();
    hits_ = score(taken_);
    // Must be set before segment_pass(), because scan_segment() passes it to the scorer. score()
    // works out its own norm and does not depend on it.
    if (metric_ == DenseVectorMetric::Cosine) query_norm_ = dense_query_norm(query_);
    segment_pass();
    sort_hits(hits_);
    // With no graph to search, every source has been scored exactly and the sorted hits are final.
    if (hnsw_.empty()) return first_k(std::move(hits_));
    return hnsw_passes();
  }

 private:
  // A null set means no restriction, while an empty set admits no id at all.
  bool allowed_id(uint64_t id) const { return allowed_ == nullptr || allowed_->contains(id); }

  bool admits(const NodeLabelSet& labels, int64_t updated_at, float weight) const {
    if (!label_filter_matches(labels_, labels)) return false;
    return !cutoffs_ || !is_pruned(*cutoffs_, labels, updated_at, weight);
  }

  std::vector<VectorHit> score(const NodeIdSet& ids) const {
    return score_dense_candidates(list_, ids, query_, metric_, labels_, cutoffs_);
  }

  // Cuts from the end, so the hits must be in hit order already. The cast cannot lose bits, since
  // k_ is below the vector's size when it runs.
  std::vector<VectorHit> first_k(std::vector<VectorHit> hits) const {
    if (hits.size() > k_) hits.resize(static_cast<size_t>(k_));
    return hits;
  }

  // Every visible live memtable version with a dense vector, plus every segment's dense count.
  bool direct_path_applies() const {
    // A small set returns before the count below, which would walk every memtable under its lock.
    if (allowed_->size() < kDenseDirectPathIds) return true;
    uint64_t total = 0;
    for (size_t i = 0; i < list_.memtable_count(); ++i) {
      const Memtable& memtable = list_.memtable(i);
      std::shared_lock guard(memtable.lock());
      memtable.contents().nodes.for_each([&](uint64_t, const NodeSlot& slot) {
        const NodeRecord* record = visible_live_record(slot, list_.visible_seq);
        if (record != nullptr && record->dense_vector) ++total;
      });
    }
    for (const SegmentHandle& segment : list_.segments) total += segment->dense_vector_count;
    // A node held by several sources is counted once for each, so total can exceed the number of
    // distinct nodes. The division rounds down: with 3000 allowed ids, a total of 60000 gives 3000
    // and takes the direct path, while 59999 gives 2999 and does not.
    return allowed_->size() <= total / 20;
  }

  void collect_memtable_candidates() {
    const uint64_t snapshot = list_.visible_seq;
    const absl::flat_hash_set<uint64_t> active_deleted =
        memtable_deleted_node_ids_at(list_.memtable(0), snapshot);
    // Deleted ids enter the shadow too, or a segment's older row of a deleted node would be scored
    // as if it were live.
    memtable_shadow_.insert(active_deleted.begin(), active_deleted.end());
    NodeIdSet active_live;
    for (size_t i = 0; i < list_.memtable_count(); ++i) {
      const Memtable& memtable = list_.memtable(i);
      if (i > 0) {
        for (const uint64_t id : memtable_deleted_node_ids_at(memtable, snapshot)) {
          memtable_shadow_.insert(id);
        }
      }
      std::shared_lock guard(memtable.lock());
      memtable.contents().nodes.for_each([&](uint64_t id, const NodeSlot& slot) {
        const NodeRecord* record = visible_live_record(slot, snapshot);
        if (record == nullptr) return;
        // Done before the vector and label tests on purpose. A memtable version without a vector,
        // or with other labels, still decides the node, so its older segment rows must stay
        // hidden.
        memtable_shadow_.insert(id);
        // Memtable 0 settles its ids for all the others. Between the remaining memtables no such
        // check is made, so taken_ may hold an id that a newer one of them deleted or changed;
        // score() resolves each id by its newest source and gives no hit for those that fail
        // there.
        if (i == 0) {
          active_live.insert(id);
        } else if (active_deleted.contains(id) || active_live.contains(id)) {
          return;
        }
        // Prune cutoffs are not tested here. score() applies them when it resolves the id.
        if (record->dense_vector && label_filter_matches(labels_, record->labels) &&
            allowed_id(id)) {
          taken_.insert(id);
        }
      });
    }
  }

  // Scores the rows of one segment that no newer source decides; in row order.
  std::vector<VectorHit> scan_segment(const SegmentView& segment, const ShadowSet& shadow) const {
    std::vector<VectorHit> out;
    const ByteSpan payload = component_bytes(segment.node_metadata);
    if (payload.size() < 8) return out;
    const std::optional<NodeMetadataHeader> h = parse_node_metadata_header(payload);
    if (!h || h->row_count == 0) return out;
    const ByteSpan vector_rows = component_bytes(segment.node_vector_metadata);
    const ByteSpan blob = component_bytes(segment.node_dense_vector_blob);
    for (uint64_t r = 0; r < h->row_count; ++r) {
      check_interrupt();
      const NodeMetadataRow row = read_node_metadata_row(payload, *h, r);
      const uint64_t id = row.node_id;
      // The segment's own tombstones count as well, since a deleted node's metadata row can still
      // be present. These id tests come before the vector row is read.
      if (segment.node_tombstones.contains(id) || shadow.contains(id) || !allowed_id(id)) continue;
      if (vector_rows.empty()) continue;
      const NodeVectorSlice slice = node_vector_metadata_slice(vector_rows, r);
      // The row needs both the flag and a nonzero length. Without either there is nothing to
      // score.
      if ((slice.flags & kDenseVectorFlag) == 0 || slice.dense_len == 0) continue;
      if (!admits(row.labels, row.updated_at, row.weight)) continue;
      out.push_back({id, score_dense_vector_at(metric_, query_, query_norm_, blob,
                                               slice.dense_offset, slice.dense_len)});
    }
    return out;
  }

  void take_scan_hits(std::vector<VectorHit> scanned) {
    for (const VectorHit& hit : scanned) {
      // The insert is what keeps a node from entering hits_ twice, here and when a graph proposes
      // the same id later.
      if (taken_.insert(hit.node_id).second) hits_.push_back(hit);
    }
  }

  bool in_hnsw_list(size_t position) const {
    return std::any_of(hnsw_.begin(), hnsw_.end(),
                       [&](const HnswEntry& e) { return e.position == position; });
  }

  void segment_pass() {
    // Starts as a copy, because memtable_shadow_ itself must stay free of segment ids:
    // scan_segment_dense_vectors() builds a different shadow from it.
    ShadowSet shadow = memtable_shadow_;
    const size_t n = list_.segments.size();
    for (size_t i = 0; i < n; ++i) {
      check_interrupt();
      const SegmentView& segment = *list_.segments[i];
      if (segment.dense_vector_count != 0 && !in_hnsw_list(i)) {
        take_scan_hits(scan_segment(segment, shadow));
      }
      // Runs for segments that were not scanned too. A graph segment or one without vectors may
      // hold the newer version of a node whose old vector lies further down the list. The last
      // segment has nothing older to hide.
      if (i + 1 < n) add_segment_ids_to_shadow_set(segment, shadow);
    }
  }

  // The fallback for a segment whose graph search failed: its rows, shadowed by the memtables
  // and every newer segment.
  void scan_segment_dense_vectors(size_t position) {
    const SegmentView& segment = *list_.segments[position];
    if (segment.dense_vector_count == 0) return;
    // The running shadow of segment_pass() is gone by now, so it is rebuilt: for position 2 it
    // holds the memtables' ids plus those of segments 0 and 1.
    ShadowSet shadow = memtable_shadow_;
    for (size_t i = 0; i < position; ++i) add_segment_ids_to_shadow_set(*list_.segments[i], shadow);
    take_scan_hits(scan_segment(segment, shadow));
  }

  // Each round searches every graph with the current ef, rescores the new proposals and then ends
  // in one of three ways: all graphs were exhausted, too few hits lead to a larger ef, or k hits
  // allow the threshold pass.
  std::vector<VectorHit> hnsw_passes() {
    uint64_t ef = std::max({ef_search_.value_or(kDefaultEf), k_, kMinEf});
    const uint64_t unbounded = std::numeric_limits<uint64_t>::max();
    while (true) {
      check_interrupt();
      std::vector<bool> exhaustive(hnsw_.size(), false);
      std::vector<std::vector<HnswHit>> proposals(hnsw_.size());
      std::vector<std::exception_ptr> errors;
      // Each job writes only its own slot of proposals, and the results are merged afterwards in
      // entry order, so the outcome does not depend on how the jobs were scheduled.
      run_per_entry(pool_, hnsw_.size(), errors, [&](size_t i) {
        const HnswEntry& entry = hnsw_[i];
        const uint64_t m = std::min(entry.point_count, ef);
        if (m == 0) return;
        if (allowed_ != nullptr) {
          proposals[i] = search_segment_hnsw_filtered(
              *entry.segment, query_, m, m, [&](uint64_t id) { return allowed_->contains(id); });
        } else {
          proposals[i] = search_segment_hnsw(*entry.segment, query_, m, m);
        }
      });
      NodeIdSet candidates;
      for (size_t i = 0; i < hnsw_.size(); ++i) {
        const HnswEntry& entry = hnsw_[i];
        // True when the search could cover the whole graph: with ef = 128, a graph of 100 points
        // is exhaustive and one of 1000 is not. It is set outside the parallel part because
        // vector<bool> packs its elements into shared words, where concurrent writes would race.
        exhaustive[i] = ef >= entry.point_count;
        if (errors[i]) {
          // The graph is disabled now; the segment's rows answer instead.
          exhaustive[i] = true;
          scan_segment_dense_vectors(entry.position);
          continue;
        }
        for (const HnswHit& hit : proposals[i]) {
          // In later rounds the ids proposed before are already in taken_, so only new ones are
          // rescored. This includes ids that earlier gave no hit.
          if (taken_.insert(hit.node_id).second) candidates.insert(hit.node_id);
        }
      }
      if (!candidates.empty()) {
        // A graph may propose a node whose newest version lies elsewhere or fails the filter.
        // Rescoring settles both, so the graph's own scores are not used.
        std::vector<VectorHit> rescored = score(candidates);
        hits_.insert(hits_.end(), rescored.begin(), rescored.end());
      }
      sort_hits(hits_);
      if (std::all_of(exhaustive.begin(), exhaustive.end(), [](bool e) { return e; })) {
        return first_k(std::move(hits_));
      }
      // Fewer than k hits leave no k-th score to use as a threshold, so the search widens, for
      // instance from 128 to 256. From 2^63 on doubling would wrap to 0, so ef jumps to the
      // maximum instead, where every entry counts as exhaustive.
      if (hits_.size() < k_) {
        if (ef == unbounded) return std::move(hits_);
        ef = ef >= (uint64_t{1} << 63) ? unbounded : ef * 2;
        continue;
      }
      threshold_pass(exhaustive);
      return first_k(std::move(hits_));
    }
  }

  void threshold_pass(const std::vector<bool>& exhaustive) {
    // Needs hits_ sorted with at least k_ entries, and k_ above 0, which
    // check_dense_vector_request() ensures. It is a copy because hits_ grows below.
    const VectorHit threshold = hits_[static_cast<size_t>(k_ - 1)];
    std::vector<size_t> open;
    for (size_t i = 0; i < hnsw_.size(); ++i) {
      if (!exhaustive[i]) open.push_back(i);
    }
    if (open.empty()) return;
    std::vector<std::vector<VectorHit>> found(open.size());
    std::vector<std::exception_ptr> errors;
    run_per_entry(pool_, open.size(), errors, [&](size_t j) {
      const SegmentView& segment = *hnsw_[open[j]].segment;
      found[j] = scan_segment_hnsw_points_above_threshold(segment, query_, metric_, threshold,
                                                          pool_);
    });
    NodeIdSet result;
    for (size_t j = 0; j < open.size(); ++j) {
      // Unlike a failed graph search, a failed threshold scan has no fallback and ends the whole
      // search.
      if (errors[j]) std::rethrow_exception(errors[j]);
      for (const VectorHit& hit : found[j]) {
        // The scan knows nothing of the allowed set, so it is applied here. Points already
        // considered are dropped by taken_.
        if (allowed_id(hit.node_id) && taken_.insert(hit.node_id).second) result.insert(hit.node_id);
      }
    }
    if (result.empty()) return;
    // The scan scored the segment's own vectors, which may be outdated. A rescored node can rank
    // lower than it seemed or give no hit, hence the new sort.
    std::vector<VectorHit> rescored = score(result);
    hits_.insert(hits_.end(), rescored.begin(), rescored.end());
    sort_hits(hits_);
  }

  const SourceList list_;
  std::span<const float> query_;
  DenseVectorMetric metric_;
  const ResolvedNodeLabelFilter& labels_;
  std::optional<uint64_t> ef_search_;
  uint64_t k_;
  const AllowedSet* allowed_;
  tbb::task_arena* pool_;
  // Storage behind cutoffs_; it must not change once the view is set.
  std::vector<PruneCutoff> cutoff_list_;
  PruneCutoffs cutoffs_;
  std::vector<HnswEntry> hnsw_;
  // Stays 0 for the metrics other than Cosine, which do not read it.
  float query_norm_ = 0.0f;
  // Ids already dealt with, whether or not they produced a hit.
  NodeIdSet taken_;
  ShadowSet memtable_shadow_;
  std::vector<VectorHit> hits_;
};

}  // namespace

float dense_query_norm(std::span<const float> query) {
  float squares = 0.0f;
  for (const float x : query) squares += x * x;
  return std::sqrt(squares);
}

// For q = (3, 4) and v = (4, 3), Cosine gives 24 / (5 * 5) = 0.96, Euclidean -(1 + 1) = -2 and
// DotProduct 24. The distance is negated so that higher is better for all three.
float dense_similarity(DenseVectorMetric metric, std::span<const float> query, float query_norm,
                       std::span<const float> stored) {
  const size_t n = std::min(query.size(), stored.size());
  switch (metric) {
    case DenseVectorMetric::Cosine: {
      const DotAndNorm d = dot_and_norm(query, stored);
      const float den = d.stored_norm * query_norm;
      // Dividing by a zero norm would give NaN, which has no place in a sorted hit list.
      return den == 0.0f ? 0.0f : d.dot / den;
    }
    case DenseVectorMetric::Euclidean: return -dense_squared_distance(query.data(), stored.data(), n);
    case DenseVectorMetric::DotProduct: return dense_dot(query.data(), stored.data(), n);
  }
  return 0.0f;
}

NodeDenseVectorRow read_node_vector_row(const SegmentView& segment, uint64_t row) {
  const NodeVectorRow r = read_node_vector_location(segment, row);
  return {r.row, r.vectors.dense_offset, r.vectors.dense_len};
}

float score_dense_vector_at(DenseVectorMetric metric, std::span<const float> query,
                            float query_norm, ByteSpan blob, uint64_t byte_offset,
                            uint64_t count) {
  return dense_similarity(metric, query, query_norm, dense_vector_slice(blob, byte_offset, count));
}

std::vector<VectorHit> score_dense_candidates(const SourceList& list, const NodeIdSet& ids,
                                              std::span<const float> query,
                                              DenseVectorMetric metric,
                                              const ResolvedNodeLabelFilter& labels,
                                              PruneCutoffs cutoffs) {
  std::vector<VectorHit> hits;
  if (ids.empty()) return hits;
  // The set has no fixed order, so the ids are copied out and sorted before they are resolved.
  std::vector<uint64_t> pending(ids.begin(), ids.end());
  std::sort(pending.begin(), pending.end());
  const float norm = metric == DenseVectorMetric::Cosine ? dense_query_norm(query) : 0.0f;
  const auto admits = [&](const NodeLabelSet& node_labels, int64_t updated_at, float weight) {
    if (!label_filter_matches(labels, node_labels)) return false;
    return !cutoffs || !is_pruned(*cutoffs, node_labels, updated_at, weight);
  };
  // The first callback gets a node whose newest version is a memtable record, the second one found
  // in a segment row. Both apply the same label and prune tests, so a node is judged alike
  // wherever it lives.
  resolve_node_candidates(
      list, std::move(pending),
      [&](uint64_t id, const NodeRecord& record) {
        if (!record.dense_vector || !admits(record.labels, record.updated_at, record.weight)) {
          return;
        }
        hits.push_back({id, dense_similarity(metric, query, norm, *record.dense_vector)});
      },
      [&](const SegmentView& segment, uint64_t id, uint64_t row) {
        const NodeDenseVectorRow r = read_node_vector_row(segment, row);
        if (r.dense_count == 0 || !admits(r.row.labels, r.row.updated_at, r.row.weight)) return;
        hits.push_back({id, score_dense_vector_at(metric, query, norm,
                                                  component_bytes(segment.node_dense_vector_blob),
                                                  r.dense_offset, r.dense_count)});
      });
  sort_hits(hits);
  return hits;
}

// A record holds the node id at byte 0, the vector offset at 8, the graph offset at 16 and a
// two-byte level at 24. field_at() turns a position inside the record into a checked position in
// the metadata.
HnswPointRecord read_hnsw_point_record(ByteSpan metadata, uint64_t index) {
  const auto field_at = [&](uint64_t within, uint64_t width) {
    uint64_t at;
    // Without the overflow checks a huge index could wrap round to a small offset and read some
    // other record.
    if (__builtin_mul_overflow(index, kHnswRecordSize, &at) ||
        __builtin_add_overflow(at, kHnswHeaderSize + within, &at)) {
      throw EngineError::corrupt_record("u64 offset overflow");
    }
    // Subtracting after the first test avoids an overflow in at + width. With 100 bytes and width
    // 8, offset 90 leaves 10 and passes, while offset 95 leaves 5 and throws.
    if (at > metadata.size() || metadata.size() - at < width) {
      throw EngineError::corrupt_record(fmt::format("u{} read at offset {} exceeds data length {}",
                                                    width * 8, at, metadata.size()));
    }
    return at;
  };
  HnswPointRecord r;
  r.node_id = read_u64_at(metadata, field_at(0, 8));
  r.vector_offset = read_u64_at(metadata, field_at(8, 8));
  r.graph_offset = read_u64_at(metadata, field_at(16, 8));
  r.level = read_u16_at(metadata, field_at(24, 2));
  return r;
}

std::vector<VectorHit> scan_hnsw_points_above_threshold(ByteSpan metadata, ByteSpan blob,
                                                        std::span<const float> query,
                                                        DenseVectorMetric metric,
                                                        const VectorHit& threshold) {
  std::vector<VectorHit> out;
  if (metadata.size() < kHnswHeaderSize) return out;
  // Derived from the byte length, not from a stored count. The division drops an incomplete record
  // at the end.
  const uint64_t points = (metadata.size() - kHnswHeaderSize) / kHnswRecordSize;
  const float norm = metric == DenseVectorMetric::Cosine ? dense_query_norm(query) : 0.0f;
  const uint32_t threshold_bits = std::bit_cast<uint32_t>(threshold.score);
  for (uint64_t i = 0; i < points; ++i) {
    const HnswPointRecord record = read_hnsw_point_record(metadata, i);
    const std::span<const float> stored =
        dense_vector_slice(blob, record.vector_offset, query.size());
    float score;
    if (metric == DenseVectorMetric::Cosine) {
      const DotAndNorm d = dot_and_norm(query, stored);
      const float den = d.stored_norm * norm;
      // The similarity taken back from the distance 1 - cos, rounded at each step.
      score = den == 0.0f ? 0.0f : ((d.dot / den) + -1.0f) + 1.0f;
    } else {
      score = dense_similarity(metric, query, norm, stored);
    }
    const bool above = score > threshold.score;
    // With a threshold of node 7 at 0.5, node 5 at exactly 0.5 is kept, while nodes 7 and 9 are
    // not. Comparing bits also tells 0.0 from -0.0, which == would treat as equal.
    const bool tie = std::bit_cast<uint32_t>(score) == threshold_bits &&
                     record.node_id < threshold.node_id;
    if (above || tie) out.push_back({record.node_id, score});
  }
  return out;
}

bool check_dense_vector_request(const ReadView& view, const VectorSearchRequest& request,
                                uint64_t k) {
  // Must come first, since the query is dereferenced below.
  if (!request.dense_query) {
    throw EngineError::invalid_operation(R"(vector_search(mode="dense") requires dense_query)");
  }
  if (k == 0 || !view.sources->dense_vector) return false;
  check_dense_vector(*request.dense_query, *view.sources->dense_vector);
  if (request.ef_search && *request.ef_search == 0) {
    throw EngineError::invalid_operation("vector_search ef_search must be > 0");
  }
  return true;
}

std::vector<VectorHit> dense_vector_search(const ReadView& view, const VectorSearchRequest& request,
                                           uint64_t k, const AllowedSet* allowed,
                                           tbb::task_arena* pool) {
  // The DenseSearch constructor dereferences the query and the dense configuration without testing
  // them, so this check has to pass before it is built.
  if (!check_dense_vector_request(view, request, k)) return {};
  return DenseSearch(view, request, k, allowed, pool).run();
}

}  // namespace quarvelle
