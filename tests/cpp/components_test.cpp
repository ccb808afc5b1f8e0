// Whole-graph reads over every arrangement of sources: the node enumeration's strategies, the
// connected components, the component of one node and the adjacency export must give what one
// memtable holding the same writes gives (newest wins, deletions in newer sources hiding older
// copies, prune policies and label filters applied); and the union-find and position index they
// stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "access/graph_sweeps.h"
#include "graph/adjacency_export.h"
#include "graph/components.h"
#include "graph/node_enumeration.h"
#include "graph/subgraph.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_read.h"
#include "read/prune_cutoff.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::flush_to_segment;

constexpr uint32_t kA = 1, kB = 2, kC = 3;  // node labels
constexpr uint32_t kR = 1, kS = 2;          // edge labels
constexpr int64_t kHour = 3'600'000;
constexpr uint64_t kNodes = 70;
constexpr uint64_t kFirstEdge = 1001;
constexpr uint64_t kEdges = 160;

NodeRecord node(uint64_t id, std::vector<uint32_t> labels, float weight) {
  std::sort(labels.begin(), labels.end());
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "k" + std::to_string(id);
  r.updated_at = 1000;
  r.weight = weight;
  return r;
}

EdgeRecord edge(uint64_t id, uint32_t label, uint64_t from, uint64_t to, float weight = 1.0f,
                int64_t valid_from = 0, int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = weight;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

std::shared_ptr<const LabelCatalog> catalog() {
  auto c = std::make_shared<LabelCatalog>();
  c->node_names_to_ids = {{"A", kA}, {"B", kB}, {"C", kC}};
  c->edge_names_to_ids = {{"r", kR}, {"s", kS}};
  c->node_ids_to_names = LabelIdTable::build({{kA, "A"}, {kB, "B"}, {kC, "C"}});
  c->edge_ids_to_names = LabelIdTable::build({{kR, "r"}, {kS, "s"}});
  return c;
}

// A deterministic history around `now`: nodes, then edges (some ended, some not begun, self
// loops and parallel edges among them), then relabels, deletions of nodes and edges, and edges
// rewritten with another window or weight, so that any cut puts changes in a newer source than
// the records they change. An edge keeps its ends and label, and no id is written again after
// its deletion.
std::vector<WalOp> history(int64_t now) {
  std::vector<WalOp> ops;
  uint64_t state = 2024;
  const auto rnd = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  const auto labels = [&] {
    std::vector<uint32_t> out;
    const uint64_t mask = 1 + rnd(7);
    for (uint32_t l = 0; l < 3; ++l) {
      if (mask & (1u << l)) out.push_back(l + 1);
    }
    return out;
  };
  const auto weight = [&] { return static_cast<float>(rnd(10)) / 10.0f; };
  std::map<uint64_t, EdgeRecord> edges;
  std::set<uint64_t> deleted;  // node ids are never written again once deleted
  const auto window = [&](EdgeRecord& e) {
    switch (rnd(8)) {
      case 0: e.valid_to = now - kHour; break;      // ended
      case 1: e.valid_from = now + kHour; break;    // not begun
      default: e.valid_from = now - kHour; break;  // valid now
    }
  };
  for (uint64_t id = 1; id <= kNodes - 10; ++id) ops.emplace_back(node(id, labels(), weight()));
  for (uint64_t id = kFirstEdge; id < kFirstEdge + kEdges - 40; ++id) {
    // Few edges over many nodes, so that several components and isolated nodes remain.
    const uint64_t from = 1 + rnd(kNodes - 10);
    const uint64_t to = rnd(10) == 0 ? from : 1 + rnd(kNodes - 10);
    EdgeRecord e = edge(id, rnd(2) ? kR : kS, from, to, weight());
    window(e);
    edges[id] = e;
    ops.emplace_back(e);
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 15; ++i) {
      const uint64_t id = 1 + rnd(kNodes - 10);
      if (deleted.contains(id)) continue;
      switch (rnd(3)) {
        case 0: ops.emplace_back(DeleteNodeOp{id, 5}); deleted.insert(id); break;
        case 1: ops.emplace_back(node(id, labels(), weight())); break;
        default: ops.emplace_back(node(id, {kA}, 0.1f)); break;
      }
    }
    for (int i = 0; i < 25; ++i) {
      const uint64_t id = kFirstEdge + rnd(kEdges - 40);
      const auto it = edges.find(id);
      if (it == edges.end() || deleted.contains(it->second.from) ||
          deleted.contains(it->second.to)) {
        continue;
      }
      if (rnd(3) == 0) {
        ops.emplace_back(DeleteEdgeOp{id, 5});
        edges.erase(it);
      } else {
        EdgeRecord e = edge(id, it->second.label_id, it->second.from, it->second.to, weight());
        window(e);
        it->second = e;
        ops.emplace_back(e);
      }
    }
    const uint64_t first = kNodes - 10 + 5 * static_cast<uint64_t>(round) + 1;
    for (uint64_t id = first; id < first + 5; ++id) ops.emplace_back(node(id, labels(), weight()));
    // As the engine allows, new edges join existing nodes only.
    const auto live_node = [&] {
      uint64_t id = 0;
      do id = 1 + rnd(first + 4); while (deleted.contains(id));
      return id;
    };
    for (uint64_t i = 0; i < 20; ++i) {
      const uint64_t id = kFirstEdge + kEdges - 40 + 20 * static_cast<uint64_t>(round) + i;
      EdgeRecord e = edge(id, rnd(2) ? kR : kS, live_node(), live_node(), weight());
      window(e);
      edges[id] = e;
      ops.emplace_back(e);
    }
  }
  return ops;
}

