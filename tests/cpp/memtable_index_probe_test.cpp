// Probes of the declared-index postings of memtables: equality counts, scans and hash candidates,
// range counts, range sources and range candidate collection. Random histories are checked
// against an evaluation over the records themselves at many snapshots; the fixtures below pin the
// cases a random history meets only by chance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_error.h"
#include "core/numeric.h"
#include "core/range_key.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "memtable/memtable_index_probe.h"
#include "memtable/memtable_read.h"

namespace quarvelle {
namespace {

// Used both as a snapshot that sees every version applied here and, in the hash and candidate
// probes, as a limit that is not reached.
constexpr uint64_t kLatest = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNodeLabel = 3;
constexpr uint32_t kOtherNodeLabel = 4;
constexpr uint32_t kEdgeLabel = 5;
constexpr uint32_t kOtherEdgeLabel = 6;
// Index ids are separate from label ids, so 3 is both an edge index and a node label. The fixtures
// use 99 as an id without a declaration, so do not give that number to a new index.
constexpr uint64_t kNodeEq = 1;
constexpr uint64_t kNodeRange = 2;
constexpr uint64_t kEdgeEq = 3;
constexpr uint64_t kEdgeRange = 4;
constexpr uint64_t kOtherLabelEq = 5;  // equality on the other node label's "v"

// The indexed property is fixed to "v". The "w" that node() also writes is covered by none of
// these declarations.
SecondaryIndexDeclaration declaration(uint64_t id, SecondaryIndexTarget::Entity entity,
                                      uint32_t label, SecondaryIndexKind kind) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target = {entity, label, "v"};
  d.kind = kind;
  return d;
}

// The tests call this before applying their first op, so no expectation depends on what
// registration does with records already present.
void register_indexes(Memtable& mt) {
  using E = SecondaryIndexTarget::Entity;
  using K = SecondaryIndexKind;
  memtable_register_property_index(mt, declaration(kNodeEq, E::NodeProperty, kNodeLabel, K::Equality));
  memtable_register_property_index(mt, declaration(kNodeRange, E::NodeProperty, kNodeLabel, K::Range));
  memtable_register_property_index(mt, declaration(kEdgeEq, E::EdgeProperty, kEdgeLabel, K::Equality));
  memtable_register_property_index(mt, declaration(kEdgeRange, E::EdgeProperty, kEdgeLabel, K::Range));
  memtable_register_property_index(
      mt, declaration(kOtherLabelEq, E::NodeProperty, kOtherNodeLabel, K::Equality));
}

// The labels are taken as sorted without a check, so callers must list them in ascending order, as
// {kNodeLabel, kOtherNodeLabel} = {3, 4} does.
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, std::optional<PropValue> v) {
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.created_at = r.updated_at = 1000;
  // An empty optional leaves "v" out of the record altogether. That differs from
  // PropValue::null(), which is stored under "v" and can be found by an equality probe.
  if (v) r.props.insert_or_assign("v", std::move(*v));
  r.props.insert_or_assign("w", PropValue::integer(static_cast<int64_t>(id)));
  return r;
}

// The endpoints play no part in the edge probes, so fixtures can leave them at their defaults.
EdgeRecord edge(uint64_t id, uint32_t label, std::optional<PropValue> v, uint64_t from = 1,
                uint64_t to = 2) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.created_at = e.updated_at = 1000;
  if (v) e.props.insert_or_assign("v", std::move(*v));
  return e;
}

PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue u(uint64_t v) { return PropValue::uinteger(v); }
PropValue f(double v) { return PropValue::floating(v); }

// Values a property takes: equal numbers of the three kinds, both zeros, the ends of the
// integer ranges, non-finite floats and non-numeric kinds.
std::vector<PropValue> value_pool() {
  // The number one fills three of the twenty entries and zero another three, so uniform draws
  // often put the same number on several ids in different kinds.
  return {i(1),
          u(1),
          f(1.0),
          i(0),
          f(0.0),
          f(-0.0),
          i(-3),
          f(-2.5),
          f(0.5),
          i(2),
          u(std::numeric_limits<uint64_t>::max()),
          i(std::numeric_limits<int64_t>::min()),
          f(1e300),
          f(std::nan("")),
          f(INFINITY),
          f(-INFINITY),
          PropValue::string("1"),
          PropValue::null(),
          PropValue::boolean(true),
          PropValue::array({i(1)})};
}

