import math
import random

import pytest

import quarvelle
from quarvelle import (
    PropertyRangeBound,
    PropertyRangeCursor,
    Quarvelle,
    TraversalCursor,
)
import quarvelle_testing as _testing

make = _testing.make_result


def node(id_=1, labels=("User",), key="alice"):
    return _testing.node_view({"labels": list(labels), "key": key}, id_, 0, 0)


def edge(id_=5, from_id=1, to_id=2, label="KNOWS"):
    return _testing.edge_view({"from_id": from_id, "to_id": to_id, "label": label}, id_, 0, 0)


HIT = {"node_id": 3, "depth": 1, "via_edge_id": 12, "score": 0.5}
ENTRY = {"node_id": 2, "edge_id": 7, "label": "KNOWS", "weight": 0.5, "valid_from": 0,
         "valid_to": 2**63 - 1}
COMPACTION = dict(segments_merged=3, nodes_kept=10, edges_kept=4, nodes_removed=2,
                  edges_removed=1, duration_ms=15, output_segment_id=9, nodes_auto_pruned=6,
                  edges_auto_pruned=7)
FINDING = {"component_kind": "NodeRecords", "finding_type": 0, "detail": "it's\nbad"}
SEGMENT = {"segment_id": 4, "components_ok": 3, "bytes_digested": 100,
           "findings": [FINDING, FINDING]}


