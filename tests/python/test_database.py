import math
import pathlib

import pytest

from quarvelle import IdArray, NodeLabelInfo, Quarvelle, QuarvelleError
import quarvelle_testing as _testing

VALID_OPTIONS = (
    "create_if_missing, edge_uniqueness, memtable_flush_threshold, compact_after_n_flushes, "
    "wal_sync_mode, group_commit_interval_ms, memtable_hard_cap_bytes, max_immutable_memtables, "
    "dense_vector_dimension, dense_vector_metric"
)


@pytest.fixture
def closed(tmp_path):
    handle = Quarvelle.open(str(tmp_path / "db"))
    handle.close()
    return handle


# --- open, close and the context manager -------------------------------------------------------


def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        Quarvelle()


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"wal_sync_mode": "immediate", "group_commit_interval_ms": 0},
        {"wal_sync_mode": "group_commit", "group_commit_interval_ms": 5},
        {"dense_vector_metric": "dot_product"},
        {"dense_vector_dimension": 8, "dense_vector_metric": "nonsense"},
        {"dense_vector_dimension": 8, "dense_vector_metric": "euclidean"},
        {"edge_uniqueness": True, "memtable_flush_threshold": 0, "compact_after_n_flushes": 0,
         "memtable_hard_cap_bytes": 1 << 20, "max_immutable_memtables": 2},
    ],
)
def test_open_accepts_options(tmp_path, kwargs):
    db = Quarvelle.open(str(tmp_path / "db"), **kwargs)
    assert db.ensure_node_label("L") == 1
    db.close()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"create_if_missing": True, "bogus": 1},
         ValueError, f"Unknown option 'bogus'. Valid options: {VALID_OPTIONS}"),
        # The unknown key is reported even when a bad value comes first.
        ({"wal_sync_mode": 3, "Create_if_missing": True},
         ValueError, f"Unknown option 'Create_if_missing'. Valid options: {VALID_OPTIONS}"),
        ({"wal_sync_mode": "Immediate"},
         ValueError, "Invalid wal_sync_mode 'Immediate': expected 'immediate' or 'group_commit'"),
        ({"create_if_missing": 1, "wal_sync_mode": "sometimes"},
         ValueError, "Invalid wal_sync_mode 'sometimes': expected 'immediate' or 'group_commit'"),
        ({"create_if_missing": 1}, TypeError, "'int' object cannot be converted to 'bool'"),
        ({"create_if_missing": None}, TypeError, "'NoneType' object cannot be converted to 'bool'"),
        ({"wal_sync_mode": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
        ({"dense_vector_dimension": 4294967296},
         OverflowError, "out of range integral type conversion attempted"),
        ({"compact_after_n_flushes": 4294967296},
         OverflowError, "out of range integral type conversion attempted"),
        ({"wal_sync_mode": "group_commit", "group_commit_interval_ms": 0},
         QuarvelleError, "invalid operation: GroupCommit interval_ms must be > 0"),
        ({"dense_vector_dimension": 0},
         QuarvelleError, "invalid operation: dense vector dimension must be > 0"),
    ],
)
def test_open_option_errors(tmp_path, kwargs, error, message):
    with pytest.raises(error) as info:
        Quarvelle.open(str(tmp_path / "db"), **kwargs)
    assert str(info.value) == message


def test_open_option_errors_touch_nothing(tmp_path):
    with pytest.raises(ValueError):
        Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="never")
    assert not (tmp_path / "db").exists()


