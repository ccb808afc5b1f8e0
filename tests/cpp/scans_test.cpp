// Label scans, counts, time windows and property finds over every arrangement of sources: the
// same writes spread over segments, frozen memtables and the active memtable must give the
// answers one memtable holding all of them gives (newest wins, deletions and relabels in newer
// sources hiding older listings, prune policies applied), and the page contracts hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "access/merged_read.h"
#include "core/range_key.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_probes.h"
#include "memtable/memtable_read.h"
#include "read/label_scans.h"
#include "read/property_finds.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/timestamp_index_scan.h"
#include "test_support.h"

namespace quarvelle {
namespace {

// Serves as the largest page limit and as a cursor that no id can lie beyond. Code that adds one
// to either would wrap to 0, which is what the checks using it are there to catch.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The labels lambda in history() yields 1 to 3 by number, so these values have to stay in step
// with it. The tests use 9 as a label that no node or edge carries.
constexpr uint32_t kA = 1, kB = 2, kC = 3;
constexpr uint32_t kE = 7, kF = 8;

// from_sorted_unchecked gets the ids as they are, so the sort must come first. Duplicates are not
// removed: callers have to pass distinct ids.
NodeLabelSet labels_of(std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return NodeLabelSet::from_sorted_unchecked(ids);
}

// The key follows from the id, so rewriting a node keeps its key. Without a value for p the record
// has no such property at all, which the finds must treat as no match.
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, int64_t updated_at, float weight,
                std::optional<PropValue> p = std::nullopt) {
  NodeRecord r;
  r.id = id;
  r.labels = labels_of(std::move(labels));
  r.key = "k" + std::to_string(id);
  r.updated_at = updated_at;
  r.weight = weight;
  if (p) r.props.insert_or_assign("p", *p);
  r.props.insert_or_assign("s", PropValue::string("v" + std::to_string(id % 3)));
  return r;
}

// Leaves the time fields at their defaults and gives a plain weight of 1; tests that count by
// those fields set them on the returned record.
EdgeRecord edge(uint64_t id, uint32_t label, uint64_t from, uint64_t to) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = 1.0f;
  return e;
}

// A deterministic history: creations, then relabels, deletions, value and time changes of older
// nodes and edges, then more of both, so that any cut puts changes in a newer source than the
// records they change.
std::vector<WalOp> history() {
  // Produces 250 operations: 80 nodes, 40 edges, then two rounds of 40 node changes, 15 edge
  // changes and 10 new nodes. The fractions in kLayouts are cut against this total, so adding or
  // removing operations moves their boundaries.
  std::vector<WalOp> ops;
  // The fixed seed makes each call return the same operations, which matters because every
  // Arrangement calls history() again and the tests share no state.
  uint64_t state = 12345;
  const auto rnd = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Unsigned multiplication wraps modulo 2^64 by definition. The upper 31 bits are used because
    // the low bits of such a generator repeat after short periods, which would show in a small
    // modulus like rnd(2).
    return (state >> 33) % n;
  };
  // The kind of value hangs on id % 7, so each kind is spread over the id range and numerically
  // equal values occur as different kinds. Ids with remainder 6 get no property.
  const auto value = [&](uint64_t id) -> std::optional<PropValue> {
    const int64_t v = static_cast<int64_t>(rnd(9)) - 2;  // -2 .. 6
    switch (id % 7) {
      case 0: return PropValue::integer(v);
      // A negative draw cannot be held as an unsigned value, so it becomes a signed integer; ids
      // of this group therefore can change kind when they are rewritten.
      case 1: return v >= 0 ? PropValue::uinteger(static_cast<uint64_t>(v)) : PropValue::integer(v);
      case 2: return PropValue::floating(static_cast<double>(v));
      // Always halfway between integers, from -1.5 to 6.5, so these values never equal an integer
      // but do fall between integer range bounds, and 5.5 lands exactly on the excluded upper
      // bound in the range test.
      case 3: return PropValue::floating(static_cast<double>(v) + 0.5);
      // A string that reads like a number: it shares its spelling with the number 3 but must be
      // judged by the same equality the reference uses, not by its text.
      case 4: return PropValue::string("3");
      // NaN puts a value that has no place in a numeric order among the stored properties, next to
      // integers under the same ids.
      case 5: return rnd(2) ? PropValue::floating(std::nan("")) : PropValue::integer(v);
      default: return std::nullopt;
    }
  };
  const auto labels = [&]() {
    std::vector<uint32_t> out;
    // The mask runs from 1 to 7, so a node has at least one label. Mask 5, binary 101, gives
    // labels 1 and 3.
    const uint64_t mask = 1 + rnd(7);
    for (uint32_t l = 0; l < 3; ++l) {
      if (mask & (1u << l)) out.push_back(l + 1);
    }
    return out;
  };
  // Steps of a tenth from 0.0 to 0.9, so some nodes fall under the 0.25 weight limit of the pruned
  // arrangements and others stay above it.
  const auto weight = [&]() { return static_cast<float>(rnd(10)) / 10.0f; };
  for (uint64_t id = 1; id <= 80; ++id) {
    ops.emplace_back(node(id, labels(), 1000 + static_cast<int64_t>(rnd(50)), weight(), value(id)));
  }
  // Edge ids start above 1000 to stay clear of the node ids. These 40 are the last pure creations,
  // ending at operation 120, and an endpoint may be deleted later while its edge stays.
  for (uint64_t id = 1001; id <= 1040; ++id) {
    ops.emplace_back(edge(id, rnd(2) ? kE : kF, 1 + rnd(80), 1 + rnd(80)));
  }
  for (uint64_t round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      // Round 0 draws from 1 to 80. Round 1 draws from 1 to 100, which takes in 81 to 90, created
      // at the end of round 0, and 91 to 100, created only after this loop, so a deletion can
      // precede any record of its id.
      const uint64_t id = 1 + rnd(80 + 20 * round);
      switch (rnd(4)) {
        // The same id can be drawn again, so a node may be deleted twice, or deleted and then
        // brought back by a later write.
        case 0: ops.emplace_back(DeleteNodeOp{id, 5}); break;
        case 1: ops.emplace_back(node(id, labels(), 1000 + static_cast<int64_t>(rnd(50)), weight(), value(id))); break;
        // Narrowing a node to A alone leaves its older listings under B and C stale; the next case
        // does the reverse and takes the node out of A.
        case 2: ops.emplace_back(node(id, {kA}, 1000 + static_cast<int64_t>(rnd(50)), weight(), value(id))); break;
        default: ops.emplace_back(node(id, {kB, kC}, 1049, weight(), value(id))); break;
      }
    }
    for (int i = 0; i < 15; ++i) {
      const uint64_t id = 1001 + rnd(40);
      if (rnd(3) == 0) {
        ops.emplace_back(DeleteEdgeOp{id, 5});
      } else {
        // Rewrites an existing edge with a freshly drawn label and endpoints, so about half of
        // these move it between E and F and leave the old label's listing out of date.
        ops.emplace_back(edge(id, rnd(2) ? kE : kF, 1 + rnd(80), 1 + rnd(80)));
      }
    }
    for (uint64_t id = 81 + 10 * round; id <= 90 + 10 * round; ++id) {
      ops.emplace_back(node(id, labels(), 1000 + static_cast<int64_t>(rnd(50)), weight(), value(id)));
    }
  }
  return ops;
}

