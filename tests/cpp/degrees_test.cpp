// Degrees and weight sums over views of segments, frozen memtables and an active memtable: which
// version of an edge counts, deletions from any source, self loops, window bounds, the batch
// walk of a segment index, prune policies, and the degree cache's clamping and declining.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/degree_reads.h"
#include "flush/flush_records.h"
#include "graph/degrees.h"
#include "memtable/memtable_apply.h"
#include "segment/adjacency_layout.h"
#include "segment/node_reads.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"

namespace quarvelle {
namespace {

constexpr int64_t kT = 10'000'000;
constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();
constexpr uint32_t kPerson = 1;  // node label
constexpr uint32_t kKnows = 1;   // edge labels
constexpr uint32_t kLikes = 2;

NodeRecord node(uint64_t id, uint32_t label = kPerson) {
  NodeRecord n;
  n.id = id;
  const std::vector<uint32_t> labels{label};
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = "n" + std::to_string(id);
  n.updated_at = kT;
  return n;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, float weight = 1.0f,
                int64_t valid_from = 0, int64_t valid_to = kOpen, uint32_t label = kKnows) {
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

// Writes in time order into the active memtable; freeze() makes it the newest frozen one and
// flush() turns the oldest frozen memtable into the newest segment. Every op gets the next
// sequence, so a newer source always holds higher sequences.
class Graph {
 public:
  Graph() : active_(new_memtable()) {}

  Graph& put(WalOp op) {
    memtable_apply_op(*active_, std::move(op), ++seq_);
    return *this;
  }
  Graph& freeze() {
    frozen_.insert(frozen_.begin(), ImmutableMemtableSlot{active_, nullptr, 0, 0, false});
    active_ = new_memtable();
    return *this;
  }
  // Every write so far into one new segment, newest of the segments.
  Graph& flush() {
    freeze();
    const std::shared_ptr<Memtable> m = frozen_.front().memtable;
    frozen_.erase(frozen_.begin());
    const FlushLiveRecords live = collect_flush_live_records(*m);
    FlushBuildInput in;
    in.segment_id = ++segment_id_;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    in.degree_deltas = std::vector<DegreeDeltaEntry>{};
    const FlushedSegmentDirectory built =
        build_flush_segment_directory(tmp_->path() / std::to_string(segment_id_), std::move(in));
    const SegmentInfo info{segment_id_, built.summary.node_count, built.summary.edge_count,
                           kSegmentFormatVersion, built.output.identity.data_id};
    segments_.insert(segments_.begin(), open_segment_from_manifest(built.dir, info, {}, {}));
    return *this;
  }

  ReadView view() const {
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = active_;
    sources->frozen_memtables = frozen_;
    sources->segments = segments_;
    sources->prune_policies = policies;
    auto catalog = std::make_shared<LabelCatalog>();
    catalog->edge_names_to_ids = {{"KNOWS", kKnows}, {"LIKES", kLikes}};
    ReadView v;
    v.sources = std::move(sources);
    v.labels = std::move(catalog);
    v.degree_overlay = overlay;
    v.visible_seq = seq_;
    return v;
  }

  const std::vector<SegmentHandle>& segments() const { return segments_; }

  absl::btree_map<std::string, ResolvedPrunePolicy> policies;
  std::shared_ptr<const DegreeOverlay> overlay;

 private:
  // Held by pointer so that a built graph can be returned.
  std::unique_ptr<test_support::TempDir> tmp_ = std::make_unique<test_support::TempDir>();
  std::shared_ptr<Memtable> active_;
  std::vector<ImmutableMemtableSlot> frozen_;
  std::vector<SegmentHandle> segments_;
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
};

std::optional<std::vector<std::string>> names(std::vector<std::string> list) { return list; }

DegreeMap as_map(const DegreeList& list) {
  DegreeMap m;
  for (const NodeDegree& d : list) EXPECT_TRUE(m.emplace(d.node_id, d.degree).second) << d.node_id;
  return m;
}

DegreeStats scanned(const Graph& g, uint64_t id, Direction d, int64_t at = kT,
                    std::optional<std::span<const uint32_t>> labels = std::nullopt) {
  return compute_degree_stats(g.view(), id, d, labels, at);
}

// The batch count of one node agrees with the single-node scan.
uint64_t batch_degree(const Graph& g, uint64_t id, Direction d, int64_t at = kT) {
  const std::vector<uint64_t> ids{id};
  const DegreeMap m = scan_degrees_batch(source_list_of(g.view()), ids, d, std::nullopt, at);
  const auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// Where the versions of an edge live: the newest source that reports it decides.
enum class Layout { ActiveOnly, FrozenOverSegment, ActiveOverSegment, TwoSegments };

// Writes into a graph; the tests' older and newer halves.
using Steps = std::function<void(Graph&)>;

class NewestVersionDecides : public ::testing::TestWithParam<Layout> {
 protected:
  // `older` is written first, `newer` after it, into the sources the layout names.
  Graph build(const Steps& older, const Steps& newer) {
    Graph g;
    older(g);
    switch (GetParam()) {
      case Layout::ActiveOnly:
        break;
      case Layout::FrozenOverSegment:
        g.flush();
        newer(g);
        g.freeze();
        return g;
      case Layout::ActiveOverSegment:
        g.flush();
        break;
      case Layout::TwoSegments:
        g.flush();
        newer(g);
        g.flush();
        return g;
    }
    newer(g);
    return g;
  }
};

TEST_P(NewestVersionDecides, ClosedDeletedAndReweightedEdges) {
  const Graph g = build(
      [](Graph& g) {
        for (uint64_t n = 1; n <= 6; ++n) g.put(node(n));
        g.put(edge(1, 1, 2, 1.0f));  // closed before kT by the newer version
        g.put(edge(2, 1, 3, 1.0f));  // deleted by the newer source
        g.put(edge(3, 1, 4, 1.0f));  // its neighbour deleted by the newer source
        g.put(edge(4, 1, 5, 1.0f));  // reweighted to 9 by the newer source
        g.put(edge(5, 1, 6, 2.0f));  // untouched
      },
      [](Graph& g) {
        g.put(edge(1, 1, 2, 1.0f, 0, kT - 1)).put(DeleteEdgeOp{2, 5}).put(DeleteNodeOp{4, 5});
        g.put(edge(4, 1, 5, 9.0f));
      });
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing), (DegreeStats{2, 11.0}));
  EXPECT_EQ(batch_degree(g, 1, Direction::Outgoing), 2u);
  // Node 2 still has the closed edge as its newest version: valid before kT - 1, not at kT.
  EXPECT_EQ(scanned(g, 2, Direction::Incoming), (DegreeStats{0, 0.0}));
  EXPECT_EQ(scanned(g, 2, Direction::Incoming, kT - 2), (DegreeStats{1, 1.0}));
  EXPECT_EQ(scanned(g, 5, Direction::Both), (DegreeStats{1, 9.0}));
}

TEST_P(NewestVersionDecides, SelfLoopCountsOnceInEveryDirection) {
  const Graph g = build([](Graph& g) { g.put(node(7)).put(node(8)).put(edge(1, 7, 7, 2.5f)); },
                        [](Graph& g) { g.put(edge(2, 7, 8, 1.0f)).put(edge(3, 8, 7, 0.5f)); });
  EXPECT_EQ(scanned(g, 7, Direction::Outgoing), (DegreeStats{2, 3.5}));
  EXPECT_EQ(scanned(g, 7, Direction::Incoming), (DegreeStats{2, 3.0}));
  EXPECT_EQ(scanned(g, 7, Direction::Both), (DegreeStats{3, 4.0}));
  for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    EXPECT_EQ(batch_degree(g, 7, d), scanned(g, 7, d).edge_count);
  }
}

TEST_P(NewestVersionDecides, WindowIsHalfOpen) {
  const Graph g = build(
      [](Graph& g) { g.put(node(1)).put(node(2)).put(node(3)).put(edge(1, 1, 2, 1.0f, 0, kT)); },
      [](Graph& g) { g.put(edge(2, 1, 3, 2.0f, kT, kOpen)).put(edge(3, 1, 3, 4.0f, kT + 1)); });
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing), (DegreeStats{1, 2.0}));
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing, kT - 1), (DegreeStats{1, 1.0}));
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing, kT + 1), (DegreeStats{2, 6.0}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, NewestVersionDecides,
                         ::testing::Values(Layout::ActiveOnly, Layout::FrozenOverSegment,
                                           Layout::ActiveOverSegment, Layout::TwoSegments));

