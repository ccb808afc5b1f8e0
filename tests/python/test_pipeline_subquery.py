"""CALL subqueries, EXISTS predicates and optional candidate filters of query_graph_pipeline, case
by case on a small fixed graph: the caps and their messages, correlation keys (nulls, numbers of
different kinds), inner-join removal, EXISTS shapes that never read the graph, and paging over
CALL rows by position."""

import pytest

import quarvelle
from quarvelle import Quarvelle

OPTIONS = {"allow_full_scan": True}


class Graph:
    """The database and the ids of its nodes by label."""

    def __init__(self, d, ids):
        self.query_graph_pipeline = d.query_graph_pipeline
        self.ids = ids


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = Quarvelle.open(str(tmp_path_factory.mktemp("pipeline_subquery") / "db"))
    # a0..a3 (label A, x = position), b0..b2 (label B); a0 -> b0, a0 -> b1, a1 -> b2, a2 -> a3.
    a = [d.upsert_node(["A"], f"a{i}", props={"x": i, "g": i % 2, "f": float("inf") if i == 3 else 0.5})
         for i in range(4)]
    b = [d.upsert_node(["B"], f"b{i}", props={"x": i}) for i in range(3)]
    for s, t in ((a[0], b[0]), (a[0], b[1]), (a[1], b[2]), (a[2], a[3])):
        d.upsert_edge(s, t, "R")
    yield Graph(d, {"a": a, "b": b})
    d.close()


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def match_a(alias="n"):
    return {"kind": "match", "nodes": [{"alias": alias, "label_filter": {"labels": ["A"]}}]}


def out_edge(start="n", end="m", label=None):
    nodes = [{"alias": start}, {"alias": end}]
    if label:
        nodes[1]["label_filter"] = {"labels": [label]}
    return {"kind": "match", "nodes": nodes, "pieces": [{"kind": "edge", "from": start, "to": end, "alias": "e"}]}


def returning(*names, **stage):
    return {"kind": "return", "items": [{"expr": {"binding": n}} for n in names], **stage}


