"""explain_graph_rows: the plan of a graph-row request over memtables, segments or both, with its
chosen anchors, required segments, warnings and refusals; nothing is executed."""

import pytest

import quarvelle

KEYS = ["columns", "effective_at_epoch", "fingerprint", "plan", "row_ops", "order", "cursor",
        "projection", "caps", "summaries", "warnings", "notes"]


class Fixture:
    def __init__(self, handle, people, layout):
        self.handle = handle
        self.people = people
        self.layout = layout

    def explain_graph_rows(self, request):
        return self.handle.explain_graph_rows(request)


@pytest.fixture(params=["memtable", "segments", "both"])
def db(request, tmp_path):
    """Eight Person nodes in a KNOWS chain, each LIVES_IN one of two City nodes."""
    handle = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    people = [handle.upsert_node(["Person"], f"p{i}") for i in range(8)]
    cities = [handle.upsert_node(["City"], f"c{i}") for i in range(2)]
    for i in range(7):
        handle.upsert_edge(people[i], people[i + 1], "KNOWS")
    if request.param != "memtable":
        handle.flush()
    for i, p in enumerate(people):
        handle.upsert_edge(p, cities[i % 2], "LIVES_IN")
    if request.param == "segments":
        handle.flush()
    yield Fixture(handle, people, request.param)
    handle.close()


def person(alias, ids=None):
    node = {"alias": alias, "label_filter": {"labels": ["Person"]}}
    if ids is not None:
        node["ids"] = ids
    return node


def items(explain, kind):
    return [i["detail"] for i in explain["plan"] if i["kind"] == kind]


def test_explain_names_the_anchor_segments_and_warnings(db):
    request = {"nodes": [person("a", [db.people[0]]), person("b"), {"alias": "c"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "k", "labels": ["KNOWS"]},
                          {"kind": "edge", "from": "b", "to": "c", "alias": "l", "labels": ["LIVES_IN"]},
                          {"kind": "edge", "from": "a", "to": "c", "labels": ["NO_SUCH"]}]}
    e = db.explain_graph_rows(request)
    assert list(e) == KEYS
    assert e["columns"] == ["a", "b", "c", "k", "l"]
    assert len(e["fingerprint"]) == 32
    segments = items(e, "GraphRowRequiredSegment")
    assert len(segments) == 1
    # Without adjacency statistics for every edge (memtable edges) the anchors are ordered by their
    # own sources, and the empty source of the unknown label is the cheapest; with complete
    # statistics the explicit id wins on simulated work, taking the empty edge first.
    expected = {"memtable": 'EdgeAnchor(edge=hidden-edge, index=2); physical_edge_order=["hidden-edge", ',
                "segments": 'NodeAnchor(alias=a, index=0); physical_edge_order=["hidden-edge", ',
                "both": 'EdgeAnchor(edge=hidden-edge, index=2); physical_edge_order=["hidden-edge", '}
    assert "initial_driver=" + expected[db.layout] in segments[0]
    chosen = [d for d in items(e, "GraphRowPlanAlternative") if d.startswith("chosen;")]
    assert len(chosen) == 1 and "decision=chosen_lowest_cost_or_deterministic_tie_breaker" in chosen[0]
    assert e["warnings"] == ["UnknownEdgeLabel"] == e["summaries"]["warnings"]
    assert [op["kind"] for op in e["row_ops"]] == ["ResidualFilter", "Order", "CursorSeek", "SkipLimit",
                                                  "FinalProjection"]
    assert e["caps"]["max_frontier"] == 65536 and e["cursor"]["supplied"] is False
    # Planning twice over the same data gives the same plan.
    assert db.explain_graph_rows(request)["plan"] == e["plan"]


def test_explicit_ids_anchor_a_chain(db):
    e = db.explain_graph_rows({"nodes": [person("a", [db.people[0]]), person("b")],
                               "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "k",
                                           "labels": ["KNOWS"]}],
                               "at_epoch": 5})
    assert e["effective_at_epoch"] == 5
    assert "initial_driver=NodeAnchor(alias=a, index=0)" in items(e, "GraphRowRequiredSegment")[0]
    assert items(e, "AdjacencyExpansion")[0].startswith(
        "edge=alias:k; source=EndpointAdjacency; direction=Outgoing; from_alias=a bound=true")
    assert "effective_at_epoch source: explicit request at_epoch" in e["notes"]


def test_unanchored_pattern_needs_the_full_scan_opt_in(db):
    request = {"nodes": [{"alias": "a"}, {"alias": "b"}], "pieces": [{"kind": "edge", "from": "a", "to": "b"}]}
    with pytest.raises(quarvelle.QuarvelleError) as info:
        db.explain_graph_rows(request)
    assert str(info.value) == "invalid operation: graph row required edge pattern requires an anchor or allow_full_scan=true"
    e = db.explain_graph_rows({**request, "options": {"allow_full_scan": True}})
    sources = items(e, "EdgeCandidateSource")
    assert any("source=FallbackFullEdgeScan" in s for s in sources), sources
    assert "FullScanExplicitlyAllowed" in e["warnings"]
    assert e["caps"]["allow_full_scan"] is True