TEST(ComputeDegreeStats, NodeDeletedInTheActiveMemtableCountsNoOlderEdges) {
  Graph g;
  g.put(node(1)).put(node(2)).put(node(3)).put(edge(1, 1, 2)).put(edge(2, 1, 3, 3.0f)).flush();
  g.put(DeleteNodeOp{1, 5}).put(DeleteEdgeOp{1, 5});
  // Edge 2 was left by the deletion (as an edge not valid at that moment would be), yet the
  // deleted node counts it from no source; its other end does not count it either.
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing), (DegreeStats{0, 0.0}));
  EXPECT_EQ(scanned(g, 3, Direction::Incoming), (DegreeStats{0, 0.0}));
  EXPECT_EQ(scanned(g, 2, Direction::Incoming), (DegreeStats{0, 0.0}));
}

TEST(ComputeDegreeStats, LabelFilterAndUnknownNodes) {
  Graph g;
  g.put(node(1)).put(node(2)).put(edge(1, 1, 2, 1.0f)).put(edge(2, 1, 2, 2.0f, 0, kOpen, kLikes));
  g.flush().put(edge(3, 1, 2, 4.0f, 0, kOpen, kLikes));
  const std::vector<uint32_t> likes{kLikes};
  const std::vector<uint32_t> none;
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing, kT, likes), (DegreeStats{2, 6.0}));
  EXPECT_EQ(scanned(g, 1, Direction::Outgoing, kT, none), (DegreeStats{0, 0.0}));
  EXPECT_EQ(scanned(g, 999, Direction::Both), (DegreeStats{0, 0.0}));
  // By name: an empty list is no filter, unknown names are dropped, only unknown ones match none.
  const ReadView v = g.view();
  EXPECT_EQ(node_degree_stats(v, 1, Direction::Outgoing, names({}), kT).edge_count, 3u);
  EXPECT_EQ(node_degree_stats(v, 1, Direction::Outgoing, names({"LIKES", "NOPE"}), kT).edge_count,
            2u);
  EXPECT_EQ(node_degree_stats(v, 1, Direction::Outgoing, names({"NOPE"}), std::nullopt),
            (DegreeStats{0, 0.0}));
  EXPECT_TRUE(compute_degrees_batch(v, std::vector<uint64_t>{1}, Direction::Outgoing,
                                    names({"NOPE"}), std::nullopt)
                  .empty());
  EXPECT_EQ(test_support::invalid_operation_of([&] {
              node_degree_stats(v, 1, Direction::Outgoing, names({""}), std::nullopt);
            }),
            "label token name must not be empty");
}