@pytest.mark.parametrize("build, text", [
    (lambda: node(), "NodeView(id=1, labels=[\"User\"], key='alice')"),
    (lambda: node(labels=()), "NodeView(id=1, labels=[], key='alice')"),
    (lambda: node(labels=('a"b',), key="o'k"), "NodeView(id=1, labels=[\"a\\\"b\"], key='o'k')"),
    (lambda: edge(), "EdgeView(id=5, 1->2, label='KNOWS')"),
    (lambda: make("NeighborEntry", ENTRY), "NeighborEntry(node_id=2, edge_id=7, label='KNOWS')"),
    (lambda: make("TraversalHit", {"node_id": 1, "depth": 0}),
     "TraversalHit(node_id=1, depth=0, via_edge_id=None)"),
    (lambda: make("TraversalHit", HIT), "TraversalHit(node_id=3, depth=1, via_edge_id=Some(12))"),
    (lambda: make("Subgraph", {"nodes": [node(), node(2)], "edges": [edge()]}),
     "Subgraph(nodes=2, edges=1)"),
    (lambda: make("ShortestPath", {"nodes": [1, 2, 3], "edges": [4, 5], "total_cost": 2}),
     "ShortestPath(nodes=3, edges=2, cost=2.0000)"),
    (lambda: make("VectorHit", {"node_id": 8, "score": 0.123456}), "VectorHit(node_id=8, score=0.1235)"),
    # an exact binary tie rounds to the even digit
    (lambda: make("VectorHit", {"node_id": 8, "score": 0.03125}), "VectorHit(node_id=8, score=0.0312)"),
    (lambda: make("VectorHit", {"node_id": 8, "score": 0.5}), "VectorHit(node_id=8, score=0.5000)"),
    (lambda: make("VectorHit", {"node_id": 8, "score": -math.inf}), "VectorHit(node_id=8, score=-inf)"),
    (lambda: make("PprApproxMeta", {"residual_tolerance": 1e-6, "pushes": 4,
                                    "max_remaining_residual": 1e20}),
     "PprApproxMeta(residual_tolerance=0.000001, pushes=4, "
     "max_remaining_residual=100000000000000000000)"),
    (lambda: make("PprApproxMeta", {"residual_tolerance": 1.0, "pushes": 0,
                                    "max_remaining_residual": math.nan}),
     "PprApproxMeta(residual_tolerance=1, pushes=0, max_remaining_residual=NaN)"),
    (lambda: make("PprResult", {"node_ids": [1, 2], "scores": [0.6, 0.4], "iterations": 7,
                                "converged": True}),
     "PprResult(nodes=2, iterations=7, converged=true, algorithm='exact')"),
    (lambda: make("AdjacencyExport", {"node_ids": [1, 2, 3], "edges": [
        {"from_id": 1, "to_id": 2, "edge_label_index": 0}]}),
     "AdjacencyExport(nodes=3, edges=1)"),
    (lambda: make("ExportEdge", {"from_id": 1, "to_id": 2, "edge_label_index": 3}),
     "ExportEdge(from=1, to=2, edge_label_index=3, weight=None)"),
    (lambda: make("ExportEdge", {"from_id": 1, "to_id": 2, "edge_label_index": 3, "weight": 1.0}),
     "ExportEdge(from=1, to=2, edge_label_index=3, weight=Some(1.0))"),
    (lambda: make("ExportEdge", {"from_id": 1, "to_id": 2, "edge_label_index": 3, "weight": 1e16}),
     "ExportEdge(from=1, to=2, edge_label_index=3, weight=Some(1e16))"),
    (lambda: make("ExportEdge", {"from_id": 1, "to_id": 2, "edge_label_index": 3, "weight": 0.00001}),
     "ExportEdge(from=1, to=2, edge_label_index=3, weight=Some(1e-5))"),
    (lambda: make("NodePageResult", {"items": [node()], "next_cursor": 1}),
     "NodePageResult(count=1, has_next=true)"),
    (lambda: make("EdgePageResult", {"items": []}), "EdgePageResult(count=0, has_next=false)"),
    (lambda: make("IdPageResult", {"items": []}), "IdPageResult(count=0, has_next=false)"),
    (lambda: make("NeighborPageResult", {"items": [ENTRY, ENTRY], "next_cursor": 0}),
     "NeighborPageResult(count=2, has_next=true)"),
    (lambda: make("TraversalPageResult", {"items": [HIT, HIT], "next_cursor": TraversalCursor(1, 3)}),
     "TraversalPageResult(count=2, has_next=true)"),
    (lambda: make("PropertyRangePageResult", {"items": [4, 5, 6]}),
     "PropertyRangePageResult(count=3, has_next=false)"),
    (lambda: PropertyRangeBound(5, domain="int"),
     "PropertyRangeBound(value=5, inclusive=true, domain='int')"),
    (lambda: PropertyRangeBound(5, domain="float", inclusive=False),
     "PropertyRangeBound(value=5.0, inclusive=false, domain='float')"),
    (lambda: PropertyRangeBound(1e20, domain="float"),
     "PropertyRangeBound(value=1e+20, inclusive=true, domain='float')"),
    (lambda: PropertyRangeCursor(2.5, 17, domain="float"),
     "PropertyRangeCursor(value=2.5, node_id=17, domain='float')"),
    (lambda: PropertyRangeCursor(2**64 - 1, 1, domain="uint"),
     "PropertyRangeCursor(value=18446744073709551615, node_id=1, domain='uint')"),
    (lambda: TraversalCursor(2, 42), "TraversalCursor(depth=2, last_node_id=42)"),
    (lambda: make("SegmentInfo", {"id": 3, "node_count": 10, "edge_count": 0}),
     "SegmentInfo(id=3, nodes=10, edges=0)"),
    (lambda: make("CompactionStats", COMPACTION), "CompactionStats(merged=3, kept=10/4, removed=2/1, 15ms)"),
    (lambda: make("CompactionProgress", {"phase": 2, "segments_processed": 1, "total_segments": 2,
                                         "records_processed": 5, "total_records": 9}),
     "CompactionProgress(phase='merging_edges', 5/9)"),
    (lambda: make("NodePropertyIndexInfo", {"index_id": 1, "label": "User", "prop_key": "age",
                                            "kind": 1, "state": 0}),
     "NodePropertyIndexInfo(index_id=1, label='User', prop_key='age', kind='range', state='building')"),
    (lambda: make("EdgePropertyIndexInfo", {"index_id": 2, "label": "KNOWS", "prop_key": "since",
                                            "kind": 0, "state": 1}),
     "EdgePropertyIndexInfo(index_id=2, label='KNOWS', prop_key='since', kind='equality', "
     "state='ready')"),
    (lambda: make("ComponentScrubFinding", FINDING),
     "ScrubFinding(kind='NodeRecords', type='PayloadDigestMismatch', detail='it's\nbad')"),
    (lambda: make("SegmentScrubResult", SEGMENT), "SegmentScrubResult(segment_id=4, ok=3, findings=2)"),
    (lambda: make("ScrubReport", {"total_components_checked": 5, "total_components_ok": 3,
                                  "total_components_failed": 2, "total_bytes_digested": 100,
                                  "duration_ms": 8, "segments": [SEGMENT]}),
     "ScrubReport(segments=1, checked=5, ok=3, failed=2, duration_ms=8)"),
    (lambda: make("TxnCommitResult", {"node_ids": [1, 2], "edge_ids": [3]}),
     "TxnCommitResult(nodes=2, edges=1)"),
])
def test_text_forms(build, text):
    obj = build()
    assert repr(obj) == text
    assert str(obj) == text
    assert repr(obj) == text  # unchanged between calls