def test_node_only_request_and_refusals(db):
    e = db.explain_graph_rows({"nodes": [person("a")], "skip": 10, "limit": 100,
                               "options": {"max_order_materialization": 111}})
    assert items(e, "NodeCandidateSource")[0].startswith(
        "alias=a; context=node-only default-order fast path candidate source; source=NodeLabelIndex")
    with pytest.raises(quarvelle.QuarvelleError, match="max_order_materialization exceeded configured cap 110"):
        db.explain_graph_rows({"nodes": [person("a")], "skip": 10, "limit": 100,
                               "options": {"max_order_materialization": 110}})
    with pytest.raises(quarvelle.QuarvelleError, match="invalid graph row cursor prefix"):
        db.explain_graph_rows({"nodes": [person("a")], "cursor": "nonsense"})


def test_malformed_request_is_refused_before_the_closed_database(tmp_path):
    handle = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    handle.close()
    with pytest.raises(TypeError, match="graph row request must be a dict or expose to_dict()"):
        handle.explain_graph_rows(5)
    with pytest.raises(quarvelle.QuarvelleError, match="Database is closed"):
        handle.explain_graph_rows({"nodes": [person("a")]})


def test_optional_groups_and_variable_length_pieces_are_barriers(db):
    knows = {"kind": "edge", "labels": ["KNOWS"]}
    e = db.explain_graph_rows({
        "nodes": [person("a", [db.people[0]]), person("b"), person("c"), {"alias": "d"}, person("f")],
        "pieces": [{**knows, "from": "a", "to": "b", "alias": "k1"},
                   {"kind": "optional", "pieces": [{"kind": "edge", "from": "b", "to": "d", "labels": ["LIVES_IN"]}]},
                   {**knows, "from": "b", "to": "c", "alias": "k2"},
                   {"kind": "variable_length", "from": "c", "to": "f", "min_hops": 1, "max_hops": 3,
                    "labels": ["KNOWS"]}]})
    optional = items(e, "OptionalApply")
    assert len(optional) == 1 and optional[0].startswith("piece_index=1; pieces=1; ")
    assert "left_outer=true; barrier=true; where_present=false" in optional[0]
    assert items(e, "VariableLengthPath")[0].startswith(
        "piece_index=3; path=variable_length_piece_3; from=c; to=f; min_hops=1; max_hops=3; direction=Outgoing; "
        "path_alias=false; edge_alias=false; relationship_simple=true; caps=max_frontier:65536")
    segments = items(e, "GraphRowRequiredSegment")
    # The optional group's own segment, then the two top-level ones split by it.
    assert [s.split(";")[1] for s in segments] == [" barriers_before=none", " barriers_before=none",
                                                  " barriers_before=Optional@piece1"]
    assert items(e, "RequiredSegmentBarrier") == [
        "segment=1; barriers_before=Optional@piece1; required fixed pieces on either side are planned "
        "independently and never reordered across this boundary"]
    ops = {op["kind"]: op["detail"] for op in e["row_ops"]}
    assert ops["OptionalApply"].startswith("groups=1; ") and ops["VariableLengthPath"].startswith("pieces=1; ")


def hub_graph(path, layout):
    """300 nodes with two out-edges each and one hub with 120 more: a hub risk high enough that
    padding every bound row with the hub's fanout would price a two-hop above reading every edge.
    Half the edges go in, then the rest, laid out in memtables, segments or both."""
    handle = quarvelle.Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = [handle.upsert_node(["P"], f"n{i}") for i in range(300)]
    edges = [(ids[0], ids[j]) for j in range(1, 121)]
    edges += [(ids[i], ids[(i * 7 + k) % 300]) for i in range(1, 300) for k in (1, 2)]
    half = len(edges) // 2
    for src, dst in edges[:half]:
        handle.upsert_edge(src, dst, "KNOWS")
    if layout != "memtable":
        handle.flush()
    for src, dst in edges[half:]:
        handle.upsert_edge(src, dst, "KNOWS")
    if layout != "memtable" and layout != "both":
        handle.flush()
    if layout == "compacted":
        handle.compact()
    if layout == "reopened":
        handle.close()
        handle = quarvelle.Quarvelle.open(path)
    return handle, ids


@pytest.mark.parametrize("second", [
    {"from": "b", "to": "c"},
    {"from": "c", "to": "b"},
    {"from": "b", "to": "c", "direction": "both"},
], ids=["out-out", "out-in", "out-both"])
@pytest.mark.parametrize("anchor", [5, 0], ids=["plain-node", "hub-node"])
def test_two_hop_anchor_is_the_same_fresh_flushed_reopened_and_compacted(tmp_path, second, anchor):
    drivers = {}
    for layout in ["memtable", "both", "flushed", "reopened", "compacted"]:
        handle, ids = hub_graph(str(tmp_path / layout), layout)
        try:
            e = handle.explain_graph_rows({
                "nodes": [{"alias": "a", "ids": [ids[anchor]]}, {"alias": "b"}, {"alias": "c"}],
                "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
                           {"kind": "edge", "labels": ["KNOWS"], **second}]})
        finally:
            handle.close()
        segment = items(e, "GraphRowRequiredSegment")[0]
        drivers[layout] = segment[segment.index("initial_driver="):segment.index(";", segment.index("initial_driver="))]
    assert drivers == dict.fromkeys(drivers, "initial_driver=NodeAnchor(alias=a, index=0)")
