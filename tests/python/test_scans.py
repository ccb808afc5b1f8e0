"""Label scans, counts and finds: the methods over memtables and segments, their arguments, their
errors, paging, and a randomised comparison with a brute-force evaluation of the point reads."""

import math
import random

import pytest

from quarvelle import (
    IdArray,
    IdPageResult,
    PropertyRangeBound,
    PropertyRangeCursor,
    PropertyRangePageResult,
    Quarvelle,
    QuarvelleError,
)

SIGNATURES = {
    "nodes_by_labels": "($self, labels)",
    "get_nodes_by_labels": "($self, labels)",
    "edges_by_label": "($self, label)",
    "get_edges_by_label": "($self, label)",
    "count_nodes_by_labels": "($self, labels)",
    "count_edges_by_label": "($self, label)",
    "nodes_by_labels_paged": "($self, labels, *, limit=None, after=None)",
    "get_nodes_by_labels_paged": "($self, labels, *, limit=None, after=None)",
    "edges_by_label_paged": "($self, label, *, limit=None, after=None)",
    "get_edges_by_label_paged": "($self, label, *, limit=None, after=None)",
    "find_nodes": "($self, label, prop_key, prop_value)",
    "find_nodes_paged": "($self, label, prop_key, prop_value, *, limit=None, after=None)",
    "find_nodes_range": "($self, label, prop_key, lower=None, upper=None)",
    "find_nodes_range_paged":
        "($self, label, prop_key, lower=None, upper=None, *, limit=None, after=None)",
    "find_nodes_by_time_range": "($self, label, from_ms, to_ms)",
    "find_nodes_by_time_range_paged": "($self, label, from_ms, to_ms, *, limit=None, after=None)",
}

NODE_LABEL_METHODS = ["nodes_by_labels", "get_nodes_by_labels", "count_nodes_by_labels",
                      "nodes_by_labels_paged", "get_nodes_by_labels_paged"]
EDGE_LABEL_METHODS = ["edges_by_label", "get_edges_by_label", "count_edges_by_label",
                      "edges_by_label_paged", "get_edges_by_label_paged"]


def ids_of(result):
    """The ids of any scan result as a list: an IdArray, a list of views or a page."""
    if isinstance(result, (IdPageResult, PropertyRangePageResult)) or hasattr(result, "next_cursor"):
        result = result.items
    return [item if isinstance(item, int) else item.id for item in result]


def all_pages(call, limit):
    """Concatenates the pages of a paged call, following next_cursor; checks that every page but
    the last is full."""
    out, after = [], None
    for _ in range(100000):
        page = call(limit=limit, after=after)
        got = ids_of(page)
        out.extend(got)
        if page.next_cursor is None:
            return out
        assert len(got) == limit
        after = page.next_cursor
    raise AssertionError("paging did not end")


# --- signatures, binding and argument conversion ---------------------------------------------


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    assert getattr(Quarvelle, name).__text_signature__ == signature


def test_binding_errors_name_the_call(db):
    with pytest.raises(TypeError) as info:
        db.nodes_by_labels()
    assert str(info.value) == ("Quarvelle.nodes_by_labels() missing 1 required positional "
                               "argument: 'labels'")
    with pytest.raises(TypeError) as info:
        db.nodes_by_labels_paged(["A"], 2)
    assert str(info.value) == ("Quarvelle.nodes_by_labels_paged() takes 1 positional arguments "
                               "but 2 were given")
    with pytest.raises(TypeError) as info:
        db.find_nodes_range("A", "p", None, None, None)
    assert str(info.value) == ("Quarvelle.find_nodes_range() takes from 2 to 4 positional "
                               "arguments but 5 were given")


@pytest.mark.parametrize("method", NODE_LABEL_METHODS)
@pytest.mark.parametrize("labels", [None, 5, ["A", 1], {"A"}, (x for x in ["A"]), {"A": 1}])
def test_labels_must_be_a_str_or_a_sequence_of_str(db, closed, method, labels):
    for handle in (db, closed):
        with pytest.raises(TypeError) as info:
            getattr(handle, method)(labels)
        assert str(info.value) == f"{method} labels must be str or a sequence of str"