def test_text_forms_of_method_results(tmp_path):
    with Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate") as db:
        assert repr(db.stats()) == (
            "DbStats(segments=0, wal_bytes=0, tombstones=(0, 0), sync='immediate', immutables=0, "
            "pending_flushes=0, wal_gen=0)")
        assert repr(db.prune(max_age_ms=10, label="Nobody")) == "PruneResult(nodes=0, edges=0)"
        db.set_prune_policy("p", max_age_ms=600, label="User")
        db.set_prune_policy("q", max_weight=0.5)
        assert [repr(p) for p in db.list_prune_policies()] == [
            "PrunePolicy(name='p', max_age_ms=Some(600), max_weight=None, label=Some(\"User\"))",
            "PrunePolicy(name='q', max_age_ms=None, max_weight=Some(0.5), label=None)",
        ]
        a = db.upsert_node("P", "a")
        patch = db.graph_patch({"upsert_edges": [{"from_id": a, "to_id": a, "label": "SELF"}]})
        assert repr(patch) == "PatchResult(nodes=0, edges=1)"


@pytest.mark.parametrize("name, fields, count", [
    ("IdPageResult", {"items": [7, 3, 9]}, 3),
    ("IdPageResult", {"items": [], "next_cursor": 4}, 0),
    ("PropertyRangePageResult", {"items": [1]}, 1),
    ("NodePageResult", {"items": [node(), node(2)]}, 2),
    ("EdgePageResult", {"items": [], "next_cursor": 1}, 0),
    ("NeighborPageResult", {"items": [ENTRY]}, 1),
    ("TraversalPageResult", {"items": [HIT, HIT]}, 2),
])
def test_page_length_and_truth_follow_the_items_only(name, fields, count):
    page = make(name, fields)
    assert len(page) == count
    assert bool(page) is (count > 0)


@pytest.mark.parametrize("build", [
    lambda: make("ShortestPath", {"nodes": [1], "edges": [], "total_cost": 0.0}),
    lambda: make("VectorHit", {"node_id": 1, "score": 0.5}),
    lambda: make("SegmentInfo", {"id": 1, "node_count": 0, "edge_count": 0}),
    lambda: make("Subgraph", {}),
])
def test_other_results_have_no_length_and_are_true(build):
    obj = build()
    assert bool(obj) is True
    with pytest.raises(TypeError):
        len(obj)


def test_id_items_share_ids_but_are_new_objects():
    page = make("IdPageResult", {"items": [7, 3, 2**64 - 1], "next_cursor": 3})
    first, second = page.items, page.items
    assert first is not second
    assert first == second == [7, 3, 2**64 - 1]
    assert page.next_cursor == 3
    ranged = make("PropertyRangePageResult", {"items": [1, 2]})
    assert ranged.items is not ranged.items and ranged.items == [1, 2]
    assert ranged.next_cursor is None


