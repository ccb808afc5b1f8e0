"""query_graph_pipeline's own texts and rules, case by case: aggregate results over no rows and
their overflow and finiteness messages, the caps (groups, DISTINCT, collected items, pipeline
rows), the stages not available yet, cursor refusals, paging rules and the params fingerprint."""

import math

import pytest

import quarvelle
import quarvelle_testing
from quarvelle import Quarvelle

from pipeline_oracle import read_pipeline_pages

INF = float("inf")
# Property "v" of the nodes 1, 2, ... in this order.
VALUES = [2**63 - 1, 1, 2**60 + 1, 9007199254740993, 1.5, INF, "s", True, [1], "t", 2]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = Quarvelle.open(str(tmp_path_factory.mktemp("pipeline_runtime") / "db"))
    for i, v in enumerate(VALUES):
        d.upsert_node(["A"], f"k{i}", props={"v": v, "g": i % 3})
    yield d
    d.close()


def match(*positions):
    node = {"alias": "n", "label_filter": {"labels": ["A"]}}
    if positions:
        node["ids"] = [p + 1 for p in positions]
    return {"kind": "match", "nodes": [node]}


def v():
    return {"property": {"alias": "n", "key": "v"}}


def aggregate(fn, arg=None, distinct=False):
    a = {"function": fn}
    if arg is not None:
        a["arg"] = arg
    if distinct:
        a["distinct"] = True
    return {"aggregate": a}


def returning(*items, **stage):
    return {"kind": "return", "items": [{"expr": e, "as": name} for name, e in items], **stage}


def run(d, *stages, **top):
    return d.query_graph_pipeline({"stages": list(stages), **top})


def refused(d, *stages, **top):
    with pytest.raises(quarvelle.QuarvelleError) as e:
        run(d, *stages, **top)
    return str(e.value)


NONE = match(100)  # a node id that does not exist


@pytest.mark.parametrize("kind", ["with", "return"])
def test_aggregates_over_no_rows(db, kind):
    items = [("c", aggregate("count")), ("cv", aggregate("count", v())), ("s", aggregate("sum", v())),
             ("a", aggregate("avg", v())), ("lo", aggregate("min", v())), ("hi", aggregate("max", v())),
             ("l", aggregate("collect", v()))]
    stages = [NONE, {"kind": kind, "items": [{"expr": e, "as": n} for n, e in items]}]
    if kind == "with":
        stages.append(returning(*[(n, {"binding": n}) for n, _ in items]))
    page = run(db, *stages)
    assert page["rows"] == [{"c": 0, "cv": 0, "s": None, "a": None, "lo": None, "hi": None, "l": []}]
    assert page["stats"]["groups"] >= 1
    grouped = run(db, NONE, returning(("g", {"property": {"alias": "n", "key": "g"}}), ("c", aggregate("count"))))
    assert grouped["rows"] == [] and grouped["next_cursor"] is None


@pytest.mark.parametrize(
    "fn,positions,expected",
    [
        ("sum", [1, 10], 3),
        ("sum", [1, 4], 2.5),
        ("avg", [1, 10], 1.5),
        ("min", [10, 4, 1], 1),
        ("max", [6, 9], "t"),
        ("max", [7], True),
        ("count", [6, 7, 8], 3),
    ],
)
def test_aggregate_values(db, fn, positions, expected):
    page = run(db, match(*positions), returning(("a", aggregate(fn, v()))))
    assert page["rows"] == [{"a": expected}]
    assert type(page["rows"][0]["a"]) is type(expected)


@pytest.mark.parametrize(
    "fn,positions,message",
    [
        ("sum", [0, 1], "graph pipeline sum overflow"),
        ("avg", [2], "graph pipeline aggregate integer input cannot represent integer value exactly as float"),
        ("sum", [3, 4], "graph pipeline sum integer input cannot represent integer value exactly as float"),
        ("sum", [6], "graph pipeline sum accepts numeric inputs only"),
        ("avg", [6], "graph pipeline avg accepts numeric inputs only"),
        ("sum", [5], "graph pipeline aggregate sum input must be finite"),
        ("sum", [1, 5], "graph pipeline aggregate sum input must be finite"),
        ("sum", [4, 5], "graph pipeline aggregate aggregate float input must be finite"),
        ("avg", [5], "graph pipeline aggregate aggregate float input must be finite"),
        ("min", [1, 6], "graph pipeline min/max cannot mix incompatible numeric and non-numeric domains"),
        ("max", [7, 6], "graph pipeline min/max cannot mix incompatible value domains"),
        ("min", [8], "graph pipeline min/max support numeric, string, and bool inputs only"),
        ("max", [5], "graph pipeline aggregate min/max input must be finite"),
    ],
)
def test_aggregate_refusals(db, fn, positions, message):
    assert refused(db, match(*positions), returning(("a", aggregate(fn, v())))) == "invalid operation: " + message


