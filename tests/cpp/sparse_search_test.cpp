// Sparse vector search: the hit order and the top-k collector, the posting files' layout check
// and reads, the node-id list of a segment, the entry checks, and a randomised history spread
// over several segments, a frozen and the active memtable, compared with a brute-force
// evaluation of the scoring rule over the newest versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "access/prune_rule.h"
#include "read/prune_cutoff.h"
#include "read/sparse_vector_search.h"
#include "read/vector_search_types.h"
#include "segment/sparse_postings.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::TempDir;
using test_support::TieredWorld;
using Hits = std::vector<VectorHit>;

// NaN compares unequal to everything, itself included, so the ordering test below checks ranks and
// node ids and never compares scores for equality.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// wider and the float writers follow the same order.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The bit cast keeps the exact pattern, so the sign of a zero or an infinity and a NaN all reach
// the file unchanged; a numeric conversion to an integer would lose them.
void put_f32(std::vector<uint8_t>& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }

// One posting index entry, 16 bytes in the file: the dimension at 0, the data offset at 4 and the
// posting count at 12. The struct in memory is padded to align the 64-bit offset, so entries are
// written field by field, never copied whole.
struct IndexEntry {
  uint32_t dimension;
  uint64_t offset;
  uint32_t count;
};
// Builds an 8-byte entry count followed by the entries as given, without checking them. `count`
// replaces only the number in the header, which lets a case claim more entries than it holds: one
// entry with a count of 2 gives 24 bytes where 8 + 2 * 16 = 40 are expected.
std::vector<uint8_t> index_bytes(const std::vector<IndexEntry>& entries,
                                 std::optional<uint64_t> count = std::nullopt) {
  std::vector<uint8_t> out;
  put_u64(out, count.value_or(entries.size()));
  for (const IndexEntry& e : entries) {
    put_u32(out, e.dimension);
    put_u64(out, e.offset);
    put_u32(out, e.count);
  }
  return out;
}

// One posting, 12 bytes in the file: an 8-byte node id, then a 4-byte weight. Offsets in the index
// are byte offsets, so the posting at position n of the data starts at 12 * n.
struct Posting {
  uint64_t node;
  float weight;
};
std::vector<uint8_t> posting_bytes(const std::vector<Posting>& postings) {
  std::vector<uint8_t> out;
  for (const Posting& p : postings) {
    put_u64(out, p.node);
    put_f32(out, p.weight);
  }
  return out;
}

// A mapped component holding `bytes`, written under `name` in `dir`.
ComponentView component_of(const TempDir& dir, const std::vector<uint8_t>& bytes,
                           const std::string& name) {
  const std::filesystem::path path = dir.path() / name;
  // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
  // flushed and the file is closed before it is mapped below. Names must differ while an earlier
  // mapping in the same directory is in use, since opening a file for output truncates it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return ComponentView{MappedFile::open(path), 0, bytes.size()};
}

// Returns the message of the EngineError that `f` throws, or nothing when it returns normally. An
// error of another kind fails the test but still yields its message, and an exception of another
// type passes through to the caller.
std::optional<std::string> corrupt_record_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord) << e.display();
    return e.message();
  }
  return std::nullopt;
}

// --- hit order and collector ---

TEST(HitOrder, FollowsTheTotalOrderOfScoresThenNodeIds) {
  // Negation flips only the sign bit. The order tells the two NaNs apart: the positive one ranks
  // before +infinity, the negative one after -infinity.
  const float neg_nan = -kNaN;
  struct Case {
    VectorHit first;
    VectorHit second;
  };
  // In each case `first` ranks before `second`.
  const Case cases[] = {
      {{9, 2.0f}, {1, 1.0f}},
      {{9, +0.0f}, {1, -0.0f}},
      {{9, std::copysign(kNaN, 1.0f)}, {1, kInf}},
      {{9, -kInf}, {1, neg_nan}},
      {{9, -0.0f}, {1, -1e-30f}},
      {{1, 0.5f}, {2, 0.5f}},
      {{1, kNaN}, {2, kNaN}},
  };
  // Where the scores differ, the winner carries the larger id 9, so an order that looked at ids
  // first would fail. Both directions are asked because a comparison that answered true both ways
  // would not be a strict order, which sorting requires.
  for (const Case& c : cases) {
    EXPECT_TRUE(hit_ranks_before(c.first, c.second)) << c.first.score << " " << c.second.score;
    EXPECT_FALSE(hit_ranks_before(c.second, c.first)) << c.first.score << " " << c.second.score;
  }
  // By score this gives NaN (1), 1.0 (2 and 6, by id), +0 (4), -0 (5), -infinity (3) and negative
  // NaN (7).
  Hits hits = {{3, -kInf}, {4, 0.0f}, {5, -0.0f}, {1, kNaN}, {2, 1.0f}, {7, neg_nan}, {6, 1.0f}};
  sort_hits(hits);
  std::vector<uint64_t> order;
  for (const VectorHit& h : hits) order.push_back(h.node_id);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 6, 4, 5, 3, 7}));
}

