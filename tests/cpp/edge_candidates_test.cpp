// Edge candidate collection over the three kinds of source, the memtable edge probes and the
// planner's edge estimates and streams. The randomised check writes the same history into
// segments, frozen memtables and the active memtable and compares every kind of leaf with a
// brute-force evaluation of the newest versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/edge_candidate_sources.h"
#include "access/read_snapshot.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_edge_probes.h"
#include "read/edge_candidates.h"
#include "segment/adjacency_reads.h"
#include "segment/node_reads.h"
#include "source_world.h"
#include "test_support.h"
#include "util/coding.h"

namespace quarvelle {
namespace {

using test_support::SourceWorld;
using Ids = std::vector<uint64_t>;
using E = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;
using State = SecondaryIndexState;
using K = EdgeSourceKind;

// Of the three labels the generator draws, 1 and 2 each have one declared index and 3 has none, so
// edges of label 3 must never come out of a property leaf even when they carry "p" or "r".
constexpr uint32_t kEqLabel = 1;
constexpr uint32_t kRangeLabel = 2;
// A leaf names its index by this id alone. The label and the key are found through the
// declaration, so the ids here, the declarations and the leaves built with them have to change
// together.
constexpr uint64_t kEqIndex = 4;
constexpr uint64_t kRangeIndex = 3;

SecondaryIndexDeclaration declared(uint64_t id, Kind kind, uint32_t label, std::string key) {
  return test_support::declared_index(id, E::EdgeProperty, kind, label, std::move(key));
}

// Worlds whose leaves use kEqIndex or kRangeIndex must be built with these declarations.
// leaf_selects repeats the same labels and keys by hand, so a change here needs the same change
// there.
std::vector<SecondaryIndexDeclaration> edge_declarations() {
  return {declared(kEqIndex, Kind::Equality, kEqLabel, "p"),
          declared(kRangeIndex, Kind::Range, kRangeLabel, "r")};
}

// Weight, times and properties keep the defaults of EdgeRecord. A test that depends on one of them
// sets it afterwards.
EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  return e;
}

// The two zeros leave cap mode and threshold off, so the cap follows only from the limit and the
// leaf's estimate.
EdgeCandidateOutcome collect(const ReadView& view, const EdgeCandidateLeaf& leaf,
                             std::optional<uint64_t> limit = std::nullopt) {
  return collect_edge_source_candidates(view, EdgeCandidateLimits{limit, 0, 0}, leaf);
}

// An estimate with every rank 0, as an exact count would carry.
CandidateEstimate fresh(std::optional<uint64_t> count) {
  // An empty count stands for an unknown estimate, which differs from an estimate of 0: the table
  // of caps below expects 4096 without an estimate even where a limit is given.
  CandidateEstimate e;
  e.estimated_candidates = count;
  return e;
}

EdgeCandidateLeaf leaf_of(K kind) {
  EdgeCandidateLeaf leaf;
  leaf.kind = kind;
  return leaf;
}

// With the default estimate the leaf is capped at 4096 candidates. A caller that gives an estimate
// can move that cap, or make the collection scan at once when the estimate lies past it.
EdgeCandidateLeaf label_leaf(uint32_t label, std::optional<uint64_t> estimate = std::nullopt) {
  EdgeCandidateLeaf leaf = leaf_of(K::EdgeLabelIndex);
  leaf.label_id = label;
  leaf.estimate = fresh(estimate);
  return leaf;
}

// This uses EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
// value. On a scan the failure is recorded, and the caller still compares whatever ids came back.
Ids ids_of(const EdgeCandidateOutcome& outcome) {
  EXPECT_FALSE(outcome.scan);
  return outcome.ids;
}

// --- the randomised cross-check ---

// The newest version of every edge id, as the history left it.
using Model = std::map<uint64_t, EdgeRecord>;

// Every random choice of a round comes from this one engine, so the seed alone fixes the history
// and the leaves. One more draw anywhere shifts all draws after it and gives a different round.
struct Generator {
  std::mt19937_64 rng;
  // The list must not be empty, since size() - 1 would wrap to the largest size_t. A value listed
  // twice is drawn twice as often.
  template <typename T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng));
  }
  // Both ends are included: between(0, 3) > 0 is true three times in four.
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }

  // The ranges are kept narrow so that leaves drawn from the same ranges find something: endpoints
  // from 1 to 8 and labels from 1 to 3 allow 192 different triples for up to 40 live edges.
  EdgeRecord edge_version(uint64_t id) {
    EdgeRecord e = edge(id, between(1, 8), between(1, 8), static_cast<uint32_t>(between(1, 3)));
    // Both zeros are here because they compare equal and must pass the same bounds. NaN is here
    // because no weight leaf may select it, not even one without bounds.
    e.weight = pick({-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f, std::nanf("")});
    e.updated_at = between(-4, 12);
    e.valid_from = between(0, 10);
    // This is drawn independently of valid_from, so an edge may end before it starts, such as 10
    // to 5. That does no harm, as each time leaf looks at one field only. The type is spelled out
    // so that the int literals and kOpenValidTo form one list of int64_t.
    e.valid_to = pick<int64_t>({5, 10, 15, kOpenValidTo});
    // A quarter of the edges lack the key. The key does not depend on the label, so edges outside
    // the declared label carry it too, and an index that ignored its label would list too many
    // ids.
    if (between(0, 3) > 0) e.props.insert_or_assign("p", PropValue::integer(between(0, 3)));
    if (between(0, 3) > 0) e.props.insert_or_assign("r", PropValue::integer(between(-3, 3)));
    return e;
  }

  // The two ends are drawn independently, so a window can be inverted, for example lower 10 with
  // upper 3, and then selects nothing. The flags are drawn even for an end that is missing, where
  // passes does not look at them.
  template <typename T>
  RangeBoundFlags<T> window(std::initializer_list<T> ends) {
    RangeBoundFlags<T> w;
    if (between(0, 3) > 0) w.lower = pick(ends);
    if (between(0, 3) > 0) w.upper = pick(ends);
    w.lower_inclusive = between(0, 1) == 1;
    w.upper_inclusive = between(0, 1) == 1;
    return w;
  }
};

// A missing end is open. The comparisons are negated so that NaN fails every bound that is
// present, but with no bounds at all NaN would pass, so the weight case of leaf_selects tests for
// it first. Zeros of both signs are equal: an inclusive lower bound of 0.0 admits -0.0, and an
// exclusive one of -0.0 rejects 0.0.
template <typename T>
bool passes(const RangeBoundFlags<T>& w, T v) {
  if (w.lower && !(w.lower_inclusive ? v >= *w.lower : v > *w.lower)) return false;
  if (w.upper && !(w.upper_inclusive ? v <= *w.upper : v < *w.upper)) return false;
  return true;
}

// A missing key and a value of another kind give the same empty result, so the caller treats both
// as an edge the property index does not list.
std::optional<int64_t> int_prop(const EdgeRecord& e, const std::string& key) {
  const PropValue* v = e.props.find(key);
  if (v == nullptr || v->kind() != PropKind::Int) return std::nullopt;
  return v->as_int();
}