RangeKeyBound key_bound(const std::optional<RangeBound>& b) {
  if (!b) return RangeKeyBound::unbounded();
  // The dereference needs a value that has a range key. The bounds in bound_pool() are finite
  // numbers for that reason; NaN, infinities and strings have no key to unwrap.
  const NumericRangeSortKey key = *encode_numeric_range_key(b->value);
  return b->inclusive() ? RangeKeyBound::included(key) : RangeKeyBound::excluded(key);
}

// Seven values, each inclusive and exclusive, plus the open bound give 15 entries. Crossing them
// as lower and upper also produces inverted ranges such as 2 to -3 and empty ones such as above 1
// and below 1.0.
std::vector<std::optional<RangeBound>> bound_pool() {
  std::vector<std::optional<RangeBound>> out = {std::nullopt};
  for (const PropValue& v : {i(-3), f(-0.0), i(1), f(1.0), f(0.5), u(2), f(1e300)}) {
    out.push_back(RangeBound::included(v));
    out.push_back(RangeBound::excluded(v));
  }
  return out;
}

// What the records say at a snapshot: every live entity of the indexed label holding "v".
struct Holder {
  uint64_t id = 0;
  PropValue value;
};

// Reads the records by id and not through the postings, so a wrong posting cannot also spoil the
// expected answer. Ids are visited in ascending order, and the id lists built from the result keep
// that order, which the comparisons with the scans rely on.
std::vector<Holder> node_holders(const Memtable& mt, uint32_t label, uint64_t max_id,
                                 uint64_t snapshot) {
  std::vector<Holder> out;
  for (uint64_t id = 1; id <= max_id; ++id) {
    const auto r = memtable_get_node_at(mt, id, snapshot);
    if (!r || !r->labels.contains(label)) continue;
    // A stored null still counts as holding "v"; only a missing property drops the entity.
    if (const PropValue* v = r->props.find("v")) out.push_back({id, *v});
  }
  return out;
}

// The label is fixed because both edge indexes are declared on kEdgeLabel. An edge relabelled to
// kOtherEdgeLabel must drop out of the expected answers.
std::vector<Holder> edge_holders(const Memtable& mt, uint64_t max_id, uint64_t snapshot) {
  std::vector<Holder> out;
  for (uint64_t id = 1; id <= max_id; ++id) {
    const auto r = memtable_get_edge_at(mt, id, snapshot);
    if (!r || r->label_id != kEdgeLabel) continue;
    if (const PropValue* v = r->props.find("v")) out.push_back({id, *v});
  }
  return out;
}

std::vector<uint64_t> equal_ids(const std::vector<Holder>& holders, const PropValue& probe) {
  std::vector<uint64_t> ids;
  for (const Holder& h : holders) {
    // NaN is not equal to itself, so a NaN probe expects no ids here even while nodes hold NaN.
    // same_form_ids() does list those nodes.
    if (prop_values_equal(h.value, probe)) ids.push_back(h.id);
  }
  return ids;
}

// The unverified candidates: everything stored under the probe's canonical form.
std::vector<uint64_t> same_form_ids(const std::vector<Holder>& holders, const PropValue& probe) {
  std::vector<uint64_t> ids;
  for (const Holder& h : holders) {
    if (canonical_numeric_form(h.value) == canonical_numeric_form(probe)) ids.push_back(h.id);
  }
  return ids;
}

// The range postings the records imply, in walk order.
std::vector<RangePostingKey> range_items(const std::vector<Holder>& holders,
                                         const std::optional<RangeBound>& lower,
                                         const std::optional<RangeBound>& upper) {
  std::vector<RangePostingKey> items;
  for (const Holder& h : holders) {
    // Membership is decided by comparing the numbers themselves, not their encoded keys, so an
    // encoding that broke the numeric order would show up as a mismatch. Values without a range
    // key must not come out as Inside even between two open bounds, because the next line unwraps
    // the key.
    if (compare_numeric_exact(h.value, lower, upper) == RangeVerdict::Inside) {
      items.push_back({*encode_numeric_range_key(h.value), h.id});
    }
  }
  // Holders arrive in id order but the walk goes by key: if id 1 holds 2 and id 2 holds -3, the
  // items must come out as 2, 1. Equal keys are ordered by entity id.
  std::sort(items.begin(), items.end());
  return items;
}

// A step that is neither an item nor the end, such as Unavailable, fails the expectation but still
// returns, so a broken source cannot keep the loop going on it.
std::vector<RangePostingKey> drain(RangeSource& source) {
  std::vector<RangePostingKey> items;
  for (;;) {
    const RangeStep step = range_source_next(source);
    if (step.kind != RangeStepKind::Item) {
      EXPECT_EQ(step.kind, RangeStepKind::End);
      return items;
    }
    items.push_back(step.item);
  }
}

