// The engine side of vector search: the request's label names resolved against the view, the
// dispatch by mode, the scope traversal that yields the allowed set, the two halves of a hybrid
// search run side by side, and the three fusion rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph/neighbors.h"
#include "read/vector_search_types.h"

namespace quarvelle {

// The names a caller gives, resolved against the read view at the search.
struct VectorSearchNames {
  std::optional<NodeLabelFilter> label_filter;
  // Only looked at when the request has a scope.
  std::optional<std::vector<std::string>> scope_edge_labels;
};

// Resolves the names into `request` (unknown node labels make the filter match nothing;
// unknown edge labels are dropped, none known follows no edge), then runs vector_search.
std::vector<VectorHit> run_vector_search(const ReadView& view, const VectorSearchRequest& given,
                                         const VectorSearchNames& names);

// At most k hits, best first. A label filter that matches nothing answers empty after the
// checks the search would make.
std::vector<VectorHit> vector_search(const ReadView& view, const VectorSearchRequest& request);

// The node ids a traversal from the scope's start node reaches (depth 0 to max depth).
AllowedSet compute_vector_search_scope(const ReadView& view, const VectorSearchScope& scope);

// Fusions of two hit lists into at most k hits: weight / (rank + 60) per list, or the lists'
// min-max normalised scores times their weights.
std::vector<VectorHit> fuse_reciprocal_rank(const std::vector<VectorHit>& dense,
                                            const std::vector<VectorHit>& sparse,
                                            float dense_weight, float sparse_weight, uint64_t k);
std::vector<VectorHit> fuse_weighted_score(const std::vector<VectorHit>& dense,
                                           const std::vector<VectorHit>& sparse,
                                           float dense_weight, float sparse_weight, uint64_t k);
// One score per hit in [0, 1]; 1.0 each when all scores are equal.
std::vector<float> normalize_min_max_scores(const std::vector<VectorHit>& hits);

}  // namespace quarvelle
