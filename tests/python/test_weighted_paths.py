"""shortest_path with weight_field, unbounded and with max_depth: cheapest routes over memtables,
segments and both, the hop bound, max_cost and its tolerance, the weight errors and their
messages, prune policies, and a comparison with NetworkX and with a hop-limited reference on
small random graphs."""

import math
import random

import pytest

from quarvelle import Quarvelle, QuarvelleError

from layout_graph import LayoutGraph

nx = pytest.importorskip("networkx")

U32_MAX = 2**32 - 1
INVALID_WEIGHT = ("invalid operation: invalid edge weight (negative, NaN, or infinite); "
                  "Dijkstra requires finite non-negative weights")


class Graph(LayoutGraph):
    """Edges (a, b, w) with their own weight and the same value as the "cost" property, written
    into the layout at once."""

    def edges(self, *triples, label="ROAD"):
        made = self.each_edge(triples, lambda a, b, w: self.db.upsert_edge(
            self[a], self[b], label, weight=w, props={"cost": w}))
        self.done()
        return made


def route(g, path):
    return None if path is None else ([g.ids_by_id[n] for n in path.nodes], path.total_cost)


@pytest.fixture
def chain(db, layout):
    """a -> e: a-b-c-d-e costs 4 in 4 edges, a-f-e 6 in 2, the edge a-e 10 in 1."""
    g = Graph(db, layout)
    g.nodes(*"abcdef")
    g.edges(("a", "b", 1.0), ("b", "c", 1.0), ("c", "d", 1.0), ("d", "e", 1.0),
            ("a", "f", 3.0), ("f", "e", 3.0), ("a", "e", 10.0))
    g.ids_by_id = {v: k for k, v in g.ids.items()}
    return g


@pytest.mark.parametrize("max_depth, expected", [
    (None, ("abcde", 4.0)),
    (U32_MAX, ("abcde", 4.0)),
    (4, ("abcde", 4.0)),
    (3, ("afe", 6.0)),
    (2, ("afe", 6.0)),
    (1, ("ae", 10.0)),
    (0, None),
])
@pytest.mark.parametrize("field", ["weight", "cost"])
def test_cheapest_route_within_the_hop_bound(db, chain, field, max_depth, expected):
    found = db.shortest_path(chain["a"], chain["e"], weight_field=field, max_depth=max_depth)
    if expected is None:
        assert found is None
        return
    names, cost = expected
    assert route(chain, found) == (list(names), cost)
    assert len(found.edges) == len(names) - 1


@pytest.mark.parametrize("max_depth", [None, 9])
def test_directions(db, chain, max_depth):
    a, e = chain["a"], chain["e"]
    assert db.shortest_path(e, a, weight_field="weight", max_depth=max_depth) is None
    for direction in ["incoming", "both"]:
        found = db.shortest_path(e, a, weight_field="weight", direction=direction,
                                 max_depth=max_depth)
        assert route(chain, found) == (list("edcba"), 4.0)


@pytest.mark.parametrize("max_depth", [None, 4])
def test_max_cost_has_the_tolerance(db, chain, max_depth):
    a, e = chain["a"], chain["e"]
    ask = lambda bound: db.shortest_path(a, e, weight_field="weight", max_depth=max_depth,
                                         max_cost=bound)
    assert ask(4.0).total_cost == 4.0
    assert ask(4.0 - 0.5e-10).total_cost == 4.0
    assert ask(4.0 - 2e-10) is None


def test_edge_label_filter_and_validity_window(db, layout):
    g = Graph(db, layout)
    g.nodes("a", "b", "c")
    g.edges(("a", "c", 5.0))
    g.edges(("a", "b", 1.0), ("b", "c", 1.0), label="RAIL")
    ids = {v: k for k, v in g.ids.items()}
    names = lambda p: [ids[n] for n in p.nodes]
    for max_depth in [None, 3]:
        ask = lambda **kw: db.shortest_path(g["a"], g["c"], weight_field="weight",
                                            max_depth=max_depth, **kw)
        assert names(ask()) == ["a", "b", "c"]
        assert names(ask(edge_label_filter=["ROAD"])) == ["a", "c"]
        assert names(ask(edge_label_filter=["ROAD", "NOPE"])) == ["a", "c"]
        assert ask(edge_label_filter=["NOPE"]) is None
    # A cheap edge whose window closed long ago is used only at an epoch inside it, where the
    # other edges (valid from their creation) do not count yet.
    old = db.upsert_edge(g["a"], g["c"], "ROAD", weight=0.5, valid_from=100, valid_to=200)
    assert db.shortest_path(g["a"], g["c"], weight_field="weight").total_cost == 2.0
    for max_depth in [None, 3]:
        at = lambda epoch: db.shortest_path(g["a"], g["c"], weight_field="weight",
                                            at_epoch=epoch, max_depth=max_depth)
        assert at(150).edges == [old]
        assert at(200) is None