def test_negative_unsigned_option_is_overflow(tmp_path):
    with pytest.raises(OverflowError):
        Quarvelle.open(str(tmp_path / "db"), memtable_flush_threshold=-1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Quarvelle.open() missing 1 required positional argument: 'path'"),
        (("a", "b"), {}, "Quarvelle.open() takes 1 positional arguments but 2 were given"),
        (("a",), {"path": "b"}, "Quarvelle.open() got multiple values for argument 'path'"),
    ],
)
def test_open_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Quarvelle.open(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("make_path", [pathlib.Path, lambda p: p.encode()])
def test_open_path_must_be_str(tmp_path, make_path):
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        Quarvelle.open(make_path(str(tmp_path / "db")))


def test_open_path_by_keyword(tmp_path):
    Quarvelle.open(path=str(tmp_path / "db")).close()


def test_create_if_missing_false_refuses_missing_directory(tmp_path):
    with pytest.raises(QuarvelleError):
        Quarvelle.open(str(tmp_path / "absent"), create_if_missing=False)


def test_dense_configuration_must_match_creation(tmp_path):
    Quarvelle.open(str(tmp_path / "db"), dense_vector_dimension=4).close()
    with pytest.raises(QuarvelleError):
        Quarvelle.open(str(tmp_path / "db"), dense_vector_dimension=8)
    Quarvelle.open(str(tmp_path / "db"), dense_vector_dimension=4).close()


def test_close_twice_then_every_method_is_closed(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"))
    assert db.close() is None
    assert db.close(force=True) is None
    calls = [
        lambda: db.ensure_node_label("A"),
        lambda: db.get_node_label_id("A"),
        lambda: db.get_node_label(1),
        lambda: db.list_edge_labels(),
        lambda: db.upsert_node("A", "k"),
        lambda: db.delete_edge(1),
        lambda: db.graph_patch({}),
        lambda: db.get_node(1),
        lambda: db.get_edges([]),
        lambda: db.get_node_by_key("A", "k"),
        lambda: db.batch_upsert_edges_binary(b"\0\0\0\0"),
    ]
    for call in calls:
        with pytest.raises(QuarvelleError) as info:
            call()
        assert str(info.value) == "Database is closed"


def test_close_force_must_be_bool_and_leaves_database_open(db):
    with pytest.raises(TypeError, match=r"^argument 'force': 'int' object cannot be converted to 'bool'$"):
        db.close(force=1)
    assert db.ensure_node_label("StillOpen") == 1


def test_context_manager_closes_and_propagates(tmp_path):
    with pytest.raises(RuntimeError, match="inside"):
        with Quarvelle.open(str(tmp_path / "db")) as db:
            db.ensure_node_label("A")
            raise RuntimeError("inside")
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        db.get_node(1)
    assert db.__enter__() is db
    assert db.__exit__(None, None, None) is False


def test_directory_is_locked_while_open(db, tmp_path):
    with pytest.raises(QuarvelleError):
        Quarvelle.open(str(tmp_path / "db"))


def test_dropping_the_object_closes_it(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    db.upsert_node("A", "k")
    del db
    # The implicit close released the directory lock; the write came back from the log.
    with Quarvelle.open(str(tmp_path / "db")) as again:
        assert again.get_node_by_key("A", "k") is not None


def test_signatures_are_published():
    assert Quarvelle.close.__text_signature__ == "($self, force=False)"
    assert Quarvelle.upsert_edge.__text_signature__ == (
        "($self, from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None)")
    assert Quarvelle.get_edge_by_triple.__text_signature__ == "($self, from_id, to_id, label)"


# --- labels ---------------------------------------------------------------------------------


def test_label_spaces_are_separate_and_ordered_by_id(db):
    assert [db.ensure_node_label(n) for n in ("Zeta", "Alpha", "Mid")] == [1, 2, 3]
    assert db.ensure_node_label("Alpha") == 2
    assert db.ensure_edge_label("Mid") == 1
    assert [(i.label, i.label_id) for i in db.list_node_labels()] == [
        ("Zeta", 1), ("Alpha", 2), ("Mid", 3)]
    assert all(isinstance(i, NodeLabelInfo) for i in db.list_node_labels())
    assert [(i.label, i.label_id) for i in db.list_edge_labels()] == [("Mid", 1)]
    assert db.get_node_label_id("Mid") == 3
    assert db.get_edge_label_id("Mid") == 1
    assert db.get_edge_label_id("Zeta") is None
    assert db.get_node_label(1) == "Zeta"
    assert db.get_edge_label(3) is None
    assert db.get_node_label(0) is None


def test_no_edge_labels_lists_empty(db):
    assert db.list_edge_labels() == []


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "label token name must not be empty"),
        (" ", "label token name must not contain leading or trailing whitespace"),
        ("A ", "label token name must not contain leading or trailing whitespace"),
        ("a\tb", "label token name must not contain ASCII control characters or NUL"),
        ("a\0b", "label token name must not contain ASCII control characters or NUL"),
        ("x" * 256, "label token name must be at most 255 UTF-8 bytes, got 256"),
    ],
)
def test_malformed_label_names(db, name, message):
    for call in (db.get_node_label_id, db.get_edge_label_id, db.ensure_node_label):
        with pytest.raises(QuarvelleError) as info:
            call(name)
        assert str(info.value) == f"invalid operation: {message}"
    assert db.list_node_labels() == []