G = {"property": {"alias": "n", "key": "g"}}


@pytest.mark.parametrize(
    "stage,options,message",
    [
        (returning(("l", aggregate("collect", v()))), {"max_collect_items": 2},
         "graph pipeline collect exceeded max_collect_items 2"),
        (returning(("c", aggregate("count", G, distinct=True))), {"max_groups": 1},
         "graph pipeline aggregate DISTINCT exceeded max_groups 1"),
        (returning(("g", G), ("c", aggregate("count"))), {"max_groups": 2}, "graph pipeline exceeded max_groups 2"),
        (returning(("g", G), distinct=True), {"max_groups": 2}, "graph pipeline DISTINCT exceeded max_groups 2"),
        (returning(("k", v()), ("c", aggregate("count"))), {},
         "graph pipeline non-finite floats are not valid in canonical keys"),
        (returning(("n", {"binding": "n"}), skip=3), {"max_skip": 2}, "graph pipeline projection SKIP 3 exceeds max_skip 2"),
    ],
)
def test_caps(db, stage, options, message):
    assert refused(db, match(), stage, options=options) == "invalid operation: " + message


@pytest.mark.parametrize("last", [
    returning(("c", aggregate("count"))),
    returning(("m", {"binding": "n"})),
    returning(("m", {"binding": "n"}), limit=1),
])
def test_match_row_keys_fail_whatever_reads_them(db, last):
    """A Match row carrying a non-finite float has no row key: the stage fails whether or not a
    later stage reads the key (a count after a pass-through WITH reads none)."""
    def stages(position):
        return [match(position),
                {"kind": "with", "items": [{"expr": {"binding": "n"}}, {"expr": v(), "as": "x"}]},
                {"kind": "match", "nodes": [{"alias": "n"}]},
                {"kind": "with", "items": [{"expr": {"binding": "n"}}]},
                last]

    assert len(run(db, *stages(4))["rows"]) == 1  # 1.5
    assert refused(db, *stages(VALUES.index(INF))) == \
        "invalid operation: graph row non-finite floats are not valid in order contexts"


def test_caps_admit_their_limit(db):
    # Three groups under max_groups 3, and three items under max_collect_items 3.
    page = run(db, match(), returning(("g", G), ("c", aggregate("count"))), options={"max_groups": 3})
    assert [r["g"] for r in page["rows"]] == [0, 1, 2]
    assert run(db, match(0, 1, 2), returning(("l", aggregate("collect", v()))),
               options={"max_collect_items": 3})["stats"]["collect_items"] == 3
    n = len(VALUES)
    wide = [match(), {"kind": "with", "items": [{"expr": {"binding": "n"}}]}, returning(("n", {"binding": "n"}))]
    assert len(run(db, *wide, options={"max_pipeline_rows": n})["rows"]) == n
    assert "exceeded configured cap" in refused(db, *wide, options={"max_pipeline_rows": n - 1})


def test_groups_come_out_in_value_order(db):
    # Group keys arriving as 2, 1, 1.5, "s", [1]: the evaluation core's value order, not arrival.
    page = run(db, match(10, 1, 4, 6, 8), returning(("k", v()), ("c", aggregate("count"))))
    assert [r["k"] for r in page["rows"]] == [1, 1.5, 2, "s", [1]]


def branch(*positions, column="v"):
    return {"stages": [match(*positions), returning((column, {"property": {"alias": "n", "key": "g"}}))]}


def union(*branches, all=False):
    return {"kind": "union", "all": all, "branches": list(branches)}