// This is the counterpart of passes for bounds that carry their own inclusive flag. Both bounds
// must hold integers, as those of random_leaves do. With an excluded lower bound of 2, the value 2
// fails and 3 passes.
bool range_passes(const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                  int64_t v) {
  const auto value_of = [](const RangeBound& b) { return b.value.as_int(); };
  if (lower && !(lower->inclusive() ? v >= value_of(*lower) : v > value_of(*lower))) return false;
  if (upper && !(upper->inclusive() ? v <= value_of(*upper) : v < value_of(*upper))) return false;
  return true;
}

// What the leaf selects among the newest live versions.
bool leaf_selects(const EdgeCandidateLeaf& leaf, const EdgeRecord& e) {
  // A leaf without a label covers all labels.
  const bool label_ok = !leaf.label_id || *leaf.label_id == e.label_id;
  const auto endpoint = [&](uint64_t node) {
    return std::find(leaf.ids.begin(), leaf.ids.end(), node) != leaf.ids.end();
  };
  // No label list and an empty one are opposites: without a list every label passes, with an empty
  // list none does.
  const bool labels_ok = !leaf.labels || std::find(leaf.labels->begin(), leaf.labels->end(),
                                                   e.label_id) != leaf.labels->end();
  switch (leaf.kind) {
    // The label and triple cases read label_id without a check, so leaves of these two kinds must
    // have it set.
    case K::EdgeLabelIndex: return e.label_id == *leaf.label_id;
    case K::EdgeTripleIndex: return e.from == leaf.from && e.to == leaf.to && e.label_id == *leaf.label_id;
    case K::FromEndpointAdjacency: return labels_ok && endpoint(e.from);
    case K::ToEndpointAdjacency: return labels_ok && endpoint(e.to);
    // One condition over both ends selects a self loop, or an edge between two of the asked nodes,
    // once.
    case K::AnyEndpointAdjacency: return labels_ok && (endpoint(e.from) || endpoint(e.to));
    case K::EdgeWeightIndex: return label_ok && !std::isnan(e.weight) && passes(leaf.weight, e.weight);
    case K::EdgeUpdatedAtIndex: return label_ok && passes(leaf.time, e.updated_at);
    case K::EdgeValidFromIndex: return label_ok && passes(leaf.time, e.valid_from);
    case K::EdgeValidToIndex: return label_ok && passes(leaf.time, e.valid_to);
    // The leaf carries only hashes, so the reference hashes the edge's value with the same
    // function instead of comparing integers. The order of the hashes and repeated ones make no
    // difference here.
    case K::EdgePropertyEqualityIndex: {
      const auto p = int_prop(e, "p");
      if (e.label_id != kEqLabel || !p) return false;
      return std::find(leaf.value_hashes.begin(), leaf.value_hashes.end(),
                       equality_value_hash(PropValue::integer(*p))) != leaf.value_hashes.end();
    }
    case K::EdgePropertyRangeIndex: {
      const auto r = int_prop(e, "r");
      return e.label_id == kRangeLabel && r && range_passes(leaf.range_lower, leaf.range_upper, *r);
    }
    // The scan kinds and explicit ids end here. random_leaves makes none of them, because they
    // have no selection to compare.
    default: return false;
  }
}

// This makes 48 leaves per round: 3 label, 6 triple, 9 endpoint, 24 weight and time, and 6
// property leaves. The caller requires more than half of them to select something, so a new kind
// of leaf that mostly finds nothing can fail that check.
std::vector<EdgeCandidateLeaf> random_leaves(Generator& g) {
  std::vector<EdgeCandidateLeaf> leaves;
  for (uint32_t label = 1; label <= 3; ++label) leaves.push_back(label_leaf(label));
  for (int i = 0; i < 6; ++i) {
    EdgeCandidateLeaf t = leaf_of(K::EdgeTripleIndex);
    t.from = g.between(1, 8);
    t.to = g.between(1, 8);
    t.label_id = static_cast<uint32_t>(g.between(1, 3));
    leaves.push_back(t);
  }
  for (K kind : {K::FromEndpointAdjacency, K::ToEndpointAdjacency, K::AnyEndpointAdjacency}) {
    for (int i = 0; i < 3; ++i) {
      EdgeCandidateLeaf a = leaf_of(kind);
      // The two nodes may come in any order and may be the same, as in {7, 2} or {4, 4}. The
      // collection must still give ascending ids without repeats.
      a.ids = {static_cast<uint64_t>(g.between(1, 8)), static_cast<uint64_t>(g.between(1, 8))};
      // The first leaf of each direction has no filter, the second a single label, and the third
      // now and then an empty list, which must select nothing.
      if (i == 1) a.labels = std::vector<uint32_t>{static_cast<uint32_t>(g.between(1, 3))};
      if (i == 2 && g.between(0, 3) == 0) a.labels = std::vector<uint32_t>{};
      leaves.push_back(a);
    }
  }
  for (int i = 0; i < 6; ++i) {
    EdgeCandidateLeaf w = leaf_of(K::EdgeWeightIndex);
    // Even rounds of the loop restrict the leaf to one label and odd ones cover all labels, so
    // each kind is tried both ways, three times each.
    if (i % 2 == 0) w.label_id = static_cast<uint32_t>(g.between(1, 3));
    w.weight = g.window<float>({-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f});
    leaves.push_back(w);
    for (K kind : {K::EdgeUpdatedAtIndex, K::EdgeValidFromIndex, K::EdgeValidToIndex}) {
      EdgeCandidateLeaf t = leaf_of(kind);
      if (i % 2 == 0) t.label_id = static_cast<uint32_t>(g.between(1, 3));
      // One list of ends serves three fields with different ranges. The values -4, 12 and
      // kOpenValidTo are the extremes the generator writes, so windows also end exactly on stored
      // values.
      t.time = g.window<int64_t>({-4, 0, 3, 5, 10, 12, kOpenValidTo});
      leaves.push_back(t);
    }
  }
  for (int i = 0; i < 3; ++i) {
    EdgeCandidateLeaf q = leaf_of(K::EdgePropertyEqualityIndex);
    q.index_id = kEqIndex;
    // The three leaves carry one, two and three hashes. The values come from 0 to 3, so a hash can
    // repeat, and an edge it matches must still be listed once.
    for (int j = 0; j <= i; ++j) q.value_hashes.push_back(equality_value_hash(PropValue::integer(g.between(0, 3))));
    leaves.push_back(q);
    EdgeCandidateLeaf r = leaf_of(K::EdgePropertyRangeIndex);
    r.index_id = kRangeIndex;
    // The value is drawn before the coin for its inclusiveness. Swapping the two statements would
    // change every later draw of the round.
    const auto bound = [&] {
      PropValue v = PropValue::integer(g.between(-3, 3));
      return g.between(0, 1) == 1 ? RangeBound::included(v) : RangeBound::excluded(v);
    };
    // Each bound is missing one time in three, which leaves some leaves open at one end or at
    // both.
    if (g.between(0, 2) > 0) r.range_lower = bound();
    if (g.between(0, 2) > 0) r.range_upper = bound();
    leaves.push_back(r);
  }
  return leaves;
}