TEST(TopKHits, KeepsTheBestKWithTiesByNodeId) {
  std::mt19937_64 rng(7);
  std::vector<VectorHit> offered;
  for (uint64_t id = 1; id <= 200; ++id) {
    // Few distinct scores, so ties decide many places.
    offered.push_back({id, static_cast<float>(rng() % 7) * 0.25f});
  }
  // Without the shuffle the ids would arrive in ascending order, and a collector that settled ties
  // by arrival would pass as well.
  std::shuffle(offered.begin(), offered.end(), rng);
  Hits all = offered;
  sort_hits(all);
  // The sizes cover a single slot, partial results, exactly as many as are offered, and a k of
  // 2^62, for which the reservation cannot take k at its word because no memory holds that many
  // hits.
  for (uint64_t k : {uint64_t{1}, uint64_t{5}, uint64_t{37}, uint64_t{200}, uint64_t{1} << 62}) {
    TopKHits collector;
    reserve_top_k_hits(collector, k);
    for (const VectorHit& h : offered) push_top_k_hit(collector, k, h.node_id, h.score);
    // The clamp keeps the end iterator inside `all` when k exceeds the 200 offered hits.
    const Hits expected(all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, all.size())));
    EXPECT_EQ(top_k_hits_into_sorted(collector), expected) << k;
  }
}

// --- posting files ---

TEST(SparsePostingLayout, RefusesEachBrokenRuleWithItsMessage) {
  // The check receives only the length of the data, so no posting bytes are needed here. A case
  // without a message must pass.
  struct Case {
    std::vector<uint8_t> index;
    uint64_t data_len;
    std::optional<std::string> message;
  };
  // 2^60 entries of 16 bytes are 2^64 bytes, which wraps to 0 in 64 bits. The expected size would
  // then come out as the bare 8-byte header, exactly the length of the index in that case, so only
  // an explicit overflow check can refuse it.
  const uint64_t huge = uint64_t{1} << 60;
  // Offsets must follow on from each other without gap or overlap, and the last range must end at
  // the data length. In the final case 2, 1 and 1 postings start at 0, 24 and 36 and end at 48.
  // Dimensions may leave gaps, and 4000000000 lies above the signed 32-bit range, so they must be
  // compared as unsigned.
  const Case cases[] = {
      {{}, 0, std::nullopt},
      {{}, 12, "sparse postings data exists without sparse posting index"},
      {index_bytes({{5, 0, 1}}), 0, "sparse posting index exists without sparse postings data"},
      {{1, 0, 0, 0}, 12, "sparse posting index too short: 4 bytes"},
      {index_bytes({}, huge), 12, "sparse posting index size overflow"},
      {index_bytes({{5, 0, 1}}, 2), 12, "sparse posting index size 24 does not match expected 40"},
      {index_bytes({}), 12, "sparse postings data has trailing or unreferenced bytes: expected 0, got 12"},
      {index_bytes({{5, 0, 1}, {6, 12, 0}}), 12, "sparse posting dimension 6 has zero posting count"},
      {index_bytes({{5, 0, 1}, {3, 12, 1}}), 24, "sparse posting dimensions are not strictly increasing at 3"},
      {index_bytes({{5, 0, 1}, {5, 12, 1}}), 24, "sparse posting dimensions are not strictly increasing at 5"},
      {index_bytes({{5, 0, 1}, {7, 24, 1}}), 36, "sparse posting dimension 7 offset 24 does not match expected 12"},
      {index_bytes({{5, 0, 2}, {7, 12, 1}}), 36, "sparse posting dimension 7 offset 12 does not match expected 24"},
      {index_bytes({{5, 4, 1}}), 16, "sparse posting dimension 5 offset 4 does not match expected 0"},
      {index_bytes({{5, 0, 2}}), 12, "sparse posting dimension 5 range [0, 24) exceeds data length 12"},
      {index_bytes({{5, 0, 1}}), 24, "sparse postings data has trailing or unreferenced bytes: expected 12, got 24"},
      {index_bytes({{3, 0, 2}, {9, 24, 1}, {4000000000u, 36, 1}}), 48, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sparse_posting_layout_failure(c.index, c.data_len), c.message)
        << c.message.value_or("(passes)");
  }
}

