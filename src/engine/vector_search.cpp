/*
 * Answers a vector search by running a dense search, a sparse search or both, and in the last case
 * fusing the two hit lists into one. A request enters with label names, which are turned into ids
 * on a private copy, or directly with ids already resolved; it is then dispatched by mode. An
 * optional scope is first walked through the graph into a set of node ids that restricts the
 * search. Hybrid mode forks both halves on the shared CPU pool, waits for both, and only then
 * fuses their results on the calling side.
 */
#include "engine/vector_search.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <unordered_map>

#include <oneapi/tbb/parallel_invoke.h>

#include "core/engine_error.h"
#include "engine/cpu_pool.h"
#include "graph/edge_label_selection.h"
#include "graph/traversal.h"
#include "read/dense_vector_search.h"
#include "read/sparse_vector_search.h"

namespace quarvelle {

namespace {

constexpr float kRankOffset = 60.0f;

// Only the Labels kind carries ids, so it alone leaves the switch and reaches by_ids; the other
// two kinds map to fixed filters and never read resolved.labels.
ResolvedNodeLabelFilter node_filter_of(const ResolvedLabelFilter& resolved) {
  switch (resolved.kind) {
    case ResolvedLabelFilter::Kind::Unfiltered: return ResolvedNodeLabelFilter::match_all();
    case ResolvedLabelFilter::Kind::NoMatch: return ResolvedNodeLabelFilter::match_none();
    case ResolvedLabelFilter::Kind::Labels: break;
  }
  return ResolvedNodeLabelFilter::by_ids(resolved.mode, resolved.labels.ids());
}

bool matches_nothing(const ResolvedNodeLabelFilter& filter) {
  return filter.state == ResolvedNodeLabelFilter::MatchNoneState;
}

[[noreturn]] void hybrid_needs_a_query() {
  throw EngineError::invalid_operation(
      R"(vector_search(mode="hybrid") requires at least one of dense_query or sparse_query)");
}

// Runs the request checks for their exceptions alone and drops what they return, so a malformed
// query still throws when the label filter has already ruled out every node.
void check_only(const ReadView& view, const VectorSearchRequest& request) {
  switch (request.mode) {
    case VectorSearchMode::Dense: check_dense_vector_request(view, request, request.k); return;
    case VectorSearchMode::Sparse: prepare_sparse_vector_query(request, request.k); return;
    case VectorSearchMode::Hybrid:
      if (!request.dense_query && !request.sparse_query) hybrid_needs_a_query();
      if (request.dense_query) check_dense_vector_request(view, request, request.k);
      if (request.sparse_query) prepare_sparse_vector_query(request, request.k);
      return;
  }
}

std::optional<AllowedSet> scope_of(const ReadView& view, const VectorSearchRequest& request) {
  if (!request.scope) return std::nullopt;
  return compute_vector_search_scope(view, *request.scope);
}

// Null means no scope was given, while an empty set still yields a valid pointer and so stays
// distinguishable. The pointer refers into the optional, so callers keep that in a named local
// until the search returns.
const AllowedSet* pointer_to(const std::optional<AllowedSet>& allowed) {
  return allowed ? &*allowed : nullptr;
}

std::vector<VectorHit> dense_mode(const ReadView& view, const VectorSearchRequest& request) {
  const std::optional<AllowedSet> allowed = scope_of(view, request);
  return dense_vector_search(view, request, request.k, pointer_to(allowed), &shared_cpu_pool());
}

std::vector<VectorHit> sparse_mode(const ReadView& view, const VectorSearchRequest& request) {
  const std::optional<AllowedSet> allowed = scope_of(view, request);
  return sparse_vector_search(view, request, request.k, pointer_to(allowed), &shared_cpu_pool());
}

// Both halves on the shared pool, side by side; the dense half's error wins.
std::vector<VectorHit> hybrid_mode(const ReadView& view, const VectorSearchRequest& request) {
  // The scope is walked once, before the fork, and both halves read the same constant set.
  const std::optional<AllowedSet> allowed = scope_of(view, request);
  // Each half is asked for twice k, so a node just below the cut in one list can still rise
  // through the other: k = 10 fetches 20 per half. The guard clamps to the maximum, as doubling a
  // k above half the range would wrap to a small number.
  const uint64_t k2 = request.k > std::numeric_limits<uint64_t>::max() / 2
                          ? std::numeric_limits<uint64_t>::max()
                          : request.k * 2;
  std::vector<VectorHit> dense, sparse;
  // Each task catches its own exception. Left to escape, one would cancel the group and which
  // error surfaced would depend on timing; held here, the choice is made in a fixed order after
  // both have ended.
  std::exception_ptr dense_error, sparse_error;
  tbb::task_arena& pool = shared_cpu_pool();
  pool.execute([&] {
    tbb::parallel_invoke(
        [&] {
          try {
            dense = dense_vector_search(view, request, k2, pointer_to(allowed), &pool);
          } catch (...) {
            dense_error = std::current_exception();
          }
        },
        [&] {
          try {
            sparse = sparse_vector_search(view, request, k2, pointer_to(allowed), &pool);
          } catch (...) {
            sparse_error = std::current_exception();
          }
        });
  });
  if (dense_error) std::rethrow_exception(dense_error);
  if (sparse_error) std::rethrow_exception(sparse_error);
  // Missing weights count as 1, so WeightedRank without weights gives the same result as
  // ReciprocalRank, which ignores any weights given.
  const float dw = request.dense_weight.value_or(1.0f);
  const float sw = request.sparse_weight.value_or(1.0f);
  switch (request.fusion.value_or(FusionMode::WeightedRank)) {
    case FusionMode::WeightedRank: return fuse_reciprocal_rank(dense, sparse, dw, sw, request.k);
    case FusionMode::ReciprocalRank: return fuse_reciprocal_rank(dense, sparse, 1.0f, 1.0f, request.k);
    case FusionMode::WeightedScore: return fuse_weighted_score(dense, sparse, dw, sw, request.k);
  }
  return {};
}

using FusionTable = std::unordered_map<uint64_t, float, NodeIdHash>;

std::vector<VectorHit> rank_fused_hits(FusionTable table, uint64_t k) {
  std::vector<VectorHit> hits;
  hits.reserve(table.size());
  for (const auto& [id, score] : table) hits.push_back({id, score});
  // The table iterates in no defined order, so the sort has to come before the cut to k. The cast
  // is reached only when k is below hits.size(), hence k fits size_t.
  sort_hits(hits);
  if (hits.size() > k) hits.resize(static_cast<size_t>(k));
  return hits;
}

// The smallest and largest score of a list (a NaN replaces neither) and their difference.
struct ScoreSpan {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();