// The writes go from the oldest source to the newest: two segments of 40 writes, two frozen
// memtables of 15 and the active one with 15. That makes 125 writes over 40 ids, so many ids have
// versions in several sources and only the last one may decide. The model takes each write as it
// happens and so ends with exactly those last versions.
TEST(EdgeCandidates, EveryLeafKindMatchesTheNewestVersionsAcrossSources) {
  for (uint64_t round = 0; round < 6; ++round) {
    // Each round has its own fixed seed, so a failing round can be repeated by its number.
    Generator g{std::mt19937_64(0x5eed0000 + round)};
    SourceWorld w(edge_declarations());
    Model model;
    std::set<uint64_t> deleted;
    // The sink is a parameter, so segments and memtables receive one continuing history from the
    // same engine. The model must change in the same call as the world, or the reference would
    // drift from it.
    const auto write = [&](auto&& into) {
      const uint64_t id = static_cast<uint64_t>(g.between(1, 40));
      // About one write in five is a deletion, drawn without looking at the model. It may hit an
      // id that was never written or is already gone, where erase does nothing and the world must
      // show nothing either.
      if (g.between(0, 4) == 0) {
        into(WalOp(DeleteEdgeOp{id, 1}));
        model.erase(id);
      } else {
        EdgeRecord e = g.edge_version(id);
        into(WalOp(e));
        model[id] = e;
      }
    };
    const auto stage = [&](WalOp op) { w.stage(std::move(op)); };
    const auto put = [&](WalOp op) { w.put(std::move(op)); };
    for (int segment = 0; segment < 2; ++segment) {
      for (int i = 0; i < 40; ++i) write(stage);
      w.seal();
    }
    for (int frozen = 0; frozen < 2; ++frozen) {
      for (int i = 0; i < 15; ++i) write(put);
      w.freeze();
    }
    for (int i = 0; i < 15; ++i) write(put);
    // The view is taken after the last write, and all leaves of the round read this same view.
    const ReadView view = w.view();

    size_t selecting = 0;
    const std::vector<EdgeCandidateLeaf> leaves = random_leaves(g);
    for (const EdgeCandidateLeaf& leaf : leaves) {
      // The model is ordered by id, so this list ascends without repeats. Comparing it as a whole
      // also checks the order of the collected ids and that none comes twice.
      Ids truth;
      for (const auto& [id, e] : model) {
        if (leaf_selects(leaf, e)) truth.push_back(id);
      }
      // Without this count the test could pass with every list empty on both sides.
      if (!truth.empty()) ++selecting;
      const EdgeCandidateOutcome outcome = collect(view, leaf);
      // At most 125 versions exist, far below the lowest cap of 4096, so a scan here would be a
      // wrong answer and not a matter of size.
      ASSERT_FALSE(outcome.scan) << "round " << round << " kind " << int(leaf.kind);
      EXPECT_EQ(outcome.ids, truth) << "round " << round << " kind " << int(leaf.kind);
      EXPECT_TRUE(outcome.reports.empty());
      if (leaf.kind == K::FromEndpointAdjacency || leaf.kind == K::ToEndpointAdjacency ||
          leaf.kind == K::AnyEndpointAdjacency) {
        // The segment rows a planner's estimate found, handed over: those of this request are
        // read as they are, those of another request (other nodes, the other label filter, the
        // other direction) are not used.
        const Direction direction = leaf.kind == K::FromEndpointAdjacency ? Direction::Outgoing
                                    : leaf.kind == K::ToEndpointAdjacency ? Direction::Incoming
                                                                          : Direction::Both;
        // The filter is a span into the leaf's own label vector, so it is valid only as long as
        // that leaf is.
        EdgeLabelFilter labels;
        if (leaf.labels) labels = std::span<const uint32_t>(*leaf.labels);
        const SourceList list = source_list_of(view);
        static constexpr std::array<uint32_t, 1> kOneLabel{1};
        const std::span<const uint32_t> one_label(kOneLabel);
        std::vector<uint64_t> other_nodes = leaf.ids;
        // Node 1000 has no edges, so this request finds the same rows as the first one. It must be
        // refused all the same, which shows that the nodes asked for are compared and not the rows
        // found.
        other_nodes.push_back(1000);
        // For Incoming and for Both this gives Outgoing, so the direction differs from the leaf's
        // own in all three cases.
        const Direction other_direction =
            direction == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
        // Only the first request equals the leaf's own. The other three each change one part: the
        // nodes, the label filter or the direction.
        const std::vector<std::pair<std::vector<uint64_t>, std::pair<Direction, EdgeLabelFilter>>>
            requests = {{leaf.ids, {direction, labels}},
                        {other_nodes, {direction, labels}},
                        {leaf.ids, {direction, labels ? EdgeLabelFilter{} : EdgeLabelFilter{one_label}}},
                        {leaf.ids, {other_direction, labels}}};
        // The answer is asked for with sorted, distinct nodes, while the estimate above it took
        // the leaf's list as drawn. Rows found for {7, 2} must therefore answer for {2, 7}, and
        // those for {4, 4} answer for {4}.
        std::vector<uint64_t> asked_ids = leaf.ids;
        std::sort(asked_ids.begin(), asked_ids.end());
        asked_ids.erase(std::unique(asked_ids.begin(), asked_ids.end()), asked_ids.end());
        bool first = true;
        for (const auto& [nodes, asked] : requests) {
          auto found = std::make_shared<FoundEndpointRows>();
          estimate_endpoint_edge_candidates(list, nodes, asked.first, asked.second, found.get());
          // The rows must answer for the first request and refuse the other three.
          EXPECT_EQ(found->answer(list, asked_ids, direction, labels), first);
          first = false;
          EdgeCandidateLeaf handed = leaf;
          handed.endpoint_rows = found;
          // The ids must be the same whether the rows handed over are used or passed by, so rows
          // of the wrong request can never change a result.
          EXPECT_EQ(collect(view, handed).ids, truth)
              << "round " << round << " kind " << int(leaf.kind) << " with rows of "
              << nodes.size() << " nodes";
        }
      }
    }
    // The history leaves most leaves something to find.
    EXPECT_GT(selecting, leaves.size() / 2) << "round " << round;
  }
}

// --- the frame ---

TEST(EdgeCandidates, ScanLeavesAndExplicitIdsReadNoSource) {
  // The first half runs on an empty world, where a leaf that has to scan says so and reports
  // nothing.
  SourceWorld w;
  const ReadView view = w.view();
  for (K kind : {K::FallbackFullEdgeScan, K::EdgeMetadataScan}) {
    const EdgeCandidateOutcome outcome = collect(view, leaf_of(kind));
    EXPECT_TRUE(outcome.scan);
    EXPECT_TRUE(outcome.reports.empty());
  }
  w.put(WalOp(edge(3, 1, 2, 1)));
  w.put(WalOp(DeleteEdgeOp{3, 1}));
  EdgeCandidateLeaf explicit_ids = leaf_of(K::ExplicitEdgeIds);
  // The ids come back exactly as given: 5 was never written, it appears twice and out of order,
  // and 3 is already deleted. Finding out whether they are live is left to the caller.
  explicit_ids.ids = {5, 5, 3};
  EXPECT_EQ(ids_of(collect(w.view(), explicit_ids)), (Ids{5, 5, 3}));
  // 5000 is more than the 4096 at which other leaves without an estimate scan, so explicit ids are
  // not subject to that cap.
  explicit_ids.ids.assign(5000, 7);
  EXPECT_EQ(collect(w.view(), explicit_ids).ids.size(), 5000u);
}

