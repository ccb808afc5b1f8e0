"""Personalized PageRank from Python: the signature, the defaults and the figures of a seed
without out-edges, the algorithm names and the parameter checks, seeds, cuts and ties, label
filters, prune policies and validity windows, and both algorithms against NetworkX on random
weighted multigraphs held in the memtable, in flushed segments and in both."""

import random
import struct

import pytest

from quarvelle import PprApproxMeta, PprResult, Quarvelle, QuarvelleError

nx = pytest.importorskip("networkx")

SIGNATURE = ("($self, seed_node_ids, *, algorithm=None, damping_factor=None, max_iterations=None,"
             " epsilon=None, approx_residual_tolerance=None, edge_label_filter=None,"
             " max_results=None)")
BAD_ALGORITHM = "Invalid algorithm '{}'. Must be 'exact' or 'approx'."
DAMPING = "invalid operation: damping_factor must be in (0.0, 1.0)"
TOLERANCE = "invalid operation: approx_residual_tolerance must be > 0.0"
LAYOUTS = ["memtable", "segments", "mixed"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def ranking(result):
    return list(zip(result.node_ids, result.scores))


def node(db, key, weight=1.0, labels="City"):
    return db.upsert_node(labels, key, weight=weight)


# ---------------------------------------------------------------------------------------------
# The published interface


def test_text_signature_and_doc():
    assert Quarvelle.personalized_pagerank.__text_signature__ == SIGNATURE
    doc = Quarvelle.personalized_pagerank.__doc__
    assert doc.startswith("Personalized PageRank of the nodes the seeds reach")
    for section in ("\nArgs:\n", "\nReturns:\n", "\nRaises:\n"):
        assert section in doc


def test_defaults_and_the_figures_of_a_seed_without_out_edges(db):
    seed = node(db, "a")
    other = node(db, "b")
    db.upsert_edge(other, seed, "ROAD")
    exact = db.personalized_pagerank([seed])
    assert isinstance(exact, PprResult)
    assert (exact.node_ids, exact.scores) == ([seed], [1.0])
    assert (exact.iterations, exact.converged, exact.algorithm, exact.approx) == (1, True, "exact",
                                                                                   None)
    approx = db.personalized_pagerank([seed], algorithm="approx")
    assert (approx.node_ids, approx.scores) == ([seed], [0.9999902558552748])
    assert (approx.iterations, approx.converged, approx.algorithm) == (0, True, "approx")
    assert isinstance(approx.approx, PprApproxMeta)
    assert approx.approx.residual_tolerance == 1e-5
    assert approx.approx.pushes == 71
    assert approx.approx.max_remaining_residual == 9.744144725342286e-06
    # None is the default for every keyword.
    same = db.personalized_pagerank([seed], algorithm=None, damping_factor=None,
                                    max_iterations=None, epsilon=None,
                                    approx_residual_tolerance=None, edge_label_filter=None,
                                    max_results=None)
    assert ranking(same) == ranking(exact)


@pytest.mark.parametrize("name, reported", [
    ("exact", "exact"), ("exact_power_iteration", "exact"),
    ("approx", "approx"), ("approx_forward_push", "approx"),
])
def test_algorithm_names(db, name, reported):
    seed = node(db, "a")
    result = db.personalized_pagerank([seed], algorithm=name)
    assert result.algorithm == reported
    assert (result.approx is not None) == (reported == "approx")


@pytest.mark.parametrize("name", ["Exact", "APPROX", "", "power", "approx "])
def test_unknown_algorithm_is_refused_before_the_handle_even_when_closed(db, closed, name):
    for handle in (db, closed):
        with pytest.raises(ValueError) as info:
            handle.personalized_pagerank([1], algorithm=name, damping_factor=5.0)
        assert str(info.value) == BAD_ALGORITHM.format(name)


def test_closed_database(closed):
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        closed.personalized_pagerank([1])


@pytest.mark.parametrize("kwargs, error", [
    ({"seed_node_ids": "12"}, (TypeError, "seed_node_ids")),
    ({"seed_node_ids": [1, "2"]}, (TypeError, "seed_node_ids")),
    ({"seed_node_ids": [-1]}, (OverflowError, None)),
    ({"algorithm": 1}, (TypeError, "algorithm")),
    ({"damping_factor": "high"}, (TypeError, "damping_factor")),
    ({"epsilon": [1e-6]}, (TypeError, "epsilon")),
    ({"approx_residual_tolerance": "tiny"}, (TypeError, "approx_residual_tolerance")),
    ({"max_iterations": 2**32}, (OverflowError, None)),
    ({"max_iterations": -1}, (OverflowError, None)),
    ({"max_iterations": 1.5}, (TypeError, "max_iterations")),
    ({"edge_label_filter": "ROAD"}, (TypeError, "edge_label_filter")),
    ({"edge_label_filter": [1]}, (TypeError, "edge_label_filter")),
    ({"max_results": -1}, (OverflowError, None)),
    ({"max_results": 2**64}, (OverflowError, None)),
])
def test_argument_conversion_errors(db, kwargs, error):
    kind, argument = error
    kwargs = {"seed_node_ids": [1], **kwargs}
    with pytest.raises(kind) as info:
        db.personalized_pagerank(**kwargs)
    if argument is not None:
        assert f"argument '{argument}'" in str(info.value)


def test_binding_errors(db):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'seed_node_ids'"):
        db.personalized_pagerank()
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        db.personalized_pagerank([1], "exact")


def test_float_arguments_take_anything_with_a_float_form(db):
    class Half:
        def __float__(self):
            return 0.5

    seed = node(db, "a")
    for value in (Half(), 0.5, 1 // 2 + 0.5):
        assert db.personalized_pagerank([seed], damping_factor=value).scores == [1.0]
    meta = db.personalized_pagerank([seed], algorithm="approx", approx_residual_tolerance=True,
                                    epsilon=3).approx
    assert meta.residual_tolerance == 1.0
    assert db.personalized_pagerank([seed], max_iterations=True).iterations == 1


# ---------------------------------------------------------------------------------------------
# Parameter checks


@pytest.mark.parametrize("algorithm", ["exact", "approx"])
def test_no_seeds_give_the_empty_result_without_any_check(db, algorithm):
    result = db.personalized_pagerank([], algorithm=algorithm, damping_factor=2.0,
                                      approx_residual_tolerance=0.0)
    assert (result.node_ids, result.scores, result.iterations, result.converged) == ([], [], 0,
                                                                                     True)
    if algorithm == "approx":
        meta = result.approx
        assert (meta.residual_tolerance, meta.pushes, meta.max_remaining_residual) == (0.0, 0, 0.0)
    else:
        assert result.approx is None


@pytest.mark.parametrize("algorithm, kwargs, message", [
    ("exact", {"damping_factor": 0.0}, DAMPING),
    ("exact", {"damping_factor": 1.0}, DAMPING),
    ("approx", {"damping_factor": -0.1}, DAMPING),
    ("exact", {"damping_factor": float("nan")}, DAMPING),
    ("approx", {"approx_residual_tolerance": 0.0}, TOLERANCE),
    ("approx", {"approx_residual_tolerance": float("nan")}, TOLERANCE),
    ("exact", {"approx_residual_tolerance": 0.0}, None),
    ("exact", {"epsilon": -1.0, "max_iterations": 3}, None),
])
def test_parameter_checks(db, algorithm, kwargs, message):
    seed = node(db, "a")
    # The checks come before the seeds are read: an unknown seed fails them as well.
    for seeds in ([seed], [seed + 1000]):
        if message is None:
            db.personalized_pagerank(seeds, algorithm=algorithm, **kwargs)
            continue
        with pytest.raises(QuarvelleError) as info:
            db.personalized_pagerank(seeds, algorithm=algorithm, **kwargs)
        assert str(info.value) == message


def test_an_epsilon_that_never_holds_runs_every_pass(db):
    seed = node(db, "a")
    for epsilon in (0.0, -1.0, float("nan")):
        result = db.personalized_pagerank([seed], epsilon=epsilon, max_iterations=7)
        assert (result.iterations, result.converged) == (7, False)


# ---------------------------------------------------------------------------------------------
# Seeds, cuts and ties


@pytest.fixture
def star(db):
    """Hub 0 with out-edges of weight 1 to leaves 1, 2 and 3; leaf 3 links back to the hub."""
    ids = [node(db, f"n{i}") for i in range(5)]
    for leaf in ids[1:4]:
        db.upsert_edge(ids[0], leaf, "ROAD")
    db.upsert_edge(ids[3], ids[0], "RAIL")
    return ids


def test_seed_order_and_repeats_do_not_matter(db, star):
    a = db.personalized_pagerank([star[3], star[3], star[0]])
    b = db.personalized_pagerank([star[0], star[3]])
    assert ranking(a) == ranking(b)


def test_unknown_and_deleted_seeds_are_ignored(db, star):
    db.delete_node(star[4])
    with_extras = db.personalized_pagerank([star[0], star[4], 10**12])
    assert ranking(with_extras) == ranking(db.personalized_pagerank([star[0]]))
    for algorithm in ("exact", "approx"):
        none = db.personalized_pagerank([star[4], 10**12], algorithm=algorithm)
        assert (none.node_ids, none.iterations, none.converged) == ([], 0, True)


def test_no_pass_leaves_the_starting_shares(db, star):
    result = db.personalized_pagerank([star[2], star[0]], max_iterations=0)
    assert ranking(result) == [(star[0], 0.5), (star[2], 0.5)]
    assert (result.iterations, result.converged) == (0, False)


@pytest.mark.parametrize("algorithm", ["exact", "approx"])
def test_ties_rank_by_id_and_max_results_cuts(db, star, algorithm):
    full = db.personalized_pagerank([star[0]], algorithm=algorithm)
    # Leaves 1 and 2 are alike, so they tie, the smaller id first.
    assert full.node_ids[:1] == [star[0]]
    position = full.node_ids.index(star[1])
    assert full.node_ids[position + 1] == star[2]
    assert full.scores[position] == full.scores[position + 1]
    assert full.scores == sorted(full.scores, reverse=True)
    assert star[4] not in full.node_ids  # unreachable

    cut = db.personalized_pagerank([star[0]], algorithm=algorithm, max_results=2)
    assert ranking(cut) == ranking(full)[:2]
    assert ranking(db.personalized_pagerank([star[0]], algorithm=algorithm,
                                            max_results=100)) == ranking(full)
    empty = db.personalized_pagerank([star[0]], algorithm=algorithm, max_results=0)
    assert (empty.node_ids, empty.scores) == ([], [])
    assert (empty.iterations, empty.converged) == (full.iterations, full.converged)
    if algorithm == "approx":
        assert empty.approx.pushes == full.approx.pushes


# ---------------------------------------------------------------------------------------------
# What the walk follows


def test_edge_label_filters(db, star):
    unfiltered = db.personalized_pagerank([star[0], star[1]])
    assert ranking(db.personalized_pagerank([star[0], star[1]], edge_label_filter=[])) == \
        ranking(unfiltered)
    only_unknown = db.personalized_pagerank([star[0], star[1]], edge_label_filter=["Nowhere"])
    assert only_unknown.node_ids == [star[0], star[1]]
    assert only_unknown.scores == pytest.approx([0.5, 0.5], abs=1e-15)
    assert only_unknown.iterations == 1
    # Without ROAD the hub reaches nothing.
    rail = db.personalized_pagerank([star[0]], edge_label_filter=["RAIL", "Nowhere"])
    assert rail.node_ids == [star[0]]
    with pytest.raises(QuarvelleError, match="label token name"):
        db.personalized_pagerank([star[0]], edge_label_filter=[" ROAD"])


@pytest.mark.parametrize("layout", LAYOUTS)
def test_pruned_nodes_and_expired_edges_are_not_entered(db, layout):
    a, b, c, d, e = (node(db, k) for k in "abcde")
    db.upsert_edge(a, b, "ROAD")
    db.upsert_edge(b, c, "ROAD")
    db.upsert_edge(a, d, "ROAD", valid_from=0, valid_to=1000)  # ended long ago
    db.upsert_edge(d, e, "ROAD")
    if layout == "mixed":
        db.flush()
    db.upsert_node("City", "b", weight=0.01)  # now light
    db.set_prune_policy("light", max_weight=0.1)
    if layout == "segments":
        db.flush()
    for algorithm in ("exact", "approx"):
        result = db.personalized_pagerank([a], algorithm=algorithm)
        assert result.node_ids == [a]
    # A pruned node can still be a seed.
    assert db.personalized_pagerank([b]).node_ids == [b, c]


@pytest.mark.parametrize("layout", ["memtable", "segments"])
def test_zero_and_negative_weights(db, layout):
    """The iteration keeps the shares of zero and negative weights (out-weight 2 - 1 = 1: shares
    2 and -1); the push treats them as zero, so a cycle through them still drains."""
    a, b, c = (node(db, k) for k in "abc")
    db.upsert_edge(a, b, "ROAD", weight=2.0)
    db.upsert_edge(a, c, "ROAD", weight=-1.0)
    db.upsert_edge(b, a, "ROAD")
    db.upsert_edge(c, a, "ROAD")
    if layout == "segments":
        db.flush()
    one = db.personalized_pagerank([a], max_iterations=1)
    assert ranking(one) == [(b, 2.0 * 0.85), (a, 1 - 0.85)]
    pushed = db.personalized_pagerank([a], algorithm="approx", approx_residual_tolerance=1e-12)
    assert pushed.converged
    assert pushed.node_ids == [a, b]
    # The cycle a <-> b alone: a = 0.15 + 0.85 b, b = 0.85 a.
    assert pushed.scores == pytest.approx([0.15 / (1 - 0.85**2), 0.85 * 0.15 / (1 - 0.85**2)],
                                          abs=1e-9)


# ---------------------------------------------------------------------------------------------
# Against NetworkX

WORLDS = [(3, 40, 160), (17, 90, 400), (29, 150, 700)]


def random_world(db, seed, node_count, edge_count, layout):
    """Nodes and weighted edges of two labels (parallel edges, self-loops, zero weights, a few
    deletions); returns the live graph as a MultiDiGraph of float32 weights, and the ids."""
    rng = random.Random(seed)
    ids = db.batch_upsert_nodes([{"labels": ["City"], "key": f"n{i}"} for i in range(node_count)])
    specs = []
    for _ in range(edge_count):
        src = rng.choice(ids)
        dst = src if rng.random() < 0.05 else rng.choice(ids)
        weight = 0.0 if rng.random() < 0.05 else rng.uniform(0.1, 3.0)
        specs.append((src, dst, rng.choice(["ROAD", "RAIL"]), weight))
    half = len(specs) // 2
    edge_ids = db.batch_upsert_edges([
        {"from_id": s, "to_id": t, "label": label, "weight": w} for s, t, label, w in specs[:half]])
    if layout == "mixed":
        db.flush()
    edge_ids += db.batch_upsert_edges([
        {"from_id": s, "to_id": t, "label": label, "weight": w} for s, t, label, w in specs[half:]])
    dead_edges = set(rng.sample(range(len(specs)), 10))
    for k in dead_edges:
        db.delete_edge(edge_ids[k])
    dead_nodes = set(rng.sample(ids, 3))
    for n in dead_nodes:
        db.delete_node(n)
    if layout == "segments":
        db.flush()

    graph = nx.MultiDiGraph()
    graph.add_nodes_from(n for n in ids if n not in dead_nodes)
    for k, (s, t, label, w) in enumerate(specs):
        if k in dead_edges or s in dead_nodes or t in dead_nodes:
            continue
        graph.add_edge(s, t, key=edge_ids[k], weight=f32(w), label=label)
    live = [n for n in ids if n not in dead_nodes]
    return graph, live, rng


def reference(graph, seeds, damping):
    """NetworkX's pagerank; where SciPy (which it runs on) is missing, its own pure-Python power
    iteration of the same definition."""
    kwargs = {"alpha": damping, "personalization": {s: 1 for s in seeds}, "weight": "weight",
              "tol": 1e-14, "max_iter": 10_000}
    try:
        import scipy  # noqa: F401
        scores = nx.pagerank(graph, **kwargs)
    except ImportError:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python
        scores = _pagerank_python(graph, **kwargs)
    return {n: s for n, s in scores.items() if s > 0}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("world_seed, node_count, edge_count", WORLDS)
def test_scores_agree_with_networkx(db, layout, world_seed, node_count, edge_count):
    graph, live, rng = random_world(db, world_seed, node_count, edge_count, layout)
    cases = [([rng.choice(live)], 0.85, None), (rng.sample(live, 3), 0.6, None),
             ([rng.choice(live)], 0.85, ["ROAD"])]
    for seeds, damping, labels in cases:
        g = graph
        if labels is not None:
            g = nx.MultiDiGraph()
            g.add_nodes_from(graph.nodes)
            g.add_edges_from((s, t, k, d) for s, t, k, d in graph.edges(keys=True, data=True)
                             if d["label"] in labels)
        want = reference(g, seeds, damping)
        exact = db.personalized_pagerank(seeds, damping_factor=damping, epsilon=1e-13,
                                         max_iterations=10_000, edge_label_filter=labels)
        assert exact.converged
        got = dict(ranking(exact))
        # Nodes NetworkX scores at rounding level may be missing or present here.
        assert {n for n, s in want.items() if s > 1e-9} <= set(got) <= set(want)
        for n, s in got.items():
            assert s == pytest.approx(want[n], abs=1e-6), (seeds, damping, labels, n)
        assert exact.scores == sorted(exact.scores, reverse=True)

        pushed = db.personalized_pagerank(seeds, algorithm="approx", damping_factor=damping,
                                          approx_residual_tolerance=1e-11,
                                          edge_label_filter=labels)
        assert pushed.converged
        assert pushed.approx.max_remaining_residual <= 1e-11 * 3 * edge_count
        for n, s in dict(ranking(pushed)).items():
            assert s == pytest.approx(want.get(n, 0.0), abs=1e-6), (seeds, damping, labels, n)
        for n, s in want.items():
            if s > 1e-6:
                assert n in pushed.node_ids