@pytest.mark.parametrize("bad, error", [(-1, OverflowError), (4294967296, OverflowError),
                                        ("1", TypeError)])
def test_label_id_conversion(db, bad, error):
    with pytest.raises(error):
        db.get_node_label(bad)


def test_label_argument_must_be_str(db):
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        db.ensure_node_label(b"A")


# --- writes ---------------------------------------------------------------------------------


def test_upsert_node_conversions(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), dense_vector_dimension=2)
    nid = db.upsert_node(("B", "A"), "k", props={"n": 1, "s": "x", "l": [1, 2.5]}, weight=2,
                         dense_vector=[1, 2], sparse_vector=[(3, 0.5)])
    node = db.get_node(nid)
    # Labels are reported in label-id order, which is the registration order B then A.
    assert node.labels == ["B", "A"]
    assert node.key == "k"
    assert node.props == {"n": 1, "s": "x", "l": [1, 2.5]}
    assert node.weight == 2.0
    assert node.dense_vector == [1.0, 2.0]
    assert node.sparse_vector == [(3, 0.5)]
    plain = db.get_node(db.upsert_node("A", "plain", props=None))
    assert (plain.labels, plain.props, plain.weight) == (["A"], {}, 1.0)
    assert plain.dense_vector is None and plain.sparse_vector is None
    assert math.isinf(db.get_node(db.upsert_node("A", "big", weight=1e300)).weight)
    db.close()