enum class Kind { Segment, Frozen, Active };
struct Stage {
  Kind kind;
  double until;  // the fraction of the history written by the end of this stage
};
struct Layout {
  const char* name;
  std::vector<Stage> stages;  // oldest first; the last one is the active memtable
};

const std::vector<Layout> kLayouts{
    {"active_only", {{Kind::Active, 1.0}}},
    {"one_segment", {{Kind::Segment, 1.0}, {Kind::Active, 1.0}}},
    {"segments_and_memtables",
     {{Kind::Segment, 0.4}, {Kind::Segment, 0.6}, {Kind::Frozen, 0.8}, {Kind::Active, 1.0}}},
    {"frozen_over_segment", {{Kind::Segment, 0.5}, {Kind::Frozen, 1.0}, {Kind::Active, 1.0}}},
};

// Builds views over memtables and segments made of explicit op lists, newest source first.
class ViewBuilder {
 public:
  ViewBuilder() { sources_ = std::make_shared<ReadSources>(); }

  // The sources are added oldest first.
  void segment(const std::vector<WalOp>& ops) {
    auto memtable = apply(ops);
    sources_->segments.insert(sources_->segments.begin(),
                              flush_to_segment(memtable, tmp_.path(), ++segment_id_));
  }
  void frozen(const std::vector<WalOp>& ops) {
    sources_->frozen_memtables.insert(sources_->frozen_memtables.begin(),
                                      ImmutableMemtableSlot{apply(ops), nullptr, 0, 0, false});
  }
  void active(const std::vector<WalOp>& ops) { sources_->active_memtable = apply(ops); }
  void prune(ResolvedPrunePolicy policy) { sources_->prune_policies["p"] = policy; }

  ReadView view() {
    if (!sources_->active_memtable) sources_->active_memtable = new_memtable();
    ReadView v;
    v.sources = sources_;
    v.labels = catalog();
    v.visible_seq = seq_;
    return v;
  }

 private:
  std::shared_ptr<Memtable> apply(const std::vector<WalOp>& ops) {
    auto memtable = new_memtable();
    for (const WalOp& op : ops) memtable_apply_op(*memtable, op, ++seq_);
    return memtable;
  }

  test_support::TempDir tmp_;
  std::shared_ptr<ReadSources> sources_;
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
};

