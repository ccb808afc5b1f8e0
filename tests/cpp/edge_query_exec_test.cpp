// Edge filter evaluation and edge query execution. The randomised check plans and runs queries
// over a history written into segments, frozen memtables and the active memtable, and compares
// every page with a brute-force evaluation of the newest visible edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <random>
#include <set>

#include "edge_query_world.h"
#include "plan/edge_filter_eval.h"
#include "plan/edge_plan.h"
#include "plan/edge_query_exec.h"
#include "plan/edge_streams.h"
#include "access/edge_candidate_sources.h"
#include "query/filter_normalise.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using F = NormalizedEdgeFilter;
using V = PartialVerdict;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// Windows over timestamps take plain integers and not optionals, so an open end is written as the
// smallest or largest value.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue f(double v) { return PropValue::floating(v); }

F eq(std::string key, PropValue v) { return F::PropertyEquals{std::move(key), std::move(v)}; }
F exists(std::string key) { return F::PropertyExists{std::move(key)}; }
// The short builders take already normalised pieces and do no simplification, so an empty And or
// Or reaches the evaluator as it is.
F weight(std::optional<float> lo, std::optional<float> hi) { return F::WeightRange{lo, hi}; }
F all(std::vector<F> c) { return F::And{std::move(c)}; }
F any(std::vector<F> c) { return F::Or{std::move(c)}; }
F neg(F c) { return F::Not(std::move(c)); }
F range(std::string key, std::optional<RangeBound> lo, std::optional<RangeBound> hi) {
  return F::PropertyRange{std::move(key), std::move(lo), std::move(hi)};
}

// Each default sits where a case can probe an edge: weight 1, updated at 5, and a validity window
// from 0 up to but not including 10.
EdgeCore meta(float w = 1.0f, int64_t updated = 5, int64_t from = 0, int64_t to = 10) {
  EdgeCore e;
  e.id = 1;
  e.weight = w;
  e.updated_at = updated;
  e.valid_from = from;
  e.valid_to = to;
  return e;
}

// Runs the full stage. The input holds a pointer to the property map, so the map has to outlive
// the call, as it does for the callers' local maps here.
bool full(const F& filter, const EdgeCore& m, const PropertyMap& props) {
  return eval_edge_filter(filter, EdgeFilterInput{m.weight, m.updated_at, m.valid_from, m.valid_to, &props});
}

// The metadata stage sees no properties and answers Undecided when they could matter. A decided
// verdict is final, so rows with True or False must show that same answer with and without the
// property. Undecided promises nothing about the two answers: the excluded bound of 3 is undecided
// and then false on both maps. NaN must fail even with a single bound, so testing for "below
// lower" or "above upper" would not be enough, as both are false for NaN.
TEST(EdgeFilterEval, MetadataAndFullStagesAgreeOnTheTableOfCases) {
  PropertyMap with_a;
  with_a.insert_or_assign("a", i(3));
  const PropertyMap none;
  struct Case {
    const char* name;
    F filter;
    EdgeCore edge;
    V verdict;
    bool with_props;     // the full answer on `with_a`
    bool without_props;  // and on an empty map
  };
  const std::vector<Case> cases = {
      {"true", F::match_all(), meta(), V::True, true, true},
      {"false", F::match_none(), meta(), V::False, false, false},
      {"nan weight, lower only", weight(0.0f, std::nullopt), meta(kNaNf), V::False, false, false},
      {"nan weight, upper only", weight(std::nullopt, 5.0f), meta(kNaNf), V::False, false, false},
      {"weight inside", weight(1.0f, 1.0f), meta(1.0f), V::True, true, true},
      {"valid at from", F::ValidAt{0}, meta(1, 5, 0, 10), V::True, true, true},
      {"valid at to", F::ValidAt{10}, meta(1, 5, 0, 10), V::False, false, false},
      {"updated at both ends", F::UpdatedAtRange{5, 5}, meta(), V::True, true, true},
      {"valid from window", F::ValidFromRange{kMin, -1}, meta(), V::False, false, false},
      {"valid to window", F::ValidToRange{10, kMax}, meta(), V::True, true, true},
      {"not equals", neg(eq("a", i(3))), meta(), V::Undecided, false, true},
      {"and with failing weight", all({weight(5.0f, std::nullopt), eq("a", i(3))}), meta(), V::False, false, false},
      {"or with holding weight", any({weight(0.0f, std::nullopt), eq("a", i(9))}), meta(), V::True, true, true},
      {"and undecided", all({weight(0.0f, std::nullopt), exists("a")}), meta(), V::Undecided, true, false},
      {"int equals float", eq("a", f(3.0)), meta(), V::Undecided, true, false},
      {"range included bound", range("a", RangeBound::included(f(3.0)), std::nullopt), meta(), V::Undecided, true, false},
      {"range excluded bound", range("a", std::nullopt, RangeBound::excluded(i(3))), meta(), V::Undecided, false, false},
      {"empty or", F::Or{}, meta(), V::False, false, false},
      {"empty and", F::And{}, meta(), V::True, true, true},
      {"missing", F::PropertyMissing{"a"}, meta(), V::Undecided, false, true},
  };
  // Each filter goes through both stages on the same edge, so a metadata verdict that disagrees
  // with the full answer cannot go unnoticed in a row.
  for (const Case& c : cases) {
    EXPECT_EQ(eval_edge_metadata_filter(c.filter, c.edge), c.verdict) << c.name;
    EXPECT_EQ(full(c.filter, c.edge, with_a), c.with_props) << c.name;
    EXPECT_EQ(full(c.filter, c.edge, none), c.without_props) << c.name;
  }
}

