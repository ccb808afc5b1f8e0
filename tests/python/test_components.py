"""Connected components, the component of one node, subgraph extraction and adjacency export:
their signatures and argument errors, the label filters (unknown names included), prune
policies, deleted nodes, validity windows, and the same answers over the active memtable,
flushed segments and both."""

import time

import pytest

from quarvelle import AdjacencyExport, ExportEdge, Quarvelle, QuarvelleError, Subgraph

SIGNATURES = {
    "connected_components":
        "($self, *, edge_label_filter=None, node_label_filter=None, at_epoch=None)",
    "component_of":
        "($self, node_id, *, edge_label_filter=None, node_label_filter=None, at_epoch=None)",
    "extract_subgraph":
        "($self, start_node_id, max_depth, *, direction=\"outgoing\", edge_label_filter=None,"
        " node_label_filter=None, at_epoch=None)",
    "export_adjacency":
        "($self, *, node_label_filter=None, edge_label_filter=None, include_weights=True)",
}

# Each method called with only a node label filter, the rest at its defaults.
WITH_NODE_FILTER = {
    "connected_components": lambda db, f: db.connected_components(node_label_filter=f),
    "component_of": lambda db, f: db.component_of(1, node_label_filter=f),
    "extract_subgraph": lambda db, f: db.extract_subgraph(1, 2, node_label_filter=f),
    "export_adjacency": lambda db, f: db.export_adjacency(node_label_filter=f),
}
WITH_EDGE_FILTER = {
    "connected_components": lambda db, f: db.connected_components(edge_label_filter=f),
    "component_of": lambda db, f: db.component_of(1, edge_label_filter=f),
    "extract_subgraph": lambda db, f: db.extract_subgraph(1, 2, edge_label_filter=f),
    "export_adjacency": lambda db, f: db.export_adjacency(edge_label_filter=f),
}

HOUR = 3_600_000
LAYOUTS = ["memtable", "segments", "mixed"]


def now_ms():
    return int(time.time() * 1000)


def build(db, layout, steps):
    """Runs the writing steps; "segments" flushes after all of them, "mixed" after the first
    half, so that the later writes (deletions among them) sit in a newer source."""
    results = []
    for i, step in enumerate(steps):
        if layout == "mixed" and i == len(steps) // 2:
            db.flush()
        results.append(step())
    if layout == "segments":
        db.flush()
    return results


def components_of(result):
    """The partition of a connected_components result, as a set of frozensets."""
    groups = {}
    for node, component in result.items():
        groups.setdefault(component, set()).add(node)
    for component, members in groups.items():
        assert component == min(members)
    return {frozenset(m) for m in groups.values()}


def subgraph_ids(sub):
    return [n.id for n in sub.nodes], sorted(e.id for e in sub.edges)


def export_rows(exp):
    return sorted((e.from_id, e.to_id, exp.edge_labels[e.edge_label_index], e.weight)
                  for e in exp.edges)


# ---------------------------------------------------------------------------------------------
# The published interface


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    assert getattr(Quarvelle, name).__text_signature__ == signature


def test_components_doc_opens_with_its_description():
    lines = Quarvelle.connected_components.__doc__.splitlines()
    assert lines[:5] == [
        "Weakly connected components over the visible graph.",
        "",
        "Returns a dict mapping each visible node ID to its component ID",
        "(the minimum node ID in that component). WCC treats all edges as",
        "undirected. Isolated nodes become singleton components.",
    ]