// The expected scores come from `by_dimension`, which is filled beside the encoded files, so the
// lookup in the index is compared with a plain map. The maps must be equal exactly, both in their
// nodes and in their scores.
TEST(SparsePostingReads, AddEveryPostingOfTheQueryDimensionsWhateverTheLookup) {
  // 1000 dimensions 0, 3, 6, ...; dimension d has postings for nodes d+1 .. d+1+(d % 4).
  std::vector<IndexEntry> entries;
  std::vector<Posting> postings;
  std::map<uint32_t, std::vector<Posting>> by_dimension;
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t d = 3 * i;
    // The offset is taken before this dimension's postings are appended. Dimension 0 has one
    // posting at 0, dimension 3 has four from byte 12, and dimension 6 has three from byte 60.
    entries.push_back({d, 12 * postings.size(), d % 4 + 1});
    for (uint32_t j = 0; j <= d % 4; ++j) {
      // The second posting of a dimension weighs zero, which a read must accept. The four possible
      // weights are 0.5, 0, 1.0 and 1.25.
      const Posting p{d + 1 + j, j == 1 ? 0.0f : 0.5f + 0.25f * static_cast<float>(j)};
      postings.push_back(p);
      by_dimension[d].push_back(p);
    }
  }
  const std::vector<uint8_t> index = index_bytes(entries);
  const std::vector<uint8_t> data = posting_bytes(postings);
  // The reads below say nothing about lookups unless the files themselves are well formed, hence
  // the assertion that stops the test.
  ASSERT_EQ(sparse_posting_layout_failure(index, data.size()), std::nullopt);
  // The small index keeps only dimensions 0 and 3, and its data the first 1 + 4 postings, 60
  // bytes. It gives the same queries an index that is short compared with them.
  const std::vector<uint8_t> small_index = index_bytes({entries[0], entries[1]});
  const std::vector<uint8_t> small_data(data.begin(), data.begin() + 12 * (entries[0].count + entries[1].count));
  // Short queries, a dense run (walked), one spread over the whole index (one search per
  // dimension), and dimensions the index lacks.
  const std::vector<SparseVector> queries = {
      {{9, 1.0f}},
      {{1, 2.0f}, {3, 1.5f}},
      {{300, 1.0f}, {303, 2.0f}, {304, 4.0f}, {306, 0.5f}, {309, 3.0f}},
      {{0, 1.0f}, {1500, 2.0f}, {2997, 0.75f}, {4000, 1.0f}},
      {{2, 1.0f}, {5, 1.0f}, {8, 1.0f}, {3000, 1.0f}},
  };
  for (const SparseVector& q : queries) {
    for (const bool small : {false, true}) {
      NodeScoreMap got;
      if (small) {
        accumulate_sparse_postings(small_index, small_data, q, got);
      } else {
        accumulate_sparse_postings(index, data, q, got);
      }
      NodeScoreMap expected;
      for (const auto& [d, w] : q) {
        // The map describes the full index, so dimensions past the last small entry have to be
        // left out of the expectation.
        if (small && d > entries[1].dimension) continue;
        const auto it = by_dimension.find(d);
        if (it == by_dimension.end()) continue;
        for (const Posting& p : it->second) {
          // The entry is created before the product is known, so a node reached only by a zero
          // weight is still expected in the map, with score 0.
          float& s = expected.try_emplace(p.node, 0.0f).first->second;
          // Neighbouring dimensions share nodes. In the dense query node 307 gets 1.25 * 2.0 from
          // dimension 303 and 0.5 * 0.5 from dimension 306, 2.75 in all.
          s = p.weight * w + s;
        }
      }
      EXPECT_EQ(got, expected) << q.size() << (small ? " small" : "");
    }
  }
}

// These refusals come from the read itself, as the layout check is not called here and does not
// see node ids or weights anyway. Each case queries dimension 4, the one its index holds.
TEST(SparsePostingReads, RefuseDamagedRangesAndPostings) {
  struct Case {
    std::vector<IndexEntry> entries;
    std::vector<Posting> postings;
    std::string message;
  };
  // In the last case the offset is 2^64 - 5, and adding the 12 bytes of one posting wraps to 7.
  // That is below the buffer length of 12, so a comparison of the end alone would let the range
  // through.
  const Case cases[] = {
      {{{4, 0, 2}}, {{7, 1.0f}, {7, 1.0f}}, "sparse posting dimension 4 node IDs are not strictly increasing at 7"},
      {{{4, 0, 2}}, {{7, 1.0f}, {3, 1.0f}}, "sparse posting dimension 4 node IDs are not strictly increasing at 3"},
      {{{4, 0, 2}}, {{7, 1.0f}, {8, -0.5f}}, "sparse posting dimension 4 node 8 has negative weight"},
      {{{4, 0, 1}}, {{7, kNaN}}, "sparse posting dimension 4 node 7 has non-finite weight"},
      {{{4, 0, 1}}, {{7, -kInf}}, "sparse posting dimension 4 node 7 has non-finite weight"},
      {{{4, 0, 2}}, {{7, 1.0f}}, "sparse posting range [0, 24) exceeds buffer length 12"},
      {{{4, ~uint64_t{0} - 4, 1}}, {{7, 1.0f}}, "sparse posting range overflow"},
  };
  for (const Case& c : cases) {
    NodeScoreMap scores;
    EXPECT_EQ(corrupt_record_of([&] {
                accumulate_sparse_postings(index_bytes(c.entries), posting_bytes(c.postings),
                                           {{4, 1.0f}}, scores);
              }),
              c.message);
  }
  EXPECT_EQ(sparse_posting_end_overflow_error().display(), "corrupt record: sparse posting end overflow");
}

// --- the node-id list ---