@pytest.mark.parametrize("build, attribute", [
    (lambda: make("NodePageResult", {"items": [node()]}), "items"),
    (lambda: make("EdgePageResult", {"items": [edge()]}), "items"),
    (lambda: make("NeighborPageResult", {"items": [ENTRY]}), "items"),
    (lambda: make("TraversalPageResult", {"items": [HIT]}), "items"),
    (lambda: make("Subgraph", {"nodes": [node()]}), "nodes"),
    (lambda: make("Subgraph", {"edges": [edge()]}), "edges"),
    (lambda: make("AdjacencyExport", {"edges": [{"from_id": 1, "to_id": 2, "edge_label_index": 0}]}),
     "edges"),
    (lambda: make("ScrubReport", {"total_components_checked": 0, "total_components_ok": 0,
                                  "total_components_failed": 0, "total_bytes_digested": 0,
                                  "duration_ms": 0, "segments": [SEGMENT]}), "segments"),
    (lambda: make("SegmentScrubResult", SEGMENT), "findings"),
])
def test_object_lists_are_new_on_every_access(build, attribute):
    obj = build()
    first, second = getattr(obj, attribute), getattr(obj, attribute)
    assert first is not second
    assert first[0] is not second[0]
    assert repr(first) == repr(second)
    count = len(first)
    first.clear()
    assert len(getattr(obj, attribute)) == count > 0


def test_cursors_of_pages_are_new_copies():
    page = make("TraversalPageResult", {"items": [], "next_cursor": TraversalCursor(2, 42)})
    a, b = page.next_cursor, page.next_cursor
    assert a is not b
    assert (a.depth, a.last_node_id) == (b.depth, b.last_node_id) == (2, 42)
    ranged = make("PropertyRangePageResult",
                  {"items": [], "next_cursor": PropertyRangeCursor(2.5, 17, domain="float")})
    c, d = ranged.next_cursor, ranged.next_cursor
    assert c is not d
    assert (c.value, c.node_id, c.domain) == (2.5, 17, "float")


NEIGHBOR_FIELDS = ("node_id", "edge_id", "label", "weight", "valid_from", "valid_to")


def test_neighbor_entry_fields_read_alike_by_name_and_through_the_class():
    # A field name written in code is matched by identity; a name built at run time, the class's
    # descriptor and the generic lookup must give the same values.
    rng = random.Random(20261220)
    for _ in range(200):
        fields = {"node_id": rng.choice([0, 1, 2**64 - 1, rng.getrandbits(64)]),
                  "edge_id": rng.getrandbits(rng.choice([1, 32, 64])),
                  "label": rng.choice(["KNOWS", "", "é", "x" * 40]),
                  "weight": rng.choice([0.0, -1.5, math.inf, rng.uniform(-1e9, 1e9)]),
                  "valid_from": rng.randrange(-2**63, 2**63),
                  "valid_to": rng.randrange(-2**63, 2**63)}
        entry = make("NeighborEntry", fields)
        by_literal = (entry.node_id, entry.edge_id, entry.label, entry.weight, entry.valid_from,
                      entry.valid_to)
        assert by_literal == tuple(fields[name] for name in NEIGHBOR_FIELDS)
        for name, value in zip(NEIGHBOR_FIELDS, by_literal):
            built = "".join(list(name))
            assert getattr(entry, built) == value
            assert object.__getattribute__(entry, name) == value
            assert vars(quarvelle.NeighborEntry)[name].__get__(entry) == value
    entry = make("NeighborEntry", ENTRY)
    assert entry.__class__ is quarvelle.NeighborEntry
    assert entry.__repr__() == repr(entry)
    with pytest.raises(AttributeError) as direct:
        entry.no_such_field
    with pytest.raises(AttributeError) as generic:
        object.__getattribute__(entry, "no_such_field")
    assert str(direct.value) == str(generic.value)


@pytest.mark.parametrize("name", NEIGHBOR_FIELDS)
def test_neighbor_entry_fields_refuse_writes_alike(name):
    # Every field is read-only with one text, however the class stores it.
    entry = make("NeighborEntry", ENTRY)
    text = f"attribute '{name}' of 'builtins.NeighborEntry' objects is not writable"
    with pytest.raises(AttributeError) as assigned:
        setattr(entry, name, 1)
    with pytest.raises(AttributeError) as deleted:
        delattr(entry, name)
    assert str(assigned.value) == str(deleted.value) == text
    assert getattr(entry, name) == ENTRY[name]
    descriptor = vars(quarvelle.NeighborEntry)[name]
    assert descriptor.__doc__ and descriptor.__get__(entry) == ENTRY[name]


