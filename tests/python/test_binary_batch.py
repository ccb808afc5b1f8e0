import math
import struct

import pytest

import quarvelle_testing as testing
from quarvelle import Quarvelle, QuarvelleError


def text(value):
    return value.encode() if isinstance(value, str) else value


def node_record(labels=("A",), key="k", weight=1.0, props=b"", label_count=None):
    out = bytes([len(labels) if label_count is None else label_count])
    for label in labels:
        raw = text(label)
        out += struct.pack("<H", len(raw)) + raw
    raw_key = text(key)
    raw_props = text(props)
    out += struct.pack("<f", weight) + struct.pack("<H", len(raw_key)) + raw_key
    return out + struct.pack("<I", len(raw_props)) + raw_props


def nodes(*records, count=None, magic=b"QVNB", version=2):
    n = len(records) if count is None else count
    return magic + struct.pack("<HI", version, n) + b"".join(records)


def edge_record(src=1, dst=2, label="E", weight=1.0, valid_from=0, valid_to=0, props=b""):
    raw = text(label)
    raw_props = text(props)
    return (struct.pack("<QQH", src, dst, len(raw)) + raw +
            struct.pack("<fqqI", weight, valid_from, valid_to, len(raw_props)) + raw_props)


def edges(*records, count=None):
    return struct.pack("<I", len(records) if count is None else count) + b"".join(records)


NODE_ERRORS = [
    (b"", "Binary buffer truncated at offset 0 (need 4 bytes, have 0)"),
    (b"QVNA" + b"\0" * 20, "Unsupported node binary batch format: expected QVNB version 2 "
     "header; old version 1 buffers are not supported"),
    (nodes(version=1), "Unsupported node binary batch version 1; expected version 2"),
    (nodes(count=1), "Binary buffer truncated at offset 10 (need 1 bytes, have 0)"),
    (nodes(node_record()) + b"x", "Binary buffer has 1 trailing bytes after decoding 1 nodes"),
    (nodes(node_record(labels=(), label_count=0)), "node binary label_count must be between 1 and 10"),
    (nodes(node_record(labels=[f"L{i}" for i in range(11)])),
     "node binary label_count must be between 1 and 10"),
    (nodes(b"\x01\x00\x00"), "label length must be between 1 and 255 bytes"),
    (nodes(node_record(labels=("x" * 300,))), "label length must be between 1 and 255 bytes"),
    (nodes(node_record(labels=(b"\xff",))),
     "Invalid UTF-8 in node label: invalid utf-8 sequence of 1 bytes from index 0"),
    (nodes(node_record(labels=(b"ab\xc3",))),
     "Invalid UTF-8 in node label: incomplete utf-8 byte sequence from index 2"),
    (nodes(node_record(labels=(" A",))), "node label must not contain leading or trailing whitespace"),
    (nodes(node_record(labels=("A\u3000",))), "node label must not contain leading or trailing whitespace"),
    (nodes(node_record(labels=("A\tB",))), "node label must not contain ASCII control characters or NUL"),
    (nodes(node_record(labels=("A", "A"))), "node binary labels contain duplicate label 'A'"),
    (nodes(node_record(key=b"k\x80")),
     "Invalid UTF-8 in node key: invalid utf-8 sequence of 1 bytes from index 1"),
    (nodes(node_record(props="null")), "Node props must be a JSON object"),
    (nodes(node_record(props="[1]")), "Node props must be a JSON object"),
    (nodes(node_record(props="3")), "Node props must be a JSON object"),
    (nodes(node_record(props="{}x")), "Invalid JSON in node props: "),
    (nodes(node_record(props="[" * 127 + "]" * 127)), "Node props must be a JSON object"),
    (nodes(node_record(props='{"a":' + "[" * 127 + "]" * 127 + "}")), "Invalid JSON in node props: "),
    # A count far larger than the buffer reserves nothing and fails at the first missing field.
    (nodes(node_record(), count=0xFFFFFFFF),
     "Binary buffer truncated at offset 25 (need 1 bytes, have 0)"),
]