// The history spread over sources as a layout says, beside the same history in one memtable.
class Arrangement {
 public:
  Arrangement(const Layout& layout, bool prune) : now_(wall_clock_now_ms()) {
    const std::vector<WalOp> ops = history(now_);
    size_t at = 0;
    for (const Stage& stage : layout.stages) {
      const size_t until = static_cast<size_t>(stage.until * static_cast<double>(ops.size()));
      const std::vector<WalOp> part(ops.begin() + static_cast<ptrdiff_t>(at),
                                    ops.begin() + static_cast<ptrdiff_t>(until));
      at = until;
      switch (stage.kind) {
        case Kind::Segment: builder_.segment(part); break;
        case Kind::Frozen: builder_.frozen(part); break;
        case Kind::Active: builder_.active(part); break;
      }
    }
    reference_ = new_memtable();
    for (size_t i = 0; i < ops.size(); ++i) memtable_apply_op(*reference_, ops[i], i + 1);
    visible_ = ops.size();
    // Light A nodes are hidden.
    const ResolvedPrunePolicy policy{std::nullopt, 0.25f, kA};
    if (prune) {
      builder_.prune(policy);
      absl::btree_map<std::string, ResolvedPrunePolicy> policies{{"p", policy}};
      cutoffs_ = compile_prune_cutoffs(policies, now_);
    }
    view_ = builder_.view();
  }

  const ReadView& view() const { return view_; }
  int64_t now() const { return now_; }
  std::optional<std::span<const PruneCutoff>> cutoffs() const {
    if (cutoffs_.empty()) return std::nullopt;
    return std::span<const PruneCutoff>(cutoffs_);
  }

  std::vector<uint64_t> nodes_where(const ResolvedLabelFilter& filter) const {
    std::vector<uint64_t> out;
    for (uint64_t id = 1; id <= kNodes + 5; ++id) {
      const auto r = memtable_get_node_at(*reference_, id, visible_);
      if (!r || is_pruned(cutoffs_, r->labels, r->updated_at, r->weight)) continue;
      if (label_filter_matches(filter, r->labels)) out.push_back(id);
    }
    return out;
  }

  // The visible edges valid at t with both ends among `nodes` and a label in `labels`.
  std::vector<EdgeRecord> edges_between(const std::vector<uint64_t>& nodes, int64_t t,
                                        std::set<uint32_t> labels = {kR, kS}) const {
    const std::set<uint64_t> members(nodes.begin(), nodes.end());
    std::vector<EdgeRecord> out;
    for (uint64_t id = kFirstEdge; id < kFirstEdge + kEdges; ++id) {
      const auto e = memtable_get_edge_at(*reference_, id, visible_);
      if (!e || !labels.contains(e->label_id)) continue;
      if (!(e->valid_from <= t && t < e->valid_to)) continue;
      if (members.contains(e->from) && members.contains(e->to)) out.push_back(*e);
    }
    return out;
  }

 private:
  int64_t now_;
  ViewBuilder builder_;
  std::shared_ptr<Memtable> reference_;
  uint64_t visible_ = 0;
  std::vector<PruneCutoff> cutoffs_;
  ReadView view_;
};

ResolvedLabelFilter labels_filter(LabelMatchMode mode, std::vector<uint32_t> ids) {
  ResolvedLabelFilter f;
  f.kind = ResolvedLabelFilter::Kind::Labels;
  f.mode = mode;
  f.labels = NodeLabelSet::from_sorted_unchecked(ids);
  return f;
}