TEST(SegmentNodeIds, ReadOnceAndRefuseCountsThePayloadCannotHold) {
  TempDir dir;
  // Builds a payload with an 8-byte count and then 16 bytes for each id: the id and a zero word.
  // The count is independent of the ids, so it can promise more than follow.
  const auto records = [](uint64_t count, std::vector<uint64_t> ids) {
    std::vector<uint8_t> out;
    put_u64(out, count);
    for (uint64_t id : ids) {
      put_u64(out, id);
      put_u64(out, 0);
    }
    return out;
  };
  struct Case {
    std::vector<uint8_t> payload;
    std::vector<uint64_t> ids;
    std::optional<std::string> message;
  };
  // With a count of 3 and two ids the payload is 8 + 2 * 16 = 40 bytes, and the third id would
  // start at 40. A payload too short for the count itself, like the three bytes here, reads as an
  // empty list and is no failure.
  const Case cases[] = {
      {records(3, {2, 5, 9}), {2, 5, 9}, std::nullopt},
      {{1, 2, 3}, {}, std::nullopt},
      {records(3, {2, 5}), {}, "u64 read at offset 40 exceeds data length 40"},
      // A count no memory could hold fails at the first missing entry instead of reserving it.
      {records(uint64_t{1} << 62, {2}), {}, "u64 read at offset 24 exceeds data length 24"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SegmentView segment;
    segment.node_records = component_of(dir, c.payload, "records" + std::to_string(n++));
    // Id 77 is in none of the payloads, so it can reach the shadow set only through the
    // tombstones.
    segment.node_tombstones[77] = {};
    ShadowSet shadow;
    const std::optional<std::string> failure = corrupt_record_of([&] {
      // For a damaged payload this call throws, which leaves the lambda before the shadow set is
      // touched. Its contents are therefore compared only for the cases without a message.
      EXPECT_EQ(segment_node_ids(segment), c.ids);
      add_segment_ids_to_shadow_set(segment, shadow);
    });
    EXPECT_EQ(failure, c.message);
    if (!c.message) {
      ShadowSet expected(c.ids.begin(), c.ids.end());
      expected.insert(77);
      EXPECT_EQ(shadow, expected);
    }
  }
  // No NodeRecords component: only the deleted ids.
  SegmentView bare;
  bare.node_tombstones[4] = {};
  // The set starts with an id from elsewhere, which must survive: the call adds to the set and
  // does not replace it.
  ShadowSet shadow{1};
  add_segment_ids_to_shadow_set(bare, shadow);
  EXPECT_EQ(shadow, (ShadowSet{1, 4}));
}

TEST(SparseVectorReads, StoredVectorReadsStayWithinTheirPayloads) {
  TempDir dir;
  // One stored pair, 8 bytes: dimension 3 as a u32, then its weight 2.0 as a float.
  const std::vector<uint8_t> blob_bytes = [] {
    std::vector<uint8_t> out;
    put_u32(out, 3);
    put_f32(out, 2.0f);
    return out;
  }();
  const ComponentView blob = component_of(dir, blob_bytes, "blob");
  const SparseVector query = {{3, 1.5f}, {8, 1.0f}};
  // The last two arguments are the byte offset of the vector and its number of pairs. Only
  // dimension 3 is shared, which gives 1.5 * 2.0 = 3.0; the query's dimension 8 adds nothing.
  EXPECT_EQ(score_sparse_vector_at(query, blob.bytes(), 0, 1), 3.0f);
  // The merge stops when the query runs out, so the pair past the blob is never read...
  EXPECT_EQ(score_sparse_vector_at({{3, 1.0f}}, blob.bytes(), 0, 2), 2.0f);
  // ... but it is when the query goes on.
  EXPECT_EQ(corrupt_record_of([&] { score_sparse_vector_at(query, blob.bytes(), 0, 2); }),
            "u32 read at offset 8 exceeds data length 8");
  // The offset is 2^64 - 3, so the end of a 4-byte read wraps to 1. The addition must be checked,
  // since 1 lies within the 8-byte blob.
  EXPECT_EQ(corrupt_record_of([&] { score_sparse_vector_at(query, blob.bytes(), ~uint64_t{0} - 2, 1); }),
            "u32 offset overflow");
}

// --- searches over a history ---

struct ModelNode {
  NodeLabelSet labels;
  int64_t updated_at = 0;
  float weight = 0.0f;
  std::optional<SparseVector> sparse;
};

// Applies each write to the tiered world and to a plain map of the live nodes, so that search
// results can be compared with the map. The map ignores tiers and keeps the last call for an id,
// so a history has to write its tiers from oldest to newest, as build_history does.
class SparseWorld {
 public:
  SparseWorld() : world_({{"a", 1}, {"b", 2}, {"c", 3}}, {}) {}

  // `labels` must be in ascending order, because the label set is built without checking that.
  void upsert(TieredWorld::Tier tier, uint64_t id, std::vector<uint32_t> labels, int64_t updated_at,
              float weight, std::optional<SparseVector> sparse) {
    NodeRecord r;
    r.id = id;
    r.labels = NodeLabelSet::from_sorted_unchecked(labels);
    r.key = "k" + std::to_string(id);
    r.updated_at = updated_at;
    r.weight = weight;
    r.sparse_vector = sparse;
    world_.put(tier, WalOp(r));
    // The whole entry is replaced. A rewrite without a vector therefore takes the node out of the
    // expected hits, even though an older tier still stores a vector for it.
    model_[id] = ModelNode{r.labels, updated_at, weight, sparse};
  }
  // Erasing an id the map does not hold does nothing, so deleting the same node twice is fine.
  void remove(TieredWorld::Tier tier, uint64_t id) {
    world_.put(tier, WalOp(DeleteNodeOp{id, 1}));
    model_.erase(id);
  }
  ReadView view() { return world_.view(); }
  TieredWorld& tiers() { return world_; }

  // The newest live versions scored by the rule itself: the dot product over shared dimensions,
  // summed in ascending dimension order, positive scores only, in hit order, at most k.
  Hits brute_force(const ReadView& view, const SparseVector& query, const ResolvedNodeLabelFilter& filter,
                   const AllowedSet* allowed, uint64_t k) const {
    // The policies are read from the view and not from the world, so the expectation changes only
    // when the caller passes a view that carries them.
    const std::vector<PruneCutoff> cutoffs =
        compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
    Hits hits;
    for (const auto& [id, node] : model_) {
      // A null `allowed` means no restriction, while an empty set excludes every node.
      if (!node.sparse || (allowed != nullptr && !allowed->contains(id))) continue;
      if (!label_filter_matches(filter, node.labels)) continue;
      if (is_pruned(cutoffs, node.labels, node.updated_at, node.weight)) continue;
      std::map<uint32_t, float> stored(node.sparse->begin(), node.sparse->end());
      float score = 0.0f;
      for (const auto& [d, w] : query) {
        if (const auto it = stored.find(d); it != stored.end()) score += w * it->second;
      }
      if (score > 0.0f) hits.push_back({id, score});
    }
    sort_hits(hits);
    // The size is compared first because resize would otherwise pad a short list with made-up hits
    // up to k.
    if (hits.size() > k) hits.resize(k);
    return hits;
  }

  const std::map<uint64_t, ModelNode>& model() const { return model_; }

 private:
  TieredWorld world_;
  std::map<uint64_t, ModelNode> model_;
};

constexpr uint32_t kDimensions = 40;

// Draws 1 to `max_pairs` distinct dimensions, in ascending order because they come out of a map.
// `max_pairs` must be at least 1 and at most kDimensions; with more, the loop might wait for a
// dimension that does not exist.
SparseVector random_vector(std::mt19937_64& rng, size_t max_pairs) {
  std::map<uint32_t, float> pairs;
  const size_t n = 1 + rng() % max_pairs;
  while (pairs.size() < n) {
    // A dimension drawn again only has its weight replaced, so the loop goes on until n differ.
    // Weights are multiples of 1/8 from 0.125 to 2, so products are multiples of 1/64 up to 4.
    // Floats hold the sums of these short vectors exactly, and scores can be compared for
    // equality.
    pairs[static_cast<uint32_t>(rng() % kDimensions)] = static_cast<float>(1 + rng() % 16) * 0.125f;
  }
  return SparseVector(pairs.begin(), pairs.end());
}

// Three segments (the middle one without any vector), a frozen and the active memtable; each
// newer tier rewrites and deletes some nodes of the older ones, and some rewrites drop the
// vector. Some nodes are old enough and light enough for the prune policies below.
void build_history(SparseWorld& w, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int64_t now = wall_clock_now_ms();
  uint64_t next_id = 1;
  const auto write = [&](TieredWorld::Tier tier, uint64_t id, bool vectors) {
    std::vector<uint32_t> labels;
    for (uint32_t l = 1; l <= 3; ++l) {
      if (rng() % 2 == 0) labels.push_back(l);
    }
    // Every node gets at least one label, so each of them can be reached by some label filter.
    if (labels.empty()) labels.push_back(1 + static_cast<uint32_t>(rng() % 3));
    // About a third of the writes carry a time one second after the epoch, far beyond the one-hour
    // age limit used later. The others are as new as the run, so the moment at which a cutoff is
    // computed does not matter.
    const int64_t updated_at = rng() % 3 == 0 ? 1000 : now;
    // Weights are 0.25, 0.5, 0.75 or 1.0; the lowest equals the limit of the weight policy used
    // later.
    const float weight = static_cast<float>(1 + rng() % 4) * 0.25f;
    std::optional<SparseVector> sparse;
    if (vectors && rng() % 8 != 0) sparse = random_vector(rng, 6);
    w.upsert(tier, id, labels, updated_at, weight, sparse);
  };
  const auto rewrite_some = [&](TieredWorld::Tier tier, size_t rewrites, size_t deletes, bool vectors) {
    // Picks among all ids handed out so far, including deleted ones, which a rewrite brings back
    // to life. `next_id` must be above 1 here, or the modulus would be zero, so new nodes are
    // written first.
    for (size_t i = 0; i < rewrites; ++i) write(tier, 1 + rng() % (next_id - 1), vectors);
    for (size_t i = 0; i < deletes; ++i) w.remove(tier, 1 + rng() % (next_id - 1));
  };
  for (int i = 0; i < 120; ++i) write(TieredWorld::Segment, next_id++, true);
  // Taking a view closes the batch of segment writes before it. Without these calls between the
  // batches there would not be the three separate segments the search test asserts.
  w.view();
  for (int i = 0; i < 20; ++i) write(TieredWorld::Segment, next_id++, false);
  // These rewrites take the vector from nodes of the first segment, whose postings still list
  // them. A search must let the newer version hide the older one.
  rewrite_some(TieredWorld::Segment, 15, 0, false);
  w.view();
  for (int i = 0; i < 60; ++i) write(TieredWorld::Segment, next_id++, true);
  rewrite_some(TieredWorld::Segment, 30, 10, true);
  w.view();
  for (int i = 0; i < 20; ++i) write(TieredWorld::Frozen, next_id++, true);
  rewrite_some(TieredWorld::Frozen, 30, 10, true);
  for (int i = 0; i < 20; ++i) write(TieredWorld::Active, next_id++, true);
  rewrite_some(TieredWorld::Active, 30, 10, true);
}

VectorSearchRequest sparse_request(SparseVector query, ResolvedNodeLabelFilter filter = ResolvedNodeLabelFilter::match_all()) {
  VectorSearchRequest r;
  r.mode = VectorSearchMode::Sparse;
  r.sparse_query = std::move(query);
  r.label_filter = filter;
  return r;
}

// Every combination of query, filter, k and allowed set is compared with the brute-force result,
// first without and then with prune policies. Unrestricted searches run both without a pool and
// with one, and the two must give the same hits in the same order.
TEST(SparseVectorSearch, MatchesTheScoringRuleOverEverySource) {
  SparseWorld w;
  build_history(w, 20261218);
  ReadView view = w.view();
  ASSERT_EQ(view.sources->segments.size(), 3u);
  ASSERT_EQ(view.sources->frozen_memtables.size(), 1u);
  // Two segments searched through their postings (in parallel when a pool is given), and one
  // without vectors between them.
  EXPECT_EQ(view.sources->segments[0]->sparse_posting_flag.load(), 1);
  EXPECT_EQ(view.sources->segments[1]->sparse_vector_count, 0u);
  EXPECT_EQ(view.sources->segments[2]->sparse_posting_flag.load(), 1);
  tbb::task_arena arena(3);
  std::mt19937_64 rng(99);
  const uint32_t ab[] = {1, 2};
  const uint32_t c[] = {3};
  const ResolvedNodeLabelFilter filters[] = {
      ResolvedNodeLabelFilter::match_all(),
      ResolvedNodeLabelFilter::match_none(),
      ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, ab),
      ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, c),
  };
  // Allowed sets: a few ids (some unknown, some in the segment without vectors), and the same
  // ids padded to 2048 and to 2049, either side of the switch between the two paths.
  std::vector<uint64_t> few;
  // The history hands out ids 1 to 240, so the ids from 241 on are unknown to every source.
  for (uint64_t id = 1; id < 270; id += 1 + rng() % 4) few.push_back(id);
  AllowedSet small(few.begin(), few.end());
  small.insert(100000);
  AllowedSet at_limit = small;
  // Pads with ids that no node has, so the set grows to the limit without adding a possible hit.
  for (uint64_t id = 200000; at_limit.size() < kSparseCandidatePathMaxIds; ++id) at_limit.insert(id);
  AllowedSet over_limit = at_limit;
  // The padding starts at 200000 and adds fewer than 2048 ids, so 999999 is new and takes the set
  // exactly one past the limit.
  over_limit.insert(999999);
  AllowedSet empty;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // A label-bound age policy and a weight policy over every label.
      w.tiers().prune("old_c", ResolvedPrunePolicy{3'600'000, std::nullopt, 3});
      w.tiers().prune("light", ResolvedPrunePolicy{std::nullopt, 0.25f, std::nullopt});
      // A new view is needed for the policies, because brute_force takes them from the view it is
      // given.
      view = w.view();
    }
    for (int q = 0; q < 6; ++q) {
      // The first three queries have one or two dimensions, the others up to twelve, so both
      // narrow and broad lookups occur.
      const SparseVector query = random_vector(rng, q < 3 ? 2 : 12);
      for (const ResolvedNodeLabelFilter& filter : filters) {
        for (uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{1} << 62}) {
          const VectorSearchRequest request = sparse_request(query, filter);
          const Hits expected = w.brute_force(view, query, filter, nullptr, k);
          // Two empty results would also be equal. This makes sure that the unfiltered round
          // really compares hits; filters and policies may rightly leave none.
          if (filter.state == ResolvedNodeLabelFilter::MatchAllState && round == 0) {
            EXPECT_FALSE(expected.empty());
          }
          EXPECT_EQ(sparse_vector_search(view, request, k, nullptr), expected);
          EXPECT_EQ(sparse_vector_search(view, request, k, nullptr, &arena), expected);
          for (const AllowedSet* allowed : std::initializer_list<const AllowedSet*>{&small, &at_limit, &over_limit, &empty}) {
            EXPECT_EQ(sparse_vector_search(view, request, k, allowed, &arena),
                      w.brute_force(view, query, filter, allowed, k))
                << allowed->size();
          }
        }
      }
    }
  }
}

