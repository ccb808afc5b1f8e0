"""A grouping whose one key is a node alias groups by the node's id; the same grouping keyed by
CASE WHEN alias IS NOT NULL THEN alias END, an expression, goes through the canonical key
bytes. Both must give the same rows in the same order, the same statistics and the same page
sequences, a null group among them, and agree with the plain Python evaluation. A key of id(alias)
groups by the node's id too, and must give exactly what the alias key gives."""

import random

import pytest

from quarvelle import Quarvelle, QuarvelleError

from graph_row_oracle import EDGE_LABELS, EPOCHS, NODE_LABELS, RandomGraph, read_pages
from pipeline_oracle import run_pipeline

OPTIONS = {"allow_full_scan": True}

AGGREGATES = [
    {"function": "count"},
    {"function": "count", "arg": {"binding": "a"}},
    {"function": "sum", "arg": {"property": {"alias": "a", "key": "x"}}},
    {"function": "min", "arg": {"property": {"alias": "a", "key": "x"}}},
    {"function": "max", "arg": {"node_field": {"alias": "a", "field": "id"}}},
    {"function": "collect", "arg": {"property": {"alias": "a", "key": "x"}}, "distinct": True},
]


def random_grouping(rng):
    """(request grouped by the alias, the same grouped by a CASE that gives the alias): the key node comes
    from a Match or an optional Match (whose misses form the null group), with a few
    aggregates, a WITH or a RETURN, sometimes a second grouping over the first's results."""
    first = {"kind": "match", "nodes": [{"alias": "a"}]}
    piece = {"kind": "edge", "alias": "e", "from": "a", "to": "b", "direction": rng.choice(["outgoing", "incoming", "both"])}
    if rng.random() < 0.5:
        piece["labels"] = [rng.choice(EDGE_LABELS)]
    second = {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}], "pieces": [piece]}
    if rng.random() < 0.5:
        second["optional"] = True
    key = rng.choice(["a", "b"])
    aggs = [{"expr": {"aggregate": dict(agg)}, "as": f"g{i}"}
            for i, agg in enumerate(rng.sample(AGGREGATES, rng.randint(1, 3)))]

    def grouped(key_expr):
        items = [{"expr": key_expr, "as": "k"}] + aggs
        if rng_state["regroup"]:
            return [{"kind": "with", "items": items},
                    {"kind": "return", "items": [{"expr": {"binding": "g0"}},
                                                 {"expr": {"aggregate": {"function": "count"}}, "as": "n"}],
                     "order_by": [{"expr": {"binding": "g0"}}]}]
        project = {"kind": rng_state["kind"], "items": items}
        if rng_state["kind"] == "with":
            return [project, {"kind": "return", "items": [{"expr": {"binding": n}} for n in ["k"] + [a["as"] for a in aggs]]}]
        return [project]

    rng_state = {"regroup": rng.random() < 0.25, "kind": rng.choice(["with", "return"])}
    stages = [first, second]
    epoch = rng.choice(EPOCHS)
    fast = {"stages": stages + grouped({"binding": key}), "at_epoch": epoch, "options": dict(OPTIONS)}
    same = {"case": {"branches": [{"when": {"is_not_null": {"binding": key}}, "then": {"binding": key}}], "else": None}}
    general = dict(fast, stages=stages + grouped(same))
    return fast, general


def keyed_by_id(request):
    """`request` with its group key item k, an alias, read through id()."""
    stages = [dict(s, items=[dict(i, expr={"fn": "id", "args": [i["expr"]]}) if i.get("as") == "k" else i
                             for i in s["items"]]) if "items" in s else s for s in request["stages"]]
    return dict(request, stages=stages)


def unordered(row):
    """A row's text with collected lists sorted: the plain evaluation matches rows in another order."""
    return repr(tuple(sorted(v, key=repr) if isinstance(v, list) else v for v in row))


def outcome(db, request):
    try:
        page = db.query_graph_pipeline(request)
    except QuarvelleError as e:
        return ("error", str(e))
    page["stats"]["elapsed_us"] = None
    return (page["columns"], page["rows"], page["stats"], page["next_cursor"] is None)