// A random history over few ids, so that ids are rewritten, relabelled, deleted and recreated.
struct History {
  // The id ranges are small on purpose of overlap: 500 ops give about 300 node ops over 40 ids, or
  // seven to eight versions per node, and nearly as many per edge.
  static constexpr uint64_t kNodeIds = 40;
  static constexpr uint64_t kEdgeIds = 30;

  std::vector<WalOp> ops;

  explicit History(uint32_t seed, size_t count) {
    std::mt19937_64 rng(seed);
    const std::vector<PropValue> values = value_pool();
    // Gives 0 to n - 1, so n must not be zero. Ids are drawn as 1 + pick(n) and so cover 1 to n,
    // the same range the holder functions walk.
    const auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    const auto value = [&]() -> std::optional<PropValue> {
      if (pick(6) == 0) return std::nullopt;  // the property is missing
      return values[pick(values.size())];
    };
    // Each pass appends exactly one op, also when it takes an early continue. Hence ops holds
    // count entries and apply() can derive sequences from positions.
    for (size_t k = 0; k < count; ++k) {
      if (pick(10) < 6) {
        const uint64_t id = 1 + pick(kNodeIds);
        // A deletion may name an id that was not written yet or is already deleted, so the
        // histories cover those cases too.
        if (pick(7) == 0) {
          ops.emplace_back(DeleteNodeOp{id, 5});
          continue;
        }
        std::vector<uint32_t> labels;
        // A rewrite can move a node off kNodeLabel while it keeps "v", or add the label back. The
        // postings must follow label changes as well as value changes.
        switch (pick(3)) {
          case 0: labels = {kNodeLabel}; break;
          case 1: labels = {kOtherNodeLabel}; break;
          default: labels = {kNodeLabel, kOtherNodeLabel}; break;
        }
        ops.emplace_back(node(id, labels, value()));
      } else {
        const uint64_t id = 1 + pick(kEdgeIds);
        if (pick(7) == 0) {
          ops.emplace_back(DeleteEdgeOp{id, 5});
          continue;
        }
        // About a third of the edge writes carry the label without an index, so the same edge id
        // moves on and off the index.
        ops.emplace_back(edge(id, pick(3) == 0 ? kOtherEdgeLabel : kEdgeLabel, value(),
                              1 + pick(5), 1 + pick(5)));
      }
    }
  }

  // Applies ops [from, to) with sequence = position + 1.
  void apply(Memtable& mt, size_t from, size_t to) const {
    // Sequences start at 1, which leaves snapshot 0 empty. They depend only on the position, so a
    // history split over two memtables keeps one numbering: position 200 gets sequence 201 in
    // whichever memtable receives it.
    for (size_t k = from; k < to; ++k) memtable_apply_op(mt, ops[k], k + 1);
  }
};

class RandomHistory : public ::testing::TestWithParam<uint32_t> {};