enum class Kind { Segment, Frozen, Active };
// The fraction is cumulative, not a share. With 250 operations, stages ending at 0.4 and 0.6 hold
// operations 1 to 100 and 101 to 150. It must not fall from one stage to the next, and a stage
// that repeats the previous value gets nothing.
struct Stage {
  Kind kind;
  double until;  // the fraction of the history written by the end of this stage
};
struct Layout {
  const char* name;
  std::vector<Stage> stages;  // oldest first; the last one is the active memtable
  // A node written to the active memtable after the view's sequence.
  bool late_write = true;
};

// The history spread over sources as a layout says, and the same history in one memtable.
class Arrangement {
 public:
  // Applies the same operations with the same sequence numbers twice: once into reference_, once
  // cut into the layout's sources. Any difference between a scan of view_ and the reference then
  // comes from merging the sources, not from the data.
  Arrangement(const Layout& layout, bool prune) {
    const std::vector<WalOp> all_ops = history();
    // The last stage decides how much of the history exists. A layout that ends at 0.48 is
    // compared with a reference of 120 operations, not with the whole history.
    const std::vector<WalOp> ops(
        all_ops.begin(),
        all_ops.begin() + static_cast<ptrdiff_t>(layout.stages.back().until *
                                                 static_cast<double>(all_ops.size())));
    reference_ = new_memtable();
    // Sequences start at 1, so the last operation has sequence ops.size(), and that is the
    // sequence the view reads at.
    for (size_t i = 0; i < ops.size(); ++i) memtable_apply_op(*reference_, ops[i], i + 1);
    visible_ = ops.size();

    auto sources = std::make_shared<ReadSources>();
    size_t at = 0;
    uint64_t segment_id = 0;
    for (const Stage& stage : layout.stages) {
      // Computed and truncated the same way as the length of ops above, so the last stage ends
      // exactly at ops.size() and the index below stays in range.
      const size_t until = static_cast<size_t>(stage.until * static_cast<double>(all_ops.size()));
      auto memtable = new_memtable();
      // The position carries over from stage to stage, so each operation lands in exactly one
      // source and keeps its position in the whole history as its sequence.
      for (; at < until; ++at) memtable_apply_op(*memtable, ops[at], at + 1);
      if (stage.kind == Kind::Segment) {
        const FlushLiveRecords live = collect_flush_live_records(*memtable);
        FlushBuildInput in;
        // Ids start at 1 and grow with age order, so a newer segment has the higher id. The same
        // value goes into the manifest info below.
        in.segment_id = ++segment_id;
        in.node_map = live.nodes;
        in.edge_map = live.edges;
        in.frozen_memtable = memtable;
        const FlushedSegmentDirectory built = build_flush_segment_directory(tmp_.path(), std::move(in));
        const SegmentInfo info{segment_id, built.summary.node_count, built.summary.edge_count,
                               kSegmentFormatVersion, built.output.identity.data_id};
        // Stages come oldest first, while the source lists are built newest first, hence the
        // insertion at the front. Appending instead would let older records win. The frozen
        // memtables follow the same order.
        sources->segments.insert(sources->segments.begin(),
                                 open_segment_from_manifest(built.dir, info, {}, {}));
      } else if (stage.kind == Kind::Frozen) {
        sources->frozen_memtables.insert(sources->frozen_memtables.begin(),
                                         ImmutableMemtableSlot{memtable, nullptr, 0, 0, false});
      } else {
        sources->active_memtable = memtable;
        // Without the late write the active memtable holds just the stage's own operations. In
        // SegmentOnly both stages end at 1.0, so it is empty and the answers have to come from the
        // segment.
        if (!layout.late_write) continue;
        // Written after the view's sequence: never seen.
        memtable_apply_op(*memtable, WalOp(node(500, {kA, kB, kC}, 1010, 1.0f, PropValue::integer(3))),
                          ops.size() + 1);
      }
    }
    // Nodes of label A with weights 0.0, 0.1 and 0.2 fall below the limit. None of the drawn
    // weights equals 0.25, so the expected answers do not depend on how the boundary itself is
    // treated.
    if (prune) sources->prune_policies["light"] = ResolvedPrunePolicy{std::nullopt, 0.25f, kA};
    view_.sources = sources;
    view_.visible_seq = visible_;
    // The reference applies the same policies through these cutoffs. Without pruning the vector
    // stays empty, and prunes() reports just that.
    if (prune) cutoffs_ = compile_prune_cutoffs(sources->prune_policies, wall_clock_now_ms());
  }