@pytest.mark.parametrize(
    "stages,top,message",
    [
        ([union(branch(0))], {}, "GraphUnionStage requires at least two branches"),
        ([union(branch(0), branch(1), branch(2))], {"options": {"max_union_branches": 2}},
         "GraphUnionStage has 3 branch(es), exceeding max_union_branches 2"),
        ([union(branch(0), branch(1)), returning(("v", {"binding": "v"}))], {},
         "GraphUnionStage must be the final graph pipeline stage"),
        ([union(branch(0), dict(branch(1), at_epoch=5))], {"at_epoch": 5},
         "GraphUnionStage branch 2 cannot override the parent at_epoch"),
        ([union(branch(0), dict(branch(1), skip=1))], {}, "GraphUnionStage branch 2 cannot use public page skip"),
        ([union(branch(0), dict(branch(1), params={"p": 2}))], {"params": {"p": 1}},
         "GraphUnionStage branch 2 params must match the parent pipeline params"),
        ([union(branch(0), branch(1, column="w"))], {},
         'GraphUnionStage branch 2 columns ["w"] do not match ["v"]'),
        # Keys 0, 0, 1 fit two groups; the third distinct key 2 does not.
        ([union(branch(0, 3), branch(1, 2))], {"options": {"max_groups": 2}},
         "GraphUnionStage DISTINCT exceeded max_groups 2"),
        # Each branch keeps to the cap; the union of their rows does not.
        ([union(branch(0, 1, 2), branch(3, 4, 5), all=True)], {"options": {"max_pipeline_rows": 5}},
         "graph pipeline exceeded max_pipeline_rows 5"),
        ([union(branch(0, 1, 2), branch(3), all=True)], {"options": {"max_order_materialization": 2}},
         "graph row max_order_materialization exceeded configured cap 2"),
        # A branch's rows are put in their order first, where a non-finite float has no place.
        ([union(branch(0), {"stages": [match(5), returning(("v", v()))]}, all=True)], {},
         "graph row non-finite floats are not valid in order contexts"),
        # De-duplication fails only once every branch has run: the second branch's own error
        # comes before the first branch's keys passing max_groups.
        ([union(branch(0, 3), {"stages": [match(5), returning(("v", v()))]})], {"options": {"max_groups": 1}},
         "graph row non-finite floats are not valid in order contexts"),
    ],
)
def test_union_refusals(db, stages, top, message):
    assert refused(db, *stages, **top) == "invalid operation: " + message


def test_union_caps_at_their_limits(db):
    assert len(run(db, union(branch(0, 3), branch(1)), options={"max_groups": 2})["rows"]) == 2
    page = run(db, union(branch(0, 1), branch(3, 4, 5), all=True), options={"max_pipeline_rows": 5})
    assert page["stats"]["union_branches"] == 2 and len(page["rows"]) == 5


def node_branch(*positions):
    return {"stages": [match(*positions), returning(("n", {"binding": "n"}))]}


# A node column's key is its id: duplicates of kept nodes never count against max_groups, the
# first node past it is refused, and a refused key leaves the count where it was.
@pytest.mark.parametrize(
    "branches,max_groups,kept",
    [
        ((node_branch(0, 1), node_branch(1, 0)), 2, [1, 2]),
        ((node_branch(0, 1), node_branch(1, 0, 2)), 2, None),
        ((node_branch(0), node_branch(0, 1, 2)), 3, [1, 2, 3]),
        ((node_branch(0, 1), node_branch(0)), 1, None),
    ],
)
def test_union_node_keys_at_max_groups(db, branches, max_groups, kept):
    if kept is None:
        assert refused(db, union(*branches), options={"max_groups": max_groups}) == \
            f"invalid operation: GraphUnionStage DISTINCT exceeded max_groups {max_groups}"
        return
    page = run(db, union(*branches), options={"max_groups": max_groups})
    assert [r["n"] for r in page["rows"]] == kept and page["stats"]["union_dedup_keys"] == len(kept)


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    """Nodes of labels A and B (some both) in a segment and in the memtable, two of them deleted."""
    d = Quarvelle.open(str(tmp_path_factory.mktemp("union_scans") / "db"))
    ids = []
    for i in range(30):
        labels = ["A", "B"] if i % 5 == 0 else ["A"] if i % 2 else ["B"]
        ids.append(d.upsert_node(labels, f"s{i}", props={"i": i}))
        if i == 14:
            d.flush()
    d.delete_node(ids[3])
    d.delete_node(ids[20])
    # One epoch for every read, so that the statistics of two reads compare.
    epoch = d.query_graph_pipeline({"stages": [scan_branch("A")["stages"][0], returning(("n", {"binding": "n"}))]})
    yield d, epoch["stats"]["effective_at_epoch"]
    d.close()


