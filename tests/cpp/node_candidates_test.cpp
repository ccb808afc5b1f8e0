// The node-query reads: candidate batches checked against the newest visible state, the
// label-driven scan with paging, node keys resolved to ids, and the plan tests of the explain.
// The randomised check spreads one history over a segment, a frozen and the active memtable and
// compares the scan with a brute-force evaluation of the newest versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "access/merged_read.h"
#include "read/node_candidates.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::TieredWorld;
using Ids = std::vector<uint64_t>;
using F = NormalizedNodeFilter;

// Sorts and removes repeated labels before from_sorted_unchecked, whose input has to be in order,
// so callers may list them freely: {2, 1, 2} becomes {1, 2}. An empty key falls back to "k" plus
// the id, which the listed-keys check relies on when it asks for "k2". Without v the property is
// left out entirely rather than stored as null.
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, int64_t updated_at,
                std::optional<int64_t> v = std::nullopt, std::string key = "") {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = key.empty() ? "k" + std::to_string(id) : key;
  r.updated_at = updated_at;
  r.weight = 1.0f;
  if (v) r.props.insert_or_assign("v", PropValue::integer(*v));
  return r;
}

// Declares labels 1, 2 and 3, the ids the tests below use directly when they write nodes and pick
// postings.
TieredWorld world() { return TieredWorld({{"a", 1}, {"b", 2}, {"c", 3}}, {}); }

// Passes the filter on by address, so the caller must keep it in a local that lives until the last
// read with this check.
NodeCandidateCheck check_of(ResolvedNodeLabelFilter labels, const F* filter = nullptr) {
  NodeCandidateCheck c;
  c.label_filter = labels;
  c.filter = filter;
  return c;
}

// The labels pick which postings are read, while the check decides which of the ids found there
// are returned. Nothing here ties the two together, so a caller must pass labels whose postings
// cover every node its check could accept.
NodeCandidatePage scan(const ReadView& view, const NodeCandidateCheck& check,
                       std::vector<uint32_t> labels, std::optional<uint64_t> limit,
                       std::optional<uint64_t> after = std::nullopt, bool with_records = false) {
  return read_label_candidates(source_list_of(view), check, labels, IdPageRequest{limit, after},
                               with_records, std::nullopt);
}

const ResolvedNodeLabelFilter kAll = ResolvedNodeLabelFilter::match_all();

TEST(LabelCandidates, PagesSkipDeletedNodesAndResumeAfterTheContinuation) {
  TieredWorld w = world();
  for (uint64_t id : {4, 7, 9}) w.put(TieredWorld::Segment, WalOp(node(id, {1}, 10)));
  w.put(TieredWorld::Active, WalOp(DeleteNodeOp{7, 1}));
  const ReadView view = w.view();
  const NodeCandidatePage page = scan(view, check_of(kAll), {1}, 2);
  // The deleted 7 takes up no room on the page, so 9 still fits under the limit of 2. The page is
  // exactly full, yet it has no continuation because nothing is left after 9.
  EXPECT_EQ(page.page, (IdPage{{4, 9}, std::nullopt}));

  TieredWorld five = world();
  for (uint64_t id = 1; id <= 5; ++id) five.put(TieredWorld::Frozen, WalOp(node(id, {1}, 10)));
  const ReadView v5 = five.view();
  // The continuation is the last id returned, and `after` excludes that id: 2 leads to {3, 4},
  // then 4 leads to {5}, which ends the walk without a continuation.
  EXPECT_EQ(scan(v5, check_of(kAll), {1}, 2).page, (IdPage{{1, 2}, 2}));
  EXPECT_EQ(scan(v5, check_of(kAll), {1}, 2, 2).page, (IdPage{{3, 4}, 4}));
  EXPECT_EQ(scan(v5, check_of(kAll), {1}, 2, 4).page, (IdPage{{5}, std::nullopt}));
  // Starting beyond the last id is an ordinary empty page, not an error.
  EXPECT_EQ(scan(v5, check_of(kAll), {1}, 2, 99).page, (IdPage{{}, std::nullopt}));
  // A limit of zero means no limit, so all five ids come back and there is no continuation.
  EXPECT_EQ(scan(v5, check_of(kAll), {1}, 0).page, (IdPage{{1, 2, 3, 4, 5}, std::nullopt}));
  // The largest limit has to behave like a very large page. Arithmetic such as limit + 1 would
  // wrap to 0 here.
  EXPECT_EQ(scan(v5, check_of(kAll), {1}, std::numeric_limits<uint64_t>::max()).page.ids.size(), 5u);
  // With records requested, each record stands at the same position as its id.
  const NodeCandidatePage records = scan(v5, check_of(kAll), {1}, 2, std::nullopt, true);
  ASSERT_EQ(records.records.size(), 2u);
  EXPECT_EQ(records.records[1].id, 2u);
}