TEST(ScanDegreesBatch, SequentialWalkAndPerIdSearchAgree) {
  Graph g;
  constexpr uint64_t kNodes = 400;
  for (uint64_t n = 1; n <= kNodes; ++n) g.put(node(n));
  uint64_t edge_id = 0;
  for (uint64_t n = 1; n <= kNodes; ++n) {
    // n % 5 edges, two labels, one self loop on every seventh node, one expired edge in three.
    for (uint64_t k = 0; k < n % 5; ++k) {
      g.put(edge(++edge_id, n, (n * 7 + k) % kNodes + 1, 1.0f, 0, k == 2 ? kT : kOpen,
                 k % 2 == 0 ? kKnows : kLikes));
    }
    if (n % 7 == 0) g.put(edge(++edge_id, n, n));
  }
  g.flush();
  std::vector<uint64_t> all;
  for (uint64_t n = 0; n <= kNodes + 2; ++n) all.push_back(n);
  const ByteSpan index = component_bytes(g.segments().front()->adj_out_index);
  const uint64_t rows = read_u64_at(index, 0);
  ASSERT_TRUE(find_rows_in_sorted_table(index, 8, rows, 24, all.size(), all.front(), all.back()));
  const ReadView view = g.view();
  const SourceList list = source_list_of(view);
  for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    const DegreeMap walked = scan_degrees_batch(list, all, d, std::nullopt, kT);
    for (const uint64_t n : all) {
      const uint64_t expected = scanned(g, n, d).edge_count;
      const auto it = walked.find(n);
      EXPECT_EQ(it == walked.end() ? 0 : it->second, expected) << n;
      EXPECT_TRUE(it == walked.end() || it->second != 0);
      // Two ids are always searched one by one.
      const std::vector<uint64_t> pair{n, n + 1000};
      const DegreeMap searched = scan_degrees_batch(list, pair, d, std::nullopt, kT);
      EXPECT_EQ(searched.contains(n) ? searched.at(n) : 0, expected) << n;
    }
  }
  // Repeats and order do not matter.
  const std::vector<uint64_t> shuffled{14, 3, 14, 399, 3, 7};
  const std::vector<uint64_t> sorted{3, 7, 14, 399};
  EXPECT_EQ(scan_degrees_batch(list, shuffled, Direction::Both, std::nullopt, kT),
            scan_degrees_batch(list, sorted, Direction::Both, std::nullopt, kT));
}