def count_as(name):
    return {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": name}]}


def call(stages, imports=("n",)):
    return {"kind": "call", "query": {"stages": stages}, "import_aliases": list(imports)}


def exists(stages, imports=("n",)):
    return {"exists": {"query": {"stages": stages}, "import_aliases": list(imports)}}


def with_where(where, *names):
    return {"kind": "with", "items": [{"expr": {"binding": n}} for n in names], "where": where}


def run(d, *stages, **top):
    return d.query_graph_pipeline({"stages": list(stages), "options": {**OPTIONS, **top.pop("options", {})}, **top})


def rows(page, *columns):
    return [tuple(r[c] for c in columns) for r in page["rows"]]


def refused(d, *stages, **top):
    with pytest.raises(quarvelle.QuarvelleError) as e:
        run(d, *stages, **top)
    return str(e.value)


def test_call_joins_each_row_with_its_keys_rows(db):
    a, b = db.ids["a"], db.ids["b"]
    page = run(db, match_a(), call([out_edge(label="B"), returning("m")]), returning("n", "m"))
    # Input order, then inner order; a2 and a3 have no B neighbour and are dropped.
    assert rows(page, "n", "m") == [(a[0], b[0]), (a[0], b[1]), (a[1], b[2])]
    assert (page["stats"]["subquery_invocations"], page["stats"]["subquery_cache_hits"]) == (4, 0)
    counted = run(db, match_a(), call([out_edge(), count_as("c")]), returning("n", "c"))
    assert rows(counted, "n", "c") == [(a[0], 2), (a[1], 1), (a[2], 1), (a[3], 0)]


def test_call_runs_once_per_distinct_key(db):
    # g is 0, 1, 0, 1: two keys for four rows; an uncorrelated CALL runs once.
    by_g = {"kind": "with", "items": [{"expr": {"binding": "n"}}, {"expr": prop("n", "g"), "as": "g"}]}
    inner = [{"kind": "return", "items": [{"expr": {"binding": "g"}, "as": "h"}]}]
    page = run(db, match_a(), by_g, call(inner, ["g"]), returning("n", "h"))
    assert [r["h"] for r in page["rows"]] == [0, 1, 0, 1]
    assert (page["stats"]["subquery_invocations"], page["stats"]["subquery_cache_hits"]) == (2, 2)
    once = run(db, match_a(), call([match_a("u"), count_as("c")], []), returning("n", "c"))
    assert [r["c"] for r in once["rows"]] == [4] * 4
    assert (once["stats"]["subquery_invocations"], once["stats"]["subquery_cache_hits"]) == (1, 3)


@pytest.mark.parametrize("key", ["n", "u"])
def test_node_keys_in_and_out_of_id_order(db, key):
    # Over the 16 rows of (n, u), n runs a0 a0 a0 a0 a1 ... (ascending, repeats side by side) and
    # u runs a0 a1 a2 a3 a0 ... (repeats apart): both make four keys, each row joined to its own.
    a = db.ids["a"]
    inner = [out_edge(key, "m"), count_as("c")]
    page = run(db, match_a("n"), match_a("u"), call(inner, [key]), returning("n", "u", "c"))
    degree = {a[0]: 2, a[1]: 1, a[2]: 1, a[3]: 0}
    got = rows(page, "n", "u", "c")
    assert [(n, u) for n, u, _ in got] == [(n, u) for n in a for u in a]
    assert all(c == degree[n if key == "n" else u] for n, u, c in got)
    assert (page["stats"]["subquery_invocations"], page["stats"]["subquery_cache_hits"]) == (4, 12)


def test_correlation_keys_are_canonical(db):
    # Null imports share one key, and Int 1, UInt 1, Float 1.0 (and 0.0, -0.0) are one key: the
    # seed carries the first row's value.
    values = {"kind": "with", "items": [{"expr": {"binding": "n"}}, {"expr": {"op": "*", "left": prop("n", "g"),
                                                                          "right": 1.0}, "as": "v"}]}
    inner = [{"kind": "return", "items": [{"expr": {"binding": "v"}, "as": "w"}]}]
    page = run(db, match_a(), values, call(inner, ["v"]), returning("n", "w"))
    assert page["stats"]["subquery_invocations"] == 2
    optional = {"kind": "match", "optional": True, "nodes": [{"alias": "m", "label_filter": {"labels": ["B"]}}],
                "pieces": [{"kind": "edge", "from": "n", "to": "m", "alias": "e"}]}
    nulls = run(db, match_a(), optional, call([count_as("c")], ["m"]), returning("n", "m", "c"))
    # m is b0, b1, b2, null, null: four keys, the two nulls one of them.
    assert nulls["stats"]["subquery_invocations"] == 4
    assert nulls["stats"]["subquery_cache_hits"] == 1


def test_exists_true_and_false_per_row(db):
    a = db.ids["a"]
    has_b = exists([out_edge(label="B"), returning("m")])
    page = run(db, match_a(), with_where(has_b, "n"), returning("n"))
    assert rows(page, "n") == [(a[0],), (a[1],)]
    negated = run(db, match_a(), with_where({"op": "not", "expr": has_b}, "n"), returning("n"))
    assert rows(negated, "n") == [(a[2],), (a[3],)]
    # The general road (DISTINCT) gives the same answers.
    general = exists([out_edge(label="B"), returning("m", distinct=True)])
    assert rows(run(db, match_a(), with_where(general, "n"), returning("n")), "n") == [(a[0],), (a[1],)]


@pytest.mark.parametrize(
    "inner,expected",
    [
        # LIMIT 0 never yields a row, yet each key still counts.
        ([out_edge(), returning("m", limit=0)], 0),
        # Pass-through projections of the import alone: always a row, without reading.
        ([returning("n")], 4),
        # A global count yields its row even over nothing.
        ([out_edge(label="B"), count_as("c")], 4),
    ],
)
def test_exists_shapes_answered_without_rows(db, inner, expected):
    page = run(db, match_a(), with_where(exists(inner), "n"), returning("n"))
    assert len(page["rows"]) == expected
    assert page["stats"]["subquery_invocations"] == 4


def test_optional_candidate_filter_keeps_every_left_row(db):
    a, b = db.ids["a"], db.ids["b"]
    optional = {"kind": "match", "optional": True, "nodes": [{"alias": "m"}],
                "pieces": [{"kind": "edge", "from": "n", "to": "m", "alias": "e"}],
                "optional_candidate_where": {"op": ">", "left": prop("m", "x"), "right": 0}}
    page = run(db, match_a(), optional, returning("n", "m"))
    # a0: b0 fails, b1 passes; a1: b2; a2: a3; a3 has no match at all.
    assert rows(page, "n", "m") == [(a[0], b[1]), (a[1], b[2]), (a[2], a[3]), (a[3], None)]
    # All candidates failing gives the left row null-extended.
    none = dict(optional, optional_candidate_where={"op": ">", "left": prop("m", "x"), "right": 5})
    assert rows(run(db, match_a(), none, returning("n", "m")), "n", "m") == [(x, None) for x in a]
    # EXISTS inside the filter, over the candidates (b0, b1, b2, a3) as one batch, each one key:
    # none has an out-edge of its own, while each has an in-edge.
    outgoing = dict(optional, optional_candidate_where=exists([out_edge("m", "k"), returning("k")], ["m"]))
    assert rows(run(db, match_a(), outgoing, returning("n", "m")), "n", "m") == [(x, None) for x in a]
    incoming = dict(optional, optional_candidate_where=exists([out_edge("k", "m"), returning("k")], ["m"]))
    page = run(db, match_a(), incoming, returning("n", "m"))
    assert rows(page, "n", "m") == [(a[0], b[0]), (a[0], b[1]), (a[1], b[2]), (a[2], a[3]), (a[3], None)]
    assert page["stats"]["subquery_invocations"] == 4  # b0, b1, b2, a3


def test_call_rows_page_by_position(db):
    # No ORDER BY: the rows keep their production order, and pages resume by position.
    stages = [match_a(), call([match_a("u"), returning("u")], []), returning("n", "u")]
    full = run(db, *stages)
    assert len(full["rows"]) == 16
    got, cursor = [], None
    while True:
        top = {"limit": 3} if cursor is None else {"limit": 3, "cursor": cursor}
        page = run(db, *stages, **top)
        got += rows(page, "n", "u")
        cursor = page["next_cursor"]
        if cursor is None:
            break
    assert got == rows(full, "n", "u")
    # A later projection that drops what told the joined rows apart still pages every row.
    dropped = [match_a(), call([match_a("u"), returning("u")], []), returning("n", order_by=[{"expr": {"binding": "n"}}])]
    full = run(db, *dropped)
    assert len(full["rows"]) == 16
    first = run(db, *dropped, limit=5)
    rest = run(db, *dropped, limit=100, cursor=first["next_cursor"])
    assert rows(first, "n") + rows(rest, "n") == rows(full, "n")


@pytest.mark.parametrize(
    "stages,options,message",
    [
        ([match_a(), call([out_edge(), returning("m")]), returning("n", "m")], {"max_subquery_invocations": 3},
         "graph pipeline CALL exceeded max_subquery_invocations 3"),
        # The budget is the run's: a second CALL stage fails on its second key.
        ([match_a(), with_where({"op": "<", "left": prop("n", "x"), "right": 2}, "n"),
          call([out_edge(), returning("m")]), call([out_edge("n", "k"), returning("k")]), returning("n", "k")],
         {"max_subquery_invocations": 3}, "graph pipeline CALL exceeded max_subquery_invocations 3"),
        ([match_a(), with_where(exists([out_edge(), returning("m")]), "n"), returning("n")],
         {"max_subquery_invocations": 2}, "graph pipeline EXISTS exceeded max_subquery_invocations 2"),
        # One key, four inner rows, four outer rows: the join of 16 is refused before it is built.
        ([match_a(), call([match_a("u"), returning("u")], []), returning("n", "u")], {"max_pipeline_rows": 10},
         "graph pipeline exceeded max_pipeline_rows 10"),
        ([match_a(), call([call([call([returning("n")])])]), returning("n")], {},
         "GraphSubqueryStage depth 3 exceeds max_subquery_depth 2"),
        ([match_a(), with_where(exists([with_where(exists([with_where(exists([returning("n")]), "n"),
                                                           returning("n")]), "n"), returning("n")]), "n"),
          returning("n")], {}, "EXISTS subquery depth 3 exceeds max_subquery_depth 2"),
        ([match_a(), {"kind": "with", "items": [{"expr": {"binding": "n"}},
                                                {"expr": prop("n", "f"), "as": "v"}]},
          call([{"kind": "return", "items": [{"expr": {"binding": "v"}, "as": "w"}]}], ["v"]), returning("n", "w")],
         {}, "graph pipeline non-finite floats are not valid in canonical keys"),
    ],
)
def test_subquery_caps(db, stages, options, message):
    assert refused(db, *stages, options=options) == "invalid operation: " + message


def test_caps_admit_their_limit(db):
    stages = [match_a(), call([out_edge(), returning("m")]), returning("n", "m")]
    assert run(db, *stages, options={"max_subquery_invocations": 4})["stats"]["subquery_invocations"] == 4
    join = [match_a(), call([match_a("u"), returning("u")], []), returning("n", "u")]
    assert len(run(db, *join, options={"max_pipeline_rows": 16})["rows"]) == 16


def test_exists_keys_probed_one_by_one_when_one_run_over_all_exceeds_a_cap(db):
    # a0 and a1 have three out-edges between them: one Match over both seeds holds three rows,
    # over max_intermediate_bindings 2, while each key's probe stops at its first row.
    a = db.ids["a"]
    first_two = {"kind": "match", "nodes": [{"alias": "n", "ids": a[:2]}]}
    page = run(db, first_two, with_where(exists([out_edge(), returning("m")]), "n"), returning("n"),
               options={"max_intermediate_bindings": 2})
    assert rows(page, "n") == [(a[0],), (a[1],)]
    assert page["stats"]["subquery_invocations"] == 2


def test_exists_filter_over_a_node_scan_agrees_with_row_by_row(db):
    """A WITH that only filters the rows of a one-node Match by EXISTS, with nothing after it that
    reads their keys (a count, a grouping), takes the rows as node ids; ordering the WITH keeps
    them whole rows. Both give the same rows, statistics and refusals, for probed and general
    subqueries, two of them in one WHERE, and caps that send the keys through their own probes."""
    has_b = exists([out_edge(label="B"), returning("m")])
    has_edge = exists([out_edge(), returning("m")])
    checked = exists([{**out_edge(), "nodes": [{"alias": "n", "label_filter": {"labels": ["A"]}}, {"alias": "m"}]},
                      returning("m")])
    general = exists([out_edge(), returning("m", distinct=True)])
    predicates = [
        has_b,
        {"op": "not", "expr": has_edge},
        checked,
        general,
        {"op": "and", "left": has_edge, "right": {"op": "not", "expr": has_b}},
        {"op": "or", "left": exists([out_edge(), returning("m", limit=0)]), "right": exists([returning("n")])},
        exists([out_edge(label="B"), count_as("c")]),
        # A WHERE that reads the node's id beside the answer.
        {"op": "and", "left": has_edge, "right": {"op": "<>", "left": {"node_field": {"alias": "n", "field": "id"}},
                                                   "right": db.ids["a"][0]}},
    ]
    options = [{}, {"profile": True}, {"max_intermediate_bindings": 2}, {"max_subquery_invocations": 5},
               {"max_pipeline_rows": 3}]
    order = [{"expr": {"binding": "n"}}]
    for where in predicates:
        for opts in options:
            # What reads the kept rows: a count, a grouping by the node, an aggregate that loads
            # the node's property, and a pass-through WITH before the count.
            tails = ([count_as("c")],
                     [{"kind": "return", "items": [{"expr": {"binding": "n"}},
                                                   {"expr": {"aggregate": {"function": "count"}}, "as": "c"}],
                       "order_by": order}],
                     [{"kind": "return", "items": [{"expr": {"aggregate": {"function": "collect", "arg": prop("n", "x")}},
                                                    "as": "xs"}]}],
                     [{"kind": "with", "items": [{"expr": {"binding": "n"}}]}, count_as("c")])
            for last in tails:
                def outcome(ordered):
                    stage = dict(with_where(where, "n"), **({"order_by": order} if ordered else {}))
                    try:
                        page = run(db, match_a(), stage, *last, options=opts)
                    except quarvelle.QuarvelleError as e:
                        return str(e)
                    # The read time and the time taken are each run's own.
                    return page["rows"], {k: v for k, v in page["stats"].items() if k not in ("effective_at_epoch", "elapsed_us")}
                ids_road = outcome(False)
                assert ids_road == outcome(True), (where, opts, last)
    # The refusals met above are the caps' own.
    assert run(db, match_a(), with_where(has_b, "n"), count_as("c"))["rows"] == [{"c": 2}]
    assert refused(db, match_a(), with_where(has_b, "n"), count_as("c"), options={"max_subquery_invocations": 3}) == \
        "invalid operation: graph pipeline EXISTS exceeded max_subquery_invocations 3"
    assert refused(db, match_a(), with_where(has_b, "n"), count_as("c"), options={"max_pipeline_rows": 3}) == \
        "invalid operation: graph row max_intermediate_bindings exceeded configured cap 3"


@pytest.mark.parametrize("seed", [41, 42, 43])
def test_exists_answered_from_edge_candidates_agrees_with_the_executor(tmp_path, seed):
    """An EXISTS over one imported node and one edge piece answers all its keys from the edge's
    candidates without making rows; a null key among them sends every key through the executor
    instead. Both give the same answers and the same peak, and fail the same cap, on a graph with
    deleted and closed edges, deleted and relabelled nodes, memtable versions over flushed ones and
    a prune policy, whichever end of the edge the import is and whether its pattern is checked."""
    import random

    rng = random.Random(seed)
    d = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        labels = {}
        for i in range(40):
            labels[i] = rng.choice(["A", "B", "C"])
        # The zs (every third of the first thirty) are never deleted, relabelled or pruned.
        zs = range(0, 30, 3)
        ids = [d.upsert_node([labels[i]], f"k{i}", weight=1.0 if i in zs else rng.random()) for i in range(40)]
        # Ten starts, each with an X edge to a node z that the subquery starts at.
        starts = [d.upsert_node(["S"], f"s{i}") for i in range(10)]
        for i, s in enumerate(starts):
            d.upsert_edge(s, ids[i * 3], "X")
        edges = []
        for _ in range(200):
            a, b = rng.choice(ids), rng.choice(ids)
            closed = rng.random() < 0.2
            edges.append(d.upsert_edge(a, b, rng.choice(["E", "F"]), valid_from=0, valid_to=5_000 if closed else None))
        d.flush()
        for e in rng.sample(edges, 20):
            d.delete_edge(e)
        others = [i for i in range(40) if i not in zs]
        for i in rng.sample(others, 4):
            d.delete_node(ids[i])
        for i in rng.sample(others, 6):
            d.upsert_node([rng.choice(["A", "B", "C"])], f"k{i}")
        for _ in range(40):
            d.upsert_edge(rng.choice(ids), rng.choice(ids), rng.choice(["E", "F"]))
        d.set_prune_policy("light", label="C", max_weight=0.3)
        # One more start without an X edge: its optional z is null.
        lonely = d.upsert_node(["S"], "lonely")

        def outer(starts):
            return [{"kind": "match", "nodes": [{"alias": "s", "ids": sorted(starts)}]},
                    {"kind": "match", "optional": True, "nodes": [{"alias": "s"}, {"alias": "z"}],
                     "pieces": [{"kind": "edge", "from": "s", "to": "z", "labels": ["X"]}]}]

        peaked = 0
        cases = [(direction, far, seeded, z_first)
                 for direction in ("outgoing", "incoming", "both")
                 for far in ({"alias": "t"}, {"alias": "t", "label_filter": {"labels": ["A"]}})
                 for seeded in ({"alias": "z"}, {"alias": "z", "label_filter": {"labels": ["A", "B"]}})
                 for z_first in (True, False)]
        for direction, far, seeded, z_first in cases:
            ends = ("z", "t") if z_first else ("t", "z")
            inner = [{"kind": "match", "nodes": [seeded, far],
                      "pieces": [{"kind": "edge", "from": ends[0], "to": ends[1], "labels": ["E"],
                                  "direction": direction}]},
                     returning("t")]
            keep = with_where(exists(inner, ["z"]), "s", "z")
            last = returning("s", "z", order_by=[{"expr": {"binding": "z"}}])

            def both(**options):
                fast = run(d, *outer(starts), keep, last, options=options)
                general = run(d, *outer(starts + [lonely]), keep, last, options=options)
                assert rows(fast, "s", "z") == rows(general, "s", "z"), (direction, far, seeded, z_first, options)
                assert fast["stats"]["subquery_invocations"] + 1 == general["stats"]["subquery_invocations"]
                return fast, general

            fast, general = both()
            peak = fast["stats"]["intermediate_rows"]
            if peak <= len(starts) + 2:
                continue  # the outer rows' count hides the subquery's peak
            peaked += 1
            assert general["stats"]["intermediate_rows"] == peak
            # One row under the peak, both fail their one run over all keys and probe key by key.
            capped, _ = both(max_intermediate_bindings=peak - 1)
            assert rows(capped, "s", "z") == rows(fast, "s", "z")
        assert peaked >= 2
    finally:
        d.close()


@pytest.mark.parametrize("seed", [51, 52])
def test_counting_call_over_many_keys_agrees_with_key_by_key_runs(tmp_path, seed):
    """A CALL that only counts the rows of a plain Match runs that Match once for many keys and
    hands each key its own rows; a null key among them sends every key through its own run
    instead. Both give the same counts, the same peak, and fail the same caps, over more keys than
    one batch holds, on a graph with deleted and closed edges, deleted nodes, memtable edges over
    flushed ones and a prune policy, in every direction and with or without a far-node label."""
    import random

    rng = random.Random(seed)
    d = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        zs = list(range(0, 600, 2))
        ids = [d.upsert_node([rng.choice(["A", "B", "C"]) if i % 2 else "A"], f"k{i}",
                             weight=1.0 if i in zs else rng.random()) for i in range(600)]
        # 320 starts over 300 distinct zs: more keys than one batch, some repeated.
        starts = [d.upsert_node(["S"], f"s{i}") for i in range(320)]
        for i, s in enumerate(starts):
            d.upsert_edge(s, ids[zs[i % len(zs)]], "X")
        edges = [d.upsert_edge(rng.choice(ids), rng.choice(ids), rng.choice(["E", "F"]), valid_from=0,
                               valid_to=5_000 if rng.random() < 0.2 else None) for _ in range(2400)]
        # One z is a hub, so that a key's own peak stands above the outer rows' count.
        hub = ids[zs[0]]
        edges += [d.upsert_edge(hub, rng.choice(ids), "E") for _ in range(900)]
        edges += [d.upsert_edge(rng.choice(ids), hub, "E") for _ in range(900)]
        d.flush()
        for e in rng.sample(edges, 100):
            d.delete_edge(e)
        for i in rng.sample([i for i in range(600) if i not in zs], 20):
            d.delete_node(ids[i])
        for _ in range(200):
            d.upsert_edge(rng.choice(ids), rng.choice(ids), rng.choice(["E", "F"]))
        d.set_prune_policy("light", label="C", max_weight=0.3)
        lonely = d.upsert_node(["S"], "lonely")

        def outer(starts):
            return [{"kind": "match", "nodes": [{"alias": "s", "ids": sorted(starts)}]},
                    {"kind": "match", "optional": True, "nodes": [{"alias": "s"}, {"alias": "z"}],
                     "pieces": [{"kind": "edge", "from": "s", "to": "z", "labels": ["X"]}]}]

        for direction in ("outgoing", "incoming", "both"):
            for far in ({"alias": "t"}, {"alias": "t", "label_filter": {"labels": ["A"]}}):
                for hops in (1, 2):
                    chain = ["z", "u", "t"] if hops == 2 else ["z", "t"]
                    nodes = [{"alias": "z"}] + ([{"alias": "u"}] if hops == 2 else []) + [far]
                    pieces = [{"kind": "edge", "from": x, "to": y, "labels": ["E"], "direction": direction}
                              for x, y in zip(chain, chain[1:])]
                    inner = [{"kind": "match", "nodes": nodes, "pieces": pieces}, count_as("c")]
                    stages = [call(inner, ["z"]), returning("s", "c", order_by=[{"expr": {"binding": "s"}}])]
                    case = (direction, far, hops)

                    def both(**options):
                        fast = run(d, *outer(starts), *stages, limit=1000, options=options)
                        general = run(d, *outer(starts + [lonely]), *stages, limit=1000, options=options)
                        assert rows(fast, "s", "c") == [r for r in rows(general, "s", "c") if r[0] != lonely], case
                        assert fast["stats"]["subquery_invocations"] + 1 == general["stats"]["subquery_invocations"]
                        return fast, general

                    fast, general = both()
                    peak = fast["stats"]["intermediate_rows"]
                    assert peak > len(starts) + 1 and general["stats"]["intermediate_rows"] == peak, case
                    assert sum(c for _, c in rows(fast, "s", "c")) > 0, case
                    for options, message in (({"max_intermediate_bindings": peak - 1},
                                              f"graph row max_intermediate_bindings exceeded configured cap {peak - 1}"),
                                             ({"max_frontier": 3}, None)):
                        for starts_of in (starts, starts + [lonely]):
                            try:
                                got = run(d, *outer(starts_of), *stages, limit=1000, options=options)
                            except quarvelle.QuarvelleError as e:
                                got = str(e)
                            if starts_of is starts:
                                expected = got
                            elif isinstance(got, str) or isinstance(expected, str):
                                assert got == expected, (case, options)
                            else:
                                assert [r for r in rows(got, "s", "c") if r[0] != lonely] == rows(expected, "s", "c")
                        if message:
                            assert isinstance(expected, str) and message in expected, case
    finally:
        d.close()


def test_counting_call_batches_grow_and_fall_back_key_by_key(tmp_path):
    """Over more keys than the first batches hold, a counting CALL's batched runs grow, and a batch
    that meets max_intermediate_bindings hands its keys to their own runs (the next batch is small
    again): counts, peaks and refusals stay those of key-by-key runs, at every cap."""
    d = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        targets = [d.upsert_node(["T"], f"t{i}") for i in range(50)]
        starts, zs = [], []
        for i in range(1500):
            starts.append(d.upsert_node(["S"], f"s{i}"))
            zs.append(d.upsert_node(["Z"], f"z{i}"))
            d.upsert_edge(starts[-1], zs[-1], "X")
            # z400 is a hub: its own run's peak stands above the outer rows' count.
            for j in range(1800 if i == 400 else i % 4):
                d.upsert_edge(zs[-1], targets[(i + 7 * j) % 50], "E")
        lonely = d.upsert_node(["S"], "lonely")

        def outer(ids):
            # `lonely` has no z: its null key sends every key through its own run.
            return [{"kind": "match", "nodes": [{"alias": "s", "ids": sorted(ids)}]},
                    {"kind": "match", "optional": True, "nodes": [{"alias": "s"}, {"alias": "z"}],
                     "pieces": [{"kind": "edge", "from": "s", "to": "z", "labels": ["X"]}]}]

        inner = [{"kind": "match", "nodes": [{"alias": "z"}, {"alias": "t"}],
                  "pieces": [{"kind": "edge", "from": "z", "to": "t", "labels": ["E"]}]}, count_as("c")]
        stages = [call(inner, ["z"]), returning("s", "c", order_by=[{"expr": {"binding": "s"}}])]

        def outcome(ids, **options):
            try:
                page = run(d, *outer(ids), *stages, limit=2000, options=options)
            except quarvelle.QuarvelleError as e:
                return str(e)
            return [r for r in rows(page, "s", "c") if r[0] != lonely], page["stats"]["intermediate_rows"]

        for cap in (None, 2, 1799, 1800, 2200, 3000, 4000):
            options = {} if cap is None else {"max_intermediate_bindings": cap}
            assert outcome(starts, **options) == outcome(starts + [lonely], **options), cap
    finally:
        d.close()


def test_a_label_read_through_its_own_query_agrees_with_a_model(tmp_path):
    """A label with more edges than candidate collection takes, under a frontier whose adjacency
    outweighs it, is read through the label's own edge query, and the edges that query verified
    are bound without being read again: the graph rows of the step and an EXISTS over the frontier
    agree with a model of the graph (deleted and closed edges, versions over flushed ones, far nodes
    deleted or of another label), now and at an epoch the closed edges were valid."""
    import random

    rng = random.Random(7)
    d = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        users = d.batch_upsert_nodes([{"labels": ["A"], "key": f"a{i}"} for i in range(600)])
        tags = d.batch_upsert_nodes([{"labels": ["Tag"], "key": f"t{i}"} for i in range(40)])
        others = d.batch_upsert_nodes([{"labels": ["O"], "key": f"o{i}"} for i in range(10)])
        specs = []
        for _ in range(4400):
            far = rng.choice(others) if rng.random() < 0.1 else rng.choice(tags)
            spec = {"from_id": rng.choice(users), "to_id": far, "label": "E", "valid_from": 0}
            if rng.random() < 0.2:
                spec["valid_to"] = 5_000
            specs.append(spec)
        edges = d.batch_upsert_edges(specs[:2200])
        d.flush()
        edges += d.batch_upsert_edges(specs[2200:])
        # Edges of another label on both ends: the adjacency bounds of the frontier count them.
        d.batch_upsert_edges([{"from_id": rng.choice(users), "to_id": rng.choice(tags), "label": "K"}
                              for _ in range(4000)])
        deleted = set(rng.sample(range(len(edges)), 300))
        for e in deleted:
            d.delete_edge(edges[e])
        gone = set(rng.sample(tags, 3))
        for t in gone:
            d.delete_node(t)

        def model(epoch):
            return sorted((s["from_id"], s["to_id"], edges[i]) for i, s in enumerate(specs)
                          if i not in deleted and s["to_id"] in set(tags) - gone and epoch < s.get("valid_to", 2**62))

        step = {"nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}},
                          {"alias": "t", "label_filter": {"labels": ["Tag"]}}],
                "pieces": [{"kind": "edge", "from": "a", "to": "t", "labels": ["E"], "alias": "e"}]}
        inner = [{"kind": "match", **step}, returning("t")]
        for epoch in (None, 1_000):
            at = {} if epoch is None else {"at_epoch": epoch}
            expected = model(1_000 if epoch else 2**61)
            got, cursor = [], None
            while True:
                page = d.query_graph_rows({**step, **at, "limit": 10_000, **({"cursor": cursor} if cursor else {}),
                                           "output": {"compact_rows": True},
                                           "options": {"include_plan": True, "max_rows": 10_000}})
                got += [tuple(r) for r in page["rows"]]
                reads = [i["detail"] for i in page["plan"]["plan"] if i["kind"] == "GraphRowSourceRead"]
                assert any("choice=EdgeCandidateSource" in r for r in reads), reads
                cursor = page["next_cursor"]
                if cursor is None:
                    break
            assert sorted(got) == expected
            page = run(d, match_a("a"), with_where(exists(inner, ["a"]), "a"), returning("a", order_by=[{"expr": {"binding": "a"}}]),
                       limit=1_000, **at, options={"max_subquery_invocations": 10_000})
            assert rows(page, "a") == [(u,) for u in sorted({s for s, _, _ in expected})]
    finally:
        d.close()


