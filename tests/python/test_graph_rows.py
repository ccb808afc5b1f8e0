"""query_graph_rows: one page of a graph-row request, checked by hand on a small graph (result
shape, the node-only and general paths, paging and cursors, caps, refusals) and against a
brute-force matcher over random multigraphs in memtables, segments or both, with deletions,
prune policies and validity windows read at several epochs: every page sequence concatenates to
the brute-force result in its order."""

import itertools
import os
import random

import pytest

from quarvelle import Quarvelle, QuarvelleError

from graph_row_oracle import EPOCHS, NODE_LABELS, EDGE_LABELS, RandomGraph, assert_pages_match_fresh, columns_of, \
    match_rows, read_all_pages

STATS = ["rows_returned", "rows_after_filter", "rows_seen_for_page", "intermediate_bindings_peak",
         "frontier_peak", "paths_enumerated", "db_hits", "elapsed_us", "effective_at_epoch", "warnings"]


@pytest.fixture
def chain(tmp_path):
    """Five Person nodes p0..p4 with x = 0..4, KNOWS p[i] -> p[i+1] with w = i, one City."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    people = [db.upsert_node(["Person"], f"p{i}", props={"x": i}) for i in range(5)]
    city = db.upsert_node(["City"], "c")
    knows = [db.upsert_edge(people[i], people[i + 1], "KNOWS", props={"w": i}) for i in range(4)]
    db.upsert_edge(people[0], city, "LIVES_IN")
    yield db, people, knows, city
    db.close()


def person(alias, **extra):
    return {"alias": alias, "label_filter": {"labels": ["Person"]}, **extra}


def knows(frm, to, alias, **extra):
    return {"kind": "edge", "from": frm, "to": to, "alias": alias, "labels": ["KNOWS"], **extra}


def test_result_shape_and_options(chain):
    db, people, edges, _ = chain
    request = {"nodes": [person("a"), person("b")], "pieces": [knows("a", "b", "k")]}
    page = db.query_graph_rows(request)
    assert list(page) == ["columns", "rows", "next_cursor", "stats", "plan"]
    assert page["columns"] == ["a", "b", "k"]
    assert page["rows"] == [{"a": people[i], "b": people[i + 1], "k": edges[i]} for i in range(4)]
    assert page["next_cursor"] is None and page["plan"] is None
    assert list(page["stats"]) == STATS
    assert page["stats"]["rows_returned"] == 4 and page["stats"]["elapsed_us"] is None
    assert page["stats"]["db_hits"] == 0

    compact = db.query_graph_rows({**request, "output": {"compact_rows": True},
                                   "options": {"include_plan": True, "profile": True}})
    assert compact["rows"][0] == [people[0], people[1], edges[0]]
    assert compact["plan"]["columns"] == ["a", "b", "k"] and compact["stats"]["elapsed_us"] >= 0
    assert any(i["kind"] == "GraphRowSourceRead" for i in compact["plan"]["plan"])


def test_elements_where_and_order(chain):
    db, people, edges, _ = chain
    page = db.query_graph_rows({
        "nodes": [person("a"), person("b")], "pieces": [knows("a", "b", "k")],
        "where": {"op": ">=", "left": {"property": {"alias": "k", "key": "w"}}, "right": 1},
        "order_by": [{"expr": {"property": {"alias": "b", "key": "x"}}, "direction": "desc"}],
        "return": [{"expr": {"binding": "b"}, "alias": "b"}, {"expr": {"property": {"alias": "k", "key": "w"}}}],
        "output": {"mode": "elements", "compact_rows": True}})
    assert [r[0]["id"] for r in page["rows"]] == [people[4], people[3], people[2]]
    assert page["rows"][0][0]["props"] == {"x": 4} and page["rows"][0][0]["labels"] == ["Person"]
    assert [r[1] for r in page["rows"]] == [3, 2, 1]
    assert page["stats"]["rows_after_filter"] == 3


def test_where_on_the_far_node_reads_its_newest_version(chain):
    """A WHERE over the far node of a two-hop pattern sees each node's newest version, never a
    deleted one or one a prune policy hides, and the statistics count every row the expansion
    made, whatever the WHERE refuses."""
    db, people, _, _ = chain
    db.flush()
    db.upsert_node(["Person"], "p2", props={"x": 10}, weight=1.0)  # newer than the segment's
    db.upsert_node(["Person"], "p4", props={"x": 4}, weight=0.1)
    db.delete_node(people[3])
    db.set_prune_policy("light", max_weight=0.5)
    two_hop = {"nodes": [person("a"), person("b"), person("c")],
               "pieces": [knows("a", "b", "k"), knows("b", "c", "l")],
               "return": [{"expr": {"binding": "c"}}, {"expr": {"property": {"alias": "c", "key": "x"}}}],
               "output": {"compact_rows": True}}
    unfiltered = db.query_graph_rows(two_hop)
    assert unfiltered["rows"] == [[people[2], 10]]
    page = db.query_graph_rows({**two_hop, "where": {"op": ">", "left": {"property": {"alias": "c", "key": "x"}},
                                                     "right": 5}})
    assert page["rows"] == [[people[2], 10]]
    assert page["stats"]["rows_after_filter"] == 1
    assert page["stats"]["intermediate_bindings_peak"] == unfiltered["stats"]["intermediate_bindings_peak"]
    assert db.query_graph_rows({**two_hop, "where": {"op": "<", "left": {"property": {"alias": "c", "key": "x"}},
                                                     "right": 5}})["rows"] == []


def test_where_over_shared_far_nodes_keeps_their_values(tmp_path):
    """Far nodes reached over several rows, the WHERE keeping some of those rows and refusing
    others: every kept row carries the node's whole newest value, and a WHERE that also reads an
    edge (so that edges are hydrated too) keeps the same rows with the same values and
    statistics."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a", props={"x": 0})
        bs = [db.upsert_node(["Person"], f"b{i}", props={"x": x}) for i, x in enumerate([10, 0, 5, 10])]
        cs = [db.upsert_node(["Person"], f"c{i}", props={"x": x, "y": i}) for i, x in enumerate([7, 3])]
        for b in bs:
            db.upsert_edge(a, b, "KNOWS", props={"w": 1})
            for c in cs:
                db.upsert_edge(b, c, "KNOWS", props={"w": 1})
        db.flush()
        db.upsert_node(["Person"], "c1", props={"x": 6, "y": 1})  # the newest version decides
        below = {"op": "<", "left": {"property": {"alias": "b", "key": "x"}},
                 "right": {"property": {"alias": "c", "key": "x"}}}
        request = {"nodes": [person("a", ids=[a]), person("b"), person("c")],
                   "pieces": [knows("a", "b", "k"), knows("b", "c", "l")],
                   "where": below, "order_by": [{"expr": {"binding": "l"}}],
                   "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                   "output": {"mode": "elements", "compact_rows": True}}
        page = db.query_graph_rows(request)
        assert [(r[0]["id"], r[1]["id"]) for r in page["rows"]] == \
            [(b, c) for b in bs for c in cs if db.get_node(b).props["x"] < db.get_node(c).props["x"]]
        assert all(r[1]["props"] == db.get_node(r[1]["id"]).props for r in page["rows"])
        general = db.query_graph_rows({**request, "where": {"op": "and", "left": below, "right":
            {"op": ">=", "left": {"property": {"alias": "l", "key": "w"}}, "right": 0}}})
        assert general["rows"] == page["rows"]
        assert {k: v for k, v in general["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")} == \
            {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
    finally:
        db.close()


def test_where_on_one_far_node_matches_the_row_by_row_filter(tmp_path):
    """A WHERE reading only the far node is judged once per distinct far node; the same
    predicate made to read the anchor too is judged row by row. Both keep the same rows with the
    same values and statistics over shared, deleted, pruned and newer far nodes, and both raise
    the same error when a later row reaches a node the predicate cannot judge. The same test as
    the far node's pattern filter keeps the same far nodes."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a")
        late = db.upsert_node(["Person"], "late")
        bs = [db.upsert_node(["Person"], f"b{i}") for i in range(3)]
        flags = [True, False, True, True, False]
        cs = [db.upsert_node(["Person"], f"c{i}", props={"flag": f}, weight=1.0) for i, f in enumerate(flags)]
        odd = db.upsert_node(["Person"], "odd", props={"flag": 1})
        for b in bs:
            db.upsert_edge(a, b, "KNOWS")
            for c in cs:
                db.upsert_edge(b, c, "KNOWS")
        b_late = db.upsert_node(["Person"], "b_late")
        db.upsert_edge(late, bs[0], "KNOWS")
        db.upsert_edge(late, b_late, "KNOWS")
        db.upsert_edge(b_late, odd, "KNOWS")
        db.flush()
        db.delete_node(cs[2])
        db.upsert_node(["Person"], "c3", props={"flag": True}, weight=0.1)  # pruned below
        db.upsert_node(["Person"], "c4", props={"flag": True}, weight=1.0)  # newer than the segment's
        db.set_prune_policy("light", max_weight=0.5)
        flag = {"property": {"alias": "c", "key": "flag"}}
        row_by_row = {"case": {"branches": [{"when": {"op": ">=", "left": {"node_field": {"alias": "a", "field": "id"}},
                                                      "right": 0}, "then": flag}], "else": None}}

        def ask(anchor, where):
            return db.query_graph_rows({
                "nodes": [person("a", ids=[anchor]), person("b"), person("c")],
                "pieces": [knows("a", "b", "k"), knows("b", "c", "l")], "where": where,
                "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                "output": {"mode": "elements", "compact_rows": True}})

        page = ask(a, flag)
        assert [(r[0]["id"], r[1]["id"]) for r in page["rows"]] == [(b, c) for b in bs for c in (cs[0], cs[4])]
        assert all(r[1]["props"] == {"flag": True} for r in page["rows"])
        general = ask(a, row_by_row)
        assert general["rows"] == page["rows"]
        # The same test as the far node's pattern filter keeps the same far nodes.
        filtered = db.query_graph_rows({
            "nodes": [person("a", ids=[a]), person("b"), person("c", filter={"property": "flag", "eq": True})],
            "pieces": [knows("a", "b", "k"), knows("b", "c", "l")],
            "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
            "output": {"mode": "elements", "compact_rows": True}})
        assert [(r[0]["id"], r[1]["id"]) for r in filtered["rows"]] == [(b, c) for b in bs for c in (cs[0], cs[4])]
        assert {k: v for k, v in general["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")} == \
            {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
        errors = []
        for where in (flag, row_by_row):
            with pytest.raises(QuarvelleError) as raised:
                ask(late, where)
            errors.append(str(raised.value))
        assert errors[0] == errors[1] and "must evaluate to a boolean or null" in errors[0]
    finally:
        db.close()


def far_node_request(anchor, where, node_filter=None):
    """With `node_filter`, the far node's pattern carries it and `where` may be None."""
    far = person("c", filter=node_filter) if node_filter else person("c")
    return {"nodes": [person("a", ids=[anchor]), person("b"), far],
            "pieces": [knows("a", "b", "k"), knows("b", "c", "l")], **({"where": where} if where else {}),
            "return": [{"expr": {"binding": "c"}}] +
                      [{"expr": {"property": {"alias": "c", "key": k}}} for k in ("x", "nest")] +
                      [{"expr": {"node_field": {"alias": "c", "field": "labels"}}}],
            "output": {"compact_rows": True}}


def read_by_row(where):
    """The same predicate made to read the anchor too, so that it is judged row by row over
    hydrated rows rather than once per far node before the rows exist."""
    return {"case": {"branches": [{"when": {"op": ">=", "left": {"node_field": {"alias": "a", "field": "id"}},
                                            "right": 0}, "then": where}], "else": None}}


@pytest.mark.parametrize("damaged", [None, "dropped", "kept"])
def test_damaged_far_node_record_fails_the_far_node_where_and_node_filter_as_it_fails_hydration(tmp_path, damaged):
    """A far node whose stored property map is damaged in a property the WHERE does not read,
    behind a row the WHERE would drop or keep: the WHERE over the far node alone, and the same
    test as the far node's pattern filter, raise the CorruptRecord hydration raises for the same
    node, and nothing else changes without damage."""
    import glob
    path = str(tmp_path / "db")
    db = Quarvelle.open(path, edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a")
        b = db.upsert_node(["Person"], "b")
        flags = {"dropped": False, "kept": True, "other": True}
        cs = {name: db.upsert_node(["Person"], name, props={"flag": f, "tag": f"mark{name}"})
              for name, f in flags.items()}
        db.upsert_edge(a, b, "KNOWS")
        for c in cs.values():
            db.upsert_edge(b, c, "KNOWS")
        db.flush()
        if damaged:
            # The tag's string header becomes a marker no encoder writes.
            needle = f"mark{damaged}".encode()
            (core,) = glob.glob(os.path.join(path, "segments", "seg_*", "segment.core"))
            with open(core, "r+b") as f:
                data = f.read()
                at = data.index(needle)
                assert data.count(needle) == 1 and data[at - 1] == 0xa0 | len(needle)
                f.seek(at - 1)
                f.write(b"\xc1")
        flag = {"property": {"alias": "c", "key": "flag"}}
        answers = []
        for where in (flag, read_by_row(flag)):
            try:
                page = db.query_graph_rows(far_node_request(a, where))
                answers.append((page["rows"], {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}))
            except QuarvelleError as e:
                answers.append(str(e))
        assert answers[0] == answers[1]
        # The same test as the far node's pattern filter, judged before any row is made.
        try:
            filtered = db.query_graph_rows(far_node_request(a, None, {"property": "flag", "eq": True}))["rows"]
        except QuarvelleError as e:
            filtered = str(e)
        if damaged:
            assert answers[0].startswith(f"corrupt record: node {cs[damaged]} projected props decode at offset ")
            assert filtered == answers[0]
        else:
            assert [r[0] for r in answers[0][0]] == [cs["kept"], cs["other"]]
            assert filtered == answers[0][0]
    finally:
        db.close()


@pytest.mark.parametrize("newer", ["changed", "removed", "added", "relabelled", "deleted"])
@pytest.mark.parametrize("flushed", [False, True])
def test_far_node_where_and_node_filter_read_a_property_shadowed_by_a_newer_version(tmp_path, newer, flushed):
    """Far nodes stored in a segment with a newer version (changed, without the property, with it
    added, with other labels, deleted) in the memtable or in a newer segment: the WHERE over the
    far node alone, and the same test as its pattern filter, keep the rows and values the
    row-by-row filter keeps over hydrated rows."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a")
        b = db.upsert_node(["Person"], "b")
        # A list beside the compared value: its map takes the general decoder, not the scalar walk.
        cs = [db.upsert_node(["Person"], f"c{i}", props={"x": i, "nest": [i]} if i != 2 else {"nest": [2]})
              for i in range(4)]
        db.upsert_edge(a, b, "KNOWS")
        for c in cs:
            db.upsert_edge(b, c, "KNOWS")
        db.flush()
        if newer == "changed":
            db.upsert_node(["Person"], "c0", props={"x": 9})
            db.upsert_node(["Person"], "c3", props={"x": 0})
        elif newer == "removed":
            db.upsert_node(["Person"], "c3", props={"y": 3, "nest": [3]})
        elif newer == "added":
            db.upsert_node(["Person"], "c2", props={"x": 7})
        elif newer == "relabelled":
            db.upsert_node(["Person", "City"], "c1", props={"x": 8})
        else:
            db.delete_node(cs[3])
        if flushed:
            db.flush()
        big = {"op": ">", "left": {"property": {"alias": "c", "key": "x"}}, "right": 1}
        pages = [db.query_graph_rows(far_node_request(a, where)) for where in (big, read_by_row(big))]
        assert pages[0]["rows"] == pages[1]["rows"]
        # The far node's pattern filter over the same property keeps the same rows.
        filtered = db.query_graph_rows(far_node_request(a, None, {"property": "x", "gt": 1}))
        assert filtered["rows"] == pages[0]["rows"]
        newest = {c: db.get_node(c) for c in cs}
        expected = [[c, n.props.get("x"), n.props.get("nest"), sorted(n.labels)]
                    for c, n in newest.items() if n is not None and n.props.get("x", 0) > 1]
        assert [[r[0], r[1], r[2], sorted(r[3])] for r in pages[0]["rows"]] == expected
    finally:
        db.close()


def prop(key):
    return {"property": {"alias": "c", "key": key}}


@pytest.mark.parametrize("where", [
    {"op": "<", "left": prop("v"), "right": 2},
    {"op": ">=", "left": 1.5, "right": prop("v")},
    {"op": "=", "left": prop("v"), "right": "two"},
    {"op": "<>", "left": prop("v"), "right": None},
    {"op": "or", "left": {"op": "not", "expr": {"op": "<", "left": prop("v"), "right": 2}},
     "right": {"op": "and", "left": prop("flag"), "right": {"op": ">", "left": prop("w"), "right": 0.5}}},
    {"op": "=", "left": prop("v"), "right": b"\x01"},
    {"op": "<", "left": prop("v"), "right": "b"},
    prop("v"),
])
@pytest.mark.parametrize("flushed", [False, True])
def test_far_node_where_over_mixed_property_values_agrees_with_the_row_by_row_filter(tmp_path, where, flushed):
    """Far nodes whose compared property is an integer, a float, a string, a list, bytes, a
    boolean or missing: a WHERE over the far node's properties alone keeps the rows the row-by-row filter
    keeps over hydrated rows, or raises the same error."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a")
        b = db.upsert_node(["Person"], "b")
        values = [1, 2.5, "two", [1], True, None, -3, 1.0, b"\x01"]
        cs = []
        for i, v in enumerate(values):
            props = {"flag": i % 2 == 0, "w": i / 4}
            if v is not None:
                props["v"] = v
            cs.append(db.upsert_node(["Person"], f"c{i}", props=props))
        db.upsert_edge(a, b, "KNOWS")
        for c in cs:
            db.upsert_edge(b, c, "KNOWS")
        if flushed:
            db.flush()
        answers = []
        for w in (where, read_by_row(where)):
            try:
                page = db.query_graph_rows(far_node_request(a, w))
                answers.append(page["rows"])
            except QuarvelleError as e:
                answers.append(str(e))
        assert answers[0] == answers[1]
    finally:
        db.close()


@pytest.mark.parametrize("node_filter", [
    {"property": "v", "lt": 2},
    {"property": "v", "gte": 1.0},
    {"property": "v", "eq": 1},
    {"property": "v", "eq": "two"},
    {"property": "v", "in": [1, "two", True, [1]]},
    {"property": "v", "exists": True},
    {"property": "v", "missing": True},
    {"not": {"property": "v", "lt": 2}},
    {"or": [{"property": "v", "gt": 2},
            {"and": [{"property": "flag", "eq": True}, {"not": {"property": "w", "lte": 0.5}}]}]},
    {"and": [{"property": "v", "exists": True}, {"updated_at": {"gte": 0}}]},
])
@pytest.mark.parametrize("flushed", [False, True])
def test_far_node_filter_keeps_the_far_nodes_a_node_query_keeps(tmp_path, node_filter, flushed):
    """The far node's pattern filter over values of every kind (and none), on far nodes shared by
    several rows, some newer than the segment, one of another label and one a prune policy hides:
    the rows kept are those whose far node a node query with the same filter returns, and the
    rows it refuses are never made."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a")
        bs = [db.upsert_node(["Person"], f"b{i}") for i in range(2)]
        values = [1, 2.5, "two", [1], True, None, -3, 1.0, b"\x01", 7]
        cs = []
        for i, v in enumerate(values):
            props = {"flag": i % 2 == 0, "w": i / 4}
            if v is not None:
                props["v"] = v
            cs.append(db.upsert_node(["Person"], f"c{i}", props=props, weight=1.0))
        cs.append(db.upsert_node(["City"], "city", props={"v": 1, "flag": True, "w": 1.0}))
        for b in bs:
            db.upsert_edge(a, b, "KNOWS")
            for c in cs:
                db.upsert_edge(b, c, "KNOWS")
        if flushed:
            db.flush()
        db.upsert_node(["Person"], "c0", props={"v": 5, "flag": False, "w": 0.0}, weight=1.0)
        db.upsert_node(["Person"], "c6", props={"v": 0, "flag": True, "w": 1.0}, weight=1.0)
        db.upsert_node(["Person"], "c9", props={"v": 1}, weight=0.1)
        db.set_prune_policy("light", max_weight=0.5)
        page = db.query_graph_rows({
            "nodes": [person("a", ids=[a]), person("b"), person("c", filter=node_filter)],
            "pieces": [knows("a", "b", "k"), knows("b", "c", "l")],
            "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
            "output": {"compact_rows": True}})
        accepted = set(db.query_node_ids({"ids": cs, "label_filter": {"labels": ["Person"]},
                                          "filter": node_filter}).items)
        assert sorted(map(tuple, page["rows"])) == sorted((b, c) for b in bs for c in cs if c in accepted)
        assert page["stats"]["intermediate_bindings_peak"] == max(len(bs), len(page["rows"]))
    finally:
        db.close()


@pytest.mark.parametrize("option, slack", [
    ("max_intermediate_bindings", 0), ("max_intermediate_bindings", -1),
    ("max_order_materialization", 0), ("max_order_materialization", -1),
])
def test_rows_a_far_node_where_drops_still_meet_the_caps(tmp_path, option, slack):
    """The rows a WHERE reading the far node alone drops count against the caps that count rows
    before the WHERE, as when the same predicate is judged row by row: a cap equal to the rows
    reaching the WHERE passes with the same statistics, one less fails with the same error."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        a = db.upsert_node(["Person"], "a")
        bs = [db.upsert_node(["Person"], f"b{i}") for i in range(3)]
        cs = [db.upsert_node(["Person"], f"c{i}", props={"flag": i % 2 == 0}) for i in range(4)]
        for b in bs:
            db.upsert_edge(a, b, "KNOWS")
            for c in cs[:2]:
                db.upsert_edge(b, c, "KNOWS")
        db.flush()
        for b in bs:
            for c in cs[2:]:
                db.upsert_edge(b, c, "KNOWS")
        flag = {"property": {"alias": "c", "key": "flag"}}
        row_by_row = {"case": {"branches": [{"when": {"op": ">=", "left": {"node_field": {"alias": "a", "field": "id"}},
                                                      "right": 0}, "then": flag}], "else": None}}
        reaching = len(bs) * len(cs)
        options = {option: reaching + slack}

        def ask(where):
            return db.query_graph_rows({
                "nodes": [person("a", ids=[a]), person("b"), person("c")],
                "pieces": [knows("a", "b", "k"), knows("b", "c", "l")], "where": where, "limit": 5,
                "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}], "options": options})

        if slack < 0:
            for where in (flag, row_by_row):
                with pytest.raises(QuarvelleError, match=f"graph row {option} exceeded configured cap {reaching - 1}"):
                    ask(where)
            return
        page, general = ask(flag), ask(row_by_row)
        assert page["rows"] == general["rows"] and len(page["rows"]) == 5
        assert page["stats"]["intermediate_bindings_peak"] == reaching
        assert page["stats"]["rows_after_filter"] == reaching // 2
        assert {k: v for k, v in general["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")} == \
            {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
    finally:
        db.close()


@pytest.mark.parametrize("where", [
    {"op": "<", "left": {"property": {"alias": "c", "key": "g"}}, "right": 20},  # refuses some far nodes
    {"op": "<", "left": {"property": {"alias": "c", "key": "g"}}, "right": -1},  # refuses every far node
    {"op": "<", "left": {"property": {"alias": "c", "key": "g"}}, "right": 1000},  # refuses none
    {"op": "=", "left": {"property": {"alias": "c", "key": "g"}}, "right": "x"},  # of another kind than every value
    {"op": "or", "left": {"op": "=", "left": {"property": {"alias": "c", "key": "g"}}, "right": 25},
     "right": {"op": ">", "left": {"property": {"alias": "c", "key": "g"}}, "right": 7.0}},
])
def test_far_node_where_refusing_far_ends_early_counts_as_the_row_by_row_filter(tmp_path, where):
    """The edges to far nodes a WHERE over the far node refuses count as the rows they would
    make: near nodes met by several rows, parallel edges, a self loop, edges in the segment and
    in the memtable, far nodes without the property or with a float, and one whose
    newer version the WHERE refuses keep the rows, pages and statistics of the same predicate
    judged row by row, and max_frontier fails one below the frontier peak for both alike. (The
    view holds no tombstone, under which the far ends would be read another way.)"""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        anchors = [db.upsert_node(["Person"], f"a{i}") for i in range(2)]
        bs = [db.upsert_node(["Person"], f"b{i}", props={"g": 10 * i}) for i in range(3)]
        gs = [5, 25, 19, 40, 7.5, None]
        cs = [db.upsert_node(["Person"], f"c{i}", props={} if g is None else {"g": g}) for i, g in enumerate(gs)]
        for a in anchors:
            for b in bs:
                db.upsert_edge(a, b, "KNOWS")
        for b in bs:
            for c in cs[:3]:
                db.upsert_edge(b, c, "KNOWS")
        db.upsert_edge(bs[0], cs[1], "KNOWS")  # parallel to an edge above
        db.upsert_edge(bs[2], bs[2], "KNOWS")  # a self loop to a far node of g = 20
        db.flush()
        for b in bs[1:]:
            for c in cs[3:]:
                db.upsert_edge(b, c, "KNOWS")
        db.upsert_node(["Person"], "c0", props={"g": 30})  # newer than the segment's, refused by < 20

        def ask(w, **extra):
            # Far nodes of any label: the far pattern accepts every visible node.
            request = {"nodes": [person("a", ids=anchors), {"alias": "b"}, {"alias": "c"}],
                       "pieces": [knows("a", "b", "k"), knows("b", "c", "l")], "where": w, "limit": 3,
                       "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                       "output": {"compact_rows": True}, **extra}
            pages, cursor = [], None
            while True:
                page = db.query_graph_rows({**request, "cursor": cursor} if cursor else request)
                pages.append((page["rows"], {k: v for k, v in page["stats"].items()
                                              if k not in ("elapsed_us", "effective_at_epoch")}))
                cursor = page["next_cursor"]
                if cursor is None:
                    return pages

        answers = []
        for w in (where, read_by_row(where)):
            try:
                answers.append(ask(w))
            except QuarvelleError as e:
                answers.append(str(e))
        assert answers[0] == answers[1]
        if isinstance(answers[0], str):
            return
        peak = answers[0][0][1]["frontier_peak"]
        assert ask(where, options={"max_frontier": peak}) == answers[0]
        errors = []
        for w in (where, read_by_row(where)):
            with pytest.raises(QuarvelleError, match="max_frontier") as raised:
                ask(w, options={"max_frontier": peak - 1})
            errors.append(str(raised.value))
        assert errors[0] == errors[1]
    finally:
        db.close()


@pytest.mark.parametrize("pieces, alias, order_key", [
    # The far node of outgoing, incoming and undirected second pieces, the middle node, and a far
    # node an ORDER BY reads more of than the WHERE does.
    ([("a", "b", {}), ("b", "c", {})], "c", None),
    ([("a", "b", {}), ("c", "b", {})], "c", None),
    ([("a", "b", {}), ("b", "c", {"direction": "both"})], "c", None),
    ([("a", "b", {}), ("b", "c", {})], "b", None),
    ([("a", "b", {}), ("b", "c", {})], "c", "y"),
])
def test_where_on_one_node_alias_matches_the_row_by_row_filter(tmp_path, pieces, alias, order_key):
    """A WHERE reading one node alias alone takes that node's fields from the expansion that
    bound it; the same predicate made to read the anchor too is judged row by row after a read
    of its own. Both keep the same rows in the same order with the same values and statistics,
    over nodes shared by several rows, deleted, pruned, newer in the memtable than in the
    segment, and reached both over flushed edges and over edges only the memtable holds."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        rng = random.Random(7)
        nodes = [db.upsert_node(["Person"], f"n{i}", props={"flag": i % 3 != 0, "y": -i}, weight=1.0)
                 for i in range(12)]
        edges = [(rng.choice(nodes), rng.choice(nodes)) for _ in range(60)]
        for f, t in edges[:45]:
            db.upsert_edge(f, t, "KNOWS")
        db.flush()
        for f, t in edges[45:]:
            db.upsert_edge(f, t, "KNOWS")
        db.delete_node(nodes[4])
        db.upsert_node(["Person"], "n5", props={"flag": True, "y": 50}, weight=0.1)  # pruned below
        db.upsert_node(["Person"], "n6", props={"flag": False, "y": 60}, weight=1.0)  # newer than the segment's
        db.set_prune_policy("light", max_weight=0.5)
        flag = {"property": {"alias": alias, "key": "flag"}}
        row_by_row = {"case": {"branches": [{"when": {"op": ">=", "left": {"node_field": {"alias": "a", "field": "id"}},
                                                      "right": 0}, "then": flag}], "else": None}}
        order = [{"expr": {"property": {"alias": alias, "key": order_key}}}] if order_key else []

        def ask(where):
            return db.query_graph_rows({
                "nodes": [person("a", ids=nodes[:3]), person("b"), person("c")],
                "pieces": [knows(f, t, f"e{i}", **extra) for i, (f, t, extra) in enumerate(pieces)],
                "where": where, "order_by": order,
                "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                "output": {"mode": "elements", "compact_rows": True}})

        page, general = ask(flag), ask(row_by_row)
        assert page["rows"] and general["rows"] == page["rows"]
        column = {"a": 0, "b": 1, "c": 2}[alias]
        assert all(r[column]["props"]["flag"] is True for r in page["rows"])
        assert {k: v for k, v in general["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")} == \
            {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
    finally:
        db.close()


@pytest.mark.parametrize("where", [None, True])
def test_node_only_and_general_paths_agree(chain, where):
    db, people, _, city = chain
    request = {"nodes": [{"alias": "n"}], "options": {"allow_full_scan": True}}
    if where:
        request["where"] = True  # any WHERE leaves the node-only fast path
    rows, pages = read_all_pages(db, request, 2)
    assert rows == [(n,) for n in sorted(people + [city])] and pages == 3
    rows, _ = read_all_pages(db, request, 2, skip=5)
    assert rows == [(city,)]


def test_page_boundaries(chain):
    db, people, _, _ = chain
    request = {"nodes": [person("a")], "options": {"allow_full_scan": True}}
    assert db.query_graph_rows({**request, "skip": 9})["rows"] == []
    assert db.query_graph_rows({**request, "limit": 5})["next_cursor"] is None
    first = db.query_graph_rows({**request, "limit": 4})
    assert first["next_cursor"] is not None
    last = db.query_graph_rows({**request, "limit": 4, "cursor": first["next_cursor"]})
    assert last["rows"] == [{"a": people[4]}] and last["next_cursor"] is None
    # A cursor from another query is refused.
    with pytest.raises(QuarvelleError):
        db.query_graph_rows({"nodes": [person("b")], "options": {"allow_full_scan": True},
                             "cursor": first["next_cursor"]})


def page_without_timing(page):
    return {**page, "stats": {**page["stats"], "elapsed_us": None}, "plan": None}


# Each request beside one that differs from it in one part only. A request with include_plan is
# lowered and planned afresh, so it is the reference of what a kept request must answer.
@pytest.mark.parametrize("twin", [
    {"return": [{"expr": {"binding": "b"}, "alias": "other"}]},
    {"where": {"op": ">", "left": {"property": {"alias": "b", "key": "x"}}, "right": {"param": "v"}},
     "params": {"v": 2.0}},
    {"params": {"v": 3}},
    {"order_by": [{"expr": {"binding": "b"}, "direction": "desc"}]},
    {"pieces": [knows("a", "b", "k", direction="incoming")]},
    {"skip": 1},
    {"output": {"mode": "elements"}},
    {"options": {"max_intermediate_bindings": 3}},
])
def test_repeated_requests_answer_as_fresh_ones(chain, twin):
    db, people, _, _ = chain
    base = {"nodes": [person("a"), person("b")], "pieces": [knows("a", "b", "k")], "limit": 2,
            "where": {"op": ">", "left": {"property": {"alias": "b", "key": "x"}}, "right": {"param": "v"}},
            "params": {"v": 1}, "options": {"allow_full_scan": True}}
    # One epoch for every page, so that the cursors of both roads agree byte for byte.
    base["at_epoch"] = db.query_graph_rows(base)["stats"]["effective_at_epoch"]
    other = {**base, **twin, "options": {**base["options"], **twin.get("options", {})}}

    def fresh(request):
        try:
            return page_without_timing(db.query_graph_rows(
                {**request, "options": {**request["options"], "include_plan": True}}))
        except QuarvelleError as error:
            return str(error)

    def kept(request):
        try:
            return page_without_timing(db.query_graph_rows(request))
        except QuarvelleError as error:
            return str(error)

    for request in (base, other, base, other):
        answer = kept(request)
        assert answer == fresh(request)
        if isinstance(answer, dict) and answer["next_cursor"]:
            resumed = {**request, "cursor": answer["next_cursor"]}
            assert kept(resumed) == fresh(resumed)


@pytest.mark.parametrize("road", ["graph_rows", "pipeline"])
def test_repeated_request_reads_the_current_view(chain, road):
    db, people, _, _ = chain
    nodes = [{"alias": "r", "label_filter": {"labels": ["Robot"]}}, person("p")]
    pieces = [{"kind": "edge", "from": "r", "to": "p", "labels": ["BUILT"]}]
    options = {"allow_full_scan": True}
    if road == "graph_rows":
        request = {"nodes": nodes, "pieces": pieces, "options": options, "output": {"compact_rows": True}}
        read = lambda: db.query_graph_rows(request)["rows"]  # noqa: E731
    else:
        request = {"stages": [{"kind": "match", "nodes": nodes, "pieces": pieces},
                              {"kind": "return", "items": [{"expr": {"binding": "r"}}, {"expr": {"binding": "p"}}]}],
                   "options": options, "output": {"compact_rows": True}}
        read = lambda: db.query_graph_pipeline(request)["rows"]  # noqa: E731
    assert read() == []
    robot = db.upsert_node(["Robot"], "r0")
    edge = db.upsert_edge(robot, people[1], "BUILT")
    assert read() == [[robot, people[1]]]
    # A new index and a flush change the sources a plan reads.
    db.ensure_node_property_index("Person", "x", "range")
    db.flush()
    assert read() == [[robot, people[1]]]
    db.delete_edge(edge)
    assert read() == []


def test_undirected_piece_and_self_loop(chain):
    db, people, edges, _ = chain
    loop = db.upsert_edge(people[2], people[2], "KNOWS")
    page = db.query_graph_rows({"nodes": [person("a", ids=[people[2]]), person("b")],
                                "pieces": [knows("a", "b", "k", direction="both")]})
    assert [(r["b"], r["k"]) for r in page["rows"]] == sorted(
        [(people[1], edges[1]), (people[3], edges[2]), (people[2], loop)])


@pytest.mark.parametrize("request_extra, message", [
    ({"options": {"max_intermediate_bindings": 3}}, "graph row max_intermediate_bindings exceeded configured cap 3"),
    ({"options": {"max_frontier": 2}}, "graph row max_frontier exceeded configured cap 2"),
    ({"limit": 9, "options": {"max_order_materialization": 9}},
     "graph row max_order_materialization exceeded configured cap 9"),
])
def test_caps(chain, request_extra, message):
    db, *_ = chain
    request = {"nodes": [person("a"), person("b")], "pieces": [knows("a", "b", "k")], **request_extra}
    with pytest.raises(QuarvelleError, match=message):
        db.query_graph_rows(request)


def test_unanchored_edge(chain):
    db, *_ = chain
    with pytest.raises(QuarvelleError, match="allow_full_scan"):
        db.query_graph_rows({"nodes": [{"alias": "a"}, {"alias": "b"}],
                             "pieces": [{"kind": "edge", "from": "a", "to": "b"}]})


# --- against the brute-force matcher ---------------------------------------------------------

def random_expr(rng, nodes, edges, depth=0):
    r = rng.random()
    if depth < 2 and r < 0.25:
        return {"op": rng.choice(["and", "or"]), "left": random_expr(rng, nodes, edges, depth + 1),
                "right": random_expr(rng, nodes, edges, depth + 1)}
    if depth < 2 and r < 0.32:
        return {"op": "not", "expr": random_expr(rng, nodes, edges, depth + 1)}
    op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
    kind = rng.random()
    if kind < 0.4:
        return {"op": op, "left": {"property": {"alias": rng.choice(nodes), "key": "x"}},
                "right": rng.randint(-3, 5)}
    if kind < 0.6 and edges:
        return {"op": op, "left": {"property": {"alias": rng.choice(edges), "key": "w"}},
                "right": rng.randint(0, 9)}
    if kind < 0.8:
        return {"op": "in", "left": rng.choice(NODE_LABELS),
                "right": {"node_field": {"alias": rng.choice(nodes), "field": "labels"}}}
    a, b = rng.choice(nodes), rng.choice(nodes)
    return {"op": op, "left": {"node_field": {"alias": a, "field": "id"}},
            "right": {"node_field": {"alias": b, "field": "id"}}}


def random_request(rng, graph):
    k = rng.randint(1, 4)
    nodes = []
    for i in range(k):
        n = {"alias": f"n{i}"}
        if rng.random() < 0.4:
            n["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
        if rng.random() < 0.1:
            n["ids"] = sorted(rng.sample(sorted(graph.model.nodes), 3))
        nodes.append(n)
    links = [(i, rng.randrange(i)) for i in range(1, k)]
    if k > 1 and rng.random() < 0.3:
        links.append((rng.randrange(k), rng.randrange(k)))
    pieces = []
    for j, (a, b) in enumerate(links):
        if rng.random() < 0.5:
            a, b = b, a
        piece = {"kind": "edge", "from": f"n{a}", "to": f"n{b}", "alias": f"e{j}",
                 "direction": rng.choice(["outgoing", "incoming", "both"])}
        if rng.random() < 0.5:
            piece["labels"] = [rng.choice(EDGE_LABELS)]
        pieces.append(piece)
    request = {"nodes": nodes, "pieces": pieces, "at_epoch": rng.choice(
        [500, EPOCHS[0] - 1, EPOCHS[0], 1500, EPOCHS[1], EPOCHS[2] - 1, EPOCHS[2], 10**12]),
        "options": {"allow_full_scan": True}}
    aliases = [n["alias"] for n in nodes]
    edge_aliases = [p["alias"] for p in pieces]
    if rng.random() < 0.6:
        request["where"] = random_expr(rng, aliases, edge_aliases)
    order = []
    for _ in range(rng.choice([0, 0, 1, 2])):
        choice = rng.random()
        if choice < 0.5:
            expr = {"property": {"alias": rng.choice(aliases), "key": "x"}}
        elif choice < 0.7 and edge_aliases:
            expr = {"property": {"alias": rng.choice(edge_aliases), "key": "w"}}
        else:
            expr = {"binding": rng.choice(aliases)}
        order.append({"expr": expr, "direction": rng.choice(["asc", "desc"])})
    if order:
        request["order_by"] = order
    return request


# Views without tombstones expand one-ended directed pieces from the adjacency entries alone;
# views with them resolve collected edge ids. Both are checked.
@pytest.mark.parametrize("layout, seed, deletions", [
    (layout, seed, True) for layout in ("memtable", "segments", "both") for seed in (7, 11)
] + [("segments", 7, False), ("both", 11, False)])
def test_pages_match_brute_force(tmp_path, layout, seed, deletions):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, deletions=deletions)
        if seed == 11:
            graph.add_prune_policy("light_c", "C", 0.5)
        rng = random.Random(seed * 1000 + len(layout))
        for _ in range(40):
            request = random_request(rng, graph)
            expected = match_rows(graph.model, request, request["at_epoch"])
            skip = rng.choice([0, 0, 1, 3])
            page_limit = rng.randint(1, 7)
            rows, _ = read_all_pages(db, request, page_limit, skip=skip)
            assert rows == expected[skip:], (request, skip, page_limit)
            assert columns_of(request) == db.query_graph_rows(request)["columns"]
    finally:
        db.close()


# A far node filtered by its own property, read for what the rest of the query asks of it: its
# whole value, one property, or its labels (tested in the WHERE or by its pattern), with and
# without a prune policy (without one, the far nodes the first piece reached are known visible
# before the second piece reads them).
FAR_X = {"op": "<", "left": {"property": {"alias": "n2", "key": "x"}}, "right": 2}
FAR_LABEL = {"op": "in", "left": "A", "right": {"node_field": {"alias": "n2", "field": "labels"}}}


@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
@pytest.mark.parametrize("far_reads", ["whole", "property", "labels", "label_filter", "ids"])
@pytest.mark.parametrize("pruned", [True, False])
def test_far_node_reads_match_brute_force(tmp_path, layout, far_reads, pruned):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 5, layout, nodes=30, edges=110)
        if pruned:
            graph.add_prune_policy("light_c", "C", 0.5)
        model = graph.model
        where = {"op": "and", "left": FAR_X, "right": FAR_LABEL} if far_reads == "labels" else FAR_X
        far = {"alias": "n2", **({"label_filter": {"labels": ["A"]}} if far_reads == "label_filter" else {})}
        extra = {"whole": {"binding": "n2"}, "property": {"property": {"alias": "n2", "key": "x"}},
                 "labels": {"node_field": {"alias": "n2", "field": "labels"}}}.get(far_reads)
        columns = ["n0", "n1", "n2", "e0", "e1"]
        anchors = sorted(model.nodes)[::3]
        request = {"nodes": [{"alias": "n0", "ids": anchors}, {"alias": "n1"}, far],
                   "pieces": [{"kind": "edge", "from": "n0", "to": "n1", "alias": "e0"},
                              {"kind": "edge", "from": "n1", "to": "n2", "alias": "e1",
                               "direction": "incoming" if layout == "both" else "outgoing"}],
                   "where": where, "at_epoch": EPOCHS[1],
                   "return": [{"expr": {"binding": c}, "alias": c} for c in columns] +
                             ([{"expr": extra, "alias": "far"}] if extra else []),
                   "output": {"mode": "elements"} if far_reads == "whole" else {}}
        expected = []
        for ids in match_rows(model, request, EPOCHS[1]):
            node = model.nodes[ids[2]]
            value = {"whole": lambda: {"labels": node["labels"], "props": node["props"], "weight": node["weight"],
                                       "key": node["key"]},
                     "property": lambda: node["props"].get("x"), "labels": lambda: node["labels"]}.get(far_reads)
            expected.append(ids + ((value(),) if value else ()))
        assert expected, "the pattern binds nothing"

        def shown(row):
            if far_reads != "whole":
                return tuple(row[c] for c in columns) + (() if extra is None else (row["far"],))
            n = row["far"]
            return tuple(row[c]["id"] for c in columns) + \
                ({k: n[k] for k in ("labels", "props", "weight", "key")},)

        whole = db.query_graph_rows(request)
        assert [shown(r) for r in whole["rows"]] == expected
        pages, cursor = [], None
        while True:
            page = db.query_graph_rows({**request, "limit": 4, **({"cursor": cursor} if cursor else {})})
            pages += [shown(r) for r in page["rows"]]
            cursor = page["next_cursor"]
            if cursor is None:
                break
        assert pages == expected
    finally:
        db.close()



# A far node tested by its labels alone, reached by a walk from the anchors a label scan read
# (no tombstones, so that the walk serves): a single label is decided by that label's postings
# where every source is a memtable, and by the far nodes' metadata otherwise. A node of the wrong
# label and a node a prune policy hides are both refused, in every layout.
@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
@pytest.mark.parametrize("far_labels", [{"labels": ["B"]}, {"labels": ["A", "C"], "mode": "any"}])
@pytest.mark.parametrize("pruned", [True, False])
@pytest.mark.parametrize("direction", ["outgoing", "incoming"])
def test_far_node_label_filter_after_a_walk_matches_brute_force(tmp_path, layout, far_labels, pruned, direction):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 17, layout, nodes=40, edges=160, deletions=False)
        if pruned:
            graph.add_prune_policy("light_c", "C", 0.5)
        columns = ["n0", "n1", "e0"]
        request = {"nodes": [{"alias": "n0", "label_filter": {"labels": ["A"]}},
                             {"alias": "n1", "label_filter": far_labels}],
                   "pieces": [{"kind": "edge", "from": "n0", "to": "n1", "alias": "e0", "labels": ["R"],
                               "direction": direction}],
                   "at_epoch": EPOCHS[1],
                   "return": [{"expr": {"binding": c}, "alias": c} for c in columns]}
        expected = match_rows(graph.model, request, EPOCHS[1])
        assert expected, "the pattern binds nothing"
        refused = {ids[1] for ids in match_rows(graph.model, {**request, "nodes": request["nodes"][:1] + [
            {"alias": "n1"}]}, EPOCHS[1])} - {ids[1] for ids in expected}
        assert refused, "no far node is refused"
        got = db.query_graph_rows(request)["rows"]
        assert [tuple(r[c] for c in columns) for r in got] == expected
        rows, _ = read_all_pages(db, request, 3)
        assert rows == expected
    finally:
        db.close()


# The far ends of one walk lie close together or far apart among the many nodes of their label
# (every third node lacks it), and a run of anchors reaches each of them once or many times.
@pytest.mark.parametrize("stride", [1, 37, 211])
@pytest.mark.parametrize("flushed", [False, True])
def test_far_node_label_over_many_nodes_of_the_label(tmp_path, stride, flushed):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        far = [db.upsert_node(["B"] if i % 3 else ["C"], f"f{i}") for i in range(900)]
        anchors = [db.upsert_node(["A"], f"a{i}") for i in range(300)]
        edges = {}
        for i, a in enumerate(anchors):
            for k in range(2):
                b = far[(i * stride + k * 449) % len(far)]
                edges[db.upsert_edge(a, b, "R")] = (a, b)
        if flushed:
            db.flush()
        request = {"nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}},
                             {"alias": "b", "label_filter": {"labels": ["B"]}}],
                   "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "e", "labels": ["R"]}],
                   "order_by": [{"expr": {"binding": "e"}}],
                   "return": [{"expr": {"binding": c}, "alias": c} for c in ("a", "b", "e")],
                   "limit": 1000}
        labelled = set(far[i] for i in range(len(far)) if i % 3)
        expected = sorted((a, b, e) for e, (a, b) in edges.items() if b in labelled)
        got = sorted((r["a"], r["b"], r["e"]) for r in db.query_graph_rows(request)["rows"])
        assert got == expected
    finally:
        db.close()

# Cycles of two and three pieces over views without tombstones, where the closing piece walks its
# start ends' adjacency: newer versions with shorter windows in a newer source, self loops, labels
# and prune policies, at every epoch of the graph.
@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
@pytest.mark.parametrize("closing, length", [("outgoing", 3), ("incoming", 3), ("outgoing", 2), ("incoming", 2)])
def test_cycles_match_brute_force(tmp_path, layout, closing, length):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 23, layout, nodes=16, edges=90, deletions=False)
        graph.add_prune_policy("light_b", "B", 0.5)
        names = [f"n{i}" for i in range(length)]
        pieces = [{"kind": "edge", "from": names[i], "to": names[i + 1], "alias": f"e{i}"}
                  for i in range(length - 1)]
        last = ({"from": names[0], "to": names[-1], "direction": "incoming"} if closing == "incoming"
                else {"from": names[-1], "to": names[0]})
        pieces.append({"kind": "edge", "alias": f"e{length - 1}", **last})
        anchors = sorted(graph.model.nodes)[::2]
        for labels in (None, ["R"]):
            for epoch in (500, EPOCHS[0], EPOCHS[1], EPOCHS[2], 10**12):
                request = {"nodes": [{"alias": names[0], "ids": anchors}] + [{"alias": n} for n in names[1:]],
                           "pieces": [dict(p, labels=labels) if labels else p for p in pieces],
                           "at_epoch": epoch}
                expected = match_rows(graph.model, request, epoch)
                rows, _ = read_all_pages(db, request, 1000)
                assert rows == expected, (labels, epoch)
    finally:
        db.close()


@pytest.mark.parametrize("anchors", ["label", "ids"])
@pytest.mark.parametrize("order", [None, "asc", "desc"])
def test_many_anchors_page_in_order(tmp_path, order, anchors):
    """300 anchors, two edges each, deleted and pruned ones among them: paging in the anchor's
    order (which may stop reading anchors early) and against it give the same rows, with the
    anchors found by label or given as ids (verified a chunk at a time, an unknown id among
    them)."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        people = [db.upsert_node(["Person"], f"p{i}", weight=0.5 if i % 37 == 0 else 1.0) for i in range(300)]
        db.flush()
        edges = {}
        for i, p in enumerate(people):
            for step in (1, 7):
                q = people[(i + step) % len(people)]
                edges[(p, q)] = db.upsert_edge(p, q, "KNOWS")
        db.delete_node(people[100])
        db.set_prune_policy("light", max_weight=0.5)
        gone = {people[100]} | {p for i, p in enumerate(people) if i % 37 == 0}
        expected = sorted((p, q, e) for (p, q), e in edges.items() if p not in gone and q not in gone)
        if order == "desc":
            expected.sort(key=lambda r: -r[0])
        a = person("a") if anchors == "label" else {"alias": "a", "ids": people + [people[-1] + 1000]}
        request = {"nodes": [a, {"alias": "b"}], "pieces": [knows("a", "b", "k")],
                   "options": {"allow_full_scan": True}}
        if order:
            request["order_by"] = [{"expr": {"binding": "a"}, "direction": order}]
        for limit, skip in ((7, 0), (64, 5), (500, 0)):
            rows, _ = read_all_pages(db, request, limit, skip=skip)
            assert rows == expected[skip:], (limit, skip)
    finally:
        db.close()


def anchor_led_pages(db, request, limit):
    """Every page of `request` by `limit`: (rows, stats) per page, the statistics without the
    epoch, which differs between calls."""
    pages, cursor = [], None
    while True:
        page = db.query_graph_rows(dict(request, limit=limit, **({"cursor": cursor} if cursor else {})))
        stats = {k: v for k, v in page["stats"].items() if k != "effective_at_epoch"}
        pages.append(([tuple(r[c] for c in page["columns"]) for r in page["rows"]], stats))
        cursor = page["next_cursor"]
        if cursor is None:
            return pages


@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
def test_anchor_led_pages_resume_inside_the_cursors_anchor(tmp_path, layout):
    """Pages whose order leads with the anchor (ORDER BY it, or no order with the anchor first)
    resume inside the cursor's anchor and stop at the anchor that fills them, over a random
    multigraph with self loops, parallel edges, deleted nodes and edges and edges re-added
    between the same ends: every page sequence concatenates to the brute-force result, and each
    page holds the rows and statistics of the same page read with a WHERE true of every row,
    under which every row is made and filtered as it comes."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 31, layout, nodes=20, edges=160)
        model = graph.model
        ids = sorted(model.nodes)
        for a, b in ((ids[0], ids[0]), (ids[1], ids[2]), (ids[1], ids[2]), (ids[3], ids[1])):
            edge_id = db.upsert_edge(a, b, "R", props={"w": 3}, valid_from=0)
            model.edges[edge_id] = {"from": a, "to": b, "label": "R", "valid_from": 0, "valid_to": 2**63 - 1,
                                    "props": {"w": 3}}
        anchors = [{"alias": "n0", "ids": ids[::2] + [ids[-1] + 1000]},
                   {"alias": "n0", "label_filter": {"labels": ["A"]}}]
        chains = [[{"kind": "edge", "from": "n0", "to": "n1", "alias": "e0"}],
                  [{"kind": "edge", "from": "n0", "to": "n1", "alias": "e0", "direction": "both"}],
                  [{"kind": "edge", "from": "n1", "to": "n0", "alias": "e0", "labels": ["R"]},
                   {"kind": "edge", "from": "n1", "to": "n2", "alias": "e1"}]]
        orders = [None, [{"expr": {"binding": "n0"}}], [{"expr": {"binding": "n0"}}, {"expr": {"binding": "n1"}}],
                  [{"expr": {"binding": "n0"}}, {"expr": {"property": {"alias": "n1", "key": "x"}}, "direction": "desc"}]]
        everywhere = {"op": ">=", "left": {"node_field": {"alias": "n0", "field": "id"}}, "right": 0}
        for a in anchors:
            for pieces in chains:
                nodes = [a] + [{"alias": f"n{i}"} for i in range(1, len(pieces) + 1)]
                for order in orders:
                    request = {"nodes": nodes, "pieces": pieces, "at_epoch": EPOCHS[1],
                               "options": {"allow_full_scan": True}}
                    if order:
                        request["order_by"] = order
                    expected = match_rows(model, request, EPOCHS[1])
                    for limit in (1, 3, 7, 50):
                        pages = anchor_led_pages(db, request, limit)
                        assert [r for rows, _ in pages for r in rows] == expected, (a, pieces, order, limit)
                        assert pages == anchor_led_pages(db, dict(request, where=everywhere), limit)
                        if order and all("binding" in item["expr"] for item in order):
                            # Ordered by the nodes' ids instead, the rows come in the same order and
                            # pages by the same road.
                            by_id = [{"expr": {"fn": "id", "args": [item["expr"]]}} for item in order]
                            assert anchor_led_pages(db, dict(request, order_by=by_id), limit) == pages
    finally:
        db.close()


@pytest.mark.parametrize("layout", ["memtable", "segments"])
def test_pages_inside_an_anchor_of_many_rows(tmp_path, layout):
    """Short pages that resume inside an anchor of many more rows than a page (a hub with
    parallel edges and a self loop, among light anchors and an anchor of no edge) give the rows
    and statistics of the same pages read with a WHERE true of every row, under which every row
    is made and filtered as it comes, and concatenate to the unpaged read; a cap on the rows
    ordered fails on the same page either way."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        hub = db.upsert_node(["User"], "hub")
        others = [db.upsert_node(["User"], f"u{i}") for i in range(120)]
        for o in others:
            db.upsert_edge(hub, o, "KNOWS")
        for o in others[:40:3]:
            db.upsert_edge(hub, o, "KNOWS")
        db.upsert_edge(hub, hub, "KNOWS")
        for i, a in enumerate(others[:6]):
            for o in others[10 + i:13 + i]:
                db.upsert_edge(a, o, "KNOWS")
        if layout == "segments":
            db.flush()
        request = {"nodes": [{"alias": "a", "ids": sorted([hub] + others[:8])}, {"alias": "b"}],
                   "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "e", "labels": ["KNOWS"]}]}
        everywhere = {"op": ">=", "left": {"node_field": {"alias": "a", "field": "id"}}, "right": 0}
        for order in ([{"expr": {"binding": "a"}}], [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]):
            ordered = dict(request, order_by=order)
            whole = [tuple(r[c] for c in ("a", "b", "e")) for r in db.query_graph_rows(dict(ordered, limit=1000))["rows"]]
            assert len(whole) == 120 + 14 + 1 + 18
            for limit in (1, 4, 30):
                pages = anchor_led_pages(db, ordered, limit)
                assert [r for rows, _ in pages for r in rows] == whole, (order, limit)
                assert pages == anchor_led_pages(db, dict(ordered, where=everywhere), limit), (order, limit)
            for cap in (60, 140):
                capped = dict(ordered, options={"max_order_materialization": cap})
                outcomes = []
                for r in (capped, dict(capped, where=everywhere)):
                    try:
                        outcomes.append(anchor_led_pages(db, r, 5))
                    except QuarvelleError as e:
                        outcomes.append(str(e))
                assert outcomes[0] == outcomes[1], (order, cap)
                assert outcomes[0] == f"invalid operation: graph row max_order_materialization exceeded configured cap {cap}"
    finally:
        db.close()


def test_pages_after_a_kept_page_are_those_run_afresh(tmp_path):
    """A page that takes the run its request's page before it ended in gives exactly what the same
    page run afresh gives (rows, statistics, warnings, refusal, cursor), for shapes that page
    anchor by anchor over explicit ids and controls that run whole. The fresh runs each come
    after enough other requests that nothing of the request is kept."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 31, "both", nodes=40, edges=150)
        known = sorted(graph.model.nodes)
        ids = sorted(random.Random(31).sample(known, 24))
        others = [{"nodes": [{"alias": "a", "ids": [i]}], "return": [{"expr": {"binding": "a"}}]} for i in known[:10]]
        epoch = db.query_graph_rows(others[0])["stats"]["effective_at_epoch"]
        nodes = [{"alias": "a", "ids": ids}, {"alias": "b"}, {"alias": "c"}]
        edge = {"kind": "edge", "from": "a", "to": "b", "alias": "e", "direction": "outgoing"}
        far = {"kind": "edge", "from": "b", "to": "c", "alias": "f", "direction": "both"}
        var = {"kind": "variable_length", "from": "b", "to": "c", "min_hops": 1, "max_hops": 2}
        by_a = [{"expr": {"binding": "a"}}]
        shapes = {
            "one-hop": (nodes[:2], [edge], by_a, None),
            "anchor-first": (nodes[:2], [edge], None, None),
            "by-id": (nodes[:2], [edge], [{"expr": {"fn": "id", "args": [{"binding": "a"}]}}], None),
            "two-hops": (nodes, [edge, far], by_a, None),
            "where": (nodes[:2], [edge], by_a, {"op": "<=", "left": {"property": {"alias": "b", "key": "x"}},
                                                "right": 2}),
            "optional": (nodes, [edge, {"kind": "optional", "pieces": [far]}], by_a, None),
            "variable-length": (nodes, [edge, var], by_a, None),
        }

        def evict():
            for other in others:
                db.query_graph_rows(other)

        for name, (pattern, pieces, order, where) in shapes.items():
            for limit, options in ((1, {}), (3, {}), (7, {}), (2, {"max_intermediate_bindings": 40})):
                request = {"nodes": pattern, "pieces": pieces, "at_epoch": epoch, "limit": limit,
                           "options": dict(options, allow_full_scan=True), "output": {"compact_rows": True}}
                if order:
                    request["order_by"] = order
                if where:
                    request["where"] = where
                kept = assert_pages_match_fresh(db.query_graph_rows, request, evict, (name, limit))
                assert len(kept) > 2 or kept[0][0] == "error", (name, limit)
                if not options:
                    whole = db.query_graph_rows(dict(request, limit=10_000))["rows"]
                    assert [r for page in kept for r in page[0]] == whole, name
    finally:
        db.close()


def test_pages_projected_as_they_come_match_made_rows(tmp_path):
    """A page whose rows go out as the join gives them, in row order after its cursor, gives the
    rows and the cursor that the same page gives with its rows made, keyed and sorted first (a
    recorded plan runs that way, in one run rather than anchor by anchor, so its statistics are
    its own), page after page. The shapes include orders the rows do not come in, which leave
    the projection to the sort."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 47, "both", nodes=40, edges=160)
        ids = sorted(random.Random(47).sample(sorted(graph.model.nodes), 20))
        epoch = db.query_graph_rows({"nodes": [{"alias": "a", "ids": ids[:1]}]})["stats"]["effective_at_epoch"]
        nodes = [{"alias": "a", "ids": ids}, {"alias": "b"}]
        by = lambda *keys: [{"expr": {"binding": k}, **({"direction": "desc"} if d else {})} for k, d in keys]
        shapes = {
            "by-a": ("outgoing", by(("a", False))),
            "by-a-b": ("incoming", by(("a", False), ("b", False))),
            "by-a-then-b-desc": ("outgoing", by(("a", False), ("b", True))),
            "by-a-desc": ("outgoing", by(("a", True))),
            "anchor-first": ("both", None),
        }
        # Without an edge alias the rows of parallel edges project alike, and only the edges'
        # occurrences tell them apart in the row order.
        for (name, (direction, order)), alias in itertools.product(shapes.items(), ("e", None)):
            edge = {"kind": "edge", "from": "a", "to": "b", "direction": direction}
            returned = [{"expr": {"binding": "a"}}, {"expr": {"binding": "e" if alias else "b"}}]
            for limit in (1, 4, 9):
                request = {"nodes": nodes, "pieces": [dict(edge, alias=alias) if alias else edge],
                           "return": returned, "at_epoch": epoch, "limit": limit, "output": {"compact_rows": True}}
                if order:
                    request["order_by"] = order
                recorded = dict(request, options={"include_plan": True})
                cursor, pages = None, 0
                while True:
                    page = db.query_graph_rows(dict(request, cursor=cursor) if cursor else request)
                    made = db.query_graph_rows(dict(recorded, cursor=cursor) if cursor else recorded)
                    assert (page["rows"], page["stats"]["rows_returned"], page["next_cursor"]) == \
                        (made["rows"], made["stats"]["rows_returned"], made["next_cursor"]), (name, alias, limit, pages)
                    pages += 1
                    cursor = page["next_cursor"]
                    if cursor is None:
                        break
                assert pages > 2, (name, alias, limit)
    finally:
        db.close()


def explicit_anchor_request(road, people):
    """ORDER BY the explicit anchor a over (a)-[:KNOWS]->(b), returning a and b, by road."""
    nodes = [{"alias": "a", "ids": people}, {"alias": "b"}]
    pieces = [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}]
    items = [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]
    if road == "graph rows":
        return {"nodes": nodes, "pieces": pieces, "order_by": [{"expr": {"binding": "a"}}], "return": items,
                "output": {"compact_rows": True}, "limit": 10}
    return {"stages": [{"kind": "match", "nodes": nodes, "pieces": pieces},
                       {"kind": "return", "items": items, "distinct": road == "native pipeline",
                        "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}],
            "output": {"compact_rows": True}, "limit": 10}


@pytest.mark.parametrize("road", ["graph rows", "backed pipeline", "native pipeline"])
def test_explicit_anchor_pages_across_writes(tmp_path, road):
    """Pages over explicit anchor ids resume at the cursor in the view they are read in, at the
    cursor's epoch: an anchor deleted after the cursor between pages is gone from the later
    pages, whether or not the first page already checked it, an edge added then shows as that
    epoch reads it, rows before the cursor stay as read. More live anchors than
    max_intermediate_bindings fail the cap on the first page, as the whole driver does, even
    when the page would stop early."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        people = [db.upsert_node(["Person"], f"p{i}") for i in range(60)]
        for i, p in enumerate(people):
            for step in (1, 2, 3):
                db.upsert_edge(p, people[(i + step) % len(people)], "KNOWS")
        request = explicit_anchor_request(road, people)
        call = db.query_graph_rows if road == "graph rows" else db.query_graph_pipeline
        first = call(request)
        assert len(first["rows"]) == 10 and first["next_cursor"]
        # people[6] lies among the anchors the first page checked past its last row.
        db.delete_node(people[6])
        db.delete_node(people[40])
        db.upsert_edge(people[50], people[0], "KNOWS")
        rows, cursor = list(first["rows"]), first["next_cursor"]
        while cursor:
            page = call({**request, "cursor": cursor})
            rows += page["rows"]
            cursor = page["next_cursor"]
        epoch = first["stats"]["effective_at_epoch"]
        after = call({**request, "limit": 1000, "at_epoch": epoch})["rows"]
        assert rows == first["rows"] + [r for r in after if r > first["rows"][-1]]
        assert all(gone not in r for r in rows[10:] for gone in (people[6], people[40]))

        capped = {**request, "options": {"max_intermediate_bindings": len(people) - 3}}
        with pytest.raises(QuarvelleError, match="max_intermediate_bindings exceeded configured cap 57"):
            call(capped)
    finally:
        db.close()


# --- edge candidate sources larger than the candidate collector's own bound -----------------

def power_law_graph(nodes, edges, seed):
    """Distinct (from, to, weight) positions, heavy-tailed out- and in-degrees, no self-loops."""
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(seed)
    out_p = rng.pareto(1.5, nodes) + 1.0
    in_p = rng.pareto(1.4, nodes) + 1.0
    out_p, in_p = out_p / out_p.sum(), in_p / in_p.sum()
    codes = np.unique(np.arange(nodes) * nodes + rng.choice(nodes, size=nodes, p=in_p))
    codes = codes[codes // nodes != codes % nodes]
    while codes.size < edges:
        src = rng.choice(nodes, size=edges, p=out_p)
        dst = rng.choice(nodes, size=edges, p=in_p)
        more = np.setdiff1d(np.unique((src * nodes + dst)[src != dst]), codes)
        codes = np.union1d(codes, more[:edges - codes.size])
    weights = rng.uniform(0.1, 2.0, size=codes.size).astype(np.float32)
    return list(zip((codes // nodes).tolist(), (codes % nodes).tolist(), weights.tolist()))


def test_edge_anchor_over_large_label_source(tmp_path):
    """On a heavy-tailed graph the chain from one explicit node, its edges filtered on their
    weights, is planned from its middle edge's label index (about 10,000 candidates). The candidate collector stops at a few thousand ids,
    which is no reason to report max_frontier exceeded: the chain runs and matches a plain
    evaluation."""
    nodes, graph = 1000, power_law_graph(1000, 10_000, 20261217)
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        ids = [db.upsert_node(["User"], f"u{i}", props={"tier": i % 3}) for i in range(nodes)]
        for s, t, w in graph:
            db.upsert_edge(ids[s], ids[t], "KNOWS", weight=w)
        db.flush()
        start = graph[0][0]
        user = {"labels": ["User"]}

        def weight(alias):
            return {"edge_field": {"alias": alias, "field": "weight"}}
        where = {"op": "and", "left": {"op": "and", "left": {"op": "and", "left":
                 {"op": ">", "left": weight("r1"), "right": 0.5},
                 "right": {"op": "<", "left": weight("r2"), "right": 1.5}},
                 "right": {"op": ">=", "left": weight("r3"), "right": 0.2}},
                 "right": {"op": "=", "left": {"property": {"alias": "c", "key": "tier"}}, "right": 1}}
        request = {"nodes": [{"alias": "a", "label_filter": user, "ids": [ids[start]]},
                             {"alias": "b", "label_filter": user}, {"alias": "c", "label_filter": user},
                             {"alias": "d", "label_filter": user}],
                   "pieces": [{"kind": "edge", "from": f, "to": t, "alias": k, "labels": ["KNOWS"]}
                              for f, t, k in (("a", "b", "r1"), ("b", "c", "r2"), ("c", "d", "r3"))],
                   "where": where, "return": [{"expr": {"binding": "d"}}], "limit": 10_000,
                   "output": {"compact_rows": True},
                   "options": {"max_frontier": 10_000_000, "max_intermediate_bindings": 10_000_000,
                               "max_order_materialization": 10_000_000}}
        segment = [i["detail"] for i in db.explain_graph_rows(request)["plan"]
                   if i["kind"] == "GraphRowRequiredSegment"]
        assert "initial_driver=EdgeAnchor(edge=alias:r2" in segment[0]

        out = {}
        for s, t, w in graph:
            out.setdefault(s, []).append((t, w))
        expected = sorted(ids[d] for b, w1 in out.get(start, []) if w1 > 0.5
                          for c, w2 in out.get(b, []) if w2 < 1.5 and c % 3 == 1
                          for d, w3 in out.get(c, []) if w3 >= 0.2)
        page = db.query_graph_rows(request)
        assert expected and sorted(r[0] for r in page["rows"]) == expected
        assert page["next_cursor"] is None
    finally:
        db.close()


@pytest.mark.parametrize("flushed", [False, True])
@pytest.mark.parametrize("cap, fits", [(5000, True), (4999, False)])
def test_label_source_counts_its_ids_against_max_frontier(tmp_path, flushed, cap, fits):
    """5,000 KNOWS edges between unlabeled nodes, anchored on the edge label: a cap of exactly
    5,000 passes, one less fails with the cap's message."""
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        ids = [db.upsert_node(["P"], f"p{i}") for i in range(100)]
        for i in range(5000):
            db.upsert_edge(ids[i % 100], ids[(i // 100 + i + 1) % 100], "KNOWS")
        if flushed:
            db.flush()
        request = {"nodes": [{"alias": "a"}, {"alias": "b"}],
                   "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "k", "labels": ["KNOWS"]}],
                   "limit": 10, "options": {"max_frontier": cap, "max_intermediate_bindings": 10_000,
                                            "max_order_materialization": 10_000}}
        if fits:
            page = db.query_graph_rows(request)
            assert len(page["rows"]) == 10 and page["stats"]["frontier_peak"] == 5000
        else:
            with pytest.raises(QuarvelleError, match=f"graph row max_frontier exceeded configured cap {cap}; "
                                                     "source=EdgeCandidateSource edge=alias:k"):
                db.query_graph_rows(request)
    finally:
        db.close()


def closing_graph(db, layout):
    """A triangle x->y->z->x with 30 more out-edges of z (one expired) and 20 more in-edges of x,
    and a node w with a self loop, 5 more out-edges and 3 more in-edges; "both" writes the triangle
    and w's loop after the flush."""
    n = {key: db.upsert_node(["P"], key) for key in "xyzw"}
    x, y, z, w = n["x"], n["y"], n["z"], n["w"]
    early = []
    for i in range(30):
        early.append((z, db.upsert_node(["P"], f"out{i}"), {"valid_to": 5} if i == 0 else {}))
    for i in range(20):
        early.append((db.upsert_node(["P"], f"in{i}"), x, {}))
    for i in range(5):
        early.append((w, db.upsert_node(["P"], f"wout{i}"), {}))
    for i in range(3):
        early.append((db.upsert_node(["P"], f"win{i}"), w, {}))
    for a, b, extra in early:
        db.upsert_edge(a, b, "KNOWS", valid_from=0, **extra)
    if layout != "memtable":
        db.flush()
    triangle = [db.upsert_edge(a, b, "KNOWS", valid_from=0) for a, b in ((x, y), (y, z), (z, x))]
    loop = db.upsert_edge(w, w, "KNOWS", valid_from=0)
    return n, triangle, loop


# The closing piece reads z's outgoing and x's incoming adjacency (w's both for the loop): the
# edges of their union count against max_frontier even though only the edges both hold can bind.
# An expired edge counts too, as the scans list it. The piece is written both ways round. (With
# every edge in segments the planner starts from the edge label source instead.)
@pytest.mark.parametrize("layout", ["memtable", "both"])
@pytest.mark.parametrize("shape, peak", [("triangle", 51), ("triangle_incoming", 51), ("loop", 9)])
@pytest.mark.parametrize("slack", [0, -1])
def test_closing_piece_counts_both_endpoint_scans_against_max_frontier(tmp_path, layout, shape, peak, slack):
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        n, triangle, loop = closing_graph(db, layout)
        x, y, z, w = n["x"], n["y"], n["z"], n["w"]
        cap = peak + slack
        if shape == "loop":
            request = {"nodes": [{"alias": "w", "ids": [w]}],
                       "pieces": [{"kind": "edge", "from": "w", "to": "w", "alias": "e", "labels": ["KNOWS"]}],
                       "return": [{"expr": {"binding": "e"}}]}
            rows = [[loop]]
        else:
            closing = ({"kind": "edge", "from": "x", "to": "z", "direction": "incoming", "labels": ["KNOWS"]}
                       if shape == "triangle_incoming" else
                       {"kind": "edge", "from": "z", "to": "x", "labels": ["KNOWS"]})
            request = {"nodes": [{"alias": "x", "ids": [x]}, {"alias": "y"}, {"alias": "z"}],
                       "pieces": [{"kind": "edge", "from": "x", "to": "y", "labels": ["KNOWS"]},
                                  {"kind": "edge", "from": "y", "to": "z", "labels": ["KNOWS"]}, closing],
                       "return": [{"expr": {"binding": "y"}}, {"expr": {"binding": "z"}}]}
            rows = [[y, z]]
        request.update({"output": {"compact_rows": True}, "at_epoch": 10, "options": {"max_frontier": cap}})
        if slack == 0:
            page = db.query_graph_rows(request)
            assert page["rows"] == rows and page["stats"]["frontier_peak"] == peak
        else:
            with pytest.raises(QuarvelleError, match=f"^invalid operation: graph row max_frontier exceeded "
                                                     f"configured cap {cap}$"):
                db.query_graph_rows(request)
    finally:
        db.close()


# A two-hop read whose WHERE reads only the far node's property keeps the far nodes' selected
# values from the step that checked them. The walk of the adjacency reads them in one batch; the
# same pieces with an edge filter every edge passes take the incident-edge scan, which reads them a
# chunk of edges at a time into the same store, so that later chunks add to what earlier ones
# kept (far ends repeat across chunks). Both must give the rows worked out here from the edges.
@pytest.mark.parametrize("flushed", [False, True])
@pytest.mark.parametrize("pruned", [False, True])
def test_far_values_kept_over_many_edges_answer_the_where(tmp_path, flushed, pruned):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        n = 200
        ids = [db.upsert_node(["Person"], f"n{i}", props={"g": i % 10}, weight=0.1 if i % 13 == 0 else 1.0)
               for i in range(n)]
        targets = {i: sorted({(i * 7 + 1) % n, (i * 11 + 5) % n, (i * 3 + 2) % n, (i + 1) % n}) for i in range(n)}
        for i, ts in targets.items():
            for t in ts:
                db.upsert_edge(ids[i], ids[t], "KNOWS")
        g = {i: i % 10 for i in range(n)}
        if flushed:
            db.flush()
            for i in range(2, n, 9):  # newer versions over the segment's, one property changed
                g[i] = (i + 5) % 10
                db.upsert_node(["Person"], f"n{i}", props={"g": g[i]}, weight=1.0)
        if pruned:
            db.set_prune_policy("light", max_weight=0.5)
        light = {i for i in range(n) if i % 13 == 0 and not (flushed and i % 9 == 2)} if pruned else set()
        anchors = list(range(0, n, 2))
        request = {"nodes": [{"alias": "a", "ids": [ids[i] for i in anchors]}, {"alias": "b"}, {"alias": "c"}],
                   "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
                              {"kind": "edge", "from": "b", "to": "c", "labels": ["KNOWS"]}],
                   "where": {"op": "<", "left": {"property": {"alias": "c", "key": "g"}}, "right": 4},
                   "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                   "limit": 10_000, "output": {"compact_rows": True}}
        scanning = {**request, "pieces": [{**p, "filter": {"weight": {"gte": 0}}} for p in request["pieces"]]}
        want = sorted((ids[b], ids[c]) for a in anchors if a not in light for b in targets[a] if b not in light
                      for c in targets[b] if c not in light and g[c] < 4)
        # More second-hop edges than one chunk of the scan holds.
        assert sum(len(targets[b]) for b in {b for a in anchors for b in targets[a]}) > 2 * 256
        for r in (request, scanning):
            assert sorted(map(tuple, db.query_graph_rows(r)["rows"])) == want
    finally:
        db.close()


# A step from nodes an earlier step bound (the anchor, or the first hop's far node) to a far node
# whose pattern its metadata decides (its labels) walks the adjacency and reads each far node once
# for its visibility and its pattern together; the same pieces with an edge filter every edge
# passes take the incident-edge scan, which reads and checks them apart. Both give the same rows
# and statistics over far nodes of another label, pruned ones, nodes a newer version prunes over
# their segment's and self loops, and a GQL CREATE over the same pattern (whose read keeps no plan
# between calls) creates an edge for each of those rows.
@pytest.mark.parametrize("flushed", [False, True])
@pytest.mark.parametrize("pruned", [False, True])
@pytest.mark.parametrize("nodes, pieces, statement", [
    ([person("a"), person("b")], [knows("a", "b", "k")],
     "MATCH (a:Person)-[:KNOWS]->(b:Person) CREATE (a)-[:PAIR]->(b)"),
    ([person("a"), person("b")], [knows("a", "b", "k", direction="incoming")],
     "MATCH (a:Person)<-[:KNOWS]-(b:Person) CREATE (a)-[:PAIR]->(b)"),
    ([person("a"), {"alias": "b"}, {"alias": "c", "label_filter": {"labels": ["Robot"]}}],
     [knows("a", "b", "k"), knows("b", "c", "l")],
     "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Robot) CREATE (a)-[:PAIR]->(c)"),
    ([person("a"), {"alias": "b"}], [knows("a", "b", "k")],
     "MATCH (a:Person)-[:KNOWS]->(b) CREATE (a)-[:PAIR]->(b)"),
])
def test_far_node_checked_on_its_metadata_matches_the_general_road(tmp_path, flushed, pruned, nodes, pieces,
                                                                   statement):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        n = 60
        ids = [db.upsert_node(["Person" if i % 3 else "Robot"], f"n{i}", weight=0.1 if i % 7 == 0 else 1.0)
               for i in range(n)]
        for i in range(n):
            for t in {(i * 7 + 1) % n, (i * 11 + 5) % n, i if i % 4 == 0 else (i + 1) % n}:
                db.upsert_edge(ids[i], ids[t], "KNOWS")
        if flushed:
            db.flush()
            for i in range(1, n, 5):  # newer versions, some of them light
                db.upsert_node(["Person" if i % 3 else "Robot"], f"n{i}", weight=0.2 if i % 2 else 1.0)
        if pruned:
            db.set_prune_policy("light", max_weight=0.5)
        request = {"nodes": nodes, "pieces": pieces, "output": {"compact_rows": True},
                   "options": {"allow_full_scan": True}}
        request["at_epoch"] = db.query_graph_rows(request)["stats"]["effective_at_epoch"]
        scanning = {**request, "pieces": [{**p, "filter": {"weight": {"gte": 0}}} for p in pieces]}
        walked = db.query_graph_rows(request)
        assert walked == db.query_graph_rows(scanning) and walked["rows"]
        # The refused edges count against max_frontier as resolved ones: one less fails alike.
        capped = {"max_frontier": walked["stats"]["frontier_peak"] - 1}
        errors = []
        for r in (request, scanning):
            with pytest.raises(QuarvelleError) as raised:
                db.query_graph_rows({**r, "options": {**r["options"], **capped}})
            errors.append(str(raised.value))
        assert errors[0] == errors[1] and "max_frontier" in errors[0]
        far = len(nodes) - 1
        pairs = sorted((row[0], row[far]) for row in walked["rows"])
        stats = db.execute_gql(statement)["mutation_stats"]
        assert stats["edges_created"] == len(pairs)
        made = db.execute_gql("MATCH (a)-[:PAIR]->(b) RETURN id(a) AS f, id(b) AS t", allow_full_scan=True)["rows"]
        assert sorted((r["f"], r["t"]) for r in made) == pairs
    finally:
        db.close()
