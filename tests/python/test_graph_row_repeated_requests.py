"""Repeated paged requests of query_graph_rows and query_graph_pipeline: a request that repeats an
earlier one but for its cursor may be served from what the earlier one parsed, so every request
that differs from it in any other way (a value changed in place, a number of another type, a float
of other bits, a container of another type) must answer exactly as a request parsed afresh does.
The fresh answer comes from the same request behind to_dict(), which is always parsed as it
stands."""

import pytest

from quarvelle import Quarvelle


class Fresh:
    def __init__(self, request):
        self.request = request

    def to_dict(self):
        return self.request


class Text(str):
    pass


class Whole(int):
    pass


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    db = Quarvelle.open(str(tmp_path_factory.mktemp("repeat") / "db"), edge_uniqueness=False)
    # The people's ids lie past the interpreter's shared small ints, so that an equal id made
    # anew is another object than the one the first page's request held.
    for i in range(300):
        db.upsert_node(["Filler"], f"z{i}")
    people = [db.upsert_node(["Person"], f"p{i}", props={"x": i % 4, "f": i / 2}) for i in range(12)]
    assert min(people) > 256
    db.flush()
    for i, p in enumerate(people):
        for step in (1, 3, 5):
            db.upsert_edge(p, people[(i + step) % len(people)], "KNOWS", props={"w": i})
    yield db, people
    db.close()


WHERE = {"op": "<=", "left": {"property": {"alias": "b", "key": "x"}}, "right": {"param": "top"}}


def graph_row_request(people):
    return {"nodes": [{"alias": "a", "ids": people[:8]}, {"alias": "b"}],
            "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}],
            "where": WHERE,
            "order_by": [{"expr": {"binding": "a"}}],
            "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
            "params": {"top": 1}, "output": {"compact_rows": True}, "limit": 4}


def pipeline_request(people, distinct):
    return {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": people[:8]}, {"alias": "b"}],
         "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}],
         "where": WHERE},
        {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
         "distinct": distinct, "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}],
        "params": {"top": 1}, "output": {"compact_rows": True}, "limit": 4}


def outcome(call, request):
    try:
        page = call(request)
    except Exception as error:  # noqa: BLE001 - the error is the answer compared
        return type(error), str(error)
    return page["columns"], page["rows"], page["next_cursor"]


def anchor(request):
    return (request["stages"][0] if "stages" in request else request)["nodes"][0]


def piece(request):
    return (request["stages"][0] if "stages" in request else request)["pieces"][0]


# Each change is made in place to the request the first page was read with, before the next page
# is asked for with that page's cursor. 1 == True == 1.0 in Python, but not to the parse.
CHANGES = {
    "none": lambda r: None,
    "an anchor removed": lambda r: anchor(r)["ids"].pop(),
    "an anchor added": lambda r: anchor(r)["ids"].append(anchor(r)["ids"][0] + 9),
    "an anchor replaced": lambda r: anchor(r)["ids"].__setitem__(0, anchor(r)["ids"][-1] + 1),
    "an anchor as an equal new int": lambda r: anchor(r)["ids"].__setitem__(0, int(str(anchor(r)["ids"][0]))),
    "an anchor as an equal float": lambda r: anchor(r)["ids"].__setitem__(0, float(anchor(r)["ids"][0])),
    "an anchor as an equal int subclass": lambda r: anchor(r)["ids"].__setitem__(0, Whole(anchor(r)["ids"][0])),
    "the last anchor as an equal new int": lambda r: anchor(r)["ids"].__setitem__(-1, int(str(anchor(r)["ids"][-1]))),
    "the last anchor as an equal float": lambda r: anchor(r)["ids"].__setitem__(-1, float(anchor(r)["ids"][-1])),
    "the last anchor replaced": lambda r: anchor(r)["ids"].__setitem__(-1, anchor(r)["ids"][0] + 9),
    "anchors as a tuple": lambda r: anchor(r).update(ids=tuple(anchor(r)["ids"])),
    "anchors copied to a new list": lambda r: anchor(r).update(ids=list(anchor(r)["ids"])),
    "anchors as equal new ints": lambda r: anchor(r).update(ids=[int(str(i)) for i in anchor(r)["ids"]]),
    "the parameter as a bool": lambda r: r["params"].update(top=True),
    "the parameter as a float": lambda r: r["params"].update(top=1.5),
    "the parameter as an equal float": lambda r: r["params"].update(top=1.0),
    "another limit": lambda r: r.update(limit=3),
    "a bool limit": lambda r: r.update(limit=True),
    "a str subclass label": lambda r: piece(r).update(labels=[Text("KNOWS")]),
    "a str subclass key": lambda r: piece(r).update({Text("labels"): piece(r).pop("labels")}),
    "keys in another order": lambda r: [r.update({k: r.pop(k)}) for k in list(r)[:2]],
    "an unknown key": lambda r: r.update(unknown=1),
    "an int cursor": lambda r: r.update(cursor=7),
}