// A missing query is refused even for k = 0, whereas the weights are looked at only when k allows
// a hit: the same NaN passes with k = 0 and is refused with k = 5.
TEST(SparseVectorSearch, ChecksTheQueryOnlyWhenItCanFindSomething) {
  SparseWorld w;
  w.upsert(TieredWorld::Active, 1, {1}, 0, 1.0f, SparseVector{{2, 1.0f}, {5, 2.0f}});
  w.upsert(TieredWorld::Active, 2, {1}, 0, 1.0f, SparseVector{{7, 1.0f}});
  const ReadView view = w.view();
  VectorSearchRequest missing;
  missing.mode = VectorSearchMode::Sparse;
  struct Case {
    VectorSearchRequest request;
    uint64_t k;
    std::optional<std::string> message;
    Hits hits;
  };
  // Two weights of 3e38 are finite, but their sum exceeds the float range, so the check has to
  // cover the merged weights. In the last case the halves for dimension 5 add up to 1.0, and node
  // 1 scores 1.0 * 1.0 + 1.0 * 2.0 = 3.0, while node 2 stores only dimension 7.
  const Case cases[] = {
      {missing, 5, R"(vector_search(mode="sparse") requires sparse_query)", {}},
      {missing, 0, R"(vector_search(mode="sparse") requires sparse_query)", {}},
      {sparse_request({{2, kNaN}}), 0, std::nullopt, {}},
      {sparse_request({{2, kNaN}}), 5, "sparse vector contains NaN or infinite value", {}},
      {sparse_request({{2, 1.0f}, {3, -1.0f}, {4, kInf}}), 5, "sparse vector weights must be non-negative", {}},
      {sparse_request({{2, 3e38f}, {2, 3e38f}}), 5, "sparse vector contains NaN or infinite value", {}},
      {sparse_request({{2, 0.0f}, {5, -0.0f}}), 5, std::nullopt, {}},
      {sparse_request({}), 5, std::nullopt, {}},
      // Repeated dimensions count once with their summed weight; no shared dimension, no hit.
      {sparse_request({{5, 0.5f}, {2, 1.0f}, {5, 0.5f}, {9, 4.0f}}), 5, std::nullopt, {{1, 3.0f}}},
  };
  for (const Case& c : cases) {
    std::optional<std::string> failure;
    Hits hits;
    try {
      hits = sparse_vector_search(view, c.request, c.k, nullptr);
    } catch (const EngineError& e) {
      // `hits` keeps its empty value when the search throws, which is what the refused cases list.
      EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
      failure = e.message();
    }
    EXPECT_EQ(failure, c.message);
    EXPECT_EQ(hits, c.hits);
  }
}

