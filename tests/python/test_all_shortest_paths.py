"""all_shortest_paths without a weight field: every path with the fewest edges, over memtables
only, segments only (after flush) and both: hop bounds, parallel edges, directions, the cap and
its default, validity windows, deletions and prune policies, and agreement with NetworkX on small
random multigraphs."""

import itertools
import random

import networkx as nx
import pytest

from layout_graph import LayoutGraph

NOW_MS = 1_700_000_000_000
T = 5_000  # an epoch well inside every open window written below


def paths(db, a, b, **kw):
    """(nodes, edges) of every path, checked to agree between the uncapped walk and a cap above
    their number, and to cost their hop count."""
    found = db.all_shortest_paths(a, b, max_paths=0, **kw)
    assert [(p.nodes, p.edges) for p in db.all_shortest_paths(a, b, max_paths=10**6, **kw)] == \
        [(p.nodes, p.edges) for p in found]
    for p in found:
        assert p.total_cost == float(len(p.edges)) and len(p.nodes) == len(p.edges) + 1
    return [(p.nodes, p.edges) for p in found]


def test_one_edge_and_hop_bounds(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "x", "b", "c")
    ab, ax, xb = g.edges(("a", "b"), ("a", "x"), ("x", "c"))
    g.done()
    [one] = db.all_shortest_paths(g["a"], g["b"], max_depth=1)
    assert (one.nodes, one.edges, one.total_cost) == ([g["a"], g["b"]], [ab], 1.0)
    assert paths(db, g["a"], g["c"]) == [([g["a"], g["x"], g["c"]], [ax, xb])]
    assert paths(db, g["a"], g["c"], max_depth=1) == []
    assert paths(db, g["a"], g["b"], max_depth=0) == []
    # The largest bound allocates nothing by its size and answers like no bound.
    assert paths(db, g["a"], g["c"], max_depth=2**32 - 1) == paths(db, g["a"], g["c"])
    assert paths(db, g["c"], g["a"]) == []
    assert paths(db, g["a"], g["a"]) == [([g["a"]], [])]


def test_parallel_edges_are_separate_steps(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "x", "b")
    e1, e2, xb = g.edges(("a", "x"), ("a", "x"), ("x", "b"))
    g.done()
    found = paths(db, g["a"], g["b"])
    assert [n for n, _ in found] == [[g["a"], g["x"], g["b"]]] * 2
    assert sorted(e for _, e in found) == [[e1, xb], [e2, xb]]


def test_the_cap_keeps_the_first_paths(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "p", "q", "b")
    g.edges(("a", "p"), ("a", "q"), ("p", "b"), ("q", "b"))
    g.done()
    every = paths(db, g["a"], g["b"])
    assert sorted(n[1] for n, _ in every) == sorted([g["p"], g["q"]])
    [first] = db.all_shortest_paths(g["a"], g["b"], max_paths=1)
    assert (first.nodes, first.edges) == every[0]


def test_the_default_cap_is_a_hundred(db):
    # Seven diamonds in a row: 128 shortest paths.
    g = LayoutGraph(db, "memtable")
    g.nodes(*[f"r{i}" for i in range(8)])
    for i in range(7):
        g.nodes(f"l{i}", f"h{i}")
        g.edges((f"r{i}", f"l{i}"), (f"r{i}", f"h{i}"), (f"l{i}", f"r{i + 1}"),
                (f"h{i}", f"r{i + 1}"))
    every = paths(db, g["r0"], g["r7"])
    assert len(every) == 128 and len(set(map(str, every))) == 128
    default = db.all_shortest_paths(g["r0"], g["r7"])
    assert [(p.nodes, p.edges) for p in default] == every[:100]


def test_directions(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "m", "b")
    am, mb, _ = g.edges(("a", "m"), ("m", "b"), ("m", "m"))
    ab, ba = g.edges(("a", "b"), ("b", "a"), label="RAIL")
    g.done()
    # Against the edges the path still runs from the start; each edge points back along it.
    assert paths(db, g["b"], g["a"], direction="incoming", max_depth=1) == \
        [([g["b"], g["a"]], [ab])]
    assert paths(db, g["b"], g["m"], direction="incoming") == [([g["b"], g["m"]], [mb])]
    # Under both, the two opposite edges are two one-hop paths; the self loop on m never counts.
    both = paths(db, g["a"], g["b"], direction="both")
    assert sorted(e for _, e in both) == sorted([[ab], [ba]])
    assert all(n == [g["a"], g["b"]] for n, _ in both)
    # Without the direct edges the way runs through m, and its self loop is never a step.
    assert paths(db, g["a"], g["b"], direction="both", edge_label_filter=["ROAD"]) == \
        [([g["a"], g["m"], g["b"]], [am, mb])]
    assert paths(db, g["b"], g["a"], direction="both", edge_label_filter=["ROAD"]) == \
        [([g["b"], g["m"], g["a"]], [mb, am])]