def test_upsert_node_updates_by_key(db):
    first = db.upsert_node("A", "k", props={"v": 1})
    assert db.upsert_node("A", "k", props={"v": 2}) == first
    assert db.get_node(first).props == {"v": 2}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, "k"), {}, TypeError, "upsert_node labels must be str or a sequence of str"),
        ((b"A", "k"), {}, TypeError, "upsert_node labels must be str or a sequence of str"),
        ((["A", 1], "k"), {}, TypeError, "upsert_node labels must be str or a sequence of str"),
        (("A", 1), {}, TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
        (("A", "k"), {"weight": None}, TypeError, "argument 'weight': "),
        (("A", "k"), {"props": [("a", 1)]}, TypeError,
         "argument 'props': 'list' object cannot be converted to 'dict'"),
        (("A", "k"), {"props": {1: 1}}, TypeError, "'int' object cannot be converted to 'str'"),
        (("A", "k"), {"dense_vector": "12"}, TypeError, "argument 'dense_vector': "),
        (("A", "k"), {"sparse_vector": [[1, 0.5]]}, TypeError, "argument 'sparse_vector': "),
        (("A", "k"), {"sparse_vector": [(1, 0.5, 2)]}, ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (("A", "k"), {"sparse_vector": [(-1, 0.5)]}, OverflowError, None),
        (("A",), {}, TypeError, "Quarvelle.upsert_node() missing 1 required positional argument: 'key'"),
        (("A", "k", {}), {}, TypeError, "Quarvelle.upsert_node() takes 2 positional arguments but 3 were given"),
        (("A", "k"), {"colour": 1}, TypeError,
         "Quarvelle.upsert_node() got an unexpected keyword argument 'colour'"),
    ],
)
def test_upsert_node_argument_errors(db, args, kwargs, error, message):
    with pytest.raises(error) as info:
        db.upsert_node(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    assert db.list_node_labels() == []


def test_upsert_node_engine_refusal(db):
    with pytest.raises(QuarvelleError, match="node label set must contain at least one label"):
        db.upsert_node([], "k")


def test_upsert_edge_and_validity_window(db):
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    eid = db.upsert_edge(a, b, "KNOWS", props={"since": 2020}, weight=0.5, valid_from=10,
                         valid_to=None)
    edge = db.get_edge(eid)
    assert (edge.from_id, edge.to_id, edge.label, edge.weight) == (a, b, "KNOWS", 0.5)
    assert edge.props == {"since": 2020}
    assert edge.valid_from == 10
    # An invalidation returns the edge as written, and reads report the window unapplied.
    view = db.invalidate_edge(eid, 20)
    assert (view.id, view.label, view.valid_to) == (eid, "KNOWS", 20)
    assert db.get_edge(eid).valid_to == 20
    assert db.get_edge_by_triple(a, b, "KNOWS").id == eid


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((-1, 2, "L"), {}, OverflowError, None),
        ((1.0, 2, "L"), {}, TypeError, "argument 'from_id': "),
        ((1, 2, 3), {}, TypeError, "argument 'label': "),
        ((1, 2, "L"), {"valid_from": 2**63}, OverflowError, None),
        ((1, 2, "L"), {"valid_to": "soon"}, TypeError, "argument 'valid_to': "),
    ],
)
def test_upsert_edge_argument_errors_win_over_closed(closed, args, kwargs, error, message):
    with pytest.raises(error) as info:
        closed.upsert_edge(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)


def test_node_label_changes(db):
    nid = db.upsert_node("A", "k")
    assert db.add_node_label(nid, "A") is False
    assert db.add_node_label(nid, "B") is True
    assert db.get_node(nid).labels == ["A", "B"]
    assert db.remove_node_label(nid, "C") is False
    assert db.remove_node_label(nid, "A") is True
    with pytest.raises(QuarvelleError, match="cannot remove the last node label"):
        db.remove_node_label(nid, "B")


def test_deletes(db):
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    eid = db.upsert_edge(a, b, "E")
    assert db.delete_edge(eid) is None
    assert db.get_edge(eid) is None
    assert db.get_edge_by_triple(a, b, "E") is None
    assert db.delete_node(a) is None
    assert db.get_node(a) is None
    assert db.get_node_by_key("P", "a") is None


def test_batch_upserts(db):
    ids = db.batch_upsert_nodes([
        {"labels": ["P"], "key": "a", "props": {"x": 1}},
        {"labels": ["P", "Q"], "key": "b", "weight": 3},
    ])
    assert type(ids) is list and len(ids) == 2
    assert db.get_node(ids[1]).weight == 3.0
    assert db.get_node(ids[0]).weight == 1.0
    eids = db.batch_upsert_edges([{"from_id": ids[0], "to_id": ids[1], "label": "E",
                                   "valid_from": 5, "valid_to": 9}])
    assert type(eids) is list
    edge = db.get_edge(eids[0])
    assert (edge.valid_from, edge.valid_to, edge.weight) == (5, 9, 1.0)
    assert db.batch_upsert_nodes([]) == []
    assert db.batch_upsert_edges([]) == []


@pytest.mark.parametrize(
    "method, value, error, message",
    [
        ("batch_upsert_nodes", ({"labels": ["P"], "key": "a"},), TypeError, "argument 'nodes': "),
        ("batch_upsert_edges", ({},), TypeError, "argument 'edges': "),
        ("batch_upsert_nodes", [{"labels": ["P"], "key": "a"}, {"labels": ["P"]}],
         ValueError, "Node input missing 'key'"),
        ("batch_upsert_nodes", [{"labels": "P", "key": "a"}],
         TypeError, "Node input labels must be a sequence of str, not str"),
        ("batch_upsert_edges", [{"from_id": 1, "to_id": 2}], ValueError, "Edge input missing 'label'"),
    ],
)
def test_batch_errors_submit_nothing(db, method, value, error, message):
    with pytest.raises(error) as info:
        getattr(db, method)(value)
    assert str(info.value).startswith(message)
    assert db.list_node_labels() == []
    assert db.get_node(1) is None