TEST(ScanDegreesBatch, BothCountsAnEdgeBetweenTwoRequestedNodesForEach) {
  Graph g;
  g.put(node(1)).put(node(2)).put(edge(1, 1, 2)).flush().put(edge(2, 2, 1));
  const std::vector<uint64_t> ids{1, 2};
  const ReadView view = g.view();
  const SourceList list = source_list_of(view);
  EXPECT_EQ(scan_degrees_batch(list, ids, Direction::Both, std::nullopt, kT),
            (DegreeMap{{1, 2}, {2, 2}}));
  EXPECT_EQ(scan_degrees_batch(list, ids, Direction::Outgoing, std::nullopt, kT),
            (DegreeMap{{1, 1}, {2, 1}}));
}

TEST(PrunePolicies, EdgesToHiddenNeighboursLeaveCountsAndSums) {
  Graph g;
  constexpr uint32_t kHidden = 9;
  g.put(node(1, kHidden)).put(node(2)).put(node(3, kHidden));
  g.put(edge(1, 1, 2, 1.0f)).put(edge(2, 2, 3, 2.0f)).put(edge(3, 3, 2, 4.0f)).flush();
  g.put(edge(4, 2, 2, 8.0f)).put(edge(5, 3, 1, 1.0f)).put(node(4)).put(edge(6, 4, 3, 1.0f));
  g.policies["hide"] = ResolvedPrunePolicy{std::nullopt, std::nullopt, kHidden};
  const ReadView v = g.view();
  // Node 2 keeps only its self loop; the hidden node 3 itself is still answered.
  EXPECT_EQ(node_degree_stats(v, 2, Direction::Both, std::nullopt, std::nullopt),
            (DegreeStats{1, 8.0}));
  EXPECT_EQ(node_degree_stats(v, 3, Direction::Both, std::nullopt, std::nullopt),
            (DegreeStats{3, 7.0}));
  // Node 4's only edge leads to a hidden node: it leaves the result.
  const std::vector<uint64_t> ids{1, 2, 3, 4};
  EXPECT_EQ(as_map(compute_degrees_batch(v, ids, Direction::Both, std::nullopt, std::nullopt)),
            (DegreeMap{{1, 1}, {2, 1}, {3, 3}}));
  EXPECT_EQ(as_map(compute_degrees_batch(v, ids, Direction::Outgoing, std::nullopt, std::nullopt)),
            (DegreeMap{{1, 1}, {2, 1}, {3, 1}}));
}

// --- the degree cache ---

std::shared_ptr<const DegreeOverlay> overlay_of(const DegreeDeltaMap& deltas) {
  return merge_degree_deltas(new_degree_overlay(), deltas);
}