TEST(EdgeCandidates, TheCapFollowsLimitEstimateAndQuality) {
  struct Case {
    K kind;
    std::optional<uint64_t> estimate;
    std::optional<uint64_t> limit;
    uint64_t cap;
  };
  // The limits fit 64 * (limit + 1) held between 4096 and 65536: 0 gives 64 and is raised to 4096,
  // 99 gives 6400, and 2000 gives 128064 and is cut to 65536. The largest limit must not wrap
  // around in the + 1. An estimate above that figure lifts the cap up to the same maximum, as 5000
  // does over the 704 of limit 10.
  const std::vector<Case> cases = {
      {K::EdgeLabelIndex, 10, 0, 4096},
      {K::EdgeLabelIndex, 10, 99, 6400},
      {K::EdgeLabelIndex, 10, 2000, 65536},
      {K::EdgeLabelIndex, 10, std::numeric_limits<uint64_t>::max(), 65536},
      {K::EdgeLabelIndex, std::nullopt, 99, 4096},
      {K::EdgeUpdatedAtIndex, 20000, std::nullopt, 20000},
      {K::EdgeUpdatedAtIndex, 100000, std::nullopt, 65536},
      {K::EdgePropertyEqualityIndex, 5000, 10, 5000},
  };
  for (const Case& c : cases) {
    EdgeCandidateLeaf leaf = leaf_of(c.kind);
    leaf.estimate = fresh(c.estimate);
    EXPECT_EQ(edge_candidate_cap(leaf, {c.limit, 0, 0}), c.cap);
  }
  EdgeCandidateLeaf leaf = leaf_of(K::EdgeUpdatedAtIndex);
  leaf.estimate = fresh(20000);
  // The estimate must stay below the threshold in cap mode 1, and the grades must allow it.
  EXPECT_EQ(edge_candidate_cap(leaf, {std::nullopt, 1, 20000}), 4096u);
  // 20000 is just below 20001, so the estimate counts again. The line before has both equal, which
  // is not enough.
  EXPECT_EQ(edge_candidate_cap(leaf, {std::nullopt, 1, 20001}), 20000u);
  // The request goes back to mode 0, where this same estimate gave a cap of 20000 in the table
  // above. The drop to 4096 can therefore come only from the changed grade.
  leaf.estimate.staleness = 2;
  EXPECT_EQ(edge_candidate_cap(leaf, {std::nullopt, 0, 0}), 4096u);
  leaf.estimate.staleness = 1;
  leaf.estimate.estimate_kind = 2;
  EXPECT_EQ(edge_candidate_cap(leaf, {std::nullopt, 0, 0}), 4096u);
}

// The cap is inclusive: 4096 matches are collected and 4097 are not. Label 2 has no edges at all,
// so the scan for its estimate of 4097 can come from the estimate alone.
TEST(EdgeCandidates, ALabelAtTheCapIsCollectedAndOnePastItScans) {
  SourceWorld w;
  for (uint64_t id = 1; id <= 4096; ++id) w.put(WalOp(edge(id, 1, 2, 1)));
  EXPECT_EQ(ids_of(collect(w.view(), label_leaf(1))).size(), 4096u);
  EXPECT_EQ(ids_of(collect(w.view(), label_leaf(1, 4096))).size(), 4096u);
  // A known estimate past the cap scans before reading anything.
  EXPECT_TRUE(collect(w.view(), label_leaf(2, 4097)).scan);
  w.put(WalOp(edge(4097, 1, 2, 1)));
  EXPECT_TRUE(collect(w.view(), label_leaf(1)).scan);
  // The same cap + 1 matches of an updated_at leaf scan without reading any segment.
  EdgeCandidateLeaf t = leaf_of(K::EdgeUpdatedAtIndex);
  EXPECT_TRUE(collect(w.view(), t).scan);
}

// Label 1 is listed for all three edges in the oldest segment. Edge 1 falls to the deletion, edge
// 2 to its new label 5, and edge 3 stays, listed once although two segments hold it.
TEST(EdgeCandidates, NewerSourcesDecideOverOlderListings) {
  SourceWorld w;
  for (uint64_t id : {1, 2, 3}) w.stage(WalOp(edge(id, 1, 2, 1)));
  w.seal();
  w.stage(WalOp(edge(3, 1, 2, 1)));  // also in a newer segment
  w.seal();
  w.put(WalOp(edge(2, 1, 2, 5)));  // relabelled in a frozen memtable
  w.freeze();
  w.put(WalOp(DeleteEdgeOp{1, 1}));  // deleted in the active memtable
  EXPECT_EQ(ids_of(collect(w.view(), label_leaf(1))), (Ids{3}));
  EXPECT_EQ(ids_of(collect(w.view(), label_leaf(5))), (Ids{2}));
}

// Edge 9 is found twice for node 4, once as outgoing and once as incoming, and the two must merge
// into one id.
TEST(EdgeCandidates, ASelfLoopIsOneCandidateOfBothDirections) {
  SourceWorld w;
  w.put(WalOp(edge(9, 4, 4, 1)));
  EdgeCandidateLeaf any = leaf_of(K::AnyEndpointAdjacency);
  any.ids = {4};
  EXPECT_EQ(ids_of(collect(w.view(), any)), (Ids{9}));
}

// The layout is a count of 8 bytes, then entries of 28: from at 0, to at 8, the label in 4 bytes
// at 16 and 8 more bytes at 20. The cut shortens the end and leaves the count as it was, so the
// count claims entries that are no longer there. It must not be larger than the whole buffer.
std::vector<uint8_t> triple_bytes(uint64_t count, const std::vector<EdgeTriple>& triples, size_t cut) {
  std::vector<uint8_t> out(8);
  put_le(out.data(), count);
  for (const EdgeTriple& t : triples) {
    uint8_t b[28];
    put_le(b, t.from);
    put_le(b + 8, t.to);
    put_le(b + 16, t.label_id);
    put_le(b + 20, uint64_t{77});
    out.insert(out.end(), b, b + 28);
  }
  out.resize(out.size() - cut);
  return out;
}