// Node id to the smallest id of its component, by a plain union over the edges given.
std::map<uint64_t, uint64_t> reference_components(const std::vector<uint64_t>& nodes,
                                                  const std::vector<EdgeRecord>& edges) {
  std::map<uint64_t, uint64_t> parent;
  for (const uint64_t id : nodes) parent[id] = id;
  const auto root = [&](uint64_t x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  for (const EdgeRecord& e : edges) {
    const uint64_t a = root(e.from);
    const uint64_t b = root(e.to);
    parent[std::max(a, b)] = std::min(a, b);  // the root is always the smallest id
  }
  std::map<uint64_t, uint64_t> out;
  for (const uint64_t id : nodes) out[id] = root(id);
  return out;
}

std::map<uint64_t, uint64_t> as_map(const ComponentAssignment& c) {
  std::map<uint64_t, uint64_t> out;
  for (size_t i = 0; i < c.node_ids.size(); ++i) out[c.node_ids[i]] = c.component_id(i);
  return out;
}

class WholeGraph : public ::testing::TestWithParam<std::tuple<Layout, bool>> {
 protected:
  WholeGraph() : a_(std::get<0>(GetParam()), std::get<1>(GetParam())) {}
  Arrangement a_;
};

const std::vector<ResolvedLabelFilter> kFilters{
    ResolvedLabelFilter{},
    labels_filter(LabelMatchMode::Any, {kA, kC}),
    labels_filter(LabelMatchMode::All, {kA, kB}),
    labels_filter(LabelMatchMode::Any, {kB}),
    labels_filter(LabelMatchMode::All, {kA, kB, kC}),
};

TEST_P(WholeGraph, EveryEnumerationStrategyListsTheVisibleNodesAscending) {
  const ReadView& view = a_.view();
  for (size_t f = 0; f < kFilters.size(); ++f) {
    SCOPED_TRACE(f);
    const ResolvedLabelFilter& filter = kFilters[f];
    const std::vector<uint64_t> expected = a_.nodes_where(filter);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(list_visible_node_ids(view, filter, a_.cutoffs()), expected);
    EXPECT_EQ(visible_node_ids_from_all_sources(view, filter, a_.cutoffs()), expected);
    if (filter.kind == ResolvedLabelFilter::Kind::Labels) {
      EXPECT_EQ(visible_node_ids_from_label_postings(view, filter, a_.cutoffs()), expected);
    } else {
      // The label scans apply the view's policies themselves.
      EXPECT_EQ(visible_node_ids_from_labels_in_use(view), expected);
    }
  }
  ResolvedLabelFilter none;
  none.kind = ResolvedLabelFilter::Kind::NoMatch;
  EXPECT_TRUE(list_visible_node_ids(view, none, a_.cutoffs()).empty());
}

TEST_P(WholeGraph, ComponentsMatchAPlainUnionOfTheVisibleEdges) {
  const ReadView& view = a_.view();
  const std::vector<std::optional<std::vector<std::string>>> edge_filters{
      std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"r"},
      std::vector<std::string>{"s", "nope"}};
  const std::vector<std::set<uint32_t>> passing{{kR, kS}, {kR, kS}, {kR}, {kS}};
  for (size_t f = 0; f < edge_filters.size(); ++f) {
    SCOPED_TRACE(f);
    for (const std::optional<NodeLabelFilter>& node_filter :
         {std::optional<NodeLabelFilter>{}, std::optional(NodeLabelFilter{{"A", "C"}, LabelFilterMode::Any})}) {
      const ResolvedLabelFilter resolved =
          resolve_label_filter(view.labels->node_names_to_ids, node_filter);
      const std::vector<uint64_t> nodes = a_.nodes_where(resolved);
      const auto expected =
          reference_components(nodes, a_.edges_between(nodes, a_.now(), passing[f]));
      const ComponentFilters filters{edge_filters[f], node_filter, a_.now()};
      EXPECT_EQ(as_map(connected_components(view, filters)), expected);
      // The walk from each node finds the same partition.
      for (const auto& [id, component] : expected) {
        std::vector<uint64_t> members;
        for (const auto& [other, c] : expected) {
          if (c == component) members.push_back(other);
        }
        ASSERT_EQ(component_of(view, id, filters), members) << id;
      }
    }
  }
  // A node that is not visible has no component.
  EXPECT_TRUE(component_of(view, 999999, {}).empty());
}

TEST_P(WholeGraph, ExportHoldsTheInducedSubgraphOfTheExportedNodes) {
  const ReadView& view = a_.view();
  for (const bool weights : {true, false}) {
    const AdjacencyExportRequest request{NodeLabelFilter{{"A", "B"}, LabelFilterMode::Any},
                                         std::nullopt, weights};
    const AdjacencyExport out = export_adjacency(view, request);
    const std::vector<uint64_t> nodes = a_.nodes_where(labels_filter(LabelMatchMode::Any, {kA, kB}));
    ASSERT_EQ(out.node_ids, nodes);
    // node_labels by ascending id; each node's positions name its labels.
    std::vector<std::string> names;
    for (const std::string& n : out.node_labels) names.push_back(n);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));  // A < B < C, as their ids
    ASSERT_EQ(out.node_label_indexes.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_TRUE(std::is_sorted(out.node_label_indexes[i].begin(), out.node_label_indexes[i].end()));
      EXPECT_FALSE(out.node_label_indexes[i].empty());
    }
    using Row = std::tuple<uint64_t, uint64_t, std::string, std::optional<double>>;
    std::vector<Row> got;
    for (const ExportedEdge& e : out.edges) {
      got.emplace_back(e.from_id, e.to_id, out.edge_labels.at(e.edge_label_index), e.weight);
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Row& x, const Row& y) {
      return std::get<0>(x) < std::get<0>(y);
    }));
    std::vector<Row> expected;
    for (const EdgeRecord& e : a_.edges_between(nodes, wall_clock_now_ms())) {
      expected.emplace_back(e.from, e.to, e.label_id == kR ? "r" : "s",
                            weights ? std::optional<double>(e.weight) : std::nullopt);
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Every label of edge_labels is used, once.
    std::set<std::string> distinct(out.edge_labels.begin(), out.edge_labels.end());
    EXPECT_EQ(distinct.size(), out.edge_labels.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeGraph,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_pruned" : "");
                         });