@pytest.mark.parametrize("method", EDGE_LABEL_METHODS)
def test_edge_label_must_be_a_str(db, method):
    with pytest.raises(TypeError) as info:
        getattr(db, method)(None)
    assert str(info.value) == "argument 'label': 'NoneType' object cannot be converted to 'str'"


@pytest.mark.parametrize("labels, message", [
    ([], "node label set must contain at least one label"),
    ([""], "label token name must not be empty"),
    ([" A"], "label token name must not contain leading or trailing whitespace"),
    (["A\x07"], "label token name must not contain ASCII control characters or NUL"),
    (["x" * 256], "label token name must be at most 255 UTF-8 bytes, got 256"),
    ([f"L{i}" for i in range(11)], "node label set must contain at most 10 labels"),
    (["A", "B", "A"], "node label set contains duplicate label 'A'"),
    # The name rules come before the count and the duplicates.
    (["A", "A", ""], "label token name must not be empty"),
])
@pytest.mark.parametrize("method", NODE_LABEL_METHODS)
def test_label_set_checks(db, method, labels, message):
    with pytest.raises(QuarvelleError) as info:
        getattr(db, method)(labels)
    assert str(info.value) == "invalid operation: " + message


@pytest.mark.parametrize("call", [
    lambda db: db.edges_by_label(""),
    lambda db: db.count_edges_by_label(" E"),
    lambda db: db.find_nodes("", "p", 1),
    lambda db: db.find_nodes_range(" A", "p", PropertyRangeBound(1, domain="int")),
    lambda db: db.find_nodes_by_time_range("A\x00", 0, 1),
])
def test_bad_label_names_raise_the_engine_error(db, call):
    with pytest.raises(QuarvelleError) as info:
        call(db)
    assert str(info.value).startswith("invalid operation: label token name must not")


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.nodes_by_labels_paged("A", limit="x"), TypeError, "argument 'limit': "),
    (lambda db: db.nodes_by_labels_paged("A", after=1.5), TypeError, "argument 'after': "),
    (lambda db: db.edges_by_label_paged("E", limit=-1), OverflowError, ""),
    (lambda db: db.find_nodes_paged("A", "p", 1, limit=-1), OverflowError, ""),
    (lambda db: db.find_nodes_paged("A", "p", 1, after=2**64), OverflowError, ""),
    (lambda db: db.find_nodes("A", 1, 1), TypeError, "argument 'prop_key': "),
    (lambda db: db.find_nodes("A", "p", {1, 2}), TypeError, "Unsupported property value type: set"),
    # The property value is converted after every other argument.
    (lambda db: db.find_nodes_paged("A", "p", {1}, limit="x"), TypeError, "argument 'limit': "),
    (lambda db: db.find_nodes_paged("A", "p", {1}, after=2.5), TypeError, "argument 'after': "),
    (lambda db: db.find_nodes_paged("A", "p", {1}, limit=-1), OverflowError, ""),
    (lambda db: db.find_nodes(1, "p", {1}), TypeError, "argument 'label': "),
    (lambda db: db.find_nodes_range("A", "p", 5), TypeError, "argument 'lower': "),
    (lambda db: db.find_nodes_range("A", "p", None, 5.0), TypeError, "argument 'upper': "),
    (lambda db: db.find_nodes_range_paged("A", "p", None, None, after=3), TypeError,
     "argument 'after': "),
    (lambda db: db.find_nodes_by_time_range("A", "0", 1), TypeError, "argument 'from_ms': "),
    (lambda db: db.find_nodes_by_time_range("A", 0, 2**63), OverflowError, ""),
    (lambda db: db.find_nodes_by_time_range_paged("A", 0, 1, after=-1), OverflowError, ""),
])
def test_argument_errors_come_before_the_handle(db, closed, call, error, text):
    for handle in (db, closed):
        with pytest.raises(error) as info:
            call(handle)
        assert str(info.value).startswith(text)


def test_paged_node_scans_convert_limit_and_after_before_labels(db):
    with pytest.raises(TypeError) as info:
        db.nodes_by_labels_paged(None, limit="x")
    assert str(info.value).startswith("argument 'limit': ")
    with pytest.raises(TypeError) as info:
        db.edges_by_label_paged(None, limit="x")
    assert str(info.value).startswith("argument 'label': ")


