"""all_shortest_paths with a weight_field, with and without max_depth: every cheapest path over
memtables, segments and both, the tie tolerance, max_cost and max_paths, the hop bound choosing a
dearer route with fewer edges, directions, validity windows, prune policies and invalid weights;
and a comparison with NetworkX on small random graphs."""

import itertools
import math
import random
import re

import networkx as nx
import pytest

from quarvelle import QuarvelleError

from layout_graph import LayoutGraph

T = 5_000  # an epoch inside every open validity window written below
INVALID_WEIGHT = ("invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite "
                  "non-negative weights")


class Graph(LayoutGraph):
    """Weighted edges (a, b, w), valid from 0 unless told otherwise, written into the layout at
    once; with `prop` the weight is that property instead of the edge's own."""

    def edges(self, *triples, prop=None, **kw):
        kw.setdefault("valid_from", 0)

        def write(a, b, w):
            weight = {"weight": w} if prop is None else {"props": {prop: w}}
            return self.db.upsert_edge(self[a], self[b], "ROAD", **weight, **kw)

        made = self.each_edge(triples, write)
        self.done()
        return made


def routes(g, paths):
    return sorted("".join(g.names(p)) for p in paths)


BOUNDS = [None, 3]  # unbounded, and a hop bound every route below fits in


@pytest.mark.parametrize("max_depth", BOUNDS)
def test_every_cheapest_route_carries_the_best_cost(db, layout, max_depth):
    g = Graph(db, layout)
    g.nodes("s", "a", "b", "c", "t")
    g.edges(("s", "a", 1.0), ("a", "t", 2.0), ("s", "b", 2.0), ("b", "t", 1.0),
            ("s", "c", 1.0), ("c", "t", 2.5), ("s", "t", 3.5))
    paths = db.all_shortest_paths(g["s"], g["t"], weight_field="weight", at_epoch=T,
                                  max_depth=max_depth)
    assert routes(g, paths) == ["sat", "sbt"]
    assert [p.total_cost for p in paths] == [3.0, 3.0]
    assert all(len(p.edges) == len(p.nodes) - 1 for p in paths)
    # Against the edges the same routes come back from t.
    back = db.all_shortest_paths(g["t"], g["s"], weight_field="weight", at_epoch=T,
                                 direction="incoming", max_depth=max_depth)
    assert routes(g, back) == ["tas", "tbs"]
    assert db.all_shortest_paths(g["t"], g["s"], weight_field="weight", at_epoch=T,
                                 max_depth=max_depth) == []


def test_the_hop_bound_prefers_a_dearer_route_with_fewer_edges(db, layout):
    g = Graph(db, layout)
    g.nodes("s", "a", "b", "c", "t")
    g.edges(("s", "a", 1.0), ("a", "b", 1.0), ("b", "c", 1.0), ("c", "t", 1.0),
            ("s", "b", 2.5), ("b", "t", 2.5), ("s", "t", 9.0))

    def run(**kw):
        paths = db.all_shortest_paths(g["s"], g["t"], weight_field="weight", at_epoch=T, **kw)
        return routes(g, paths), {p.total_cost for p in paths}

    assert run() == (["sabct"], {4.0})
    assert run(max_depth=4) == (["sabct"], {4.0})
    assert run(max_depth=3) == (["sabt", "sbct"], {4.5})
    assert run(max_depth=2) == (["sbt"], {5.0})
    assert run(max_depth=1) == (["st"], {9.0})
    assert run(max_depth=0) == ([], set())
    # The layers grow with what the search reaches, so the largest bound is cheap.
    assert run(max_depth=2**32 - 1) == run()
    assert run(max_depth=2**32 - 1, max_paths=0) == run(max_paths=0)


def test_a_zero_weight_cycle_under_the_largest_hop_bound(db, layout):
    # Each lap of the cycle a <-> b reaches a at no extra cost with two more edges; the search
    # must not keep a state per lap up to the bound (it would run for billions of laps).
    g = Graph(db, layout)
    g.nodes("s", "a", "b", "t")
    g.edges(("s", "a", 1.0), ("a", "b", 0.0), ("b", "a", 0.0), ("a", "t", 1.0), ("b", "t", 1.0))
    for max_paths in (None, 0):
        paths = db.all_shortest_paths(g["s"], g["t"], weight_field="weight", at_epoch=T,
                                      max_depth=2**32 - 1, max_paths=max_paths)
        assert routes(g, paths) == ["sabt", "sat"]
        assert {p.total_cost for p in paths} == {2.0}