  const ReadView& view() const { return view_; }

  // The visible, unpruned reference nodes `keep` takes, ascending.
  template <typename Keep>
  std::vector<uint64_t> nodes_where(Keep keep) const {
    std::vector<uint64_t> out;
    // History ids end at 100; going on to 600 also covers 500, the id of the late write, which the
    // reference never received. Walking the ids upward gives the ascending order the page checks
    // compare with.
    for (uint64_t id = 1; id <= 600; ++id) {
      const auto r = memtable_get_node_at(*reference_, id, visible_);
      // The lookup yields nothing for an unknown or deleted node, and that has to be tested before
      // the record is read for pruning.
      if (!r || is_pruned(cutoffs_, r->labels, r->updated_at, r->weight)) continue;
      if (keep(*r)) out.push_back(id);
    }
    return out;
  }
  std::vector<uint64_t> edges_of(uint32_t label) const {
    std::vector<uint64_t> out;
    for (uint64_t id = 1001; id <= 1040; ++id) {
      // Looks at the edge's own newest record alone. Neither the endpoints nor the prune cutoffs
      // are consulted, so an edge whose endpoint is deleted or pruned is still expected in the
      // answer.
      const auto e = memtable_get_edge_at(*reference_, id, visible_);
      if (e && e->label_id == label) out.push_back(id);
    }
    return out;
  }
  // Tells the label tests whether a full last page may still name a next id, since pruned nodes
  // can be all that follows it.
  bool prunes() const { return !cutoffs_.empty(); }

 private:
  // Members are destroyed in reverse order, so view_ lets go of its opened segments before the
  // directory holding their files is destroyed. Keep this member ahead of view_.
  test_support::TempDir tmp_;
  std::shared_ptr<Memtable> reference_;
  uint64_t visible_ = 0;
  ReadView view_;
  std::vector<PruneCutoff> cutoffs_;
};

// With 250 operations, 0.48 ends at operation 120, the last creation. In CreationsSpread 0.2 takes
// nodes 1 to 50, 0.35 takes nodes 51 to 80 and seven edges, and the active memtable takes the
// remaining edges. Each list has to end with an Active stage, or the view would have no active
// memtable.
const std::vector<Layout> kLayouts{
    {"ActiveOnly", {{Kind::Active, 1.0}}},
    {"SegmentOnly", {{Kind::Segment, 1.0}, {Kind::Active, 1.0}}, false},
    // The creations alone: a segment without tombstones, whose listings need no check.
    {"CreationsInOneSegment", {{Kind::Segment, 0.48}, {Kind::Active, 0.48}}, false},
    // Creations only, over sources with disjoint id ranges: still taken as listed.
    {"CreationsSpread", {{Kind::Segment, 0.2}, {Kind::Segment, 0.35}, {Kind::Active, 0.48}}, false},
    {"FrozenThenActive", {{Kind::Frozen, 0.5}, {Kind::Active, 1.0}}},
    {"SegmentThenActive", {{Kind::Segment, 0.45}, {Kind::Active, 1.0}}},
    {"AllKinds", {{Kind::Segment, 0.4}, {Kind::Segment, 0.6}, {Kind::Frozen, 0.8}, {Kind::Active, 1.0}}},
};

// The layout is an index into kLayouts rather than a copy, so the test name can be looked up from
// it.
struct Param {
  size_t layout;
  bool prune;
};

class Scans : public ::testing::TestWithParam<Param> {
 protected:
  // Builds a new arrangement for each test and parameter, including the segment files, so no test
  // sees what another has read or written.
  void SetUp() override { a = std::make_unique<Arrangement>(kLayouts[GetParam().layout], GetParam().prune); }
  std::unique_ptr<Arrangement> a;
};

bool has(const NodeRecord& r, uint32_t label) { return r.labels.contains(label); }