EDGE_ERRORS = [
    (b"", "Binary buffer truncated at offset 0 (need 4 bytes, have 0)"),
    (edges(count=1), "Binary buffer truncated at offset 4 (need 8 bytes, have 0)"),
    (edges(edge_record()) + b"x", "Binary buffer has 1 trailing bytes after decoding 1 edges"),
    (edges(edge_record(label="")), "label length must be between 1 and 255 bytes"),
    (edges(edge_record(label=b"\xe2\x82")),
     "Invalid UTF-8 in edge label: incomplete utf-8 byte sequence from index 0"),
    (edges(edge_record(label="E ")), "edge label must not contain leading or trailing whitespace"),
    (edges(edge_record(label="E\x7fF")), "edge label must not contain ASCII control characters or NUL"),
    (edges(edge_record(props="[]")), "Edge props must be a JSON object"),
    (edges(edge_record(props="{")), "Invalid JSON in edge props: "),
]


@pytest.mark.parametrize(
    "method, buffer, message",
    [("batch_upsert_nodes_binary", b, m) for b, m in NODE_ERRORS]
    + [("batch_upsert_edges_binary", b, m) for b, m in EDGE_ERRORS],
)
def test_malformed_buffers_submit_nothing(db, method, buffer, message):
    with pytest.raises(ValueError) as info:
        getattr(db, method)(buffer)
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message
    assert db.list_node_labels() == [] and db.list_edge_labels() == []


@pytest.mark.parametrize("method", ["batch_upsert_nodes_binary", "batch_upsert_edges_binary"])
@pytest.mark.parametrize("buffer", [bytearray(4), memoryview(b"\0\0\0\0"), "abcd", None])
def test_buffer_must_be_bytes(db, method, buffer):
    with pytest.raises(TypeError, match=r"^argument 'buffer': "):
        getattr(db, method)(buffer)