@pytest.mark.parametrize("call", [
    lambda db: db.nodes_by_labels("A"),
    lambda db: db.count_edges_by_label("E"),
    lambda db: db.find_nodes("A", "p", 1),
    lambda db: db.find_nodes_by_time_range_paged("A", 0, 1),
])
def test_closed_database(closed, call):
    with pytest.raises(QuarvelleError) as info:
        call(closed)
    assert str(info.value) == "Database is closed"


def test_default_none_equals_omitted(db):
    a = db.upsert_node(["A"], "a")
    assert ids_of(db.nodes_by_labels_paged("A", limit=None, after=None)) == [a]
    assert ids_of(db.find_nodes_range("A", "p", None, PropertyRangeBound(1, domain="int"))) == []


# --- label scans and counts -------------------------------------------------------------------


def test_unknown_labels_match_nothing(db):
    db.upsert_node(["A"], "a")
    db.upsert_edge(1, 1, "E")
    assert list(db.nodes_by_labels("Z")) == [] and isinstance(db.nodes_by_labels("Z"), IdArray)
    assert list(db.nodes_by_labels(["A", "Z"])) == []
    assert db.get_nodes_by_labels(["Z"]) == []
    assert db.count_nodes_by_labels(["A", "Z"]) == 0
    assert list(db.edges_by_label("Z")) == [] and db.get_edges_by_label("Z") == []
    assert db.count_edges_by_label("Z") == 0
    for page in (db.nodes_by_labels_paged("Z", limit=1), db.get_nodes_by_labels_paged("Z"),
                 db.edges_by_label_paged("Z"), db.get_edges_by_label_paged("Z", limit=3),
                 db.find_nodes_paged("Z", "p", 1, limit=1),
                 db.find_nodes_range_paged("Z", "p", PropertyRangeBound(1, domain="int")),
                 db.find_nodes_by_time_range_paged("Z", 0, 2**62)):
        assert ids_of(page) == [] and page.next_cursor is None
    assert list(db.find_nodes("Z", "p", 1)) == []
    assert list(db.find_nodes_by_time_range("Z", 0, 2**62)) == []
    # An edge label is not a node label, and the reverse.
    assert list(db.nodes_by_labels("E")) == [] and list(db.edges_by_label("A")) == []


def test_node_label_sets(db):
    ab = db.upsert_node(["A", "B"], "ab")
    a = db.upsert_node(["A"], "a")
    db.upsert_node(["C"], "c")
    assert list(db.nodes_by_labels("A")) == sorted([ab, a])
    assert list(db.nodes_by_labels(("A",))) == sorted([ab, a])
    assert list(db.nodes_by_labels(["A", "B"])) == [ab]
    assert list(db.nodes_by_labels(["B", "A"])) == [ab]
    assert list(db.nodes_by_labels(["A", "C"])) == []
    assert db.count_nodes_by_labels(["B", "A"]) == 1
    assert db.count_nodes_by_labels("A") == 2
    views = db.get_nodes_by_labels(["A"])
    assert [v.id for v in views] == sorted([ab, a]) and views[0].labels[0] == "A"