def agreed_outcome(db, graph, fast, general):
    """The outcome of `fast`, which must equal that of `general` and, unless it is an error, the
    plain evaluation's rows."""
    a = outcome(db, fast)
    assert a == outcome(db, general), fast
    if a[0] != "error":
        expected, columns = run_pipeline(graph.model, fast, fast["at_epoch"])
        assert a[0] == columns, fast
        assert sorted(unordered(r[c] for c in columns) for r in a[1]) == sorted(unordered(r) for r in expected)
    return a


@pytest.mark.parametrize("layout,seed", [("memtable", 51), ("segments", 52), ("both", 53)])
def test_node_keyed_groups_agree_with_the_keyed_bytes_road(tmp_path, layout, seed):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=50)
        rng = random.Random(seed * 17)
        nulls = 0
        for _ in range(40):
            fast, general = random_grouping(rng)
            a = agreed_outcome(db, graph, fast, general)
            assert outcome(db, keyed_by_id(fast)) == a, fast
            if a[0] == "error":
                continue
            columns = a[0]
            if "k" in columns:
                nulls += [row["k"] for row in a[1]].count(None)
            # Pages of a few rows resume exactly and concatenate to the unpaged rows.
            paged_fast, _ = read_pages(db.query_graph_pipeline, fast, 3)
            paged_general, _ = read_pages(db.query_graph_pipeline, general, 3)
            assert paged_fast == paged_general == [tuple(r[c] for c in columns) for r in a[1]], fast
        assert nulls > 0, "no pipeline had a null group"
    finally:
        db.close()


def key_of(key_expr, key):
    """The key item of a grouping: the alias itself, its id(), or the CASE that gives the alias (the
    keyed-bytes road)."""
    if key_expr == "binding":
        return {"binding": key}
    if key_expr == "id":
        return {"fn": "id", "args": [{"binding": key}]}
    return {"case": {"branches": [{"when": {"is_not_null": {"binding": key}}, "then": {"binding": key}}], "else": None}}


def seeded_step_along_r(db, seeds):
    """Match stages seeding a with the ids in their order, then one step a-[:R]->b; and the epoch
    of a first read, so later reads see the same graph."""
    stages = [{"kind": "match", "nodes": [{"alias": "a", "ids": seeds}]},
              {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["R"]}]}]
    epoch = db.query_graph_pipeline({"stages": stages[:1] + [{"kind": "return", "items": [
        {"expr": {"binding": "a"}}]}], "options": dict(OPTIONS)})["stats"]["effective_at_epoch"]
    return stages, epoch


def broken_run_tails(key_expr):
    """Stages over rows whose key node b ascends for three groups, returns to the second and then
    falls below the first (b = n1, n2, n3, n1, n0): grouped straight, grouped then regrouped, and
    grouped, ordered and cut before a regrouping."""
    key = {"expr": key_of(key_expr, "b"), "as": "b"}
    count = {"expr": {"aggregate": {"function": "count"}}, "as": "c"}
    froms = {"expr": {"aggregate": {"function": "collect", "arg": {"binding": "a"}}}, "as": "froms"}
    regroup = {"kind": "return", "items": [{"expr": {"binding": "c"}},
                                           {"expr": {"aggregate": {"function": "count"}}, "as": "n"}],
               "order_by": [{"expr": {"binding": "c"}}]}
    return {
        "straight": [{"kind": "return", "items": [key, count, froms]}],
        "regrouped": [{"kind": "with", "items": [key, count]}, regroup],
        "cut": [{"kind": "with", "items": [key, count], "order_by": [{"expr": {"binding": "c"}, "direction": "desc"}],
                 "limit": 2}, regroup],
    }