TEST(EdgeFilterEval, RangesRefuseWhatIsNotAFiniteNumber) {
  const F r = range("a", RangeBound::included(i(0)), RangeBound::included(i(10)));
  const EdgeCore m = meta();
  // The string "5" is not read as a number, and infinity is refused although it is ordered against
  // the bounds. The unsigned 10 below is accepted, since bounds compare by numeric value and
  // include their end.
  for (const PropValue& v : {PropValue::string("5"), f(std::nan("")), f(INFINITY)}) {
    PropertyMap props;
    props.insert_or_assign("a", v);
    EXPECT_FALSE(full(r, m, props));
  }
  PropertyMap props;
  props.insert_or_assign("a", PropValue::uinteger(10));
  EXPECT_TRUE(full(r, m, props));
}

// The searched form needs keys in ascending byte order with values parallel to them. The scanned
// form has no keys and compares value by value, so the two must be shown to agree.
TEST(EdgeFilterEval, LongInListsAnswerAsShortOnes) {
  // 20 values with their canonical keys (the searched form) against the same 20 scanned.
  std::vector<PropValue> values;
  for (int v = 0; v < 40; v += 2) values.push_back(i(v));
  std::vector<std::pair<ByteBuffer, PropValue>> keyed;
  // Sorting goes by the canonical bytes and not by the number, because that is the order in which
  // a search compares keys. Pairing key and value first keeps them together through the sort.
  for (const PropValue& v : values) keyed.emplace_back(canonical_numeric_form(v), v);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  F::PropertyIn searched{"a", {}, {}};
  for (auto& [k, v] : keyed) {
    searched.keys.push_back(k);
    searched.values.push_back(v);
  }
  const F scanned_filter = F::PropertyIn{"a", values, {}};
  const F searched_filter = searched;
  // The range starts below the smallest listed value and ends above the largest, 38. 40 is even
  // but not listed, so it catches a search that runs off the end.
  for (int v = -1; v < 42; ++v) {
    PropertyMap props;
    // Multiples of 3 are stored as floats, so 6.0 has to be found under the listed integer 6 in
    // both forms.
    props.insert_or_assign("a", v % 3 == 0 ? f(v) : i(v));
    EXPECT_EQ(full(searched_filter, meta(), props), v >= 0 && v % 2 == 0 && v < 40) << v;
    EXPECT_EQ(full(scanned_filter, meta(), props), v >= 0 && v % 2 == 0 && v < 40) << v;
  }
}