// --- union-find and positions ---

TEST(UnionFind, RankDecidesWhichRootGoesUnder) {
  // Positions 0, 1, 2 stand for the nodes 4, 9 and 12.
  UnionFindState s(3);
  union_components(s, 0, 1);
  EXPECT_EQ(s.parent[1], 0u);
  EXPECT_EQ(s.rank[0], 1);
  union_components(s, 1, 2);  // 12's root (rank 0) goes under 4's (rank 1)
  EXPECT_EQ(s.parent[2], 0u);
  EXPECT_EQ(s.rank[0], 1);
  EXPECT_EQ(find_component_root(s, 2), 0u);
  union_components(s, 2, 0);  // already one component
  EXPECT_EQ(s.rank[0], 1);
}

TEST(UnionFind, FindPointsTheWholePathAtTheRoot) {
  UnionFindState s(4);
  s.parent = {0, 0, 1, 2};  // a chain 3 -> 2 -> 1 -> 0
  EXPECT_EQ(find_component_root(s, 3), 0u);
  EXPECT_EQ(s.parent, (std::vector<uint64_t>{0, 0, 0, 0}));
}

// Random unions over listed nodes at gapped slots: every node's representative must be the
// smallest listed node of its component as the rank union-find partitions them.
TEST(SplicingForest, RepresentativesMatchTheRankUnionFind) {
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 300;
    std::vector<uint64_t> slots;  // ascending, gaps of 0 to 3 unlisted slots
    for (uint64_t s = rng() % 3; slots.size() < n; s += 1 + rng() % 4) slots.push_back(s);
    SplicingForest<uint32_t> forest(slots.back() + 1);
    UnionFindState reference(n);
    const size_t unions = rng() % (2 * n);
    for (size_t u = 0; u < unions; ++u) {
      const size_t a = rng() % n;
      const size_t b = rng() % n;
      forest.unite(static_cast<uint32_t>(slots[a]), static_cast<uint32_t>(slots[b]));
      union_components(reference, a, b);
    }
    std::vector<uint64_t> got;
    forest.representatives(n, [&](size_t i) { return slots[i]; }, got);
    std::map<uint64_t, uint64_t> smallest;  // reference root -> smallest member
    for (size_t i = 0; i < n; ++i) smallest.try_emplace(find_component_root(reference, i), i);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], smallest[find_component_root(reference, i)]) << "round " << round << " node " << i;
    }
  }
}

TEST(NodePositions, DenseAndSparseIdsAnswerAlike) {
  const std::vector<std::vector<uint64_t>> lists{
      {5, 6, 7, 9, 12}, {1, 1ull << 40, (1ull << 63) + 5, ~0ull}, {}, {~0ull}};
  for (const auto& ids : lists) {
    const NodePositionIndex index(ids);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(index.find(ids[i]), i);
    for (const uint64_t absent : {0ull, 8ull, 13ull, 1ull << 41, ~0ull - 1}) {
      EXPECT_FALSE(index.contains(absent)) << absent;
    }
  }
}