@pytest.mark.parametrize("tail", ["straight", "regrouped", "cut"])
def test_node_keyed_groups_whose_ids_stop_ascending(tmp_path, tail):
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        n = [db.upsert_node(["P"], f"n{i}") for i in range(4)]
        assert n == sorted(n)
        for a, b in [(0, 1), (0, 2), (1, 3), (2, 1), (3, 0)]:
            db.upsert_edge(n[a], n[b], "R")
        # The seeds come in id order and each expands in order of its far end: b = n1, n2, n3, n1, n0.
        stages, epoch = seeded_step_along_r(db, n)
        fast, by_id, general = (dict(stages=stages + broken_run_tails(k)[tail], at_epoch=epoch, options=dict(OPTIONS))
                                for k in ("binding", "id", "case"))
        a, b = outcome(db, fast), outcome(db, general)
        assert a == b == outcome(db, by_id)
        rows = [tuple(r[c] for c in a[0]) for r in a[1]]
        expected = {"straight": [(n[0], 1, [n[3]]), (n[1], 2, [n[0], n[2]]), (n[2], 1, [n[0]]), (n[3], 1, [n[1]])],
                    "regrouped": [(1, 3), (2, 1)],
                    "cut": [(1, 1), (2, 1)]}[tail]
        assert rows == expected
        assert read_pages(db.query_graph_pipeline, fast, 1)[0] == rows == read_pages(db.query_graph_pipeline, by_id, 1)[0]
        # The fourth group opens on the last row, after the runs have given way to the hash.
        for cap, fails in ((3, True), (4, False)):
            options = dict(OPTIONS, max_groups=cap)
            capped = outcome(db, dict(fast, options=options))
            assert capped == outcome(db, dict(general, options=options)) == outcome(db, dict(by_id, options=options))
            assert (capped == ("error", f"invalid operation: graph pipeline exceeded max_groups {cap}")) == fails
    finally:
        db.close()


NODE_PROPERTY_AGGREGATES = [("count", False), ("sum", False), ("min", False), ("max", True),
                            ("collect", False), ("collect", True), ("avg", False)]


def node_property_grouping(rng):
    """(request whose aggregates read properties of the node b, which no group key reads, the same
    reading them through a CASE that gives the property): b comes from an optional Match (null
    where it misses), the key is a or none, and sometimes a group key or another aggregate reads b
    itself, which leaves every row's b loaded as usual."""
    first = {"kind": "match", "nodes": [{"alias": "a"}]}
    piece = {"kind": "edge", "alias": "e", "from": "a", "to": "b",
             "direction": rng.choice(["outgoing", "incoming", "both"])}
    second = {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}], "pieces": [piece], "optional": True}
    keys = [{"expr": {"binding": "a"}, "as": "k"}] if rng.random() < 0.7 else []
    if rng.random() < 0.2:
        keys.append({"expr": {"property": {"alias": "b", "key": "s"}}, "as": "ks"})
    picked = rng.sample(NODE_PROPERTY_AGGREGATES, rng.randint(1, 3))
    extra = [{"expr": {"aggregate": {"function": "count", "arg": {"binding": "b"}}}, "as": "nb"}] \
        if rng.random() < 0.2 else []

    def tail(wrap):
        aggs = [{"expr": {"aggregate": {"function": f, "distinct": d, "arg": wrap(
            {"property": {"alias": "b", "key": rng_keys[i]}})}}, "as": f"v{i}"} for i, (f, d) in enumerate(picked)]
        return [{"kind": "return", "items": keys + aggs + extra}]

    rng_keys = [rng.choice(["x", "x", "s"]) if f in ("count", "collect", "min", "max") else "x" for f, _ in picked]
    stages = [first, second]
    fast = {"stages": stages + tail(lambda e: e), "at_epoch": rng.choice(EPOCHS), "options": dict(OPTIONS)}
    general = dict(fast, stages=stages + tail(lambda e: {"case": {"branches": [{"when": True, "then": e}], "else": None}}))
    return fast, general


@pytest.mark.parametrize("layout,seed", [("memtable", 61), ("segments", 62), ("both", 63)])
def test_node_property_arguments_agree_with_the_row_at_a_time_road(tmp_path, layout, seed):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=40)
        rng = random.Random(seed * 13)
        for _ in range(40):
            fast, general = node_property_grouping(rng)
            if agreed_outcome(db, graph, fast, general)[0] == "error":
                continue
            for cap in ("max_collect_items", "max_groups"):
                options = dict(OPTIONS, **{cap: 2})
                assert outcome(db, dict(fast, options=options)) == outcome(db, dict(general, options=options)), fast
    finally:
        db.close()


