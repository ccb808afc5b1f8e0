import random

import pytest

import quarvelle
import quarvelle_testing

hooks = quarvelle_testing


@pytest.mark.parametrize("text, debug", [
    (b'{"n": 9223372036854775807}', "Map({\"n\": Int(9223372036854775807)})"),
    (b'{"n": 9223372036854775808}', "Map({\"n\": Float(9.223372036854776e18)})"),
    (b'{"n": 18446744073709551616}', "Map({\"n\": Float(1.8446744073709552e19)})"),
    (b'{"n": -5}', "Map({\"n\": Int(-5)})"),
    (b'{"n": -9223372036854775809}', "Map({\"n\": Float(-9.223372036854776e18)})"),
    (b'{"n": 1.0}', "Map({\"n\": Float(1.0)})"),
    (b'{"n": 1e2}', "Map({\"n\": Float(100.0)})"),
    (b'{"a": null, "b": true, "c": "x\\u00e9", "d": [1, [false], {}]}',
     'Map({"a": Null, "b": Bool(true), "c": String("xé"), "d": Array([Int(1), Array([Bool(false)]), Map({})])})'),
    (b"{}", "Map({})"),
    (b"[1, 2.5]", "Array([Int(1), Float(2.5)])"),
])
def test_json_values_become_property_values(text, debug):
    assert hooks.json_props(text, "node") == debug


def test_members_are_ordered_by_key_bytes_at_every_level():
    text = '{"b": 1, "é": 0, "a": {"d": 1, "c": 2}, "B": 3}'.encode()
    assert hooks.json_props(text, "node") == (
        'Map({"B": Int(3), "a": Map({"c": Int(2), "d": Int(1)}), "b": Int(1), "é": Int(0)})')


@pytest.mark.parametrize("kind, prefix", [
    ("node", "Invalid JSON in node props: "),
    ("edge", "Invalid JSON in edge props: "),
])
@pytest.mark.parametrize("text", [b"{", b'{"a": }', b"", b'{"a": 1} x', b'{"a": "\xff"}'])
def test_invalid_json(kind, prefix, text):
    with pytest.raises(ValueError) as info:
        hooks.json_props(text, kind)
    message = str(info.value)
    assert message.startswith(prefix) and len(message) > len(prefix)
    assert not message[len(prefix):].startswith("[")


@pytest.mark.parametrize("data, detail", [
    (b"ab\xffcd", "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"),
    (b"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
    (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
])
@pytest.mark.parametrize("kind, prefix", [("key", "Invalid UTF-8 in node key: "),
                                          ("label", "Invalid UTF-8 in node label: ")])
def test_invalid_utf8(data, detail, kind, prefix):
    with pytest.raises(ValueError) as info:
        hooks.utf8_text(data, kind)
    assert str(info.value) == prefix + detail


def test_valid_utf8_is_taken_as_is():
    assert hooks.utf8_text("héllo €𝄞".encode(), "key") == "héllo €𝄞"
    assert hooks.utf8_text(b"", "label") == ""


def test_bytes_that_are_not_utf8_are_escaped_in_the_json_message():
    with pytest.raises(ValueError) as info:
        hooks.json_props(b'{"a": "\xff"}', "edge")
    assert "\\xff" in str(info.value)


def test_repeated_member_keeps_the_last_value():
    assert hooks.json_props(b'{"a": 1, "b": 0, "a": 2}', "node") == 'Map({"a": Int(2), "b": Int(0)})'


@pytest.mark.parametrize("open_, close", [("[", "]"), ('{"k":', "}")])
def test_nesting_is_capped_at_127_levels(open_, close):
    def nested(levels):  # the outermost object is level 1
        return ("{\"k\":" + open_ * (levels - 1) + "1" + close * (levels - 1) + "}").encode()

    assert hooks.json_props(nested(127), "node").startswith('Map({"k": ')
    with pytest.raises(ValueError) as info:
        hooks.json_props(nested(128), "edge")
    assert str(info.value) == "Invalid JSON in edge props: nesting exceeds 127 levels"
    with pytest.raises(ValueError):
        hooks.json_props(b"[" * 100000, "node")


@pytest.mark.parametrize("text", [b' \t\r\n{"a": 1} \n', b'{"a":1}'])
def test_json_whitespace_around_the_value_is_allowed(text):
    assert hooks.json_props(text, "node") == 'Map({"a": Int(1)})'


def _random_json(rng, depth=0):
    choice = rng.randrange(9 if depth < 4 else 5)
    if choice == 0:
        return rng.choice(["null", "true", "false"])
    if choice == 1:
        return str(rng.choice([0, -0, 1, -1, 2**53 + 1, 2**63 - 1, 2**63, -2**63, -2**63 - 1,
                               2**64 - 1, 2**64, 10**30, rng.randrange(-10**6, 10**6)]))
    if choice == 2:
        return rng.choice(["1.5", "-0.0", "1e2", "1E-2", "2.5e+300", "1e400", "-1e-400", "4.9e-324",
                           "0.1", "123456789.123456789e-5", repr(rng.random())])
    if choice in (3, 4):
        pieces = ["a", "é", "€", "𝄞", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud834\\udd1e",
                  "\\u0000", " ", "\\b\\f\\r\\t"]
        return '"' + "".join(rng.choice(pieces) for _ in range(rng.randrange(4))) + '"'
    ws = rng.choice(["", " ", "\n\t ", "\r"])
    if choice in (5, 6):
        items = [_random_json(rng, depth + 1) for _ in range(rng.randrange(4))]
        return "[" + ws + ("," + ws).join(items) + ws + "]"
    keys = ["a", "b", "B", "é", "", "a"]
    members = [f'"{rng.choice(keys)}"{ws}:{ws}{_random_json(rng, depth + 1)}'
               for _ in range(rng.randrange(4))]
    return "{" + ws + ("," + ws).join(members) + ws + "}"


def _outcome(text, reference):
    try:
        return hooks.json_props(text, "node", reference=reference)
    except ValueError as error:
        return ("error", str(error))


def test_direct_reader_agrees_with_the_reference_reader():
    # Valid texts, and the same texts cut short or with one byte changed: the direct reader must
    # accept exactly what the reference reader accepts, with the same values.
    rng = random.Random(5)
    for _ in range(3000):
        text = _random_json(rng).encode()
        variants = [text]
        if text:
            at = rng.randrange(len(text))
            variants.append(text[:at])
            variants.append(text[:at] + bytes([rng.choice(b'{}[]",:0-.eE+ \\u\x01\xff\xc3')]) +
                            text[at + 1:])
        for variant in variants:
            assert _outcome(variant, False) == _outcome(variant, True), variant