TEST(LabelCandidates, ANodeUnderTwoLabelsIsReturnedOnce) {
  TieredWorld w = world();
  w.put(TieredWorld::Segment, WalOp(node(1, {1, 2}, 10)));
  w.put(TieredWorld::Active, WalOp(node(2, {2}, 10)));
  const uint32_t ab[] = {1, 2};
  const ReadView view = w.view();
  // Node 1 is in the postings of both labels, so joining the two lists has to drop the repeat and
  // still give ascending ids.
  EXPECT_EQ(scan(view, check_of(ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, ab)), {1, 2},
                 std::nullopt)
                .page.ids,
            (Ids{1, 2}));
  // Both postings are read again, so node 2 turns up as a candidate through label 2. The check
  // then drops it because it lacks label 1.
  EXPECT_EQ(scan(view, check_of(ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, ab)), {1, 2},
                 std::nullopt)
                .page.ids,
            (Ids{1}));
}

TEST(NodeCandidates, RecordsAreReadOnlyWhenTheMetadataCannotDecide) {
  TieredWorld w = world();
  w.put(TieredWorld::Segment, WalOp(node(1, {1}, 10, 5)));
  w.put(TieredWorld::Segment, WalOp(node(2, {1}, 20)));
  const ReadView view = w.view();
  const SourceList list = source_list_of(view);
  // Id 3 was never written, so each call below must pass over it without an error.
  const Ids candidates{1, 2, 3};
  // Needs the property: the node without it is not returned.
  const F equals = F::property_equals("v", PropValue::integer(5));
  Ids out;
  const std::vector<std::string> keys{"v"};
  // The result is false because the candidates ran out before any cap stopped the read.
  EXPECT_FALSE(load_visible_node_candidates(list, candidates, check_of(kAll, &equals), std::nullopt,
                                            false, keys, out, std::nullopt));
  EXPECT_EQ(out, (Ids{1}));
  // The hand-written key list handed to the loader is the same one that is derived from the
  // filter.
  EXPECT_EQ(filter_property_keys(&equals), keys);
  // Decided by updated_at alone, and stopping at the cap.
  const F window = F::updated_at_range(0, 100);
  out.clear();
  // Both nodes lie in the window, at 10 and 20, so a cap of 1 ends the read before node 2, and the
  // result is true.
  EXPECT_TRUE(load_visible_node_candidates(list, candidates, check_of(kAll, &window), std::nullopt,
                                           false, {}, out, 1));
  EXPECT_EQ(out, (Ids{1}));
  // Listed keys need the record's key.
  const std::string listed[] = {"k2"};
  NodeCandidateCheck by_key = check_of(kAll);
  by_key.keys = listed;
  out.clear();
  load_visible_node_candidates(list, candidates, by_key, std::nullopt, true, {}, out, std::nullopt);
  EXPECT_EQ(out, (Ids{2}));
  // Listed ids and prune cutoffs.
  NodeCandidateCheck by_id = check_of(kAll);
  const Ids only{2};
  by_id.ids = only;
  out.clear();
  load_visible_node_candidates(list, candidates, by_id, std::nullopt, false, {}, out, std::nullopt);
  EXPECT_EQ(out, (Ids{2}));
  // The cutoff of 15 falls between the two update times, so node 1 at 10 is hidden and node 2 at
  // 20 stays visible.
  const std::vector<PruneCutoff> cutoffs{PruneCutoff{15, std::nullopt, std::nullopt}};
  out.clear();
  load_visible_node_candidates(list, candidates, check_of(kAll), cutoffs, false, {}, out, std::nullopt);
  EXPECT_EQ(out, (Ids{2}));
}

