"""execute_gql on read statements: the rows of MATCH statements (one and two hops, pushed-down and
residual WHERE, RETURN expressions, ORDER BY, SKIP, LIMIT, grouping aggregates, DISTINCT and WITH
chains) against a plain-Python evaluation over a random graph, paging through the returned cursor,
the statistics and warnings of a page, and the refusals."""

import itertools
from collections import defaultdict

import pytest

import quarvelle
from graph_row_oracle import RandomGraph

NOW = 2**62  # any read "now" is past every closed validity window of the random graph


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    db = quarvelle.Quarvelle.open(str(tmp_path_factory.mktemp("gqlexec") / "db"), wal_sync_mode="immediate")
    g = RandomGraph(db, seed=20261219, layout="both")
    yield g
    db.close()


def nodes(m, label=None):
    return [i for i in sorted(m.nodes) if m.node_visible(i) and (label is None or label in m.nodes[i]["labels"])]


def edges(m, label=None):
    return [e for e in sorted(m.edges) if m.edge_visible(e, NOW) and (label is None or m.edges[e]["label"] == label)]


def prop(m, i, key):
    return m.nodes[i]["props"].get(key)


def hops(m, label=None):
    """(a, r, b) for every visible directed edge a-[r]->b."""
    return [(m.edges[e]["from"], e, m.edges[e]["to"]) for e in edges(m, label)]


def gt(v, c):
    return v is not None and v > c


def order_key(v):
    # Nulls sort last ascending.
    return (v is None, v if v is not None else 0)


def two_hops(m):
    out = []
    for (a, r1, b), (b2, r2, c) in itertools.product(hops(m, "R"), hops(m)):
        if b == b2:  # an edge may serve both hops, as in every graph-row match
            out.append((a, b, c))
    return out


def agg_count_by_s(m):
    groups = defaultdict(int)
    for a in nodes(m, "A"):
        groups[prop(m, a, "s")] += 1
    return [(s, n) for s, n in groups.items()]


def sum_w_per_a(m):
    groups = defaultdict(int)
    for a, r, _ in hops(m):
        if "A" in m.nodes[a]["labels"]:
            groups[a] += m.edges[r]["props"].get("w", 0)
    return [(a, w) for a, w in groups.items()]


# (statement, plain-Python rows, whether the row order is fixed by the statement)
CASES = [
    ("MATCH (a:A) RETURN a",
     lambda m: [(a,) for a in nodes(m, "A")], False),
    ("MATCH (a:A) WHERE a.x > 2 RETURN a, a.x AS x",
     lambda m: [(a, prop(m, a, "x")) for a in nodes(m, "A") if gt(prop(m, a, "x"), 2)], False),
    ("MATCH (a:A)-[r:R]->(b) WHERE r.w >= 5 RETURN a, r, b",
     lambda m: [(a, r, b) for a, r, b in hops(m, "R") if "A" in m.nodes[a]["labels"]
                and gt(m.edges[r]["props"].get("w"), 4)], False),
    # a residual conjunct that ties two aliases together
    ("MATCH (a:B)-[r]->(b) WHERE a.x > b.x RETURN a, b",
     lambda m: [(a, b) for a, r, b in hops(m) if "B" in m.nodes[a]["labels"]
                and prop(m, a, "x") is not None and prop(m, b, "x") is not None
                and prop(m, a, "x") > prop(m, b, "x")], False),
    ("MATCH (a:A)-[:R]->(b)-[]->(c) RETURN a, b, c",
     lambda m: [t for t in two_hops(m) if "A" in m.nodes[t[0]]["labels"]], False),
    ("MATCH (a:C) WHERE a.x IS NOT NULL RETURN a.x * 2 + 1 AS y, a",
     lambda m: [(prop(m, a, "x") * 2 + 1, a) for a in nodes(m, "C") if prop(m, a, "x") is not None], False),
    ("MATCH (a:A) RETURN a ORDER BY a DESC",
     lambda m: [(a,) for a in sorted(nodes(m, "A"), reverse=True)], True),
    ("MATCH (a:B) WHERE a.x IS NOT NULL RETURN a, a.x AS x ORDER BY a.x, a",
     lambda m: sorted([(a, prop(m, a, "x")) for a in nodes(m, "B") if prop(m, a, "x") is not None],
                      key=lambda t: (t[1], t[0])), True),
    ("MATCH (a:A) RETURN a ORDER BY a SKIP 2 LIMIT 3",
     lambda m: [(a,) for a in nodes(m, "A")][2:5], True),
    ("MATCH (a:A) RETURN a ORDER BY a LIMIT $n",
     lambda m: [(a,) for a in nodes(m, "A")][:4], True),
    ("MATCH (a:A) RETURN a.s AS s, count(*) AS n",
     agg_count_by_s, False),
    ("MATCH (a:A)-[r]->(b) RETURN a, sum(coalesce(r.w, 0)) AS w",
     sum_w_per_a, False),
    ("MATCH (a:A)-[]->(b) RETURN DISTINCT b",
     lambda m: sorted({(b,) for a, _, b in hops(m) if "A" in m.nodes[a]["labels"]}), False),
    ("MATCH (a:A) WITH a, a.x AS x WHERE x > 0 RETURN a, x ORDER BY x DESC, a",
     lambda m: sorted([(a, prop(m, a, "x")) for a in nodes(m, "A") if gt(prop(m, a, "x"), 0)],
                      key=lambda t: (-t[1], t[0])), True),
    ("MATCH (a:A)-[]->(b) WITH b, count(*) AS n WHERE n > 1 RETURN b, n",
     lambda m: [(b, n) for b, n in _in_counts(m).items() if n > 1], False),
]