// The newest segment's postings, with one posting damaged in place.
enum class Damage { RepeatedNode, NegativeWeight };

TEST(SparseVectorSearch, DamagedPostingsFallBackToTheStoredVectorsAndStayMarked) {
  for (const Damage damage : {Damage::RepeatedNode, Damage::NegativeWeight}) {
    for (const bool parallel : {false, true}) {
      SparseWorld w;
      build_history(w, 5);
      const ReadView view = w.view();
      // The view shares its segments as const. The cast reaches the very same object, so postings
      // replaced here are the ones that later searches on this view read.
      auto segment = std::const_pointer_cast<SegmentView>(view.sources->segments[0]);
      ASSERT_EQ(segment->sparse_posting_flag.load(), 1);
      const ByteSpan index = component_bytes(segment->sparse_posting_index);
      // A copy, so that the damage is done to these bytes and not to the segment's own mapped
      // file.
      std::vector<uint8_t> data(component_bytes(segment->sparse_postings).begin(),
                                component_bytes(segment->sparse_postings).end());
      // The first dimension with two postings.
      uint64_t e = 0;
      while (read_u32_at(index, 8 + 16 * e + 12) < 2) ++e;
      // Entry e starts at 8 + 16 * e, after the header; its offset is at + 4 and its count at +
      // 12. Adding one posting length to the offset gives the second posting, the first that can
      // break the order of the node ids.
      const uint32_t dimension = read_u32_at(index, 8 + 16 * e);
      const uint64_t second = read_u64_at(index, 8 + 16 * e + 4) + 12;
      // Both ids are read before the bytes are changed, because the expected messages name them
      // and the repeated-node damage overwrites the second.
      const uint64_t first_node = read_u64_at(data, second - 12);
      const uint64_t second_node = read_u64_at(data, second);
      std::string message;
      if (damage == Damage::RepeatedNode) {
        // Only the 8 id bytes are copied. The weight stays valid, so the repeated id is the one
        // thing to find.
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(second - 12), 8, data.begin() + static_cast<ptrdiff_t>(second));
        message = fmt::format("sparse posting dimension {} node IDs are not strictly increasing at {}",
                              dimension, first_node);
      } else {
        const uint32_t bits = std::bit_cast<uint32_t>(-1.0f);
        // The weight follows the 8-byte id and is written low byte first, as the file stores it.
        for (int i = 0; i < 4; ++i) data[second + 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
        message = fmt::format("sparse posting dimension {} node {} has negative weight", dimension,
                              second_node);
      }
      // The query has to contain the damaged dimension, or its postings would never be read. The
      // modulus takes 39 on to 0, which keeps the second dimension within those the history uses.
      const SparseVector query = {{dimension, 1.0f}, {(dimension + 1) % kDimensions, 0.5f}};
      tbb::task_arena arena(3);
      tbb::task_arena* pool = parallel ? &arena : nullptr;
      // Computed from the model and not from the segment, so it stays the right answer once the
      // postings are damaged.
      const Hits expected = w.brute_force(view, query, ResolvedNodeLabelFilter::match_all(), nullptr, 50);
      // A first search holds the files against their digests; the damage comes after it, so
      // that only the reads of the postings can find it.
      EXPECT_EQ(sparse_vector_search(view, sparse_request(query), 50, nullptr, pool), expected);
      ASSERT_EQ(segment->sparse_posting_flag.load(), 1);
      TempDir dir;
      segment->sparse_postings = component_of(dir, data, "postings");
      // Scores already added from the postings before the damage was met must not remain in the
      // result, or they would be counted twice or for the wrong node.
      EXPECT_EQ(sparse_vector_search(view, sparse_request(query), 50, nullptr, pool), expected);
      EXPECT_EQ(segment->sparse_posting_flag.load(), 0);
      const ComponentAvailability marked{ComponentAvailability::State::CorruptIdentity,
                                         "corrupt record: " + message};
      // Both the index and the data carry the same reason, although only the data was changed:
      // neither is of use without the other.
      EXPECT_EQ(component_status(segment->components, ComponentKey::of(ComponentKind::SparsePostingIndex)), marked);
      EXPECT_EQ(component_status(segment->components, ComponentKey::of(ComponentKind::SparsePostings)), marked);
      // Later searches scan the segment without failing again.
      EXPECT_EQ(sparse_vector_search(view, sparse_request(query), 50, nullptr, pool), expected);
      // None of this query's postings are damaged, as its dimension lies three away from the
      // damaged one. The segment is still marked as a whole, and its hits have to come out right
      // without them.
      const SparseVector other = {{(dimension + 3) % kDimensions, 2.0f}};
      EXPECT_EQ(sparse_vector_search(view, sparse_request(other), 50, nullptr, pool),
                w.brute_force(view, other, ResolvedNodeLabelFilter::match_all(), nullptr, 50));
    }
  }
}