  explicit ScoreSpan(const std::vector<VectorHit>& hits) {
    for (const VectorHit& hit : hits) {
      if (hit.score > max) max = hit.score;
      if (hit.score < min) min = hit.score;
    }
  }
  // With scores 2, 5 and 8 the range is 6 and 5 becomes 0.5. Equal scores, or a single hit, give
  // range 0 and would divide zero by zero, so they count as 1.
  float normalised(float score) const {
    const float range = max - min;
    return range == 0.0f ? 1.0f : (score - min) / range;
  }
};

// fused[id] := part + fused[id] for the dense list, then the sparse list, in list order, where
// part(hit, rank from 1, the list's span, the list's weight) is the rule's contribution.
template <typename Part>
std::vector<VectorHit> fuse(const std::vector<VectorHit>& dense, const std::vector<VectorHit>& sparse,
                            float dense_weight, float sparse_weight, uint64_t k, const Part& part) {
  FusionTable fused;
  fused.reserve(dense.size() + sparse.size());
  for (const auto& [hits, weight] : {std::pair{&dense, dense_weight}, std::pair{&sparse, sparse_weight}}) {
    const ScoreSpan span(*hits);
    uint64_t rank = 0;
    for (const VectorHit& hit : *hits) {
      // A node seen for the first time starts at 0.0f, because operator[] value-initialises it;
      // one present in both lists collects two contributions.
      float& score = fused[hit.node_id];
      score = part(hit, ++rank, span, weight) + score;
    }
  }
  return rank_fused_hits(std::move(fused), k);
}

}  // namespace

std::vector<VectorHit> run_vector_search(const ReadView& view, const VectorSearchRequest& given,
                                         const VectorSearchNames& names) {
  // The caller's request is const, so the resolved ids go into a copy; any label filter or scope
  // edge ids already in it are overwritten.
  VectorSearchRequest request = given;
  request.label_filter =
      node_filter_of(resolve_label_filter(view.labels->node_names_to_ids, names.label_filter));
  if (request.scope) {
    const EdgeLabelSelection selection =
        resolve_edge_label_filter(*view.labels, names.scope_edge_labels);
    if (selection.kind == EdgeLabelSelection::Kind::Unfiltered) {
      // A reset optional and an empty list are opposites here: the first lets the walk follow
      // edges of every label, the second of none.
      request.scope->edge_label_ids.reset();
    } else {
      request.scope->edge_label_ids = selection.label_ids;  // empty when no name is known
    }
  }
  return vector_search(view, request);
}

std::vector<VectorHit> vector_search(const ReadView& view, const VectorSearchRequest& request) {
  if (matches_nothing(request.label_filter)) {
    check_only(view, request);
    return {};
  }
  switch (request.mode) {
    case VectorSearchMode::Dense: return dense_mode(view, request);
    case VectorSearchMode::Sparse: return sparse_mode(view, request);
    case VectorSearchMode::Hybrid:
      if (!request.dense_query && !request.sparse_query) hybrid_needs_a_query();
      // With one query missing there is nothing to fuse, so the other mode answers alone, with its
      // own raw scores and plain k instead of the doubled one.
      if (!request.dense_query) return sparse_mode(view, request);
      if (!request.sparse_query) return dense_mode(view, request);
      if (request.k == 0) return {};
      return hybrid_mode(view, request);
  }
  return {};
}

AllowedSet compute_vector_search_scope(const ReadView& view, const VectorSearchScope& scope) {
  TraversalRequest walk;
  // Depth 0 admits the start node itself, so it can appear among the hits.
  walk.min_depth = 0;
  walk.direction = scope.direction;
  walk.at_epoch = scope.at_epoch;
  const TraversalPageResult page =
      scope.edge_label_ids
          ? traverse_bfs(view, scope.start_node_id, scope.max_depth, walk,
                         std::span<const uint32_t>(*scope.edge_label_ids), ResolvedLabelFilter{})
          : traverse_graph(view, scope.start_node_id, scope.max_depth, walk);
  AllowedSet allowed;
  allowed.reserve(page.items.size());
  for (const TraversalHit& hit : page.items) allowed.insert(hit.node_id);
  return allowed;
}

std::vector<VectorHit> fuse_reciprocal_rank(const std::vector<VectorHit>& dense,
                                            const std::vector<VectorHit>& sparse,
                                            float dense_weight, float sparse_weight, uint64_t k) {
  // Only positions count, not scores. With weights of 1, a node first in one list and third in the
  // other gets 1/61 + 1/63, about 0.032, and beats a node that is first in a single list with
  // 1/61, about 0.016.
  return fuse(dense, sparse, dense_weight, sparse_weight, k,
              [](const VectorHit&, uint64_t rank, const ScoreSpan&, float weight) {
                return weight / (static_cast<float>(rank) + kRankOffset);
              });
}

// The output keeps the order of the input, so entry i belongs to hits[i].
std::vector<float> normalize_min_max_scores(const std::vector<VectorHit>& hits) {
  const ScoreSpan span(hits);
  std::vector<float> out;
  out.reserve(hits.size());
  for (const VectorHit& hit : hits) out.push_back(span.normalised(hit.score));
  return out;
}

std::vector<VectorHit> fuse_weighted_score(const std::vector<VectorHit>& dense,
                                           const std::vector<VectorHit>& sparse,
                                           float dense_weight, float sparse_weight, uint64_t k) {
  // A score of 5 in a list spanning 2 to 8, with weight 0.7, contributes 0.35. The lowest score of
  // a list with unequal scores contributes 0, the same as being absent from that list.
  return fuse(dense, sparse, dense_weight, sparse_weight, k,
              [](const VectorHit& hit, uint64_t, const ScoreSpan& span, float weight) {
                return span.normalised(hit.score) * weight;
              });
}

}  // namespace quarvelle