// Pages through `page_of(limit, after)` and checks the id page contract against the full answer:
// every page but the last holds `limit` ids, the pages concatenate to the answer, and the last
// page names no next id. With `may_end_empty` a full last page may name one and be followed by
// an empty page.
template <typename PageOf>
void expect_pages(const std::vector<uint64_t>& all, PageOf page_of, bool may_end_empty) {
  // The ASSERT macros return from this helper alone; the calling test goes on with its next label
  // or window. Limit 1 puts a page boundary after every id, while kMax asks for everything at
  // once.
  for (const uint64_t limit : {uint64_t{1}, uint64_t{2}, uint64_t{7}, kMax}) {
    SCOPED_TRACE(limit);
    std::vector<uint64_t> joined;
    std::optional<uint64_t> after;
    // Bounds the loop in case a cursor never advances or never ends. At limit 1 the largest answer
    // here needs about a hundred pages, far below the guard.
    for (int guard = 0; guard < 1000; ++guard) {
      const IdPage page = page_of(limit, after);
      ASSERT_LE(page.ids.size(), limit);
      joined.insert(joined.end(), page.ids.begin(), page.ids.end());
      if (!page.next_after) break;
      // A short page is allowed only at the end: whenever a next id is named, the page must be
      // full and the cursor must be its last id.
      ASSERT_EQ(page.ids.size(), limit);
      ASSERT_EQ(*page.next_after, page.ids.back());
      after = page.next_after;
    }
    EXPECT_EQ(joined, all);
    if (!may_end_empty && !all.empty() && limit < kMax) {
      // Exactly n left: one page, no next.
      const size_t n = std::min<size_t>(all.size(), limit);
      // Finds the cursor that leaves exactly n ids. For {3, 5, 8} and limit 2, n is 2 and the
      // cursor is all[0] = 3, so the page must be {5, 8} with no next id. If the limit covers the
      // whole answer, there is no cursor.
      const std::optional<uint64_t> before_last =
          all.size() > n ? std::optional(all[all.size() - n - 1]) : std::nullopt;
      const IdPage last = page_of(n, before_last);
      EXPECT_EQ(last.ids.size(), n);
      EXPECT_FALSE(last.next_after);
    }
  }
  // No limit and limit 0 are the same: everything after `after`, no next id.
  for (const uint64_t limit : {uint64_t{0}}) {
    const IdPage page = page_of(limit, std::nullopt);
    EXPECT_EQ(page.ids, all);
    EXPECT_FALSE(page.next_after);
  }
  if (!all.empty()) {
    // After an id between matches, and after the last one.
    const uint64_t between = all[all.size() / 2] + 0;
    // The cursor is exclusive, so the rest starts at the first id greater than it. With a single
    // match the rest is empty.
    std::vector<uint64_t> rest(std::upper_bound(all.begin(), all.end(), between), all.end());
    EXPECT_EQ(page_of(0, between).ids, rest);
    const IdPage past = page_of(3, all.back());
    EXPECT_TRUE(past.ids.empty());
    EXPECT_FALSE(past.next_after);
    // Nothing can follow the largest id. An implementation that starts at the cursor plus one
    // would wrap to 0 and list everything.
    EXPECT_TRUE(page_of(0, kMax).ids.empty());
  }
}

TEST_P(Scans, NodesOfOneLabelListReadAndPage) {
  const ReadView& view = a->view();
  // Label 9 belongs to no node, so the empty answer goes through the same reads, counts and pages
  // as the others.
  for (const uint32_t label : {kA, kB, kC, uint32_t{9}}) {
    SCOPED_TRACE(label);
    const auto expected = a->nodes_where([&](const NodeRecord& r) { return has(r, label); });
    EXPECT_EQ(resolve_visible_nodes(view, label), expected);
    const std::vector<NodeRecord> records = read_nodes_by_labels(view, label);
    std::vector<uint64_t> record_ids;
    for (const NodeRecord& r : records) {
      EXPECT_TRUE(r.labels.contains(label));
      record_ids.push_back(r.id);
    }
    EXPECT_EQ(record_ids, expected);
    EXPECT_EQ(count_visible_nodes_by_labels(
                  view, ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, std::vector<uint32_t>{label})),
              expected.size());
    // The lambda asks for the id page and the record page with the same request, so both must
    // agree on size and next id at each step. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    expect_pages(
        expected,
        [&](uint64_t limit, std::optional<uint64_t> after) {
          const IdPage page = page_nodes_by_labels(view, label, {limit, after});
          const NodeRecordPage records = page_node_records_by_labels(view, label, {limit, after});
          EXPECT_EQ(records.next_after, page.next_after);
          EXPECT_EQ(records.records.size(), page.ids.size());
          return page;
        },
        a->prunes());
  }
}

TEST_P(Scans, LabelSetsAndCounts) {
  const ReadView& view = a->view();
  // {kC, kB} is out of order on purpose, as the filters must not rely on a sorted set. For {kA, 9}
  // no node has both labels, so All counts nothing while Any counts the nodes of A.
  const std::vector<std::vector<uint32_t>> sets{{kA, kB}, {kC, kB}, {kA, kB, kC}, {kA, 9}};
  for (const auto& set : sets) {
    SCOPED_TRACE(::testing::PrintToString(set));
    const auto all = a->nodes_where([&](const NodeRecord& r) {
      return std::all_of(set.begin(), set.end(), [&](uint32_t l) { return has(r, l); });
    });
    const auto any = a->nodes_where([&](const NodeRecord& r) {
      return std::any_of(set.begin(), set.end(), [&](uint32_t l) { return has(r, l); });
    });
    EXPECT_EQ(count_visible_nodes_by_labels(view, ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, set)),
              all.size());
    EXPECT_EQ(count_visible_nodes_by_labels(view, ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, set)),
              any.size());
    // Paging a label set means nodes with all of its labels, so it is compared with the All answer
    // and not with the Any answer.
    expect_pages(
        all,
        [&](uint64_t limit, std::optional<uint64_t> after) {
          return page_nodes_by_label_set(view, set, {limit, after});
        },
        a->prunes());
  }
  const auto every = a->nodes_where([](const NodeRecord&) { return true; });
  EXPECT_EQ(count_visible_nodes_by_labels(view, ResolvedNodeLabelFilter::match_all()), every.size());
  EXPECT_EQ(count_visible_nodes_by_labels(view, ResolvedNodeLabelFilter::match_none()), 0u);
}

TEST_P(Scans, EdgesOfALabelUnderTheirNewestLabel) {
  const ReadView& view = a->view();
  for (const uint32_t label : {kE, kF, uint32_t{9}}) {
    SCOPED_TRACE(label);
    const auto expected = a->edges_of(label);
    // The order of this scan is not part of what is checked, hence the sort. The paged form below
    // is compared unsorted and so must come in ascending id order; it may end in an empty page
    // with or without pruning.
    std::vector<uint64_t> listed = scan_edge_label(view, label);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);  // sorted, so also: each id once
    expect_pages(
        expected,
        [&](uint64_t limit, std::optional<uint64_t> after) {
          return scan_edges_by_label_segment(view, label, {limit, after});
        },
        /*may_end_empty=*/true);
  }
}

