// Hybrid fusion rules and dense similarity edge cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/vector_search.h"
#include "read/dense_vector_search.h"

namespace quarvelle {
namespace {

using Hits = std::vector<VectorHit>;

// A list contributes weight / (rank + 60), with ranks counted from 1. Node 7 leads both lists and
// gets 1/61 twice, while 3 and 9 get 1/62 each. The raw scores, 0.9 against 5.0, set the order
// within their list and play no other part.
TEST(VectorFusion, ReciprocalRankAddsOneContributionPerList) {
  const Hits dense{{7, 0.9f}, {3, 0.8f}};
  const Hits sparse{{7, 5.0f}, {9, 4.0f}};
  const Hits fused = fuse_reciprocal_rank(dense, sparse, 1.0f, 1.0f, 10);
  const float first = 1.0f / (1.0f + 60.0f);
  const float second = 1.0f / (2.0f + 60.0f);
  // 3 and 9 tie at rank 2 of one list each: node id decides.
  EXPECT_EQ(fused, (Hits{{7, first + first}, {3, second}, {9, second}}));
  // The limit cuts the fused order, so the best node stays.
  EXPECT_EQ(fuse_reciprocal_rank(dense, sparse, 1.0f, 1.0f, 1), (Hits{{7, first + first}}));
  // Doubling the dense weight breaks the earlier tie: node 3 now has 2/62 against 1/62 for node 9.
  const Hits weighted = fuse_reciprocal_rank(dense, sparse, 2.0f, 1.0f, 10);
  EXPECT_EQ(weighted[0], (VectorHit{7, 2.0f / 61.0f + first}));
  EXPECT_EQ(weighted[1], (VectorHit{3, 2.0f / 62.0f}));
}

TEST(VectorFusion, WeightedScoreNormalisesEachList) {
  struct Case {
    Hits hits;
    std::vector<float> normalised;
  };
  // A score becomes (score - min) / (max - min), so 3, 2, 1 give 1, 0.5, 0. Where max equals min
  // there is no range to divide by and each hit gets 1. A NaN stays NaN and leaves the range of
  // the others alone.
  const std::vector<Case> cases{
      {{}, {}},
      {{{1, 4.0f}}, {1.0f}},
      {{{1, 2.0f}, {2, 2.0f}}, {1.0f, 1.0f}},
      {{{1, 3.0f}, {2, 2.0f}, {3, 1.0f}}, {1.0f, 0.5f, 0.0f}},
      {{{1, 3.0f}, {2, std::numeric_limits<float>::quiet_NaN()}, {3, 1.0f}},
       {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = normalize_min_max_scores(c.hits);
    ASSERT_EQ(got.size(), c.normalised.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // NaN is unequal to itself, so EXPECT_EQ would fail on a correct result.
      if (std::isnan(c.normalised[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_EQ(got[i], c.normalised[i]);
      }
    }
  }
  // Dense 3 and 1 normalise to 1 and 0, sparse 10 and 5 to 1 and 0. Node 2 gets 0 * 1.0 + 1 * 0.5
  // = 0.5, and node 4 stays in the result with a score of 0.
  const Hits fused = fuse_weighted_score({{1, 3.0f}, {2, 1.0f}}, {{2, 10.0f}, {4, 5.0f}}, 1.0f,
                                         0.5f, 10);
  EXPECT_EQ(fused, (Hits{{1, 1.0f}, {2, 0.5f}, {4, 0.0f}}));
}

TEST(DenseSimilarity, MetricsAndZeroNorms) {
  const std::vector<float> q{3.0f, 4.0f};
  const float norm = dense_query_norm(q);
  EXPECT_EQ(norm, 5.0f);
  EXPECT_EQ(dense_similarity(DenseVectorMetric::Cosine, q, norm, std::vector<float>{0.0f, 0.0f}), 0.0f);
  EXPECT_FLOAT_EQ(dense_similarity(DenseVectorMetric::Cosine, q, norm, std::vector<float>{6.0f, 8.0f}), 1.0f);
  const float same = dense_similarity(DenseVectorMetric::Euclidean, q, norm, q);
  // Compared by bits, because -0.0 == 0.0 would hide the sign.
  EXPECT_EQ(std::bit_cast<uint32_t>(same), std::bit_cast<uint32_t>(-0.0f));
  // Euclidean similarity is the negated squared distance, -(9 + 16), so nearer vectors score
  // higher.
  EXPECT_EQ(dense_similarity(DenseVectorMetric::Euclidean, q, norm, std::vector<float>{0.0f, 0.0f}), -25.0f);
  EXPECT_EQ(dense_similarity(DenseVectorMetric::DotProduct, q, norm, std::vector<float>{1.0f, 1.0f}), 7.0f);
  // Only the shorter length takes part.
  EXPECT_EQ(dense_similarity(DenseVectorMetric::DotProduct, q, norm, std::vector<float>{2.0f}), 6.0f);
  // -0.0 ranks after +0.0.
  EXPECT_TRUE(hit_ranks_before({9, 0.0f}, {1, same}));
}

}  // namespace
}  // namespace quarvelle