TEST(AdjacencySweep, FastVarintsReadAsTheCheckedRead) {
  // Encodings of several lengths, ten-byte ones with and without a continuation on the tenth
  // byte, then cut short at every length so that the end of the data is met.
  std::vector<ByteBuffer> cases;
  std::vector<uint64_t> values{0ull, 1ull, 300ull, ~0ull};
  // Both sides of every length step: the largest value of k bytes and the smallest of k + 1.
  for (unsigned k = 1; k <= 9; ++k) {
    values.push_back((1ull << (7 * k)) - 1);
    values.push_back(1ull << (7 * k));
  }
  for (const uint64_t v : values) {
    ByteBuffer b;
    uint64_t x = v;
    do {
      b.push_back(static_cast<uint8_t>((x & 0x7F) | (x > 0x7F ? 0x80 : 0)));
      x >>= 7;
    } while (x != 0);
    cases.push_back(b);
  }
  cases.push_back(ByteBuffer{0x80, 0x80, 0x00});  // zero, written longer than it needs
  cases.push_back(ByteBuffer(10, 0xFF));  // too long
  ByteBuffer high(9, 0x80);
  high.push_back(0x7F);  // only bit 0 of the tenth byte counts
  cases.push_back(high);
  const auto outcome = [](auto read) -> std::string {
    try {
      return std::to_string(read());
    } catch (const EngineError& e) {
      return e.display();
    }
  };
  for (const ByteBuffer& encoding : cases) {
    for (size_t pad = 0; pad <= 12; ++pad) {
      for (size_t cut = 0; cut <= encoding.size(); ++cut) {
        ByteBuffer data(pad, 0x00);
        data.insert(data.end(), encoding.begin(), encoding.begin() + static_cast<ptrdiff_t>(cut));
        // Whole encodings are also read with more data after them.
        if (cut == encoding.size() && pad % 2 == 1) data.insert(data.end(), 12, 0x01);
        const ByteSpan bytes(data);
        uint64_t fast_pos = pad;
        const std::string fast = outcome([&] { return next_adjacency_varint(bytes, fast_pos); });
        uint64_t checked_pos = pad;
        const std::string checked = outcome([&] {
          const auto [value, used] = read_varint_u64(bytes, checked_pos);
          checked_pos += used;
          return value;
        });
        ASSERT_EQ(fast, checked) << pad << " " << cut;
        EXPECT_EQ(fast_pos, checked_pos);
      }
    }
  }
}

// --- which source decides an edge ---

TEST(ConnectedComponents, TheNewestSourceDecidesEveryEdge) {
  const std::vector<WalOp> nodes{node(1, {kA}, 1), node(2, {kA}, 1), node(3, {kA}, 1),
                                 node(4, {kA}, 1), node(5, {kA}, 1), node(6, {kA}, 1),
                                 node(7, {kA}, 1), node(8, {kA}, 1)};
  ViewBuilder b;
  std::vector<WalOp> oldest = nodes;
  oldest.emplace_back(edge(10, kR, 1, 2));  // deleted in a newer segment
  oldest.emplace_back(edge(11, kR, 3, 4));  // deleted there, then written again in the frozen one
  oldest.emplace_back(edge(12, kR, 5, 6));  // closed in the active memtable
  oldest.emplace_back(edge(13, kR, 7, 8));  // relabelled in the frozen memtable
  b.segment(oldest);
  b.segment({DeleteEdgeOp{10, 5}, DeleteEdgeOp{11, 5}});
  b.frozen({edge(11, kR, 3, 4), edge(13, kS, 7, 8)});
  b.active({edge(12, kR, 5, 6, 1.0f, 0, 50)});
  const ReadView view = b.view();
  const auto got = as_map(connected_components(view, {std::nullopt, std::nullopt, 100}));
  const std::map<uint64_t, uint64_t> expected{{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 5},
                                              {6, 6}, {7, 7}, {8, 7}};
  EXPECT_EQ(got, expected);
  // Only edges labelled r join: the relabelled edge's older copy does not count.
  const auto r_only = as_map(connected_components(view, {std::vector<std::string>{"r"}, std::nullopt, 100}));
  EXPECT_EQ(r_only.at(8), 8u);
  EXPECT_EQ(r_only.at(4), 3u);
}