@pytest.mark.parametrize("order,limit", [("x", 1), ("x", 3), ("s", 2), ("xs", 4), ("n", 5)])
def test_a_short_ordered_cut_keeps_the_rows_of_the_whole_order(tmp_path, order, limit):
    """Few rows kept of many with tied order keys (x and s take a few values, n is null on most
    rows): the cut holds the first rows of the whole order, ties broken by the logical row key,
    on a RETURN with its LIMIT and on a first page, which then resumes exactly."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        RandomGraph(db, 71, "both", nodes=40, edges=10)
        keys = {"x": [prop_of("a", "x")], "s": [prop_of("a", "s")], "xs": [prop_of("a", "x"), prop_of("a", "s")],
                "n": [{"case": {"branches": [{"when": {"op": "=", "left": prop_of("a", "x"), "right": 3},
                                              "then": prop_of("a", "s")}], "else": None}}]}[order]
        order_by = [{"expr": k, "direction": "desc" if i else "asc"} for i, k in enumerate(keys)]
        match = {"kind": "match", "nodes": [{"alias": "a"}]}
        ret = {"kind": "return", "items": [{"expr": {"binding": "a"}}], "order_by": order_by}

        def cut(n):
            return {"stages": [match, dict(ret, limit=n)], "options": dict(OPTIONS)}

        whole = [r["a"] for r in db.query_graph_pipeline(cut(1000))["rows"]]
        assert len(whole) > 4 * limit + 4
        assert [r["a"] for r in db.query_graph_pipeline(cut(limit))["rows"]] == whole[:limit]
        paged = {"stages": [match, ret], "options": dict(OPTIONS)}
        assert [r[0] for r in read_pages(db.query_graph_pipeline, paged, limit)[0]] == whole
    finally:
        db.close()


def prop_of(alias, key):
    return {"property": {"alias": alias, "key": key}}


def test_distinct_node_property_arguments_over_groups_that_share_and_repeat_nodes(tmp_path):
    """Groups keyed by b whose rows stop ascending and come back (b = n1, n1, n2, n0, n3, n1, n0,
    n1), each DISTINCT argument reading a.g of nodes that repeat within a group (a0 twice for n1),
    recur in other groups (a3 for n0 and n1) and lack the property (a2): every group takes each
    value once, whatever another group took before it."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        n = [db.upsert_node(["P"], f"n{i}", props=props)
             for i, props in enumerate([{"g": 1}, {"g": 1}, {}, {"g": 2}])]
        assert n == sorted(n)
        for a, b in [(0, 1), (0, 1), (0, 2), (1, 3), (1, 0), (2, 1), (3, 1), (3, 0)]:
            db.upsert_edge(n[a], n[b], "R")
        stages, epoch = seeded_step_along_r(db, n)

        def request(wrap):
            g = wrap({"property": {"alias": "a", "key": "g"}})
            return {"stages": stages + [{"kind": "return", "items": [
                {"expr": {"binding": "b"}},
                {"expr": {"aggregate": {"function": "collect", "distinct": True, "arg": g}}, "as": "gs"},
                {"expr": {"aggregate": {"function": "count", "distinct": True, "arg": g}}, "as": "n"},
                {"expr": {"aggregate": {"function": "collect", "arg": g}}, "as": "all"}],
                "order_by": [{"expr": {"binding": "b"}}]}], "at_epoch": epoch, "options": dict(OPTIONS)}

        fast = request(lambda e: e)
        general = request(lambda e: {"case": {"branches": [{"when": True, "then": e}], "else": None}})
        a = outcome(db, fast)
        assert a == outcome(db, general)
        rows = [tuple(r[c] for c in a[0]) for r in a[1]]
        assert rows == [(n[0], [1, 2], 2, [1, 2]), (n[1], [1, 2], 2, [1, 1, 2]),
                        (n[2], [1], 1, [1]), (n[3], [1], 1, [1])]
        for cap in ("max_groups", "max_collect_items"):
            options = dict(OPTIONS, **{cap: 1})
            assert outcome(db, dict(fast, options=options)) == outcome(db, dict(general, options=options))
    finally:
        db.close()