// The whole history is applied before the first probe, so early snapshots are answered from
// postings that already carry later versions and deletions. The expected holders are built once
// per snapshot and shared by the probes below.
TEST_P(RandomHistory, ProbesMatchTheRecordsAtEverySnapshot) {
  constexpr size_t kOps = 500;
  const History history(GetParam(), kOps);
  const auto mt = new_memtable();
  register_indexes(*mt);
  history.apply(*mt, 0, kOps);

  const std::vector<PropValue> probes = [] {
    auto p = value_pool();
    p.push_back(i(7));  // held by nobody
    return p;
  }();
  const auto bounds = bound_pool();
  std::vector<uint64_t> snapshots = {0, kLatest};
  // Steps through 1, 24, 47 and so on up to 484, which with 0 and the latest makes 24 snapshots.
  // Checking all 500 would multiply the work of the 225 bound pairs below.
  for (uint64_t s = 1; s <= kOps; s += 23) snapshots.push_back(s);

  for (const uint64_t snap : snapshots) {
    SCOPED_TRACE(testing::Message() << "snapshot " << snap);
    const auto nodes = node_holders(*mt, kNodeLabel, History::kNodeIds, snap);
    const auto other_nodes = node_holders(*mt, kOtherNodeLabel, History::kNodeIds, snap);
    const auto edges = edge_holders(*mt, History::kEdgeIds, snap);

    for (const PropValue& probe : probes) {
      SCOPED_TRACE(testing::Message() << "probe kind " << static_cast<int>(probe.kind()));
      const auto expected = equal_ids(nodes, probe);
      EXPECT_EQ(memtable_property_equality_scan(*mt, kNodeEq, "v", probe, snap), expected);
      EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", probe, snap), expected.size());
      EXPECT_EQ(memtable_property_equality_scan(*mt, kOtherLabelEq, "v", probe, snap),
                equal_ids(other_nodes, probe));
      EXPECT_EQ(memtable_equality_probe_edges(*mt, kEdgeEq, "v", probe, snap),
                equal_ids(edges, probe).size());

      // The exact match below also needs the pool's different values to have different hashes. A
      // new pool value that collided with another would add candidates that this list lacks.
      const auto candidates = same_form_ids(nodes, probe);
      EXPECT_EQ(memtable_property_hash_probe(*mt, kNodeEq, probe, snap, kLatest), candidates);
      // Which two candidates a limit keeps is left open: only their number and that they belong to
      // the full list is checked. std::includes needs sorted input, so the kept ids must still be
      // ascending.
      const auto limited = memtable_property_hash_probe(*mt, kNodeEq, probe, snap, 2);
      EXPECT_EQ(limited.size(), std::min<size_t>(2, candidates.size()));
      EXPECT_TRUE(std::includes(candidates.begin(), candidates.end(), limited.begin(),
                                limited.end()));
      // Goes in with a ready hash instead of a probe value, and must give the same unverified
      // candidates.
      EXPECT_EQ(memtable_equality_hash_lookup(*mt, kEdgeEq, equality_value_hash(probe), snap,
                                              kLatest),
                same_form_ids(edges, probe));
    }

    for (const auto& lower : bounds) {
      for (const auto& upper : bounds) {
        const RangeKeyBound lo = key_bound(lower);
        const RangeKeyBound hi = key_bound(upper);
        const auto expected = range_items(nodes, lower, upper);
        EXPECT_EQ(memtable_range_posting_count(*mt, kNodeRange, lo, hi, std::nullopt, snap),
                  expected.size());
        EXPECT_EQ(memtable_range_posting_count(*mt, kEdgeRange, lo, hi, std::nullopt, snap),
                  range_items(edges, lower, upper).size());

        // Varies the batch size from 1 to 4 so that refills fall at different places in the
        // answer. For example, 5 items at snapshot 24 give 1 + 29 % 4 = 2. At kLatest the unsigned
        // sum may wrap, which still leaves a size in that range.
        const uint64_t batch = 1 + (expected.size() + snap) % 4;
        RangeSource source(mt, RangeWalk{kNodeRange, lo, hi, snap}, batch);
        EXPECT_EQ(drain(source), expected) << "batch " << batch;

        // Resuming from a position inside the answer continues strictly after it.
        if (!expected.empty()) {
          // With 5 items this is position 2, leaving two to resume with. With a single item it is
          // position 0 and the rest is empty, so resuming after the last item is covered too.
          const size_t at = expected.size() / 2;
          const std::vector<RangePostingKey> rest(expected.begin() + at + 1, expected.end());
          EXPECT_EQ(memtable_range_posting_count(*mt, kNodeRange, lo, hi, expected[at], snap),
                    rest.size());
          RangeSource resumed(mt, RangeWalk{kNodeRange, lo, hi, snap}, 2, expected[at]);
          EXPECT_EQ(drain(resumed), rest);
        }
      }
    }
  }
}