TEST(ConnectedComponents, EdgesToHiddenOrFilteredNodesJoinNothing) {
  ViewBuilder b;
  b.segment({node(1, {kA}, 1), node(2, {kA, kB}, 0.1f), node(3, {kA}, 1), node(4, {kC}, 1),
             edge(10, kR, 1, 2), edge(11, kR, 2, 3), edge(12, kR, 3, 4)});
  b.active({node(5, {kA}, 1), edge(13, kS, 5, 1), edge(14, kS, 5, 5)});
  b.prune({std::nullopt, 0.25f, kB});  // hides node 2
  const ReadView view = b.view();
  EXPECT_EQ(as_map(connected_components(view, {})),
            (std::map<uint64_t, uint64_t>{{1, 1}, {3, 3}, {4, 3}, {5, 1}}));
  const ComponentFilters only_a{std::nullopt, NodeLabelFilter{{"A"}, LabelFilterMode::All}, std::nullopt};
  EXPECT_EQ(as_map(connected_components(view, only_a)),
            (std::map<uint64_t, uint64_t>{{1, 1}, {3, 3}, {5, 1}}));
  EXPECT_EQ(component_of(view, 1, only_a), (std::vector<uint64_t>{1, 5}));
  EXPECT_TRUE(component_of(view, 2, {}).empty());
  // No registered label: every node alone, or nothing at all.
  EXPECT_EQ(as_map(connected_components(view, {std::vector<std::string>{"zz"}, std::nullopt, std::nullopt})),
            (std::map<uint64_t, uint64_t>{{1, 1}, {3, 3}, {4, 4}, {5, 5}}));
  EXPECT_EQ(component_of(view, 3, {std::vector<std::string>{"zz"}, std::nullopt, std::nullopt}),
            std::vector<uint64_t>{3});
  EXPECT_TRUE(connected_components(view, {std::nullopt, NodeLabelFilter{{"zz"}, LabelFilterMode::Any}, std::nullopt})
                  .node_ids.empty());
}

// The same chain-and-pairs graph over ids that lie close together, with gaps, and far apart:
// the components are the same whatever the ids' spread.
TEST(ConnectedComponents, IdsCloseTogetherOrFarApartGiveTheSameComponents) {
  for (const uint64_t stride : {uint64_t{1}, uint64_t{3}, uint64_t{1} << 20}) {
    SCOPED_TRACE(stride);
    auto id = [&](uint64_t i) { return 7 + i * stride; };
    std::vector<WalOp> ops;
    for (uint64_t i = 0; i < 40; ++i) ops.emplace_back(node(id(i), {kA}, 1));
    uint64_t edge_id = 1;
    // A chain over 0..9 (written backwards), pairs (10, 11), (12, 13), ..., an edge to an
    // unlisted id past the last node and one below the first.
    for (uint64_t i = 9; i > 0; --i) ops.emplace_back(edge(edge_id++, kR, id(i), id(i - 1)));
    for (uint64_t i = 10; i + 1 < 40; i += 2) ops.emplace_back(edge(edge_id++, kR, id(i + 1), id(i)));
    ops.emplace_back(edge(edge_id++, kR, id(39), id(40)));
    ops.emplace_back(edge(edge_id++, kR, id(38), 1));
    ViewBuilder b;
    b.segment(ops);
    const auto got = as_map(connected_components(b.view(), {std::nullopt, std::nullopt, 100}));
    std::map<uint64_t, uint64_t> expected;
    for (uint64_t i = 0; i < 10; ++i) expected[id(i)] = id(0);
    for (uint64_t i = 10; i < 40; ++i) expected[id(i)] = id(i - i % 2);
    EXPECT_EQ(got, expected);
  }
}

// --- subgraphs ---