def test_graph_patch(db):
    a = db.upsert_node("P", "a")
    old = db.upsert_node("P", "old")
    e0 = db.upsert_edge(a, old, "E")
    e1 = db.upsert_edge(old, a, "E")
    result = db.graph_patch({
        "upsert_nodes": [{"labels": ["P"], "key": "b"}],
        "upsert_edges": [{"from_id": a, "to_id": a, "label": "SELF"}],
        "invalidate_edges": [{"edge_id": e0, "valid_to": 123, "ignored": True}],
        "delete_edge_ids": (e1,),
        "something_else": 1,
    })
    assert len(result.node_ids) == 1 and len(result.edge_ids) == 1
    assert result.node_ids is not result.node_ids
    assert db.get_node(result.node_ids[0]).key == "b"
    assert db.get_edge(result.edge_ids[0]).label == "SELF"
    assert db.get_edge(e0).valid_to == 123
    assert db.get_edge(e1) is None
    db.graph_patch({"delete_node_ids": [old]})
    assert db.get_node(old) is None
    empty = db.graph_patch({"upsert_nodes": None})
    assert (empty.node_ids, empty.edge_ids) == ([], [])


@pytest.mark.parametrize(
    "patch, error, message",
    [
        ([], TypeError, "argument 'patch': 'list' object cannot be converted to 'dict'"),
        ({"upsert_nodes": ({"labels": ["P"], "key": "a"},)}, TypeError,
         "'tuple' object cannot be converted to 'list'"),
        ({"invalidate_edges": {}}, TypeError, "'dict' object cannot be converted to 'list'"),
        ({"invalidate_edges": [1]}, TypeError, "'int' object cannot be converted to 'dict'"),
        ({"invalidate_edges": [{"edge_id": 1}]}, ValueError, "Missing 'valid_to'"),
        ({"invalidate_edges": [{"valid_to": 1}]}, ValueError, "Missing 'edge_id'"),
        ({"invalidate_edges": [{"edge_id": 1, "valid_to": None}]}, TypeError, None),
        ({"delete_node_ids": "12"}, TypeError, None),
        ({"delete_edge_ids": [1, -1]}, OverflowError, None),
    ],
)
def test_graph_patch_errors_win_over_closed(closed, patch, error, message):
    with pytest.raises(error) as info:
        closed.graph_patch(patch)
    if message is not None:
        assert str(info.value) == message


def test_invalidate_unknown_edge(db):
    assert db.invalidate_edge(999, 5) is None


# --- point reads ----------------------------------------------------------------------------


def test_batch_reads_keep_positions(db):
    a = db.upsert_node("P", "a")
    b = db.upsert_node("Q", "b")
    e = db.upsert_edge(a, b, "E")
    nodes = db.get_nodes([a, 999, a])
    assert [n and n.key for n in nodes] == ["a", None, "a"]
    assert [n and n.key for n in db.get_nodes((b,))] == ["b"]
    assert [n.key for n in db.get_nodes(_testing.id_array([a, b]))] == ["a", "b"]
    assert [x and x.id for x in db.get_edges([e, 0])] == [e, None]
    assert db.get_nodes([]) == [] and db.get_edges([]) == [] and db.get_nodes_by_keys([]) == []
    found = db.get_nodes_by_keys([
        {"labels": "P", "key": "a"},
        {"labels": ["Q"], "key": "b", "extra": 1},
        {"labels": ["Unknown"], "key": "a"},
        {"labels": ["P"], "key": "missing"},
    ])
    assert [n and n.id for n in found] == [a, b, None, None]