def scan_branch(label=None, ids=None, alias="n", column="n"):
    node = {"alias": alias}
    if label:
        node["label_filter"] = {"labels": [label]}
    if ids is not None:
        node["ids"] = ids
    return {"stages": [{"kind": "match", "nodes": [node]}, returning((column, {"binding": alias}))]}


def with_pass_through(branch):
    """The same branch with a WITH that passes its node through: the same rows and statistics."""
    match, ret = branch["stages"]
    alias = match["nodes"][0]["alias"]
    return {"stages": [match, {"kind": "with", "items": [{"expr": {"binding": alias}}]}, ret]}


# Unions of node scans (a branch of one Match of a lone node and a Return of it) against the same
# unions with a pass-through WITH in every branch: rows, statistics, pages and refusals agree.
@pytest.mark.parametrize(
    "branches,top",
    [
        ((scan_branch("A"), scan_branch("B", alias="m")), {}),
        ((scan_branch("A"), scan_branch("B", alias="m")), {"all": True}),
        ((scan_branch("B"), scan_branch("A"), scan_branch(ids=[1, 3, 4, 40])), {}),
        ((scan_branch("A"), scan_branch()), {"all": True, "limit": 4}),
        ((scan_branch("A"), scan_branch("B")), {"options": {"max_groups": 20}}),
        ((scan_branch("A"), scan_branch("B")), {"options": {"max_groups": 30}}),
        ((scan_branch("A"), scan_branch()), {"options": {"max_pipeline_rows": 20}}),
        ((scan_branch("B"), scan_branch("A")), {"all": True, "options": {"max_order_materialization": 17}}),
        ((scan_branch("A"), scan_branch("B")), {"options": {"max_intermediate_bindings": 15}}),
    ],
)
def test_unions_of_node_scans_agree_with_the_general_road(scanned, branches, top):
    d, epoch = scanned
    top = dict(top, at_epoch=epoch)
    stage = {"kind": "union", "all": top.pop("all", False)}

    def request(bs):
        return {"stages": [dict(stage, branches=list(bs))], **top}

    outcomes = []
    for bs in (branches, [with_pass_through(b) for b in branches]):
        try:
            page = d.query_graph_pipeline(request(bs))
        except quarvelle.QuarvelleError as e:
            outcomes.append(str(e))
            continue
        pages, _ = read_pipeline_pages(d, request(bs), 3)
        outcomes.append((page["rows"], page["stats"], page["next_cursor"] is None, pages))
    assert outcomes[0] == outcomes[1]


DISTINCT_N = returning(("n", {"binding": "n"}), distinct=True)  # native road
BACKED_N = returning(("n", {"binding": "n"}))                      # graph-row road


@pytest.fixture(scope="module")
def cursors(db):
    first = run(db, match(), DISTINCT_N, limit=2, at_epoch=5000)
    skipped = run(db, match(), DISTINCT_N, limit=2, at_epoch=5000, skip=1)
    backed = run(db, match(), BACKED_N, limit=2)
    return first["next_cursor"], skipped["next_cursor"], backed["next_cursor"]


def tampered(token):
    return token[:-3] + ("A" if token[-3] != "A" else "B") + token[-2:]


@pytest.mark.parametrize(
    "case,message",
    [
        ("other_query", "invalid cursor: graph pipeline cursor query fingerprint mismatch"),
        ("other_output", "invalid cursor: graph pipeline cursor output fingerprint mismatch"),
        ("epoch", "invalid cursor: explicit at_epoch 6000 does not match cursor epoch 5000"),
        ("skip", "invalid cursor: cursor page skip 1 does not match original skip 0"),
        ("tampered", "invalid cursor: graph pipeline cursor checksum mismatch"),
        ("prefix", "invalid cursor: invalid graph pipeline cursor prefix"),
        ("original_skip", "invalid operation: graph pipeline cursor original skip 1 exceeds max_skip 0"),
        ("backed_on_native", "invalid cursor: graph pipeline cursor magic mismatch"),
        ("native_on_backed", "invalid cursor: graph pipeline cursor magic mismatch"),
    ],
)
def test_cursor_refusals(db, cursors, case, message):
    first, skipped, backed = cursors
    base = dict(limit=2, at_epoch=5000)
    stage, extra = DISTINCT_N, {"cursor": first}
    if case == "other_query":
        stage = dict(DISTINCT_N, where={"op": "<>", "left": {"binding": "n"}, "right": 0})
    elif case == "other_output":
        extra["output"] = {"mode": "elements"}
    elif case == "epoch":
        extra["at_epoch"] = 6000
    elif case == "skip":
        extra["skip"] = 1
    elif case == "tampered":
        extra["cursor"] = tampered(first)
    elif case == "prefix":
        extra["cursor"] = "x" + first
    elif case == "original_skip":
        extra.update(cursor=skipped, options={"max_skip": 0})
    elif case == "backed_on_native":
        extra["cursor"] = backed
    elif case == "native_on_backed":
        stage = BACKED_N
    assert refused(db, match(), stage, **{**base, **extra}) == message


