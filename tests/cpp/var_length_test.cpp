// The variable-length path runtime and its one-hop equivalent over a small in-memory graph: the
// search rules (edges never reused, nodes revisited, targets, reverse searches, zero hops),
// the caps at and one above their values, the choice of seeds and the fate of errors of the
// endpoint candidate requests, and the one-hop path against the general search.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph_row_exec/one_hop.h"
#include "graph_row_exec/var_length.h"
#include "graph_row_exec/var_length_reads.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::message_of;

// A graph of edges among nodes with, per alias, the set of nodes its pattern matches.
class FakeGraph : public VarLengthGraph {
 public:
  std::vector<ExpandedEdge> edges;
  std::map<std::string, std::set<uint64_t>> matches;
  std::set<uint64_t> hidden_edges;  // not visible at the epoch
  // Per alias: fail the candidate request with a corrupt record or a refusal of its own, or
  // report more than asked.
  std::set<std::string> corrupt_candidates;
  std::set<std::string> refused_candidates;
  std::set<std::string> broad_candidates;
  int candidate_requests = 0;
  int resolve_calls = 0;

  NodeCandidates node_candidates(const NormalizedNodePattern& pattern, uint64_t limit) override {
    ++candidate_requests;
    if (corrupt_candidates.contains(pattern.alias)) throw EngineError::corrupt_record("bad node page");
    if (refused_candidates.contains(pattern.alias)) throw EngineError::invalid_operation("node query refused");
    NodeCandidates out;
    for (uint64_t id : matches[pattern.alias]) {
      if (out.ids.size() == limit) {
        out.has_more = true;
        break;
      }
      out.ids.push_back(id);
    }
    if (broad_candidates.contains(pattern.alias)) out.has_more = true;
    return out;
  }

  absl::flat_hash_set<uint64_t> verify_endpoints(const NormalizedNodePattern& pattern,
                                                 std::span<const uint64_t> ids) override {
    absl::flat_hash_set<uint64_t> out;
    for (uint64_t id : ids) {
      if (matches[pattern.alias].contains(id)) out.insert(id);
    }
    return out;
  }

  std::vector<uint64_t> incident_edges(std::span<const uint64_t> nodes, Direction direction,
                                       const BoundVariableLengthPattern& piece, uint64_t max_frontier,
                                       uint64_t& peak) override {
    peak = std::max<uint64_t>(peak, nodes.size());
    if (nodes.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece);
    std::set<uint64_t> ids;
    const std::set<uint64_t> in(nodes.begin(), nodes.end());
    for (const ExpandedEdge& e : edges) {
      if (piece.label_ids && !std::binary_search(piece.label_ids->begin(), piece.label_ids->end(), e.label)) continue;
      const bool out_hit = in.contains(e.from), in_hit = in.contains(e.to);
      if ((direction == Direction::Outgoing && out_hit) || (direction == Direction::Incoming && in_hit) ||
          (direction == Direction::Both && (out_hit || in_hit))) {
        ids.insert(e.edge_id);
      }
    }
    peak = std::max<uint64_t>(peak, ids.size());
    if (ids.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece);
    return {ids.begin(), ids.end()};
  }

  std::vector<ExpandedEdge> resolve_edges(std::span<const uint64_t> ids,
                                      const BoundVariableLengthPattern& piece) override {
    ++resolve_calls;
    std::vector<ExpandedEdge> out;
    for (uint64_t id : ids) {
      for (const ExpandedEdge& e : edges) {
        if (e.edge_id != id || hidden_edges.contains(id)) continue;
        if (piece.label_ids && !std::binary_search(piece.label_ids->begin(), piece.label_ids->end(), e.label)) continue;
        out.push_back(e);
      }
    }
    return out;
  }

  std::vector<EdgeOccurrence> one_hop_occurrences(const BoundVariableLengthPattern& piece,
                                                       std::span<const BindingRow> rows, uint64_t max_frontier,
                                                       uint64_t& peak) override {
    if (piece.filter.is_match_none() || (piece.label_ids && piece.label_ids->empty())) return {};
    std::vector<uint64_t> ids;
    for (const ExpandedEdge& e : edges) ids.push_back(e.edge_id);
    std::sort(ids.begin(), ids.end());
    std::vector<EdgeOccurrence> out;
    for (const ExpandedEdge& e : resolve_edges(ids, piece)) {
      if (piece.direction != Direction::Incoming) out.push_back({e, e.from, e.to});
      if (piece.direction == Direction::Incoming || (piece.direction == Direction::Both && e.from != e.to)) {
        out.push_back({e, e.to, e.from});
      }
    }
    (void)rows;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.start, a.end, a.edge.edge_id) < std::tie(b.start, b.end, b.edge.edge_id);
    });
    peak = std::max<uint64_t>(peak, out.size());
    if (out.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece);
    return out;
  }
};