TEST(SparseVectorSearch, PostingBytesThatAreNotTheRecordedOnesMarkTheSegmentOnce) {
  SparseWorld w;
  build_history(w, 11);
  const ReadView view = w.view();
  auto segment = std::const_pointer_cast<SegmentView>(view.sources->segments[0]);
  std::vector<uint8_t> data(component_bytes(segment->sparse_postings).begin(),
                            component_bytes(segment->sparse_postings).end());
  // Adds the length of one posting in zero bytes. The ranges in the index still fit, and the
  // layout rules alone would report trailing bytes, so the message shows which check came first.
  data.resize(data.size() + 12);
  TempDir dir;
  segment->sparse_postings = component_of(dir, data, "postings");
  // The bytes are not the ones the segment recorded: their digest refuses them before the
  // layout is looked at.
  const std::optional<std::string> text = check_sparse_posting_layout(*segment);
  // Stops the test when there is no text, since the next line dereferences it.
  ASSERT_TRUE(text.has_value());
  // A result of 0 from this search means that the text starts with the prefix. The digests after
  // it are left out of the comparison.
  EXPECT_EQ(text->rfind("corrupt record: payload SHA-256 mismatch: expected ", 0), 0u) << *text;
  const SparseVector query = {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
  EXPECT_EQ(sparse_vector_search(view, sparse_request(query), 20, nullptr),
            w.brute_force(view, query, ResolvedNodeLabelFilter::match_all(), nullptr, 20));
  EXPECT_EQ(segment->sparse_posting_flag.load(), 0);
  // The reason kept with the component is the text the direct check returned, so the search in
  // between did not replace it with one of its own.
  EXPECT_EQ(component_status(segment->components, ComponentKey::of(ComponentKind::SparsePostings)).reason, *text);
  // Once the check has run, a later layout check repeats its outcome without hashing again.
  EXPECT_EQ(check_sparse_posting_layout(*segment), text);
}

}  // namespace
}  // namespace quarvelle