TEST(LookupDegreeSidecar, ClampsSumsAndZeroesWeightsOfZeroCounts) {
  Graph g;
  DegreeDeltaMap deltas;
  deltas[1] = {-3, 2, 1.5, 0.75, 0, 0.0, 0};                      // a negative count
  deltas[2] = {0, 1, 1e-17, 2.0, 0, 0.0, 0};                      // float residue, count 0
  deltas[3] = {int64_t{1} << 40, int64_t{0xFFFFFFFF}, 1, 1, 0, 0, 0};  // beyond u32
  deltas[4] = {1, 0, 1.0, 0.0, 0, 0.0, 1};                        // a bounded edge
  g.overlay = overlay_of(deltas);
  const ReadView view = g.view();
  const SourceList list = source_list_of(view);
  const DegreeOverlay* overlay = g.overlay.get();
  EXPECT_EQ(lookup_degree_sidecar(list, overlay, 1), (DegreeSummary{0.0, 0.75, 0.0, 0, 2, 0}));
  EXPECT_EQ(lookup_degree_sidecar(list, overlay, 2), (DegreeSummary{0.0, 2.0, 0.0, 0, 1, 0}));
  EXPECT_EQ(lookup_degree_sidecar(list, overlay, 3),
            (DegreeSummary{1.0, 1.0, 0.0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}));
  EXPECT_FALSE(lookup_degree_sidecar(list, overlay, 4).has_value());
  // The batch reader sums the same counts, whether it probes the overlay or lists it.
  for (const size_t batch : {1u, 1000u}) {
    DegreeCountsReader reader(list, overlay, batch);
    for (uint64_t id = 1; id <= 5; ++id) {
      const DegreeCounters c = deltas.contains(id) ? deltas.at(id) : DegreeCounters{};
      EXPECT_EQ(reader.next(id),
                (DegreeCounts{c.out_count, c.in_count, c.self_loop_count, c.bounded_edge_count}))
          << batch << " " << id;
    }
  }
  EXPECT_EQ(lookup_degree_sidecar(list, overlay, 5), DegreeSummary{});
  EXPECT_EQ(lookup_degree_sidecar(list, nullptr, 1), DegreeSummary{});
}