// Aliases a (node 0), b (node 1), path p, relationship r; the piece's slots follow the flags.
struct Fixture {
  BindingSchema schema;
  BoundGraphPattern pattern;
  BoundVariableLengthPattern piece;
  FakeGraph graph;
  uint64_t frontier_peak = 0;
  uint64_t paths_enumerated = 0;
  VarLengthCounters counters{frontier_peak, paths_enumerated};
  GraphRowExplainBuilder notes;
  VarLengthLimits limits;

  explicit Fixture(bool same_alias = false) {
    schema.add_slot(BindingSlotKind::Node, "a", "a", true);
    schema.add_slot(BindingSlotKind::Node, "b", "b", true);
    schema.add_slot(BindingSlotKind::Path, "p", "p", true);
    schema.add_slot(BindingSlotKind::Edge, "r", "r", true);
    schema.add_slot(BindingSlotKind::HiddenOccurrence, "h", std::nullopt, false);
    for (const char* alias : {"a", "b"}) {
      NormalizedNodePattern node;
      node.alias = alias;
      node.slot = {pattern.nodes.size(), BindingSlotKind::Node};
      node.query.label_filter.kind = ResolvedLabelFilter::Kind::Labels;  // anchored
      pattern.node_index[alias] = pattern.nodes.size();
      pattern.nodes.push_back(node);
    }
    piece.from_alias = "a";
    piece.to_alias = same_alias ? "a" : "b";
    piece.from_slot = {0, BindingSlotKind::Node};
    piece.to_slot = {same_alias ? 0u : 1u, BindingSlotKind::Node};
    piece.path_alias = "p";
    piece.path_slot = BindingSlot{0, BindingSlotKind::Path};
    piece.piece_position = 1;
    limits.max_frontier = 1000;
    limits.max_paths_per_start = 1000;
    limits.max_intermediate_bindings = 100000;
  }

  void unanchor(const std::string& alias) {
    pattern.nodes[pattern.node_index[alias]].query.label_filter.kind = ResolvedLabelFilter::Kind::Unfiltered;
  }

  BindingRow row(std::optional<uint64_t> a = {}, std::optional<uint64_t> b = {}) const {
    BindingRow r(schema.counts());
    if (a) bind_node_slot(r.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(*a));
    if (b) bind_node_slot(r.nodes, 1, BindingSlotKind::Node, BoundNode::id_only(*b));
    return r;
  }

  VarLengthCall call(bool first_row_only = false) {
    return VarLengthCall{graph, pattern, limits, counters, first_row_only, &notes};
  }

  std::vector<BindingRow> run(std::vector<BindingRow> rows, bool first_row_only = false) {
    return run_variable_length_paths(call(first_row_only), piece, std::move(rows));
  }
  std::vector<BindingRow> search(std::vector<BindingRow> rows) {
    const uint64_t n = rows.size();
    return search_variable_length_paths(call(), piece, std::move(rows), n);
  }
};

// "a,b|nodes|edges" of each row: the endpoint ids and the path, or "-" where absent.
std::vector<std::string> describe(const std::vector<BindingRow>& rows) {
  std::vector<std::string> out;
  for (const BindingRow& r : rows) {
    auto node = [&](size_t i) {
      return r.nodes[i].state == SlotState::Bound ? std::to_string(r.nodes[i].value.id) : std::string("-");
    };
    std::string text = node(0) + "," + node(1);
    if (r.paths[0].state == SlotState::Bound) {
      text += fmt::format("|{}|{}", fmt::join(r.paths[0].value.node_ids, " "), fmt::join(r.paths[0].value.edge_ids, " "));
    }
    if (r.edges[0].state == SlotState::Bound) text += fmt::format("|r={}", r.edges[0].value.id);
    out.push_back(text);
  }
  return out;
}

std::string last_note(const Fixture& f) {
  EXPECT_FALSE(f.notes.items.empty());
  if (f.notes.items.empty()) return "";
  EXPECT_EQ(f.notes.items.back().kind, "VariableLengthPathRuntime");
  return f.notes.items.back().detail;
}

