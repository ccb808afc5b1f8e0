import pytest

import quarvelle
import quarvelle_testing

hooks = quarvelle_testing
MAX_I64 = 9223372036854775807


def node(**fields):
    fields.setdefault("labels", ["Person"])
    fields.setdefault("key", "k1")
    return hooks.node_view(fields, 5, -10, 20)


def edge(**fields):
    base = {"from_id": 1, "to_id": 2, "label": "knows"}
    base.update(fields)
    return hooks.edge_view(base, 9, 100, 200)


def test_node_view_attributes():
    v = node(labels=("b", "a"), props={"z": 1, "a": [b"x"]}, weight=0.1,
             dense_vector=[0.5, 1], sparse_vector=[(3, 0.5)])
    assert type(v) is quarvelle.NodeView
    assert (v.id, v.labels, v.key, v.created_at, v.updated_at) == (5, ["b", "a"], "k1", -10, 20)
    assert v.weight == 0.10000000149011612
    assert v.dense_vector == [0.5, 1.0] and v.sparse_vector == [(3, 0.5)]
    assert list(v.props) == ["a", "z"]


def test_node_view_defaults_and_fresh_objects():
    v = node()
    assert v.weight == 1.0 and v.dense_vector is None and v.sparse_vector is None and v.props == {}
    first = v.props
    first["new"] = 1
    assert v.props == {} and v.labels is not v.labels
    with pytest.raises(AttributeError):
        v.id = 1
    with pytest.raises(AttributeError):
        del v.key


def test_edge_view_attributes():
    e = edge(weight=2, props={"w": 1.5}, valid_to=None)
    assert type(e) is quarvelle.EdgeView
    assert (e.id, e.from_id, e.to_id, e.label) == (9, 1, 2, "knows")
    assert (e.created_at, e.updated_at, e.weight, e.valid_to) == (100, 200, 2.0, MAX_I64)
    assert e.props == {"w": 1.5}


@pytest.mark.parametrize("labels, key, text", [
    (["User"], "alice", r"""NodeView(id=5, labels=["User"], key='alice')"""),
    ([], "k", r"""NodeView(id=5, labels=[], key='k')"""),
    # quotes and backslashes are escaped inside the label list only; the key is shown as it is
    (['say "hi"', "a\\b"], "o'neil\n", r"""NodeView(id=5, labels=["say \"hi\"", "a\\b"], key='o'neil""" + "\n')"),
    (["tab\there", "nl\n", "é€", "bell\x07"], "k",
     r"""NodeView(id=5, labels=["tab\there", "nl\n", "é€", "bell\u{7}"], key='k')"""),
])
def test_node_view_text(labels, key, text):
    v = node(labels=labels, key=key)
    assert repr(v) == str(v) == text


def test_edge_view_text():
    e = hooks.edge_view({"from_id": 1, "to_id": 2, "label": "KNOWS"}, 5, 0, 0)
    assert repr(e) == str(e) == "EdgeView(id=5, 1->2, label='KNOWS')"
    e = hooks.edge_view({"from_id": 2**64 - 1, "to_id": 0, "label": "it's"}, 7, 0, 0)
    assert repr(e) == f"EdgeView(id=7, {2**64 - 1}->0, label='it's')"