TEST(NodeKeys, ResolveOnlyToNodesThatStillHoldTheKey) {
  TieredWorld w = world();
  w.put(TieredWorld::Segment, WalOp(node(1, {1}, 10, std::nullopt, "x")));
  w.put(TieredWorld::Segment, WalOp(node(2, {1}, 10, std::nullopt, "y")));
  w.put(TieredWorld::Segment, WalOp(node(3, {1}, 10, std::nullopt, "z")));
  w.put(TieredWorld::Active, WalOp(node(1, {1}, 11, std::nullopt, "x2")));  // re-keyed
  // The delete sits in a newer tier than the segment's version of node 2, so key "y" must stop
  // resolving even though the segment still holds it.
  w.put(TieredWorld::Frozen, WalOp(DeleteNodeOp{2, 1}));
  const ReadView view = w.view();
  // Answers keep the order of the lookups, repeats included. "x" fails because node 1 now holds
  // "x2", "y" because node 2 is deleted, and {2, "z"} because node 3 has label 1 and not 2. Both
  // lookups of {1, "z"} give 3.
  const std::vector<NodeKeyLookup> keys{{1, "x"}, {1, "y"}, {1, "z"}, {1, "z"}, {1, "x2"}, {2, "z"}};
  EXPECT_EQ(resolve_node_keys_to_ids(source_list_of(view), keys),
            (std::vector<std::optional<uint64_t>>{std::nullopt, std::nullopt, 3, 3, 1, std::nullopt}));
  EXPECT_TRUE(resolve_node_keys_to_ids(source_list_of(view), {}).empty());
}