@pytest.mark.parametrize("max_depth", BOUNDS)
def test_max_paths_takes_the_first_paths_of_the_walk(db, layout, max_depth):
    g = Graph(db, layout)
    # Three layers of three nodes, every node joined to every node of the next: 27 routes.
    g.nodes("s", "t", *[f"{layer}{i}" for layer in "xyz" for i in range(3)])
    triples = [("s", f"x{i}", 1.0) for i in range(3)]
    for a, b in ("xy", "yz"):
        triples += [(f"{a}{i}", f"{b}{j}", 1.0) for i in range(3) for j in range(3)]
    triples += [(f"z{i}", "t", 1.0) for i in range(3)]
    g.edges(*triples)
    bound = None if max_depth is None else 4

    def run(max_paths):
        return db.all_shortest_paths(g["s"], g["t"], weight_field="weight", at_epoch=T,
                                     max_depth=bound, max_paths=max_paths)

    everything = run(0)
    assert len(everything) == 27 and len({tuple(p.edges) for p in everything}) == 27
    assert len(run(None)) == 27  # the default cap of 100
    for cap in (1, 5, 26, 27, 28):
        assert [p.edges for p in run(cap)] == [p.edges for p in everything[:cap]]


@pytest.mark.parametrize("max_depth", BOUNDS)
def test_costs_within_the_tolerance_tie_and_max_cost_bounds_the_best(db, layout, max_depth):
    g = Graph(db, layout)
    g.nodes("s", "a", "b", "c", "t")
    g.edges(("s", "a", 2.5), ("a", "t", 2.5), ("s", "b", 2.5), ("b", "t", 2.5 + 5e-11),
            ("s", "c", 2.5), ("c", "t", 2.5 + 1e-9), prop="cost")

    def run(**kw):
        return db.all_shortest_paths(g["s"], g["t"], weight_field="cost", at_epoch=T,
                                     max_depth=max_depth, **kw)

    paths = run()
    assert routes(g, paths) == ["sat", "sbt"]
    assert paths[0].total_cost == paths[1].total_cost == pytest.approx(5.0, abs=1e-10)
    assert run(max_cost=4.0) == []
    assert routes(g, run(max_cost=5.0)) == ["sat", "sbt"]
    assert run(max_cost=5.0 - 1e-9) == []


@pytest.mark.parametrize("max_depth", BOUNDS)
def test_zero_weight_cycles_and_both_directions_give_simple_paths(db, layout, max_depth):
    g = Graph(db, layout)
    g.nodes("s", "a", "b", "t")
    e_sa, e_ab, e_ba, _, e_at, e_bt = g.edges(
        ("s", "a", 0.0), ("a", "b", -0.0), ("b", "a", 0.0), ("a", "a", 0.0), ("a", "t", 1.0),
        ("b", "t", 1.0))

    def run(direction):
        return db.all_shortest_paths(g["s"], g["t"], weight_field="weight", at_epoch=T,
                                     direction=direction, max_depth=max_depth, max_paths=0)

    out = run("outgoing")
    assert sorted(p.edges for p in out) == sorted([[e_sa, e_at], [e_sa, e_ab, e_bt]])
    assert {p.total_cost for p in out} == {1.0}
    both = run("both")
    # a - b is edge a->b forwards or b->a backwards: two paths for each route through it.
    assert sorted(p.edges for p in both) == sorted(
        [[e_sa, e_at], [e_sa, e_ab, e_bt], [e_sa, e_ba, e_bt]])


@pytest.mark.parametrize("max_depth", BOUNDS)
def test_windows_and_prune_policies_decide_what_is_followed(db, layout, max_depth):
    g = Graph(db, layout)
    g.nodes("s", "a", "b", "t")
    g.nodes("light", weight=0.1)
    g.edges(("s", "light", 0.5), ("light", "t", 0.5), ("s", "a", 1.0), ("a", "t", 1.0))
    g.edges(("s", "b", 0.25), ("b", "t", 0.25), valid_from=1_000, valid_to=T)

    def run(at_epoch):
        return routes(g, db.all_shortest_paths(g["s"], g["t"], weight_field="weight",
                                               at_epoch=at_epoch, max_depth=max_depth))

    assert run(T - 1) == ["sbt"]
    assert run(T) == ["slightt"]
    db.set_prune_policy("light", max_weight=0.5)
    assert run(T) == ["sat"]
    assert db.all_shortest_paths(g["s"], g["light"], weight_field="weight", at_epoch=T) == []