def test_graph_result_attributes():
    hit = make("TraversalHit", {"node_id": 3, "depth": 2})
    assert (hit.node_id, hit.depth, hit.via_edge_id, hit.score) == (3, 2, None, None)
    entry = make("NeighborEntry", ENTRY)
    assert (entry.node_id, entry.edge_id, entry.label, entry.weight, entry.valid_from,
            entry.valid_to) == (2, 7, "KNOWS", 0.5, 0, 2**63 - 1)
    path = make("ShortestPath", {"nodes": [1, 2], "edges": [9], "total_cost": 1.5})
    assert (path.nodes, path.edges, path.total_cost) == ([1, 2], [9], 1.5)
    assert path.nodes is not path.nodes
    export = make("AdjacencyExport", {
        "node_ids": [1, 2], "node_labels": ["A", "B"], "node_label_indexes": [[0, 1], []],
        "edge_labels": ["E"], "edges": [{"from_id": 1, "to_id": 2, "edge_label_index": 0,
                                         "weight": 0.10000000149011612}]})
    assert export.node_label_indexes == [[0, 1], []]
    assert (export.node_labels, export.edge_labels) == (["A", "B"], ["E"])
    assert export.edges[0].weight == 0.10000000149011612


def test_ppr_result_approx():
    exact = make("PprResult", {"node_ids": [1], "scores": [1.0], "iterations": 3, "converged": False})
    assert exact.approx is None and exact.algorithm == "exact"
    approx = make("PprResult", {"node_ids": [1, 2], "scores": [0.7, 0.3], "iterations": 0,
                                "converged": True,
                                "approx": {"residual_tolerance": 1e-6, "pushes": 5,
                                           "max_remaining_residual": 1e-7}})
    assert approx.algorithm == "approx"
    a, b = approx.approx, approx.approx
    assert a is not b
    assert (a.residual_tolerance, a.pushes, a.max_remaining_residual) == (1e-6, 5, 1e-7)
    assert list(zip(approx.node_ids, approx.scores)) == [(1, 0.7), (2, 0.3)]


def test_maintenance_result_attributes():
    stats = make("CompactionStats", COMPACTION)
    assert [getattr(stats, k) for k in COMPACTION] == list(COMPACTION.values())
    finding = make("ComponentScrubFinding", {"component_kind": "EdgeTripleIndex",
                                             "finding_type": 9, "detail": "x"})
    assert (finding.component_kind, finding.finding_type, finding.detail) == (
        "EdgeTripleIndex", "FileMissing", "x")
    segment = make("SegmentScrubResult", {"segment_id": 1, "components_ok": 2, "bytes_digested": 3})
    assert (segment.segment_id, segment.components_ok, segment.bytes_digested) == (1, 2, 3)
    assert segment.findings == []
    info = make("NodePropertyIndexInfo", {"index_id": 1, "label": "U", "prop_key": "k", "kind": 0,
                                          "state": 2, "last_error": "disk"})
    assert (info.kind, info.state, info.last_error) == ("equality", "failed", "disk")
    commit = make("TxnCommitResult", {"node_ids": [1], "edge_ids": [2],
                                      "node_aliases": {"a": 1, "b": 5}})
    assert commit.node_aliases == {"a": 1, "b": 5} and commit.edge_aliases == {}
    assert commit.node_aliases is not commit.node_aliases


@pytest.mark.parametrize("phase, name", [
    (0, "collecting_tombstones"), (1, "merging_nodes"), (2, "merging_edges"), (3, "writing_output"),
])
def test_compaction_phase_names(phase, name):
    progress = make("CompactionProgress", {"phase": phase, "segments_processed": 0,
                                           "total_segments": 0, "records_processed": 0,
                                           "total_records": 0})
    assert progress.phase == name