TEST_P(Scans, TimeWindows) {
  const ReadView& view = a->view();
  struct Window {
    int64_t from, to;
  };
  // Both ends are inclusive, so {1010, 1010} is a single instant, the one the late write also
  // uses. The window up to the largest int64 breaks code that adds one to the upper end, and
  // {1030, 1020} is reversed and must be empty.
  for (const Window w : {Window{1000, 1049}, Window{1010, 1010}, Window{1020, 1035},
                         Window{1049, std::numeric_limits<int64_t>::max()}, Window{1030, 1020}}) {
    SCOPED_TRACE(w.from);
    const auto expected = a->nodes_where([&](const NodeRecord& r) {
      return has(r, kA) && r.updated_at >= w.from && r.updated_at <= w.to;
    });
    // Stricter than label paging: even in the pruned arrangements a full last page must not name a
    // next id, so the find has to know whether a surviving match follows.
    expect_pages(
        expected,
        [&](uint64_t limit, std::optional<uint64_t> after) {
          return find_nodes_by_time_range_segments(view, kA, w.from, w.to, {limit, after});
        },
        /*may_end_empty=*/false);
  }
}

TEST_P(Scans, EqualityFindsCompareNumbersAcrossKinds) {
  const ReadView& view = a->view();
  // Each probe meets stored values of other kinds: 3.0 against integers and the string "3",
  // unsigned 0 against signed 0, and -2, which no unsigned value can equal. For NaN the expected
  // answer is whatever prop_values_equal says.
  for (const PropValue& wanted : {PropValue::floating(3.0), PropValue::uinteger(0), PropValue::integer(-2),
                                  PropValue::string("3"), PropValue::floating(std::nan(""))}) {
    for (const uint32_t label : {kA, kB}) {
      const auto expected = a->nodes_where([&](const NodeRecord& r) {
        // A null result means the node has no p, which has to be ruled out before the value is
        // compared.
        const PropValue* p = r.props.find("p");
        return has(r, label) && p != nullptr && prop_values_equal(*p, wanted);
      });
      EXPECT_EQ(find_nodes_by_property_scan(view, label, "p", wanted), expected);
      expect_pages(
          expected,
          [&](uint64_t limit, std::optional<uint64_t> after) {
            return find_nodes_page(view, label, "p", wanted, {limit, after});
          },
          /*may_end_empty=*/false);
    }
  }
  // Int 3, UInt 3 and Float 3.0 all occur in the history and find one another.
  EXPECT_EQ(find_nodes_by_property_scan(view, kA, "p", PropValue::integer(3)),
            find_nodes_by_property_scan(view, kA, "p", PropValue::floating(3.0)));
  EXPECT_TRUE(find_nodes_by_property_scan(view, kA, "missing", PropValue::integer(3)).empty());
}

TEST_P(Scans, RangeFindsInValueOrderWithCursors) {
  const ReadView& view = a->view();
  struct Bounds {
    std::optional<RangeBound> lower, upper;
  };
  // Bounds and stored values differ in kind, so comparison has to be numeric. The first case keeps
  // 2 to 5 with the halves between them but not 5.5; the second keeps 0.5 but not 0; the last
  // admits only the value 3, leaving the order to the ids.
  const std::vector<Bounds> cases{
      {RangeBound::included(PropValue::integer(2)), RangeBound::excluded(PropValue::floating(5.5))},
      {RangeBound::excluded(PropValue::uinteger(0)), std::nullopt},
      {std::nullopt, RangeBound::included(PropValue::floating(1.0))},
      {RangeBound::included(PropValue::integer(3)), RangeBound::included(PropValue::uinteger(3))},
  };
  for (const Bounds& b : cases) {
    // The reference order: value (exact, across kinds), then id.
    std::vector<std::pair<NumericRangeSortKey, uint64_t>> hits;
    // Indexed by node id, which works because nodes_where visits ids up to 600.
    std::vector<PropValue> values(700);
    // nodes_where serves here as a visitor: the predicate records hits through its captures and
    // returns false, and the returned list is not used. Pruned and deleted nodes are thus left out
    // of hits as well.
    a->nodes_where([&](const NodeRecord& r) {
      const PropValue* p = r.props.find("p");
      // The verdict has to be checked first, because the sort key is dereferenced without a test
      // and relies on a value inside the bounds having one.
      if (has(r, kB) && p != nullptr && compare_numeric_exact(*p, b.lower, b.upper) == RangeVerdict::Inside) {
        hits.emplace_back(*encode_numeric_range_key(*p), r.id);
        values[r.id] = *p;
      }
      return false;
    });
    // Pairs sort by key and then by id, so equal numbers of different kinds are ordered by id
    // alone.
    std::sort(hits.begin(), hits.end());
    std::vector<uint64_t> expected;
    for (const auto& h : hits) expected.push_back(h.second);
    EXPECT_EQ(find_nodes_in_range(view, kB, "p", b.lower, b.upper, {}).page.ids, expected);
    EXPECT_EQ(find_nodes_in_range(view, kB, "p", b.lower, b.upper, {0, std::nullopt}).page.ids,
              expected);
    for (const uint64_t limit : {uint64_t{1}, uint64_t{3}, kMax}) {
      std::vector<uint64_t> joined;
      RangePageRequest request{limit, std::nullopt};
      for (int guard = 0; guard < 1000; ++guard) {
        const RangePage page = find_nodes_in_range(view, kB, "p", b.lower, b.upper, request).page;
        joined.insert(joined.end(), page.ids.begin(), page.ids.end());
        if (!page.next) break;
        ASSERT_EQ(page.ids.size(), limit);
        ASSERT_EQ(page.next->node_id, page.ids.back());
        // The cursor must carry the last node's value in its stored kind: an unsigned 3 may not
        // come back as a signed 3, although the two are numerically equal.
        EXPECT_TRUE(prop_values_structurally_equal(page.next->value, values[page.ids.back()]));
        // The cursor is a value together with an id. The id alone could not mark the position,
        // since ids do not ascend across different values.
        request.after = page.next;
      }
      EXPECT_EQ(joined, expected) << limit;
    }
  }
}