def test_unconnected_and_unmatched_labels_give_nothing(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "lone")
    g.edges(("a", "b"))
    g.done()
    assert paths(db, g["a"], g["lone"], direction="both") == []
    assert paths(db, g["a"], g["b"], edge_label_filter=["Nowhere"]) == []
    assert paths(db, g["a"], 10**12) == []


def test_validity_windows_and_newer_versions(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "a", "b", "t")
    sa, at, sb, bt = g.edges(("s", "a"), ("a", "t"), ("s", "b"), ("b", "t"),
                             valid_from=1_000, valid_to=10_000)
    if layout != "memtable":
        db.flush()
    # The newer version of s -> a ends before T; the older one, valid at T, no longer counts.
    db.invalidate_edge(sa, 2_000)
    g.done()
    assert paths(db, g["s"], g["t"], at_epoch=T) == [([g["s"], g["b"], g["t"]], [sb, bt])]
    assert sorted(paths(db, g["s"], g["t"], at_epoch=1_500)) == sorted(
        [([g["s"], g["a"], g["t"]], [sa, at]), ([g["s"], g["b"], g["t"]], [sb, bt])])
    assert paths(db, g["s"], g["t"], at_epoch=10_000) == []  # the windows end there
    assert paths(db, g["s"], g["t"], at_epoch=999) == []


def test_deleted_and_hidden_inner_nodes_give_the_longer_paths(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "a", "c", "d", "t")
    g.nodes("b", weight=0.1)
    g.edges(("s", "a"), ("a", "t"), ("s", "b"), ("b", "t"), ("s", "c"), ("c", "d"), ("d", "t"))
    g.done()
    long_way = [g["s"], g["c"], g["d"], g["t"]]
    db.delete_node(g["a"])
    assert [n for n, _ in paths(db, g["s"], g["t"])] == [[g["s"], g["b"], g["t"]]]
    db.set_prune_policy("light", max_weight=0.5)
    assert [n for n, _ in paths(db, g["s"], g["t"])] == [long_way]
    assert [n for n, _ in paths(db, g["t"], g["s"], direction="incoming")] == [long_way[::-1]]
    assert paths(db, g["s"], g["t"], max_depth=2) == []
    assert paths(db, g["s"], g["b"]) == []


# --- agreement with NetworkX ---


def expected_paths(graph, edges, a, b, direction):
    """Every (nodes, edges) shortest path: NetworkX's node paths, each times every choice of the
    parallel edges along it."""
    if a not in graph or b not in graph or not nx.has_path(graph, a, b):
        return []
    out = []
    for node_path in nx.all_shortest_paths(graph, a, b):
        steps = []
        for u, v in zip(node_path, node_path[1:]):
            steps.append([e for e, (x, y) in edges.items()
                          if (direction != "incoming" and (x, y) == (u, v))
                          or (direction != "outgoing" and (x, y) == (v, u))])
        out.extend((node_path, list(choice)) for choice in itertools.product(*steps))
    return sorted(out)


@pytest.mark.parametrize("seed", range(4))
def test_random_multigraphs_agree_with_networkx(db, seed):
    rng = random.Random(seed)
    ids = [db.upsert_node("City", f"n{i}") for i in range(14)]
    edges = {}
    for i in range(34):
        u, v = rng.choice(ids), rng.choice(ids)
        if edges and rng.random() < 0.15:
            u, v = edges[rng.choice(list(edges))]  # a parallel edge
        edges[db.upsert_edge(u, v, "ROAD")] = (u, v)
        if i == 20:
            db.flush()
    views = {"outgoing": nx.DiGraph(), "incoming": nx.DiGraph(), "both": nx.Graph()}
    for graph in views.values():
        graph.add_nodes_from(ids)
    for u, v in edges.values():
        views["outgoing"].add_edge(u, v)
        views["incoming"].add_edge(v, u)
        views["both"].add_edge(u, v)
    for direction, graph in views.items():
        for a, b in itertools.permutations(ids[:8], 2):
            got = paths(db, a, b, direction=direction)
            assert sorted(got) == expected_paths(graph, edges, a, b, direction), (direction, a, b)