def test_cursor_pages_and_paging_rules(db, cursors):
    first, skipped, _ = cursors
    # A page, epoch or option change between pages keeps the cursor valid; compact_rows too.
    rest = run(db, match(), DISTINCT_N, limit=50, cursor=first, options={"max_groups": 100},
               output={"compact_rows": True})
    assert len(rest["rows"]) == len(VALUES) - 2 and rest["next_cursor"] is None
    # Resuming with the original skip, or with skip 0, continues after the skipped page.
    a = run(db, match(), DISTINCT_N, limit=50, cursor=skipped, skip=1)
    b = run(db, match(), DISTINCT_N, limit=50, cursor=skipped)
    assert a["rows"] == b["rows"] and len(a["rows"]) == len(VALUES) - 3
    assert refused(db, match(), DISTINCT_N, skip=3, options={"max_skip": 2}) == \
        "invalid operation: graph pipeline page skip 3 exceeds max_skip 2"
    # A skip beyond the rows gives an empty last page.
    assert run(db, match(), DISTINCT_N, skip=50)["rows"] == []


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("first, second", [
    (0.0, -0.0), (1, 1.0), (2**63, 2**63 - 1), ("1", 1), (b"a", "a"), ([1], [1.0]),
])
def test_a_request_sent_again_answers_with_its_own_values(db, first, second):
    # Requests alike but for one parameter value, sent in turn and again as pages are: each is
    # answered with its own value, never with what the request before it was validated with.
    stages = [match(0, 1), returning(("p", {"param": "p"}), distinct=True)]
    for value in (first, second, first, second):
        page = run(db, *stages, params={"p": value}, limit=1)
        assert page["next_cursor"] is None and len(page["rows"]) == 1
        assert same_value(page["rows"][0]["p"], value), (value, page["rows"])


def test_params_fingerprint_follows_referenced_params():
    validate = quarvelle_testing.validate_graph_pipeline
    stages = [match(), returning(("n", {"binding": "n"}), ("p", {"param": "p"}))]
    base = validate({"stages": stages, "params": {"p": 1, "unused": 1}})["fingerprints"]
    changed = validate({"stages": stages, "params": {"p": 2, "unused": 1}})["fingerprints"]
    unused = validate({"stages": stages, "params": {"p": 1, "unused": 2}})["fingerprints"]
    assert unused == base
    assert changed["params"] != base["params"]
    assert {k: changed[k] for k in ("query", "order", "output")} == {k: base[k] for k in ("query", "order", "output")}


def test_collecting_collected_lists_is_bounded(db):
    # Every WITH collects the list before it: the nesting later walks rely on stops at its bound.
    stages = [match(1), {"kind": "with", "items": [{"expr": v(), "as": "l"}]}]
    stages += [{"kind": "with", "items": [{"expr": aggregate("collect", {"binding": "l"}), "as": "l"}]}] * 1200
    stages.append(returning(("l", {"binding": "l"})))
    assert refused(db, *stages) == "invalid operation: graph row value nesting exceeds 1100 levels"
    shallow = stages[:5] + [stages[-1]]
    assert run(db, *shallow)["rows"] == [{"l": [[[1]]]}]