TEST(ExtractSubgraph, LevelsAddEdgesMetFromExpandedNodes) {
  ViewBuilder b;
  // A triangle 1 -> 2, 2 -> 3, 1 -> 3 in a segment, a self loop on 1 and a node 4 of label C
  // reached from 3 in the active memtable.
  b.segment({node(1, {kA}, 1), node(2, {kA}, 1), node(3, {kA}, 1), edge(10, kR, 1, 2),
             edge(11, kR, 2, 3), edge(12, kR, 1, 3)});
  b.active({node(4, {kC}, 1), edge(13, kR, 3, 4), edge(14, kS, 1, 1)});
  const ReadView view = b.view();
  const auto ids = [](const SubgraphResult& r) {
    std::vector<uint64_t> nodes;
    std::vector<uint64_t> edges;
    for (const auto& n : r.nodes) nodes.push_back(n.id);
    for (const auto& e : r.edges) edges.push_back(e.record.id);
    std::sort(edges.begin(), edges.end());
    return std::make_pair(nodes, edges);
  };
  SubgraphRequest request;
  request.start_node_id = 1;
  request.max_depth = 1;
  auto [nodes, edges] = ids(extract_subgraph(view, request));
  EXPECT_EQ(nodes.front(), 1u);
  EXPECT_EQ(std::set<uint64_t>(nodes.begin(), nodes.end()), (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(edges, (std::vector<uint64_t>{10, 12, 14}));
  request.max_depth = 2;
  std::tie(nodes, edges) = ids(extract_subgraph(view, request));
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(edges, (std::vector<uint64_t>{10, 11, 12, 13, 14}));
  request.max_depth = 4'000'000'000u;  // ends when a level adds nothing
  EXPECT_EQ(ids(extract_subgraph(view, request)).second, edges);
  // A node refused by the filter is not reached, nor any edge to it.
  request.node_label_filter = NodeLabelFilter{{"A"}, LabelFilterMode::All};
  std::tie(nodes, edges) = ids(extract_subgraph(view, request));
  EXPECT_EQ(nodes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(edges, (std::vector<uint64_t>{10, 11, 12, 14}));
  // Edge and node views carry label names.
  const SubgraphResult named = extract_subgraph(view, request);
  EXPECT_EQ(named.nodes.front().labels, std::vector<std::string>{"A"});
  for (const auto& e : named.edges) EXPECT_EQ(e.label, e.record.label_id == kR ? "r" : "s");
  request.edge_label_filter = std::vector<std::string>{"nope"};
  EXPECT_EQ(ids(extract_subgraph(view, request)).first, std::vector<uint64_t>{1});
  request.start_node_id = 4;  // fails the node filter
  EXPECT_TRUE(extract_subgraph(view, request).nodes.empty());
}

TEST(GetNodesUnpruned, SlotsKeepTheirPositions) {
  ViewBuilder b;
  b.segment({node(1, {kA}, 1), node(2, {kA}, 0.1f), node(3, {kB}, 1)});
  b.active({DeleteNodeOp{3, 5}});
  b.prune({std::nullopt, 0.25f, std::nullopt});
  const ReadView view = b.view();
  const std::vector<uint64_t> ids{2, 1, 3, 77, 1};
  const auto got = get_nodes_unpruned(view, ids);
  ASSERT_EQ(got.size(), ids.size());
  EXPECT_FALSE(got[0]);  // pruned
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->id, 1u);
  EXPECT_FALSE(got[2]);  // deleted
  EXPECT_FALSE(got[3]);  // unknown
  ASSERT_TRUE(got[4]);
  EXPECT_TRUE(get_nodes_unpruned(view, {}).empty());
}

TEST(RecordViews, AnUnnamedLabelFailsTheConversion) {
  const auto labels = catalog();
  EXPECT_EQ(test_support::invalid_operation_of(
                [&] { node_records_into_views({node(1, {kA}, 1), node(2, {9}, 1)}, *labels); }),
            "node record 2 references missing node label_id 9");
  EXPECT_EQ(test_support::invalid_operation_of(
                [&] { edge_records_into_views({edge(10, kR, 1, 2), edge(11, 9, 1, 2)}, *labels); }),
            "edge record 11 references missing edge-label label_id 9");
  const auto views = edge_records_into_views({edge(10, kS, 1, 2)}, *labels);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].label, "s");
  EXPECT_TRUE(node_records_into_views({}, *labels).empty());
}

// --- labels in use ---

TEST(LabelsInUse, EverySourceNamesTheLabelsItLists) {
  ViewBuilder b;
  b.segment({node(1, {kA}, 1), node(2, {kB, kC}, 1)});
  b.active({node(3, {kC}, 1), node(4, {kA}, 1), DeleteNodeOp{4, 5}});
  const ReadView view = b.view();
  EXPECT_EQ(segment_node_labels_in_use(*view.sources->segments[0]),
            (std::vector<uint32_t>{kA, kB, kC}));
  EXPECT_EQ(node_labels_in_use(source_list_of(view)), (std::vector<uint32_t>{kA, kB, kC}));
  EXPECT_EQ(visible_node_ids_from_labels_in_use(view), (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quarvelle