// Candidates over an active and a frozen memtable that both hold versions of the same ids: the
// active one is walked first, ids are taken once, and the walk stops at the limit.
TEST_P(RandomHistory, CollectedRangeCandidatesFollowSourceOrder) {
  constexpr size_t kOps = 400;
  // The offset gives this test other histories than the one above, which uses the same parameters.
  const History history(GetParam() + 1000, kOps);
  const auto frozen = new_memtable();
  const auto active = new_memtable();
  register_indexes(*frozen);
  register_indexes(*active);
  // The frozen memtable gets sequences 1 to 200 and the active one 201 to 400, the order in which
  // a real rollover would fill them.
  history.apply(*frozen, 0, kOps / 2);
  history.apply(*active, kOps / 2, kOps);

  const auto bounds = bound_pool();
  // Snapshot 250 sees all of the frozen half but only the first 50 ops of the active one.
  for (const uint64_t snap : {uint64_t{kOps / 2 + 50}, kLatest}) {
    for (const auto& lower : bounds) {
      for (const auto& upper : {std::optional<RangeBound>(), std::optional(RangeBound::included(u(2)))}) {
        std::vector<uint64_t> walk_order;
        for (const Memtable* mt : {active.get(), frozen.get()}) {
          for (const RangePostingKey& item :
               range_items(node_holders(*mt, kNodeLabel, History::kNodeIds, snap), lower, upper)) {
            // Each memtable is judged on its own records. If the active one moved a node out of
            // the range, the frozen one still contributes it through its older value, which is why
            // the result is only a list of candidates.
            if (std::find(walk_order.begin(), walk_order.end(), item.entity_id) == walk_order.end()) {
              walk_order.push_back(item.entity_id);
            }
          }
        }
        for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{5}, kLatest}) {
          // Both are carried from one memtable to the next: taken keeps the second walk from
          // repeating an id, and the limit counts the ids of both walks together.
          absl::flat_hash_set<uint64_t> taken;
          std::vector<uint64_t> ids;
          bool reached = false;
          for (const Memtable* mt : {active.get(), frozen.get()}) {
            reached = memtable_collect_range_candidates(*mt, kNodeRange, key_bound(lower),
                                                        key_bound(upper), snap, limit, taken, ids);
            if (reached) break;
          }
          const size_t n = std::min<uint64_t>(limit, walk_order.size());
          EXPECT_EQ(ids, std::vector<uint64_t>(walk_order.begin(), walk_order.begin() + n))
              << "limit " << limit;
          // Reached means the limit was filled, not that more was left: with limit 5 and exactly 5
          // ids it is true. Limit 0 is reached at once, even when there is nothing to walk.
          EXPECT_EQ(reached, limit <= walk_order.size() && limit != kLatest);
          EXPECT_EQ(taken.size(), ids.size());
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomHistory, ::testing::Values(1u, 2u, 3u, 4u));

// --- Fixtures ---

TEST(MemtableEqualityProbe, VersionsDeletionsAndLabels) {
  const auto mt = new_memtable();
  register_indexes(*mt);
  memtable_apply_op(*mt, node(1, {kNodeLabel}, i(1)), 1);
  memtable_apply_op(*mt, node(2, {kNodeLabel}, u(1)), 2);
  memtable_apply_op(*mt, node(3, {kNodeLabel, kOtherNodeLabel}, f(1.0)), 3);
  memtable_apply_op(*mt, node(1, {kNodeLabel}, i(2)), 4);         // value changed
  memtable_apply_op(*mt, DeleteNodeOp{2, 0}, 5);                  // deleted
  memtable_apply_op(*mt, node(3, {kOtherNodeLabel}, f(1.0)), 6);  // indexed label removed
  memtable_apply_op(*mt, node(2, {kNodeLabel}, f(1.0)), 7);       // recreated
  memtable_apply_op(*mt, edge(1, kEdgeLabel, i(1)), 8);
  memtable_apply_op(*mt, edge(1, kOtherEdgeLabel, i(1)), 9);      // relabelled off the index
  memtable_apply_op(*mt, edge(1, kEdgeLabel, u(1)), 10);

  struct Case {
    uint64_t snapshot;
    std::vector<uint64_t> ones;  // nodes holding the number one under label 3
    uint64_t twos;
    uint64_t edge_ones;
  };
  // A snapshot sees the ops up to and including its own number. At 4, node 1 already holds 2, so
  // the ones are {2, 3} and there is one two; at 9 the edge has left the index, and at 10 it is
  // back.
  const Case cases[] = {
      {0, {}, 0, 0},       {3, {1, 2, 3}, 0, 0}, {4, {2, 3}, 1, 0}, {5, {3}, 1, 0},
      {6, {}, 1, 0},       {7, {2}, 1, 0},       {8, {2}, 1, 1},    {9, {2}, 1, 0},
      {kLatest, {2}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "snapshot " << c.snapshot);
    // 1, 1u and 1.0 find each other.
    for (const PropValue& one : {i(1), u(1), f(1.0)}) {
      EXPECT_EQ(memtable_property_equality_scan(*mt, kNodeEq, "v", one, c.snapshot), c.ones);
      EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", one, c.snapshot), c.ones.size());
      EXPECT_EQ(memtable_equality_probe_edges(*mt, kEdgeEq, "v", one, c.snapshot), c.edge_ones);
    }
    EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", i(2), c.snapshot), c.twos);
  }
  // The node that left label 3 is still found through the other label's index.
  EXPECT_EQ(memtable_property_equality_scan(*mt, kOtherLabelEq, "v", i(1), kLatest),
            std::vector<uint64_t>{3});
  // Unknown index ids, and a property key the records do not hold, find nothing.
  EXPECT_EQ(memtable_equality_probe_nodes(*mt, 99, "v", i(1), kLatest), 0u);
  // This index does have a live posting for 1, that of node 2, so the zero must come from the key.
  EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "missing", i(1), kLatest), 0u);
  EXPECT_TRUE(memtable_property_hash_probe(*mt, 99, i(1), kLatest, 10).empty());
}