def test_scans_see_the_newest_version_across_segments(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    keep = db.upsert_node(["A"], "keep")
    moved = db.upsert_node(["A", "B"], "moved")
    gone = db.upsert_node(["A"], "gone")
    e1 = db.upsert_edge(keep, moved, "E")
    e2 = db.upsert_edge(moved, keep, "E")
    db.flush()
    # An older segment still lists moved under A and the deleted ones.
    db.upsert_node(["B"], "moved")
    db.delete_node(gone)
    db.delete_edge(e2)
    e3 = db.upsert_edge(keep, keep, "E")
    db.invalidate_edge(e1, 1)
    for _ in range(2):
        assert list(db.nodes_by_labels("A")) == [keep]
        assert db.count_nodes_by_labels("A") == 1
        assert list(db.nodes_by_labels("B")) == [moved]
        assert sorted(db.edges_by_label("E")) == sorted([e1, e3])  # invalidated is still there
        assert db.count_edges_by_label("E") == 2
        assert ids_of(db.edges_by_label_paged("E")) == sorted([e1, e3])
        assert sorted(ids_of(db.get_edges_by_label("E"))) == sorted([e1, e3])
        assert all(v.label == "E" for v in db.get_edges_by_label("E"))
        db.flush()
    db.close()
    db = Quarvelle.open(str(tmp_path / "db"))
    assert list(db.nodes_by_labels("A")) == [keep]
    assert sorted(db.edges_by_label("E")) == sorted([e1, e3])
    db.close()


def test_prune_policies_hide_nodes_from_scans_and_counts(db):
    light = [db.upsert_node(["A"], f"l{i}", weight=0.1) for i in range(3)]
    heavy = [db.upsert_node(["A"], f"h{i}", weight=1.0) for i in range(3)]
    db.set_prune_policy("light", max_weight=0.5)
    assert list(db.nodes_by_labels("A")) == heavy
    assert db.count_nodes_by_labels("A") == 3
    assert ids_of(db.get_nodes_by_labels("A")) == heavy
    assert ids_of(db.nodes_by_labels_paged("A", limit=2)) == heavy[:2]
    db.remove_prune_policy("light")
    assert list(db.nodes_by_labels("A")) == sorted(light + heavy)


def test_label_pages(db):
    ids = [db.upsert_node(["A"], f"n{i}") for i in range(5)]
    pages = [db.nodes_by_labels_paged("A", limit=2)]
    while pages[-1].next_cursor is not None:
        pages.append(db.nodes_by_labels_paged("A", limit=2, after=pages[-1].next_cursor))
    assert [ids_of(p) for p in pages] == [ids[:2], ids[2:4], ids[4:]]
    assert pages[0].next_cursor == ids[1]
    for limit in (None, 0):
        page = db.nodes_by_labels_paged("A", limit=limit)
        assert ids_of(page) == ids and page.next_cursor is None
    page = db.nodes_by_labels_paged("A", after=ids[-1], limit=1)
    assert ids_of(page) == [] and page.next_cursor is None
    db.delete_node(ids[4])  # exactly four left: the second page ends the scan
    assert db.nodes_by_labels_paged("A", limit=2, after=ids[1]).next_cursor is None
    assert ids_of(db.get_nodes_by_labels_paged("A", limit=3)) == ids[:3]
    assert ids_of(db.nodes_by_labels_paged("A", limit=2**64 - 1)) == ids[:4]


def test_label_pages_with_a_prune_policy(db):
    ids = [db.upsert_node(["A"], f"n{i}", weight=0.1 if i % 2 else 1.0) for i in range(8)]
    visible = ids[0::2]
    db.set_prune_policy("light", max_weight=0.5)
    first = db.nodes_by_labels_paged("A", limit=2)
    assert ids_of(first) == visible[:2] and first.next_cursor == visible[1]
    second = db.nodes_by_labels_paged("A", limit=2, after=first.next_cursor)
    assert ids_of(second) == visible[2:] and second.next_cursor == visible[3]
    third = db.nodes_by_labels_paged("A", limit=2, after=second.next_cursor)
    assert ids_of(third) == [] and third.next_cursor is None


def test_edge_pages_are_ascending_and_list_an_edge_once(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    a, b = db.upsert_node(["N"], "a"), db.upsert_node(["N"], "b")
    early = [db.upsert_edge(a, b, "E") for _ in range(3)]
    db.flush()
    late = [db.upsert_edge(b, a, "E") for _ in range(3)]
    # Rewriting an edge keeps it in the memtable and in the segment.
    db.invalidate_edge(early[1], 10)
    expected = sorted(early + late)
    assert sorted(db.edges_by_label("E")) == expected
    assert len(db.edges_by_label("E")) == len(expected)
    for limit in (1, 2, 4, 100):
        assert all_pages(lambda **kw: db.edges_by_label_paged("E", **kw), limit) == expected
        assert all_pages(lambda **kw: db.get_edges_by_label_paged("E", **kw), limit) == expected
    page = db.edges_by_label_paged("E", limit=6)
    assert ids_of(page) == expected and page.next_cursor in (None, expected[-1])
    db.close()


# --- property-equality finds ------------------------------------------------------------------


def test_equality_finds_compare_numbers_by_value(db):
    n_int = db.upsert_node(["A"], "i", props={"p": 1})
    n_float = db.upsert_node(["A"], "f", props={"p": 1.0})
    n_big = db.upsert_node(["A"], "u", props={"p": 2**64 - 1})
    n_list = db.upsert_node(["A"], "l", props={"p": [1.0]})
    n_nan = db.upsert_node(["A"], "n", props={"p": math.nan})
    db.upsert_node(["B"], "other", props={"p": 1})
    assert list(db.find_nodes("A", "p", 1)) == [n_int, n_float]
    assert list(db.find_nodes("A", "p", 1.0)) == [n_int, n_float]
    assert list(db.find_nodes("A", "p", 2**64 - 1)) == [n_big]
    assert list(db.find_nodes("A", "p", [1])) == []
    assert list(db.find_nodes("A", "p", [1.0])) == [n_list]
    assert list(db.find_nodes("A", "p", math.nan)) == []
    assert list(db.find_nodes("A", "q", 1)) == []
    assert n_nan not in db.find_nodes("A", "p", 0)


def test_equality_finds_page_by_id(db):
    ids = [db.upsert_node(["A"], f"n{i}", props={"p": "x" if i in (5, 9, 12) else "y"})
           for i in range(14)]
    matches = [ids[5], ids[9], ids[12]]
    first = db.find_nodes_paged("A", "p", "x", limit=2)
    assert ids_of(first) == matches[:2] and first.next_cursor == matches[1]
    second = db.find_nodes_paged("A", "p", "x", limit=2, after=first.next_cursor)
    assert ids_of(second) == matches[2:] and second.next_cursor is None
    assert ids_of(db.find_nodes_paged("A", "p", "x", limit=2, after=matches[2])) == []
    assert ids_of(db.find_nodes_paged("A", "p", "x", limit=2, after=ids[6])) == matches[1:]
    for limit in (None, 0, 2**64 - 1):
        page = db.find_nodes_paged("A", "p", "x", limit=limit)
        assert ids_of(page) == matches and page.next_cursor is None


def test_equality_finds_see_the_newest_version(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    changed = db.upsert_node(["A"], "c", props={"p": 1})
    relabelled = db.upsert_node(["A", "B"], "r", props={"p": 1})
    pruned = db.upsert_node(["A"], "w", props={"p": 1}, weight=0.1)
    kept = db.upsert_node(["A"], "k", props={"p": 1})
    db.flush()
    db.upsert_node(["A"], "c", props={"p": 2})
    db.upsert_node(["B"], "r", props={"p": 1})
    db.set_prune_policy("light", max_weight=0.5)
    assert list(db.find_nodes("A", "p", 1)) == [kept]
    assert ids_of(db.find_nodes_paged("A", "p", 1, limit=1)) == [kept]
    assert list(db.find_nodes("A", "p", 2)) == [changed]
    assert pruned not in db.find_nodes("A", "p", 1)
    assert relabelled not in db.find_nodes("A", "p", 1)
    db.close()


# --- range finds ------------------------------------------------------------------------------


def bound(value, inclusive=True):
    domain = "float" if isinstance(value, float) else "int"
    return PropertyRangeBound(value, inclusive=inclusive, domain=domain)


@pytest.fixture
def ranged(db):
    """Nodes with p = 1, 2, 2, 3 whose ids do not follow the values."""
    ids = {}
    for key, value in (("n3", 3), ("n2a", 2), ("n1", 1), ("n2b", 2.0)):
        ids[key] = db.upsert_node(["A"], key, props={"p": value})
    db.upsert_node(["A"], "s", props={"p": "2"})
    db.upsert_node(["A"], "nan", props={"p": math.nan})
    db.upsert_node(["A"], "inf", props={"p": math.inf})
    db.upsert_node(["A"], "bool", props={"p": True})
    return db, ids


def test_range_finds_order_by_value_then_id(ranged):
    db, ids = ranged
    twos = sorted([ids["n2a"], ids["n2b"]])
    assert list(db.find_nodes_range("A", "p", bound(2), bound(3))) == twos + [ids["n3"]]
    assert list(db.find_nodes_range("A", "p", bound(2, False), bound(3))) == [ids["n3"]]
    assert list(db.find_nodes_range("A", "p", bound(1.5), bound(2.5))) == twos
    assert list(db.find_nodes_range("A", "p", bound(3), None)) == [ids["n3"]]
    assert list(db.find_nodes_range("A", "p", None, bound(1))) == [ids["n1"]]
    assert list(db.find_nodes_range("A", "p", bound(2), bound(2))) == twos
    assert list(db.find_nodes_range("A", "p", upper=bound(-1.0))) == []
    for lower, upper in ((bound(5), bound(4)), (bound(2, False), bound(2)),
                         (bound(2), bound(2, False))):
        assert list(db.find_nodes_range("A", "p", lower, upper)) == []


def test_range_finds_need_a_bound(ranged):
    db, _ = ranged
    for label in ("A", "Z"):
        with pytest.raises(QuarvelleError) as info:
            db.find_nodes_range(label, "p")
        assert str(info.value) == ("invalid operation: range query requires at least one "
                                   "finite numeric bound")
        with pytest.raises(QuarvelleError):
            db.find_nodes_range_paged(label, "p", None, None, limit=1)


def test_range_pages_resume_after_the_value_and_id(ranged):
    db, ids = ranged
    twos = sorted([ids["n2a"], ids["n2b"]])
    first = db.find_nodes_range_paged("A", "p", bound(2), bound(3), limit=2)
    assert ids_of(first) == twos
    cursor = first.next_cursor
    assert isinstance(cursor, PropertyRangeCursor) and cursor.node_id == twos[1]
    assert cursor.value == 2
    second = db.find_nodes_range_paged("A", "p", bound(2), bound(3), limit=2, after=cursor)
    assert ids_of(second) == [ids["n3"]] and second.next_cursor is None
    for limit in (None, 0):
        page = db.find_nodes_range_paged("A", "p", bound(2), bound(3), limit=limit)
        assert ids_of(page) == twos + [ids["n3"]] and page.next_cursor is None
    resumed = db.find_nodes_range_paged("A", "p", bound(0), None,
                                        after=PropertyRangeCursor(2, twos[0], domain="int"))
    assert ids_of(resumed) == [twos[1], ids["n3"]]


# --- time finds -------------------------------------------------------------------------------


def test_time_finds_are_inclusive_and_see_later_updates(db):
    a = db.upsert_node(["A"], "a")
    b = db.upsert_node(["A"], "b")
    ta, tb = db.get_node(a).updated_at, db.get_node(b).updated_at
    assert list(db.find_nodes_by_time_range("A", ta, tb)) == sorted({a, b})
    assert list(db.find_nodes_by_time_range("A", tb, tb)) == ([a, b] if ta == tb else [b])
    assert list(db.find_nodes_by_time_range("A", tb + 1, tb)) == []
    db.flush()
    while db.get_node(a).updated_at <= tb:
        db.upsert_node(["A"], "a", props={"v": 1})
    assert a not in db.find_nodes_by_time_range("A", ta, tb)
    page = db.find_nodes_by_time_range_paged("A", 0, 2**63 - 1, limit=1)
    assert ids_of(page) == [a] and page.next_cursor == a
    page = db.find_nodes_by_time_range_paged("A", 0, 2**63 - 1, limit=1, after=a)
    assert ids_of(page) == [b] and page.next_cursor is None


# --- randomised comparison with the point reads ------------------------------------------------


def numeric(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def values_equal(stored, wanted):
    if numeric(stored) and numeric(wanted):
        return stored == wanted  # Python compares int and float by exact value
    if isinstance(stored, list) and isinstance(wanted, list):
        return len(stored) == len(wanted) and all(
            type(s) is type(w) and values_equal(s, w) for s, w in zip(stored, wanted))
    return type(stored) is type(wanted) and stored == wanted


def test_compaction_drops_edges_of_pruned_and_deleted_endpoints_from_every_edge_read(tmp_path):
    # Edge reads apply no prune policy and do not look at endpoints, so these edges are visible
    # until a compaction drops them; the scans and the point reads change together.
    db = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate", compact_after_n_flushes=0)
    light = db.upsert_node(["P", "A"], "light", weight=0.1)
    heavy = db.upsert_node(["P", "A"], "heavy", weight=1.0)
    other = db.upsert_node(["P"], "other")
    gone = db.upsert_node(["P"], "gone")
    db.delete_node(gone)
    pruned = db.upsert_edge(light, heavy, "F")
    dangling = db.upsert_edge(gone, other, "F")
    kept = db.upsert_edge(heavy, other, "F")
    db.flush()
    db.set_prune_policy("light", max_weight=0.2, label="A")
    db.upsert_node(["P"], "later")
    db.flush()

    def edge_reads():
        ids = [e.id for e in db.get_edges([pruned, dangling, kept]) if e is not None]
        scans = [sorted(db.edges_by_label("F")), sorted(ids_of(db.get_edges_by_label("F"))),
                 all_pages(lambda **kw: db.edges_by_label_paged("F", **kw), 1)]
        assert all(scan == ids for scan in scans)
        assert db.count_edges_by_label("F") == len(ids)
        return ids

    assert db.get_node(light) is None
    assert edge_reads() == [pruned, dangling, kept]
    stats = db.compact()
    assert (stats.nodes_auto_pruned, stats.edges_auto_pruned) == (1, 1)
    assert edge_reads() == [kept]
    db.remove_prune_policy("light")
    assert db.get_node(light) is None
    assert edge_reads() == [kept]
    db.close()


@pytest.mark.parametrize("indexed", [False, True], ids=["scans", "indexes"])
def test_randomised_scans_match_a_brute_force_evaluation(tmp_path, indexed):
    rng = random.Random(20261217)
    # Draws of the indexed run only, so that the other run keeps its history.
    extra = random.Random(20261219)
    # A compaction drops pruned nodes and the edges of pruned or deleted endpoints, so one
    # installed in the background between two reads of check() changes the answer between them.
    # Compactions therefore run here on a fixed schedule, after every fourth flush as the
    # background default would start them.
    db = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate", compact_after_n_flushes=0)
    flushes = 0
    extra_labels = ["A", "B", "C"]
    values = [0, 1, 2, 2.5, -1, 1.0, "x", "y", 3, None, [1], 7]
    keys, node_ids, edge_ids = [], set(), set()
    if indexed:
        # Many distinct values, so that a compacted segment's equality sidecar is large enough
        # to be probed through its group directory; finds take the index paths once the builds
        # are ready and the scans before, with the same answers.
        values = values + list(range(100, 400))
        for label in ("P", "A"):
            db.ensure_node_property_index(label, "p", "equality")
            db.ensure_node_property_index(label, "p", "range")

    def check():
        views = [v for v in db.get_nodes(sorted(node_ids)) if v is not None]
        by_id = {v.id: v for v in views}
        for labels in (["P"], ["A"], ["B"], ["A", "B"], ["C", "A"], ["A", "B", "C"]):
            want = sorted(i for i, v in by_id.items() if set(labels) <= set(v.labels))
            assert list(db.nodes_by_labels(labels)) == want, labels
            assert ids_of(db.get_nodes_by_labels(labels)) == want
            assert db.count_nodes_by_labels(labels) == len(want)
            limit = rng.choice([1, 2, 3, 7])
            assert all_pages(lambda **kw: db.nodes_by_labels_paged(labels, **kw), limit) == want
            assert all_pages(lambda **kw: db.get_nodes_by_labels_paged(labels, **kw),
                             limit) == want
        for label in ("P", "A", "C"):
            for value in (1, 2, "x", [1], None) + ((extra.randrange(100, 400),) if indexed else ()):
                want = sorted(i for i, v in by_id.items() if label in v.labels
                              and "p" in v.props and values_equal(v.props["p"], value))
                assert list(db.find_nodes(label, "p", value)) == want, (label, value)
                assert all_pages(lambda **kw: db.find_nodes_paged(label, "p", value, **kw),
                                 rng.choice([1, 2, 5])) == want
            lo, hi = sorted(rng.sample([-1, 0, 1, 2, 2.5, 3, 7], 2))
            lo_inc, hi_inc = rng.random() < 0.5, rng.random() < 0.5
            hits = []
            for i, v in by_id.items():
                p = v.props.get("p")
                if label not in v.labels or not numeric(p) or not math.isfinite(p):
                    continue
                if (p > lo or (lo_inc and p == lo)) and (p < hi or (hi_inc and p == hi)):
                    hits.append((p, i))
            want = [i for _, i in sorted(hits)]
            lower, upper = bound(lo, lo_inc), bound(hi, hi_inc)
            assert list(db.find_nodes_range(label, "p", lower, upper)) == want, (lo, hi)
            got, after = [], None
            while True:
                page = db.find_nodes_range_paged(label, "p", lower, upper, limit=2, after=after)
                got.extend(ids_of(page))
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            assert got == want
            times = sorted(v.updated_at for v in views)
            t0, t1 = (times[len(times) // 3], times[2 * len(times) // 3]) if times else (0, 0)
            want = sorted(i for i, v in by_id.items() if label in v.labels
                          and t0 <= v.updated_at <= t1)
            assert list(db.find_nodes_by_time_range(label, t0, t1)) == want
            assert all_pages(lambda **kw: db.find_nodes_by_time_range_paged(label, t0, t1, **kw),
                             3) == want
        edges = [e for e in db.get_edges(sorted(edge_ids)) if e is not None]
        for label in ("E", "F"):
            want = sorted(e.id for e in edges if e.label == label)
            assert sorted(db.edges_by_label(label)) == want
            assert len(db.edges_by_label(label)) == len(want)
            assert db.count_edges_by_label(label) == len(want)
            assert sorted(ids_of(db.get_edges_by_label(label))) == want
            assert all_pages(lambda **kw: db.edges_by_label_paged(label, **kw), 4) == want
            # A window on one node's edges: an edge counts only while both its endpoints are
            # visible nodes.
            starts = sorted(e.valid_from for e in edges)
            lo, hi = (starts[len(starts) // 4], starts[3 * len(starts) // 4]) if starts else (0, 0)
            for src in sorted({e.from_id for e in edges})[::3]:
                want = sorted(e.id for e in edges if e.label == label and e.from_id == src
                              and lo <= e.valid_from < hi and e.from_id in by_id
                              and e.to_id in by_id)
                request = {"label": label, "from_ids": [src],
                           "filter": {"valid_from": {"gte": lo, "lt": hi}}}
                assert list(db.query_edge_ids(request).items) == want, (label, src)

    for step in range(600):
        roll = rng.random()
        if roll < 0.45 or not keys:
            key = rng.choice(keys) if keys and rng.random() < 0.4 else f"k{step}"
            if key not in keys:
                keys.append(key)
            labels = ["P"] + sorted(rng.sample(extra_labels, rng.randint(0, 3)))
            props = {"p": rng.choice(values)} if rng.random() < 0.9 else {}
            node_ids.add(db.upsert_node(labels, key, props=props,
                                        weight=rng.choice([0.1, 0.2, 0.5, 1.0])))
        elif roll < 0.55:
            db.delete_node(rng.choice(sorted(node_ids)))
        elif roll < 0.8:
            ends = rng.sample(sorted(node_ids), 2) if len(node_ids) > 1 else [min(node_ids)] * 2
            window = {}
            if indexed:
                start = extra.randrange(100)
                window = {"valid_from": start, "valid_to": start + extra.randrange(1, 50)}
            edge_ids.add(db.upsert_edge(ends[0], ends[1], rng.choice(["E", "F"]), **window))
        elif roll < 0.88 and edge_ids:
            db.delete_edge(rng.choice(sorted(edge_ids)))
        elif roll < 0.92:
            if db.flush() is not None:
                flushes += 1
                if flushes % 4 == 0:
                    db.compact()
        elif roll < 0.94:
            db.set_prune_policy("light", max_weight=0.2, label=rng.choice(["A", "B"]))
        elif roll < 0.96:
            db.remove_prune_policy("light")
        if step % 75 == 74:
            check()
    check()
    db.close()