ROADS = {
    "graph rows": (graph_row_request, "query_graph_rows"),
    "backed pipeline": (lambda p: pipeline_request(p, False), "query_graph_pipeline"),
    "native pipeline": (lambda p: pipeline_request(p, True), "query_graph_pipeline"),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("change", CHANGES)
def test_changed_request_answers_as_parsed_afresh(db, road, change):
    db, people = db
    make, method = ROADS[road]
    call = getattr(db, method)
    request = make(people)
    first = call(request)
    assert first["next_cursor"]
    CHANGES[change](request)
    if change != "an int cursor":
        request["cursor"] = first["next_cursor"]
    for _ in range(2):
        assert outcome(call, request) == outcome(call, Fresh(request))


@pytest.mark.parametrize("road", ROADS)
def test_repeated_pages_read_the_whole_result(db, road):
    """Pages read with the same request (the cursor added to it, or to a copy) concatenate to one
    unpaged read, also when another request's pages are read in between."""
    db, people = db
    make, method = ROADS[road]
    call = getattr(db, method)
    request = make(people)
    whole = call({**request, "limit": 1000})["rows"]
    other = {**make(people), "params": {"top": 2}}
    rows, cursor, other_cursor = [], None, None
    while True:
        page = call({**request, "cursor": cursor} if cursor else request)
        rows += page["rows"]
        cursor = page["next_cursor"]
        other_page = call({**other, "cursor": other_cursor} if other_cursor else other)
        other_cursor = other_page["next_cursor"]
        if cursor is None:
            break
    assert rows == whole and len(whole) > 8


@pytest.fixture(scope="module")
def fan(tmp_path_factory):
    """Anchors of uneven fan-out over a common label and a rare one, so that the pages of an
    ordered read run their anchors in several chunks, in a segment and the memtable."""
    db = Quarvelle.open(str(tmp_path_factory.mktemp("fan") / "db"), edge_uniqueness=False)
    nodes = [db.upsert_node(["Person"], f"f{i}") for i in range(60)]
    for i, n in enumerate(nodes[:40]):
        for step in range(1 + (i * 7) % 9):
            db.upsert_edge(n, nodes[(i + step + 1) % len(nodes)], "KNOWS")
    db.upsert_edge(nodes[3], nodes[50], "RARE")
    db.upsert_edge(nodes[31], nodes[52], "RARE")
    db.flush()
    for i, n in enumerate(nodes[:40:3]):
        db.upsert_edge(n, nodes[55], "KNOWS")
    yield db, nodes
    db.close()


@pytest.fixture(scope="module")
def deep(tmp_path_factory):
    """Anchors of high degree beside low ones, so that many pages start and end inside one
    anchor's edges; edges valid in windows; and, in a second database, the same graph with an
    edge and a far node deleted after the flush (tombstones in the view)."""
    out = []
    for deletes in (False, True):
        db = Quarvelle.open(str(tmp_path_factory.mktemp("deep") / "db"), edge_uniqueness=False)
        nodes = [db.upsert_node(["Person"], f"d{i}", props={"x": i % 3}) for i in range(60)]
        edges = []
        for i, n in enumerate(nodes[:30]):
            for step in range(23 if i % 7 == 2 else 1 + i % 3):
                window = {"valid_from": 100, "valid_to": 200} if step % 5 == 4 else {}
                edges.append(db.upsert_edge(n, nodes[(i + 2 * step + 1) % len(nodes)], "KNOWS", **window))
        db.flush()
        for n in nodes[:30:4]:
            edges.append(db.upsert_edge(n, nodes[57], "KNOWS"))
        if deletes:
            db.delete_edge(edges[3])
            db.delete_node(nodes[44])
        out.append((db, nodes))
    yield out
    for db, _ in out:
        db.close()


# (graph, label, limit, anchors, far-node filter or "where" for the request's WHERE over it, epoch):
# what the pages of a request keep between them is compared with pages read afresh over each.
KEPT_CASES = {
    "rare label, one row a page": ("fan", "RARE", 1, 40, None, None),
    "common label": ("fan", "KNOWS", 3, 40, None, None),
    "high degree anchors": ("deep", "KNOWS", 4, 30, None, None),
    "high degree anchors, pages of one": ("deep", "KNOWS", 1, 12, None, None),
    "far node filter": ("deep", "KNOWS", 4, 30, {"property": "x", "eq": 1}, None),
    "residual filter": ("deep", "KNOWS", 4, 30, "where", None),
    "inside validity windows": ("deep", "KNOWS", 5, 30, None, 150),
    "tombstones": ("deep tombstones", "KNOWS", 4, 30, None, None),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", KEPT_CASES)
def test_pages_over_a_new_view_answer_as_over_the_kept_one(fan, deep, road, case):
    """What the pages of one request keep between them over one view (plans, visibility, source
    choices, walked adjacency) changes neither rows nor statistics: the same pages read with an
    unrelated write before each (a new view, so nothing kept) give the same pages, statistics
    included."""
    graph, label, limit, anchors, far, epoch = KEPT_CASES[case]
    db, nodes = {"fan": fan, "deep": deep[0], "deep tombstones": deep[1]}[graph]
    make, method = ROADS[road]
    call = getattr(db, method)
    request = make(nodes)
    stage = request["stages"][0] if "stages" in request else request
    stage["nodes"][0]["ids"] = nodes[:anchors]
    if far != "where":
        stage.pop("where")
        request.pop("params")
    if isinstance(far, dict):
        stage["nodes"][1]["filter"] = far
    stage["pieces"][0]["labels"] = [label]
    request["limit"] = limit
    if epoch is not None:
        request["at_epoch"] = epoch

    def pages(write):
        out, cursor, i = [], None, 0
        while True:
            if write:
                i += 1
                db.upsert_node(["Unrelated"], f"u{case}{road}{write}{i}")
            page = call({**request, "cursor": cursor} if cursor else request)
            stats = {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
            out.append((page["rows"], stats))
            cursor = page["next_cursor"]
            if cursor is None:
                return out

    kept = pages(None)
    assert len(kept) > 1
    assert pages("a") == kept


def test_roads_sharing_a_request_read_their_own_pages(db):
    """The graph-row road takes its rows flat and the backed pipeline road as rows: a page kept
    prepared by one road and taken by the other must still give that road's rows, so reading the
    two roads' pages in turn gives each its unpaged read (and both the same rows)."""
    db, people = db
    # The graph-row twin of the backed pipeline: the same pattern, order and columns.
    twin = {**graph_row_request(people), "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}
    requests = [(db.query_graph_rows, twin), (db.query_graph_pipeline, pipeline_request(people, False))]
    wholes = [call({**request, "limit": 1000})["rows"] for call, request in requests]
    rows, cursors, done = [[], []], [None, None], [False, False]
    while not all(done):
        for i, (call, request) in enumerate(requests):
            if done[i]:
                continue
            page = call({**request, "cursor": cursors[i]} if cursors[i] else request)
            rows[i] += page["rows"]
            cursors[i] = page["next_cursor"]
            done[i] = cursors[i] is None
    assert rows == wholes and len(wholes[0]) > 8
    assert sorted(map(tuple, wholes[0])) == sorted(map(tuple, wholes[1]))


@pytest.mark.parametrize("compact", [True, False])
@pytest.mark.parametrize("road", ROADS)
def test_pages_give_their_own_columns_and_rows(db, road, compact):
    """The pages of one request name the same columns, but each page's "columns" list and rows
    are its own: a caller that changes one page's leaves the next page's as a fresh read gives."""
    db, people = db
    make, method = ROADS[road]
    call = getattr(db, method)
    request = {**make(people), "output": {"compact_rows": compact}}
    first = call(request)
    fresh = call(Fresh({**request, "cursor": first["next_cursor"]}))
    first["columns"].append("changed")
    first["columns"][0] = "changed"
    for row in first["rows"]:
        if compact:
            row.append(0)
        else:
            row["changed"] = row.pop(fresh["columns"][0])
    second = call({**request, "cursor": first["next_cursor"]})
    assert second["columns"] == fresh["columns"] == ["a", "b"]
    assert second["columns"] is not first["columns"]
    assert second["rows"] == fresh["rows"] and second["next_cursor"] == fresh["next_cursor"]
    assert all(type(row) is (list if compact else dict) for row in second["rows"])
    if not compact:
        assert all(list(row) == ["a", "b"] for row in second["rows"])


# How a page's cursor is sent back: the object the page gave, or any str of the same text. The
# engine may take the given object as the token it kept, which must answer as the text does.
CURSOR_FORMS = {
    "the object given": lambda c: c,
    "an equal new str": lambda c: (c + ".")[:-1],
    "a str subclass": lambda c: Text(c),
}


@pytest.mark.parametrize("form", CURSOR_FORMS)
@pytest.mark.parametrize("road", ROADS)
def test_cursor_sent_back_in_any_form_reads_its_page(db, road, form):
    """Every page read through a kept request answers as the request parsed afresh does, whether
    its cursor comes as the object a page gave or as another str of its text, also when a page is
    asked for twice in a row or an earlier page again after a later one."""
    db, people = db
    make, method = ROADS[road]
    call = getattr(db, method)
    request = make(people)
    given = [call(request)["next_cursor"]]
    while given[-1] is not None:
        cursor = CURSOR_FORMS[form](given[-1])
        page = outcome(call, {**request, "cursor": cursor})
        assert page == outcome(call, Fresh({**request, "cursor": cursor}))
        assert outcome(call, {**request, "cursor": cursor}) == page
        given.append(page[2])
    assert len(given) >= 3
    again = CURSOR_FORMS[form](given[1])
    assert outcome(call, {**request, "cursor": again}) == outcome(call, Fresh({**request, "cursor": again}))


# The orders in which a read's cursors are sent back, by index into the cursors its pages gave in
# order: each page twice in a row, then earlier pages after later ones.
CURSOR_ORDERS = {
    "each twice in a row": lambda n: [i for i in range(n) for _ in range(2)],
    "backwards": lambda n: list(range(n - 1, -1, -1)),
    "every other, then the rest": lambda n: list(range(0, n, 2)) + list(range(1, n, 2)),
}


@pytest.mark.parametrize("order", CURSOR_ORDERS)
@pytest.mark.parametrize("road", ROADS)
def test_cursors_out_of_order_read_their_own_pages_inside_an_anchor(deep, road, order):
    """Pages that start and end inside one anchor's many edges, read through a kept request whose
    last page kept the chunk it ended in (and where in it the next page starts): a cursor sent
    back out of order, or the same one again, still reads its own page, as a fresh request does."""
    db, nodes = deep[0]
    make, method = ROADS[road]
    call = getattr(db, method)
    request = make(nodes)
    stage = request["stages"][0] if "stages" in request else request
    stage.pop("where")
    request.pop("params")
    stage["nodes"][0]["ids"] = nodes[:30]
    request["limit"] = 3
    cursors = [call(request)["next_cursor"]]
    while cursors[-1] is not None:
        cursors.append(call({**request, "cursor": cursors[-1]})["next_cursor"])
    cursors.pop()
    assert len(cursors) > 10

    def answer(page):
        stats = {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
        return page["rows"], page["next_cursor"], stats

    for i in CURSOR_ORDERS[order](len(cursors)):
        asked = {**request, "cursor": cursors[i]}
        page = answer(call(asked))
        assert page == answer(call(Fresh(asked)))
        assert page[1] == (cursors[i + 1] if i + 1 < len(cursors) else None)