TEST(MemtableEqualityProbe, CollidingHashIsVerifiedAgainstTheRecord) {
  const auto mt = new_memtable();
  register_indexes(*mt);
  memtable_apply_op(*mt, node(1, {kNodeLabel}, i(1)), 1);
  memtable_apply_op(*mt, node(2, {kNodeLabel}, i(2)), 2);
  {
    // Node 2's posting also filed under the hash of 1, as a colliding value would be.
    std::unique_lock guard(mt->lock());
    memtable_update_declared_indexes(mt->contents(), kNodeEq, equality_value_hash(i(1)), 2, true, 2);
  }
  // Two postings now lie under the hash of 1, but node 2's record holds 2, so only node 1 is
  // counted.
  EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", i(1), kLatest), 1u);
  EXPECT_EQ(memtable_property_equality_scan(*mt, kNodeEq, "v", i(1), kLatest),
            std::vector<uint64_t>{1});
  // The candidates are not verified: the caller checks them.
  EXPECT_EQ(memtable_property_hash_probe(*mt, kNodeEq, i(1), kLatest, 10),
            (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(memtable_property_hash_probe(*mt, kNodeEq, i(1), kLatest, 0), std::vector<uint64_t>{});
}

TEST(MemtableEqualityProbe, NonFiniteAndNonNumericValues) {
  const auto mt = new_memtable();
  register_indexes(*mt);
  memtable_apply_op(*mt, node(1, {kNodeLabel}, f(std::nan(""))), 1);
  memtable_apply_op(*mt, node(2, {kNodeLabel}, f(INFINITY)), 2);
  memtable_apply_op(*mt, node(3, {kNodeLabel}, PropValue::string("1")), 3);
  memtable_apply_op(*mt, node(4, {kNodeLabel}, f(-0.0)), 4);
  memtable_apply_op(*mt, node(5, {kNodeLabel}, u(0)), 5);

  // NaN equals nothing, though its posting exists; infinity equals itself.
  EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", f(std::nan("")), kLatest), 0u);
  EXPECT_EQ(memtable_property_hash_probe(*mt, kNodeEq, f(std::nan("")), kLatest, 10),
            std::vector<uint64_t>{1});
  EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", f(INFINITY), kLatest), 1u);
  EXPECT_EQ(memtable_equality_probe_nodes(*mt, kNodeEq, "v", f(-INFINITY), kLatest), 0u);
  // The string "1" is not the number 1.
  EXPECT_EQ(memtable_property_equality_scan(*mt, kNodeEq, "v", i(1), kLatest), std::vector<uint64_t>{});
  EXPECT_EQ(memtable_property_equality_scan(*mt, kNodeEq, "v", PropValue::string("1"), kLatest),
            std::vector<uint64_t>{3});
  // Both zeros and an unsigned zero are one value.
  EXPECT_EQ(memtable_property_equality_scan(*mt, kNodeEq, "v", f(0.0), kLatest),
            (std::vector<uint64_t>{4, 5}));
  // Only the two zeros have range keys.
  EXPECT_EQ(memtable_range_posting_count(*mt, kNodeRange, RangeKeyBound::unbounded(),
                                         RangeKeyBound::unbounded(), std::nullopt, kLatest),
            2u);
}

// Node ids 1..5 hold 1, 2, 2.0, 3u and 4; bounds in key form.
class RangeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    register_indexes(*mt);
    const PropValue values[] = {i(1), i(2), f(2.0), u(3), i(4)};
    // Node id and sequence are the same number here, so sequences 1 to 5 are used up and the tests
    // built on this fixture continue at 6.
    for (uint64_t id = 1; id <= 5; ++id) memtable_apply_op(*mt, node(id, {kNodeLabel}, values[id - 1]), id);
  }

  // Equal numbers share one key whatever their kind, so key(2) covers both node 2, holding the
  // integer, and node 3, holding 2.0.
  static NumericRangeSortKey key(int64_t v) { return *encode_numeric_range_key(i(v)); }
  static RangeKeyBound in(int64_t v) { return RangeKeyBound::included(key(v)); }
  static RangeKeyBound ex(int64_t v) { return RangeKeyBound::excluded(key(v)); }

  std::vector<uint64_t> ids(const RangeKeyBound& lower, const RangeKeyBound& upper,
                            std::optional<RangePostingKey> after = std::nullopt) const {
    // A batch of 2 makes the full walk fetch {1, 2}, then {3, 4}, then {5}. The first refill
    // therefore resumes in the middle of the run of key 2, which a resume by key alone would skip
    // or repeat.
    RangeSource source(mt, RangeWalk{kNodeRange, lower, upper, kLatest}, 2, std::move(after));
    std::vector<uint64_t> out;
    for (const RangePostingKey& item : drain(source)) out.push_back(item.entity_id);
    return out;
  }

  std::shared_ptr<Memtable> mt = new_memtable();
};