// The first rounds keep the whole history in one tier: one source then decides every candidate,
// which a limited scan reads as that source's part alone.
TEST(LabelCandidates, MatchTheNewestVersionsAcrossSources) {
  using Tier = TieredWorld::Tier;
  const std::vector<std::vector<Tier>> tier_sets = {
      {TieredWorld::Segment}, {TieredWorld::Frozen}, {TieredWorld::Active}};
  // The tiers run from oldest to newest. The model applies writes in the same order, so a later
  // tier must come later here or the two would disagree on which version is newest.
  const std::vector<Tier> every_tier = {TieredWorld::Segment, TieredWorld::Frozen, TieredWorld::Active};
  for (uint64_t round = 0; round < 10; ++round) {
    // Each round has its own fixed seed, so a failing round can be repeated with the same standard
    // library.
    std::mt19937_64 rng(0xc0ffee + round);
    const auto between = [&](int64_t lo, int64_t hi) {
      return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    TieredWorld w = world();
    std::map<uint64_t, NodeRecord> model;
    for (const Tier tier : round < tier_sets.size() ? tier_sets[round] : every_tier) {
      // Sixty writes over fifty ids force repeats inside a tier, and in the mixed rounds between
      // tiers too.
      for (int i = 0; i < 60; ++i) {
        const uint64_t id = static_cast<uint64_t>(between(1, 50));
        if (between(0, 5) == 0) {
          // The id may never have been written, or may be deleted already; erasing it from the
          // model is then a no-op.
          w.put(tier, WalOp(DeleteNodeOp{id, 1}));
          model.erase(id);
          continue;
        }
        std::vector<uint32_t> labels;
        for (uint32_t l = 1; l <= 3; ++l) {
          if (between(0, 1) == 1) labels.push_back(l);
        }
        // Gives each node at least one label, without which no label scan could reach it.
        if (labels.empty()) labels.push_back(static_cast<uint32_t>(between(1, 3)));
        std::optional<int64_t> v;
        if (between(0, 2) > 0) v = between(0, 2);
        // The update time is random and unrelated to the write order, so a newer version can carry
        // a smaller one. The newest version must be found by its place in the history, not by
        // updated_at.
        const NodeRecord r = node(id, labels, between(0, 20), v);
        w.put(tier, WalOp(r));
        model[id] = r;
      }
    }
    const ReadView view = w.view();
    for (int q = 0; q < 12; ++q) {
      std::vector<uint32_t> labels{static_cast<uint32_t>(between(1, 3))};
      // Picks a second label that differs from the first: 1 gives 2, 2 gives 3 and 3 gives 1. The
      // last case also leaves the list out of order.
      if (between(0, 1) == 1) labels.push_back(labels[0] % 3 + 1);
      const LabelMatchMode mode = between(0, 1) == 1 ? LabelMatchMode::All : LabelMatchMode::Any;
      const ResolvedNodeLabelFilter filter = ResolvedNodeLabelFilter::by_ids(mode, labels);
      // The queries rotate through no filter, a property filter that needs the record, and a time
      // window that updated_at alone can decide.
      std::optional<F> f;
      if (q % 3 == 1) f = F::property_equals("v", PropValue::integer(between(0, 2)));
      if (q % 3 == 2) f = F::updated_at_range(between(0, 10), between(10, 20));
      Ids truth;
      // The map iterates by ascending id, so truth has the order a scan returns and can be
      // compared without sorting.
      for (const auto& [id, r] : model) {
        if (!label_filter_matches(filter, r.labels)) continue;
        if (f && !record_matches_filter(*f, r)) continue;
        truth.push_back(id);
      }
      // Any-mode scans read every label's postings; all-mode scans one label's.
      const std::vector<uint32_t> scanned =
          mode == LabelMatchMode::Any ? labels : std::vector<uint32_t>{labels[0]};
      const NodeCandidateCheck check = check_of(filter, f ? &*f : nullptr);
      EXPECT_EQ(scan(view, check, scanned, std::nullopt).page.ids, truth) << round << " " << q;
      // Paged, the pages join up to the same list.
      Ids paged;
      std::optional<uint64_t> after;
      // At most 50 ids in pages of 3 need 17 pages, so the bound only matters if the continuation
      // fails to end, and then it keeps the test from looping forever.
      for (int guard = 0; guard < 100; ++guard) {
        const IdPage page = scan(view, check, scanned, 3, after).page;
        paged.insert(paged.end(), page.ids.begin(), page.ids.end());
        if (!page.next_after) break;
        after = page.next_after;
      }
      EXPECT_EQ(paged, truth) << round << " " << q;
    }
  }
}

// A read of every match checks its batches on a pool when given one: many batches in every
// tier, shadowed and deleted ids among them, and an `after`, give the sequential answer.
TEST(LabelCandidates, EveryMatchOnAPoolIsTheSequentialAnswer) {
  std::mt19937_64 rng(0x5ca1ab1e);
  const auto between = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  TieredWorld w = world();
  std::map<uint64_t, NodeRecord> model;
  for (TieredWorld::Tier tier : {TieredWorld::Segment, TieredWorld::Frozen, TieredWorld::Active}) {
    for (int i = 0; i < 12'000; ++i) {
      const uint64_t id = static_cast<uint64_t>(between(1, 30'000));
      if (between(0, 9) == 0) {
        w.put(tier, WalOp(DeleteNodeOp{id, 1}));
        model.erase(id);
        continue;
      }
      // Every version has the update time 10, so that field cannot tell a shadowed version from
      // the newest one.
      const NodeRecord r = node(id, {static_cast<uint32_t>(between(1, 2))}, 10, between(0, 3));
      w.put(tier, WalOp(r));
      model[id] = r;
    }
  }
  const ReadView view = w.view();
  const F f = F::property_equals("v", PropValue::integer(2));
  const NodeCandidateCheck check = check_of(kAll, &f);
  tbb::task_arena pool(4);
  for (const std::optional<uint64_t> after : {std::optional<uint64_t>{}, std::optional<uint64_t>{7'000}}) {
    Ids truth;
    for (const auto& [id, r] : model) {
      // Strictly greater, as the page request excludes the `after` id itself.
      if (r.labels.contains(1) && (!after || id > *after) && record_matches_filter(f, r)) {
        truth.push_back(id);
      }
    }
    const IdPageRequest request{std::nullopt, after};
    const std::vector<uint32_t> labels{1};
    const NodeCandidatePage sequential = read_label_candidates(
        source_list_of(view), check, labels, request, false, std::nullopt, nullptr);
    // Also asks for records, unlike the sequential read, so the ids must not depend on whether
    // records are returned.
    const NodeCandidatePage pooled = read_label_candidates(
        source_list_of(view), check, labels, request, true, std::nullopt, &pool);
    // Keeps the comparison from passing on a nearly empty list. The random mix gives roughly 2,300
    // matches, or about 1,800 once ids up to 7,000 are skipped.
    EXPECT_GT(truth.size(), 1'000u);
    EXPECT_EQ(sequential.page.ids, truth);
    EXPECT_EQ(pooled.page, sequential.page);
    ASSERT_EQ(pooled.records.size(), truth.size());
    // Together with the equal sizes, the last id shows that the records of the separate batches
    // were joined in id order.
    EXPECT_EQ(pooled.records.back().id, truth.back());
  }
}

// --- plan tests ---

// A plan tree in the shape the planner's has: a source, an empty result, or a combinator.
struct Plan {
  // Unset for a combinator, which has inputs, and for an empty result, which has none.
  std::optional<NodeSourceMaterialization> source;
  std::vector<Plan> inputs;
};

// Hands the plan walk its two accessors: a null pointer means a node without a source of its own.
// The inputs accessor spells out its reference return type, because a deduced one would copy the
// vector on each visit.
bool uses(const Plan& plan, bool any_of) {
  return plan_has_source(
      plan, [](const Plan& p) { return p.source ? &*p.source : nullptr; },
      [](const Plan& p) -> const std::vector<Plan>& { return p.inputs; },
      [&](NodeSourceMaterialization m) {
        return any_of ? reads_any_label_postings(m) : reads_label_postings(m);
      });
}

TEST(NodePlanTests, LabelSourcesCountAtAnyDepthAndUnderEitherCombinator) {
  using M = NodeSourceMaterialization;
  const Plan empty;
  EXPECT_FALSE(uses(empty, false));
  EXPECT_FALSE(uses(empty, true));
  struct Case {
    M source;
    bool postings;
    bool any;
  };
  // Three of the sources read label postings, and just one of those reads them for several labels
  // at once. The remaining five must count for neither question.
  const std::vector<Case> cases = {
      {M::NodeLabelAnyIndex, true, true},     {M::NodeLabelIndex, true, false},
      {M::FallbackNodeLabelScan, true, false}, {M::ExplicitIds, false, false},
      {M::KeyLookup, false, false},           {M::PropertyEqualityIndex, false, false},
      {M::PropertyRangeIndex, false, false},  {M::TimestampIndex, false, false},
  };
  for (const Case& c : cases) {
    const Plan p{c.source, {}};
    EXPECT_EQ(uses(p, false), c.postings);
    EXPECT_EQ(uses(p, true), c.any);
  }
  // The label source is the second input, so the walk has to go on past the first one, which does
  // not count.
  const Plan intersect{std::nullopt, {Plan{M::ExplicitIds, {}}, Plan{M::NodeLabelIndex, {}}}};
  EXPECT_TRUE(uses(intersect, false));
  EXPECT_FALSE(uses(intersect, true));
  // The label source sits two levels down, under a combinator that has no source itself.
  const Plan nested{std::nullopt,
                    {Plan{M::KeyLookup, {}}, Plan{std::nullopt, {Plan{M::NodeLabelAnyIndex, {}}}}}};
  EXPECT_TRUE(uses(nested, false));
  EXPECT_TRUE(uses(nested, true));
}

}  // namespace
}  // namespace quarvelle