@pytest.mark.parametrize("hops", [1, 2])
@pytest.mark.parametrize("columns", [["c"], ["c", "d"]])
@pytest.mark.parametrize("profile", [False, True])
def test_counting_call_answered_from_its_counts_agrees_with_key_by_key_runs(tmp_path, hops, columns, profile):
    """A CALL that only counts a plain Match answers each key from its batched count: its rows and
    every statistic are those of key-by-key runs (a null key sends the keys through their own runs,
    adding its own counts), and at every cap at and one past its limit it passes or fails as a
    CALL whose inner rows are ordered (which takes each key through its own run) does; over keys
    repeated, keys without rows, and one or two returned counts."""
    import random

    rng = random.Random(hops * 10 + len(columns))
    d = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        nodes = [d.upsert_node(["N"], f"n{i}") for i in range(200)]
        zs = nodes[:70]
        # Every fifth z has no edges of its own: its key counts no rows.
        busy = [z for i, z in enumerate(zs) if i % 5]
        for _ in range(900):
            d.upsert_edge(rng.choice(busy), rng.choice(nodes), "E")
        for _ in range(600):
            d.upsert_edge(rng.choice(nodes[70:]), rng.choice(nodes), "E")
        # A hub: one key's peak stands above the outer rows' count.
        for _ in range(400):
            d.upsert_edge(busy[0], rng.choice(nodes[70:]), "E")
        d.flush()
        for _ in range(100):
            d.upsert_edge(rng.choice(busy), rng.choice(nodes), "E")
        # 160 starts over 70 zs: keys repeated, fewer keys than one batch holds.
        starts = [d.upsert_node(["S"], f"s{i}") for i in range(160)]
        for i, s in enumerate(starts):
            d.upsert_edge(s, zs[(i * 3) % len(zs)], "X")
        lonely = d.upsert_node(["S"], "lonely")

        def outer(ids):
            return [{"kind": "match", "nodes": [{"alias": "s", "ids": sorted(ids)}]},
                    {"kind": "match", "optional": True, "nodes": [{"alias": "s"}, {"alias": "z"}],
                     "pieces": [{"kind": "edge", "from": "s", "to": "z", "labels": ["X"]}]}]

        chain = ["z", "u", "t"][: hops + 1]
        inner_match = {"kind": "match", "nodes": [{"alias": a} for a in chain],
                       "pieces": [{"kind": "edge", "from": x, "to": y, "labels": ["E"]} for x, y in zip(chain, chain[1:])]}

        def counts(**stage):
            return {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": c} for c in columns],
                    **stage}

        def outcome(ids, ordered=False, **options):
            inner = [inner_match, counts(order_by=[{"expr": {"binding": "c"}}]) if ordered else counts()]
            stages = [call(inner, ["z"]), returning("s", *columns, order_by=[{"expr": {"binding": "s"}}])]
            try:
                page = run(d, *outer(ids), *stages, limit=1000, options={"profile": profile, **options})
            except quarvelle.QuarvelleError as e:
                return str(e)
            stats = {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
            return rows(page, "s", *columns), stats

        fast_rows, fast = outcome(starts)
        general_rows, general = outcome(starts + [lonely])
        assert sum(r[1] for r in fast_rows) > 0 and any(r[1] == 0 for r in fast_rows)
        assert all(len(set(r[1:])) == 1 for r in fast_rows)
        assert fast["intermediate_rows"] > len(starts) + 1
        assert [r for r in general_rows if r[0] != lonely] == fast_rows
        # The null key's own run: one row more in each outer stage, one invocation, one group.
        expected = dict(fast)
        for k in ("rows_returned", "rows_after_filter", "pipeline_rows_materialized", "groups", "subquery_invocations"):
            expected[k] += 1
        if profile:
            expected["db_hits"] += 2
        assert general == expected

        peak, invocations = fast["intermediate_rows"], fast["subquery_invocations"]
        for options in ({}, {"max_intermediate_bindings": peak}, {"max_intermediate_bindings": peak - 1},
                        {"max_pipeline_rows": peak}, {"max_pipeline_rows": peak - 1},
                        {"max_subquery_invocations": invocations}, {"max_subquery_invocations": invocations - 1},
                        {"max_order_materialization": len(starts)}, {"max_order_materialization": len(starts) - 1},
                        {"max_groups": 1}, {"max_rows": len(starts) - 1}):
            assert outcome(starts, **options) == outcome(starts, ordered=True, **options), options
    finally:
        d.close()