@pytest.mark.parametrize("ids, error", [("12", TypeError), ([1, -1], OverflowError),
                                        (5, TypeError), ([1.5], TypeError)])
def test_id_list_errors(db, ids, error):
    for method in (db.get_nodes, db.get_edges):
        with pytest.raises(error):
            method(ids)


def test_absent_reads_are_none(db):
    assert db.get_node(0) is None
    assert db.get_edge(12345) is None
    assert db.get_node_by_key("NeverRegistered", "k") is None
    assert db.get_edge_by_triple(1, 2, "NeverRegistered") is None
    db.ensure_edge_label("E")
    assert db.get_edge_by_triple(1, 2, "E") is None


@pytest.mark.parametrize("label", ["", " P", "P\n"])
def test_malformed_read_labels(db, label):
    with pytest.raises(QuarvelleError, match="^invalid operation: label token name"):
        db.get_node_by_key(label, "k")
    with pytest.raises(QuarvelleError, match="^invalid operation: label token name"):
        db.get_edge_by_triple(1, 2, label)
    with pytest.raises(QuarvelleError, match="^invalid operation: label token name"):
        db.get_nodes_by_keys([{"labels": label, "key": "k"}])


@pytest.mark.parametrize(
    "keys, error, message",
    [
        (({"labels": "P", "key": "a"},), TypeError, None),
        ([{"labels": "P", "key": "a"}, 1], TypeError,
         "get_nodes_by_keys[1] must be a dict with 'labels' and 'key'"),
        ([{"key": "a"}], ValueError, "node key query requires labels"),
        ([{"labels": None, "key": "a"}], TypeError,
         "node key query labels must be str or a sequence of str"),
        ([{"labels": ["P", "Q"], "key": "a"}], ValueError,
         "node key query labels must contain exactly one label"),
        ([{"labels": [], "key": "a"}], ValueError,
         "node key query labels must contain exactly one label"),
        ([{"labels": "P"}], ValueError, "node key query requires key"),
        ([{"labels": "P", "key": 1}], TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_nodes_by_keys_checks_win_over_closed(closed, keys, error, message):
    with pytest.raises(error) as info:
        closed.get_nodes_by_keys(keys)
    if message is not None:
        assert str(info.value) == message


def test_edges_are_returned_whatever_their_window(db):
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    future = db.upsert_edge(a, b, "LATER", valid_from=2**62)
    past = db.upsert_edge(a, b, "GONE", valid_from=1, valid_to=2)
    assert db.get_edge(future).valid_from == 2**62
    assert db.get_edge(past).valid_to == 2
    assert db.get_edge_by_triple(a, b, "GONE").id == past


# --- reopen ---------------------------------------------------------------------------------


@pytest.mark.parametrize("force", [False, True])
def test_reopen_replays_the_log(tmp_path, force):
    path = str(tmp_path / "db")
    db = Quarvelle.open(path, wal_sync_mode="group_commit", group_commit_interval_ms=5)
    a = db.upsert_node(["Person", "Admin"], "alice", props={"age": 30})
    b = db.upsert_node("Person", "bob")
    e = db.upsert_edge(a, b, "KNOWS", props={"since": 2020}, valid_from=100, valid_to=200)
    gone = db.upsert_node("Person", "gone")
    db.delete_node(gone)
    db.close(force=force)
    with Quarvelle.open(path) as again:
        alice = again.get_node_by_key("Person", "alice")
        assert (alice.id, alice.labels, alice.props) == (a, ["Person", "Admin"], {"age": 30})
        edge = again.get_edge_by_triple(a, b, "KNOWS")
        assert (edge.id, edge.props, edge.valid_from, edge.valid_to) == (e, {"since": 2020}, 100, 200)
        assert again.get_node(gone) is None
        assert [i.label for i in again.list_node_labels()] == ["Person", "Admin"]
        assert again.get_edge_label_id("KNOWS") == 1
        # Ids keep growing past what the log holds.
        assert again.upsert_node("Person", "carol") > gone