// Every edge-simple walk of min..max hops from `start` (to `target` when given), with both ends
// in their alias sets, sorted as the runtime orders one seed's paths.
std::vector<std::string> brute_force(const FakeGraph& g, uint64_t start, std::optional<uint64_t> target,
                                     Direction dir, unsigned min_hops, unsigned max_hops) {
  struct Path {
    std::vector<uint64_t> nodes, edges;
  };
  std::vector<Path> found;
  std::vector<Path> stack{{{start}, {}}};
  while (!stack.empty()) {
    Path p = stack.back();
    stack.pop_back();
    const uint64_t last = p.nodes.back();
    if (p.edges.size() >= min_hops && (!target || last == *target) && g.matches.at("b").contains(last)) {
      found.push_back(p);
    }
    if (p.edges.size() == max_hops) continue;
    for (const ExpandedEdge& e : g.edges) {
      if (g.hidden_edges.contains(e.edge_id) || std::find(p.edges.begin(), p.edges.end(), e.edge_id) != p.edges.end()) continue;
      std::vector<uint64_t> next;
      if (dir != Direction::Incoming && e.from == last) next.push_back(e.to);
      if (dir != Direction::Outgoing && e.to == last && !(dir == Direction::Both && e.from == e.to)) next.push_back(e.from);
      for (uint64_t n : next) {
        Path q = p;
        q.nodes.push_back(n);
        q.edges.push_back(e.edge_id);
        stack.push_back(q);
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const Path& x, const Path& y) {
    return std::forward_as_tuple(x.edges.size(), x.nodes, x.edges) < std::forward_as_tuple(y.edges.size(), y.nodes, y.edges);
  });
  std::vector<std::string> out;
  for (const Path& p : found) {
    out.push_back(fmt::format("{},{}|{}|{}", p.nodes.front(), p.nodes.back(), fmt::join(p.nodes, " "), fmt::join(p.edges, " ")));
  }
  return out;
}

void random_graph(FakeGraph& g, std::mt19937_64& rng, int nodes, int edges) {
  for (int i = 0; i < edges; ++i) {
    const uint64_t from = rng() % nodes + 1, to = rng() % nodes + 1;  // self loops and parallels allowed
    g.edges.push_back(ExpandedEdge{.edge_id = 100 + static_cast<uint64_t>(i), .from = from, .to = to, .label = static_cast<uint32_t>(rng() % 2 + 1)});
    if (rng() % 8 == 0) g.hidden_edges.insert(100 + i);
  }
  for (int n = 1; n <= nodes; ++n) {
    g.matches["a"].insert(n);
    if (rng() % 4 != 0) g.matches["b"].insert(n);
  }
}

// Forward from a bound start, with and without a bound end, against brute force on random
// multigraphs with cycles, self loops and parallel edges in every direction.
TEST(VarLengthSearch, MatchesBruteForceOnRandomGraphs) {
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 60; ++round) {
    Fixture f;
    random_graph(f.graph, rng, 5, 8);
    f.piece.direction = static_cast<Direction>(rng() % 3);
    f.piece.min_hops = static_cast<uint8_t>(rng() % 3);
    f.piece.max_hops = static_cast<uint8_t>(f.piece.min_hops + rng() % 3);
    if (f.piece.min_hops == 1 && f.piece.max_hops == 1) f.piece.max_hops = 2;
    const uint64_t start = rng() % 5 + 1;
    const std::optional<uint64_t> target = rng() % 2 ? std::optional<uint64_t>(rng() % 5 + 1) : std::nullopt;
    SCOPED_TRACE(fmt::format("round {} dir {} hops {}..{} start {} target {}", round, static_cast<int>(f.piece.direction),
                             f.piece.min_hops, f.piece.max_hops, start, target ? *target : 0));
    EXPECT_EQ(describe(f.run({f.row(start, target)})),
              brute_force(f.graph, start, target, f.piece.direction, f.piece.min_hops, f.piece.max_hops));
  }
}

TEST(VarLengthSearch, CyclesRevisitNodesButNeverReuseAnEdge) {
  Fixture f;
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2}, {.edge_id = 11, .from = 2, .to = 1}, {.edge_id = 12, .from = 1, .to = 1}};
  f.graph.matches = {{"a", {1, 2}}, {"b", {1, 2}}};
  f.piece.min_hops = 1;
  f.piece.max_hops = 4;
  EXPECT_EQ(describe(f.run({f.row(1)})),
            (std::vector<std::string>{"1,1|1 1|12", "1,2|1 2|10", "1,2|1 1 2|12 10", "1,1|1 2 1|10 11",
                                      "1,1|1 1 2 1|12 10 11", "1,1|1 2 1 1|10 11 12"}));
  // Undirected: the self loop is one step from its node, not two.
  f.piece.direction = Direction::Both;
  f.piece.min_hops = 0;
  f.piece.max_hops = 2;
  const auto rows = describe(f.run({f.row(1, 1)}));
  EXPECT_EQ(rows, (std::vector<std::string>{"1,1|1|", "1,1|1 1|12", "1,1|1 2 1|10 11", "1,1|1 2 1|11 10"}));
}

// A start-unbound row with a bound end searches backwards from the end and still reports paths
// from start to end; with one unbound alias on both ends only cycles bind.
TEST(VarLengthSearch, ReverseSearchAndSharedEndpointSlot) {
  Fixture f;
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2}, {.edge_id = 11, .from = 2, .to = 3}, {.edge_id = 12, .from = 3, .to = 1}};
  f.graph.matches = {{"a", {1, 2, 3}}, {"b", {1, 2, 3}}};
  f.piece.min_hops = 1;
  f.piece.max_hops = 2;
  EXPECT_EQ(describe(f.run({f.row(std::nullopt, 3)})),
            (std::vector<std::string>{"2,3|2 3|11", "1,3|1 2 3|10 11"}));
  EXPECT_EQ(f.counters.frontier_peak, 1u);

  Fixture cycle(/*same_alias=*/true);
  cycle.graph = f.graph;
  cycle.piece.min_hops = 1;
  cycle.piece.max_hops = 3;
  EXPECT_EQ(describe(cycle.run({cycle.row()})),
            (std::vector<std::string>{"1,-|1 2 3 1|10 11 12", "2,-|2 3 1 2|11 12 10", "3,-|3 1 2 3|12 10 11"}));
}