def test_decoding_errors_win_over_closed(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"))
    db.close()
    with pytest.raises(ValueError, match="trailing bytes"):
        db.batch_upsert_edges_binary(edges() + b"\0")
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        db.batch_upsert_nodes_binary(nodes())


def test_empty_batches_are_submitted(db):
    assert db.batch_upsert_nodes_binary(nodes()) == []
    assert db.batch_upsert_edges_binary(b"\0\0\0\0") == []


def test_node_buffer_round_trip(db):
    ids = db.batch_upsert_nodes_binary(nodes(
        node_record(labels=("A", "a", "Two Words"), key="", weight=float("nan"),
                    props=' { "big": 9223372036854775808, "max": 9223372036854775807, '
                          '"neg": -1, "f": 1.0, "d": {"z": null, "b": [true]}, "dup": 1, "dup": 2 } '),
        node_record(labels=("A",), key="second", props="{}"),
        node_record(labels=("B",), key="third"),
    ))
    assert type(ids) is list and len(ids) == 3
    first = db.get_node(ids[0])
    assert first.labels == ["A", "a", "Two Words"] and first.key == ""
    assert math.isnan(first.weight)
    assert first.props == {"big": 9223372036854775808.0, "max": 9223372036854775807, "neg": -1,
                           "f": 1.0, "d": {"b": [True], "z": None}, "dup": 2}
    assert type(first.props["big"]) is float and type(first.props["max"]) is int
    assert type(first.props["f"]) is float
    assert first.dense_vector is None and first.sparse_vector is None
    assert db.get_node(ids[1]).props == {} and db.get_node(ids[2]).props == {}


def test_edge_buffer_round_trip(db):
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    ids = db.batch_upsert_edges_binary(edges(
        edge_record(a, b, "KNOWS", weight=0.25, valid_from=0, valid_to=0, props='{"w": 3}'),
        edge_record(b, a, "KNOWS", valid_from=7, valid_to=-5),
    ))
    first, second = db.get_edges(ids)
    plain = db.get_edge(db.upsert_edge(a, a, "KNOWS"))
    # Zero times take the engine's defaults, exactly as omitted dictionary times do.
    assert first.valid_to == plain.valid_to
    assert (first.label, first.weight, first.props) == ("KNOWS", 0.25, {"w": 3})
    assert (second.valid_from, second.valid_to) == (7, -5)


# Large buffers have their property texts parsed in pieces at once; the first failing record in
# buffer order is still the one reported, whichever piece it falls in.
MANY = 5000


def many_nodes(bad=()):
    records = [node_record(key=f"k{i}", props=dict(bad).get(i, f'{{"i": {i}}}'))
               for i in range(MANY)]
    return nodes(*records)


@pytest.mark.parametrize("bad, message", [
    ({1500: "[]", 4000: "{"}, "Node props must be a JSON object"),
    ({1500: "{", 4000: "[]"}, "Invalid JSON in node props: "),
])
def test_first_bad_property_text_of_a_large_buffer_is_reported(db, bad, message):
    with pytest.raises(ValueError) as info:
        db.batch_upsert_nodes_binary(many_nodes(bad))
    assert str(info.value).startswith(message)
    assert db.list_node_labels() == []


def test_property_text_before_a_structural_error_is_reported_first(db):
    # Record 3000 has bad property text; the buffer is cut short near its end.
    buffer = many_nodes({3000: "{"})[:-2000]
    with pytest.raises(ValueError, match="^Invalid JSON in node props: "):
        db.batch_upsert_nodes_binary(buffer)
    # With good text up to the cut, the cut is reported.
    with pytest.raises(ValueError, match="^Binary buffer truncated at offset "):
        db.batch_upsert_nodes_binary(many_nodes()[:-2000])


def test_large_buffer_keeps_every_record_its_own_properties(db):
    ids = db.batch_upsert_nodes_binary(many_nodes())
    for i in (0, 1023, 1024, 2500, MANY - 1):
        assert db.get_node(ids[i]).props == {"i": i}


# Buffers above the parallel threshold are split into ranges of records decoded at once, after a
# pass over the length fields; with the parallel steps on or off, the same first bad record (in
# buffer order, and its first bad field) must be the one reported, with the same offsets.
BIG = 6000


def big_node_records(bad=()):
    bad = dict(bad)
    return [bad[i] if i in bad else node_record(key=f"k{i}", props=f'{{"i": {i}}}')
            for i in range(BIG)]


def big_edge_records(bad=()):
    bad = dict(bad)
    return [bad[i] if i in bad else edge_record(i, i + 1, props=f'{{"i": {i}}}')
            for i in range(BIG)]


def cut_node_buffer(records, cut):
    """The buffer of `records` without its last `cut` bytes (inside the last record's props)."""
    return nodes(*records)[:-cut]


LAST_NODE_PROPS = len(f'{{"i": {BIG - 1}}}')
FULL_NODES = nodes(*big_node_records())
FULL_EDGES = edges(*big_edge_records())

BIG_ERRORS = [
    # The only bad record lies in the last range.
    ("nodes", nodes(*big_node_records({5990: node_record(labels=(b"\xff",))})),
     "Invalid UTF-8 in node label: invalid utf-8 sequence of 1 bytes from index 0"),
    # Bad records in two ranges, of either kind of error first.
    ("nodes", nodes(*big_node_records({1300: node_record(labels=("A", "A")),
                                       4800: node_record(labels=(), label_count=0)})),
     "node binary labels contain duplicate label 'A'"),
    ("nodes", nodes(*big_node_records({1300: node_record(props="[]"),
                                       4800: node_record(key=b"\x80")})),
     "Node props must be a JSON object"),
    # Two bad records side by side.
    ("nodes", nodes(*big_node_records({2000: node_record(key=b"k\xc3"),
                                       2001: node_record(labels=(" A",))})),
     "Invalid UTF-8 in node key: incomplete utf-8 byte sequence from index 1"),
    # A bad record before the point where the buffer is cut short.
    ("nodes", cut_node_buffer(big_node_records({3000: node_record(labels=("A\u3000",))}), 3),
     "node label must not contain leading or trailing whitespace"),
    ("nodes", cut_node_buffer(big_node_records({10: node_record(props="{")}), 3),
     "Invalid JSON in node props: "),
    # Cut short with nothing bad before: the read that ran past the end, where it started.
    ("nodes", FULL_NODES[:-3],
     f"Binary buffer truncated at offset {len(FULL_NODES) - LAST_NODE_PROPS} "
     f"(need {LAST_NODE_PROPS} bytes, have {LAST_NODE_PROPS - 3})"),
    # The record that is cut short fails a check of an earlier field first.
    ("nodes", cut_node_buffer(big_node_records({BIG - 1: node_record(labels=("A", b"\xff"))}), 3),
     "Invalid UTF-8 in node label: invalid utf-8 sequence of 1 bytes from index 0"),
    ("nodes", cut_node_buffer(big_node_records({BIG - 1: node_record(labels=(), label_count=0)}),
                              3),
     "node binary label_count must be between 1 and 10"),
    # More records counted than the buffer holds.
    ("nodes", nodes(*big_node_records(), count=0xFFFFFFFF),
     f"Binary buffer truncated at offset {len(FULL_NODES)} (need 1 bytes, have 0)"),
    ("nodes", nodes(*big_node_records({4000: node_record(props="3")}), count=BIG + 1),
     "Node props must be a JSON object"),
    # Trailing bytes come after every record's own errors.
    ("nodes", nodes(*big_node_records({100: node_record(props='{"a":}')})) + b"xx",
     "Invalid JSON in node props: "),
    ("nodes", FULL_NODES + b"xx", f"Binary buffer has 2 trailing bytes after decoding {BIG} nodes"),
    ("edges", edges(*big_edge_records({5500: edge_record(label="E\x7f")}))[:-40],
     "edge label must not contain ASCII control characters or NUL"),
    ("edges", edges(*big_edge_records({1200: edge_record(props="{"),
                                       4700: edge_record(label="")})),
     "Invalid JSON in edge props: "),
    ("edges", FULL_EDGES[:-45],
     f"Binary buffer truncated at offset {len(FULL_EDGES) - 46} (need 8 bytes, have 1)"),
]


@pytest.fixture
def parallel_steps_restored():
    before = testing.set_parallel_write_steps(True)
    yield
    testing.set_parallel_write_steps(before)


@pytest.mark.parametrize("kind, buffer, message", BIG_ERRORS,
                         ids=[f"{kind}-{i}" for i, (kind, _, _) in enumerate(BIG_ERRORS)])
def test_large_buffer_reports_its_first_bad_record_either_way(
        db, parallel_steps_restored, kind, buffer, message):
    method = getattr(db, f"batch_upsert_{kind}_binary")
    seen = []
    for parallel in (False, True):
        testing.set_parallel_write_steps(parallel)
        with pytest.raises(ValueError) as info:
            method(buffer)
        seen.append(str(info.value))
    assert seen[0] == seen[1]
    assert seen[0].startswith(message)
    if not message.endswith(": "):
        assert seen[0] == message
    assert db.list_node_labels() == [] and db.list_edge_labels() == []


def test_large_buffers_decode_alike_either_way(tmp_path, parallel_steps_restored):
    node_records = [
        node_record(labels=("Person", f"T{i % 7}", "Größe")[:1 + i % 3], key=f"k{i}·{i % 3}",
                    weight=i / 8,
                    props="" if i % 11 == 0 else
                    f'{{"n": {i - 3000}, "s": "v\\u00e9{i}", "a": [1.5, {{"x": null}}], '
                    f'"b": {str(i % 2 == 0).lower()}, "n": {i}}}')
        for i in range(BIG)]
    edge_records = [edge_record(1 + i % 50, 1 + (i * 7) % 50, ("KNOWS", "Ünit")[i % 2],
                                weight=i / 4, valid_from=1 + i % 3 * 1000, valid_to=i % 5 * 99999,
                                props="" if i % 4 == 0 else f'{{"rank": {i}, "r": {i / 3}}}')
                   for i in range(BIG)]
    seen = []
    for parallel in (False, True):
        testing.set_parallel_write_steps(parallel)
        db = Quarvelle.open(str(tmp_path / f"db{parallel}"))
        node_ids = db.batch_upsert_nodes_binary(nodes(*node_records))
        edge_ids = db.batch_upsert_edges_binary(edges(*edge_records))
        seen.append(([(n.labels, n.key, n.weight, n.props) for n in db.get_nodes(node_ids)],
                     [(e.from_id, e.to_id, e.label, e.weight, e.valid_from, e.valid_to, e.props)
                      for e in db.get_edges(edge_ids)]))
        db.close()
    assert seen[0] == seen[1]
    labels, key, weight, props = seen[0][0][5]
    assert (sorted(labels), key, weight) == (["Größe", "Person", "T5"], "k5·2", 5 / 8)
    assert props == {"a": [1.5, {"x": None}], "b": False, "n": 5, "s": "vé5"}