def test_a_pruned_node_is_never_entered(db, layout):
    g = Graph(db, layout)
    g.nodes("a", "c")
    g.nodes("b", weight=0.1)
    g.edges(("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 5.0))
    db.set_prune_policy("light", max_weight=0.5)
    for max_depth in [None, 2]:
        found = db.shortest_path(g["a"], g["c"], weight_field="weight", max_depth=max_depth)
        assert found.nodes == [g["a"], g["c"]] and found.total_cost == 5.0
    db.remove_prune_policy("light")
    assert db.shortest_path(g["a"], g["c"], weight_field="weight").total_cost == 2.0


def test_a_deleted_node_contributes_no_edges(db, layout):
    g = Graph(db, layout)
    g.nodes("a", "b", "c")
    g.edges(("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 5.0))
    db.delete_node(g["b"])
    for max_depth in [None, 2]:
        assert db.shortest_path(g["a"], g["c"], weight_field="weight",
                                max_depth=max_depth).total_cost == 5.0


# --- weights that fail the request ---

@pytest.mark.parametrize("max_depth", [None, 3])
@pytest.mark.parametrize("bad", [math.nan, math.inf, -1.0])
def test_an_invalid_own_weight_that_is_reached_fails(db, layout, bad, max_depth):
    g = Graph(db, layout)
    g.nodes("a", "b", "c", "x")
    g.edges(("a", "b", 1.0), ("b", "c", 1.0), ("a", "x", bad))
    with pytest.raises(QuarvelleError) as info:
        db.shortest_path(g["a"], g["c"], weight_field="weight", max_depth=max_depth, max_cost=2.0)
    assert str(info.value) == INVALID_WEIGHT


@pytest.mark.parametrize("max_depth", [None, 3])
def test_property_weights(db, max_depth):
    a, b, c = (db.upsert_node("City", k) for k in "abc")
    ask = lambda: db.shortest_path(a, c, weight_field="cost", max_depth=max_depth)

    def only_route(first, second):
        return (db.upsert_edge(a, b, "ROAD", props={"cost": first}),
                db.upsert_edge(b, c, "ROAD", props={"cost": second}))

    ab, bc = only_route(0, 2**63 + 1)
    assert ask().total_cost == float(2**63)
    for e in (ab, bc):
        db.delete_edge(e)
    ab, bc = only_route(-0.0, 1.5)
    assert ask().total_cost == 1.5
    for value in [True, "1.5", None, [1.0], {"x": 1.0}]:
        db.delete_edge(bc)
        bc = db.upsert_edge(b, c, "ROAD", props={"cost": value})
        with pytest.raises(QuarvelleError) as info:
            ask()
        assert str(info.value) == f"invalid operation: weight field 'cost' is not numeric on edge {bc}"
    db.delete_edge(bc)
    bc = db.upsert_edge(b, c, "ROAD", props={"cost": -1})
    with pytest.raises(QuarvelleError) as info:
        ask()
    assert str(info.value) == INVALID_WEIGHT
    db.delete_edge(bc)
    bc = db.upsert_edge(b, c, "ROAD", props={"other": 1.0})
    with pytest.raises(QuarvelleError) as info:
        ask()
    assert str(info.value) == f"invalid operation: edge {bc} has no property 'cost'"


def test_the_own_weight_ignores_a_property_named_weight(db):
    a, b = (db.upsert_node("City", k) for k in "ab")
    db.upsert_edge(a, b, "ROAD", weight=2.0, props={"weight": -5.0})
    assert db.shortest_path(a, b, weight_field="weight").total_cost == 2.0
    with pytest.raises(QuarvelleError) as info:
        db.shortest_path(a, b, weight_field="Weight")
    assert "has no property 'Weight'" in str(info.value)


# --- against references on random graphs ---

def random_world(db, seed, n, m, flush):
    """A random multigraph with self loops and zero weights, all weights exact in float32."""
    rng = random.Random(seed)
    ids = [db.upsert_node("City", f"n{i}") for i in range(n)]
    edges = []
    for i in range(m):
        if flush and i == m // 2:
            db.flush()
        a, b = rng.choice(ids), rng.choice(ids)
        w = rng.choice([0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.75])
        edges.append((db.upsert_edge(a, b, "ROAD", weight=w), a, b, w))
    return ids, edges


def oriented(edges, direction):
    """(edge id, from, to, weight) as the search walks them in `direction`."""
    for e, a, b, w in edges:
        if direction in ("outgoing", "both"):
            yield e, a, b, w
        if direction in ("incoming", "both") and not (direction == "both" and a == b):
            yield e, b, a, w


def check_route(found, start, target, edges, direction):
    """The path runs from start to target over edges that join its nodes in `direction`, and
    its cost is the sum of their weights."""
    assert found.nodes[0] == start and found.nodes[-1] == target
    assert len(found.edges) == len(found.nodes) - 1
    joins = {}
    for e, a, b, w in oriented(edges, direction):
        joins.setdefault(e, set()).add((a, b, w))
    total = 0.0
    for i, e in enumerate(found.edges):
        step = [w for a, b, w in joins[e] if (a, b) == (found.nodes[i], found.nodes[i + 1])]
        assert step, f"edge {e} does not join {found.nodes[i]} and {found.nodes[i + 1]}"
        total += step[0]
    assert total == pytest.approx(found.total_cost, abs=1e-9)


def hop_limited_costs(ids, edges, direction, start, max_hops):
    """The cheapest cost to every node within max_hops edges (Bellman-Ford in rounds)."""
    best = {v: math.inf for v in ids}
    best[start] = 0.0
    walked = list(oriented(edges, direction))
    for _ in range(max_hops):
        nxt = dict(best)
        for _, a, b, w in walked:
            if best[a] + w < nxt[b]:
                nxt[b] = best[a] + w
        best = nxt
    return best


@pytest.mark.parametrize("seed, n, m, flush", [(3, 25, 60, False), (8, 40, 90, True),
                                               (21, 60, 110, False)])
def test_matches_references(db, seed, n, m, flush):
    ids, edges = random_world(db, seed, n, m, flush)
    rng = random.Random(seed * 7)
    pairs = [(rng.choice(ids), rng.choice(ids)) for _ in range(25)]
    for direction in ["outgoing", "incoming", "both"]:
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(ids)
        for e, a, b, w in oriented(edges, direction):
            graph.add_edge(a, b, key=e, weight=w)
        for start, target in pairs:
            if start == target:
                continue
            found = db.shortest_path(start, target, weight_field="weight", direction=direction)
            try:
                cost = nx.dijkstra_path_length(graph, start, target, weight="weight")
            except nx.NetworkXNoPath:
                cost = None
            if cost is None:
                assert found is None
            else:
                assert found is not None and found.total_cost == pytest.approx(cost, abs=1e-9)
                check_route(found, start, target, edges, direction)
            # The largest hop bound answers like no bound.
            huge = db.shortest_path(start, target, weight_field="weight", direction=direction,
                                    max_depth=U32_MAX)
            assert (huge is None) == (found is None)
            if huge is not None:
                assert huge.total_cost == pytest.approx(found.total_cost, abs=1e-9)
                check_route(huge, start, target, edges, direction)
            for max_depth in [1, 2, 4]:
                bounded = db.shortest_path(start, target, weight_field="weight",
                                           direction=direction, max_depth=max_depth)
                want = hop_limited_costs(ids, edges, direction, start, max_depth)[target]
                if math.isinf(want):
                    assert bounded is None
                    continue
                assert bounded is not None and len(bounded.edges) <= max_depth
                assert bounded.total_cost == pytest.approx(want, abs=1e-9)
                check_route(bounded, start, target, edges, direction)