@pytest.mark.parametrize("max_depth", BOUNDS)
@pytest.mark.parametrize("bad", [-1.0, math.nan, math.inf])
def test_an_invalid_weight_the_search_offers_fails_the_request(db, layout, max_depth, bad):
    g = Graph(db, layout)
    g.nodes("s", "a", "t", "far", "side")
    # far is dearer than the best route and never expanded; side is cheaper and is expanded,
    # although no cheapest route passes it.
    g.edges(("s", "t", 1.0), ("s", "far", 2.0), ("far", "a", bad), prop="cost")
    assert routes(g, db.all_shortest_paths(g["s"], g["t"], weight_field="cost", at_epoch=T,
                                           max_depth=max_depth)) == ["st"]
    g.edges(("s", "side", 0.5), ("side", "a", bad), prop="cost")
    for max_paths in (0, 1):
        with pytest.raises(QuarvelleError, match=re.escape(INVALID_WEIGHT)):
            db.all_shortest_paths(g["s"], g["t"], weight_field="cost", at_epoch=T,
                                  max_depth=max_depth, max_paths=max_paths)


def test_a_missing_weight_property_fails_the_request(db):
    a, b, c = (db.upsert_node("City", k) for k in "abc")
    db.upsert_edge(a, b, "ROAD", props={"cost": 1})
    db.upsert_edge(b, c, "ROAD")
    for max_depth in BOUNDS:
        with pytest.raises(QuarvelleError, match="has no property 'cost'"):
            db.all_shortest_paths(a, c, weight_field="cost", max_depth=max_depth)


# --- against NetworkX ---


def random_graph(seed, n=9, m=22):
    rng = random.Random(seed)
    pairs = rng.sample([(u, v) for u in range(n) for v in range(n) if u != v], m)
    return n, [(u, v, float(rng.randint(1, 4))) for u, v in pairs]


def cheapest_within(graph, s, t, bound):
    """The cheapest simple paths of at most `bound` edges, by brute force."""
    best, found = math.inf, []
    for path in nx.all_simple_paths(graph, s, t, cutoff=bound):
        cost = sum(graph[u][v]["w"] for u, v in itertools.pairwise(path))
        if cost < best:
            best, found = cost, [path]
        elif cost == best:
            found.append(path)
    return best, sorted(found)


@pytest.mark.parametrize("seed", range(6))
def test_agrees_with_networkx_on_random_graphs(db, seed):
    n, triples = random_graph(seed)
    ids = [db.upsert_node("City", f"n{i}") for i in range(n)]
    back = {v: i for i, v in enumerate(ids)}
    for i, (u, v, w) in enumerate(triples):
        if i == len(triples) // 2:
            db.flush()
        db.upsert_edge(ids[u], ids[v], "ROAD", weight=w, valid_from=0)
    graph = nx.DiGraph()
    graph.add_nodes_from(range(n))
    graph.add_weighted_edges_from(triples, weight="w")
    for s, t in [(0, n - 1), (1, 2), (3, 0), (n - 1, 4)]:
        got = db.all_shortest_paths(ids[s], ids[t], weight_field="weight", at_epoch=T,
                                    max_paths=0)
        as_nodes = sorted([back[x] for x in p.nodes] for p in got)
        if nx.has_path(graph, s, t):
            assert as_nodes == sorted(nx.all_shortest_paths(graph, s, t, weight="w"))
            assert {p.total_cost for p in got} == {nx.shortest_path_length(graph, s, t, weight="w")}
        else:
            assert got == []
        for bound in (1, 2, 3):
            best, expected = cheapest_within(graph, s, t, bound)
            got = db.all_shortest_paths(ids[s], ids[t], weight_field="weight", at_epoch=T,
                                        max_depth=bound, max_paths=0)
            assert sorted([back[x] for x in p.nodes] for p in got) == expected
            assert {p.total_cost for p in got} == ({best} if expected else set())