TEST_F(RangeFixture, BoundsAndPositions) {
  const RangeKeyBound none = RangeKeyBound::unbounded();
  struct Case {
    RangeKeyBound lower;
    RangeKeyBound upper;
    std::optional<RangePostingKey> after;
    std::vector<uint64_t> expected;
  };
  // Bound and position both restrict the start, and the later one wins. With in(2) and position
  // (2, id 2) the walk begins at id 3; with ex(2) and position (2, id 0) the bound lies further
  // on, so ids 2 and 3 stay out.
  const Case cases[] = {
      {in(2), in(3), {}, {2, 3, 4}},
      {ex(2), in(3), {}, {4}},  // every entity with key 2 is skipped
      {in(2), ex(3), {}, {2, 3}},
      {ex(2), ex(3), {}, {}},
      {in(3), in(2), {}, {}},
      {none, in(1), {}, {1}},
      {ex(4), none, {}, {}},
      {none, none, {}, {1, 2, 3, 4, 5}},
      // A position equal to the lower start starts after it.
      {in(2), none, RangePostingKey{key(2), 2}, {3, 4, 5}},
      // A position inside one key's run continues with that key's later ids.
      {none, none, RangePostingKey{key(2), 2}, {3, 4, 5}},
      // A position below the lower start does not walk below the bound.
      {in(3), none, RangePostingKey{key(1), 1}, {4, 5}},
      {ex(2), none, RangePostingKey{key(2), 0}, {4, 5}},
      {none, in(4), RangePostingKey{key(4), 5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(ids(c.lower, c.upper, c.after), c.expected);
    EXPECT_EQ(memtable_range_posting_count(*mt, kNodeRange, c.lower, c.upper, c.after, kLatest),
              c.expected.size());
  }
  EXPECT_EQ(memtable_range_posting_count(*mt, 99, none, none, std::nullopt, kLatest), 0u);
}

TEST_F(RangeFixture, ValueChangesAndDeletionsKeepOlderSnapshots) {
  memtable_apply_op(*mt, node(1, {kNodeLabel}, i(9)), 6);
  memtable_apply_op(*mt, DeleteNodeOp{2, 0}, 7);
  // The value stays 2.0 and only the label changes, so this posting must end because of the label
  // alone.
  memtable_apply_op(*mt, node(3, {kOtherNodeLabel}, f(2.0)), 8);
  EXPECT_EQ(ids(in(1), in(2)), std::vector<uint64_t>{});
  EXPECT_EQ(ids(in(9), in(9)), std::vector<uint64_t>{1});
  // Nodes 1, 2 and 3 are in the range at snapshot 5. Each later op takes out one of them, giving
  // 2, 1 and 0, while the older snapshots keep their counts.
  for (const auto& [snapshot, count] : std::vector<std::pair<uint64_t, uint64_t>>{
           {5, 3}, {6, 2}, {7, 1}, {8, 0}}) {
    EXPECT_EQ(memtable_range_posting_count(*mt, kNodeRange, in(1), in(2), std::nullopt, snapshot),
              count)
        << snapshot;
  }
}

TEST_F(RangeFixture, SourceBatchesAndEnd) {
  // A batch size of 0 ends at once.
  RangeSource empty(mt, RangeWalk{kNodeRange, RangeKeyBound::unbounded(), RangeKeyBound::unbounded(), kLatest}, 0);
  EXPECT_EQ(range_source_next(empty).kind, RangeStepKind::End);
  EXPECT_TRUE(empty.exhausted());

  // Postings written after a batch was copied do not disturb it, and the next refill resumes
  // after the last item fetched, seeing what the snapshot allows.
  RangeSource source(mt, RangeWalk{kNodeRange, RangeKeyBound::unbounded(), RangeKeyBound::unbounded(), kLatest}, 2);
  EXPECT_EQ(range_source_next(source).item.entity_id, 1u);
  // The first batch already holds nodes 1 and 2, so node 2 is still handed out at its old place.
  // Its new posting at key 0 lies behind the position and is not walked, so the id appears once.
  memtable_apply_op(*mt, node(2, {kNodeLabel}, i(0)), 6);  // moves below the position
  memtable_apply_op(*mt, node(6, {kNodeLabel}, i(5)), 7);  // lands ahead of it
  std::vector<uint64_t> rest;
  for (const RangePostingKey& item : drain(source)) rest.push_back(item.entity_id);
  // Node 6 was written after the walk began and still appears, because the snapshot is kLatest; a
  // source with snapshot 5 would leave it out.
  EXPECT_EQ(rest, (std::vector<uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(source.exhausted());
  EXPECT_EQ(range_source_next(source).kind, RangeStepKind::End);
}

TEST(RangeSourceFetch, UnavailableErrorsAndResumption) {
  // A fetched source: answers unavailable once, then two batches, then fails.
  std::vector<std::optional<RangePostingKey>> asked_after;
  int calls = 0;
  const auto k = [](int64_t v) { return *encode_numeric_range_key(PropValue::integer(v)); };
  // The lambda holds references to calls, asked_after and k. They are declared before the source
  // and so outlive it.
  RangeSource::Fetch fetch = [&](const RangeWalk& walk, const std::optional<RangePostingKey>& after,
                                 uint64_t batch) -> std::optional<std::vector<RangePostingKey>> {
    EXPECT_EQ(walk.index_id, 7u);
    EXPECT_EQ(batch, 2u);
    asked_after.push_back(after);
    switch (calls++) {
      case 0: return std::nullopt;
      case 1: return std::vector<RangePostingKey>{{k(1), 10}, {k(2), 11}};
      case 2: return std::vector<RangePostingKey>{{k(3), 12}, {k(4), 13}};
      default: throw EngineError::corrupt_record("numeric range sidecar key has invalid class");
    }
  };
  const RangePostingKey start{k(0), 3};
  RangeSource source(fetch, RangeWalk{7, RangeKeyBound::unbounded(), RangeKeyBound::unbounded(), 0}, 2, start);
  // Unavailable is not an end: the source stays usable, and the next call asks again from the same
  // position.
  EXPECT_EQ(range_source_next(source).kind, RangeStepKind::Unavailable);
  EXPECT_FALSE(source.exhausted());
  std::vector<uint64_t> ids;
  // Four items come from two full batches. The first of these calls repeats the fetch that was
  // unavailable, and the third triggers the refill.
  for (int n = 0; n < 4; ++n) ids.push_back(range_source_next(source).item.entity_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 11, 12, 13}));
  // The second batch was full, so the source cannot know that it has ended and must fetch again.
  // The error of that fetch reaches the caller.
  EXPECT_THROW(range_source_next(source), EngineError);
  // Stops the test here if the number of fetches is wrong, since the lines below index into the
  // vector.
  ASSERT_EQ(asked_after.size(), 4u);
  EXPECT_EQ(asked_after[0], start);
  EXPECT_EQ(asked_after[1], start);
  // After a batch the next request starts from the last item fetched, with key and id together.
  EXPECT_EQ(asked_after[2], (RangePostingKey{k(2), 11}));
  EXPECT_EQ(asked_after[3], (RangePostingKey{k(4), 13}));
}

// A batch shorter than asked for is the end of the walk: its items are handed out and the
// source asks no more, whether the batch is empty or holds a few.
class RangeSourceShortBatch : public ::testing::TestWithParam<size_t> {};

TEST_P(RangeSourceShortBatch, Ends) {
  const size_t held = GetParam();
  int calls = 0;
  RangeSource source(
      [&](const RangeWalk&, const std::optional<RangePostingKey>&, uint64_t) {
        ++calls;
        std::vector<RangePostingKey> items;
        for (size_t n = 0; n < held; ++n) {
          // Keys rise with n, so the batch is in walk order. The ids start at 100 to keep them
          // distinct from the key values.
          items.push_back({*encode_numeric_range_key(PropValue::integer(static_cast<int64_t>(n))),
                           100 + n});
        }
        return std::optional<std::vector<RangePostingKey>>(std::move(items));
      },
      RangeWalk{}, 4);
  std::vector<uint64_t> ids;
  for (RangeStep step = range_source_next(source); step.kind == RangeStepKind::Item;
       step = range_source_next(source)) {
    ids.push_back(step.item.entity_id);
  }
  std::vector<uint64_t> want;
  for (size_t n = 0; n < held; ++n) want.push_back(100 + n);
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(source.exhausted());
  EXPECT_EQ(range_source_next(source).kind, RangeStepKind::End);
  // The fetch ignores the position it is given, so a second call would return the same items
  // again; the count shows that none was made.
  EXPECT_EQ(calls, 1);  // an exhausted source asks no more
}

// The sizes must stay below the batch of 4. With 4 the batch would be full, the source would ask
// again, and this fetch would keep answering with the same items without end.
INSTANTIATE_TEST_SUITE_P(Held, RangeSourceShortBatch, ::testing::Values(0u, 1u, 3u));

}  // namespace
}  // namespace quarvelle