TEST(VarLengthSearch, ZeroHopsBindBothEndsToTheSeed) {
  Fixture f;
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2, .label = 1}};
  f.graph.matches = {{"a", {1, 2}}, {"b", {2}}};
  f.piece.min_hops = 0;
  f.piece.max_hops = 0;
  // The seed itself must satisfy the far side's pattern.
  EXPECT_TRUE(f.run({f.row(1)}).empty());
  EXPECT_EQ(describe(f.run({f.row(2)})), (std::vector<std::string>{"2,2|2|"}));
  // No edge can follow, yet zero hops remain.
  f.piece.max_hops = 3;
  f.piece.label_ids = std::vector<uint32_t>{};
  EXPECT_EQ(describe(f.run({f.row(2)})), (std::vector<std::string>{"2,2|2|"}));
  f.piece.label_ids.reset();
  f.piece.filter = NormalizedEdgeFilter::match_none();
  EXPECT_EQ(describe(f.run({f.row(2)})), (std::vector<std::string>{"2,2|2|"}));
  f.piece.filter = NormalizedEdgeFilter::match_all();
  EXPECT_EQ(describe(f.run({f.row(1)})), (std::vector<std::string>{"1,2|1 2|10"}));
}

// A star of `leaves` out-edges from node 1 searched 1..2 hops: `leaves` paths, one start, a
// frontier of `leaves` entries. Each cap passes at that count and fails one below it.
struct CapCase {
  std::string cap;
  std::string error;
};

class VarLengthCaps : public testing::TestWithParam<CapCase> {};

TEST_P(VarLengthCaps, PassesAtTheCountAndFailsOneBelow) {
  constexpr uint64_t kLeaves = 4;
  auto make = [&](uint64_t value) {
    auto f = std::make_unique<Fixture>();
    for (uint64_t i = 0; i < kLeaves; ++i) f->graph.edges.push_back({.edge_id = 10 + i, .from = 1, .to = 2 + i});
    f->graph.matches = {{"a", {1}}, {"b", {2, 3, 4, 5}}};
    f->piece.max_hops = 2;
    if (GetParam().cap == "max_frontier") f->limits.max_frontier = value;
    if (GetParam().cap == "max_paths_per_start") f->limits.max_paths_per_start = value;
    if (GetParam().cap == "max_intermediate_bindings") f->limits.max_intermediate_bindings = value;
    return f;
  };
  auto at = make(kLeaves);
  EXPECT_EQ(at->run({at->row(1)}).size(), kLeaves);
  auto below = make(kLeaves - 1);
  EXPECT_EQ(message_of([&] { below->run({below->row(1)}); }), GetParam().error);
  EXPECT_EQ(below->notes.items.size(), 0u) << "no note on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Caps, VarLengthCaps,
    testing::Values(
        CapCase{"max_frontier", "invalid operation: graph row max_frontier exceeded configured cap 3; path=p; piece_index=1"},
        CapCase{"max_paths_per_start",
                "invalid operation: graph row max_paths_per_start exceeded configured cap 3; path=p; piece_index=1"},
        CapCase{"max_intermediate_bindings",
                "invalid operation: graph row max_intermediate_bindings exceeded configured cap 3; path=p; piece_index=1"}),
    [](const auto& info) { return info.param.cap; });

// A search whose paths can only overflow the row cap stops when it would hold one path more
// than the cap: here before the second hop is read.
TEST(VarLengthSearch, OversizedFanOutStopsBeforeTheNextHop) {
  Fixture f;
  for (uint64_t i = 0; i < 4; ++i) {
    f.graph.edges.push_back({.edge_id = 10 + i, .from = 1, .to = 2 + i});
    f.graph.edges.push_back({.edge_id = 20 + i, .from = 2 + i, .to = 9});
  }
  f.graph.matches = {{"a", {1}}, {"b", {2, 3, 4, 5, 9}}};
  f.piece.max_hops = 2;
  f.limits.max_intermediate_bindings = 3;
  EXPECT_EQ(message_of([&] { f.run({f.row(1)}); }),
            "invalid operation: graph row max_intermediate_bindings exceeded configured cap 3; path=p; piece_index=1");
  EXPECT_EQ(f.graph.resolve_calls, 1);
  // Only one row wanted: the search runs on and the first row comes back.
  f.graph.resolve_calls = 0;
  EXPECT_EQ(f.run({f.row(1)}, /*first_row_only=*/true).size(), 1u);
  EXPECT_EQ(f.graph.resolve_calls, 2);
}