// Test names accept only letters, digits and underscores and must be unique, so layout names need
// to keep to that. Layout AllKinds with pruning becomes AllKindsPruned.
std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(kLayouts[info.param.layout].name) + (info.param.prune ? "Pruned" : "");
}

std::vector<Param> all_params() {
  std::vector<Param> out;
  // Runs each of the seven layouts with and without pruning, 14 parameters in all; a layout added
  // to kLayouts is picked up here by itself.
  for (size_t l = 0; l < kLayouts.size(); ++l) {
    out.push_back({l, false});
    out.push_back({l, true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Scans, ::testing::ValuesIn(all_params()), param_name);

// --- small fixtures for the exact contracts ---

ReadView memtable_view(std::shared_ptr<Memtable> active, uint64_t visible) {
  // A view over a single active memtable, with no segments, frozen memtables or prune policies.
  // The caller gives the sequence to read at, usually that of its last write.
  auto sources = std::make_shared<ReadSources>();
  sources->active_memtable = std::move(active);
  ReadView view;
  view.sources = sources;
  view.visible_seq = visible;
  return view;
}

TEST(ScanPages, PruneRefillPagesByTheFullPage) {
  // Nodes 1 to 5 of label A; 2 is light enough to be pruned.
  auto active = new_memtable();
  for (uint64_t id = 1; id <= 5; ++id) {
    memtable_apply_op(*active, WalOp(node(id, {kA}, 1000, id == 2 ? 0.1f : 1.0f)), id);
  }
  ReadView view = memtable_view(active, 5);
  auto sources = std::make_shared<ReadSources>(*view.sources);
  // Unlike the policy in Arrangement this one names no label. Its limit of 0.5 catches node 2 at
  // weight 0.1 and none of the others at 1.0.
  sources->prune_policies["light"] = ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt};
  view.sources = sources;
  // The scan passes over pruned node 2 and reads on to fill the page with 1 and 3, so pruning does
  // not shorten a page that has a successor.
  EXPECT_EQ(page_nodes_by_labels(view, kA, {2, std::nullopt}), (IdPage{{1, 3}, 3}));
  // The page is full at 5, so it names 5 as the cursor although nothing follows; the next request
  // then returns the empty page that expect_pages allows through may_end_empty.
  EXPECT_EQ(page_nodes_by_labels(view, kA, {2, 3}), (IdPage{{4, 5}, 5}));
  EXPECT_EQ(page_nodes_by_labels(view, kA, {2, 5}), (IdPage{{}, std::nullopt}));
  EXPECT_EQ(page_nodes_by_labels(view, kA, {}), (IdPage{{1, 3, 4, 5}, std::nullopt}));
}

TEST(ScanPages, HugeLimitsAnswerLikeNoLimit) {
  auto active = new_memtable();
  for (uint64_t id = 1; id <= 3000; ++id) {
    memtable_apply_op(*active, WalOp(node(id, {kA}, 1000, 1.0f, PropValue::integer(1))), id);
  }
  const ReadView view = memtable_view(active, 3000);
  const IdPage all = page_nodes_by_labels(view, kA, {});
  ASSERT_EQ(all.ids.size(), 3000u);
  // kMax + 1 wraps to 0, and 2^62 entries of eight bytes overflow a 64-bit size. A limit must
  // therefore not be used unchecked for look-ahead or for reserving memory.
  for (const uint64_t limit : {kMax, kMax - 1, uint64_t{1} << 62}) {
    EXPECT_EQ(page_nodes_by_labels(view, kA, {limit, std::nullopt}), all);
    EXPECT_EQ(find_nodes_page(view, kA, "p", PropValue::integer(1), {limit, std::nullopt}), all);
    EXPECT_EQ(find_nodes_by_time_range_segments(view, kA, 0, 2000, {limit, std::nullopt}), all);
    // The memtable holds no edges, so even a huge limit has to give the default page: no ids and
    // no cursor.
    EXPECT_EQ(scan_edges_by_label_segment(view, kE, {limit, std::nullopt}), IdPage{});
    EXPECT_EQ(find_nodes_in_range(view, kA, "p", RangeBound::included(PropValue::integer(1)),
                                  std::nullopt, {limit, std::nullopt})
                  .page.ids,
              all.ids);
  }
}

TEST(RangeFinds, BoundsAreValidatedAndEmptyRangesReadNothing) {
  auto active = new_memtable();
  // Ids run against the values on purpose: 40 holds 1, 10 holds 2.0, 30 holds unsigned 2 and 20
  // holds 3. An answer in id order or in write order would differ from one in value order.
  memtable_apply_op(*active, WalOp(node(40, {kA}, 1, 1.0f, PropValue::integer(1))), 1);
  memtable_apply_op(*active, WalOp(node(10, {kA}, 1, 1.0f, PropValue::floating(2.0))), 2);
  memtable_apply_op(*active, WalOp(node(30, {kA}, 1, 1.0f, PropValue::uinteger(2))), 3);
  memtable_apply_op(*active, WalOp(node(20, {kA}, 1, 1.0f, PropValue::integer(3))), 4);
  const ReadView view = memtable_view(active, 4);
  const auto find = [&](std::optional<RangeBound> lo, std::optional<RangeBound> hi,
                        RangePageRequest request = {}) {
    return find_nodes_in_range(view, kA, "p", lo, hi, request).page;
  };
  const auto inc = [](int64_t v) { return RangeBound::included(PropValue::integer(v)); };
  const auto exc = [](int64_t v) { return RangeBound::excluded(PropValue::integer(v)); };
  // Nodes 10 and 30 tie at 2 across kinds and are ordered by id; node 20 follows with 3 despite
  // its lower id.
  EXPECT_EQ(find(inc(2), inc(3)).ids, (std::vector<uint64_t>{10, 30, 20}));
  EXPECT_EQ(find(exc(2), inc(3)).ids, (std::vector<uint64_t>{20}));
  const RangePage first = find(inc(2), inc(3), {2, std::nullopt});
  EXPECT_EQ(first.ids, (std::vector<uint64_t>{10, 30}));
  ASSERT_TRUE(first.next);
  EXPECT_EQ(first.next->node_id, 30u);
  EXPECT_TRUE(prop_values_structurally_equal(first.next->value, PropValue::uinteger(2)));
  // Resuming after value 2 and id 30 must skip node 10, which ties on the value, and still reach
  // node 20, whose id is lower than the cursor's.
  const RangePage second = find(inc(2), inc(3), {2, first.next});
  EXPECT_EQ(second.ids, (std::vector<uint64_t>{20}));
  EXPECT_FALSE(second.next);
  EXPECT_TRUE(find(inc(5), inc(4)).ids.empty());
  // Excluding and including the same value leaves nothing between the bounds; that is an empty
  // answer, not an error.
  EXPECT_TRUE(find(exc(2), inc(2)).ids.empty());
  // A cursor below the lower bound changes nothing; one above the upper bound empties the page.
  EXPECT_EQ(find(inc(2), inc(3), {0, RangeCursor{PropValue::integer(-9), 0}}).ids.size(), 3u);
  EXPECT_TRUE(find(inc(2), inc(3), {0, RangeCursor{PropValue::integer(9), 0}}).ids.empty());
  using test_support::invalid_operation_of;
  // At least one bound is required. A string, an infinite float and a cursor of the wrong kind are
  // refused too, with the cursor's value held to the same rule as the bounds.
  EXPECT_EQ(invalid_operation_of([&] { find(std::nullopt, std::nullopt); }),
            "range query requires at least one finite numeric bound");
  EXPECT_EQ(invalid_operation_of([&] { find(RangeBound::included(PropValue::string("a")), std::nullopt); }),
            "range bound must be a finite numeric scalar");
  EXPECT_EQ(invalid_operation_of([&] { find(RangeBound::included(PropValue::floating(INFINITY)), std::nullopt); }),
            "non-finite float is not valid for numeric range bounds");
  EXPECT_EQ(invalid_operation_of([&] { find(inc(1), std::nullopt, {0, RangeCursor{PropValue::string("x"), 1}}); }),
            "range bound must be a finite numeric scalar");
}

// --- memtable probes and the segment time index ---

TEST(MemtableProbes, TimeWindowsKeysAndCounts) {
  // The last argument of each probe is the sequence to read at, so one memtable answers for
  // several moments of its history. The sequence numbers 1 to 6 below are what the expectations
  // refer to.
  auto m = new_memtable();
  memtable_apply_op(*m, WalOp(node(1, {kA}, 100, 1.0f)), 1);
  memtable_apply_op(*m, WalOp(node(2, {kA, kB}, std::numeric_limits<int64_t>::max(), 1.0f)), 2);
  memtable_apply_op(*m, WalOp(node(1, {kA}, 300, 1.0f)), 3);  // updated again
  memtable_apply_op(*m, WalOp(node(3, {kB}, 100, 1.0f)), 4);
  memtable_apply_op(*m, WalOp(node(2, {kB}, 5, 1.0f)), 5);   // relabelled
  memtable_apply_op(*m, WalOp(DeleteNodeOp{3, 9}), 6);
  using Ids = std::vector<uint64_t>;
  // At sequence 2 node 1 still has time 100. From sequence 3 its time is 300, so the same window
  // no longer finds it, and the older entry must not show through.
  EXPECT_EQ(memtable_timestamp_range_scan(*m, kA, 100, 100, 2), (Ids{1}));
  EXPECT_EQ(memtable_timestamp_range_scan(*m, kA, 100, 100, 3), (Ids{}));
  EXPECT_EQ(memtable_timestamp_range_scan(*m, kA, 0, std::numeric_limits<int64_t>::max(), 4), (Ids{1, 2}));
  // Node 2 left A at sequence 5, so its entry at the largest time no longer counts for that label.
  EXPECT_EQ(memtable_timestamp_range_scan(*m, kA, 0, std::numeric_limits<int64_t>::max(), 6), (Ids{1}));
  EXPECT_EQ(memtable_timestamp_range_scan(*m, kA, 300, 299, 6), (Ids{}));

  EXPECT_EQ(memtable_lookup_node_key_at(*m, kA, "k2", 4), 2u);
  EXPECT_EQ(memtable_lookup_node_key_at(*m, kA, "k2", 6), std::nullopt);  // relabelled
  EXPECT_EQ(memtable_lookup_node_key_at(*m, kB, "k3", 5), 3u);
  EXPECT_EQ(memtable_lookup_node_key_at(*m, kB, "k3", 6), std::nullopt);  // deleted
  EXPECT_EQ(memtable_lookup_node_key_at(*m, kC, "k1", 6), std::nullopt);

  EXPECT_EQ(memtable_visible_node_count(*m, 2), 2u);
  // Still two: node 3 came and went in between, and rewriting nodes 1 and 2 adds nothing to the
  // count.
  EXPECT_EQ(memtable_visible_node_count(*m, 6), 2u);
  EXPECT_EQ(memtable_label_posting_count(*m, kA, 4), 2u);
  EXPECT_EQ(memtable_label_posting_count(*m, kA, 6), 1u);
  EXPECT_EQ(memtable_label_posting_count(*m, kC, 6), 0u);
  // At the newest sequence the label's tally answers; below it the postings are walked.
  EXPECT_EQ(memtable_label_posting_count(*m, kB, 5), 2u);
  EXPECT_EQ(memtable_label_posting_count(*m, kB, 6), 1u);  // one deleted
  // Node 1 joins B here and keeps A, so B gains a member and A does not. The second write repeats
  // both labels and must not be tallied again.
  memtable_apply_op(*m, WalOp(node(1, {kA, kB}, 400, 1.0f)), 7);
  memtable_apply_op(*m, WalOp(node(1, {kA, kB}, 500, 1.0f)), 8);  // no membership change
  EXPECT_EQ(memtable_label_posting_count(*m, kB, 8), 2u);
  // Sequence 6 is now below the newest one, so the count must come from what was visible then:
  // node 2 alone, without node 1's later membership.
  EXPECT_EQ(memtable_label_posting_count(*m, kB, 6), 1u);
  EXPECT_EQ(memtable_label_posting_count(*m, kA, 8), 1u);
}

TEST(MemtableProbes, EdgeLabelsAndFieldCounts) {
  auto m = new_memtable();
  EdgeRecord e1 = edge(1, kE, 1, 2);
  // A weight that lies in no range, not even one without bounds, while the edge still counts as
  // live and is listed under its label.
  e1.weight = std::nanf("");
  EdgeRecord e2 = edge(2, kE, 1, 2);
  e2.weight = 0.5f;
  e2.updated_at = 10;
  EdgeRecord e3 = edge(3, kF, 1, 2);
  e3.weight = 2.0f;
  e3.updated_at = 20;
  memtable_apply_op(*m, WalOp(e1), 1);
  memtable_apply_op(*m, WalOp(e2), 2);
  memtable_apply_op(*m, WalOp(e3), 3);
  memtable_apply_op(*m, WalOp(edge(2, kF, 1, 2)), 4);  // moved to F
  memtable_apply_op(*m, WalOp(DeleteEdgeOp{3, 9}), 5);
  EXPECT_EQ(memtable_edge_ids_by_label(*m, kE, 3), (std::vector<uint64_t>{1, 2}));
  // Edge 2 has moved to F by sequence 5, so E keeps edge 1 alone. F in turn lists edge 2 but not
  // edge 3, which is deleted.
  EXPECT_EQ(memtable_edge_ids_by_label(*m, kE, 5), (std::vector<uint64_t>{1}));
  EXPECT_EQ(memtable_edge_ids_by_label(*m, kF, 5), (std::vector<uint64_t>{2}));
  EXPECT_EQ(memtable_live_edge_count(*m), 2u);
  EXPECT_TRUE(memtable_has_live_edge(*m));

  // Only deleted edges, created before and after a live one that goes too: none is live.
  auto deleted = new_memtable();
  EXPECT_FALSE(memtable_has_live_edge(*deleted));
  for (uint64_t id = 1; id <= 3; ++id) memtable_apply_op(*deleted, WalOp(edge(id, kE, 1, 2)), id);
  for (uint64_t id = 1; id <= 3; ++id) memtable_apply_op(*deleted, WalOp(DeleteEdgeOp{id, 9}), 3 + id);
  EXPECT_FALSE(memtable_has_live_edge(*deleted));
  // Sequence 7 follows the six writes above. The revived edge sits between deleted ids 1 and 3, so
  // a check that looks just at the first or last edge would miss it.
  memtable_apply_op(*deleted, WalOp(edge(2, kE, 1, 2)), 7);
  EXPECT_TRUE(memtable_has_live_edge(*deleted));

  const EdgeFieldRange<float> any_weight;
  EXPECT_EQ(memtable_count_edges_by_weight(*m, 3, std::nullopt, any_weight), 2u);  // never NaN
  EXPECT_EQ(memtable_count_edges_by_weight(*m, 3, kE, any_weight), 1u);
  // The flag after each bound says whether it is included. With 0.5 excluded, edge 2 drops out and
  // edge 3 at 2.0 remains; NaN is not counted either.
  EXPECT_EQ(memtable_count_edges_by_weight(*m, 3, std::nullopt, {0.5f, false, std::nullopt, true}), 1u);
  // Times are 10 for edge 2 and 20 for edge 3. Excluding 20 leaves one edge, and including it in
  // the next check gives both.
  EXPECT_EQ(memtable_count_edges_by_updated_at(*m, 3, std::nullopt, {10, true, 20, false}), 1u);
  EXPECT_EQ(memtable_count_edges_by_updated_at(*m, 3, std::nullopt, {10, true, 20, true}), 2u);
  // Read at sequence 5, after the deletion of edge 3, so edges 1 and 2 are counted; the next check
  // narrows this to F and leaves edge 2.
  EXPECT_EQ(memtable_count_edges_by_valid_from(*m, 5, std::nullopt, {}), 2u);
  EXPECT_EQ(memtable_count_edges_by_valid_to(*m, 5, kF, {0, true, std::nullopt, true}), 1u);
}

TEST(SegmentTimeIndex, ShortIndexFailsTheScan) {
  // A default view has no time index to read. The scan has to throw rather than report an empty
  // result, since otherwise a damaged segment would look like one without matches.
  SegmentView empty;
  try {
    segment_timestamp_range_ids(empty, kA, 0, 10);
    // Reached only if the scan returns normally; without it a missing exception would let the test
    // pass.
    FAIL() << "expected CorruptRecord";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
    EXPECT_EQ(e.message(), "timestamp index missing or truncated (< 8 bytes)");
  }
}

}  // namespace
}  // namespace quarvelle