TEST(EdgeCandidates, ATruncatedTripleIndexFailsTheCall) {
  struct Case {
    size_t cut;
    std::string message;
  };
  // Entry 1 is probed first: its `from` lies past the end, or only its label does.
  const std::vector<Case> cases = {
      {28, "corrupt record: u64 read at offset 36 exceeds data length 36"},
      {12, "corrupt record: u32 read at offset 52 exceeds data length 52"},
  };
  // Two whole entries take 8 + 2 * 28 = 64 bytes. A cut of 28 leaves 36, which is where entry 1
  // begins. A cut of 12 leaves 52, which is 36 + 16 and so where the label of entry 1 begins.
  for (const Case& c : cases) {
    SourceWorld w;
    auto segment = std::make_shared<SegmentView>();
    segment->edge_triple_index = w.component(triple_bytes(2, {{1, 2, 1}, {1, 2, 1}}, c.cut));
    w.add_segment(segment);
    EdgeCandidateLeaf t = leaf_of(K::EdgeTripleIndex);
    t.from = 1;
    t.to = 2;
    t.label_id = 1;
    // A damaged triple index has to end the call with an error. A scan or an empty list would pass
    // silently without the ADD_FAILURE, unlike the time index in the next test, which does fall
    // back.
    try {
      collect(w.view(), t);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

TEST(EdgeCandidates, ADamagedTimeIndexFallsBackToMetadataRowsAndIsMarked) {
  SourceWorld w;
  for (uint64_t id = 1; id <= 6; ++id) {
    EdgeRecord e = edge(id, 1, 2, 1);
    e.updated_at = static_cast<int64_t>(id);
    w.stage(WalOp(e));
  }
  // The handle is shared with the world, so the change made through it next is what later views
  // read.
  auto segment = w.seal();
  // The recorded count now claims more entries than the payload holds.
  segment->edge_updated_at_count = *segment->edge_updated_at_count + 3;
  EdgeCandidateLeaf t = leaf_of(K::EdgeUpdatedAtIndex);
  t.time = {3, true, std::nullopt, false};
  // Each edge's updated_at equals its id, so the inclusive lower bound of 3 selects ids 3 to 6.
  // The fallback must apply the window itself and not return all rows.
  EXPECT_EQ(ids_of(collect(w.view(), t)), (Ids{3, 4, 5, 6}));
  const ComponentAvailability status =
      component_status(segment->components, ComponentKey::of(ComponentKind::EdgeUpdatedAtIndex));
  EXPECT_EQ(status.state, ComponentAvailability::State::CorruptIdentity);
  // Only the start of the reason is compared, because the offsets after it depend on the size of
  // the payload.
  EXPECT_EQ(status.reason.rfind("corrupt record: u32 read at offset", 0), 0u) << status.reason;
  // The second call meets the component already marked as corrupt and must give the same ids as
  // the first.
  EXPECT_EQ(ids_of(collect(w.view(), t)), (Ids{3, 4, 5, 6}));
}

// Edges 1 and 2 are in a segment and 3 and 4, with the same weights, in the active memtable, so
// both ways of reading weights have to treat -0.0 and NaN alike.
TEST(EdgeCandidates, WeightBoundsOfZeroAndNaNWeights) {
  SourceWorld w;
  EdgeRecord a = edge(1, 1, 2, 1);
  a.weight = -0.0f;
  EdgeRecord b = edge(2, 1, 2, 1);
  b.weight = std::nanf("");
  w.stage(WalOp(a));
  w.stage(WalOp(b));
  w.seal();
  EdgeRecord c = a;
  c.id = 3;
  w.put(WalOp(c));
  EdgeRecord d = b;
  d.id = 4;
  w.put(WalOp(d));
  EdgeCandidateLeaf leaf = leaf_of(K::EdgeWeightIndex);
  leaf.weight = {0.0f, true, std::nullopt, false};
  EXPECT_EQ(ids_of(collect(w.view(), leaf)), (Ids{1, 3}));
  // Without any bound the NaN edges 2 and 4 still stay out: a weight leaf covers only weights that
  // can be ordered.
  leaf.weight = {};
  EXPECT_EQ(ids_of(collect(w.view(), leaf)), (Ids{1, 3}));
}

// --- declared property indexes ---

EdgeRecord with_p(uint64_t id, int64_t p) {
  // The label is the one the equality index covers; with any other label the index would not list
  // the edge. Each id gets its own endpoints, so no two edges share a triple.
  EdgeRecord e = edge(id, id, id + 1, kEqLabel);
  e.props.insert_or_assign("p", PropValue::integer(p));
  return e;
}

// The leaf gets one hash per value in the given order, the form in which it is looked up. It needs
// a world built with edge_declarations.
EdgeCandidateLeaf equality_leaf(std::vector<int64_t> values) {
  EdgeCandidateLeaf leaf = leaf_of(K::EdgePropertyEqualityIndex);
  leaf.index_id = kEqIndex;
  for (int64_t v : values) leaf.value_hashes.push_back(equality_value_hash(PropValue::integer(v)));
  return leaf;
}

// The segment still lists edge 1 under 7, and only its newer version in the memtable takes it out.
// Asking for both values must give it once, by its new value.
TEST(EdgePropertyCandidates, ANewValueInTheActiveMemtableHidesTheOldOne) {
  SourceWorld w(edge_declarations());
  w.stage(WalOp(with_p(1, 7)));
  w.stage(WalOp(with_p(2, 7)));
  w.seal();
  w.put(WalOp(with_p(1, 8)));
  EXPECT_EQ(ids_of(collect(w.view(), equality_leaf({7}))), (Ids{2}));
  EXPECT_EQ(ids_of(collect(w.view(), equality_leaf({8}))), (Ids{1}));
  EXPECT_EQ(ids_of(collect(w.view(), equality_leaf({7, 8}))), (Ids{1, 2}));
}

TEST(EdgePropertyCandidates, MoreThanTheCapOverTwoHashesScansWithoutAReport) {
  SourceWorld w(edge_declarations());
  // Even ids get 7 and odd ones 8, so each value has 2049 edges. Either one alone stays under
  // 4096, but together they make 4098, so the cap must apply to the sum over the hashes and not to
  // each hash.
  for (uint64_t id = 1; id <= 2 * 2049; ++id) w.stage(WalOp(with_p(id, id % 2 == 0 ? 7 : 8)));
  w.seal();
  const EdgeCandidateOutcome outcome = collect(w.view(), equality_leaf({7, 8}));
  EXPECT_TRUE(outcome.scan);
  EXPECT_TRUE(outcome.reports.empty());
  EXPECT_EQ(ids_of(collect(w.view(), equality_leaf({7}))).size(), 2049u);
}

TEST(EdgePropertyCandidates, ASegmentWithoutTheSidecarScansAndReportsBuilding) {
  SourceWorld w(edge_declarations());
  w.stage(WalOp(with_p(1, 7)));
  // The argument false seals the segment without its property sidecar, although the index is
  // declared and the view calls it ready.
  const auto segment = w.seal(false);
  const EdgeCandidateOutcome ready = collect(w.view(), equality_leaf({7}));
  EXPECT_TRUE(ready.scan);
  // This is an ASSERT because the lines below read the first report, which must exist.
  ASSERT_EQ(ready.reports.size(), 1u);
  EXPECT_EQ(ready.reports[0].kind, Kind::Equality);
  EXPECT_EQ(ready.reports[0].index_id, kEqIndex);
  EXPECT_FALSE(ready.reports[0].failure.has_value());
  // A view that already records the index building is told nothing new.
  const EdgeCandidateOutcome building = collect(w.view(State::Building), equality_leaf({7}));
  EXPECT_TRUE(building.scan);
  EXPECT_TRUE(building.reports.empty());
  // The range index of the same segment cannot answer either.
  EdgeCandidateLeaf range = leaf_of(K::EdgePropertyRangeIndex);
  // Edge 1 has the equality index's label and so would not be in a range index at all. Without the
  // sidecar the segment cannot tell that, so it must scan instead of answering with an empty list.
  range.index_id = kRangeIndex;
  const EdgeCandidateOutcome r = collect(w.view(), range);
  EXPECT_TRUE(r.scan);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].kind, Kind::Range);
}

// --- the memtable probes ---

TEST(MemtableEdgeProbes, LabelPostingsAtASnapshot) {
  // The last argument of each apply is its sequence number: the edge exists from 10 and is gone
  // from 20. Of the snapshots 5, 15 and 25 only the middle one may see it.
  auto m = new_memtable();
  memtable_apply_op(*m, WalOp(edge(1, 1, 2, 4)), 10);
  memtable_apply_op(*m, WalOp(DeleteEdgeOp{1, 1}), 20);
  for (uint64_t snapshot : {5, 15, 25}) {
    EXPECT_EQ(memtable_edge_label_posting_count(*m, 4, snapshot).count, snapshot == 15 ? 1u : 0u);
    EXPECT_EQ(memtable_next_edge_label_id(*m, 4, std::nullopt, snapshot),
              snapshot == 15 ? std::optional<uint64_t>(1) : std::nullopt);
  }
}

TEST(MemtableEdgeProbes, LargeLabelsAreBoundedNotWalked) {
  auto m = new_memtable();
  // One posting past the limit is the smallest number that is no longer counted exactly.
  const uint64_t n = kExactEdgeLabelCountLimit + 1;
  // Edge id is written at sequence 10 + id and the deletion comes at 10 + n + 1, so the snapshot
  // 10 + n + 2 sees all of it. An exact count there would be n - 1, and the bound stays at n.
  for (uint64_t id = 1; id <= n; ++id) memtable_apply_op(*m, WalOp(edge(id, 1, 2, 4)), 10 + id);
  memtable_apply_op(*m, WalOp(DeleteEdgeOp{1, 1}), 10 + n + 1);
  // Every posting ever written, the deleted one too, and marked as a bound.
  EXPECT_EQ(memtable_edge_label_posting_count(*m, 4, 10 + n + 2), (PostingBound{n, false}));
  // A label without postings is known exactly, so its zero is not marked as a bound.
  EXPECT_EQ(memtable_edge_label_posting_count(*m, 5, 10 + n + 2), (PostingBound{0, true}));
}

// Edge 8 is written before edge 5, yet the ids come back ascending. Edge 6 differs only in its
// target and must stay out.
TEST(MemtableEdgeProbes, TwoEdgesOnOneTripleAndALimitedIndexLookup) {
  SourceWorld w(edge_declarations());
  w.put(WalOp(edge(8, 1, 2, 3)));
  w.put(WalOp(edge(5, 1, 2, 3)));
  w.put(WalOp(edge(6, 1, 3, 3)));
  EXPECT_EQ(memtable_adjacent_edge_ids(w.active(), 1, 2, 3, w.seq()), (Ids{5, 8}));
  for (uint64_t id : {11, 12, 13}) w.put(WalOp(with_p(id, 7)));
  const uint64_t h7 = equality_value_hash(PropValue::integer(7));
  // Only the size is checked, so the test leaves open which of the three edges a limited lookup
  // returns.
  EXPECT_EQ(memtable_edge_index_lookup(w.active(), kEqIndex, h7, w.seq(), 1).size(), 1u);
  EXPECT_EQ(memtable_edge_index_lookup(w.active(), kEqIndex, h7, w.seq(), 10), (Ids{11, 12, 13}));
}

// Edge 7 is written last, at sequence 3, but its id lies between 2 and 9. At snapshot 2 the stream
// must step over it and go on to 9 instead of stopping there.
TEST(MemtableEdgeProbes, TheLabelStreamSkipsWhatTheSnapshotHidesAndResumes) {
  auto m = new_memtable();
  memtable_apply_op(*m, WalOp(edge(2, 1, 2, 4)), 1);
  memtable_apply_op(*m, WalOp(edge(9, 1, 2, 4)), 2);
  memtable_apply_op(*m, WalOp(edge(7, 1, 2, 4)), 3);
  EdgeLabelSource source(*m, 2, 4);
  EXPECT_EQ(source.next(), std::optional<uint64_t>(2));
  EXPECT_EQ(source.next(), std::optional<uint64_t>(9));
  EXPECT_EQ(source.next(), std::nullopt);
  // Resuming after id 2 skips the hidden 7 in the same way as the running stream does.
  EXPECT_EQ(memtable_next_edge_label_id(*m, 4, 2, 2), std::optional<uint64_t>(9));
  // At snapshot 3 edge 7 is visible, and the ids come in ascending order rather than in the order
  // they were written.
  EdgeIdSource all(*m, 3);
  Ids ids;
  while (auto id = all.next()) ids.push_back(*id);
  EXPECT_EQ(ids, (Ids{2, 7, 9}));
  // A segment without edge metadata has no rows.
  SegmentView empty;
  EXPECT_EQ(EdgeIdSource(empty).next(), std::nullopt);
}

// The counts are upper bounds. Node 1 still counts 5 although four of its edges are deleted, and
// carries a different grade for it. Node 2 is deleted itself and counts 0, although edge 20 was
// written from it.
TEST(EdgeEstimates, EndpointBoundsAndTheirQuality) {
  SourceWorld w;
  for (uint64_t id = 1; id <= 5; ++id) w.put(WalOp(edge(id, 1, 10 + id, 1)));
  for (uint64_t id = 1; id <= 4; ++id) w.put(WalOp(DeleteEdgeOp{id, 1}));
  w.put(WalOp(edge(20, 2, 3, 1)));
  w.put(WalOp(DeleteNodeOp{2, 1}));
  const SourceList list = source_list_of(w.view());
  const uint64_t one = 1;
  EXPECT_EQ(estimate_endpoint_edge_candidates(list, std::span(&one, 1), Direction::Outgoing, std::nullopt),
            CandidateEstimate::counted(5, 3));
  const uint64_t two = 2;
  EXPECT_EQ(estimate_endpoint_edge_candidates(list, std::span(&two, 1), Direction::Outgoing, std::nullopt),
            CandidateEstimate::counted(0, 2));
  // An empty label list admits no edge, so the count is 0 although node 1 has postings. The
  // std::nullopt in the calls above means no filter.
  const std::vector<uint32_t> none;
  const Ids both{1, 1, 2};
  EXPECT_EQ(estimate_endpoint_edge_candidates(list, both, Direction::Both, std::span<const uint32_t>(none)),
            CandidateEstimate::counted(0, 2));
}

// A memtable batch counts each node as the node alone counts: nodes deleted at the view (with a
// tombstone table to ask) and nodes without edges among those with some, in batches long enough to
// read ahead of themselves.
TEST(EdgeEstimates, AMemtableBatchCountsAsItsNodesOneByOne) {
  SourceWorld w;
  Ids nodes;
  uint64_t next_edge = 1;
  for (uint64_t n = 1; n <= 40; ++n) {
    nodes.push_back(n);
    // Nodes divisible by 4 get no edge and the others one to three, 60 in all, of which 9 start at
    // nodes deleted below. The targets begin at 100, so none of the 40 nodes has an incoming edge.
    for (uint64_t k = 0; k < n % 4; ++k) w.put(WalOp(edge(next_edge++, n, 100 + k, 1)));
  }
  for (const uint64_t n : {3u, 9u, 10u, 31u, 40u}) w.put(WalOp(DeleteNodeOp{n, 1}));
  const SourceList list = source_list_of(w.view());
  for (const Direction direction : {Direction::Outgoing, Direction::Both}) {
    uint64_t alone = 0;
    for (const uint64_t n : nodes) {
      alone += *estimate_endpoint_edge_candidates(list, std::span(&n, 1), direction, std::nullopt).estimated_candidates;
    }
    // Without this, a count of 0 on both sides would pass as agreement.
    EXPECT_GT(alone, 0u);
    EXPECT_EQ(estimate_endpoint_edge_candidates(list, nodes, direction, std::nullopt).estimated_candidates, alone);
  }
}

// A bounded count over a memtable and two segments (each node one edge in each): below the bound
// it is the full count, from the bound on at least the bound and never more than the full count.
TEST(EdgeEstimates, ABoundedEndpointCountStopsOnlyPastItsBound) {
  // The three ranges of edge ids do not overlap, so no edge replaces another and each source adds
  // exactly 300 to the full count of 900.
  SourceWorld w;
  Ids nodes;
  for (uint64_t n = 1; n <= 300; ++n) {
    nodes.push_back(n);
    w.stage(WalOp(edge(1000 + n, n, n + 1, 1)));
  }
  w.seal();
  for (uint64_t n = 1; n <= 300; ++n) w.stage(WalOp(edge(2000 + n, n, n + 1, 1)));
  w.seal();
  for (uint64_t n = 1; n <= 300; ++n) w.put(WalOp(edge(3000 + n, n, n + 1, 1)));
  const ReadView view = w.view();
  const SourceList list = source_list_of(view);
  const uint64_t full =
      *estimate_endpoint_edge_candidates(list, nodes, Direction::Outgoing, std::nullopt).estimated_candidates;
  ASSERT_EQ(full, 900u);
  // The bounds lie on and next to the borders between sources, 300, 301 and 600, and around the
  // full count, 899 to 901, where an early stop by one source too many or too few would show.
  for (const uint64_t stop : {0u, 1u, 150u, 300u, 301u, 600u, 899u, 900u, 901u, 5000u}) {
    const std::optional<uint64_t> got =
        estimate_endpoint_edge_candidates_up_to(list, nodes, Direction::Outgoing, std::nullopt, stop)
            .estimated_candidates;
    ASSERT_TRUE(got) << stop;
    // A bound equal to the full count goes to the other branch, where at least 900 and at most 900
    // again means exactly 900.
    if (stop > full) {
      EXPECT_EQ(*got, full) << stop;
    } else {
      EXPECT_GE(*got, stop) << stop;
      EXPECT_LE(*got, full) << stop;
    }
  }
}

// The cursors' count that adjacency_posting_count stands for: their `remaining` added up.
uint64_t cursor_count(const SegmentView& segment, std::span<const uint64_t> nodes, Direction direction,
                      const EdgeLabelFilter& labels) {
  uint64_t total = 0;
  // The cursors are fresh from the call, so what remains in each is all the postings of its row.
  for (const AdjacencyPostingCursor& c : adjacency_for_nodes(segment, nodes, direction, labels)) total += c.remaining;
  return total;
}

// The rows' count without cursors is the cursors' count, over the walk in step with the nodes and
// the searches per node, for every label filter, both directions and nodes of every kind: with
// rows of several labels, with no row, below and past the segment's ids, with edges deleted in a
// newer segment (their postings still count) or in their own. The estimate that keeps the rows
// counts them by their cursors, the one that keeps none by the rows: the two agree.
TEST(EdgeEstimates, ARowCountWithoutCursorsIsTheCursorsCount) {
  SourceWorld w;
  uint64_t next_edge = 1;
  // Nodes 1..80 (none at multiples of 7), a few edges each over three labels, self loops at
  // multiples of 5; node 3 only ever an edge's target.
  for (uint64_t n = 1; n <= 80; ++n) {
    if (n % 7 == 0 || n == 3) continue;
    for (uint64_t k = 0; k < 1 + n % 4; ++k) {
      // The modulo keeps targets between 1 and 80. For n = 5 the first edge is the self loop 5 to
      // 5, and the second goes to (65 + 5) % 80 + 1 = 71.
      const uint64_t to = k == 0 && n % 5 == 0 ? n : (n * 13 + k * 5) % 80 + 1;
      w.stage(WalOp(edge(next_edge++, n, to == 3 ? 3 : to, static_cast<uint32_t>(1 + (n + k) % 3))));
    }
  }
  // This gives node 3 an incoming edge whatever the formula above yields, while it still has no
  // outgoing row.
  w.stage(WalOp(edge(next_edge++, 2, 3, 1)));
  // These two are staged before the seal, so the edges and their deletions end up in the same
  // segment. Those after the seal go to a newer one.
  for (const uint64_t id : {4u, 9u}) w.stage(WalOp(DeleteEdgeOp{id, 1}));
  w.seal();
  for (const uint64_t id : {1u, 2u, 17u, 40u}) w.stage(WalOp(DeleteEdgeOp{id, 1}));
  w.stage(WalOp(DeleteNodeOp{11, 1}));
  w.seal();
  const ReadView view = w.view();
  const SourceList list = source_list_of(view);
  // The segments are listed from the newest to the oldest, so the last one holds the edges.
  const SegmentView& older = *list.segments.back();

  Ids every;
  for (uint64_t n = 0; n <= 90; ++n) every.push_back(n);
  Ids spread = {2, 41, 79};
  Ids dense_run;
  for (uint64_t n = 20; n <= 45; ++n) dense_run.push_back(n);
  // The sets must be ascending, because the first and the last element are passed below as the
  // range the nodes cover. Node 81 lies just past the highest id of the older segment.
  const std::vector<Ids> node_sets = {{},       {5},         {7},          {3},       {0, 1000},
                                      {81, 5000, ~0ull},     spread,       dense_run, every,
                                      {1, 2, 3, 4, 5, 6, 7, 8}};
  static constexpr std::array<uint32_t, 1> kOne{2};
  static constexpr std::array<uint32_t, 2> kSeveral{1, 3};
  static constexpr std::array<uint32_t, 1> kAbsent{9};
  // The filters hold only spans, so this vector and the arrays above must outlive the loops.
  const std::vector<uint32_t> none;
  const std::vector<EdgeLabelFilter> filters = {std::nullopt, std::span<const uint32_t>(kOne),
                                                std::span<const uint32_t>(kSeveral),
                                                std::span<const uint32_t>(kAbsent), std::span<const uint32_t>(none)};
  // This collects which of the two ways of finding rows the node sets lead to. The final check
  // wants both, since otherwise one of them would go untested without notice.
  std::set<bool> roads;
  size_t counted = 0;
  for (const Ids& nodes : node_sets) {
    // Sets of fewer than three nodes take no part in this record, which also keeps front() and
    // back() away from the empty set.
    if (nodes.size() >= 3) {
      const ByteSpan index = component_bytes(older.adj_out_index);
      roads.insert(find_rows_in_sorted_table(index, 8, leading_count(index), 24, nodes.size(), nodes.front(),
                                             nodes.back()));
    }
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (size_t f = 0; f < filters.size(); ++f) {
        const EdgeLabelFilter& labels = filters[f];
        for (const SegmentHandle& segment : list.segments) {
          const uint64_t want = cursor_count(*segment, nodes, direction, labels);
          EXPECT_EQ(adjacency_posting_count(*segment, nodes, direction, labels), want)
              << nodes.size() << " nodes, direction " << int(direction) << ", filter " << f;
          // Many combinations rightly count 0, so the test also asks that more than 40 of them
          // have something to count.
          if (want > 0) ++counted;
        }
        FoundEndpointRows found;
        EXPECT_EQ(estimate_endpoint_edge_candidates(list, nodes, direction, labels),
                  estimate_endpoint_edge_candidates(list, nodes, direction, labels, &found))
            << nodes.size() << " nodes, direction " << int(direction) << ", filter " << f;
      }
    }
  }
  EXPECT_EQ(roads, (std::set<bool>{false, true}));
  EXPECT_GT(counted, 40u);
}