TEST(EdgeFilterEval, NeedsListsEachKeyOnceInFirstSeenOrder) {
  const F filter = all({eq("a", i(1)), neg(exists("a")), range("b", RangeBound::included(i(0)), std::nullopt),
                        weight(0.0f, std::nullopt)});
  // The list may already hold keys, and new ones are appended behind them. "b" is therefore not
  // added again, "a" is added once although two conditions name it, and the weight condition adds
  // nothing.
  std::vector<std::string> keys = {"b"};
  edge_filter_needs(filter, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  keys.clear();
  edge_filter_needs(filter, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// A lone condition has depth 1 and each And adds one, so nested(256) holds 255 of them and is the
// deepest tree still accepted.
TEST(EdgeFilterEval, DepthBeyondTheCapIsRefusedWithoutRecursion) {
  const auto nested = [](size_t depth) {
    F filter = exists("a");
    for (size_t d = 1; d < depth; ++d) {
      // push_back moves the subtree into the new node. A braced list would copy it at every level,
      // because the elements of an initializer list are const, and copying a tree thousands of
      // levels deep costs time and stack.
      F::And wrap;
      wrap.children.push_back(std::move(filter));
      wrap.children.push_back(weight(0.0f, std::nullopt));
      filter = F(std::move(wrap));
    }
    return filter;
  };
  EXPECT_FALSE(edge_filter_deeper_than(nested(256), 256));
  // Must return without throwing at exactly the cap; an exception here would fail the test.
  check_edge_filter_depth(nested(256));
  EXPECT_TRUE(edge_filter_deeper_than(nested(257), 256));
  // Far deeper than the cap, so a check that walked down by recursion would use a stack frame per
  // level before it could refuse.
  const F deep = nested(5000);
  EXPECT_TRUE(edge_filter_deeper_than(deep, 256));
  EXPECT_EQ(test_support::invalid_operation_of([&] { check_edge_filter_depth(deep); }),
            "edge filter nesting exceeds the maximum depth of 256");
}


// --- execution against a brute-force answer ---

using test_support::EdgeWorld;
using test_support::make_edge;
using test_support::make_node;
using EF = EdgeFilter;
using Ids = std::vector<uint64_t>;

constexpr uint32_t kEqLabel = 1;
constexpr uint32_t kRangeLabel = 2;
constexpr uint64_t kEqIndex = 4;
constexpr uint64_t kRangeIndex = 3;

// Each index covers one label only. Label 3 has neither, so random property filters on it exercise
// planning without a declared index.
std::vector<SecondaryIndexDeclaration> declarations() {
  return {test_support::edge_index(kEqIndex, SecondaryIndexKind::Equality, kEqLabel, "p"),
          test_support::edge_index(kRangeIndex, SecondaryIndexKind::Range, kRangeLabel, "r")};
}

// Every page of the query from its own `after` on, concatenated; checks the cursors and records.
Ids run_all_pages(const EdgeWorld& w, const ReadView& view, NormalizedEdgeQuery q, bool records,
                  PruneCutoffs cutoffs, std::set<EdgeSourceKind>* kinds) {
  // Follows the cursor from page to page until none is returned and joins the ids, so the caller
  // can compare against an answer computed without a limit. The query is taken by value because
  // its after is moved forward here.
  Ids all;
  // The bound stops the loop if a cursor ever failed to advance; the random worlds use only 60
  // edge ids, so even pages of one edge stay far below it.
  for (int page = 0; page < 1000; ++page) {
    // Planned again for every page, since after is part of the query and has changed since the
    // last one.
    const EdgeQueryPlan plan = plan_edge_query(view, q);
    if (kinds != nullptr) {
      // Walks the plan with an explicit stack and notes the kind of each source in it. The
      // pointers refer into the plan, which lives until the end of this page.
      std::vector<const EdgePlan*> pending{&plan.root};
      while (!pending.empty()) {
        const EdgePlan* p = pending.back();
        pending.pop_back();
        if (const EdgePlanSource* s = p->source()) kinds->insert(s->kind);
        if (const auto* a = p->intersect()) for (const EdgePlan& c : a->inputs) pending.push_back(&c);
        if (const auto* u = p->union_of()) for (const EdgePlan& c : u->inputs) pending.push_back(&c);
      }
    }
    const EdgeQueryResult r = execute_edge_query(view, q, plan, records, cutoffs);
    const EdgePage& p = r.page;
    EXPECT_TRUE(std::is_sorted(p.ids.begin(), p.ids.end()));
    // Limit 0 means no limit, so the size check has to leave it out; otherwise any page with an
    // edge would fail.
    if (q.limit && *q.limit != 0) {
      EXPECT_LE(p.ids.size(), *q.limit);
    }
    if (records) {
      EXPECT_TRUE(p.records.has_value());
      if (p.records) {
        EXPECT_EQ(p.records->size(), p.ids.size());
        for (size_t i = 0; i < std::min(p.ids.size(), p.records->size()); ++i) {
          EXPECT_EQ((*p.records)[i].id, p.ids[i]);
          // Edges are rewritten with other labels in later tiers, so comparing the label with the
          // newest known edge shows that the record is the newest version and not a shadowed one.
          EXPECT_EQ((*p.records)[i].label_id, w.edges().at(p.ids[i]).label_id);
        }
      }
    }
    all.insert(all.end(), p.ids.begin(), p.ids.end());
    if (!p.next_cursor) break;
    // The cursor is the last id returned and the next page starts strictly after it, so pages
    // neither repeat nor skip an edge.
    EXPECT_EQ(*p.next_cursor, p.ids.back());
    q.after = p.next_cursor;
  }
  return all;
}

// Draws random queries from one seeded engine. Every draw moves the engine on, so adding, removing
// or reordering one changes all later queries and edges. The mapping done by
// uniform_int_distribution is left to the standard library, so the same seed can give other
// queries on another platform.
struct QueryGen {
  std::mt19937_64 rng;
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  // True once in the given number of draws: coin() is an even chance, coin(6) one in six.
  bool coin(int in = 2) { return between(0, in - 1) == 0; }
  Ids some_ids(int64_t lo, int64_t hi, int max_count) {
    Ids ids;
    // At least one id is drawn, so the list is never empty; removing duplicates can make it
    // shorter than the number drawn.
    const int n = static_cast<int>(between(1, max_count));
    for (int i = 0; i < n; ++i) ids.push_back(static_cast<uint64_t>(between(lo, hi)));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  EF leaf() {
    switch (between(0, 10)) {
      case 0: return EF::weight_range(static_cast<float>(between(-1, 1)), std::nullopt);
      // The two ranges meet at 6, so the lower end never passes the upper one. The property range
      // below can be empty, as in from 1 included to 1 excluded.
      case 1: return EF::updated_at_range(between(-4, 6), between(6, 12));
      case 2: return EF::valid_at(between(0, 14));
      case 3: return EF::valid_from_range(std::nullopt, between(0, 10));
      case 4: return EF::valid_to_range(between(4, 16), std::nullopt);
      case 5: return EF::property_equals("p", PropValue::integer(between(0, 3)));
      // The integer and the float may be the same number, which makes this a list with one
      // canonical value.
      case 6: return EF::property_in("p", {PropValue::integer(between(0, 3)), PropValue::floating(double(between(0, 3)))});
      case 7: return EF::property_range("r", RangeBound::included(PropValue::integer(between(-3, 1))),
                                        RangeBound::excluded(PropValue::integer(between(1, 4))));
      case 8: return EF::property_exists(coin() ? "p" : "r");
      case 9: return EF::negation(EF::property_equals("p", PropValue::integer(between(0, 3))));
      default: return EF::weight_range(std::nullopt, static_cast<float>(between(0, 2)));
    }
  }
  EF filter() {
    switch (between(0, 3)) {
      case 0: return EF::all_of({leaf(), leaf()});
      case 1: return EF::any_of({leaf(), leaf()});
      default: return leaf();
    }
  }

  NormalizedEdgeQuery query() {
    NormalizedEdgeQuery q;
    const std::optional<uint64_t> limits[] = {std::nullopt, 0, 1, 2, 3, 7};
    // Limit 0 is drawn as well and has to behave like no limit. The small limits force several
    // pages for most answers of any size.
    q.limit = limits[between(0, 5)];
    switch (between(0, 8)) {
      // Ids go up to 70 while edges are only written with ids up to 60, so lists contain ids that
      // no tier ever held.
      case 0: q.ids = some_ids(1, 70, 12); break;
      case 1: q.label_id = static_cast<uint32_t>(between(1, 3)); break;
      case 2:  // the triple
        q.label_id = static_cast<uint32_t>(between(1, 3));
        q.from_ids = {static_cast<uint64_t>(between(1, 8))};
        q.to_ids = {static_cast<uint64_t>(between(1, 8))};
        break;
      case 3: q.from_ids = some_ids(1, 8, 3); break;
      case 4: q.to_ids = some_ids(1, 8, 3); break;
      case 5: q.endpoint_ids = some_ids(1, 8, 2); break;
      case 6: q.allow_full_scan = true; break;
      // A second chance at a label, restricted to the two with a declared index, so that property
      // filters meet a usable index more often.
      case 7: q.label_id = coin() ? kEqLabel : kRangeLabel; break;
      // Leaves the query without a structural source. It runs only if its filter can serve as one,
      // and otherwise is one of the refusals the test allows.
      default: break;  // the filter alone
    }
    // The emptiness test keeps the triple's from id from being replaced. The coin stands first, so
    // it is drawn for each query whatever its shape.
    if (coin(3) && q.label_id && q.from_ids.empty()) q.from_ids = some_ids(1, 8, 2);
    if (!coin(4)) q.filter = normalize_edge_filter(filter());
    if (coin(6)) q.after = static_cast<uint64_t>(between(0, 40));
    return q;
  }
};

EdgeRecord random_edge(QueryGen& g, uint64_t id) {
  EdgeRecord e = make_edge(id, g.between(1, 8), g.between(1, 8), static_cast<uint32_t>(g.between(1, 3)));
  // NaN is among the weights, so stored edges, and not just hand-made ones, must fail every weight
  // range.
  const float weights[] = {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f, std::nanf("")};
  e.weight = weights[g.between(0, 5)];
  e.updated_at = g.between(-4, 12);
  e.valid_from = g.between(0, 10);
  const int64_t ends[] = {5, 10, 15, kOpenValidTo};
  // Drawn independently of the start, so a window can be empty, such as from 7 to 5, and must then
  // match no instant.
  e.valid_to = ends[g.between(0, 3)];
  // One edge in four lacks the property, which separates "absent" from "has another value" for the
  // existence and negation filters.
  if (!g.coin(4)) e.props.insert_or_assign("p", PropValue::integer(g.between(0, 3)));
  if (!g.coin(4)) e.props.insert_or_assign("r", PropValue::integer(g.between(-3, 3)));
  return e;
}

TEST(EdgeQueryExec, PlannedPagesEqualTheNewestVisibleEdgesOverEverySourceKind) {
  QueryGen g{std::mt19937_64(20261218)};
  std::set<EdgeSourceKind> kinds;
  int answered = 0;
  int refused = 0;
  for (int round = 0; round < 4; ++round) {
    // A new world for each round, with one variation in rounds 1 to 3: a prune policy, a disabled
    // component and a segment sealed without sidecars. Rounds 1 and 3 also delete a node.
    EdgeWorld w(declarations());
    // Nodes 3 and 6 get label 2, the label that round 1's prune policy names, so pruning has nodes
    // to hide there.
    for (uint64_t n = 1; n <= 8; ++n) w.stage(WalOp(make_node(n, n % 3 == 0 ? 2 : 1, static_cast<int64_t>(n))));
    // Three segments, one frozen memtable and the active one; later tiers update and delete.
    for (int tier = 0; tier < 5; ++tier) {
      // The first three tiers are staged and sealed into segments. The later two go through put
      // into the memtable, where freezing after tier 3 separates them.
      const auto write = [&](WalOp op) { tier < 3 ? w.stage(std::move(op)) : w.put(std::move(op)); };
      for (int k = 0; k < 30; ++k) {
        // 30 writes fall on 60 possible ids, so ids repeat within and across tiers and the newest
        // version has to win over older segments.
        const uint64_t id = static_cast<uint64_t>(g.between(1, 60));
        if (tier > 0 && g.coin(6)) {
          write(WalOp(DeleteEdgeOp{id, 1}));
        } else {
          write(WalOp(random_edge(g, id)));
        }
      }
      // Deleting a node in the newest tier hides edges stored in any older one, although those
      // edges have no tombstone of their own.
      if (tier == 4 && round % 2 == 1) write(WalOp(DeleteNodeOp{static_cast<uint64_t>(g.between(1, 8)), 1}));
      if (tier < 3) w.seal(/*with_sidecars=*/!(round == 3 && tier == 1));
      if (tier == 3) w.freeze();
    }
    // A segment that lost its updated-at index sends that predicate to the metadata scan.
    if (round == 2) w.disable(1, ComponentKind::EdgeUpdatedAtIndex);
    if (round == 1) w.prune("old", ResolvedPrunePolicy{std::optional<int64_t>(1000), std::nullopt, 2});
    // Taken after all writes, the disabling and the pruning, so the view sees the same state as
    // the brute-force answer.
    const ReadView view = w.view();
    const std::vector<PruneCutoff> cutoffs = w.cutoffs(3000);
    // The span refers to the vector above, which must stay alive for all queries of the round.
    // Without cutoffs an empty optional is passed, not an empty span.
    const PruneCutoffs pc = cutoffs.empty() ? PruneCutoffs{} : PruneCutoffs{std::span<const PruneCutoff>(cutoffs)};
    for (int k = 0; k < 300; ++k) {
      const NormalizedEdgeQuery q = g.query();
      const Ids want = w.expected(q, cutoffs);
      // Only a query with no ids, label or endpoints and no permission to scan may be refused. The
      // reverse does not hold: its filter can be a source of its own, so such a query may also be
      // answered.
      const bool sourceless = q.ids.empty() && !q.label_id && q.from_ids.empty() && q.to_ids.empty() &&
                              q.endpoint_ids.empty() && !q.allow_full_scan;
      try {
        // Records are asked for on every other query, so both page shapes run over the same random
        // mix.
        const Ids got = run_all_pages(w, view, q, k % 2 == 0, pc, &kinds);
        EXPECT_EQ(got, want) << "round " << round << " query " << k;
        if (!want.empty()) ++answered;
      } catch (const EngineError& e) {
        ++refused;
        EXPECT_TRUE(sourceless) << e.display();
        // The type of exception is not enough; any other engine error carries another message and
        // fails here.
        EXPECT_EQ(e.message(), kEdgeQueryNeedsSourceMessage);
      }
    }
  }
  // The generator must mostly produce queries that run and find something.
  EXPECT_GT(answered, 600) << "refused " << refused;
  EXPECT_LT(refused, 200);
  // Walks the fourteen kinds by number. A kind the planner stopped choosing would fail here, even
  // with every answer correct; a new kind needs this bound raised to be covered.
  for (uint8_t k = 0; k <= 13; ++k) {
    EXPECT_TRUE(kinds.contains(static_cast<EdgeSourceKind>(k))) << "kind " << int(k) << " never planned";
  }
}

// A query from one node with a label and a metadata filter reads that node's adjacency straight;
// a short one is read whole and verified as one batch. Over histories that shadow edges in newer
// segments and memtables (relabelled, moved to other endpoints, given other windows, deleted) and
// delete endpoint nodes, every page, its cursor, records and metadata equal the general merge's
// and the brute-force answer. Short and long adjacencies (past a small limit's batch) both occur.
TEST(EdgeQueryExec, OneNodeAdjacencyPagesEqualTheGeneralMerge) {
  QueryGen g{std::mt19937_64(20261230)};
  int short_reads = 0;
  int found_some = 0;
  for (int round = 0; round < 6; ++round) {
    EdgeWorld w;
    for (uint64_t n = 1; n <= 5; ++n) w.stage(WalOp(make_node(n, 1, static_cast<int64_t>(n))));
    const auto edge = [&](uint64_t id) {
      // Starts are drawn from nodes 1 to 4 only, so node 5 never has outgoing edges and gives
      // adjacencies that are empty by construction.
      EdgeRecord e = make_edge(id, g.between(1, 4), g.between(1, 5), static_cast<uint32_t>(g.between(1, 2)));
      e.weight = static_cast<float>(g.between(0, 2));
      e.valid_from = g.between(0, 10);
      const int64_t ends[] = {5, 10, 15, kOpenValidTo};
      e.valid_to = ends[g.between(0, 3)];
      return e;
    };
    // Gives 2, 3 or 4 segments as the rounds go on.
    const int tiers = 2 + round % 3;  // segments before a frozen and an active memtable
    for (int tier = 0; tier < tiers + 2; ++tier) {
      const auto write = [&](WalOp op) { tier < tiers ? w.stage(std::move(op)) : w.put(std::move(op)); };
      for (int k = 0; k < 40; ++k) {
        const uint64_t id = static_cast<uint64_t>(g.between(1, 80));
        // Deletes begin with the second tier, when there is something older for them to shadow.
        write(tier > 0 && g.coin(5) ? WalOp(DeleteEdgeOp{id, 1}) : WalOp(edge(id)));
      }
      if (tier > 0 && g.coin(3)) write(WalOp(DeleteNodeOp{static_cast<uint64_t>(g.between(1, 5)), 1}));
      if (tier < tiers) w.seal();
      if (tier == tiers) w.freeze();
    }
    const ReadView view = w.view();
    const SourceList list = source_list_of(view);
    for (int k = 0; k < 200; ++k) {
      NormalizedEdgeQuery q;
      q.label_id = static_cast<uint32_t>(g.between(1, 2));
      const bool outgoing = g.coin();
      (outgoing ? q.from_ids : q.to_ids) = {static_cast<uint64_t>(g.between(1, 5))};
      switch (g.between(0, 4)) {
        // Windows whose ends fall on the stored starts and ends, inclusive and exclusive.
        case 0: q.filter = normalize_edge_filter(EF::valid_from_range(g.between(0, 10), g.between(0, 10))); break;
        case 1: q.filter = normalize_edge_filter(EF::valid_to_range(std::nullopt, g.between(4, 16))); break;
        case 2: q.filter = normalize_edge_filter(EF::valid_at(g.between(0, 15))); break;
        case 3:
          q.filter = normalize_edge_filter(EF::all_of({EF::weight_range(1.0f, std::nullopt),
                                                       EF::valid_from_range(std::nullopt, g.between(0, 10))}));
          break;
        default: break;
      }
      // Limit 1 is listed twice and so drawn twice as often. It asks for a small batch, which
      // makes even modest adjacencies count as long.
      const std::optional<uint64_t> limits[] = {std::nullopt, 1, 1, 2, 30};
      q.limit = limits[g.between(0, 4)];
      // Pages go on from an id of the answer, as a cursor names one, or from anywhere.
      if (const Ids all = w.expected(q); !all.empty() && g.coin(3)) {
        q.after = all[static_cast<size_t>(g.between(0, static_cast<int64_t>(all.size()) - 1))];
      } else if (g.coin(4)) {
        q.after = static_cast<uint64_t>(g.between(0, 80));
      }
      // Refers to the vector inside the query, and the label filter below to the id inside it, so
      // neither field may change while they are used.
      const std::span<const uint64_t> node(outgoing ? q.from_ids : q.to_ids);
      const Direction direction = outgoing ? Direction::Outgoing : Direction::Incoming;
      const EdgeLabelFilter labels = std::span<const uint32_t>(&*q.label_id, 1);
      FoundEndpointRows found;
      // Called here for what it leaves in found: the located adjacency rows. Its estimate is not
      // used.
      estimate_endpoint_edge_candidates(list, node, direction, labels, &found);
      uint64_t posted = 0;
      for (const auto& rows : found.rows) {
        for (const AdjacencyPostingCursor& c : rows) posted += c.remaining;
      }
      // Counts the queries whose whole adjacency fits in one batch, using the size that belongs to
      // this limit.
      if (posted <= edge_stream_batch_size(q.limit)) ++short_reads;
      Ids want = w.expected(q);
      // The brute-force answer ignores the limit, so it is cut to one page; no paging happens in
      // this test.
      if (q.limit && want.size() > *q.limit) want.resize(*q.limit);
      if (!want.empty()) ++found_some;
      for (const EdgePageWant page_want : {EdgePageWant(false), EdgePageWant(true), EdgePageWant::with_metas()}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " query " << k << " records "
                                        << page_want.records << " metas " << page_want.metas);
        // The same call with and without the located rows. Without them the general merge runs and
        // is checked against the brute-force answer first, so a mismatch shows which of the two
        // paths is wrong.
        const EdgePage general = stream_endpoint_adjacency(list, node, direction, labels, q, page_want, std::nullopt);
        const EdgePage read = stream_endpoint_adjacency(list, node, direction, labels, q, page_want, std::nullopt, &found);
        EXPECT_EQ(general.ids, want);
        EXPECT_EQ(read.ids, general.ids);
        EXPECT_EQ(read.next_cursor, general.next_cursor);
        // Asserted and not just expected, because the lines below read both optionals.
        ASSERT_EQ(read.records.has_value(), general.records.has_value());
        if (read.records) {
          ASSERT_EQ(read.records->size(), general.records->size());
          for (size_t i = 0; i < read.records->size(); ++i) EXPECT_EQ((*read.records)[i].id, (*general.records)[i].id);
        }
        EXPECT_EQ(read.metas, general.metas);
        // A window that admits nothing is left to the plan, which reads nothing.
        const std::optional<EdgeQueryResult> one = run_one_node_edge_query(view, q, page_want, std::nullopt);
        EXPECT_EQ(one.has_value(), !q.filter.is_match_none());
        if (one) {
          EXPECT_EQ(one->page.ids, general.ids);
          EXPECT_EQ(one->page.next_cursor, general.next_cursor);
          EXPECT_EQ(one->page.metas, general.metas);
        }
      }
    }
  }
  // Of 6 x 200 = 1200 queries more than 300 must be short reads, and fewer than 1000, which leaves
  // at least 201 long ones. Without both bounds a change to the data could quietly leave one path
  // untested.
  EXPECT_GT(short_reads, 300);
  EXPECT_LT(short_reads, 1000);
  EXPECT_GT(found_some, 300);
}

// Edges 1 to 9 of label 1 from node 1 to node 2 (10 to 12 of label 2), in a segment, with edge 3
// also updated (to label 2) and edge 4 deleted in the active memtable.
void fill_chain(EdgeWorld& w) {
  for (uint64_t n = 1; n <= 3; ++n) w.stage(WalOp(make_node(n)));
  for (uint64_t id = 1; id <= 12; ++id) w.stage(WalOp(make_edge(id, 1, 2, id <= 9 ? 1 : 2)));
  w.seal();
  w.put(WalOp(make_edge(3, 1, 2, 2)));
  w.put(WalOp(DeleteEdgeOp{4, 1}));
}

EdgePlan explicit_ids(Ids ids) {
  EdgePlanSource s;
  s.kind = EdgeSourceKind::ExplicitEdgeIds;
  // The size is taken before the ids are moved out on the next line; the other way round the
  // estimate could be 0.
  s.estimate = CandidateEstimate::exact(ids.size());
  s.ids = std::move(ids);
  s.canonical_key = "edge_ids";
  return edge_source_plan(std::move(s));
}

TEST(EdgeQueryExec, PagesCursorsAndFallbacks) {
  EdgeWorld w;
  fill_chain(w);
  const ReadView view = w.view();
  NormalizedEdgeQuery label1;
  label1.label_id = 1;
  struct Case {
    const char* name;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> after;
    Ids page;
    std::optional<uint64_t> cursor;
  };
  // A cursor appears only if something follows the page: after 7 with limit 2 the page 8, 9 is
  // full, yet it has none. So a full page alone does not prove there is more. The huge limit would
  // make a container throw if it were reserved in advance.
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, std::nullopt, {1, 2, 5, 6, 7, 8, 9}, std::nullopt},
      {"limit 0 is no limit", 0, std::nullopt, {1, 2, 5, 6, 7, 8, 9}, std::nullopt},
      {"limit 2 of more", 2, std::nullopt, {1, 2}, 2},
      {"after a missing id", 2, 3, {5, 6}, 6},
      {"exactly the last two", 2, 7, {8, 9}, std::nullopt},
      {"after every id", 2, 100, {}, std::nullopt},
      {"a limit no reservation can hold", std::numeric_limits<uint64_t>::max() - 1, std::nullopt,
       {1, 2, 5, 6, 7, 8, 9}, std::nullopt},
  };
  for (const Case& c : cases) {
    NormalizedEdgeQuery q = label1;
    q.limit = c.limit;
    q.after = c.after;
    const EdgeQueryResult r = execute_edge_query(view, q, plan_edge_query(view, q), true, std::nullopt);
    EXPECT_EQ(r.page.ids, c.page) << c.name;
    EXPECT_EQ(r.page.next_cursor, c.cursor) << c.name;
    ASSERT_TRUE(r.page.records) << c.name;
    EXPECT_EQ(r.page.records->size(), c.page.size()) << c.name;
  }

  // An EmptyResult root reads nothing and has no cursor.
  EdgeQueryPlan empty = plan_edge_query(view, label1);
  // Replaces the root of a valid plan, so that execution is tested on a shape the planner would
  // not choose for this query.
  empty.root = EdgePlan{};
  EXPECT_TRUE(execute_edge_query(view, label1, empty, false, std::nullopt).page.ids.empty());

  // A union holding more ids than its cap gives up; the label's stream answers instead.
  Ids many(5000);
  for (uint64_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  Ids more(5000);
  for (uint64_t i = 0; i < more.size(); ++i) more[i] = 10000 + i;
  EdgeQueryPlan wide = plan_edge_query(view, label1);
  wide.root = make_union({explicit_ids(many), explicit_ids(more)});
  // Giving up on the union must not lose edges or return ids that fail the query, so the answer
  // equals that of the label alone.
  EXPECT_EQ(execute_edge_query(view, label1, wide, false, std::nullopt).page.ids, (Ids{1, 2, 5, 6, 7, 8, 9}));
  // A filter-only plan whose source cannot be collected and no structural source: the refusal,
  // or the full scan when it is allowed.
  NormalizedEdgeQuery bare;
  bare.filter = F::WeightRange{0.0f, std::nullopt};
  EdgeQueryPlan unlisted = plan_edge_query(view, bare);
  // The same union again, now under a query without a label or endpoints to fall back on. The
  // lists were copied above, so they are still whole.
  unlisted.root = make_union({explicit_ids(many), explicit_ids(more)});
  EXPECT_EQ(test_support::invalid_operation_of([&] { execute_edge_query(view, bare, unlisted, false, std::nullopt); }),
            std::string(kEdgeQueryNeedsSourceMessage));
  bare.allow_full_scan = true;
  // The scan covers both labels, so edge 3 appears in its new version and only the deleted edge 4
  // is absent.
  EXPECT_EQ(execute_edge_query(view, bare, unlisted, false, std::nullopt).page.ids,
            (Ids{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}));

  // Endpoint lists with repeats, and a self-loop at the one endpoint, each edge once.
  NormalizedEdgeQuery ends;
  // Every edge of this world runs from 1 to 2 and is therefore found under both endpoints, which
  // would list it twice without merging.
  ends.endpoint_ids = {1, 2};
  EXPECT_EQ(execute_edge_query(view, ends, plan_edge_query(view, ends), false, std::nullopt).page.ids,
            (Ids{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}));
  EdgeWorld loop;
  loop.put(WalOp(make_node(1)));
  // Starts and ends at node 1, so a single endpoint already finds it once on each side.
  loop.put(WalOp(make_edge(7, 1, 1, 1)));
  NormalizedEdgeQuery at_one;
  at_one.endpoint_ids = {1};
  const ReadView loop_view = loop.view();
  EXPECT_EQ(execute_edge_query(loop_view, at_one, plan_edge_query(loop_view, at_one), false, std::nullopt).page.ids,
            (Ids{7}));

  // A tree built elsewhere deeper than the cap is refused before anything is read.
  NormalizedEdgeQuery deep = label1;
  F filter = exists("a");
  for (int d = 0; d < 300; ++d) filter = F(F::Not(F::Or{{std::move(filter), exists("b")}}));
  // The plan comes from the harmless query, since planning the deep filter would be refused
  // itself. This way the depth check that answers is the one in execution.
  const EdgeQueryPlan shallow = plan_edge_query(view, label1);
  deep.filter = std::move(filter);
  EXPECT_EQ(test_support::invalid_operation_of([&] { execute_edge_query(view, deep, shallow, false, std::nullopt); }),
            "edge filter nesting exceeds the maximum depth of 256");
}

// No edge is deleted here. Deleting node 3 hides edge 2, which ends there, and edge 3, which
// starts there, leaving edge 1.
TEST(EdgeQueryExec, PrunedAndDeletedEndpointsHideTheirEdges) {
  EdgeWorld w;
  w.put(WalOp(make_node(1, 1, 0)));
  w.put(WalOp(make_node(2, 2, 0)));  // old enough to be pruned
  w.put(WalOp(make_node(3, 1, 0)));
  w.put(WalOp(make_edge(1, 1, 2, 1)));
  w.put(WalOp(make_edge(2, 1, 3, 1)));
  w.put(WalOp(make_edge(3, 3, 1, 1)));
  w.put(WalOp(DeleteNodeOp{3, 1}));
  NormalizedEdgeQuery q;
  q.label_id = 1;
  const ReadView view = w.view();
  const EdgeQueryPlan plan = plan_edge_query(view, q);
  EXPECT_EQ(execute_edge_query(view, q, plan, false, std::nullopt).page.ids, (Ids{1}));
  const std::vector<PruneCutoff> cutoffs = {PruneCutoff{100, std::nullopt, 2}};
  // The same plan now runs with a cutoff that covers node 2, so edge 1 disappears as well. Cutoffs
  // are applied during execution, and a plan need not be made again for them.
  EXPECT_EQ(execute_edge_query(view, q, plan, false, std::span<const PruneCutoff>(cutoffs)).page.ids, (Ids{}));
}


// The planner hands the adjacency rows its estimate located to the execution; a plan run on a
// view whose segments differ must locate them again rather than read the old segment's rows.
TEST(EdgeQueryExec, AdjacencyRowsFromThePlanAnswerOnlyTheViewTheyWereFoundOn) {
  EdgeWorld w;
  for (uint64_t n = 1; n <= 3; ++n) w.stage(WalOp(make_node(n)));
  // Node 1 has the outgoing edges 1 to 4, and edge 7 is its only incoming one, so both directions
  // have rows in the first segment.
  for (uint64_t id = 1; id <= 4; ++id) w.stage(WalOp(make_edge(id, 1, id % 2 == 0 ? 2 : 3, 1)));
  w.stage(WalOp(make_edge(7, 2, 1, 1)));
  w.seal();
  const ReadView old_view = w.view();
  // After this the outgoing edges of node 1 are 1, 3, 4, 5 and 6. Rows kept from the old segment
  // would miss 5, which lies in the new one.
  w.stage(WalOp(make_edge(5, 1, 2, 1)));
  w.stage(WalOp(DeleteEdgeOp{2, 1}));
  w.seal();
  w.put(WalOp(make_edge(6, 1, 3, 1)));
  const ReadView new_view = w.view();
  for (const bool incoming : {false, true}) {
    for (const std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
      SCOPED_TRACE(testing::Message() << "incoming " << incoming << " limit " << limit.value_or(0));
      NormalizedEdgeQuery q;
      q.label_id = 1;
      (incoming ? q.to_ids : q.from_ids) = {1};
      q.limit = limit;
      // Planned on the old view on purpose and used on both. The old view must still answer as
      // before the later writes, including the since deleted edge 2.
      const EdgeQueryPlan old_plan = plan_edge_query(old_view, q);
      const Ids old_all = incoming ? Ids{7} : Ids{1, 2, 3, 4};
      // 99 stands for no limit and is larger than either list, so the whole list is taken.
      const Ids old_page(old_all.begin(), old_all.begin() + std::min<size_t>(old_all.size(), limit.value_or(99)));
      EXPECT_EQ(execute_edge_query(old_view, q, old_plan, false, std::nullopt).page.ids, old_page);
      Ids fresh = w.expected(q);
      if (limit && fresh.size() > *limit) fresh.resize(*limit);
      // With limit 2 the outgoing page is 1, 3 on the new view and 1, 2 on the old one, so a
      // mix-up of the views shows even on a short page.
      EXPECT_EQ(execute_edge_query(new_view, q, old_plan, false, std::nullopt).page.ids, fresh);
      EXPECT_EQ(execute_edge_query(new_view, q, plan_edge_query(new_view, q), false, std::nullopt).page.ids,
                fresh);
    }
  }
}

}  // namespace
}  // namespace quarvelle