@pytest.mark.parametrize("call, argument", [
    (lambda db: db.connected_components(edge_label_filter="knows"), "edge_label_filter"),
    (lambda db: db.connected_components(at_epoch="soon"), "at_epoch"),
    (lambda db: db.component_of("1"), "node_id"),
    (lambda db: db.component_of(1, at_epoch=1.5), "at_epoch"),
    (lambda db: db.extract_subgraph("1", 1), "start_node_id"),
    (lambda db: db.extract_subgraph(1, "2"), "max_depth"),
    (lambda db: db.extract_subgraph(1, 1, direction=None), "direction"),
    (lambda db: db.extract_subgraph(1, 1, edge_label_filter=[1]), "edge_label_filter"),
    (lambda db: db.export_adjacency(include_weights=1), "include_weights"),
    (lambda db: db.export_adjacency(edge_label_filter="knows"), "edge_label_filter"),
])
def test_wrong_argument_types_name_the_argument_even_when_closed(db, closed, call, argument):
    for handle in (db, closed):
        with pytest.raises(TypeError, match=f"argument '{argument}'"):
            call(handle)


@pytest.mark.parametrize("call", [
    lambda db: db.component_of(-1),
    lambda db: db.extract_subgraph(1, -1),
    lambda db: db.extract_subgraph(1, 2**32),
])
def test_out_of_range_integers_are_refused(db, call):
    with pytest.raises(OverflowError):
        call(db)


