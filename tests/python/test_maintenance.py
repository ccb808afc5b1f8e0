import math

import pytest

from quarvelle import DbStats, Quarvelle, QuarvelleError


# --- stats, sync and ingest mode ------------------------------------------------------------------


def test_stats_of_a_fresh_database_with_default_options(tmp_path):
    with Quarvelle.open(str(tmp_path / "db")) as db:
        stats = db.stats()
        assert type(stats) is DbStats
        assert stats.wal_sync_mode == "group-commit"
        assert stats.last_compaction_ms is None
        for name in ("segment_count", "active_memtable_bytes", "immutable_memtable_count",
                     "immutable_memtable_bytes", "pending_flush_count", "node_tombstone_count",
                     "edge_tombstone_count", "pending_wal_bytes"):
            assert getattr(stats, name) == 0, name
        assert stats.oldest_retained_wal_generation_id == stats.active_wal_generation_id
        assert db.stats() is not stats


def test_stats_follow_writes_and_deletes(db):
    stats = db.stats()
    assert (stats.wal_sync_mode, stats.pending_wal_bytes) == ("immediate", 0)
    a = db.upsert_node("P", "a")
    b = db.upsert_node("P", "b")
    e = db.upsert_edge(a, b, "E")
    grown = db.stats()
    assert grown.active_memtable_bytes > stats.active_memtable_bytes
    db.delete_edge(e)
    db.delete_node(a)
    after = db.stats()
    assert (after.node_tombstone_count, after.edge_tombstone_count) == (1, 1)
    assert after.segment_count == 0 and after.immutable_memtable_count == 0


def test_group_commit_sync_leaves_nothing_pending(tmp_path):
    with Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="group_commit") as db:
        for i in range(20):
            db.upsert_node("P", f"n{i}")
        assert db.sync() is None
        assert db.stats().pending_wal_bytes == 0


def test_sync_in_immediate_mode_returns_none(db):
    db.upsert_node("P", "a")
    assert db.sync() is None


def test_ingest_mode_can_be_entered_twice(db):
    assert db.ingest_mode() is None
    assert db.ingest_mode() is None
    db.upsert_node("P", "a")
    assert db.get_node_by_key("P", "a") is not None


def test_flush_publishes_a_segment_that_a_reopen_reads(tmp_path):
    path = str(tmp_path / "flushed")
    db = Quarvelle.open(path, wal_sync_mode="immediate")
    assert db.flush() is None  # nothing to flush
    before = db.stats().segment_count
    a = db.upsert_node("P", "a", props={"x": 1})
    b = db.upsert_node("P", "b")
    db.upsert_edge(a, b, "E", props={"w": 2.5})
    info = db.flush()
    assert (info.node_count, info.edge_count) == (2, 1)
    assert db.stats().segment_count == before + 1
    db.close()
    with Quarvelle.open(path) as reopened:
        node = reopened.get_node_by_key("P", "a")
        assert node.props == {"x": 1}
        edge = reopened.get_edge_by_triple(a, b, "E")
        assert edge.props == {"w": 2.5}
        assert reopened.stats().segment_count == before + 1


def test_compact_with_progress_binds_its_callback(db):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'callback'"):
        db.compact_with_progress()
    # any object is taken; with nothing to merge it is never called
    assert db.compact_with_progress(callback=42) is None


@pytest.mark.parametrize("call", [
    lambda db: db.stats(),
    lambda db: db.sync(),
    lambda db: db.flush(),
    lambda db: db.ingest_mode(),
    lambda db: db.end_ingest(),
    lambda db: db.compact(),
    lambda db: db.compact_with_progress(None),
    lambda db: db.scrub(),
    lambda db: db.prune(max_age_ms=10),
    lambda db: db.set_prune_policy("p", max_age_ms=10),
    lambda db: db.remove_prune_policy("p"),
    lambda db: db.list_prune_policies(),
])
def test_methods_after_close(closed, call):
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        call(closed)


# --- prune ------------------------------------------------------------------------------------------

AT_LEAST_ONE = "invalid operation: Prune policy must set at least max_age_ms or max_weight"


@pytest.mark.parametrize("kwargs, message", [
    ({}, AT_LEAST_ONE),
    ({"label": "User"}, AT_LEAST_ONE),
    ({"max_age_ms": 0}, "invalid operation: max_age_ms must be positive"),
    ({"max_age_ms": -5}, "invalid operation: max_age_ms must be positive"),
    ({"max_weight": -1.0}, "invalid operation: max_weight must be non-negative and not NaN"),
    ({"max_weight": math.nan}, "invalid operation: max_weight must be non-negative and not NaN"),
    # the label rule comes before the criteria
    ({"max_weight": 0.5, "label": ""}, "invalid operation: label token name must not be empty"),
    ({"label": ""}, "invalid operation: label token name must not be empty"),
])
@pytest.mark.parametrize("method", ["prune", "set_prune_policy"])
def test_prune_criteria_validation(db, kwargs, message, method):
    a = db.upsert_node("P", "a", weight=0.0)
    call = db.prune if method == "prune" else lambda **kw: db.set_prune_policy("p", **kw)
    with pytest.raises(QuarvelleError) as info:
        call(**kwargs)
    assert str(info.value) == message
    assert db.get_node(a) is not None
    assert db.list_prune_policies() == []