TEST(LookupDegreeSidecar, BothSubtractsSelfLoopsAndFloorsAtZero) {
  const DegreeSummary loop{2.0, 2.0, 2.0, 1, 1, 1};
  EXPECT_EQ(degree_from_summary(loop, Direction::Outgoing), (DegreeStats{1, 2.0}));
  EXPECT_EQ(degree_from_summary(loop, Direction::Incoming), (DegreeStats{1, 2.0}));
  EXPECT_EQ(degree_from_summary(loop, Direction::Both), (DegreeStats{1, 2.0}));
  // More self loops than the two counts hold (only damaged deltas give this).
  const DegreeSummary odd{1.0, 1.0, 5.0, 1, 0, 3};
  EXPECT_EQ(degree_from_summary(odd, Direction::Both), (DegreeStats{0, 0.0}));
  const DegreeSummary equal{1.0, 1.0, 5.0, 1, 1, 2};
  EXPECT_EQ(degree_from_summary(equal, Direction::Both), (DegreeStats{0, 0.0}));
  const DegreeSummary big{1.0, 2.0, 0.0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  EXPECT_EQ(degree_from_summary(big, Direction::Both).edge_count, uint64_t{0xFFFFFFFF} * 2);
}

TEST(LookupDegreeSidecar, SumsEverySourceAndDeclinesWithoutASidecar) {
  Graph g;
  g.put(node(1)).put(node(2)).put(edge(1, 1, 2)).flush();
  DegreeDeltaMap frozen_deltas;
  frozen_deltas[1] = {2, 0, 3.0, 0.0, 0, 0.0, 0};
  DegreeDeltaMap active_deltas;
  active_deltas[1] = {1, 1, 0.5, 0.25, 0, 0.0, 0};
  g.overlay = overlay_of(active_deltas);
  ReadView v = g.view();
  auto sources = std::make_shared<ReadSources>(*v.sources);
  sources->frozen_memtables.push_back(
      ImmutableMemtableSlot{new_memtable(), overlay_of(frozen_deltas), 0, 0, false});
  v.sources = sources;
  // The flushed segment's sidecar was written empty, so it adds nothing.
  ASSERT_TRUE(degree_sidecars_available(source_list_of(v)));
  EXPECT_EQ(lookup_degree_sidecar(source_list_of(v), v.degree_overlay.get(), 1),
            (DegreeSummary{3.5, 0.25, 0.0, 3, 1, 0}));
  // Without the segment's sidecar the cache answers nothing, for any node.
  auto copy = std::make_shared<SegmentView>();
  copy->segment_id = 99;
  sources->segments.push_back(copy);
  EXPECT_FALSE(degree_sidecars_available(source_list_of(v)));
  EXPECT_FALSE(lookup_degree_sidecar(source_list_of(v), v.degree_overlay.get(), 1).has_value());
  EXPECT_FALSE(lookup_degree_sidecar(source_list_of(v), v.degree_overlay.get(), 77).has_value());
}

TEST(ComputeDegreesBatch, CacheAnswersWhatItCoversAndScansTheRest) {
  Graph g;
  g.put(node(1)).put(node(2)).put(node(3));
  g.put(edge(1, 1, 2)).put(edge(2, 3, 2, 1.0f, 0, kT));  // the second ended long ago
  // The cache here says node 1 has five outgoing edges (deliberately not what the adjacency
  // holds) and declines node 3, whose edge is bounded.
  DegreeDeltaMap deltas;
  deltas[1] = {5, 0, 5.0, 0.0, 0, 0.0, 0};
  deltas[3] = {1, 0, 1.0, 0.0, 0, 0.0, 1};
  g.overlay = overlay_of(deltas);
  const ReadView v = g.view();
  const std::vector<uint64_t> ids{3, 1, 1, 2};
  EXPECT_EQ(as_map(compute_degrees_batch(v, ids, Direction::Outgoing, std::nullopt, std::nullopt)),
            (DegreeMap{{1, 5}}));
  // An instant, or a filter, always scans.
  EXPECT_EQ(as_map(compute_degrees_batch(v, ids, Direction::Outgoing, std::nullopt, kT - 1)),
            (DegreeMap{{1, 1}, {3, 1}}));
  EXPECT_EQ(as_map(compute_degrees_batch(v, ids, Direction::Outgoing, names({"KNOWS"}), std::nullopt)),
            (DegreeMap{{1, 1}}));
  EXPECT_EQ(node_degree_stats(v, 1, Direction::Outgoing, std::nullopt, std::nullopt),
            (DegreeStats{5, 5.0}));
  EXPECT_TRUE(compute_degrees_batch(v, {}, Direction::Outgoing, std::nullopt, std::nullopt).empty());

  // The same answers in the positions of ascending ids, 0 where no edge counts: from the cache
  // with the declined node scanned, and from the scans.
  using Degrees = std::vector<uint64_t>;
  const std::vector<uint64_t> ordered{1, 2, 3, 4};
  EXPECT_EQ(compute_degrees_in_order(v, ordered, Direction::Outgoing, std::nullopt, std::nullopt),
            (Degrees{5, 0, 0, 0}));
  EXPECT_EQ(compute_degrees_in_order(v, ordered, Direction::Outgoing, std::nullopt, kT - 1),
            (Degrees{1, 0, 1, 0}));
  EXPECT_EQ(compute_degrees_in_order(v, ordered, Direction::Incoming, std::nullopt, kT - 1),
            (Degrees{0, 2, 0, 0}));
  EXPECT_EQ(compute_degrees_in_order(v, ordered, Direction::Outgoing, names({"KNOWS"}), std::nullopt),
            (Degrees{1, 0, 0, 0}));
  EXPECT_EQ(compute_degrees_in_order(v, ordered, Direction::Outgoing, names({"NONE"}), std::nullopt),
            (Degrees{0, 0, 0, 0}));
  EXPECT_TRUE(compute_degrees_in_order(v, {}, Direction::Outgoing, std::nullopt, std::nullopt).empty());
  EXPECT_THROW(compute_degrees_in_order(v, ids, Direction::Outgoing, std::nullopt, std::nullopt),
               std::logic_error);
}

}  // namespace
}  // namespace quarvelle