// Two parallel edges reach node 2, which has two edges on: the second hop's frontier holds four
// entries over one distinct node and two edge ids. Four entries pass a max_frontier of 4; a cap of
// 3 fails while the entries are made, though the nodes and the ids fit it.
TEST(VarLengthSearch, FrontierEntriesCountAgainstMaxFrontier) {
  for (const uint64_t cap : {4u, 3u}) {
    Fixture f;
    f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2},
                     {.edge_id = 11, .from = 1, .to = 2},
                     {.edge_id = 12, .from = 2, .to = 3},
                     {.edge_id = 13, .from = 2, .to = 4}};
    f.graph.matches = {{"a", {1}}, {"b", {2, 3, 4}}};
    f.piece.max_hops = 2;
    f.limits.max_frontier = cap;
    std::vector<BindingRow> rows;
    const std::string error = message_of([&] { rows = f.run({f.row(1)}); });
    if (cap == 4) {
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(rows.size(), 6u);
      EXPECT_EQ(f.counters.frontier_peak, 4u);
    } else {
      EXPECT_EQ(error, "invalid operation: graph row max_frontier exceeded configured cap 3; path=p; piece_index=1");
    }
  }
}

// Caps at the largest value hold what the search finds and no more: nothing is sized by them.
TEST(VarLengthSearch, LargestCapsSizeNothing) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const unsigned max_hops : {1u, 2u}) {
    Fixture f;
    f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2}, {.edge_id = 11, .from = 2, .to = 1}};
    f.graph.matches = {{"a", {1, 2}}, {"b", {1, 2}}};
    f.piece.max_hops = static_cast<uint8_t>(max_hops);
    f.limits = VarLengthLimits{kMax, kMax, kMax, true};
    const std::vector<std::string> expected =
        max_hops == 1 ? std::vector<std::string>{"1,2|1 2|10", "2,1|2 1|11"}
                      : std::vector<std::string>{"1,2|1 2|10", "1,1|1 2 1|10 11", "2,1|2 1|11", "2,2|2 1 2|11 10"};
    EXPECT_EQ(describe(f.run({f.row()})), expected) << max_hops;
    EXPECT_EQ(f.run({f.row()}, /*first_row_only=*/true).size(), 1u) << max_hops;
  }
}

TEST(VarLengthSearch, MaxFrontierZeroFailsEverySearch) {
  Fixture f;
  f.limits.max_frontier = 0;
  f.piece.path_alias.reset();
  f.piece.path_slot.reset();
  f.piece.max_hops = 2;
  EXPECT_EQ(message_of([&] { f.run({f.row(1)}); }),
            "invalid operation: graph row max_frontier exceeded configured cap 0; path=variable_length_piece_1; piece_index=1");
  EXPECT_EQ(f.counters.frontier_peak, 1u);
}

// Neither endpoint bound: which side seeds the search, and which errors of the two candidate
// requests survive. Only the over-cap refusal of one side is dropped when the other side fits.
struct SeedCase {
  std::string name;
  bool from_anchored, to_anchored, full_scan;
  std::string from_fault, to_fault;  // "", "broad", "corrupt" or "refused"
  std::string expect;                // "forward", "reverse" or the error text
};

class VarLengthSeeds : public testing::TestWithParam<SeedCase> {};

TEST_P(VarLengthSeeds, ChooseTheSideAndKeepRealErrors) {
  const SeedCase& c = GetParam();
  Fixture f;
  // Starts {1, 2} and ends {3, 4}: edges 1->3 and 2->4. Equal lists: forward.
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 3}, {.edge_id = 11, .from = 2, .to = 4}};
  f.graph.matches = {{"a", {1, 2}}, {"b", {3, 4}}};
  f.piece.max_hops = 2;
  if (!c.from_anchored) f.unanchor("a");
  if (!c.to_anchored) f.unanchor("b");
  f.limits.allow_full_scan = c.full_scan;
  for (auto [alias, fault] : {std::pair{"a", c.from_fault}, std::pair{"b", c.to_fault}}) {
    if (fault == "broad") f.graph.broad_candidates.insert(alias);
    if (fault == "corrupt") f.graph.corrupt_candidates.insert(alias);
    if (fault == "refused") f.graph.refused_candidates.insert(alias);
  }
  std::vector<BindingRow> rows;
  const std::string error = message_of([&] { rows = f.run({f.row()}); });
  if (c.expect == "forward" || c.expect == "reverse") {
    ASSERT_EQ(error, "no error");
    EXPECT_EQ(describe(rows), (std::vector<std::string>{"1,3|1 3|10", "2,4|2 4|11"}));
    // A reverse search counts its seeds from the end side; both sides have two candidates.
    EXPECT_NE(last_note(f).find("starts_considered=2"), std::string::npos);
  } else {
    EXPECT_EQ(error, c.expect);
  }
}