def test_keyword_only_arguments_and_binding_errors(db):
    with pytest.raises(TypeError, match=r"Quarvelle.connected_components\(\) takes 0 positional"):
        db.connected_components(None)
    with pytest.raises(TypeError, match=r"Quarvelle.extract_subgraph\(\) missing 1 required "
                                        r"positional argument: 'max_depth'"):
        db.extract_subgraph(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'direction'"):
        db.component_of(1, direction="both")
    with pytest.raises(TypeError, match="unexpected keyword argument 'at_epoch'"):
        db.export_adjacency(at_epoch=1)


def test_direction_word_is_checked(db):
    with pytest.raises(ValueError) as info:
        db.extract_subgraph(1, 1, direction="sideways")
    assert str(info.value) == ("Invalid direction 'sideways'. Must be 'outgoing', 'incoming', "
                               "or 'both'.")


BAD_NODE_FILTERS = [
    (["A"], TypeError, "{} must be a dict"),
    ({"labels": ["A"], "other": 1}, ValueError, "{} does not accept field 'other'"),
    ({"mode": "any"}, ValueError, "{} requires labels"),
    ({"labels": None}, ValueError, "{} requires labels"),
    ({"labels": "A"}, TypeError, "{} labels must be a sequence of str, not str"),
    ({"labels": [1]}, TypeError, "{} labels must be a sequence of str"),
    ({"labels": 5}, TypeError, "{} labels must be a sequence of str"),
    ({"labels": ["A"], "mode": "some"}, ValueError, "{} mode must be 'any' or 'all', got 'some'"),
]


@pytest.mark.parametrize("name", WITH_NODE_FILTER)
@pytest.mark.parametrize("value, error, template", BAD_NODE_FILTERS)
def test_node_label_filter_dicts_are_parsed_before_the_database_is_used(
        db, closed, name, value, error, template):
    for handle in (db, closed):
        with pytest.raises(error) as info:
            WITH_NODE_FILTER[name](handle, value)
        assert str(info.value) == template.format(f"{name} node_label_filter")


@pytest.mark.parametrize("name", WITH_NODE_FILTER)
def test_label_rules_are_checked_against_the_open_database(db, closed, name):
    with pytest.raises(QuarvelleError) as info:
        WITH_NODE_FILTER[name](db, {"labels": []})
    assert str(info.value) == "invalid operation: node label set must contain at least one label"
    with pytest.raises(QuarvelleError, match="invalid operation: label token name must not be empty"):
        WITH_EDGE_FILTER[name](db, [""])
    # On a closed database the handle is refused before any name is looked at.
    for call, value in ((WITH_NODE_FILTER[name], {"labels": []}), (WITH_EDGE_FILTER[name], [""])):
        with pytest.raises(QuarvelleError) as info:
            call(closed, value)
        assert str(info.value) == "Database is closed"


# ---------------------------------------------------------------------------------------------
# Components


@pytest.mark.parametrize("layout", LAYOUTS)
def test_components_over_every_layout(db, layout):
    t = now_ms()
    ids = {}

    def node(name, labels=("P",), weight=1.0):
        def step():
            ids[name] = db.upsert_node(list(labels), name, weight=weight)
        return step

    def edge(a, b, label="knows", **kw):
        return lambda: db.upsert_edge(ids[a], ids[b], label, **kw)

    steps = [node("a"), node("b"), node("c"), node("d", ("Q",)), node("e"), node("f"),
             node("g"), node("h"),
             edge("a", "b"), edge("c", "b"),                         # a -> b <- c: one component
             edge("d", "e", "likes"),                                # only with "likes"
             edge("f", "f"),                                         # a self-loop changes nothing
             edge("g", "h", valid_from=t - HOUR, valid_to=t + HOUR),  # valid around t only
             edge("e", "h")]
    edges = build(db, layout, steps)
    doomed = edges[-1]
    db.delete_edge(doomed)  # deleted in a newer source than its record
    comps = db.connected_components()
    assert set(comps) == set(ids.values())
    a, b, c, d, e, f, g, h = (ids[k] for k in "abcdefgh")
    assert components_of(comps) == {frozenset({a, b, c}), frozenset({d, e}), frozenset({f}),
                                    frozenset({g, h})}
    assert comps[b] == min(a, b, c)
    # Validity: the window [t - 1h, t + 1h) holds t but not its end.
    at_end = db.connected_components(at_epoch=t + HOUR)
    assert at_end[g] == g and at_end[h] == h
    assert db.connected_components(at_epoch=t)[h] == g
    # Only "knows" edges; unknown names are dropped; all unknown: every node alone.
    assert components_of(db.connected_components(edge_label_filter=["knows", "nope"])) == {
        frozenset({a, b, c}), frozenset({d}), frozenset({e}), frozenset({f}), frozenset({g, h})}
    assert db.connected_components(edge_label_filter=["nope"]) == {i: i for i in ids.values()}
    assert db.connected_components(edge_label_filter=[]) == comps
    # A node label filter keeps its nodes only; unknown labels match nothing.
    assert set(db.connected_components(node_label_filter={"labels": ["Q"]})) == {d}
    assert db.connected_components(node_label_filter={"labels": ["Nope"]}) == {}
    assert db.connected_components(node_label_filter={"labels": ["P", "Nope"]}) == {}
    assert set(db.connected_components(
        node_label_filter={"labels": ["Q", "Nope"], "mode": "any"})) == {d}
    # The component of one node agrees with the partition, in both directions of every edge.
    for name in "abc":
        assert db.component_of(ids[name]) == sorted([a, b, c])
    assert db.component_of(f) == [f]
    assert db.component_of(g, at_epoch=t + HOUR) == [g]
    assert db.component_of(e, edge_label_filter=["nope"]) == [e]
    assert db.component_of(e, edge_label_filter=[]) == sorted([d, e])


@pytest.mark.parametrize("layout", LAYOUTS)
def test_deleted_and_hidden_nodes_break_components(db, layout):
    ids = {}

    def node(name, labels=("P",), weight=1.0):
        def step():
            ids[name] = db.upsert_node(list(labels), name, weight=weight)
        return step

    steps = [node("a"), node("b", weight=0.1), node("c"), node("d"), node("e", ("Q",)),
             lambda: db.upsert_edge(ids["a"], ids["b"], "knows"),
             lambda: db.upsert_edge(ids["b"], ids["c"], "knows"),
             lambda: db.upsert_edge(ids["c"], ids["d"], "knows"),
             lambda: db.upsert_edge(ids["d"], ids["e"], "knows")]
    build(db, layout, steps)
    a, b, c, d, e = (ids[k] for k in "abcde")
    assert db.component_of(a) == sorted([a, b, c, d, e])
    db.set_prune_policy("light", max_weight=0.5)
    comps = db.connected_components()
    assert b not in comps
    assert components_of(comps) == {frozenset({a}), frozenset({c, d, e})}
    assert db.component_of(a) == [a]
    assert db.component_of(b) == []
    # The node label filter cuts the walk too.
    assert db.component_of(c, node_label_filter={"labels": ["P"]}) == sorted([c, d])
    assert db.component_of(e, node_label_filter={"labels": ["P"]}) == []
    db.remove_prune_policy("light")
    db.delete_node(d)
    assert components_of(db.connected_components()) == {frozenset({a, b, c}), frozenset({e})}
    assert db.component_of(d) == []
    assert db.component_of(999_999) == []


def test_an_empty_database_has_no_components(db):
    assert db.connected_components() == {}
    assert db.component_of(1) == []


def test_components_of_a_larger_graph_match_a_plain_union(db):
    import random
    rng = random.Random(7)
    nodes = [db.upsert_node(["P"], f"n{i}") for i in range(300)]
    pairs = [(rng.choice(nodes), rng.choice(nodes)) for _ in range(220)]
    for i, (x, y) in enumerate(pairs):
        db.upsert_edge(x, y, "knows")
        if i == 100:
            db.flush()
    parent = {n: n for n in nodes}

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for x, y in pairs:
        rx, ry = root(x), root(y)
        parent[max(rx, ry)] = min(rx, ry)
    assert db.connected_components() == {n: root(n) for n in nodes}


# ---------------------------------------------------------------------------------------------
# Subgraphs


@pytest.mark.parametrize("layout", LAYOUTS)
def test_subgraph_levels(db, layout):
    t = now_ms()
    ids, edges = {}, {}

    def node(name, labels=("P",)):
        def step():
            ids[name] = db.upsert_node(list(labels), name)
        return step

    def edge(name, a, b, label="knows", **kw):
        def step():
            edges[name] = db.upsert_edge(ids[a], ids[b], label, **kw)
        return step

    # A triangle a -> b, b -> c, a -> c, a self-loop on a, d reached from c and e from d.
    steps = [node("a"), node("b"), node("c"), node("d", ("Q",)), node("e"),
             edge("ab", "a", "b"), edge("bc", "b", "c"), edge("ac", "a", "c"),
             edge("aa", "a", "a", "self"), edge("cd", "c", "d"),
             edge("de", "d", "e", valid_from=t + HOUR)]
    build(db, layout, steps)
    a = ids["a"]
    sub = db.extract_subgraph(a, 0)
    assert isinstance(sub, Subgraph)
    assert subgraph_ids(sub) == ([a], [])
    nodes, got = subgraph_ids(db.extract_subgraph(a, 1))
    assert nodes[0] == a and sorted(nodes) == sorted([a, ids["b"], ids["c"]])
    assert got == sorted([edges["ab"], edges["ac"], edges["aa"]])
    nodes, got = subgraph_ids(db.extract_subgraph(a, 2))
    assert sorted(nodes) == sorted([a, ids["b"], ids["c"], ids["d"]])
    assert got == sorted([edges["ab"], edges["ac"], edges["aa"], edges["bc"], edges["cd"]])
    # Far beyond the reachable depth nothing changes; the edge d -> e is not valid yet.
    assert subgraph_ids(db.extract_subgraph(a, 4_294_967_295)) == (nodes, got)
    assert ids["e"] in subgraph_ids(db.extract_subgraph(a, 5, at_epoch=t + HOUR))[0]
    # Incoming from c: only edges pointing at reached nodes.
    nodes, got = subgraph_ids(db.extract_subgraph(ids["c"], 1, direction="incoming"))
    assert sorted(nodes) == sorted([ids["c"], ids["b"], a])
    assert got == sorted([edges["bc"], edges["ac"]])
    assert len(db.extract_subgraph(ids["c"], 1, direction="both").nodes) == 4
    # Filters: unknown edge labels follow nothing; an empty list is no filter; a refused node
    # is neither listed nor passed through.
    assert subgraph_ids(db.extract_subgraph(a, 3, edge_label_filter=["nope"])) == ([a], [])
    assert subgraph_ids(db.extract_subgraph(a, 3, edge_label_filter=[])) == subgraph_ids(
        db.extract_subgraph(a, 3))
    assert subgraph_ids(db.extract_subgraph(a, 3, edge_label_filter=["self"])) == (
        [a], [edges["aa"]])
    nodes, got = subgraph_ids(db.extract_subgraph(a, 5, node_label_filter={"labels": ["P"]}))
    assert nodes == [a] + sorted([ids["b"], ids["c"]])
    assert edges["cd"] not in got
    for empty in ({"labels": ["Nope"]}, {"labels": ["P", "Nope"]}, {"labels": ["Q"]}):
        assert subgraph_ids(db.extract_subgraph(a, 2, node_label_filter=empty)) == ([], [])
    assert subgraph_ids(db.extract_subgraph(999_999, 2)) == ([], [])


def test_subgraph_views_carry_names_and_records(db):
    a = db.upsert_node(["P", "Q"], "a", props={"x": 1})
    b = db.upsert_node(["P"], "b")
    e = db.upsert_edge(a, b, "knows", weight=0.5, props={"since": 2020})
    db.flush()
    sub = db.extract_subgraph(a, 1)
    assert [n.labels for n in sub.nodes] == [["P", "Q"], ["P"]]
    assert sub.nodes[0].props == {"x": 1}
    (view,) = sub.edges
    assert (view.id, view.from_id, view.to_id, view.label, view.weight) == (e, a, b, "knows", 0.5)
    assert view.props == {"since": 2020}
    db.delete_node(b)
    assert subgraph_ids(db.extract_subgraph(a, 1)) == ([a], [])
    db.set_prune_policy("light_p", max_weight=2.0, label="P")
    assert subgraph_ids(db.extract_subgraph(a, 1)) == ([], [])


# ---------------------------------------------------------------------------------------------
# Adjacency export


def test_an_empty_database_exports_five_empty_lists(db):
    exp = db.export_adjacency()
    assert isinstance(exp, AdjacencyExport)
    assert (exp.node_ids, exp.node_labels, exp.node_label_indexes, exp.edge_labels, exp.edges) == (
        [], [], [], [], [])


@pytest.mark.parametrize("layout", LAYOUTS)
def test_export_over_every_layout(db, layout):
    t = now_ms()
    ids = {}

    def node(name, labels, weight=1.0):
        def step():
            ids[name] = db.upsert_node(labels, name, weight=weight)
        return step

    def edge(a, b, label, **kw):
        return lambda: db.upsert_edge(ids[a], ids[b], label, **kw)

    for name in ["L1", "L2", "L3", "L4", "L5", "L6", "L7"]:
        db.ensure_node_label(name)  # ids 1..7
    steps = [node("a", ["L7", "L3"]), node("b", ["L5"]), node("c", ["L3"]),
             node("hidden", ["L3"], weight=0.1), node("gone", ["L5"]),
             edge("a", "b", "b", weight=0.1), edge("a", "b", "b", weight=0.1),  # parallel
             edge("a", "b", "a"), edge("a", "a", "loop"),
             edge("b", "c", "b", weight=2.0),
             edge("c", "a", "b", valid_to=t - HOUR),    # ended
             edge("c", "b", "b", valid_from=t + HOUR),  # not begun
             edge("a", "hidden", "b"), edge("b", "gone", "b")]
    build(db, layout, steps)
    db.delete_node(ids["gone"])
    db.set_prune_policy("light", max_weight=0.5)
    a, b, c = ids["a"], ids["b"], ids["c"]
    exp = db.export_adjacency()
    assert exp.node_ids == sorted([a, b, c])
    assert exp.node_labels == ["L3", "L5", "L7"]
    assert exp.node_label_indexes == [{a: [0, 2], b: [1], c: [0]}[n] for n in exp.node_ids]
    assert sorted(exp.edge_labels) == ["a", "b", "loop"]
    w = 0.10000000149011612  # the stored 32-bit 0.1, widened exactly
    assert export_rows(exp) == sorted([(a, b, "b", w), (a, b, "b", w), (a, b, "a", 1.0),
                                       (a, a, "loop", 1.0), (b, c, "b", 2.0)])
    assert [e.from_id for e in exp.edges] == sorted(e.from_id for e in exp.edges)
    assert all(isinstance(e, ExportEdge) for e in exp.edges)
    # Without weights only the weights change.
    bare = db.export_adjacency(include_weights=False)
    assert [e.weight for e in bare.edges] == [None] * len(exp.edges)
    assert [(e.from_id, e.to_id, e.edge_label_index) for e in bare.edges] == [
        (e.from_id, e.to_id, e.edge_label_index) for e in exp.edges]
    assert bare.node_ids == exp.node_ids and bare.edge_labels == exp.edge_labels
    # Edge label filters: unknown names leave the nodes and drop every edge.
    none = db.export_adjacency(edge_label_filter=["nope"])
    assert (none.node_ids, none.node_labels, none.node_label_indexes) == (
        exp.node_ids, exp.node_labels, exp.node_label_indexes)
    assert (none.edge_labels, none.edges) == ([], [])
    assert export_rows(db.export_adjacency(edge_label_filter=[])) == export_rows(exp)
    assert export_rows(db.export_adjacency(edge_label_filter=["a", "nope"])) == [(a, b, "a", 1.0)]
    # Node label filters: an edge to a node the filter refuses is not exported.
    only = db.export_adjacency(node_label_filter={"labels": ["L3"]})
    assert only.node_ids == sorted([a, c]) and only.node_labels == ["L3", "L7"]
    assert export_rows(only) == [(a, a, "loop", 1.0)]
    both = db.export_adjacency(node_label_filter={"labels": ["L3", "L7"], "mode": "all"})
    assert both.node_ids == [a]
    anyof = db.export_adjacency(node_label_filter={"labels": ["L3", "L7", "Nope"], "mode": "any"})
    assert anyof.node_ids == sorted([a, c])  # a, listed under two labels, once
    for empty in ({"labels": ["Nope"]}, {"labels": ["L3", "Nope"]}):
        exp = db.export_adjacency(node_label_filter=empty)
        assert (exp.node_ids, exp.node_labels, exp.node_label_indexes, exp.edge_labels,
                exp.edges) == ([], [], [], [], [])


def test_export_accepts_a_numpy_bool(db):
    numpy = pytest.importorskip("numpy")
    a = db.upsert_node(["P"], "a")
    db.upsert_edge(a, a, "loop")
    assert db.export_adjacency(include_weights=numpy.bool_(False)).edges[0].weight is None


@pytest.mark.parametrize("layout", LAYOUTS)
def test_edge_labels_follow_the_walk_not_the_label_ids(db, layout):
    ids = {}

    def node(name):
        def step():
            ids[name] = db.upsert_node(["P"], name)
        return step

    db.ensure_edge_label("a")
    db.ensure_edge_label("b")
    steps = [node("x"), node("y"), node("z"),
             lambda: db.upsert_edge(ids["x"], ids["y"], "b"),
             lambda: db.upsert_edge(ids["y"], ids["z"], "a"),
             lambda: db.upsert_edge(ids["z"], ids["x"], "b")]
    build(db, layout, steps)
    exp = db.export_adjacency()
    assert exp.edge_labels == ["b", "a"]
    assert [(e.from_id, e.to_id, e.edge_label_index) for e in exp.edges] == [
        (ids["x"], ids["y"], 0), (ids["y"], ids["z"], 1), (ids["z"], ids["x"], 0)]