// An index written by hand: `rows` rows of (node, label, offset, count), the count field claiming
// `claimed` rows, the bytes cut to `length` when given.
std::vector<uint8_t> adjacency_index_bytes(const std::vector<std::array<uint64_t, 4>>& rows, uint64_t claimed,
                                           std::optional<size_t> length = std::nullopt) {
  // The size is that of the rows really given, 8 bytes and 24 per row, whatever count is claimed.
  // Claiming more rows than that makes a reader run past the end.
  std::vector<uint8_t> bytes(8 + 24 * rows.size());
  put_le(bytes.data(), claimed);
  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t* at = bytes.data() + 8 + 24 * i;
    // Within a row the node is at 0, the label at 8, the offset at 12 and the count at 20. The
    // casts matter, because the type decides how many bytes are written: 4 for label and count, 8
    // for the other two.
    put_le(at, rows[i][0]);
    put_le(at + 8, static_cast<uint32_t>(rows[i][1]));
    put_le(at + 12, rows[i][2]);
    put_le(at + 20, static_cast<uint32_t>(rows[i][3]));
  }
  if (length) bytes.resize(*length);
  return bytes;
}

// The row walk answers as the plain walk, a checked read per row, on any bytes: sorted and
// unsorted rows, runs shorter and longer than its four-row step, and counts claiming rows past
// the bytes (cut within a row's node id or after it), where both fail with the same error. The
// rows' count reads the same rows and fails the same way as the cursors do.
TEST(EdgeEstimates, TheRowWalkAnswersAsAPlainWalkOnAnyBytes) {
  SourceWorld w;
  std::vector<std::array<uint64_t, 4>> sorted;
  // Nodes are the multiples of 3 from 3 to 33, and every other one has two labels, which makes 17
  // rows. The gaps between them give nodes to look for that have no row.
  for (uint64_t n = 1; n <= 11; ++n) {
    for (uint64_t label = 1; label <= 1 + n % 2; ++label) sorted.push_back({n * 3, label, 0, n});
  }
  std::vector<std::array<uint64_t, 4>> unsorted = sorted;
  std::swap(unsorted[2], unsorted[9]);
  std::swap(unsorted[4], unsorted[13]);
  const uint64_t rows = sorted.size();
  struct Case {
    std::vector<std::array<uint64_t, 4>> rows;
    uint64_t claimed;
    std::optional<size_t> length;
  };
  // With 17 rows the cuts fall 5 bytes into the node id of row 15, just after that id, 12 bytes
  // into row 16, and 3 bytes into the node id of row 6. Where the node id is whole the walk can
  // still read it, although the rest of the row is gone. The last case claims three rows and holds
  // none.
  const std::vector<Case> cases = {
      {sorted, rows, std::nullopt},
      {unsorted, rows, std::nullopt},
      {sorted, rows - 3, std::nullopt},
      {sorted, rows + 2, std::nullopt},
      {sorted, rows, 8 + 24 * (rows - 2) + 5},
      {sorted, rows, 8 + 24 * (rows - 2) + 8},
      {sorted, rows, 8 + 24 * (rows - 1) + 12},
      {unsorted, rows, 8 + 24 * 6 + 3},
      {{}, 0, std::nullopt},
      {{}, 3, std::nullopt},
  };
  Ids every;
  for (uint64_t n = 0; n <= 36; ++n) every.push_back(n);
  // Besides all nodes up to 36, the sets are one with gaps, one node past the last row and two
  // below the first.
  const std::vector<Ids> node_sets = {every, {3, 4, 9, 30}, {35}, {1, 2}};
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<uint8_t> bytes = adjacency_index_bytes(cases[c].rows, cases[c].claimed, cases[c].length);
    const ByteSpan index(bytes);
    const uint64_t n = cases[c].claimed;
    // The walk may also start at n, where no row is left to read and the answer is n itself.
    for (uint64_t start = 0; start <= n; ++start) {
      for (uint64_t node = 0; node <= 36; ++node) {
        std::string plain_error;
        // This is the reference: it reads one row at a time and stops at the first node that is
        // not below the one asked for, so on unsorted rows it stops there too, even if smaller
        // nodes follow.
        uint64_t plain = start;
        try {
          while (plain < n && adjacency_row_node(index, plain) < node) ++plain;
        } catch (const EngineError& e) {
          plain_error = e.what();
        }
        std::string error;
        uint64_t got = 0;
        try {
          got = next_adjacency_row_not_below(index, n, start, node);
        } catch (const EngineError& e) {
          error = e.what();
        }
        EXPECT_EQ(error, plain_error) << "case " << c << " from " << start << " to " << node;
        // After an error there is no position to compare, and the equal messages above are all
        // that counts.
        if (plain_error.empty()) EXPECT_EQ(got, plain) << "case " << c << " from " << start << " to " << node;
      }
    }
    auto segment = std::make_shared<SegmentView>();
    // The segment has the row index and no postings, so both counts have to come from the rows
    // alone.
    segment->adj_out_index = w.component(bytes);
    static constexpr std::array<uint32_t, 1> kSecond{2};
    for (const Ids& nodes : node_sets) {
      for (const EdgeLabelFilter& labels : {EdgeLabelFilter{}, EdgeLabelFilter{std::span<const uint32_t>(kSecond)}}) {
        std::string cursors_error, count_error;
        // Both start at 0 and keep it when their call throws, so the comparison of counts below
        // holds for failing cases as well.
        uint64_t cursors = 0, count = 0;
        try {
          cursors = cursor_count(*segment, nodes, Direction::Outgoing, labels);
        } catch (const EngineError& e) {
          cursors_error = e.what();
        }
        try {
          count = adjacency_posting_count(*segment, nodes, Direction::Outgoing, labels);
        } catch (const EngineError& e) {
          count_error = e.what();
        }
        EXPECT_EQ(count_error, cursors_error) << "case " << c << ", " << nodes.size() << " nodes";
        EXPECT_EQ(count, cursors) << "case " << c << ", " << nodes.size() << " nodes";
      }
    }
  }
}

