import pytest

import quarvelle
import quarvelle_testing

hooks = quarvelle_testing
U64_MAX = 2**64 - 1


def set_one(kind, value, key="k"):
    d = {}
    hooks.dict_set(d, kind, key, value)
    return d


@pytest.mark.parametrize("kind, value, stored", [
    ("string", "héllo", "héllo"),
    ("opt_string", "x", "x"),
    ("string_list", ["b", "a"], ["b", "a"]),
    ("string_list", [], []),
    ("static_string_list", ["missing_ready_index"], ["missing_ready_index"]),
    ("u64", U64_MAX, U64_MAX),
    ("opt_u64", 0, 0),
    ("i64", -(2**63), -(2**63)),
    ("opt_i64", -1, -1),
    ("u8", 255, 255),
    ("f64", 0.1, 0.1),
    ("bool", False, False),
    ("u64_list", [U64_MAX, 0], [U64_MAX, 0]),
    ("dense_vector", [0.5, 2.0], [0.5, 2.0]),
    ("dense_vector_list", [], []),
    ("sparse_vector", [(7, 0.1)], [(7, 0.10000000149011612)]),
    ("sparse_vector_list", [(3, 0.5)], [(3, 0.5)]),
    ("sparse_vector_list", [(4, 0.1)], [(4, 0.1)]),
])
def test_setters_store_the_python_value(kind, value, stored):
    d = set_one(kind, value)
    assert list(d) == ["k"]
    assert d["k"] == stored
    assert type(d["k"]) is type(stored)
    if isinstance(stored, list):
        assert all(type(a) is type(b) for a, b in zip(d["k"], stored))


@pytest.mark.parametrize("kind", ["opt_string", "opt_u64", "opt_i64", "dense_vector", "sparse_vector"])
def test_optional_setters_insert_none_for_an_absent_value(kind):
    assert set_one(kind, None) == {"k": None}


def test_objects_are_stored_as_given_and_lists_are_new():
    marker, items = object(), [object(), object()]
    d = set_one("object", marker)
    assert d["k"] is marker
    d = set_one("object_list", items)
    assert d["k"] == items and d["k"] is not items
    assert all(a is b for a, b in zip(d["k"], items))


def test_keys_keep_insertion_order_and_a_repeat_replaces():
    d = {}
    for kind, key, value in [("u64", "limit", 1), ("string", "b", "x"), ("u64", "limit", 2)]:
        hooks.dict_set(d, kind, key, value)
    assert list(d.items()) == [("limit", 2), ("b", "x")]


def test_failed_insertion_raises_the_pending_error():
    class Target(list):
        pass

    with pytest.raises(SystemError):
        hooks.dict_set(Target(), "string", "k", "v")


class TestDictGetStrKey:
    def test_present_absent_and_none(self):
        assert hooks.dict_get({"a": 1}, "a") == (True, 1)
        assert hooks.dict_get({"a": None}, "a") == (True, None)
        assert hooks.dict_get({}, "a") == (False, None)

    def test_subclass_hooks_are_not_called(self):
        class Defaulting(dict):
            def __missing__(self, key):
                return "default"

            def __getitem__(self, key):
                return "overridden"

        d = Defaulting(a=1)
        assert hooks.dict_get(d, "b") == (False, None)
        assert hooks.dict_get(d, "a") == (True, 1)

    def test_an_error_raised_by_the_lookup_passes(self):
        class Clash:
            def __hash__(self):
                return hash("a")

            def __eq__(self, other):
                raise LookupError("compare failed")

        with pytest.raises(LookupError, match="compare failed"):
            hooks.dict_get({Clash(): 1}, "a")


class TestLabelScanCollection:
    NAMES = {3: "Zed", 7: "Alpha"}

    def test_views_in_record_order_with_names_in_label_id_order(self):
        views = hooks.label_scan_views([(9, [3, 7], "b"), (2, [7], "a")], 7, self.NAMES)
        assert [(v.id, v.labels, v.key) for v in views] == [(9, ["Zed", "Alpha"], "b"), (2, ["Alpha"], "a")]
        assert views[0].weight == 0.5
        assert hooks.label_scan_views([], 7, self.NAMES) == []

    @pytest.mark.parametrize("records, message", [
        ([(1, [7], "a"), (4, [3], "b")],
         "invalid operation: node record 4 resolved by label_id 7 but found NodeLabelSet([3])"),
        ([(5, [7, 8], "a")], "invalid operation: node record 5 references missing node label_id 8"),
    ])
    def test_first_failure_ends_the_walk(self, records, message):
        with pytest.raises(quarvelle.QuarvelleError) as info:
            hooks.label_scan_views(records, 7, self.NAMES)
        assert info.value.args == (message,)


def test_collect_node_records_keeps_order_and_stops_at_the_first_error():
    assert [v.id for v in hooks.collect_views([3, 1, 2])] == [3, 1, 2]
    assert hooks.collect_views([]) == []
    with pytest.raises(quarvelle.QuarvelleError) as info:
        hooks.collect_views([1, "first", 2, "second"])
    assert info.value.args == ("invalid operation: first",)