const std::string kCorrupt = "corrupt record: bad node page";
const std::string kCap = "invalid operation: graph row max_frontier exceeded configured cap 1000; path=p; piece_index=1";
// An InvalidOperation of the request itself, not the max_frontier refusal: it is no reason to
// take the other side instead.
const std::string kRefused = "invalid operation: node query refused";

INSTANTIATE_TEST_SUITE_P(
    Seeds, VarLengthSeeds,
    testing::Values(
        SeedCase{"both_anchored", true, true, false, "", "", "forward"},
        SeedCase{"start_broad_end_fits", true, true, false, "broad", "", "reverse"},
        SeedCase{"end_broad_start_fits", true, true, false, "", "broad", "forward"},
        SeedCase{"both_broad", true, true, false, "broad", "broad", kCap},
        SeedCase{"start_corrupt", true, true, false, "corrupt", "", kCorrupt},
        SeedCase{"end_corrupt_start_fits", true, true, false, "", "corrupt", kCorrupt},
        SeedCase{"start_broad_end_corrupt", true, true, false, "broad", "corrupt", kCorrupt},
        SeedCase{"end_refused_start_fits", true, true, false, "", "refused", kRefused},
        SeedCase{"start_broad_end_refused", true, true, false, "broad", "refused", kRefused},
        SeedCase{"only_start_anchored", true, false, false, "", "", "forward"},
        SeedCase{"only_end_anchored", false, true, false, "", "", "reverse"},
        SeedCase{"only_start_anchored_broad", true, false, false, "broad", "", kCap},
        SeedCase{"unanchored_full_scan", false, false, true, "", "", "forward"},
        SeedCase{"full_scan_one_side_too_broad", true, false, true, "", "broad", "forward"},
        SeedCase{"unanchored", false, false, false, "", "",
                 "invalid operation: graph row variable-length pattern requires an anchor or allow_full_scan=true"}),
    [](const auto& info) { return info.param.name; });

TEST(VarLengthSearch, SmallerCandidateListSeedsTheSearch) {
  Fixture f;
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 3}, {.edge_id = 11, .from = 2, .to = 3}};
  f.graph.matches = {{"a", {1, 2}}, {"b", {3}}};
  f.piece.max_hops = 2;
  EXPECT_EQ(describe(f.run({f.row()})), (std::vector<std::string>{"1,3|1 3|10", "2,3|2 3|11"}));
  EXPECT_NE(last_note(f).find("starts_considered=1"), std::string::npos) << last_note(f);
}

TEST(VarLengthSearch, NotesOfEmptyNullCachedAndFirstRowCalls) {
  Fixture f;
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2}, {.edge_id = 11, .from = 1, .to = 3}};
  f.graph.matches = {{"a", {1}}, {"b", {2, 3}}};
  f.piece.max_hops = 2;
  EXPECT_TRUE(f.run({}).empty());
  EXPECT_EQ(last_note(f), "piece_index=1; path=p; left_rows=0; output_rows=0; skipped_due_to_empty_frontier=true");

  BindingRow null_start = f.row();
  bind_null_slot(null_start.slots(), f.schema, 0, BindingSlotKind::Node);
  EXPECT_TRUE(f.run({null_start}).empty());
  EXPECT_EQ(last_note(f), "piece_index=1; path=p; output_rows=0; skipped_due_to_null_required_endpoint=true");

  EXPECT_EQ(describe(f.run({f.row(1), null_start, f.row(1)})),
            (std::vector<std::string>{"1,2|1 2|10", "1,3|1 3|11", "1,2|1 2|10", "1,3|1 3|11"}));
  EXPECT_EQ(last_note(f),
            "piece_index=1; path=p; left_rows=3; starts_considered=2; distinct_search_groups=1; search_cache_hits=1; "
            "output_rows=4; min_hops=1; max_hops=2; direction=Outgoing; relationship_simple=true; max_frontier=1000; "
            "max_paths_per_start=1000; source_verification=latest_visible_edges_and_endpoints");
  EXPECT_EQ(f.counters.paths_enumerated, 2u);

  EXPECT_EQ(describe(f.run({f.row(1), f.row(1)}, /*first_row_only=*/true)), (std::vector<std::string>{"1,2|1 2|10"}));
}

TEST(VarLengthSearch, EndpointSlotErrors) {
  Fixture f;
  f.piece.max_hops = 2;
  f.piece.to_slot = {7, BindingSlotKind::Node};
  EXPECT_EQ(message_of([&] { f.run({f.row(1)}); }), "invalid operation: graph row node slot 7 is out of bounds");
  f.piece.to_slot = {0, BindingSlotKind::Path};
  EXPECT_EQ(message_of([&] { f.run({f.row(1)}); }),
            "invalid operation: graph row binding slot has kind Path, expected Node");
  f.piece.to_slot = {1, BindingSlotKind::Node};
  f.piece.to_alias = "zz";
  EXPECT_EQ(message_of([&] { f.run({f.row(1)}); }), "invalid operation: graph row runtime is missing node alias 'zz'");
}