FINDING_NAMES = [
    "PayloadDigestMismatch", "ComponentIdMismatch", "DependencyDigestMismatch",
    "IdentityHeaderMismatch", "ContainerIdMismatch", "SegmentIdentityMismatch",
    "SemanticMismatch", "RangeOverflow", "RangeOverlap", "FileMissing",
]


def test_finding_type_names():
    names = [make("ComponentScrubFinding", {"component_kind": "k", "finding_type": code,
                                            "detail": ""}).finding_type for code in range(10)]
    assert names == FINDING_NAMES


@pytest.mark.parametrize("build, attribute", [
    (lambda: make("VectorHit", {"node_id": 1, "score": 0.5}), "score"),
    (lambda: make("NeighborEntry", ENTRY), "node_id"),
    (lambda: make("IdPageResult", {"items": []}), "items"),
    (lambda: make("TraversalPageResult", {"items": []}), "next_cursor"),
    (lambda: make("CompactionStats", COMPACTION), "duration_ms"),
    (lambda: make("PprResult", {"node_ids": [], "scores": [], "iterations": 0, "converged": True}),
     "approx"),
])
def test_attributes_are_read_only(build, attribute):
    with pytest.raises(AttributeError):
        setattr(build(), attribute, 1)


@pytest.mark.parametrize("cls", [
    quarvelle.DbStats, quarvelle.PruneResult, quarvelle.NamedPrunePolicy, quarvelle.IdPageResult,
    quarvelle.TraversalPageResult, quarvelle.ScrubReport, quarvelle.CompactionStats,
])
def test_result_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        cls()


def test_testing_hook_is_not_exported():
    assert "_testing" not in quarvelle.__all__
    # The hooks live in their own test-only module, never in the installed one.
    assert not hasattr(quarvelle, "_testing")
    assert not any(hasattr(quarvelle, name) for name in ("make_result", "raise_cpp", "bind_probe"))


def test_hook_objects_are_instances_of_the_module_classes():
    # The hooks module links its own copy of the binding: what it builds must still be
    # quarvelle's classes and quarvelle's errors, not look-alikes.
    assert type(_testing.id_array([1])) is quarvelle.IdArray
    assert type(_testing.node_view({"labels": ["a"], "key": "k"}, 1, 0, 0)) is quarvelle.NodeView
    assert type(make("VectorHit", {"node_id": 1, "score": 0.5})) is quarvelle.VectorHit
    with pytest.raises(quarvelle.QuarvelleError):
        _testing.raise_cpp("engine")


# --- TraversalCursor construction -----------------------------------------------------------------


def test_traversal_cursor_accepts_keywords():
    cursor = TraversalCursor(depth=1, last_node_id=9)
    assert (cursor.depth, cursor.last_node_id) == (1, 9)
    assert TraversalCursor(4294967295, 2**64 - 1).last_node_id == 2**64 - 1


@pytest.mark.parametrize("args, error, message", [
    ((4294967296, 1), OverflowError, "out of range integral type conversion attempted"),
    ((-1, 1), OverflowError, None),
    ((1, -1), OverflowError, None),
    ((1.0, 1), TypeError, "argument 'depth': 'float' object cannot be interpreted as an integer"),
    # depth is checked before last_node_id
    (("x", "y"), TypeError, "argument 'depth': 'str' object cannot be interpreted as an integer"),
    ((1, "y"), TypeError, "argument 'last_node_id': 'str' object cannot be interpreted as an integer"),
    ((1,), TypeError, "TraversalCursor.__new__() missing 1 required positional argument: 'last_node_id'"),
])
def test_traversal_cursor_errors(args, error, message):
    with pytest.raises(error) as info:
        TraversalCursor(*args)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_range_value_and_domain_attributes():
    for obj, value, domain in [
        (PropertyRangeBound(5, domain="int"), 5, "int"),
        (PropertyRangeBound(2.5, domain="float"), 2.5, "float"),
        (PropertyRangeCursor(7, 1, domain="uint"), 7, "uint"),
    ]:
        assert obj.value == value and type(obj.value) is type(value)
        assert obj.domain == domain