class TestNodeInputs:
    @pytest.mark.parametrize("item, error, message", [
        ({"key": "k"}, ValueError, "Node input requires labels"),
        ({"labels": None, "key": "k"}, ValueError, "Node input requires labels"),
        ({"labels": "A", "key": "k"}, TypeError, "Node input labels must be a sequence of str, not str"),
        ({"labels": [1], "key": "k"}, TypeError, "Node input labels must be a sequence of str"),
        ({"labels": 5, "key": "k"}, TypeError, "Node input labels must be a sequence of str"),
        ({"labels": ["A"]}, ValueError, "Node input missing 'key'"),
        ({"labels": ["A"], "key": 1}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"labels": ["A"], "key": "k", "props": [1]}, TypeError, "'list' object cannot be converted to 'dict'"),
        ({"labels": ["A"], "key": "k", "dense_vector": None}, TypeError,
         "'NoneType' object cannot be converted to 'sequence'"),
        ({"labels": ["A"], "key": "k", "sparse_vector": [(1, 2.0, 3)]}, ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        ({"labels": ["A"], "key": "k", "sparse_vector": [[1, 2.0]]}, TypeError,
         "'list' object cannot be converted to 'tuple'"),
        ({"labels": ["A"], "key": "k", "sparse_vector": [(2**32, 1.0)]}, OverflowError,
         "out of range integral type conversion attempted"),
    ])
    def test_errors(self, item, error, message):
        with pytest.raises(error) as info:
            hooks.node_inputs_count([item])
        assert str(info.value) == message

    def test_weight_none_and_str_vector_are_type_errors(self):
        with pytest.raises(TypeError):
            hooks.node_inputs_count([{"labels": ["A"], "key": "k", "weight": None}])
        with pytest.raises(TypeError):
            hooks.node_inputs_count([{"labels": ["A"], "key": "k", "dense_vector": "12"}])

    def test_first_bad_item_decides(self):
        assert hooks.node_inputs_count([]) == 0
        with pytest.raises(TypeError, match="^'int' object cannot be converted to 'dict'$"):
            hooks.node_inputs_count([{"labels": ["A"], "key": "k"}, 5])


class TestEdgeInputs:
    def test_fields(self):
        rows = hooks.edge_inputs([
            {"from_id": True, "to_id": 2, "label": "e", "extra": 1},
            {"from_id": 1, "to_id": 2, "label": "e", "weight": 2, "valid_from": False, "valid_to": None,
             "props": None},
        ])
        assert rows == [(1, 2, "e", 1.0, None, None, {}), (1, 2, "e", 2.0, 0, None, {})]

    @pytest.mark.parametrize("item, error, message", [
        ({"to_id": 2, "label": "e"}, ValueError, "Edge input missing 'from_id'"),
        ({"from_id": 1, "label": "e"}, ValueError, "Edge input missing 'to_id'"),
        ({"from_id": 1, "to_id": 2}, ValueError, "Edge input missing 'label'"),
        ({"from_id": -1, "to_id": 2, "label": "e"}, OverflowError, None),
        ({"from_id": 1, "to_id": 2, "label": "e", "valid_to": 1.5}, TypeError, None),
        ({"from_id": 1, "to_id": 2, "label": "e", "valid_from": 2**63}, OverflowError, None),
    ])
    def test_errors(self, item, error, message):
        with pytest.raises(error) as info:
            hooks.edge_inputs([item])
        if message is not None:
            assert str(info.value) == message


class TestBinaryReader:
    def test_little_endian_reads_advance(self):
        buf = b"\x01\x02" + b"\x04\x03\x02\x01" + b"\x00\x00\xc0\x3f" + b"xyz"
        values, offset = hooks.binary_read(buf, ["u16", "u32", "f32", 3])
        assert values == [0x0201, 0x01020304, 1.5, b"xyz"] and offset == len(buf)

    @pytest.mark.parametrize("buf, steps, message", [
        (bytes(10), [8, "u32"], "Binary buffer truncated at offset 8 (need 4 bytes, have 2)"),
        (b"", ["u16"], "Binary buffer truncated at offset 0 (need 2 bytes, have 0)"),
        (b"ab", [3], "Binary buffer truncated at offset 0 (need 3 bytes, have 2)"),
        (b"ab", [2, 2**63], f"Binary buffer truncated at offset 2 (need {2**63} bytes, have 0)"),
    ])
    def test_truncation(self, buf, steps, message):
        with pytest.raises(ValueError) as info:
            hooks.binary_read(buf, steps)
        assert str(info.value) == message
