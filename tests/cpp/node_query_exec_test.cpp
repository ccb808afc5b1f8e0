// Node query execution: planner and executor together against a brute-force evaluation of the
// newest visible records, over histories spread across segments, a frozen memtable and the
// active memtable with updates and deletes, paged with limit and after; and the executor's
// fallbacks, caps and reservations on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/prune_rule.h"
#include "core/engine_error.h"
#include "engine/database_facade.h"
#include "engine/node_query_run.h"
#include "plan/node_executor.h"
#include "plan/node_materialise.h"
#include "plan/node_planner.h"
#include "query/query_normalise.h"
#include "node_query_world.h"

namespace quarvelle {
namespace {

using test_support::node_index;
using test_support::node_record;
using test_support::NodeWorld;
using Ids = std::vector<uint64_t>;
using Kind = SecondaryIndexKind;
// The hand-built sources further down carry these ids in their payloads, so they must match the
// declarations below. 17, made from kEq + 10, is the equality index on label 2, and 999 in a later
// test belongs to no declaration.
constexpr uint64_t kEq = 7;
constexpr uint64_t kRange = 9;

// Label 1 has both index kinds and label 2 only equality on "v". Label 3 has none, so random
// queries also meet a label that no property index covers.
std::vector<SecondaryIndexDeclaration> indexes() {
  return {node_index(kEq, Kind::Equality, 1, "v"), node_index(kRange, Kind::Range, 1, "r"),
          node_index(kEq + 10, Kind::Equality, 2, "v")};
}

// The newest state of every node written, for the brute-force answer.
using Model = std::map<uint64_t, std::optional<NodeRecord>>;

// Half of the draws are integers, and one sixth each are unsigned, float and string, over the
// numbers 0 to 4. The small domain makes collisions common: 2, 2u and 2.0 must all answer the same
// equality filter, while "s2" matches only itself.
PropValue random_v(std::mt19937_64& rng) {
  const int64_t v = static_cast<int64_t>(rng() % 5);
  switch (rng() % 6) {
    case 0: return PropValue::uinteger(static_cast<uint64_t>(v));
    case 1: return PropValue::floating(static_cast<double>(v));
    case 2: return PropValue::string("s" + std::to_string(v));
    default: return PropValue::integer(v);
  }
}

// Leaves "v" out of about a fifth of the nodes and "r" out of a quarter, so the exists and missing
// filters have both answers to find.
NodeRecord random_node(std::mt19937_64& rng, uint64_t id) {
  std::vector<uint32_t> labels;
  for (uint32_t l = 1; l <= 3; ++l) {
    if (rng() % 2) labels.push_back(l);
  }
  // With three coin flips, one node in eight would end up without a label, so such a node is given
  // one at random.
  if (labels.empty()) labels.push_back(1 + static_cast<uint32_t>(rng() % 3));
  PropertyMap props;
  if (rng() % 5 != 0) props.insert_or_assign("v", random_v(rng));
  if (rng() % 4 != 0) {
    // r runs from -10 to 49, and a third of the values are moved up by a half and stored as
    // floats. The range index therefore holds both kinds interleaved, such as 12, 12.5 and 13.
    const int64_t r = static_cast<int64_t>(rng() % 60) - 10;
    props.insert_or_assign("r", rng() % 3 == 0 ? PropValue::floating(r + 0.5) : PropValue::integer(r));
  }
  return node_record(id, labels, std::move(props), static_cast<int64_t>(rng() % 1000));
}

// Writes `ops` random upserts and deletes into the tier.
void scribble(std::mt19937_64& rng, NodeWorld& w, NodeWorld::Tier tier, Model& model, int ops,
              uint64_t max_id) {
  // The model keeps only the last write for an id, so callers must fill the tiers from oldest to
  // newest. Writing an older tier later would make the model disagree with what the view shows as
  // newest.
  for (int i = 0; i < ops; ++i) {
    const uint64_t id = 1 + rng() % max_id;
    // An id counts as contained even after its deletion, since its entry stays with no record. A
    // second delete may therefore land on an already deleted node, in the same tier or a newer
    // one.
    if (rng() % 7 == 0 && model.contains(id)) {
      w.erase(tier, id);
      model[id] = std::nullopt;
    } else {
      NodeRecord r = random_node(rng, id);
      // The model takes its copy before the record is moved into the world; swapping these two
      // steps would store a moved-from record.
      model[id] = r;
      w.node(tier, std::move(r));
    }
  }
}

// At depth 0 only the seven leaf picks are possible, which ends the recursion. Starting from 3, at
// most three negations or groups are nested above a leaf.
NodeFilter random_filter(std::mt19937_64& rng, int depth) {
  const unsigned pick = static_cast<unsigned>(rng() % (depth > 0 ? 10 : 7));
  switch (pick) {
    case 0:
    case 1: return NodeFilter::property_equals("v", random_v(rng));
    // The three values may repeat or be equal across kinds, such as 2 and 2.0, and the list is
    // passed on as drawn.
    case 2: return NodeFilter::property_in("v", {random_v(rng), random_v(rng), random_v(rng)});
    case 3: {
      const int64_t lo = static_cast<int64_t>(rng() % 50) - 10;
      // The bounds mix kinds on purpose. With lo = 5 the range is 5 up to but not including 13.5,
      // so 5 and 13 match and 13.5 does not.
      return NodeFilter::property_range("r", RangeBound::included(PropValue::integer(lo)),
                                        RangeBound::excluded(PropValue::floating(lo + 8.5)));
    }
    case 4: {
      const int64_t lo = static_cast<int64_t>(rng() % 1000);
      // The width is 0 to 199, so the upper end is at least the lower one.
      return NodeFilter::updated_at_range(lo, lo + static_cast<int64_t>(rng() % 200));
    }
    case 5: return NodeFilter::property_exists(rng() % 2 ? "v" : "r");
    case 6: return NodeFilter::property_missing("v");
    case 7: return NodeFilter::negation(random_filter(rng, depth - 1));
    case 8:
      // Braced lists are evaluated left to right, so the two branches consume the generator in a
      // fixed order and a seed gives the same filter on any compiler.
      return NodeFilter::all_of({random_filter(rng, depth - 1), random_filter(rng, depth - 1)});
    default:
      return NodeFilter::any_of({random_filter(rng, depth - 1), random_filter(rng, depth - 1)});
  }
}

// Combines a starting point, optional ids and keys, a filter and a limit at random. Some
// combinations may be refused by the normaliser, and the caller skips those.
NodeQuery random_query(std::mt19937_64& rng, uint64_t max_id) {
  NodeQuery q;
  const char* names[] = {"a", "b", "c"};
  switch (rng() % 5) {
    case 0: q.allow_full_scan = true; break;
    case 1:
      q.label_filter = NodeLabelFilter{{names[rng() % 3], names[rng() % 3]}, LabelMatchMode::Any};
      break;
    case 2: q.label_filter = NodeLabelFilter{{"a", "b"}, LabelMatchMode::All}; break;
    default: q.label_filter = NodeLabelFilter{{names[rng() % 2]}, LabelMatchMode::All}; break;
  }
  // The Any case can draw the same name twice, and the repeat is dropped here. The size test is
  // needed because a single-label list also has equal first and last names and would otherwise be
  // emptied.
  if (q.label_filter && q.label_filter->labels[0] == q.label_filter->labels.back() &&
      q.label_filter->labels.size() == 2) {
    q.label_filter->labels.pop_back();
  }
  if (rng() % 4 == 0) {
    // Ids are drawn with repetition, in a short and a longer list, and some of them may name nodes
    // that were deleted or not written.
    const size_t n = rng() % 2 ? 5 : 25;
    for (size_t i = 0; i < n; ++i) q.ids.push_back(1 + rng() % max_id);
  }
  // Keys are only added next to exactly one label. Their form "k" plus the id is the one
  // node_record gives its nodes, so they can hit real records.
  if (rng() % 6 == 0 && q.label_filter && q.label_filter->labels.size() == 1) {
    for (int i = 0; i < 4; ++i) q.keys.push_back("k" + std::to_string(1 + rng() % max_id));
  }
  if (rng() % 5 != 0) q.filter = random_filter(rng, 3);
  // A limit of 1 forces the most page changes, 50 often fits the answer in one page, and no value
  // asks for everything at once.
  const std::optional<uint64_t> limits[] = {std::nullopt, 1, 3, 7, 50};
  q.limit = limits[rng() % 5];
  return q;
}

// Walks the model in id order, so the result is ascending like the joined pages. The label, prune
// and filter predicates are the engine's own; what gets checked against it is the choice of
// candidates, their merging across tiers and the paging.
Ids brute_force(const Model& model, const NormalizedNodeQuery& q,
                const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  const NodeCandidateCheck check = node_candidate_check(q);
  Ids out;
  for (const auto& [id, record] : model) {
    if (!record) continue;
    if (!label_filter_matches(check.label_filter, record->labels)) continue;
    // The binary searches rely on the normalised query holding its ids and keys in sorted order.
    // An empty list means no restriction, not an empty answer.
    if (!q.ids.empty() && !std::binary_search(q.ids.begin(), q.ids.end(), id)) continue;
    if (!q.keys.empty() && !std::binary_search(q.keys.begin(), q.keys.end(), record->key)) continue;
    if (cutoffs && is_pruned(*cutoffs, record->labels, record->updated_at, record->weight)) continue;
    if (!record_matches_filter(q.filter, *record)) continue;
    out.push_back(id);
  }
  return out;
}

// Every page of the query, checking the page invariants on the way.
Ids run_all_pages(const ReadView& view, NormalizedNodeQuery q, bool hydrate, OptionalCutoffs cutoffs) {
  Ids all;
  // The bound turns a cursor that does not advance into a failure instead of a hang. With 120 ids
  // and a limit of 1, the main test needs far fewer pages than this.
  for (int pages = 0; pages < 10000; ++pages) {
    // The plan is made again for each page, because the query's after value has changed since the
    // last one.
    const NodeQueryPlan plan = plan_node_query(view, q);
    const NodeQueryPage page = execute_node_query(view, q, plan, hydrate, cutoffs);
    EXPECT_TRUE(std::is_sorted(page.ids.begin(), page.ids.end()));
    // A limit of 0 is not treated as a cap here.
    if (q.limit && *q.limit > 0) {
      EXPECT_LE(page.ids.size(), *q.limit);
    }
    if (hydrate) {
      EXPECT_EQ(page.records.size(), page.ids.size());
      // The expectation above does not stop the test, so the smaller size keeps the loop in range
      // when the two lists differ.
      for (size_t i = 0; i < std::min(page.records.size(), page.ids.size()); ++i) {
        EXPECT_EQ(page.records[i].id, page.ids[i]);
      }
    }
    // Strictly greater, so an id repeated at a page boundary fails here as well as one out of
    // order.
    if (!all.empty() && !page.ids.empty()) {
      EXPECT_GT(page.ids.front(), all.back());
    }
    all.insert(all.end(), page.ids.begin(), page.ids.end());
    if (!page.has_more) return all;
    EXPECT_EQ(page.last_id, page.ids.back());
    // The cursor is exclusive: after a page ending in id 13 the next one starts above 13.
    q.after = page.last_id;
  }
  ADD_FAILURE() << "paging did not end";
  return all;
}

// The shape of a plan's root: a source kind, or 8 intersect, 9 union, 10 empty.
int root_shape(const NodeCandidatePlan& root) {
  // The cast relies on the source kinds being numbered below 8, which keeps them apart from the
  // three codes used for the other roots.
  if (const NodeSource* s = root.source()) return static_cast<int>(s->kind);
  if (root.intersect()) return 8;
  if (root.union_of()) return 9;
  return 10;
}

TEST(NodeQueryExecution, MatchesBruteForceOverEveryTier) {
  // The seed is fixed, and the expectations on shapes and counts at the end hold for this sequence
  // of draws. Adding, removing or reordering a draw changes the cases that follow it.
  std::mt19937_64 rng(20261218);
  std::set<int> shapes;
  int executed = 0;
  int non_empty = 0;
  for (int round = 0; round < 6; ++round) {
    NodeWorld w(indexes());
    Model model;
    const uint64_t max_id = 120;
    // Filled from oldest to newest: two sealed segments, a memtable that is then frozen, and the
    // active one. An id can thus have versions in four places, and only the last written counts.
    scribble(rng, w, NodeWorld::Stage, model, 150, max_id);
    w.seal();
    scribble(rng, w, NodeWorld::Stage, model, 80, max_id);
    w.seal();
    scribble(rng, w, NodeWorld::Active, model, 60, max_id);
    w.freeze();
    scribble(rng, w, NodeWorld::Active, model, 40, max_id);
    std::optional<std::vector<PruneCutoff>> cutoffs;
    // Only rounds 2 and 5 add a prune policy, so the other four run without cutoffs.
    if (round % 3 == 2) {
      w.prune("old_c", ResolvedPrunePolicy{std::nullopt, std::nullopt, 3});
    }
    const ReadView view = w.view();
    if (!view.sources->prune_policies.empty()) {
      cutoffs = compile_prune_cutoffs(view.sources->prune_policies, 5000);
    }
    // The span borrows from cutoffs, which must stay alive and unchanged while the queries of this
    // round run.
    OptionalCutoffs span;
    if (cutoffs) span = std::span<const PruneCutoff>(*cutoffs);
    for (int i = 0; i < 120; ++i) {
      const NodeQuery request = random_query(rng, max_id);
      NormalizedNodeQuery q;
      try {
        q = normalize_node_query(*view.labels, request);
      } catch (const EngineError&) {
        continue;  // refused requests are the normaliser's tests
      }
      const Ids expected = brute_force(model, q, cutoffs);
      // Only the plan of the first page is recorded; run_all_pages plans again by itself.
      shapes.insert(root_shape(plan_node_query(view, q).root));
      ++executed;
      non_empty += expected.empty() ? 0 : 1;
      const bool hydrate = rng() % 2 == 0;
      // Comparing the joined pages in full catches a lost, repeated or misplaced id, whatever
      // limit was drawn.
      EXPECT_EQ(run_all_pages(view, q, hydrate, span), expected) << "round " << round << " query " << i;
    }
  }
  // The draw reached every kind of root and mostly non-trivial answers.
  EXPECT_EQ(shapes, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // 6 rounds of 120 draws make 720 requests, so this fails if too many are refused. The next check
  // fails if too few of the rest have any answer.
  EXPECT_GT(executed, 400);
  EXPECT_GT(non_empty, executed / 3);
}

NodeQuery label_a() {
  NodeQuery q;
  q.label_filter = NodeLabelFilter{{"a"}, LabelMatchMode::All};
  return q;
}

// Sources read directly: every kind yields a superset of the matches, sorted and distinct.
TEST(NodeQueryExecution, MaterialisedSourcesCoverTheirMatches) {
  // Here the sources are built by hand and read without the planner or the final filtering, so
  // extra ids are allowed but a missing one is an error.
  std::mt19937_64 rng(7);
  NodeWorld w(indexes());
  Model model;
  scribble(rng, w, NodeWorld::Stage, model, 200, 150);
  w.seal();
  scribble(rng, w, NodeWorld::Active, model, 40, 150);
  w.freeze();
  scribble(rng, w, NodeWorld::Active, model, 40, 150);
  const ReadView view = w.view();
  NormalizedNodeQuery q = normalize_node_query(*view.labels, label_a());
  // Only nodes with label 1 are wanted, because the indexes read below are declared under that
  // label.
  const auto matching = [&](const NormalizedNodeFilter& f) {
    Ids out;
    for (const auto& [id, r] : model) {
      if (r && r->labels.contains(1) && record_matches_filter(f, *r)) out.push_back(id);
    }
    return out;
  };
  // std::includes needs both lists sorted, which the first test establishes for one and the
  // model's id order gives for the other.
  const auto covers = [](const Ids& list, const Ids& wanted) {
    return std::is_sorted(list.begin(), list.end()) &&
           std::adjacent_find(list.begin(), list.end()) == list.end() &&
           std::includes(list.begin(), list.end(), wanted.begin(), wanted.end());
  };
  // Integer 2 and float 2.0 must find the same nodes, so a lookup that depended on the stored kind
  // would fail to cover them.
  for (const PropValue& v : {PropValue::integer(2), PropValue::floating(2.0), PropValue::string("s1")}) {
    // The flag goes into the estimate below, and the list must cover the matches whichever way it
    // is set.
    for (const bool direct : {false, true}) {
      NodeSource s;
      s.kind = NodeSourceKind::PropertyEqualityIndex;
      s.estimate = CandidateEstimate{100, false, direct, 3, 3, 2};
      s.payload = NodeEqualityPayload{"v", v, kEq};
      const MaterializedCandidates m = materialize_candidate_source(view, q, std::nullopt, s);
      ASSERT_TRUE(m.ids);
      EXPECT_TRUE(covers(*m.ids, matching(NormalizedNodeFilter::property_equals("v", v))));
      // Nothing deleted or moved off the label by its newest version is offered twice over.
      for (const uint64_t id : *m.ids) EXPECT_TRUE(model.at(id).has_value()) << id;
    }
  }
  NodeSource range;
  range.kind = NodeSourceKind::PropertyRangeIndex;
  range.estimate = CandidateEstimate::exact(10);
  const auto lo = RangeBound::included(PropValue::integer(5));
  // Both ends are included, so r = 20 must be covered while 20.5 need not be.
  const auto hi = RangeBound::included(PropValue::integer(20));
  range.payload = NodeRangePayload{"r", lo, hi, kRange};
  const MaterializedCandidates r = materialize_candidate_source(view, q, std::nullopt, range);
  ASSERT_TRUE(r.ids);
  EXPECT_TRUE(covers(*r.ids, matching(NormalizedNodeFilter::property_range("r", lo, hi))));
  NodeSource time;
  time.kind = NodeSourceKind::TimestampIndex;
  time.estimate = CandidateEstimate::exact(10);
  time.payload = NodeTimestampPayload{1, 100, 400};
  const MaterializedCandidates t = materialize_candidate_source(view, q, std::nullopt, time);
  ASSERT_TRUE(t.ids);
  EXPECT_TRUE(covers(*t.ids, matching(NormalizedNodeFilter::updated_at_range(100, 400))));
}

TEST(NodeQueryExecution, UnionsPastTheirCapFallBackToTheLegalUniverse) {
  NodeWorld w(indexes());
  Model model;
  // Even ids get the value 1 and odd ids 2, so each side of the union holds 4500 nodes and
  // together they cover all 9000.
  for (uint64_t id = 1; id <= 9000; ++id) {
    NodeRecord r = node_record(id, {1}, {});
    r.props.insert_or_assign("v", PropValue::integer(id % 2 == 0 ? 1 : 2));
    model[id] = r;
    w.node(NodeWorld::Active, std::move(r));
  }
  const ReadView view = w.view();
  NodeQuery request = label_a();
  request.filter = NodeFilter::any_of({NodeFilter::property_equals("v", PropValue::integer(1)),
                                       NodeFilter::property_equals("v", PropValue::integer(2))});
  request.limit = 5;
  const NormalizedNodeQuery q = normalize_node_query(*view.labels, request);
  // A hand-made union of both equality sources, each too confident to be capped alone.
  NodeQueryPlan plan;
  std::vector<NodeCandidatePlan> inputs;
  for (const int64_t v : {1, 2}) {
    NodeSource s;
    s.kind = NodeSourceKind::PropertyEqualityIndex;
    s.estimate = CandidateEstimate{4500, false, true, 3, 3, 2};
    s.payload = NodeEqualityPayload{"v", PropValue::integer(v), kEq};
    s.canonical_key = "eq" + std::to_string(v);
    inputs.push_back(node_plan_of(std::move(s)));
  }
  plan.root = NodeCandidatePlan{NodeCandidatePlan::Union{std::move(inputs)}};
  // No list at all means the union gave up, which differs from an empty list, the answer that
  // nothing matches.
  EXPECT_FALSE(materialize_candidate_tree(view, q, std::nullopt, plan.root).ids);
  const NodeQueryPage page = execute_node_query(view, q, plan, false, std::nullopt);
  // The fallback must still find matches from both sides. Using only one input would give 2, 4, 6,
  // 8, 10 or 1, 3, 5, 7, 9.
  EXPECT_EQ(page.ids, (Ids{1, 2, 3, 4, 5}));
  EXPECT_TRUE(page.has_more);
}

// The source-by-source equality path gives up once its postings pass the cap, here in the third
// segment; the query is then answered from the label, with the same nodes.
TEST(NodeQueryExecution, EqualityPastItsCapInALaterSegmentFallsBack) {
  NodeWorld w(indexes());
  uint64_t id = 0;
  // These first versions of ids 1 to 4500 lack the value, so they add no postings for it.
  for (int segment = 0; segment < 3; ++segment) {
    for (int i = 0; i < 1500; ++i) {
      ++id;
      w.node(NodeWorld::Stage, node_record(id, {1}, {}));
    }
    w.seal();
  }
  // Rewritten with the value, newest first: every node matches through its newest version.
  for (uint64_t n = 1; n <= id; ++n) {
    PropertyMap m;
    m.insert_or_assign("v", PropValue::integer(1));
    w.node(NodeWorld::Stage, node_record(n, {1}, std::move(m)));
    if (n % 1500 == 0) w.seal();
  }
  const ReadView view = w.view();
  NodeQuery request = label_a();
  request.filter = NodeFilter::property_equals("v", PropValue::integer(1));
  request.limit = 3;
  request.after = 10;
  const NormalizedNodeQuery q = normalize_node_query(*view.labels, request);
  NodeSource s;
  s.kind = NodeSourceKind::PropertyEqualityIndex;
  // The estimate of 100 is far below the 4500 postings that exist, so the cap is met while reading
  // and not foreseen from the estimate.
  s.estimate = CandidateEstimate{100, false, false, 3, 3, 2};
  s.payload = NodeEqualityPayload{"v", PropValue::integer(1), kEq};
  s.canonical_key = "eq";
  EXPECT_FALSE(materialize_candidate_source(view, q, std::nullopt, s).ids);
  NodeQueryPlan plan;
  plan.root = node_plan_of(s);
  const NodeQueryPage page = execute_node_query(view, q, plan, false, std::nullopt);
  // The fallback has to honour the cursor as well: after 10 with a limit of 3 gives 11, 12 and 13.
  EXPECT_EQ(page.ids, (Ids{11, 12, 13}));
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.last_id, 13u);
  // Planned by itself, the same query finds the same page.
  EXPECT_EQ(execute_node_query(view, q, plan_node_query(view, q), false, std::nullopt).ids, page.ids);
}

// No reservation follows the caller's limit: the largest limit pages like no limit.
TEST(NodeQueryExecution, HugeLimitsReserveOnlyWhatCanFill) {
  NodeWorld w(indexes());
  for (uint64_t id = 1; id <= 5; ++id) w.node(NodeWorld::Active, node_record(id, {1}));
  const ReadView view = w.view();
  // Covers both a full scan and an explicit id list, since either could size its buffers from the
  // limit.
  for (const bool full : {false, true}) {
    NodeQuery request;
    if (full) {
      request.allow_full_scan = true;
    } else {
      // Id 6 was not written. It must be dropped without making the page claim that more follows.
      request.ids = {1, 2, 3, 4, 5, 6};
    }
    // Adding one to this limit to look ahead would wrap to 0, and reserving that much room could
    // not succeed.
    request.limit = std::numeric_limits<uint64_t>::max();
    const NormalizedNodeQuery q = normalize_node_query(*view.labels, request);
    const NodeQueryPage page = execute_node_query(view, q, plan_node_query(view, q), true, std::nullopt);
    EXPECT_EQ(page.ids, (Ids{1, 2, 3, 4, 5})) << full;
    EXPECT_FALSE(page.has_more);
    EXPECT_EQ(page.records.size(), 5u);
  }
}

TEST(NodeQueryExecution, EmptyPlansAndMissingStartingPoints) {
  NodeWorld w(indexes());
  w.node(NodeWorld::Active, node_record(1, {1}));
  const ReadView view = w.view();
  NormalizedNodeQuery q;
  q.allow_full_scan = true;
  NodeQueryPlan plan;
  // The default plan has an empty root. Node 1 exists and a full scan is allowed, yet the page
  // stays empty because the executor follows the plan; the report must still be carried over.
  plan.index_state_reports.push_back(IndexStateReport{Kind::Equality, kEq, std::nullopt});
  const NodeQueryPage empty = execute_node_query(view, q, plan, false, std::nullopt);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(empty.index_state_reports.size(), 1u);

  // An index source that cannot be read, and nothing else to drive the query.
  NormalizedNodeQuery bare;
  NodeSource s;
  s.kind = NodeSourceKind::PropertyEqualityIndex;
  s.estimate = CandidateEstimate{std::nullopt, false, false, 3, 4, 4};
  // No index was declared under id 999, and the query has no label, ids, keys or full scan to fall
  // back on.
  s.payload = NodeEqualityPayload{"v", PropValue::integer(1), 999};
  plan = NodeQueryPlan{};
  plan.root = node_plan_of(s);
  w.node(NodeWorld::Stage, node_record(2, {1}));
  w.seal(false);
  try {
    // A new view is taken because the earlier one was made before the segment was sealed.
    execute_node_query(w.view(), bare, plan, false, std::nullopt);
    FAIL() << "executed without a starting point";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(),
              "invalid operation: node query requires label_filter, ids, keys, or allow_full_scan");
  }
}

TEST(NodeQueryExecution, PropertyKeysInFirstAppearanceOrder) {
  using F = NormalizedNodeFilter;
  // "b" occurs twice but is listed once, at its first place, and the time range adds no key. Keys
  // inside the negation count too, and the result is not sorted by name.
  const F f = F::all_of({F::property_exists("b"),
                         F::negation(F::any_of({F::property_equals("a", PropValue::integer(1)),
                                                F::updated_at_range(0, 1), F::property_missing("b")})),
                         F::property_range("c", std::nullopt, RangeBound::included(PropValue::integer(1)))});
  std::vector<std::string> keys;
  collect_filter_property_keys(f, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
}

// The engine entries: a read guard of their own, views with label names, the next cursor, and
// the refusal once the database is closed.
TEST(NodeQueryRun, PagesThroughTheRunningDatabase) {
  // Declared before the database handle, so the directory is destroyed after it.
  test_support::TempDir tmp;
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::immediate();
  DatabaseHandle db = open_database(tmp.path(), options);
  for (const char* key : {"x", "y", "z"}) {
    NodeInput n;
    n.labels = {"Person"};
    n.key = key;
    // "x" and "z" get 30 and "y" gets 40, so the filter matches two nodes and a limit of 1 needs
    // two pages.
    n.props.insert_or_assign("age", PropValue::integer(key[0] == 'y' ? 40 : 30));
    submit_request(*db, CoreWriteRequest::UpsertNode{std::move(n)});
  }
  NodeQuery q;
  q.label_filter = NodeLabelFilter{{"Person"}, LabelMatchMode::All};
  // The stored ages are integers, and the float 30.0 must still match them.
  q.filter = NodeFilter::property_equals("age", PropValue::floating(30.0));
  q.limit = 1;
  const NodeQueryResult first = run_node_query(*db, q);
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].key, "x");
  EXPECT_EQ(first.items[0].labels, (std::vector<std::string>{"Person"}));
  ASSERT_TRUE(first.next_cursor);
  // The cursor from the query that returns records is used by the one that returns ids, so both
  // must page in the same order.
  q.after = first.next_cursor;
  const NodeIdQueryResult second = run_node_id_query(*db, q);
  ASSERT_EQ(second.ids.size(), 1u);
  EXPECT_GT(second.ids[0], first.items[0].id);
  // "z" is the last match, so no cursor follows it even though the page is full.
  EXPECT_FALSE(second.next_cursor);
  close_database(*db, false);
  // The handle still exists after closing, and the refusal has to come as an exception.
  EXPECT_THROW(run_node_id_query(*db, q), EngineError);
}

}  // namespace
}  // namespace quarvelle