// Edge 1 is in the segment and again in the memtable, and both count, so the first estimate is 2
// for a single live edge.
TEST(EdgeEstimates, LabelCountsAddUpAndADamagedLabelIndexCountsEveryEdge) {
  SourceWorld w;
  w.stage(WalOp(edge(1, 1, 2, 1)));
  w.stage(WalOp(edge(2, 1, 2, 2)));
  w.seal();
  w.put(WalOp(edge(1, 1, 2, 1)));
  EXPECT_EQ(estimate_edge_label_count(source_list_of(w.view()), 1), CandidateEstimate::counted(2));
  auto broken = std::make_shared<SegmentView>();
  // There is room for the count, one entry of 16 bytes and 4 bytes of postings, 28 in all, so an
  // offset of 1000 lies far outside.
  std::vector<uint8_t> bytes(8 + 16 + 4);
  put_le(bytes.data(), uint64_t{1});  // one label entry, its postings far past the end
  put_le(bytes.data() + 8, uint32_t{1});
  put_le(bytes.data() + 12, uint64_t{1000});
  put_le(bytes.data() + 20, uint64_t{5});
  broken->edge_label_index = w.component(bytes);
  // With the index unreadable the estimate turns to edge counts without regard to label: 10 here,
  // 2 in the sealed segment and 1 in the memtable make the 13 expected below.
  broken->edge_count = 10;
  w.add_segment(broken);
  EXPECT_EQ(estimate_edge_label_count(source_list_of(w.view()), 1), CandidateEstimate::counted(13));
}

}  // namespace
}  // namespace quarvelle