def _in_counts(m):
    counts = defaultdict(int)
    for a, _, b in hops(m):
        if "A" in m.nodes[a]["labels"]:
            counts[b] += 1
    return counts


def ids(row):
    """A row with its node and edge elements replaced by their ids."""
    return tuple(v["id"] if isinstance(v, dict) and "id" in v else v for v in row)


def sort_rows(rows):
    return sorted(rows, key=lambda t: tuple(order_key(v) for v in t))


@pytest.mark.parametrize("statement,expected,ordered", CASES, ids=[c[0] for c in CASES])
def test_statement_rows_match_a_plain_evaluation(graph, statement, expected, ordered):
    result = graph.db.execute_gql(statement, {"n": 4})
    assert list(result) == ["kind", "columns", "rows", "next_cursor", "stats", "mutation_stats", "plan"]
    cols = result["columns"]
    got = [ids(row[c] for c in cols) for row in result["rows"]]
    want = [tuple(t) for t in expected(graph.model)]
    assert want, "the random graph should give every case some rows"
    if ordered:
        assert got == want
    else:
        assert sort_rows(got) == sort_rows(want)
    assert result["next_cursor"] is None
    assert result["stats"]["rows_returned"] == len(got)
    assert result["mutation_stats"] is None


@pytest.mark.parametrize("statement", [
    "MATCH (a:A)-[r]->(b) RETURN a, r, b ORDER BY r",      # graph-row target
    "MATCH (a:A)-[r]->(b) WITH a, r, b RETURN a, r, b",     # pipeline target
])
def test_pages_through_the_cursor_cover_the_result_once(graph, statement):
    whole = graph.db.execute_gql(statement)
    expected = [ids(r.values()) for r in whole["rows"]]
    assert len(expected) > 7
    rows, cursor, pages = [], None, 0
    while True:
        page = graph.db.execute_gql(statement, max_rows=3, cursor=cursor)
        assert len(page["rows"]) <= 3
        rows.extend(ids(r.values()) for r in page["rows"])
        pages += 1
        cursor = page["next_cursor"]
        if cursor is None:
            break
    assert pages == -(-len(expected) // 3)
    assert sorted(rows) == sorted(expected)
    if "ORDER BY" in statement:
        assert rows == expected


def test_a_top_k_over_many_groups_pages_as_the_whole_order(tmp_path):
    """ORDER BY an aggregate with a LIMIT far below the groups (ties on every count): the rows
    kept, and the cursors that page through them, are those of the whole order."""
    db = quarvelle.Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        ids_ = [db.upsert_node(["P"], f"n{i}") for i in range(40)]
        for i, a in enumerate(ids_):
            for k in range(i % 5 + 1):
                db.upsert_edge(a, ids_[(i + k + 1) % 40], "R")
        statement = "MATCH (a:P)-[:R]->(b) RETURN id(a) AS a, count(*) AS d ORDER BY d DESC LIMIT {}"
        whole = [tuple(r.values()) for r in db.execute_gql(statement.format(1000))["rows"]]
        assert len(whole) == 40
        assert [tuple(r.values()) for r in db.execute_gql(statement.format(7))["rows"]] == whole[:7]
        rows, cursor = [], None
        while True:
            page = db.execute_gql(statement.format(7), max_rows=2, cursor=cursor)
            rows.extend(tuple(r.values()) for r in page["rows"])
            cursor = page["next_cursor"]
            if cursor is None:
                break
        assert rows == whole[:7]
    finally:
        db.close()


def test_capped_page_warns_and_limit_zero_reads_nothing(graph):
    capped = graph.db.execute_gql("MATCH (a:A) RETURN a", max_rows=2)
    assert capped["next_cursor"] is not None
    assert capped["stats"]["warnings"][-1] == "GQL result rows capped at max_rows=2"
    ordered = graph.db.execute_gql("MATCH (a:A) RETURN a ORDER BY a", max_rows=2)
    assert ordered["stats"]["warnings"][-1] == (
        "GQL ORDER BY evaluated over capped rows at max_rows=2; ordered results may be incomplete")
    # a LIMIT within the page cap does not warn
    limited = graph.db.execute_gql("MATCH (a:A) RETURN a ORDER BY a LIMIT 2", max_rows=2)
    assert not any("capped" in w for w in limited["stats"]["warnings"])
    zero = graph.db.execute_gql("MATCH (a:A) RETURN a, a.x AS x LIMIT 0")
    assert zero["columns"] == ["a", "x"] and zero["rows"] == [] and zero["next_cursor"] is None
    assert zero["stats"]["rows_matched"] == 0


def test_compact_rows_and_profile(graph):
    plain = graph.db.execute_gql("MATCH (a:A) RETURN a, a.x AS x ORDER BY a")
    compact = graph.db.execute_gql("MATCH (a:A) RETURN a, a.x AS x ORDER BY a", compact_rows=True)
    assert compact["rows"] == [[r["a"], r["x"]] for r in plain["rows"]]
    assert plain["stats"]["elapsed_us"] is None
    profiled = graph.db.execute_gql("MATCH (a:A) RETURN a", profile=True)
    assert isinstance(profiled["stats"]["elapsed_us"], int)
    assert profiled["stats"]["db_hits"] == profiled["stats"]["rows_matched"]


@pytest.mark.parametrize("statement,params,message", [
    ("MATCH (a:A) RETURN a SKIP -1", {}, "SKIP must evaluate to a non-negative integer"),
    ("MATCH (a:A) RETURN a LIMIT 1.0", {}, "LIMIT must evaluate to a non-negative integer"),
    ("MATCH (a:A) RETURN a LIMIT $n", {"n": "3"}, "LIMIT must evaluate to a non-negative integer"),
    ("MATCH (a:A) RETURN a LIMIT a.x", {}, "LIMIT must be a row-independent non-negative integer"),
    ("MATCH (a:A) RETURN a SKIP 100001", {}, "SKIP/OFFSET value 100001 exceeds max_skip=100000"),
    ("MATCH (a) RETURN a", {}, "allow_full_scan"),
])
def test_refusals(graph, statement, params, message):
    with pytest.raises(quarvelle.QuarvelleError, match=message.replace("$", r"\$").replace(".", r"\.")):
        graph.db.execute_gql(statement, params)


def test_closed_database_refuses(closed):
    with pytest.raises(quarvelle.QuarvelleError):
        closed.execute_gql("MATCH (a:A) RETURN a")


def test_plan_of_a_run_spells_out_an_in_list_parameter(graph):
    # A run without a plan leaves the list out of its pushdown notes; one with a plan shows it.
    ids = nodes(graph.model, "A")[:3]
    statement = "MATCH (a:A) WHERE id(a) IN $ids RETURN a ORDER BY a"
    plain = graph.db.execute_gql(statement, {"ids": ids})
    planned = graph.db.execute_gql(statement, {"ids": ids}, include_plan=True)
    assert [r["a"]["id"] for r in plain["rows"]] == [r["a"]["id"] for r in planned["rows"]] == ids
    assert f"id(a) IN [{', '.join(map(str, ids))}]" in planned["plan"]["read"]["pushed_down"]
    assert graph.db.explain_gql(statement, {"ids": ids})["read"]["pushed_down"] == planned["plan"]["read"]["pushed_down"]