def test_elements_through_scalar_columns_are_loaded(tmp_path):
    d = Quarvelle.open(str(tmp_path / "db"))
    try:
        a = d.upsert_node(["A"], "a", props={"x": 1})
        b = d.upsert_node(["B"], "b", props={"x": 2})
        d.upsert_edge(a, b, "R", props={"w": 3})
        m = {"kind": "match", "nodes": [{"alias": "n", "label_filter": {"labels": ["A"]}}, {"alias": "m"}],
             "pieces": [{"kind": "edge", "from": "n", "to": "m", "alias": "e"}]}
        out = {"mode": "elements"}
        direct = d.query_graph_pipeline({"stages": [m, returning(("m", {"binding": "m"}), ("e", {"binding": "e"}))],
                                         "output": out})["rows"][0]
        collected = d.query_graph_pipeline({"stages": [m, returning(("ms", aggregate("collect", {"binding": "m"})),
                                                                    ("es", aggregate("collect", {"binding": "e"})))],
                                            "output": out})["rows"][0]
        assert collected == {"ms": [direct["m"]], "es": [direct["e"]]}
        assert direct["m"]["props"] == {"x": 2} and direct["e"]["props"] == {"w": 3}
    finally:
        d.close()


@pytest.mark.parametrize("mode", ["ids", "elements"])
@pytest.mark.parametrize("mixed", [False, True])
def test_union_rows_keep_their_branch_projections(db, mode, mixed):
    """Each row is projected as its own branch asks, on every page; a column holding nodes in
    some branches and numbers in another (mixed) still shows the nodes so."""
    def shaped(position, expr, projection=None):
        item = {"expr": expr, "as": "x"}
        if projection:
            item["projection"] = projection
        return {"stages": [match(position), {"kind": "return", "items": [item]}]}

    n = {"binding": "n"}
    branches = [shaped(0, n, {"selected": {"node": {"props": ["g"]}}}), shaped(1, n, "id"), shaped(2, n)]
    if mixed:
        branches.append(shaped(3, {"property": {"alias": "n", "key": "g"}}))
    request = {"stages": [union(*branches, all=True)], "output": {"mode": mode}}
    rows = [r["x"] for r in db.query_graph_pipeline(request)["rows"]]
    assert rows[:2] == [{"props": {"g": 0}}, 2]
    assert rows[2] == 3 if mode == "ids" else rows[2]["key"] == "k2" and rows[2]["props"] == {"v": 2**60 + 1, "g": 2}
    assert rows[3:] == ([0] if mixed else [])
    paged, _ = read_pipeline_pages(db, request, 1)
    assert [r[0] for r in paged] == rows


@pytest.mark.parametrize("seed", [7, 8])
def test_union_is_union_all_with_later_copies_dropped(tmp_path, seed):
    """UNION gives the rows of UNION ALL with every later copy of a row dropped, in the same
    order, and counts one dedup key per row: node columns (some rows null from an optional
    match), number columns, and a column holding nodes in one branch and numbers in another."""
    import random

    rng = random.Random(seed)
    d = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        ids = [d.upsert_node(["A"], f"k{i}", props={"g": rng.randint(0, 3)}) for i in range(40)]
        for _ in range(60):
            d.upsert_edge(rng.choice(ids), rng.choice(ids), "E")

        def branch(columns):
            stages = [{"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]},
                                                   "ids": sorted(rng.sample(ids, 15))}]},
                      {"kind": "match", "optional": True, "nodes": [{"alias": "a"}, {"alias": "b"}],
                       "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["E"]}]}]
            exprs = {"node": {"binding": "a"}, "maybe": {"binding": "b"},
                     "number": {"property": {"alias": rng.choice("ab"), "key": "g"}}}
            items = [{"expr": exprs[kind], "as": f"c{i}"} for i, kind in enumerate(columns)]
            return {"stages": stages + [{"kind": "return", "items": items}]}

        def key(value):
            return ("node", value["id"]) if isinstance(value, dict) else value

        for _ in range(12):
            width = rng.randint(1, 2)
            shapes = [[rng.choice(["node", "maybe", "number"]) for _ in range(width)]
                      for _ in range(rng.randint(2, 3))]
            if rng.random() < 0.5:  # the same kinds in every branch
                shapes = [shapes[0]] * len(shapes)
            branches = [branch(s) for s in shapes]
            names = [f"c{i}" for i in range(width)]

            def rows(all_rows):
                page = d.query_graph_pipeline({"stages": [union(*branches, all=all_rows)],
                                               "output": {"mode": "elements"}})
                return [tuple(key(r[c]) for c in names) for r in page["rows"]], page["stats"]

            everything, _ = rows(True)
            distinct, stats = rows(False)
            assert distinct == list(dict.fromkeys(everything)), shapes
            assert stats["union_dedup_keys"] == len(distinct)
    finally:
        d.close()