// The one-hop path gives the rows of the general search, in the same order, for bound starts,
// bound ends, both and neither (start candidates no more than end candidates), in every
// direction, with the relationship bound.
TEST(OneHopEquivalent, SameRowsAndOrderAsTheSearch) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 80; ++round) {
    Fixture f;
    random_graph(f.graph, rng, 5, 9);
    f.graph.matches["a"] = {1, 2};
    f.graph.matches["b"].insert({3, 4});  // no fewer end candidates than starts: a forward search
    f.piece.direction = static_cast<Direction>(rng() % 3);
    f.piece.min_hops = f.piece.max_hops = 1;
    if (rng() % 2) {
      f.piece.edge_alias = "r";
      f.piece.edge_slot = BindingSlot{0, BindingSlotKind::Edge};
    }
    if (rng() % 3 == 0) f.piece.label_ids = std::vector<uint32_t>{2};
    std::vector<BindingRow> rows;
    // A bound endpoint came from an earlier step of the same alias, so it satisfies the alias.
    const auto pick = [&](const std::set<uint64_t>& ids) -> std::optional<uint64_t> {
      if (rng() % 2) return std::nullopt;
      return *std::next(ids.begin(), static_cast<std::ptrdiff_t>(rng() % ids.size()));
    };
    for (int i = 0; i < 4; ++i) rows.push_back(f.row(pick(f.graph.matches["a"]), pick(f.graph.matches["b"])));
    std::string trace = fmt::format("round {} dir {} rows", round, static_cast<int>(f.piece.direction));
    for (const auto& d : describe(rows)) trace += " " + d;
    for (const auto& e : f.graph.edges) trace += fmt::format(" e{}:{}->{}{}", e.edge_id, e.from, e.to, f.graph.hidden_edges.contains(e.edge_id) ? "h" : "");
    trace += fmt::format(" b={}", fmt::join(f.graph.matches["b"], ","));
    SCOPED_TRACE(trace);
    const auto one_hop = describe(f.run(rows));
    EXPECT_NE(last_note(f).find("one_hop_fixed_equivalent=true"), std::string::npos);
    EXPECT_EQ(one_hop, describe(f.search(rows)));
  }
}

TEST(OneHopEquivalent, NotesAndPerRowCap) {
  Fixture f;
  f.graph.edges = {{.edge_id = 10, .from = 1, .to = 2}, {.edge_id = 11, .from = 1, .to = 3}};
  f.graph.matches = {{"a", {1}}, {"b", {2, 3}}};
  f.piece.path_alias.reset();
  f.piece.path_slot.reset();
  f.piece.edge_alias = "r";
  f.piece.edge_slot = BindingSlot{0, BindingSlotKind::Edge};
  EXPECT_EQ(describe(f.run({f.row(1), f.row(1, 3), f.row(4)})),
            (std::vector<std::string>{"1,2|r=10", "1,3|r=11", "1,3|r=11"}));
  EXPECT_EQ(last_note(f),
            "piece_index=1; path=r; one_hop_fixed_equivalent=true; output_rows=3; edge_alias=true; path_alias=false; "
            "direction=Outgoing; source_verification=latest_visible_edges_and_endpoints");
  EXPECT_EQ(f.counters.paths_enumerated, 3u);
  // Two edges leave node 1 for one row: a cap of 2 passes (two rows), 1 fails.
  f.limits.max_paths_per_start = 2;
  EXPECT_EQ(f.run({f.row(1), f.row(1)}).size(), 4u);
  f.limits.max_paths_per_start = 1;
  EXPECT_EQ(message_of([&] { f.run({f.row(1)}); }),
            "invalid operation: graph row max_paths_per_start exceeded configured cap 1; path=r; piece_index=1");

  f.piece.label_ids = std::vector<uint32_t>{};
  EXPECT_TRUE(f.run({f.row(1)}).empty());
  EXPECT_EQ(last_note(f), "piece_index=1; path=r; one_hop_fixed_equivalent=true; output_rows=0");
}

// --- over a read view: segments, frozen and active memtables ---

constexpr int64_t kEpoch = 1'000'000;
constexpr uint32_t kPerson = 1;
constexpr uint32_t kKnows = 1;

WalOp person(uint64_t id) {
  NodeRecord r;
  r.id = id;
  const std::vector<uint32_t> labels{kPerson};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  return WalOp(r);
}