@pytest.mark.parametrize("call, message", [
    (lambda db: db.prune(max_age_ms=1.5), "argument 'max_age_ms': "),
    (lambda db: db.prune(max_age_ms=10, label=3), "argument 'label': "),
    (lambda db: db.prune(max_weight="x", label=3), "argument 'max_weight': "),
    (lambda db: db.set_prune_policy(1, max_age_ms=1.5), "argument 'name': "),
    (lambda db: db.remove_prune_policy(None), "argument 'name': "),
])
def test_prune_argument_types_are_checked_first(db, closed, call, message):
    for handle in (db, closed):
        with pytest.raises(TypeError) as info:
            call(handle)
        assert str(info.value).startswith(message)


def test_prune_arguments_are_keyword_only(db):
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        db.prune(10)
    with pytest.raises(TypeError, match="takes 1 positional arguments"):
        db.set_prune_policy("p", 10)


def test_prune_out_of_range_age_passes_the_interpreter_error(db):
    with pytest.raises(OverflowError):
        db.prune(max_age_ms=2**63)


def test_prune_deletes_matching_nodes_with_their_edges_once(db):
    light_a = db.upsert_node("P", "a", weight=0.0)
    light_b = db.upsert_node("P", "b", weight=-0.0)
    heavy_c = db.upsert_node("P", "c", weight=1.0)
    heavy_d = db.upsert_node("P", "d", weight=1.0)
    shared = db.upsert_edge(light_a, light_b, "E")
    db.upsert_edge(light_a, heavy_c, "E")
    db.upsert_edge(heavy_d, light_b, "E")
    kept = db.upsert_edge(heavy_c, heavy_d, "E")

    result = db.prune(max_weight=0.5)
    assert (result.nodes_pruned, result.edges_pruned) == (2, 3)
    assert db.get_node(light_a) is None and db.get_node(light_b) is None
    assert db.get_edge(shared) is None
    assert db.get_node(heavy_c) is not None and db.get_edge(kept) is not None
    stats = db.stats()
    assert (stats.node_tombstone_count, stats.edge_tombstone_count) == (2, 3)
    # nothing left to match
    again = db.prune(max_weight=0.5)
    assert (again.nodes_pruned, again.edges_pruned) == (0, 0)


def test_prune_with_zero_weight_limit_and_a_label(db):
    db.upsert_node("User", "u0", weight=0.0)
    other = db.upsert_node("Other", "o0", weight=0.0)
    heavy = db.upsert_node("User", "u1", weight=0.25)
    result = db.prune(max_weight=-0.0, label="User")
    assert (result.nodes_pruned, result.edges_pruned) == (1, 0)
    assert db.get_node(other) is not None and db.get_node(heavy) is not None


def test_prune_by_age_keeps_recent_nodes(db):
    fresh = db.upsert_node("P", "a")
    result = db.prune(max_age_ms=3_600_000)
    assert (result.nodes_pruned, result.edges_pruned) == (0, 0)
    assert db.get_node(fresh) is not None


def test_prune_with_an_unknown_label_registers_it(db):
    assert db.get_node_label_id("Nobody") is None
    result = db.prune(max_age_ms=10, label="Nobody")
    assert (result.nodes_pruned, result.edges_pruned) == (0, 0)
    assert db.get_node_label_id("Nobody") is not None


# --- prune policies -------------------------------------------------------------------------------


def test_policy_fields(db):
    assert db.set_prune_policy("p", max_weight=0.1) is None
    [policy] = db.list_prune_policies()
    assert (policy.name, policy.max_age_ms, policy.max_weight, policy.label) == (
        "p", None, 0.10000000149011612, None)
    db.set_prune_policy("p", max_age_ms=600, label="User")
    [replaced] = db.list_prune_policies()
    assert (replaced.max_age_ms, replaced.max_weight, replaced.label) == (600, None, "User")
    assert db.get_node_label_id("User") is not None
    assert db.list_prune_policies() is not db.list_prune_policies()


def test_policies_are_listed_in_byte_order_and_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path) as db:
        for name in ("b", "a", "B", "", "é"):
            db.set_prune_policy(name, max_age_ms=1000)
        assert [p.name for p in db.list_prune_policies()] == ["", "B", "a", "b", "é"]
    with Quarvelle.open(path) as db:
        assert [p.name for p in db.list_prune_policies()] == ["", "B", "a", "b", "é"]
        assert db.remove_prune_policy("a") is True
        assert db.remove_prune_policy("a") is False
    with Quarvelle.open(path) as db:
        assert [p.name for p in db.list_prune_policies()] == ["", "B", "b", "é"]


def test_remove_prune_policy_of_unknown_name(db):
    assert db.remove_prune_policy("never") is False
    db.set_prune_policy("Never", max_age_ms=5)
    assert db.remove_prune_policy("never") is False  # exact comparison
    assert [p.name for p in db.list_prune_policies()] == ["Never"]


def test_policy_hides_matching_nodes_from_reads(db):
    light = db.upsert_node("P", "light", weight=0.0)
    heavy = db.upsert_node("P", "heavy", weight=1.0)
    db.set_prune_policy("light", max_weight=0.5)
    assert db.get_node(light) is None
    assert db.get_node(heavy) is not None
    # a policy deletes nothing: removing it shows the node again
    db.remove_prune_policy("light")
    assert db.get_node(light) is not None