def one_match_grouping(rng):
    """(request of one Match stage of one or two edge pieces, grouped by one of its nodes with
    count(*) and aggregates reading properties of another node, the same with the aggregates read
    through a CASE): the pieces take any direction, sometimes close a cycle back to the first node,
    and sometimes filter the near or far node by label."""
    nodes = [{"alias": "a"}, {"alias": "b"}, {"alias": "c"}]
    if rng.random() < 0.3:
        nodes[0]["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
    if rng.random() < 0.3:
        nodes[2]["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}

    def piece(frm, to):
        p = {"kind": "edge", "alias": f"e{frm}{to}", "from": frm, "to": to,
             "direction": rng.choice(["outgoing", "incoming", "both"])}
        if rng.random() < 0.5:
            p["labels"] = [rng.choice(EDGE_LABELS)]
        return p

    shape = rng.choice(["one", "two", "two", "cycle"])
    if shape == "one":
        nodes, pieces = nodes[:2], [piece("a", "b")]
    else:
        pieces = [piece("a", "b"), piece("b", "c" if shape == "two" else "a")]
        if shape == "cycle":
            nodes = nodes[:2]
    key = rng.choice(["a", "b"])
    far = nodes[-1]["alias"] if nodes[-1]["alias"] != key else "a"
    picked = rng.sample(NODE_PROPERTY_AGGREGATES, rng.randint(1, 2))

    def request(wrap):
        aggs = [{"expr": {"aggregate": {"function": f, "distinct": d, "arg": wrap(prop_of(far, "x"))}}, "as": f"v{i}"}
                for i, (f, d) in enumerate(picked)]
        items = [{"expr": {"binding": key}, "as": "k"}, {"expr": {"aggregate": {"function": "count"}}, "as": "n"}]
        return {"stages": [{"kind": "match", "nodes": nodes, "pieces": pieces},
                           {"kind": "return", "items": items + aggs, "order_by": [{"expr": {"binding": "k"}}]}],
                "at_epoch": epoch, "options": dict(OPTIONS)}

    epoch = rng.choice(EPOCHS)
    return request(lambda e: e), request(lambda e: {"case": {"branches": [{"when": True, "then": e}], "else": None}})


@pytest.mark.parametrize("layout,seed", [("memtable", 81), ("segments", 82), ("both", 83)])
def test_one_match_groupings_read_from_node_ids_agree_with_whole_rows(tmp_path, layout, seed):
    """A grouping straight over one Match stage reads only its rows' node ids; it must give what
    the road that reads whole rows gives, rows, statistics and pages, and meet the caps as that
    road meets them: max_intermediate_bindings at and one below the number of matched rows,
    max_groups one below the number of groups, max_collect_items at one."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=50)
        rng = random.Random(seed * 19)
        checked = 0
        for _ in range(40):
            fast, general = one_match_grouping(rng)
            a = agreed_outcome(db, graph, fast, general)
            if a[0] == "error":
                continue
            columns = a[0]
            assert read_pages(db.query_graph_pipeline, fast, 2)[0] == [tuple(r[c] for c in columns) for r in a[1]]
            matched = sum(r["n"] for r in a[1])
            if matched == 0:
                continue
            checked += 1
            caps = [("max_intermediate_bindings", matched), ("max_intermediate_bindings", matched - 1),
                    ("max_groups", max(1, len(a[1]) - 1)), ("max_collect_items", 1)]
            for cap, value in caps:
                options = dict(OPTIONS, **{cap: value})
                capped = outcome(db, dict(fast, options=options))
                assert capped == outcome(db, dict(general, options=options)), (fast, cap, value)
        assert checked > 10
    finally:
        db.close()


@pytest.mark.parametrize("values", [
    [3, -1, 3, 0, 7, -1, 3],
    [2 ** 63 - 1, -2 ** 63, 0, 2 ** 63 - 1, -2 ** 63 + 1],
    [1, 1.0, 2, 2.5, 1, -0.0, 0],
    [1, None, 2, None, 1],
    [1, "1", True, 1, [1]],
    ["id"],
])
def test_number_keyed_groups_agree_with_the_keyed_bytes_road(tmp_path, values):
    """A grouping by a scalar column of whole numbers groups and orders by the numbers; it must
    give exactly what the canonical key bytes give (the same key through CASE), rows, order and
    pages, where numbers of one value meet as Int, UInt and Float and other values mix in."""
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        for i, v in enumerate(values * 2):
            db.upsert_node(["P"], f"n{i}", props={} if v is None or v == "id" else {"x": v})
        key = {"fn": "id", "args": [{"binding": "a"}]} if values == ["id"] else {"property": {"alias": "a", "key": "x"}}

        def request(group_key):
            return {"stages": [
                {"kind": "match", "nodes": [{"alias": "a"}]},
                {"kind": "with", "items": [{"expr": key, "as": "k"}]},
                {"kind": "return", "items": [{"expr": group_key, "as": "k"},
                                             {"expr": {"aggregate": {"function": "count"}}, "as": "n"}]}],
                "options": dict(OPTIONS)}

        same = {"case": {"branches": [{"when": {"is_not_null": {"binding": "k"}}, "then": {"binding": "k"}}],
                         "else": None}}
        fast, general = request({"binding": "k"}), request(same)
        # One read epoch for both roads.
        fast["at_epoch"] = general["at_epoch"] = db.query_graph_pipeline(fast)["stats"]["effective_at_epoch"]
        a = outcome(db, fast)
        assert a == outcome(db, general)
        assert a[0] != "error" and sum(r["n"] for r in a[1]) == 2 * len(values)
        assert read_pages(db.query_graph_pipeline, fast, 2) == read_pages(db.query_graph_pipeline, general, 2)
    finally:
        db.close()


# Groupings over the rows of a grouping before them: what they key, aggregate and load.
REGROUPINGS = {
    "by count": [{"expr": {"binding": "c"}}, {"expr": {"aggregate": {"function": "count"}}, "as": "n"}],
    "by node": [{"expr": {"binding": "a"}}, {"expr": {"aggregate": {"function": "sum", "arg": {"binding": "c"}}},
                                             "as": "s"}],
    "by loaded property": [{"expr": {"property": {"alias": "a", "key": "x"}}, "as": "ax"},
                           {"expr": {"aggregate": {"function": "collect", "arg": {"binding": "c"}}}, "as": "cs"}],
    "by list": [{"expr": {"binding": "xs"}}, {"expr": {"aggregate": {"function": "max", "arg": {"binding": "c"}}},
                                              "as": "m"}],
    "node property argument": [{"expr": {"binding": "c"}}, {"expr": {"aggregate": {
        "function": "collect", "arg": {"property": {"alias": "a", "key": "x"}}, "distinct": True}}, "as": "ax"}],
    "global": [{"expr": {"aggregate": {"function": "count"}}, "as": "n"},
               {"expr": {"aggregate": {"function": "avg", "arg": {"binding": "c"}}}, "as": "v"}],
}


@pytest.mark.parametrize("shape", sorted(REGROUPINGS))
@pytest.mark.parametrize("layout,seed", [("memtable", 91), ("both", 92)])
def test_groupings_over_a_grouping_agree_with_its_whole_rows(tmp_path, shape, layout, seed):
    """A grouping straight after a grouping reads the first one's rows from a batch; with a LIMIT
    no row reaches on the first (which leaves its rows whole) both must give the same rows,
    statistics and pages, the plain evaluation's rows, and meet max_groups and max_pipeline_rows
    alike; a third grouping after the second reads the second's rows the same way."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=50)
        rng = random.Random(seed * 7 + len(shape))
        for _ in range(6):
            piece = {"kind": "edge", "alias": "e", "from": "a", "to": "b",
                     "direction": rng.choice(["outgoing", "incoming"])}
            if rng.random() < 0.5:
                piece["labels"] = [rng.choice(EDGE_LABELS)]
            match = {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}], "pieces": [piece]}
            first = {"kind": "with", "items": [
                {"expr": {"binding": "a"}}, {"expr": {"aggregate": {"function": "count"}}, "as": "c"},
                {"expr": {"aggregate": {"function": "collect", "arg": {"property": {"alias": "b", "key": "x"}}}},
                 "as": "xs"}]}
            second = {"kind": "with", "items": REGROUPINGS[shape]}
            names = [item.get("as") or item["expr"]["binding"] for item in REGROUPINGS[shape]]
            third = {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": "rows"}]}
            for tail in ([dict(second, kind="return")], [second, third]):
                fast = {"stages": [match, first] + tail, "at_epoch": rng.choice(EPOCHS), "options": dict(OPTIONS)}
                whole = [match, dict(first, limit=10 ** 9)] + [dict(tail[0], limit=10 ** 9)] + tail[1:]
                a = agreed_outcome(db, graph, fast, dict(fast, stages=whole))
                if a[0] == "error":
                    continue
                if len(tail) == 1:
                    assert a[0] == names
                assert read_pages(db.query_graph_pipeline, fast, 2)[0] == [tuple(r[c] for c in a[0]) for r in a[1]]
                groups, rows = a[2]["groups"], a[2]["intermediate_rows"]
                for cap, value in (("max_groups", max(1, groups - 1)), ("max_pipeline_rows", max(1, rows - 1))):
                    options = dict(OPTIONS, **{cap: value})
                    assert outcome(db, dict(fast, options=options)) == \
                        outcome(db, dict(fast, stages=whole, options=options)), (fast, cap)
    finally:
        db.close()


COUNT = {"aggregate": {"function": "count"}}
WEIGHTS = {"aggregate": {"function": "sum", "arg": {"edge_field": {"alias": "e", "field": "weight"}}}}
XS = {"aggregate": {"function": "collect", "arg": prop_of("b", "x")}}
# (items after a, ORDER BY), over groups by a.
GROUP_CUTS = {
    "tied counts": ([(COUNT, "c")], [("c", "desc")]),
    "sums": ([(WEIGHTS, "s"), (COUNT, "c")], [("s", "asc")]),
    "count then sum": ([(COUNT, "c"), (WEIGHTS, "s")], [("c", "asc"), ("s", "desc")]),
    "every key fails": ([(COUNT, "c"), (XS, "xs")], [("c", "asc"), ("xs", "asc")]),
    "some keys fail": ([({"case": {"branches": [{"when": {"op": "=", "left": COUNT, "right": 3}, "then": XS}],
                                   "else": COUNT}}, "v")], [("v", "asc")]),
}


@pytest.mark.parametrize("shape", sorted(GROUP_CUTS))
@pytest.mark.parametrize("skip,limit", [(0, 1), (0, 7), (3, 40)])
def test_ordered_cuts_of_many_groups_keep_the_rows_of_the_whole_order(tmp_path, shape, skip, limit):
    """A grouping with ORDER BY and a LIMIT that keeps few of its thousands of groups keeps only
    the rows the sort can keep while it makes them: its rows must be those of the whole order
    (the same stage with a LIMIT past every group) from SKIP on, ties broken alike, and it must
    fail as that stage fails: an order key that is a list on every row or on some rows only, and
    max_order_materialization one below the number of groups."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        rng = random.Random(len(shape) * 100 + limit)
        ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}", "props": {"x": i % 7}} for i in range(3000)])
        edges = [{"from_id": ids[i], "to_id": rng.choice(ids), "label": "R", "weight": rng.choice([0.5, 1.25, 3.0])}
                 for i in range(3000) for _ in range(i % 4)]
        db.batch_upsert_edges(edges[: len(edges) // 2])
        db.flush()
        db.batch_upsert_edges(edges[len(edges) // 2:])
        items, order = GROUP_CUTS[shape]
        match = {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}],
                 "pieces": [{"kind": "edge", "alias": "e", "from": "a", "to": "b"}]}

        def request(n, options=None):
            ret = {"kind": "return", "items": [{"expr": {"binding": "a"}}] + [{"expr": e, "as": a} for e, a in items],
                   "order_by": [{"expr": {"binding": a}, "direction": d} for a, d in order], "skip": skip, "limit": n}
            return {"stages": [match, ret], "limit": 10 ** 4, "options": dict(OPTIONS, **(options or {}))}

        cut, whole = outcome(db, request(limit)), outcome(db, request(10 ** 6, {"max_skip": 10 ** 6}))
        if "fail" in shape:
            assert cut == whole == ("error", "invalid operation: graph row list and map values are not orderable")
            return
        assert cut[0] == whole[0] and len(whole[1]) > 2000
        assert cut[1] == whole[1][:limit]
        groups = cut[2]["groups"]
        capped = {"max_order_materialization": groups - 1}
        assert outcome(db, request(limit, capped)) == outcome(db, request(10 ** 6, dict(capped, max_skip=10 ** 6)))
    finally:
        db.close()