EdgeRecord knows(uint64_t id, uint64_t from, uint64_t to, int64_t valid_from = 0, int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = kKnows;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

// 1 -> 2 -> 3 -> 4 across the three tiers, and from 1: 5 valid from the epoch on, 6 valid until
// the epoch, 7 deleted in the active memtable, and 8 over an edge deleted there.
class ViewWorld : public test_support::TieredWorld {
 public:
  ViewWorld() : TieredWorld({{"Person", kPerson}}, {{"KNOWS", kKnows}}) {
    for (uint64_t id = 1; id <= 8; ++id) put(id <= 4 ? Segment : Frozen, person(id));
    edges(Segment, {knows(10, 1, 2), knows(14, 1, 8)});
    edges(Frozen, {knows(11, 2, 3), knows(15, 1, 5, kEpoch), knows(16, 1, 6, 0, kEpoch), knows(17, 1, 7)});
    edges(Active, {knows(12, 3, 4)});
    put(Active, WalOp(DeleteNodeOp{7, 50}));
    put(Active, WalOp(DeleteEdgeOp{14, 50}));
  }
};

TEST(VarLengthOverAView, EdgesAreLatestVisibleAndValidAtTheEpoch) {
  ViewWorld w;
  const ReadView view = w.view();
  LoweredGraphRowQuery query;
  std::vector<IndexStateReport> reports;
  GraphRowExecStats stats;
  const GraphRowExecContext ctx{view, query, kEpoch, std::nullopt, reports, stats, nullptr, nullptr};
  ExecVarLengthGraph graph(ctx);
  Fixture f;
  f.limits.max_frontier = query.options.max_frontier;
  f.piece.min_hops = 1;
  f.piece.max_hops = 3;
  // Both aliases match every Person: an anchored label filter, verified against the nodes.
  for (auto& node : f.pattern.nodes) {
    const std::vector<uint32_t> labels{kPerson};
    node.query.label_filter.labels = NodeLabelSet::from_sorted_unchecked(labels);
    node.query.single_label_id = kPerson;
  }
  VarLengthCall call{graph, f.pattern, f.limits, f.counters, false, &f.notes};
  EXPECT_EQ(describe(run_variable_length_paths(call, f.piece, {f.row(1)})),
            (std::vector<std::string>{"1,2|1 2|10", "1,5|1 5|15", "1,3|1 2 3|10 11", "1,4|1 2 3 4|10 11 12"}));
  // Backwards from 4 with the start unbound; and with neither bound, seeded by node queries.
  EXPECT_EQ(describe(run_variable_length_paths(call, f.piece, {f.row(std::nullopt, 4)})),
            (std::vector<std::string>{"3,4|3 4|12", "2,4|2 3 4|11 12", "1,4|1 2 3 4|10 11 12"}));
  const auto all = describe(run_variable_length_paths(call, f.piece, {f.row()}));
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(all.front(), "1,2|1 2|10");

  // The one-hop path reads the same edges for rows with and without bound endpoints; rows that
  // bind neither endpoint take the piece's own edge source, here its label.
  f.piece.min_hops = f.piece.max_hops = 1;
  f.piece.label_ids = std::vector<uint32_t>{kKnows};
  for (const auto& rows : {std::vector<BindingRow>{f.row(1), f.row(2, 3)}, std::vector<BindingRow>{f.row()}}) {
    const uint64_t n = rows.size();
    EXPECT_EQ(describe(run_variable_length_paths(call, f.piece, rows)),
              describe(search_variable_length_paths(call, f.piece, rows, n)));
  }
  EXPECT_EQ(describe(run_variable_length_paths(call, f.piece, {f.row(1)})),
            (std::vector<std::string>{"1,2|1 2|10", "1,5|1 5|15"}));
  // Without a label, rows that bind neither endpoint would need a full edge scan.
  f.piece.label_ids.reset();
  EXPECT_EQ(message_of([&] { run_variable_length_paths(call, f.piece, {f.row()}); }),
            "invalid operation: graph row required edge pattern requires an anchor or allow_full_scan=true");
}

TEST(VarLengthOverAView, FrontierCapMessagesNameThePiece) {
  ViewWorld w;
  const ReadView view = w.view();
  LoweredGraphRowQuery query;
  std::vector<IndexStateReport> reports;
  GraphRowExecStats stats;
  const GraphRowExecContext ctx{view, query, kEpoch, std::nullopt, reports, stats, nullptr, nullptr};
  ExecVarLengthGraph graph(ctx);
  Fixture f;
  f.piece.max_hops = 2;
  f.graph.matches.clear();
  for (auto& node : f.pattern.nodes) node.query.label_filter.kind = ResolvedLabelFilter::Kind::Unfiltered;
  // Node 1 has four incident edge ids at the view (10, 15, 16, 17; 14 is deleted): a cap of 4
  // passes, 3 fails in the incident collection.
  f.limits.max_frontier = 4;
  VarLengthCall call{graph, f.pattern, f.limits, f.counters, false, nullptr};
  EXPECT_EQ(message_of([&] { run_variable_length_paths(call, f.piece, {f.row(1)}); }), "no error");
  VarLengthLimits tight = f.limits;
  tight.max_frontier = 3;
  VarLengthCall tight_call{graph, f.pattern, tight, f.counters, false, nullptr};
  EXPECT_EQ(message_of([&] { run_variable_length_paths(tight_call, f.piece, {f.row(1)}); }),
            "invalid operation: graph row max_frontier exceeded configured cap 3; path=p; piece_index=1");
}

}  // namespace
}  // namespace quarvelle
